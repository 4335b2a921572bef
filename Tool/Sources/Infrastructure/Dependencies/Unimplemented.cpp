// The report of an unimplemented dependency use.
#include "Dependencies/Unimplemented.h"

#include "Foundation/RequiredOutput.h"

namespace tarvix {

void reportUnimplemented(const std::string& name) {
  UnimplementedDependencyError error(name);
  // Also on standard error: a call made inside a fire-and-forget task may have nobody to catch it.
  printRequiredLine(error.what(), OutputStream::standardError);
  throw error;
}

}  // namespace tarvix
