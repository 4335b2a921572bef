// The client over the maker's service: one HTTP request per call, or one server-sent-events
// connection for the chat stream, each with the same five identifying headers.
//
// Base addresses, computed at the first call that needs them and kept for the client's life:
//   - the service base: on saas the private deployment's endpoint when it is on and has one, else the
//     public Taskweave base ("TARVIX_TASKWEAVE_BASE_URL"); on poc the "ServerEndpointPrefix" setting;
//     on internal the internal Taskweave base ("TARVIX_TASKWEAVE_INTERNAL_BASE_URL");
//   - the configuration base of the access query: the public base + "/api/taskweave/retrieval/" on
//     saas and poc, the internal code-search base ("TARVIX_CODE_SEARCH_BASE_URL") + "/nlcodesearch/"
//     on internal.
// A base that is not an http or https URL sends nothing: analyse and search throw
// HTTPTransportError (invalidURL), the stream reports it once, the lookups log and give their
// negative result.
//
// Threading: the operations run on the caller's executor and may overlap; the stream's callbacks
// run on the stream's strand. The one slot of state, the current stream, is guarded by a mutex;
// connections are stopped outside it. Destroying the client stops its stream.
#pragma once

#include "HTTPClient/HTTPMessage.h"
#include "Taskweave/Client.h"

#include <memory>
#include <mutex>

namespace tarvix {
class EventSource;
class UserService;
}  // namespace tarvix

namespace tarvix::Taskweave {

/// The envelope of the analyse and search answers. Only "data" reaches the caller; "code" is not read.
template <class T>
struct Response {
  std::int64_t code = 0;
  std::optional<std::string> message;
  T data;
  std::string traceId;

  JSON toJSON() const {
    JSON object = {{"code", code}, {"data", toJSONValue(data)}, {"traceId", traceId}};
    encodeIfPresent(object, "message", message);
    return object;
  }
  static Response fromJSON(const JSONDecoder& decoder) {
    return {decoder.decode<std::int64_t>("code"), decoder.decodeIfPresent<std::string>("message"),
            decoder.decode<T>("data"), decoder.decode<std::string>("traceId")};
  }
};

class ClientImpl final : public Client {
 public:
  struct Options {
    /// The account for the private deployment and the Xcode version; UserService::shared() when none.
    UserService* account = nullptr;
    /// The stream's clock and random source (tests); Clock::current() and a seeded engine when none.
    std::shared_ptr<Clock> clock;
    std::function<double()> random;
  };

  ClientImpl();
  explicit ClientImpl(Options options);
  ~ClientImpl() override;
  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  Task<AnalyzeData> analyze(AnalyzeParams params) override;
  Task<SearchData> search(SearchParams params) override;
  Task<void> chatStream(ChatParams params, ChatStreamCallback onEvent) override;
  Task<void> cancelChatStream(std::int64_t messageId) override;

  Task<AccessResponse> hasAccess(std::string user, std::string type) override;
  Task<LinkRecognition> requestLinkUUID(std::string url) override;
  Task<std::optional<std::string>> knowledgeByLink(std::string link) override;
  Task<std::optional<KnowledgeSetData>> knowledgeQuery(std::string query) override;
  Task<std::optional<std::string>> fetchPageTitle(std::string url) override;

  /// The login name of every request: the access key on saas and poc, the user name on internal.
  static std::string loginName();

  std::string baseURL();
  std::string configBaseURL();

 private:
  /// The five headers, in their order.
  Task<HTTPHeaders> requestHeaders();
  /// A request to `base` + `path` (+ `query`), with the five headers; throws HTTPTransportError
  /// (invalidURL) when the address is not an http or https URL.
  Task<HTTPRequest> makeRequest(std::string method, std::string base, std::string path,
                                std::string query = {}, std::string body = {});

  Options options_;
  UserService& account_;
  std::mutex mutex_;
  std::optional<std::string> baseURL_;
  std::optional<std::string> configBaseURL_;
  std::shared_ptr<EventSource> eventSource_;
};

}  // namespace tarvix::Taskweave
