/*
 * Sends an HTTP request that the page describes and turns the outcome into one JSON reply.
 * handlePassthroughRequest checks the message, fromDictionary parses it, sendUnityRequest builds
 * the outgoing request and answerFor sends it, after which makeUnityResponse and
 * unityResponseReply shape the answer. When the page asks for authorization, the target must share
 * the origin of the service address, and redirects are followed by hand within that origin. A
 * malformed message, a URL without an origin and a transport failure become {"error": text}
 * replies.
 */
#include "ChatPageServices/PassthroughRequest.h"

#include "Account/UserService.h"
#include "AppConfig/AppConfig.h"
#include "Foundation/RequiredOutput.h"
#include "Foundation/Text.h"
#include "HTTPClient/HTTPClient.h"
#include "HTTPClient/URLText.h"
#include "Preferences/UserDefaultsStore.h"

#include <cmath>

namespace tarvix {
namespace {

// Counts the requests after the first, so at most 11 go out. If the last answer is again a
// redirect, it is returned as it is.
constexpr int kMaxRedirects = 10;
// Far beyond any wait a page could mean, and well inside what the transfer's time-out can hold.
constexpr double kLongestTimeoutSeconds = 7 * 24 * 3600;

JSON errorReply(std::string text) {
  return JSON{{"error", std::move(text)}};
}

JSON invalidDataFormat() {
  return errorReply("Invalid data format");
}

// Other 3xx answers are left out; 304, for one, does not ask for the request to be repeated
// elsewhere.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::vector<std::pair<std::string, std::string>>> stringFields(const JSON& object) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : object.items()) {
    // One value that is not text voids the whole set: {"A": "1", "B": 2} sends neither field, not
    // just "A".
    if (!value.is_string()) return std::nullopt;
    fields.emplace_back(name, value.get<std::string>());
  }
  return fields;
}

bool boolean(const JSON& payload, const char* key) {
  auto found = payload.find(key);
  // A missing field and a value of another type both read as false, so 1 or "true" does not switch
  // anything on.
  return found != payload.end() && found->is_boolean() && found->get<bool>();
}

// The answer's fields as one text per name, repeated fields joined as HTTP allows; none when a name
// or value is not text.
std::optional<std::vector<std::pair<std::string, std::string>>> answerFields(const HTTPHeaders& headers) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : headers) {
    // JSON text has to be UTF-8, so one unreadable field drops all headers, and the reply then
    // carries {} for them.
    if (!text::isValidUTF8(name) || !text::isValidUTF8(value)) return std::nullopt;
    // Names are compared as spelled and keep the order in which they first appear. Two "Vary"
    // fields "A" and "B" become one, "A, B".
    auto same =
        std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == name; });
    if (same == fields.end()) {
      fields.emplace_back(name, value);
    } else {
      same->second += ", " + value;
    }
  }
  return fields;
}

// The request to send after a redirect answer, or none when it is not to be followed.
std::optional<HTTPRequest> followedRequest(const HTTPRequest& sent, const HTTPResponse& answer,
                                           const URLOrigin& allowed) {
  if (!isRedirect(answer.status)) return std::nullopt;
  auto location = answer.headers.value("Location");
  if (!location) return std::nullopt;
  // Location may be relative, so it is resolved against the URL last sent, which after a first
  // redirect is no longer the page's own.
  auto target = resolveURL(sent.url, *location);
  // Leaving the allowed origin is not reported as an error: the loop stops and the redirect answer
  // itself goes back to the page.
  if (!target || urlOrigin(*target) != allowed) return std::nullopt;
  HTTPRequest next = sent;
  next.url = *target;
  // A 303 turns every method into GET, but 301 and 302 do so only for POST. A PUT answered with
  // 302, or a POST answered with 307, is repeated with its method and body.
  const bool becomesGet =
      answer.status == 303 || ((answer.status == 301 || answer.status == 302) && sent.method == "POST");
  if (becomesGet) {
    next.method = "GET";
    next.body.clear();
  }
  return next;
}

Task<HTTPResponse> sendFollowingWithin(HTTPRequest request, URLOrigin allowed) {
  // The request is not moved away here, because followedRequest builds the next one from the URL,
  // method, headers and body last sent.
  HTTPResponse answer = co_await HTTPClient::shared().send(request);
  for (int hop = 0; hop < kMaxRedirects; ++hop) {
    auto next = followedRequest(request, answer, allowed);
    if (!next) break;
    request = std::move(*next);
    answer = co_await HTTPClient::shared().send(request);
  }
  co_return answer;
}

