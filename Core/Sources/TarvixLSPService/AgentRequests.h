// The completion agent's own requests: each request type names its method, builds its JSON-RPC
// params, and names the record its reply decodes into. Every one is a JSON-RPC request with an id
// that waits for a reply, also those that only report an event. `sendTarvixRequest` sends one over a
// link and decodes the reply; a reply that does not decode fails the request.
#pragma once

#include "JSONRPC/Server.h"
#include "TarvixLSPService/AgentRecords.h"

#include <concepts>
#include <map>

namespace tarvix {

/// The JSON-RPC request a request type sends.
struct TarvixRPCRequest {
  std::string method;
  JSON params;
};

template <class R>
concept TarvixRequestType = requires(const R& request, const JSONDecoder& decoder) {
  { request.request() } -> std::same_as<TarvixRPCRequest>;
  { R::Response::fromJSON(decoder) } -> std::same_as<typename R::Response>;
};

/// The agent's configuration record. The "initConfig" request does not send it in this form: it
/// spells the access key "licence" there (see `TarvixRequest::InitConfig`).
struct TarvixInitConfig {
  std::string ide;
  std::string username;
  std::string version;
  std::string license;
  std::string serverEndpointPrefix;

  JSON toJSON() const;
  static TarvixInitConfig fromJSON(const JSONDecoder& decoder);
};

/// A reply that carries nothing the client reads: any result value is accepted, null included.
struct TarvixEmptyResponse {
  JSON toJSON() const { return JSON::object(); }
  static TarvixEmptyResponse fromJSON(const JSONDecoder&) { return {}; }
};

using TarvixTextMap = std::map<std::string, std::string>;

namespace TarvixRequest {

struct InitConfig {
  TarvixInitConfig config;
  /// Whether "licence" and "serverEndpointPrefix" are sent: on the saas and poc platforms, not on
  /// internal. The caller decides from the platform configuration.
  bool sendsAccessKey = true;

  using Response = TarvixEmptyResponse;
  TarvixRPCRequest request() const;
};

struct UpdateConfig {
  std::string delayMilliSecondsMode;

  using Response = TarvixEmptyResponse;
  TarvixRPCRequest request() const;
};

struct GetCompletionsCycling {
  TarvixDoc doc;
  std::vector<TarvixNeighborSnippet> neighborSnippets;

  struct Response {
    TarvixAgentStatusCode code = TarvixAgentStatusCode::Success;
    std::optional<std::vector<TarvixSuggestionsData>> data;
    std::optional<std::string> message;
    JSON toJSON() const;
    static Response fromJSON(const JSONDecoder& decoder);
  };
  TarvixRPCRequest request() const;
};

struct GenerationStream {
  GenerationParam param;

  struct Response {
    TarvixAgentStatusCode code = TarvixAgentStatusCode::Success;
    std::optional<std::string> data;
    std::optional<std::string> message;
    JSON toJSON() const;
    static Response fromJSON(const JSONDecoder& decoder);
  };
  TarvixRPCRequest request() const;
};

/// The reply of "notifyShown" and "notifyAccepted": a code and a required map of texts.
struct TarvixReportResponse {
  TarvixAgentStatusCode code = TarvixAgentStatusCode::Success;
  TarvixTextMap data;
  JSON toJSON() const;
  static TarvixReportResponse fromJSON(const JSONDecoder& decoder);
};

struct NotifyShown {
  std::string suggestionUUID;

  using Response = TarvixReportResponse;
  TarvixRPCRequest request() const;
};

struct NotifyAccepted {
  std::string suggestionUUID;
  std::optional<std::string> acceptedContent;

  using Response = TarvixReportResponse;
  TarvixRPCRequest request() const;
};

struct Modify {
  struct UserFeedback {
    std::optional<std::string> otherFeedback;
    std::optional<bool> incompleteContent;
    std::optional<bool> incorrectFormat;
    std::optional<bool> irrelevantAnswer;
    std::optional<bool> notHelpful;
  };

  std::string uuid;
  std::optional<std::string> chatId;
  std::optional<std::string> isLike;
  std::optional<UserFeedback> userFeedback;

  struct Response {
    TarvixAgentStatusCode code = TarvixAgentStatusCode::Success;
    std::optional<TarvixTextMap> data;
    std::optional<std::string> message;
    JSON toJSON() const;
    static Response fromJSON(const JSONDecoder& decoder);
  };
  TarvixRPCRequest request() const;
};

struct ComputeRepoId {
  std::string rootPath;

  struct Response {
    std::int64_t code = 0;
    RepoInfo data;
    JSON toJSON() const;
    static Response fromJSON(const JSONDecoder& decoder);
  };
  TarvixRPCRequest request() const;
};

struct RecreateWorkspaceIndex {
  std::string rootPath;

  struct Response {
    std::int64_t code = 0;
    bool data = false;
    std::optional<std::string> message;
    JSON toJSON() const;
    static Response fromJSON(const JSONDecoder& decoder);
  };
  TarvixRPCRequest request() const;
};

struct GetWorkspaceIndexProgress {
  std::string rootPath;

  struct Response {
    std::int64_t code = 0;
    WorkspaceIndexProgress data;
    std::optional<std::string> message;
    JSON toJSON() const;
    static Response fromJSON(const JSONDecoder& decoder);
  };
  TarvixRPCRequest request() const;
};

}  // namespace TarvixRequest

/// Decodes a reply's result; a `DecodingError` becomes a `JSONRPCError` of kind `decodingFailed`.
template <TarvixRequestType R>
typename R::Response decodeTarvixResponse(const JSON& result) {
  try {
    return JSONDecoder(result).decode<typename R::Response>();
  } catch (const DecodingError& error) {
    throw jsonrpc::JSONRPCError::decodingFailed(std::string("the reply to \"") + R{}.request().method +
                                                "\" does not fit: " + error.what());
  }
}

namespace detail {
template <TarvixRequestType R>
Task<typename R::Response> sendTarvixRequest(std::shared_ptr<jsonrpc::Server> server,
                                             TarvixRPCRequest request, jsonrpc::RequestOptions options) {
  const JSON result =
      co_await server->sendRequest(std::move(request.method), std::move(request.params), options);
  co_return decodeTarvixResponse<R>(result);
}
}  // namespace detail

/// Sends `request` and decodes its reply. Throws `JSONRPCError` (including `decodingFailed` for a
/// reply that does not fit its record) or `CancellationError`. In a coroutine, name the request
/// before awaiting (g++ 12 destroys a braced temporary in a co_await expression twice).
template <TarvixRequestType R>
Task<typename R::Response> sendTarvixRequest(std::shared_ptr<jsonrpc::Server> server, const R& request,
                                             jsonrpc::RequestOptions options = {}) {
  return detail::sendTarvixRequest<R>(std::move(server), request.request(), options);
}

}  // namespace tarvix
