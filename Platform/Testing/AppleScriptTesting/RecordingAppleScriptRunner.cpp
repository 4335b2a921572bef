// The recording runner: every script under a lock, answered as the test said.
#include "AppleScriptTesting/RecordingAppleScriptRunner.h"

namespace tarvix {

std::string RecordingAppleScriptRunner::run(const std::string& source) {
  {
    std::lock_guard lock(mutex_);
    scripts_.push_back(source);
  }
  return answer_ ? answer_(source) : std::string();
}

std::vector<std::string> RecordingAppleScriptRunner::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

}  // namespace tarvix
