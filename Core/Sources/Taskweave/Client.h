// Taskweave's only way to the maker's service: the four calls of a conversation (analyse, search,
// the chat stream and its cancellation) and the five lookups that answer the chat page.
//
//   auto client = std::make_shared<Taskweave::ClientImpl>();
//   AnalyzeData analysis = co_await client->analyze(params);          // throws AnalyzeError, ...
//   co_await client->chatStream(chat, [](auto event, auto error) { ... });
//   co_await client->cancelChatStream(analysis.messageId);
//
// Analyse and search throw; the chat stream reports its failures to its callback; the cancellation
// and the lookups never fail (they log and give their negative or empty result).
#pragma once

#include "Concurrency/Concurrency.h"
#include "Taskweave/StreamEvents.h"

#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvix::Taskweave {

/// An answer that the request pipeline turns down: a status outside 200...299, a body that is not
/// declared JSON, or an empty body where text was expected.
class ResponseValidationError : public std::runtime_error {
 public:
  enum class Kind { unacceptableStatus, unacceptableContentType, emptyBody };
  ResponseValidationError(Kind kind, int status, std::string message)
      : std::runtime_error(std::move(message)), kind_(kind), status_(status) {}
  Kind kind() const { return kind_; }
  int status() const { return status_; }

 private:
  Kind kind_;
  int status_;
};

/// A decodable, encodable record with a boolean `status`: the result of the access query.
template <class T>
concept StatusResult = requires(const T& result, const JSONDecoder& decoder) {
  { result.status } -> std::convertible_to<bool>;
  { result.toJSON() } -> std::same_as<JSON>;
  { T::fromJSON(decoder) } -> std::same_as<T>;
};

/// The access query's answer {"status": boolean}.
struct AccessResponse {
  bool status = false;

  JSON toJSON() const { return {{"status", status}}; }
  static AccessResponse fromJSON(const JSONDecoder& decoder) { return {decoder.decode<bool>("status")}; }
};
static_assert(StatusResult<AccessResponse>);

/// What the service recognised in a link.
struct LinkRecognition {
  std::optional<std::string> displayName;
  std::optional<std::string> uuid;
  std::optional<std::string> recognizeResult;
  friend bool operator==(const LinkRecognition&, const LinkRecognition&) = default;
};

/// One stream event, or the error that ended the stream (then the event is absent).
using ChatStreamCallback = std::function<void(std::optional<AutoTarvixResponse>, std::exception_ptr)>;

class Client {
 public:
  virtual ~Client() = default;

  /// Throws the encoder's error before sending; `AnalyzeError` when a failed answer carries a body
  /// that decodes as one; otherwise the pipeline's error.
  virtual Task<AnalyzeData> analyze(AnalyzeParams params) = 0;
  /// Throws the encoder's or the pipeline's error; the envelope's "code" is not looked at.
  virtual Task<SearchData> search(SearchParams params) = 0;
  /// Starts the stream and returns; throws only when the parameters cannot be encoded. Events and
  /// the one error that ends the stream go to `onEvent`, on the stream's own strand. A stream still
  /// running from an earlier call is stopped first.
  virtual Task<void> chatStream(ChatParams params, ChatStreamCallback onEvent) = 0;
  /// Stops the current stream and tells the service, without waiting for its answer.
  virtual Task<void> cancelChatStream(std::int64_t messageId) = 0;

  /// The user's permission for a feature; status false on any failure.
  virtual Task<AccessResponse> hasAccess(std::string user, std::string type) = 0;
  virtual Task<LinkRecognition> requestLinkUUID(std::string url) = 0;
  /// The knowledge uuid behind a link.
  virtual Task<std::optional<std::string>> knowledgeByLink(std::string link) = 0;
  virtual Task<std::optional<KnowledgeSetData>> knowledgeQuery(std::string query) = 0;
  /// The title of any http or https page: its title element, else its og:title meta element.
  virtual Task<std::optional<std::string>> fetchPageTitle(std::string url) = 0;
};

}  // namespace tarvix::Taskweave
