#include "Concurrency/ExecutorCheck.h"

#include <cstdio>
#include <cstdlib>

namespace tarvix::detail {

void executorCheckFailed(const char* function, const char* expected, const char* file, int line) {
  // Straight to standard error, unbuffered: the process ends on the next line, and the logger may be
  // what broke the contract.
  std::fprintf(stderr, "Executor check failed: %s must run on %s, but was called elsewhere (%s:%d)\n",
               function, expected, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tarvix::detail
