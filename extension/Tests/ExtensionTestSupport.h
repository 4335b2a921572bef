// The ground of the extension's tests: a temporary home, a private bus on which the stand-in service
// can be activated, the extension's bundle as the main bundle, and what the service was asked.
#pragma once

#include "BusTesting/PrivateBus.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/Eventually.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "TarvixExtension/Commands.h"
#include "XcodeKit/XcodeKit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace tarvix::testing {

inline constexpr char kServiceName[] = "com.orvan.tarvix.xpcservice";

class ExtensionTestCase : public ::testing::Test {
 protected:
  ExtensionTestCase() {
    MainExecutor::shared()->bindToCurrentThread();
    // Kept for the whole program: the jobs of fire-and-forget commands may outlive their test.
    static const BundleTree tree;
    Bundle::setMainForTesting(tree.bundle(BundleKind::extension));
  }

  void startService() { bus.installService(kServiceName, EXTENSION_STUB_SERVICE); }

  /// The requests the stand-in got, "<member> <first line of the content>", in order.
  std::vector<std::string> requests() const {
    std::ifstream log(home.path() / "xpc-requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
  std::size_t requestCount(const std::string& request) const {
    const auto all = requests();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), request));
  }

  /// Lines whose first one names what the stand-in answers; the caret on the second line's end.
  static XCSourceTextBuffer buffer(const std::string& directive) {
    XCSourceTextBuffer buffer;
    buffer.contentUTI = "public.swift-source";
    buffer.lines = {directive + "\n", "func f() {\n", "}\n"};
    buffer.selections = {{{1, 10}, {1, 10}}};
    return buffer;
  }

  TemporaryHome home;
  PrivateBus bus;
};

/// The calls of one completion handler; the handler may outlive the recorder.
class CompletionRecorder {
 public:
  XCSourceEditorCompletionHandler handler() const {
    return [state = state_](std::optional<NSError> error) {
      std::lock_guard lock(state->mutex);
      state->calls.push_back(std::move(error));
    };
  }
  std::size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls.size();
  }
  std::optional<NSError> first() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls.at(0);
  }
  bool waitForCall() const {
    return eventually([this] { return count() > 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::optional<NSError>> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarvix::testing
