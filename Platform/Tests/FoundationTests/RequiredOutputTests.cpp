// The required-output lines: each on the stream it names, whole, and whole even when several threads
// print at once.
#include "Foundation/RequiredOutput.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

TEST(RequiredOutput, EachLineGoesToItsStreamWithALineFeed) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  printRequiredLine("scrollPosition_notfound");
  printRequiredLine("usage: tool load <plist>\n       tool unload <plist>", OutputStream::standardError);
  // An empty line still prints its line feed, which is the second "\n" expected on standard
  // output.
  printRequiredLine("");
  // Both captures end before an expectation can fail, as a failure report printed during a capture
  // would be swallowed.
  const std::string error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "scrollPosition_notfound\n\n");
  EXPECT_EQ(error, "usage: tool load <plist>\n       tool unload <plist>\n");
}

TEST(RequiredOutput, LinesFromSeveralThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      const std::string body(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) printRequiredLine(std::to_string(t) + ":" + body);
    });
  }
  // All threads must finish before the capture is taken back, or late lines would be missed.
  for (auto& thread : threads) thread.join();
  std::istringstream printed(::testing::internal::GetCapturedStdout());
  std::set<std::string> expected;
  // Each thread repeats a letter of its own, so a torn or mixed line equals none of these four.
  for (int t = 0; t < kThreads; ++t) expected.insert(std::to_string(t) + ":" + std::string(100, 'a' + t));
  int count = 0;
  for (std::string line; std::getline(printed, line); ++count) {
    EXPECT_TRUE(expected.contains(line)) << line;
  }
  // The set cannot notice lost lines; the count of 4 * 200 = 800 does.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tarvix