Task<JSON> answerFor(HTTPRequest request, std::optional<URLOrigin> tokenOrigin) {
  std::optional<std::string> failure;
  HTTPResponse answer;
  try {
    // An origin is present only for authorized requests, for which sendUnityRequest has turned off
    // the client's own redirects.
    if (tokenOrigin) {
      answer = co_await sendFollowingWithin(std::move(request), *tokenOrigin);
    } else {
      answer = co_await HTTPClient::shared().send(std::move(request));
    }
  } catch (const HTTPTransportError& error) {
    failure = error.what();
  }
  if (failure) co_return errorReply(*failure);
  co_return unityResponseReply(makeUnityResponse(answer));
}

}  // namespace

std::string passthroughServiceAddress() {
  if (AppConfig::isSaaS()) {
    auto& account = UserService::shared();
    // A private endpoint that is enabled but missing or empty falls back to the production
    // address.
    auto endpoint = account.vpcEnabled() ? account.vpcEndpoint() : std::nullopt;
    return endpoint && !endpoint->empty() ? *endpoint : AppConfig::productionServiceBase();
  }
  if (AppConfig::isPoc()) {
    auto prefix = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::serverEndpointPrefix);
    return prefix.empty() ? AppConfig::productionServiceBase() : prefix;
  }
  return AppConfig::internalServiceBase();
}

std::string passthroughBearerToken(bool authorization) {
  if (!authorization) return {};
  auto& account = UserService::shared();
  return (AppConfig::isSaaS() ? account.license() : account.userName()).value_or("");
}

// Only the method and the URL are required. Other fields that are missing or of the wrong type are
// treated as absent or false, so they cannot make the parse fail.
std::optional<UnityRequestType> UnityRequestType::fromDictionary(const JSON& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto method = payload.find("method");
  auto url = payload.find("url");
  if (method == payload.end() || !method->is_string() || url == payload.end() || !url->is_string())
    return std::nullopt;
  auto parsedMethod = fromRawValue<HTTPMethod>(method->get<std::string>());
  if (!parsedMethod) return std::nullopt;

  UnityRequestType request{.method = *parsedMethod, .url = url->get<std::string>()};
  // Joined as plain text with no slash added, so the page's url must bring its own.
  if (boolean(payload, "useBaseUrl")) request.url = passthroughServiceAddress() + request.url;
  if (auto body = payload.find("body"); body != payload.end() && body->is_object()) {
    try {
      request.body = body->dump();
    } catch (const JSON::exception&) {
      // A body that cannot be written as JSON is left out, as the page's request allows.
    }
  }
  if (auto headers = payload.find("headers"); headers != payload.end() && headers->is_object()) {
    request.headers = stringFields(*headers);
  }
  request.authorization = boolean(payload, "authorization");
  if (auto options = payload.find("options"); options != payload.end() && options->is_object()) {
    request.options = *options;
  }
  return request;
}

// Unknown keys are collected for the caller and do not stop the request. Known keys with a value
// of the wrong type are passed over without a line.
std::vector<std::string> applyRequestOptions(const JSON& options, HTTPRequest& request) {
  std::vector<std::string> unsupported;
  for (const auto& [key, value] : options.items()) {
    if (key == "timeoutInterval") {
      if (!value.is_number()) continue;
      const double seconds = value.get<double>();
      if (!std::isfinite(seconds) || seconds <= 0) continue;  // no wait the transfer could keep
      // The cap comes before the cast, since converting a double too large for the integer type is
      // undefined. Rounding up keeps a tiny wait from becoming zero: 0.0004 seconds gives 1
      // millisecond.
      request.timeout = std::chrono::milliseconds(
          static_cast<std::int64_t>(std::ceil(std::min(seconds, kLongestTimeoutSeconds) * 1000)));
    } else if (key == "httpShouldHandleCookies") {
      if (value.is_boolean()) request.sharesCookies = value.get<bool>();
    } else if (key == "cachePolicy" || key == "httpShouldUsePipelining" || key == "allowsCellularAccess") {
      // No JSON value is a cache policy; pipelining and cellular access mean nothing here.
    } else {
      unsupported.push_back("Unsupported option: " + key);
    }
  }
  return unsupported;
}

