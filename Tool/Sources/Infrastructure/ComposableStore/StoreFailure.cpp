// The report of a store effect that failed.
#include "ComposableStore/Store.h"

#include <iostream>

namespace tarvix::detail {

void reportEffectFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    std::cerr << "A store effect failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "A store effect failed." << std::endl;
  }
}

}  // namespace tarvix::detail
