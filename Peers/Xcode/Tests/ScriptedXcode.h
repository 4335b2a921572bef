// The stand-in Xcode run by the tests: the program with its script on its standard input, read as it
// answers. It inherits the test's HOME and session bus.
#pragma once

#include "CommonTesting/Eventually.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::testing {

// Text flows one way at a time: send writes script lines to the child, and answerTo adds an echo
// of a fresh marker and reads until that marker comes back, which is what tells it that the
// earlier lines were answered. Output past the marker stays in received_ for the next call.
class ScriptedXcode {
 public:
  ScriptedXcode()
      : process_(Process::launch({.executable = XCODE_PEER,
                                  .arguments = {"--script", "-"},
                                  .standardInput = StandardInput::pipe,
                                  .standardError = StandardError::inherit})),
        output_(process_->takeStandardOutput()) {}
  ~ScriptedXcode() {
    // The end of input comes first, so the child can finish by itself; it is killed only if it
    // still runs ten seconds later.
    process_->closeInput();
    if (!terminationWithin(std::chrono::seconds(10))) process_->kill();
  }

  void send(const std::string& lines) { ASSERT_TRUE(process_->writeInput(lines)); }
  /// Everything answered until the line `echo <marker>` was answered.
  std::string answerTo(const std::string& lines) {
    // The counter gives each call its own marker, and searching with the newline keeps "end-1"
    // from matching inside "end-10".
    const auto marker = "end-" + std::to_string(++markers_);
    send(lines + "echo " + marker + "\n");
    // The outer bound is the longer one, so the read's own timeout runs out first.
    runOnMainUntilDone(withTimeout(std::chrono::seconds(30), readUntil(&output_, &received_, marker + "\n")),
                       std::chrono::seconds(40));
    const auto end = received_.find(marker + "\n");
    auto answer = received_.substr(0, end);
    // For "ok\nend-1\n" the answer is "ok\n" and nine characters go: three before the marker, its
    // five, and the newline.
    received_.erase(0, end + marker.size() + 1);
    return answer;
  }
  std::optional<ProcessTermination> terminationWithin(std::chrono::seconds bound) {
    if (!eventually([&] { return !process_->isRunning(); }, bound)) return std::nullopt;
    return process_->waitUntilExit();
  }
  pid_t pid() const { return process_->pid(); }

 private:
  static Task<void> readUntil(ChannelReceiver<std::string>* output, std::string* received,
                              std::string marker) {
    // The whole of what was received is searched each time, since a marker may arrive split across
    // two chunks.
    while (received->find(marker) == std::string::npos) {
      auto chunk = co_await output->next();
      if (!chunk) co_return;
      *received += *chunk;
    }
  }

  // Must stay declared before output_, whose initializer takes the stream from this process.
  std::shared_ptr<Process> process_;
  ChannelReceiver<std::string> output_;
  std::string received_;
  int markers_ = 0;
};

}  // namespace tarvix::testing
