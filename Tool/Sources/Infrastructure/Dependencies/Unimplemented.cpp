// The report of an unimplemented dependency use.
#include "Dependencies/Unimplemented.h"

#include <iostream>

namespace tarvix {

void reportUnimplemented(const std::string& name) {
  UnimplementedDependencyError error(name);
  // Also on standard error: a call made inside a fire-and-forget task may have nobody to catch it.
  std::cerr << error.what() << std::endl;
  throw error;
}

}  // namespace tarvix
