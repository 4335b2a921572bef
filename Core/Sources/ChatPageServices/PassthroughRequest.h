// The chat page's passthrough request: an HTTP request that the page, loaded from a local file, has
// the app make for it, to the maker's service (with the account's bearer token when asked) or to any
// other server, answered with the body's JSON object, the header fields and the status, or an error.
//
//   JSON reply = co_await handlePassthroughRequest(message);  // message: the page's {"event", "id", "data"}
//
// The token goes only to the platform's service address (same scheme, host and port as the address
// that "useBaseUrl" puts in front), and a request carrying it follows only redirects that stay there;
// asking for it towards any other address is refused before anything is sent.
#pragma once

#include "Concurrency/Concurrency.h"
#include "HTTPClient/HTTPMessage.h"
#include "JSONCoding/JSONCoding.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvix {

enum class HTTPMethod { GET, POST, PUT, DELETE };

template <>
struct RawValueCases<HTTPMethod> {
  static constexpr std::string_view typeName = "HTTPMethod";
  static constexpr auto cases =
      std::to_array<std::pair<HTTPMethod, std::string_view>>({{HTTPMethod::GET, "GET"},
                                                              {HTTPMethod::POST, "POST"},
                                                              {HTTPMethod::PUT, "PUT"},
                                                              {HTTPMethod::DELETE, "DELETE"}});
};

/// One request of the page.
struct UnityRequestType {
  HTTPMethod method = HTTPMethod::GET;
  /// Already prefixed with the service address when the page asked for it.
  std::string url;
  /// The page's body object as compact JSON.
  std::optional<std::string> body;
  /// The page's "options" object.
  std::optional<JSON> options;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  bool authorization = false;

  /// From the page's payload; none when "method" or "url" is missing or invalid. Reads the platform,
  /// the account and the settings now.
  static std::optional<UnityRequestType> fromDictionary(const JSON& payload);
};

/// The outcome of one request.
struct HttpUnityResponseType {
  std::optional<JSON> data;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<int> status;
  /// The error's description.
  std::optional<std::string> error;
};

/// The platform's service address, which "useBaseUrl" puts in front and the token is kept to: on saas
/// the private deployment's endpoint while it is on (the public address without one), on poc the
/// "ServerEndpointPrefix" setting (the public address when empty), on internal the internal address.
std::string passthroughServiceAddress();

/// The bearer token: empty without `authorization`; the access key on saas, the user name otherwise.
std::string passthroughBearerToken(bool authorization);

/// Sets the recognised options on `request`; returns the line "Unsupported option: <key>" for each
/// other key, in order, for the caller to print.
std::vector<std::string> applyRequestOptions(const JSON& options, HTTPRequest& request);

/// The outcome of an answer that arrived.
HttpUnityResponseType makeUnityResponse(const HTTPResponse& response);

/// What the page is answered: {"error"} or {"data", "headers", "status"}.
JSON unityResponseReply(const HttpUnityResponseType& outcome);

/// The description the platform gives an error of `domain` with the code -1 and no text of its own.
std::string genericErrorDescription(const std::string& domain);

/// Sends the request (the token added when it asks for one) and answers the page's reply.
Task<JSON> sendUnityRequest(UnityRequestType request, std::string token);

/// The whole event: the reply to the page's message.
Task<JSON> handlePassthroughRequest(JSON message);

}  // namespace tarvix
