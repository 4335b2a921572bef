// Tasks over the curl thread: each request gets a sink that turns the thread's reports into a
// promise (a whole answer) or a channel (a streamed body).
#include "HTTPClient/HTTPClient.h"

#include "HTTPClient/CurlEngine.h"

namespace tarvix {
namespace {

using detail::CurlEngine;

// Keeps the body up to the request's limit; one byte more ends the transfer, so a small answer that
// inflates without bound (a gzip bomb) never grows past the limit in memory.
class BufferedSink final : public detail::HTTPTransferSink {
 public:
  explicit BufferedSink(std::size_t bodyLimit) : bodyLimit_(bodyLimit) {}

  Future<HTTPResponse> future() const { return promise_.future(); }

  void head(int status, HTTPHeaders headers) override {
    response_.status = status;
    response_.headers = std::move(headers);
  }
  bool data(std::string_view chunk) override {
    // The stored size never exceeds the limit, so the subtraction cannot wrap, whereas adding the
    // sizes could overflow. With a limit of 10 and 8 bytes held, a chunk of 2 fits and one of 3
    // ends the transfer.
    if (chunk.size() > bodyLimit_ - response_.body.size()) {
      tooLarge_ = true;
      return false;
    }
    response_.body.append(chunk);
    return true;
  }
  void complete(std::exception_ptr error) override {
    // Checked before error, because refusing a chunk makes curl report a write error that would
    // hide the real cause.
    if (tooLarge_) {
      // Swapping with an empty string releases the memory; clear() may keep the capacity.
      std::string().swap(response_.body);
      promise_.setException(std::make_exception_ptr(HTTPTransportError(
          HTTPTransportError::Kind::bodyTooLarge, 0,
          "The answer's body is larger than the limit of " + std::to_string(bodyLimit_) + " bytes.")));
    } else if (error) {
      promise_.setException(std::move(error));
    } else {
      promise_.setValue(std::move(response_));
    }
  }

 private:
  const std::size_t bodyLimit_;
  bool tooLarge_ = false;
  Promise<HTTPResponse> promise_;
  HTTPResponse response_;
};

struct StreamHead {
  int status = 0;
  HTTPHeaders headers;
};

class StreamSink final : public detail::HTTPTransferSink {
 public:
  explicit StreamSink(ChannelSender<std::string> body) : body_(std::move(body)) {}

  Future<StreamHead> headFuture() const { return head_.future(); }
  Future<void> completionFuture() const { return completion_.future(); }

  void head(int status, HTTPHeaders headers) override {
    head_.setValue(StreamHead{status, std::move(headers)});
  }
  // The chunk is a view of curl's buffer, valid only during this call, so the channel gets its own
  // copy. A false result from send stops the transfer.
  bool data(std::string_view chunk) override { return body_.send(std::string(chunk)); }
  void complete(std::exception_ptr error) override {
    if (error) {
      // When the transfer fails before its head, this is what wakes stream, which is still waiting
      // on the head.
      head_.setException(error);  // ignored once the head was delivered
      completion_.setException(error);
    } else {
      completion_.setValue();
    }
    // Comes after the completion is set, so a consumer that sees the body end finds the outcome
    // already there.
    body_.finish();
  }

 private:
  ChannelSender<std::string> body_;
  Promise<StreamHead> head_;
  Promise<void> completion_;
};

// Built outside the coroutines: g++ 12 mishandles lambdas that capture coroutine locals.
CancellationRegistration cancelTransferOnCancel(const CancellationToken& token, CurlEngine::TransferId id) {
  if (!token) return {};
  return token->onCancel([id] { CurlEngine::shared().cancel(id); });
}

void cancelTransferWhenReceiverEnds(const ChannelSender<std::string>& sender, CurlEngine::TransferId id) {
  sender.setOnTermination([id](ChannelTermination termination) {
    // Only a cancelled receiver needs the transfer ended; a channel closed by finish belongs to a
    // transfer that is already over.
    if (termination == ChannelTermination::cancelled) CurlEngine::shared().cancel(id);
  });
}

// Takes the future by value so that the coroutine keeps its own copy and does not depend on the
// HTTPStreamedResponse staying alive.
Task<void> awaitCompletion(Future<void> completion) {
  co_await completion;
}

}  // namespace

Task<void> HTTPStreamedResponse::finished() const {
  return awaitCompletion(completion);
}

HTTPClient& HTTPClient::shared() {
  static HTTPClient client;
  return client;
}

Task<HTTPResponse> HTTPClient::send(HTTPRequest request) {
  // A task that is already cancelled leaves here, before any transfer is started.
  co_await checkCancellation();
  const TaskContext& context = co_await currentContext();
  auto sink = std::make_shared<BufferedSink>(request.responseBodyLimit);
  const Future<HTTPResponse> answer = sink->future();
  const auto id = CurlEngine::shared().start(std::move(request), sink);
  // Held across the wait below: cancelling the task ends the transfer, whose sink then completes
  // the answer with CancellationError.
  const CancellationRegistration registration = cancelTransferOnCancel(context.token, id);
  co_return co_await answer;
}

Task<HTTPStreamedResponse> HTTPClient::stream(HTTPRequest request) {
  co_await checkCancellation();
  const TaskContext& context = co_await currentContext();
  auto [sender, receiver] = makeChannel<std::string>();
  auto sink = std::make_shared<StreamSink>(sender);
  const Future<StreamHead> headFuture = sink->headFuture();
  const auto id = CurlEngine::shared().start(std::move(request), sink);
  cancelTransferWhenReceiverEnds(sender, id);
  // Declared outside the block so that it outlives the registration, which covers only the wait
  // for the head. After that, cancelling the body's receiver is what ends the transfer.
  StreamHead head;
  {
    const CancellationRegistration registration = cancelTransferOnCancel(context.token, id);
    head = co_await headFuture;
  }
  co_return HTTPStreamedResponse{head.status, std::move(head.headers), std::move(receiver),
                                 sink->completionFuture()};
}

// Has no cancellation token, so it blocks until the sink completes. On the curl thread it would
// wait forever, since that thread has to deliver the answer.
HTTPResponse HTTPClient::sendAndWait(HTTPRequest request) {
  auto sink = std::make_shared<BufferedSink>(request.responseBodyLimit);
  const Future<HTTPResponse> answer = sink->future();
  CurlEngine::shared().start(std::move(request), sink);
  return answer.wait();
}

}  // namespace tarvix
