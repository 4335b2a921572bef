// Including this header gives a test program one QApplication able to run Qt WebEngine offscreen:
// software rendering and no GPU (the test main turns the sandbox off when the tests run as root).
// `runUntil` drives Qt's events and the main executor together until a condition
// holds, bounded in real time: a real page answers when its renderer gets to it.
#pragma once

#include "Concurrency/Executor.h"
#include "MainRunLoop/MainRunLoop.h"
#include "WebKit/WebView.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tarvix::testing {

class WebEngineTestApplication final : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "tarvix-webengine-tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    driveMainExecutorFromQt();
  }
  void TearDown() override {
    MainExecutor::shared()->setWakeUp({});
    app_.reset();
  }

 private:
  std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const webEngineTestApplication =
    ::testing::AddGlobalTestEnvironment(new WebEngineTestApplication);

/// Runs Qt's events and the main executor until `done()` holds or `timeout` passed; returns `done()`.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    MainExecutor::shared()->runPending();
  }
  return true;
}

/// What a script gave: its value as JSON text, or the error it threw.
using EvaluationOutcome = std::pair<std::optional<std::string>, std::optional<std::string>>;

/// Evaluates `script` in `view` and waits with `wait` (by default `runUntil`) for its completion;
/// a completion that never came fails the test and gives neither value nor error.
inline EvaluationOutcome evaluateUntilDone(
    WebView& view, const std::string& script,
    const std::function<bool(const std::function<bool()>&)>& wait = [](const std::function<bool()>& done) {
      return runUntil(done);
    }) {
  bool done = false;
  EvaluationOutcome outcome;
  view.evaluateJavaScript(script, [&](std::optional<std::string> value, std::optional<std::string> error) {
    outcome = {std::move(value), std::move(error)};
    done = true;
  });
  EXPECT_TRUE(wait([&] { return done; }));
  return outcome;
}

}  // namespace tarvix::testing