std::string genericErrorDescription(const std::string& domain) {
  // Follows the wording Foundation uses for an error without a description of its own.
  return "The operation couldn\u2019t be completed. (" + domain + " error -1.)";
}

HttpUnityResponseType makeUnityResponse(const HTTPResponse& response) {
  // The status is passed on without being judged: a 404 whose body is a JSON object counts as
  // data, and the page tells it apart by "status".
  HttpUnityResponseType outcome{.headers = answerFields(response.headers), .status = response.status};
  try {
    // Only an object becomes data. An array or a bare value parses but gets its own error text,
    // and an empty body ends in the parse error below.
    JSON parsed = JSON::parse(response.body);
    if (parsed.is_object()) {
      outcome.data = std::move(parsed);
    } else if (parsed.is_array()) {
      outcome.error = genericErrorDescription("InvalidJSON");
    } else {
      outcome.error = "JSON text did not start with array or object.";
    }
  } catch (const JSON::parse_error& error) {
    outcome.error = error.what();
  }
  return outcome;
}

JSON unityResponseReply(const HttpUnityResponseType& outcome) {
  // An error takes the place of the whole reply, so the status and headers are not sent with it.
  if (outcome.error) return errorReply(*outcome.error);
  if (!outcome.data) return errorReply("Unknown error occurred");
  // Created as an object so that an answer without headers gives {} and not null.
  JSON headers = JSON::object();
  for (const auto& [name, value] :
       outcome.headers.value_or(std::vector<std::pair<std::string, std::string>>{})) {
    headers[name] = value;
  }
  return JSON{
      {"data", *outcome.data}, {"headers", std::move(headers)}, {"status", outcome.status.value_or(-1)}};
}

Task<JSON> sendUnityRequest(UnityRequestType request, std::string token) {
  HTTPRequest outgoing{
      .method = std::string(rawValue(request.method)), .url = request.url, .sharesCookies = true};
  for (const auto& [name, value] :
       request.headers.value_or(std::vector<std::pair<std::string, std::string>>{})) {
    outgoing.headers.add(name, value);
  }
  // An Authorization header set by the page itself wins over the token.
  if (request.authorization && !outgoing.headers.contains("Authorization")) {
    outgoing.headers.add("Authorization", "Bearer " + token);
  }
  const auto origin = urlOrigin(request.url);
  if (!origin) co_return errorReply(genericErrorDescription("InvalidURL"));

  std::optional<URLOrigin> tokenOrigin;
  if (request.authorization) {
    tokenOrigin = urlOrigin(passthroughServiceAddress());
    // origin is known to be set here, so a service address that yields no origin compares unequal
    // and the request is refused.
    if (tokenOrigin != origin) co_return errorReply("Authorization is sent only to the service address");
    outgoing.followsRedirects = false;  // followed by hand, within the service address only
  }
  // A body given with another method is left out without an error.
  const bool carriesBody = request.method == HTTPMethod::POST || request.method == HTTPMethod::PUT;
  if (carriesBody && request.body) outgoing.body = *request.body;
  // Applied after the defaults above, so the page can turn off the cookie sharing set there. No
  // option reaches followsRedirects, which stays as the authorization step left it.
  if (request.options) {
    for (const auto& line : applyRequestOptions(*request.options, outgoing)) printRequiredLine(line);
  }

  JSON reply = co_await answerFor(std::move(outgoing), std::move(tokenOrigin));
  co_return reply;
}

Task<JSON> handlePassthroughRequest(JSON message) {
  // Points into message, which this coroutine holds by value, so the pointer does not depend on
  // the caller.
  const JSON* data = nullptr;
  if (message.is_object()) {
    if (auto found = message.find("data"); found != message.end() && found->is_object()) data = &*found;
  }
  if (!data) co_return invalidDataFormat();
  auto request = UnityRequestType::fromDictionary(*data);
  if (!request) co_return invalidDataFormat();
  // Taken before the request is moved away on the next line, since the authorization flag is read
  // from it.
  std::string token = passthroughBearerToken(request->authorization);
  JSON reply = co_await sendUnityRequest(std::move(*request), std::move(token));
  co_return reply;
}

}  // namespace tarvix
