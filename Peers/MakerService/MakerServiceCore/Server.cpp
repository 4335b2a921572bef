// The server's machinery: one Asio thread accepts connections and runs a session per connection with
// Beast's parser; routes and faults are looked up under a lock and the handler runs on that thread.
#include "MakerServiceCore/Server.h"

#include "Foundation/PercentDecoding.h"
#include "HTTPClient/HTTPMessage.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <deque>
#include <set>
#include <sstream>
#include <thread>

namespace tarvix::maker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request body above this fails the read, and the session then closes the connection without an
// answer.
constexpr std::size_t kBodyLimit = 256 * 1024 * 1024;
// Cut off inside the "data" object, so a JSON parser fails at the end of the input and not at the
// start.
constexpr std::string_view kMalformedJSON = R"({"status": "OK", "data": {)";

// Empty segments are kept: "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "". A trailing slash
// therefore makes a different path.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Whether `path` fits `pattern`; fills the "{name}" parameters.
bool matches(std::string_view pattern, std::string_view path,
             std::map<std::string, std::string>* parameters) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  // Equal counts mean a parameter never spans a slash.
  if (want.size() != have.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string_view segment = want[i];
    // A bare "{}" has no name and is compared as literal text.
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      if (have[i].empty()) return false;
      // Decoded only after splitting, so an escaped slash stays within its parameter: "a%2Fb"
      // arrives as "a/b". Literal segments are compared undecoded.
      found[std::string(segment.substr(1, segment.size() - 2))] = text::percentDecode(have[i]);
    } else if (segment != have[i]) {
      return false;
    }
  }
  // Handed over only on a full match, because `findRoute` tries many patterns with the same map
  // and a failed one must leave nothing in it.
  if (parameters) *parameters = std::move(found);
  return true;
}

std::string reasonPhrase(int status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? "Status" : std::string(text);
}

bool looksLikeJSON(const std::string& body) {
  return !body.empty() && nlohmann::json::accept(body);
}

}  // namespace

// MARK: Values

std::optional<std::string> Request::header(std::string_view name) const {
  // With repeated fields the first one wins.
  for (const auto& [field, value] : headers) {
    if (sameHeaderName(field, name)) return value;
  }
  return std::nullopt;
}

// An absent name gives no value, while a name without "=" gives an empty string. Splitting comes
// before decoding, so an escaped "&" or "=" stays part of its item. The first match wins.
std::optional<std::string> Request::queryItem(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t equals = item.find('=');
    if (text::percentDecode(item.substr(0, equals)) != name) continue;
    return equals == std::string_view::npos ? std::string() : text::percentDecode(item.substr(equals + 1));
  }
  return std::nullopt;
}

// An unknown name gives an empty string, so a handler cannot tell it from an empty value.
std::string Request::parameter(const std::string& name) const {
  auto found = parameters.find(name);
  return found == parameters.end() ? std::string() : found->second;
}

void ReplyStream::send(std::string chunk) {
  if (chunk.empty()) return;  // an empty chunk would end a chunked body
  deliver(Piece{Piece::Kind::data, std::move(chunk)});
}

void ReplyStream::finish() {
  deliver(Piece{Piece::Kind::end, {}});
}

void ReplyStream::abort() {
  deliver(Piece{Piece::Kind::abort, {}});
}

// The first end or abort closes the stream, and anything delivered after it is dropped. Until a
// writer is attached, pieces wait in `pending_`, so a producer may start before the client's
// request arrives.
void ReplyStream::deliver(Piece piece) {
  std::function<void(Piece)> writer;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = piece.kind != Piece::Kind::data;
    if (!writer_) {
      pending_.push_back(std::move(piece));
      return;
    }
    // Copied so that it can be called without the lock; a writer that came back into the stream
    // would otherwise deadlock.
    writer = writer_;
  }
  writer(std::move(piece));
}

