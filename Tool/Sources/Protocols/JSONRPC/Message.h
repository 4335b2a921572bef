// JSON-RPC 2.0 messages: request ids, the three kinds of message, their exact encoding, and the
// decoder that turns a framed body into a message.
//
// Bodies are written compactly with keys in sorted order; text that is not well-formed UTF-8 is
// written with U+FFFD in place of the bad bytes, so encoding never fails. Decoding validates the body
// (well-formed JSON and UTF-8, the fields of one of the three kinds) and fails with a
// `JSONRPCError` of kind `decodingFailed` otherwise.
#pragma once

#include "JSONRPC/Errors.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvix::jsonrpc {

using JSON = nlohmann::json;

/// A request id: a number or a string, kept as it came.
using RequestID = std::variant<std::int64_t, std::string>;

JSON idToJSON(const RequestID& id);
/// None unless `value` is an integral number or a string.
std::optional<RequestID> idFromJSON(const JSON& value);
/// 7 or "a1", as the id would be written.
std::string describeID(const RequestID& id);

struct Request {
  RequestID id;
  std::string method;
  std::optional<JSON> params;
};

struct Notification {
  std::string method;
  std::optional<JSON> params;
};

struct ResponseError {
  std::int64_t code = ErrorCode::internalError;
  std::string message;
  std::optional<JSON> data;
};

struct Response {
  /// None only for an error answer to a message whose id the peer could not read.
  std::optional<RequestID> id;
  JSON result;
  std::optional<ResponseError> error;
};

using Message = std::variant<Request, Notification, Response>;

// Encoding. A params value that is null (discarded) leaves "params" out.

std::string encodeRequest(const RequestID& id, std::string_view method, const JSON& params);
std::string encodeNotification(std::string_view method, const JSON& params);
std::string encodeResponse(const RequestID& id, const JSON& result);
std::string encodeErrorResponse(const std::optional<RequestID>& id, const ResponseError& error);
/// The whole message as JSON, for logging.
JSON messageToJSON(const Message& message);

/// Compact JSON text of `value`, appended to `out`: the writer of every body.
void appendJSONText(std::string& out, const JSON& value);

/// Decodes bodies one at a time (it keeps a parser's buffers between calls; not thread-safe).
class MessageDecoder {
 public:
  MessageDecoder();
  ~MessageDecoder();
  MessageDecoder(const MessageDecoder&) = delete;
  MessageDecoder& operator=(const MessageDecoder&) = delete;

  /// `body` must be followed by `kBodyPadding` readable bytes (as `FrameDecoder` hands it out);
  /// `decodeCopy` has no such need.
  Message decode(std::string_view body);
  Message decodeCopy(std::string_view body);

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace tarvix::jsonrpc
