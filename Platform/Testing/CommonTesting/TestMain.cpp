// The main of every test program: the process-wide settings that every program of ours also makes.
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Executor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <unistd.h>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // A test never reads or writes the settings of the user who runs it: whatever a test does not
  // place under a home of its own lands in this one, which goes away with the run.
  const tarvix::testing::TemporaryHome home;
  // Qt WebEngine's sandbox refuses to run as root and ends its process: a service a test starts that
  // opens the chat page (and every page a test shows) runs without it then.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // The test's own thread is the main thread, whoever reaches the main executor first.
  tarvix::MainExecutor::shared()->bindToCurrentThread();
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Work the last test left queued (the end of a cancelled task) runs before the pool goes away, so
  // that its frames are freed rather than reported as leaks at exit.
  tarvix::drainExecutors();
  return status;
}
