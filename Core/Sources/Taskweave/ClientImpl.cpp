// The request pipeline (headers, address, send, status and content-type checks, decoding), the
// failure rule of each operation, and the chat stream's handler over the event-stream connection.
#include "Taskweave/ClientImpl.h"

#include "Account/UserService.h"
#include "AppConfig/AppConfig.h"
#include "EventSource/EventSource.h"
#include "Foundation/Bundle.h"
#include "Foundation/RegularExpression.h"
#include "Foundation/RequiredOutput.h"
#include "Foundation/Text.h"
#include "HTTPClient/HTTPClient.h"
#include "HTTPClient/URLText.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix::Taskweave {
namespace {

constexpr std::string_view kAnalyzePath = "api/valdops/autotarvix/rest/taskweave/v1/analyze";
constexpr std::string_view kSearchPath = "api/valdops/autotarvix/rest/taskweave/v1/search";
constexpr std::string_view kChatStreamPath = "api/valdops/autotarvix/rest/taskweave/v1/chat/stream";
constexpr std::string_view kCancelPath = "api/valdops/autotarvix/rest/taskweave/v1/chat/stream/cancel";
constexpr std::string_view kAccessPath = "hasAccess";
constexpr std::string_view kRecognizePath = "api/v2/api/valdops/knowledge/rest/v1/url/recognize";
constexpr std::string_view kByLinkPath = "api/v2/api/valdops/knowledge/rest/v1/workspace/knowledge/byLink";
constexpr std::string_view kWorkspacesPath = "api/v2/api/valdops/knowledge/rest/v1/workspaces";

// 2 MiB, or 2,097,152 bytes: the most of a page that fetchPageTitle() keeps in memory and
// searches.
constexpr std::size_t kPageTitleSearchLimit = 2 * 1024 * 1024;

const Logger& logger() {
  return Logger::taskweave();
}

// Rethrows to get at the message, since an exception_ptr cannot be inspected directly. The pointer
// must not be null; callers pass it only after something was caught or made.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

std::string bundleAddress(std::string_view key) {
  // A missing key gives an empty address instead of an error here; the URL check made before
  // sending then turns the request down.
  return Bundle::main()->string(key).value_or("");
}

// The path as one more component of the base.
std::string appendingPath(const std::string& base, std::string_view path) {
  // Exactly one slash joins the two: "base" and "base/" both give "base/hasAccess". An empty base
  // gives the bare path, which is no http URL and is refused later.
  if (base.empty() || base.back() == '/') return base + std::string(path);
  return base + "/" + std::string(path);
}

std::string queryItem(std::string_view name, std::string_view value) {
  // Both sides are encoded, so a value cannot break up the query: a value "a&b" under the name
  // "query" gives "query=a%26b". Callers join items with a plain "&".
  return percentEncodeComponent(name) + "=" + percentEncodeComponent(value);
}

// The blocking shell probe behind the Xcode version runs here, never on a strand of the pool.
const ExecutorRef& probeThread() {
  static const ExecutorRef thread = makeDedicatedThread("TaskweaveProbe");
  return thread;
}

// Turns the Xcode version into a header value, with spaces replaced by hyphens, so "15.2 beta"
// becomes "15.2-beta". A failed probe is logged and gives an empty value, so it never stops a
// request. The account is a raw pointer and must outlive the task.
Task<std::string> xcodeVersionHeader(UserService* account) {
  try {
    std::string version = account->getXcodeVersion();
    for (char& c : version) {
      if (c == ' ') c = '-';
    }
    co_return version;
  } catch (const std::exception& error) {
    logger().error("get xcode error " + std::string(error.what()));
  }
  co_return std::string();
}

// A response with a non-empty body must be declared JSON.
bool declaresJSON(const HTTPResponse& response) {
  const auto type = response.headers.value("Content-Type");
  if (!type) return false;
  std::string_view media = *type;
  // Parameters are cut off before comparing: "Application/JSON; charset=utf-8" leaves
  // "Application/JSON", which matches without regard to case. With no semicolon, find gives npos
  // and substr keeps the whole value.
  media = media.substr(0, media.find(';'));
  media = text::trimmingWhitespaceAndNewlines(media);
  // The equal length makes the indexing below valid for both strings, and rules out longer types
  // such as "application/problem+json".
  if (media.size() != std::string_view("application/json").size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    // The cast matters: tolower is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    if (std::tolower(static_cast<unsigned char>(media[i])) != "application/json"[i]) return false;
  }
  return true;
}

void validate(const HTTPResponse& response) {
  using Kind = ResponseValidationError::Kind;
  // The status is judged before the type, so a 404 with an HTML page is reported as an
  // unacceptable status, not as a wrong content type. An empty body passes whatever its type;
  // textAnswer() has its own rule for that.
  if (response.status < 200 || response.status > 299) {
    throw ResponseValidationError(
        Kind::unacceptableStatus, response.status,
        "The service answered with status " + std::to_string(response.status) + ".");
  }
  if (!response.body.empty() && !declaresJSON(response)) {
    throw ResponseValidationError(Kind::unacceptableContentType, response.status,
                                  "The service's answer is not JSON (Content-Type " +
                                      response.headers.value("Content-Type").value_or("missing") + ").");
  }
}

Task<HTTPResponse> send(HTTPRequest request) {
  HTTPResponse response = co_await HTTPClient::shared().send(std::move(request));
  co_return response;
}

template <class T>
Task<T> decodedAnswer(HTTPRequest request) {
  // Validation comes before decoding, so an error page fails with its status instead of a
  // confusing decoding error.
  const HTTPResponse response = co_await send(std::move(request));
  validate(response);
  co_return decodeJSON<T>(response.body);
}

// The body as text; empty only with 204 or 205 (or `emptyAccepted`).
Task<std::string> textAnswer(HTTPRequest request, bool acceptsEmpty200 = false) {
  HTTPResponse response = co_await send(std::move(request));
  validate(response);
  // 204 and 205 are defined to carry no body. An empty 200 counts as a failure unless the caller
  // accepts it, as the cancellation does.
  const bool mayBeEmpty =
      response.status == 204 || response.status == 205 || (acceptsEmpty200 && response.status == 200);
  if (response.body.empty() && !mayBeEmpty) {
    throw ResponseValidationError(ResponseValidationError::Kind::emptyBody, response.status,
                                  "The service's answer has no body.");
  }
  co_return std::move(response.body);
}

std::optional<JSON> parsedObject(const std::string& text) {
  // Parsing with exceptions turned off yields a discarded value for malformed text. That case, and
  // valid JSON that is not an object, such as "[1]", both give nullopt.
  JSON value = JSON::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> stringMember(const JSON& object, std::string_view key) {
  const auto found = object.find(key);
  // A null or a number under the key is treated like a missing key, because get<std::string>()
  // would throw on it.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Runs as a spawned task that nobody awaits, so a failure is logged here and goes no further.
// Passing true lets an empty 200 count as success.
Task<void> sendCancellation(HTTPRequest request) {
  try {
    co_await textAnswer(std::move(request), true);
  } catch (const std::exception& error) {
    logger().error("cancel chat stream failure : " + std::string(error.what()));
  }
}

// The chat stream's side of one connection. It stops only its own connection, so an earlier
// stream's late failure cannot end a newer one.
class ChatStreamHandler final : public EventSourceHandler {
 public:
  explicit ChatStreamHandler(ChatStreamCallback onEvent) : onEvent_(std::move(onEvent)) {}

  // Must be called before the connection starts; otherwise an early error would find nothing to
  // stop.
  void setConnection(const std::shared_ptr<EventSource>& connection) { connection_ = connection; }

  void onOpened() override { logger().info("SSE chat stream onOpened"); }
  void onClosed() override { logger().info("SSE chat stream onClosed"); }
  void onComment(std::string_view text) override {
    logger().info("SSE chat stream comment " + std::string(text));
  }
  void onMessage(std::string_view, std::string_view data, std::string_view) override {
    std::optional<AutoTarvixResponse> event;
    try {
      event = decodeJSON<AutoTarvixResponse>(data);
    } catch (const std::exception& error) {
      logger().error("SSE chat stream response failure : " + std::string(error.what()));
      // An event that cannot be decoded ends the stream like a transport error: the callback gets
      // the decoding error and the connection is stopped, so no later event is tried.
      return didError(std::current_exception());
    }
    onEvent_(std::move(event), nullptr);
  }
  void onError(std::exception_ptr error) override {
    logger().info("SSE chat stream error " + describe(error));
    didError(std::move(error));
  }

 private:
  void didError(std::exception_ptr error) {
    // The callback hears of the error before the connection is stopped.
    onEvent_(std::nullopt, std::move(error));
    if (auto connection = connection_.lock()) connection->stop();
  }

  ChatStreamCallback onEvent_;
  // Weak, so that the handler never keeps its own connection alive. When the connection is already
  // gone, there is nothing left to stop.
  std::weak_ptr<EventSource> connection_;
};

// A stream that cannot start still reports, once and on a strand of its own, as a failed one would.
void reportStreamFailure(ChatStreamCallback onEvent, std::exception_ptr error) {
  logger().info("SSE chat stream error " + describe(error));
  makeStrand()->post([onEvent = std::move(onEvent), error] { onEvent(std::nullopt, error); });
}

const RegularExpression& titleExpression() {
  // Compiled once, on first use. The captured text must end in a character other than "<", so an
  // empty title element does not match by itself and the search can go on to the og:title element.
  static const RegularExpression expression(R"(<title[^>]*>(.*[^<])<\/title>)");
  return expression;
}

const RegularExpression& ogTitleExpression() {
  // Expects the property attribute directly before content, and a self-closing tag. The content
  // may be empty, which still counts as a match.
  static const RegularExpression expression(
      R"re(<meta\s+[^>]*property="og:title"\s+content="([^"]*)"\s*\/>)re");
  return expression;
}

// At most `limit` bytes of the page, cut back to a whole UTF-8 sequence; none on a transport failure.
Task<std::optional<std::string>> pageText(HTTPRequest request, std::size_t limit) {
  HTTPStreamedResponse response = co_await HTTPClient::shared().stream(std::move(request));
  std::string page;
  for (;;) {
    std::optional<std::string> chunk = co_await response.body.next();
    if (!chunk) break;
    page.append(*chunk);
    // Checked after appending, so the text can overshoot the limit by part of one chunk before it
    // is cut below.
    if (page.size() >= limit) break;
  }
  if (page.size() >= limit) {
    std::size_t cut = limit;
    while (cut > 0 && cut > limit - 4 && (static_cast<unsigned char>(page[cut]) & 0xC0) == 0x80) --cut;
    page.resize(cut);
    co_return page;  // the rest of the transfer ends with the stream
  }
  // Reached only when the body ended below the limit; a page that reaches it has returned above
  // without waiting for the transfer to finish.
  co_await response.finished();
  co_return page;
}

}  // namespace

ClientImpl::ClientImpl() : ClientImpl(Options{}) {}

ClientImpl::ClientImpl(Options options)
    : options_(std::move(options)), account_(options_.account ? *options_.account : UserService::shared()) {}

ClientImpl::~ClientImpl() {
  std::shared_ptr<EventSource> stream;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but stopped outside it, so stop() never runs while mutex_ is held.
    stream = std::move(eventSource_);
  }
  if (stream) stream->stop();
}

// The license identifies the user in SaaS and PoC builds, the username in the others. It is read
// afresh on each call, so a changed setting reaches the next request.
std::string ClientImpl::loginName() {
  auto& defaults = *sharedUserDefaults();
  if (AppConfig::isSaaSOrPoc()) return value(defaults, &UserDefaultPreferenceKeys::license);
  return value(defaults, &UserDefaultPreferenceKeys::username);
}

std::string ClientImpl::baseURL() {
  std::lock_guard lock(mutex_);
  // The address is worked out once and kept for the life of this client; a later change of
  // endpoint or setting is not picked up.
  if (baseURL_) return *baseURL_;
  if (AppConfig::isSaaS()) {
    const auto endpoint = account_.vpcEndpoint();
    // The VPC endpoint is used only when it is both enabled and non-empty; otherwise the bundled
    // address applies. The endpoint and the PoC prefix are taken as they are, and appendingPath()
    // supplies a missing slash.
    if (account_.vpcEnabled() && endpoint && !endpoint->empty()) {
      baseURL_ = *endpoint;
    } else {
      baseURL_ = bundleAddress("TARVIX_TASKWEAVE_BASE_URL") + "/";
    }
  } else if (AppConfig::isPoc()) {
    baseURL_ = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::serverEndpointPrefix);
  } else {
    baseURL_ = bundleAddress("TARVIX_TASKWEAVE_INTERNAL_BASE_URL") + "/";
  }
  return *baseURL_;
}

// The base of the access query alone, cached like baseURL() and under the same mutex. Both forms
// end in a slash, so "hasAccess" is appended directly.
std::string ClientImpl::configBaseURL() {
  std::lock_guard lock(mutex_);
  if (!configBaseURL_) {
    configBaseURL_ = AppConfig::isSaaSOrPoc()
                         ? bundleAddress("TARVIX_TASKWEAVE_BASE_URL") + "/api/taskweave/retrieval/"
                         : bundleAddress("TARVIX_CODE_SEARCH_BASE_URL") + "/nlcodesearch/";
  }
  return *configBaseURL_;
}

Task<HTTPHeaders> ClientImpl::requestHeaders() {
  // The version probe blocks, so it runs on its dedicated thread while this coroutine is
  // suspended. Each request waits for it, as nothing is cached here.
  std::string version = co_await runOn(probeThread(), xcodeVersionHeader(&account_));
  const std::string login = loginName();
  HTTPHeaders headers;
  headers.add("X-Source", "TARVIX");
  headers.add("Content-Type", "application/json");
  headers.add("login-name", login);
  // The same login goes out under two header names.
  headers.add("Qeld-login-name", login);
  headers.add("plugin-version", std::move(version));
  co_return headers;
}

Task<HTTPRequest> ClientImpl::makeRequest(std::string method, std::string base, std::string path,
                                          std::string query, std::string body) {
  HTTPHeaders headers = co_await requestHeaders();
  std::string url = appendingPath(base, path);
  // The query must arrive already encoded, as queryItem() leaves it; it is appended unchanged.
  if (!query.empty()) url += "?" + query;
  // Throws before anything is sent, so an address missing from the bundle or the settings surfaces
  // as an invalidURL error that names the base.
  if (!isValidHTTPURL(base) || !isValidHTTPURL(url)) {
    throw HTTPTransportError(
        HTTPTransportError::Kind::invalidURL, 0,
        "The Taskweave service address \"" + base + "\" is not a valid http or https URL.");
  }
  HTTPRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  co_return request;
}

// MARK: The conversation's calls

Task<AnalyzeData> ClientImpl::analyze(AnalyzeParams params) {
  // Encoded outside the try block, so an encoding error goes straight to the caller and is not
  // logged as a failed request.
  const std::string body = encodeJSON(params);
  printRequiredLine("analyze----- " + body);
  // Kept outside the try block because the body is still needed after validate() has thrown: a
  // refused answer may carry the service's own error record. It stays empty when the request could
  // not be made or sent.
  std::optional<HTTPResponse> response;
  std::optional<AnalyzeData> data;
  std::exception_ptr failure;
  try {
    HTTPRequest request = co_await makeRequest("POST", baseURL(), std::string(kAnalyzePath), {}, body);
    response = co_await send(std::move(request));
    validate(*response);
    data = decodeJSON<Response<AnalyzeData>>(response->body).data;
  } catch (...) {
    failure = std::current_exception();
  }
  // Set only when sending, validation and decoding all succeeded, so a value here means there is
  // no failure to report.
  if (data) co_return std::move(*data);
  if (response && !response->body.empty()) throw decodeJSON<AnalyzeError>(response->body);
  logger().error("SSE analyze failure error " + describe(failure));
  std::rethrow_exception(failure);
}

Task<SearchData> ClientImpl::search(SearchParams params) {
  const std::string body = encodeJSON(params);
  printRequiredLine("search----- " + body);
  std::optional<SearchData> data;
  std::exception_ptr failure;
  try {
    HTTPRequest request = co_await makeRequest("POST", baseURL(), std::string(kSearchPath), {}, body);
    Response<SearchData> envelope = co_await decodedAnswer<Response<SearchData>>(std::move(request));
    data = std::move(envelope.data);
  } catch (...) {
    // Catches everything, including exceptions not derived from std::exception; describe() has a
    // general text for those, and the rethrow below keeps the original type.
    failure = std::current_exception();
  }
  if (data) co_return std::move(*data);
  logger().error("SSE search failure error " + describe(failure));
  std::rethrow_exception(failure);
}

Task<void> ClientImpl::chatStream(ChatParams params, ChatStreamCallback onEvent) {
  HTTPHeaders headers = co_await requestHeaders();
  // Throws to the caller before the handler exists, so an encoding error never reaches the
  // callback.
  const std::string body = encodeJSON(params);
  const std::string base = baseURL();
  const std::string url = appendingPath(base, kChatStreamPath);
  if (!isValidHTTPURL(base) || !isValidHTTPURL(url)) {
    // Unlike makeRequest(), a bad address is handed to the callback instead of being thrown, so
    // callers handle it in the same place as a connection that fails.
    reportStreamFailure(std::move(onEvent), std::make_exception_ptr(HTTPTransportError(
                                                HTTPTransportError::Kind::invalidURL, 0,
                                                "The Taskweave service address \"" + base +
                                                    "\" is not a valid http or https URL.")));
    co_return;
  }
  auto handler = std::make_shared<ChatStreamHandler>(std::move(onEvent));
  EventSource::Configuration configuration;
  configuration.url = url;
  configuration.method = "POST";
  configuration.body = body;
  configuration.headers = std::move(headers);
  configuration.handler = handler;
  configuration.clock = options_.clock;
  configuration.random = options_.random;
  // The handler and its connection refer to each other, so the connection is built first and then
  // handed to the handler, before start().
  auto connection = std::make_shared<EventSource>(std::move(configuration));
  handler->setConnection(connection);
  printRequiredLine("chat----- " + body);

  std::shared_ptr<EventSource> previous;
  {
    std::lock_guard lock(mutex_);
    // Swapped in one step under the lock, so that with overlapping calls each replaced connection
    // is handed to exactly one caller, which stops it.
    previous = std::exchange(eventSource_, connection);
  }
  // An earlier stream left running would reconnect and ask its question again for ever.
  if (previous) previous->stop();
  connection->start();
}

Task<void> ClientImpl::cancelChatStream(std::int64_t messageId) {
  std::shared_ptr<EventSource> current;
  {
    std::lock_guard lock(mutex_);
    // Copied, not moved out: the stopped connection stays in the member, and the next chatStream()
    // or the destructor calls stop() on it again, so stop() has to tolerate repeated calls.
    current = eventSource_;
  }
  // The local stream is stopped first, so events end even if building or sending the cancellation
  // fails.
  if (current) current->stop();
  std::optional<HTTPRequest> request;
  try {
    const JSON body = {{"messageId", messageId}};
    HTTPRequest made = co_await makeRequest("POST", baseURL(), std::string(kCancelPath), {}, dumpJSON(body));
    request = std::move(made);
  } catch (const std::exception& error) {
    logger().error("cancel chat stream failure : " + std::string(error.what()));
  }
  // Runs detached on the shared pool, so the caller does not wait for the network. The request is
  // moved in and the task does not touch this client, which may be gone by then.
  if (request) spawn(sharedPool(), sendCancellation(std::move(*request)));
}

// MARK: The lookups

Task<AccessResponse> ClientImpl::hasAccess(std::string user, std::string type) {
  std::optional<AccessResponse> answer;
  std::exception_ptr failure;
  try {
    HTTPRequest request = co_await makeRequest("GET", configBaseURL(), std::string(kAccessPath),
                                               queryItem("user", user) + "&" + queryItem("type", type));
    AccessResponse decoded = co_await decodedAnswer<AccessResponse>(std::move(request));
    answer = decoded;
  } catch (...) {
    failure = std::current_exception();
  }
  // Any failure, from a bad address to an undecodable answer, leaves this empty and is answered as
  // no access.
  if (answer) co_return *answer;
  logger().error("SSE access to error : " + describe(failure));
  co_return AccessResponse{false};
}

Task<LinkRecognition> ClientImpl::requestLinkUUID(std::string url) {
  std::optional<std::string> answer;
  try {
    const JSON body = {{"url", url}};
    HTTPRequest request =
        co_await makeRequest("POST", baseURL(), std::string(kRecognizePath), {}, dumpJSON(body));
    std::string text = co_await textAnswer(std::move(request));
    answer = std::move(text);
  } catch (const std::exception& error) {
    logger().error("requestLinkUUID error : " + std::string(error.what()));
  }
  LinkRecognition recognition;
  // A failed request and an answer that is not a JSON object end the same way: a recognition with
  // all its fields absent.
  const auto object = answer ? parsedObject(*answer) : std::nullopt;
  if (!object) co_return recognition;
  const auto data = object->find("data");
  if (data == object->end() || !data->is_object()) co_return recognition;
  for (const auto& [key, value] : data->items()) {
    // All or nothing: a single non-string member discards the whole result, so {"displayName":
    // "Doc", "size": 3} gives no display name either.
    if (!value.is_string()) co_return recognition;
  }
  recognition.displayName = stringMember(*data, "displayName");
  recognition.uuid = stringMember(*data, "uuid");
  recognition.recognizeResult = stringMember(*data, "recognizeResult");
  co_return recognition;
}

Task<std::optional<std::string>> ClientImpl::knowledgeByLink(std::string link) {
  std::optional<std::string> answer;
  try {
    // The login travels in the body as well as in the headers that makeRequest() adds.
    const JSON body = {{"userName", loginName()}, {"link", link}};
    HTTPRequest request =
        co_await makeRequest("POST", baseURL(), std::string(kByLinkPath), {}, dumpJSON(body));
    std::string text = co_await textAnswer(std::move(request));
    answer = std::move(text);
  } catch (const std::exception& error) {
    logger().error("knowledgeByLink error : " + std::string(error.what()));
  }
  const auto object = answer ? parsedObject(*answer) : std::nullopt;
  if (!object) co_return std::nullopt;
  // Walks down data, knowledge, uuid, checking each level: {"data": {"knowledge": {"uuid": "k1"}}}
  // gives "k1", and a missing or differently typed level gives nullopt.
  const auto data = object->find("data");
  if (data == object->end() || !data->is_object()) co_return std::nullopt;
  const auto knowledge = data->find("knowledge");
  if (knowledge == data->end() || !knowledge->is_object()) co_return std::nullopt;
  co_return stringMember(*knowledge, "uuid");
}

Task<std::optional<KnowledgeSetData>> ClientImpl::knowledgeQuery(std::string query) {
  std::optional<KnowledgeSetDataResponse> answer;
  std::exception_ptr failure;
  try {
    HTTPRequest request =
        co_await makeRequest("GET", baseURL(), std::string(kWorkspacesPath), queryItem("query", query));
    KnowledgeSetDataResponse decoded = co_await decodedAnswer<KnowledgeSetDataResponse>(std::move(request));
    answer = std::move(decoded);
  } catch (...) {
    failure = std::current_exception();
  }
  // An answer that decodes is returned as it is, even when its data is absent; only a failure is
  // logged.
  if (answer) co_return std::move(answer->data);
  logger().error("knowledgeQuery failure error " + describe(failure));
  co_return std::nullopt;
}

Task<std::optional<std::string>> ClientImpl::fetchPageTitle(std::string url) {
  if (!isValidHTTPURL(url)) co_return std::nullopt;
  // Built by hand instead of through makeRequest(), because the page can belong to any site and
  // must not receive the login and plugin headers meant for the service.
  HTTPRequest request;
  request.url = std::move(url);
  request.headers.add("User-Agent", "tarvix-taskweave");
  request.timeout = std::chrono::seconds(60);
  std::optional<std::string> page;
  try {
    page = co_await pageText(std::move(request), kPageTitleSearchLimit);
  } catch (...) {
    page.reset();  // a transport failure: no title, and nothing to log
  }
  // The expressions run on UTF-8 text only, so a page in another encoding has no title here.
  if (!page || !text::isValidUTF8(*page)) co_return std::nullopt;
  // The title element wins even if an og:title comes earlier in the page; the second search runs
  // only when the first finds nothing.
  if (auto match = titleExpression().firstMatch(*page)) co_return match->text(1);
  if (auto match = ogTitleExpression().firstMatch(*page)) co_return match->text(1);
  co_return std::nullopt;
}

}  // namespace tarvix::Taskweave
