/*
 * Builds the exception for each kind of failure on a JSON-RPC link. The factories go through the
 * private constructor, which fixes the kind and the text of what(). serverError also fills in the
 * code, message and data, which otherwise stay 0, empty and unset.
 */
#include "JSONRPC/Errors.h"

#include <chrono>

namespace tarvix::jsonrpc {

JSONRPCError JSONRPCError::serverError(std::int64_t code, std::string message,
                                       std::optional<nlohmann::json> data) {
  // The text copies `message` before it is moved below; code -32601 with "no such method" gives
  // "The server answered with error -32601: no such method".
  JSONRPCError error(Kind::serverError,
                     "The server answered with error " + std::to_string(code) + ": " + message);
  error.code_ = code;
  error.serverMessage_ = std::move(message);
  error.data_ = std::move(data);
  return error;
}

JSONRPCError JSONRPCError::timedOut(const std::string& method, std::chrono::milliseconds after) {
  return JSONRPCError(Kind::timedOut, "The request \"" + method + "\" got no reply within " +
                                          std::to_string(after.count()) + " ms.");
}

JSONRPCError JSONRPCError::timedOutWaiting(std::string description) {
  return JSONRPCError(Kind::timedOut, description);
}

JSONRPCError JSONRPCError::decodingFailed(std::string description) {
  return JSONRPCError(Kind::decodingFailed, "A message could not be decoded: " + description);
}

JSONRPCError JSONRPCError::serverUnavailable(std::string description) {
  return JSONRPCError(Kind::serverUnavailable, description);
}

}  // namespace tarvix::jsonrpc