// Takes over the pieces queued so far and passes them to the writer outside the lock.
void ReplyStream::attach(std::function<void(Piece)> writer) {
  std::vector<Piece> pending;
  {
    std::lock_guard lock(mutex_);
    writer_ = writer;
    pending.swap(pending_);
  }
  for (auto& piece : pending) writer(std::move(piece));
}

Reply Reply::json(const nlohmann::json& value, int status) {
  return Reply{status, {{"Content-Type", "application/json"}}, value.dump(), nullptr};
}

Reply Reply::text(std::string body, int status, std::string contentType) {
  return Reply{status, {{"Content-Type", std::move(contentType)}}, std::move(body), nullptr};
}

Reply Reply::empty(int status) {
  return Reply{status, {}, {}, nullptr};
}

Reply Reply::streamed(std::shared_ptr<ReplyStream> stream, std::string contentType) {
  return Reply{
      200, {{"Content-Type", std::move(contentType)}, {"Cache-Control", "no-cache"}}, {}, std::move(stream)};
}

// The actions are swapped out under the lock and run after it, so they may use the gate
// themselves. A second release finds the list empty and does nothing.
void Gate::release() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    waiting.swap(waiting_);
  }
  for (auto& action : waiting) action();
}

bool Gate::isReleased() const {
  std::lock_guard lock(mutex_);
  return released_;
}

// The test and the push share one lock, so an action cannot slip in just after `release` emptied
// the list and wait forever. It runs on the releasing thread, or at once on the caller's if the
// gate is already open.
void Gate::whenReleased(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    if (!released_) {
      waiting_.push_back(std::move(action));
      return;
    }
  }
  action();
}

Fault Fault::withStatus(int status, std::string body) {
  return Fault{Kind::status, status, std::move(body), nullptr};
}
Fault Fault::malformedJSON() {
  return Fault{Kind::malformedJSON, 200, {}, nullptr};
}
Fault Fault::closeConnection() {
  return Fault{Kind::closeConnection, 0, {}, nullptr};
}
Fault Fault::hold(std::shared_ptr<Gate> gate) {
  return Fault{Kind::hold, 0, {}, std::move(gate)};
}
Fault Fault::stallAfterHeaders() {
  return Fault{Kind::stallAfterHeaders, 0, {}, nullptr};
}

// MARK: Server

namespace {
// Declared ahead so that `Impl` can hold sessions in `parked` while `Session` itself uses `Impl`.
class Session;
}

// State shared by the server's thread and its callers. The mutex guards routes, faults and
// recorded requests; the sessions and their sockets belong to the server's thread and need no
// lock.
class Server::Impl {
 public:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  struct InjectedFault {
    std::string method;
    std::string pattern;
    Fault fault;
    // Matches left before the fault is removed; no value means it lasts until the faults are
    // cleared.
    std::optional<int> remaining;
  };
  // What a session does with one request.
  struct Outcome {
    std::optional<Reply> reply;  // none: close without answering
    std::shared_ptr<Gate> gate;  // answer once released
    bool stall = false;          // send the head only, then nothing
  };

  // Declared first and so destroyed last: the acceptor and the parked sessions hold sockets that
  // need the context still alive.
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  bool stopped = false;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<InjectedFault> faults;
  std::vector<Request> received;
  // Sessions waiting with no operation of their own pending (a held answer, an open stream); touched
  // only on the server's thread, or after it stopped.
  std::set<std::shared_ptr<Session>> parked;

