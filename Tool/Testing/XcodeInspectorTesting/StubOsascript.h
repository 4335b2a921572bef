// Runs osascript as a stand-in script that records its input, for as long as the object lives: the
// AppleScript layer's osascript path points at the script, which writes each run's arguments into a
// folder of the test's and exits with the status the test asks for.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvix::testing {

class StubOsascript {
 public:
  /// `script`: the stand-in; `records`: a folder for its runs (made when missing).
  StubOsascript(std::filesystem::path script, std::filesystem::path records);
  ~StubOsascript();
  StubOsascript(const StubOsascript&) = delete;
  StubOsascript& operator=(const StubOsascript&) = delete;

  /// Later runs exit with `status` (0 succeeds) after saying so on their standard error.
  void exitWith(int status);
  /// The arguments of every run so far, in order.
  std::vector<std::vector<std::string>> runs() const;
  /// The script (the argument after "-e") of every run so far.
  std::vector<std::string> scripts() const;

 private:
  std::filesystem::path records_;
};

}  // namespace tarvix::testing
