// How failures travel in XPC replies: an NSError in the fixed domain "com.orvan.tarvix", code -100 for
// a cancellation and -1 for anything else, the user-facing text under NSLocalizedDescriptionKey. A
// client turns every reply error with code -100, in any domain, back into a cancellation. Failures of
// the connection itself are Foundation's own XPC errors and do not follow this convention.
#pragma once

#include "XPC/NSError.h"

#include <cstdint>
#include <exception>

namespace tarvix {

inline constexpr char kXPCReplyErrorDomain[] = "com.orvan.tarvix";
inline constexpr std::int32_t kXPCCancelledErrorCode = -100;
inline constexpr std::int32_t kXPCFailedErrorCode = -1;

/// The reply error for `error`: code -100 for a CancellationError, -1 with the error's text otherwise.
NSError xpcReplyError(const std::exception& error);
/// The same for the exception held; a value that is not a std::exception gets a generic text.
NSError xpcReplyError(const std::exception_ptr& error);

/// Whether a reply error stands for a cancellation (code -100, whatever its domain).
inline bool isCancellationReplyError(const NSError& error) {
  return error.code() == kXPCCancelledErrorCode;
}

}  // namespace tarvix