  // Routing, taking a fault and recording happen under one lock, but the handler runs after it, so
  // a handler may add routes or read the recorded requests without deadlocking. Every request is
  // recorded, including those without a route and those that meet a fault.
  Outcome handle(Request& request) {
    std::optional<Fault> fault;
    Handler handler;
    {
      std::lock_guard lock(mutex);
      handler = findRoute(request);
      fault = takeFault(request);
      // Recorded after `findRoute`, so the copy carries the matched parameters.
      received.push_back(request);
    }
    arrived.notify_all();
    if (fault && fault->kind == Fault::Kind::closeConnection) return Outcome{};
    // This fault and the closed connection skip the handler, so its side effects do not happen.
    // For the remaining kinds it runs and only the delivery of its reply changes.
    if (fault && fault->kind == Fault::Kind::status) return Outcome{faultReply(*fault), nullptr};
    Reply reply = handler ? runHandler(handler, request) : Reply::json({{"error", "no route"}}, 404);
    if (fault && fault->kind == Fault::Kind::malformedJSON) {
      reply = Reply{200, {{"Content-Type", "application/json"}}, std::string(kMalformedJSON), nullptr};
    }
    const bool stall = fault && fault->kind == Fault::Kind::stallAfterHeaders;
    // A held reply is already computed here; records changed while it waits do not alter it.
    return Outcome{std::move(reply), fault && fault->kind == Fault::Kind::hold ? fault->gate : nullptr,
                   stall};
  }

 private:
  // Searched from the newest route, so a later registration overrides an earlier one for the same
  // path. The empty handler returned at the end leads to the 404.
  Handler findRoute(Request& request) {
    for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
      if (route->method == request.method && matches(route->pattern, request.path, &request.parameters)) {
        return route->handler;
      }
    }
    return nullptr;
  }

  // At most one fault applies to a request, the newest that matches; older ones keep their counts.
  std::optional<Fault> takeFault(const Request& request) {
    for (auto entry = faults.rbegin(); entry != faults.rend(); ++entry) {
      if (entry->method != request.method || !matches(entry->pattern, request.path, nullptr)) continue;
      // Copied first, because the erase below may destroy the entry.
      Fault fault = entry->fault;
      // With a count of 2 the first match leaves 1 and the second reaches 0 and removes the entry.
      // `erase` needs a forward iterator, and the base of the following reverse iterator points at
      // this same entry.
      if (entry->remaining && --*entry->remaining <= 0) faults.erase(std::next(entry).base());
      return fault;
    }
    return std::nullopt;
  }

  static Reply faultReply(const Fault& fault) {
    if (looksLikeJSON(fault.body))
      return Reply{fault.status, {{"Content-Type", "application/json"}}, fault.body, nullptr};
    return Reply::text(fault.body, fault.status);
  }

  // A standard exception becomes a 500 with its message; left uncaught it would escape the
  // server's thread and end the process.
  static Reply runHandler(const Handler& handler, const Request& request) {
    try {
      return handler(request);
    } catch (const std::exception& error) {
      return Reply::json({{"error", error.what()}}, 500);
    }
  }
};

namespace {

// One connection, handled on the server's thread only. Each pending operation holds a shared
// pointer to the session, which keeps it alive; while none is pending, `parked` does so. When
// neither holds it, the session and its socket go away.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server) : socket_(std::move(socket)), server_(server) {}

  void read() {
    // A Beast parser reads a single message, so each request gets a new one. `buffer_` is kept,
    // because it may already contain the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
  }

 private:
  void onRead(beast::error_code error) {
    // Also reached in the ordinary case where the client closes a connection that was kept open.
    if (error) return close();
    auto message = parser_->release();
    keepAlive_ = message.keep_alive();
    Request request = toRequest(message);
    auto outcome = server_.handle(request);
    if (!outcome.reply) return close();
    if (outcome.stall) return stallAfterHead(*outcome.reply);
    if (!outcome.gate) return answer(std::move(*outcome.reply));
    // Weak, so that a gate nobody releases does not keep the session alive; that is the job of
    // `parked`.
    std::weak_ptr<Session> weak = shared_from_this();
    auto reply = std::make_shared<Reply>(std::move(*outcome.reply));
    auto& io = server_.io;
    outcome.gate->whenReleased([weak, reply, &io] {
      // The gate may be released on any thread, and posting moves the answer to the server's
      // thread, where the socket and `parked` may be touched.
      asio::post(io, [weak, reply] {
        if (auto self = weak.lock()) self->answer(std::move(*reply));
      });
    });
    // Inserting after `whenReleased` is sound even for an open gate: the action only posts, and
    // the posted answer cannot run before this function has returned.
    server_.parked.insert(shared_from_this());
  }

