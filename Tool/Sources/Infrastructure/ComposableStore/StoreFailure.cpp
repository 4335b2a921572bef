// The report of a store effect that failed.
#include "ComposableStore/Store.h"

#include "Foundation/RequiredOutput.h"

namespace tarvix::detail {

void reportEffectFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    printRequiredLine(std::string("A store effect failed: ") + error.what(), OutputStream::standardError);
  } catch (...) {
    printRequiredLine("A store effect failed.", OutputStream::standardError);
  }
}

}  // namespace tarvix::detail
