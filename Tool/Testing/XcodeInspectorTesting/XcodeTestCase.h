// The ground of tests of the Xcode model: a temporary home with fresh settings, a manual clock, the
// main executor bound to the test's thread, a fake workspace installed as the process's, and a
// scripted Xcode in an in-process Accessibility tree.
#pragma once

#include "AppKitTesting/FakeWorkspace.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/UserDefaults.h"
#include "Logger/Logger.h"
#include "XcodeInspector/XcodeInspectorActor.h"
#include "XcodeInspectorTesting/XcodeFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvix {

using namespace std::chrono_literals;

class XcodeTestCase : public ::testing::Test {
 protected:
  XcodeTestCase() {
    MainExecutor::shared()->bindToCurrentThread();
    UserDefaults::resetForTesting();
    Logger::resetForTesting();
    NSWorkspace::setShared(workspace);
  }
  /// Lets what still waits on the clock (the notification streams' registration pauses, late
  /// retries) run out, so that nothing is left sleeping on a clock that goes away.
  ~XcodeTestCase() override {
    clock->advance(1min);
    NSWorkspace::setShared(nullptr);
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
  }

  /// Every line the loggers have written, from every log folder of the home.
  std::string loggedLines() const {
    Logger::flush();
    std::string lines;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entry(home.path() / ".tarvixforxcode", error), end;
         !error && entry != end; entry.increment(error)) {
      if (!entry->is_regular_file()) continue;
      std::ifstream file(entry->path(), std::ios::binary);
      lines.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return lines;
  }

  /// Runs `work` on XcodeInspectorActor and waits for it.
  void onActor(std::function<void()> work) { onExecutor(XcodeInspectorActor::executor(), std::move(work)); }
  /// Runs `work` on `executor` and waits for it.
  void onExecutor(const ExecutorRef& executor, std::function<void()> work) {
    auto run = [](std::function<void()> job) -> Task<void> {
      job();
      co_return;
    };
    auto handle = spawn(executor, run(std::move(work)));
    ASSERT_TRUE(settleUntil([&] { return handle.isDone(); }));
    handle.wait();
  }

  /// Runs the executors until `done` holds, moving no time.
  bool settleUntil(const std::function<bool()>& done) {
    for (int round = 0; round < 2000; ++round) {
      clock->runDue();
      if (done()) return true;
    }
    return done();
  }

  tarvix::testing::TemporaryHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::shared_ptr<FakeWorkspace> workspace = FakeWorkspace::make();
  std::shared_ptr<AXElementTree> tree = AXElementTree::make();
  ScopedAXBackend backend{tree};
  testing::XcodeFixture xcode{tree, 4242};
};

/// The stream's next value, awaited on the main executor while the test's thread drives it.
template <class T>
std::optional<T> nextValue(ChannelReceiver<T>& stream) {
  auto next = [](ChannelReceiver<T>* receiver) -> Task<std::optional<T>> {
    co_return co_await receiver->next();
  };
  return runOnMainUntilDone(next(&stream), std::chrono::seconds(5));
}

/// Keeps every value a stream delivers, read on the main executor, until it goes away.
template <class T>
class Recorder {
 public:
  explicit Recorder(ChannelReceiver<T> stream)
      : values_(std::make_shared<Values>()),
        handle_(spawn(MainExecutor::shared(), record(std::move(stream), values_))) {}
  ~Recorder() {
    handle_.cancel();
    MainExecutor::shared()->runUntil([this] { return handle_.isDone(); }, std::chrono::seconds(5));
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::vector<T> values() const {
    std::lock_guard lock(values_->mutex);
    return values_->list;
  }
  std::size_t count() const { return values().size(); }
  void clear() {
    std::lock_guard lock(values_->mutex);
    values_->list.clear();
  }

 private:
  struct Values {
    std::mutex mutex;
    std::vector<T> list;
  };
  static Task<void> record(ChannelReceiver<T> stream, std::shared_ptr<Values> values) {
    while (auto value = co_await stream.next()) {
      std::lock_guard lock(values->mutex);
      values->list.push_back(std::move(*value));
    }
  }

  std::shared_ptr<Values> values_;
  TaskHandle<void> handle_;
};

}  // namespace tarvix