  static Request toRequest(const http::request<http::string_body>& message) {
    Request request;
    request.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const std::size_t question = target.find('?');
    // The path stays percent-encoded, as received; `matches` decodes just the parameters.
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = message.body();
    return request;
  }

  void answer(Reply reply) {
    // Needed after a held answer; for others the set has no such entry and nothing happens.
    unpark();
    if (reply.stream) return answerStreamed(std::move(reply));
    auto response = std::make_shared<http::response<http::string_body>>();
    response->result(static_cast<unsigned>(reply.status));
    response->version(11);
    // `insert` adds a field even if the name is present, so a reply can carry repeated headers;
    // `set` would keep only the last.
    for (const auto& [name, value] : reply.headers) response->insert(name, value);
    // HTTP allows no body with these statuses, so whatever the handler gave is dropped before the
    // length is computed.
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (!bodiless) response->body() = std::move(reply.body);
    response->keep_alive(keepAlive_);
    response->prepare_payload();
    // The write uses the response after this function returns, so the callback holds it until
    // completion.
    http::async_write(socket_, *response,
                      [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                        // A kept connection goes back to reading, so requests on it are answered
                        // one after the other.
                        if (error || !self->keepAlive_) return self->close();
                        self->read();
                      });
  }

  // The head as the whole answer would have it, and then silence on an open connection.
  void stallAfterHead(const Reply& reply) {
    std::ostringstream head;
    head << "HTTP/1.1 " << reply.status << ' ' << reasonPhrase(reply.status) << "\r\n";
    for (const auto& [name, value] : reply.headers) head << name << ": " << value << "\r\n";
    if (reply.stream) {
      head << "Transfer-Encoding: chunked\r\n";
    } else {
      // Promises the full length although no body byte follows, so the client keeps waiting for
      // it.
      head << "Content-Length: " << reply.body.size() << "\r\n";
    }
    head << "\r\n";
    // Once the head is written no operation is pending, and this entry alone keeps the connection
    // open, until the server stops.
    server_.parked.insert(shared_from_this());
    enqueue(head.str());
  }

  // A chunked body written as the stream hands over pieces; the connection closes at its end.
  void answerStreamed(Reply reply) {
    std::ostringstream head;
    head << "HTTP/1.1 " << reply.status << ' ' << reasonPhrase(reply.status) << "\r\n";
    for (const auto& [name, value] : reply.headers) head << name << ": " << value << "\r\n";
    head << "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    enqueue(head.str());
    std::weak_ptr<Session> weak = shared_from_this();
    auto& io = server_.io;
    // Between two pieces no write may be pending, so the set must keep the session alive.
    server_.parked.insert(shared_from_this());
    // The writer can be called from any thread and outlive the connection: it posts to the
    // server's thread, and a piece for a session that is gone is dropped.
    reply.stream->attach([weak, &io](ReplyStream::Piece piece) {
      asio::post(io, [weak, piece = std::move(piece)] {
        if (auto self = weak.lock()) self->write(piece);
      });
    });
  }

  void write(const ReplyStream::Piece& piece) {
    using Kind = ReplyStream::Piece::Kind;
    if (piece.kind == Kind::abort) {  // after what was sent before it, without the closing chunk
      closeAfterWrites_ = true;
      // With writes still queued, `writeNext` closes the connection after the last one instead.
      if (outgoing_.empty()) close();
      return;
    }
    if (piece.kind == Kind::end) {
      closeAfterWrites_ = true;
      // A chunk of size zero is what ends a chunked body.
      return enqueue("0\r\n\r\n");
    }
    std::ostringstream chunk;
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    chunk << std::hex << piece.bytes.size() << "\r\n" << piece.bytes << "\r\n";
    enqueue(chunk.str());
  }

