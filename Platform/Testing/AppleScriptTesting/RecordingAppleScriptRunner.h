// `RecordingAppleScriptRunner`: a runner for tests that records every script instead of running it.
#pragma once

#include "AppleScript/AppleScript.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarvix {

/// Records every script and answers with `answer` (none: the empty output).
class RecordingAppleScriptRunner final : public AppleScriptRunner {
 public:
  using Answer = std::function<std::string(const std::string& source)>;

  explicit RecordingAppleScriptRunner(Answer answer = {}) : answer_(std::move(answer)) {}
  std::string run(const std::string& source) override;
  std::vector<std::string> scripts() const;

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
};

}  // namespace tarvix
