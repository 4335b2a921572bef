// Building the reply errors that the service sends.
#include "XPCShared/XPCErrors.h"

#include "Concurrency/Cancellation.h"

namespace tarvix {

// Reduces a C++ exception to the code and text of a reply error; the pointer overload rethrows to
// recover the type and hands a std::exception to the reference overload.
NSError xpcReplyError(const std::exception& error) {
  const bool cancelled = dynamic_cast<const CancellationError*>(&error) != nullptr;
  return NSError(kXPCReplyErrorDomain, cancelled ? kXPCCancelledErrorCode : kXPCFailedErrorCode,
                 error.what());
}

NSError xpcReplyError(const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined behaviour, so null is answered first.
  if (!error) return NSError(kXPCReplyErrorDomain, kXPCFailedErrorCode, "An unknown error occurred.");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return xpcReplyError(failure);
  } catch (...) {
    return NSError(kXPCReplyErrorDomain, kXPCFailedErrorCode, "An unknown error occurred.");
  }
}

}  // namespace tarvix
