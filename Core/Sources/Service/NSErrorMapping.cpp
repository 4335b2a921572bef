/*
 * Turns a stored exception into an NSError by rethrowing it and letting the first matching handler
 * choose the text and code. Only a cancellation gets its own code; the rest go through failed,
 * link errors after linkErrorMessage has worded them by kind.
 */
#include "Service/NSErrorMapping.h"

#include "Concurrency/Cancellation.h"
#include "JSONRPC/Errors.h"
#include "XPCShared/XPCErrors.h"

namespace tarvix {

namespace {

NSError failed(std::string message) {
  return NSError(kXPCReplyErrorDomain, kXPCFailedErrorCode, std::move(message));
}

std::string linkErrorMessage(const jsonrpc::JSONRPCError& error) {
  using Kind = jsonrpc::JSONRPCError::Kind;
  switch (error.kind()) {
    case Kind::serverError:
      // Code -32601 with the message "Method not found" gives "服务异常: (-32601) Method not found".
      return "服务异常: (" + std::to_string(error.code()) + ") " + error.serverMessage();
    case Kind::decodingFailed:
      return std::string("无法解码请求: ") + error.what();
    case Kind::serverUnavailable:
      return "服务未启动。";
    case Kind::timedOut:
    default:
      // The time-out, and any further kind that carries nothing.
      return "Timeout";
  }
}

}  // namespace

NSError nsErrorFrom(const std::exception_ptr& error) {
  try {
    if (!error) return failed("An unknown error occurred.");
    std::rethrow_exception(error);
  } catch (const jsonrpc::JSONRPCError& linkError) {
    return failed(linkErrorMessage(linkError));
  } catch (const CancellationError& cancellation) {
    return NSError(kXPCReplyErrorDomain, kXPCCancelledErrorCode, cancellation.what());
  } catch (const NSError& nsError) {
    // Only the text survives; the error's own domain and code are replaced by those of failed.
    return failed(nsError.localizedDescription());
  } catch (const std::exception& other) {
    return failed(other.what());
  } catch (...) {
    return failed("An unknown error occurred.");
  }
}

}  // namespace tarvix
