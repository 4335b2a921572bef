// The failures of a JSON-RPC link that callers tell apart: the server answered with an error, the
// reply did not come in time, a message or a result could not be decoded, or the server is not
// running (never started, exited, or its link was closed). Cancellation stays `CancellationError`.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvix::jsonrpc {

/// Error codes of JSON-RPC 2.0 and the Language Server Protocol.
namespace ErrorCode {
inline constexpr std::int64_t parseError = -32700;
inline constexpr std::int64_t invalidRequest = -32600;
inline constexpr std::int64_t methodNotFound = -32601;
inline constexpr std::int64_t invalidParams = -32602;
inline constexpr std::int64_t internalError = -32603;
inline constexpr std::int64_t requestCancelled = -32800;
}  // namespace ErrorCode

class JSONRPCError : public std::runtime_error {
 public:
  enum class Kind {
    /// The server answered the request with an error object; `code()` and `serverMessage()` hold it.
    serverError,
    /// No reply within the request's timeout.
    timedOut,
    /// A message, or the result of a request, could not be decoded.
    decodingFailed,
    /// The server is not running: not started, exited (also while the request was in flight), closed.
    serverUnavailable,
  };

  static JSONRPCError serverError(std::int64_t code, std::string message,
                                  std::optional<nlohmann::json> data = std::nullopt);
  static JSONRPCError timedOut(const std::string& method, std::chrono::milliseconds after);
  /// A time-out that is no request's: `description` says what did not come in time.
  static JSONRPCError timedOutWaiting(std::string description);
  static JSONRPCError decodingFailed(std::string description);
  static JSONRPCError serverUnavailable(std::string description);

  Kind kind() const { return kind_; }
  /// The server's error code; 0 for the other kinds.
  std::int64_t code() const { return code_; }
  /// The server's error message; empty for the other kinds.
  const std::string& serverMessage() const { return serverMessage_; }
  const std::optional<nlohmann::json>& data() const { return data_; }

 private:
  JSONRPCError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind_;
  std::int64_t code_ = 0;
  std::string serverMessage_;
  std::optional<nlohmann::json> data_;
};

}  // namespace tarvix::jsonrpc
