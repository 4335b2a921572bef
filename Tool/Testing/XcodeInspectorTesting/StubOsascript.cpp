// The recording osascript stand-in, seen from the test.
#include "XcodeInspectorTesting/StubOsascript.h"

#include "AppleScript/AppleScript.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tarvix::testing {

namespace {

constexpr const char* kRecordsVariable = "TARVIX_STUB_OSASCRIPT_RECORDS";
constexpr const char* kStatusVariable = "TARVIX_STUB_OSASCRIPT_STATUS";

}  // namespace

StubOsascript::StubOsascript(std::filesystem::path script, std::filesystem::path records)
    : records_(std::move(records)) {
  std::filesystem::create_directories(records_);
  setenv(kRecordsVariable, records_.c_str(), 1);
  setOsascriptPath(std::move(script));
}

StubOsascript::~StubOsascript() {
  setOsascriptPath(std::nullopt);
  unsetenv(kRecordsVariable);
  unsetenv(kStatusVariable);
}

// Holds for later runs until another call changes it or the object is destroyed.
void StubOsascript::exitWith(int status) {
  setenv(kStatusVariable, std::to_string(status).c_str(), 1);
}

std::vector<std::vector<std::string>> StubOsascript::runs() const {
  std::vector<std::vector<std::string>> runs;
  // Files are read as "0.arguments", "1.arguments" and so on, and the first number that cannot be
  // opened ends the list.
  for (int run = 0;; ++run) {
    std::ifstream file(records_ / (std::to_string(run) + ".arguments"), std::ios::binary);
    if (!file) return runs;
    const std::string contents{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < contents.size();) {
      // A NUL ends each argument: "-e", NUL, "quit", NUL gives "-e" and "quit", and two NULs in a
      // row give an empty argument. Without a last NUL, substr() stops at the end of the contents.
      const auto end = contents.find('\0', start);
      arguments.push_back(contents.substr(start, end - start));
      start = end == std::string::npos ? contents.size() : end + 1;
    }
    runs.push_back(std::move(arguments));
  }
}

std::vector<std::string> StubOsascript::scripts() const {
  std::vector<std::string> scripts;
  for (const auto& arguments : runs()) {
    // Runs of any other shape are left out, so positions here need not match those in runs().
    if (arguments.size() == 2 && arguments[0] == "-e") scripts.push_back(arguments[1]);
  }
  return scripts;
}

}  // namespace tarvix::testing