  void enqueue(std::string bytes) {
    outgoing_.push_back(std::move(bytes));
    // The piece being written stays at the front until its write completes, so a size of 1 means
    // nothing was in progress. Starting a write beside a running one could mix their bytes on the
    // socket.
    if (outgoing_.size() == 1) writeNext();
  }

  void writeNext() {
    // The buffer points into the front string, so it may be popped only in the callback. Appending
    // to a deque does not move its elements, so `enqueue` can go on meanwhile.
    asio::async_write(socket_, asio::buffer(outgoing_.front()),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) return self->close();
                        self->outgoing_.pop_front();
                        if (!self->outgoing_.empty()) return self->writeNext();
                        if (self->closeAfterWrites_) self->close();
                      });
  }

  void close() {
    beast::error_code ignored;
    // Errors are ignored because the peer may already have closed its side.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    unpark();
  }

  void unpark() {
    auto self = shared_from_this();  // the set may hold the last reference
    server_.parked.erase(self);
  }

  tcp::socket socket_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = true;
  std::deque<std::string> outgoing_;
  bool closeAfterWrites_ = false;
};

void acceptNext(Server::Impl& server) {
  server.acceptor->async_accept([&server](beast::error_code error, tcp::socket socket) {
    if (error) return;  // the acceptor was closed
    std::make_shared<Session>(std::move(socket), server)->read();
    // Each accept takes one connection, so the next must be requested here or the server would
    // stop listening after the first.
    acceptNext(server);
  });
}

}  // namespace

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  stop();
}

// Starting a running server does nothing. A failure to open or bind, such as a port in use, throws
// before the thread exists.
void Server::start(std::uint16_t port) {
  if (impl_->thread.joinable()) return;
  if (impl_->stopped) throw std::logic_error("A stopped server does not start again.");
  auto& acceptor = impl_->acceptor.emplace(impl_->io);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // Read back from the socket, because port 0 lets the system choose a free one.
  impl_->port = acceptor.local_endpoint().port();
  // Queued before the thread starts; with no work waiting, `run` would return at once.
  acceptNext(*impl_);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void Server::stop() {
  // Covers a second stop as well as a server that never ran, which may still be started later.
  if (!impl_->thread.joinable()) return;
  impl_->stopped = true;
  // Handlers still queued are not run. Only after the join may this thread touch the acceptor and
  // the parked sessions.
  impl_->io.stop();
  impl_->thread.join();
  impl_->acceptor.reset();
  // The other sessions live in the stopped context's pending handlers, which its destruction drops.
  impl_->parked.clear();
}

std::uint16_t Server::port() const {
  // Zero until the server has been started.
  return impl_->port;
}

std::string Server::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void Server::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(Impl::Route{std::move(method), std::move(pattern), std::move(handler)});
}

// Takes effect for requests handled from now on; `times` limits how many matches meet the fault.
void Server::inject(std::string method, std::string pattern, Fault fault, std::optional<int> times) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(
      Impl::InjectedFault{std::move(method), std::move(pattern), std::move(fault), times});
}

// Requests that meet this fault wait on the one returned gate. Once it is released they are
// answered, and later ones no longer wait.
std::shared_ptr<Gate> Server::holdAnswers(std::string method, std::string pattern) {
  auto gate = Gate::make();
  inject(std::move(method), std::move(pattern), Fault::hold(gate));
  return gate;
}

// Requests already held stay held, since they wait on their gate and not on this list.
void Server::clearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// Compares the path exactly as received, without its query; patterns are not understood here.
std::vector<Request> Server::requests(std::string_view method, std::string_view path) const {
  std::vector<Request> matching;
  std::lock_guard lock(impl_->mutex);
  for (const auto& request : impl_->received) {
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

void Server::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
}

// Counts the requests recorded since the last `clearRequests`, on any path. Returns at once if
// there are enough already, and false if the time runs out first.
bool Server::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

}  // namespace tarvix::maker
