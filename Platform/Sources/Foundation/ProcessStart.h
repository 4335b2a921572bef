// Inside Foundation's Process only: how a child is started. Everything the child needs is prepared
// first (the words of argv and envp, its descriptors, the steps it takes before its exec); then
// posix_spawn starts it or, for what posix_spawn cannot set up (a parent-death signal), fork and exec.
#pragma once

#include "Foundation/Process.h"

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvix::detail {

inline void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

// The descriptors of one launch, closed on every path out; the caller takes the ends it keeps.
struct LaunchDescriptors {
  Pipe input, output, error;
  int null = -1;
  int outputFile = -1;
  std::vector<int> passed;  // copies of the caller's descriptors, above every one the child gets
  LaunchDescriptors() = default;
  LaunchDescriptors(const LaunchDescriptors&) = delete;
  LaunchDescriptors& operator=(const LaunchDescriptors&) = delete;
  ~LaunchDescriptors();
};

// What the child does between its start and its exec, in this order: its signals (none blocked, every
// disposition the default, whatever this process ignores), a session of its own when asked, the
// descriptor copies (onto 0, 1 and 2, then the passed ones onto 3 and up), every other descriptor
// closed, and its folder.
struct ChildSetup {
  std::vector<std::pair<int, int>> copies;  // (from, onto), in order
  int firstClosed = 3;
  const char* directory = nullptr;
  bool newSession = false;
  int deathSignal = 0;  // none
};

struct PreparedLaunch {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  LaunchDescriptors fds;
  ChildSetup setup;
};

/// Checks `options` and opens what the child needs. Throws std::invalid_argument or std::system_error,
/// as Process::launch says.
void prepareLaunch(const ProcessSpec& options, PreparedLaunch& launch, bool newSession = false);

/// Starts the prepared child and returns its pid once its exec has succeeded. Throws
/// ProcessLaunchError.
pid_t startChild(const ProcessSpec& options, PreparedLaunch& launch);

/// Starts the prepared child in a session of its own through an intermediate child that ends at
/// once, so that init adopts it; returns once its exec has succeeded. Throws ProcessLaunchError.
void startDetachedChild(const ProcessSpec& options, PreparedLaunch& launch);

}  // namespace tarvix::detail
