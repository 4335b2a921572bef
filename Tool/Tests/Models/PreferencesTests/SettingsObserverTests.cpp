// The settings observer: one call per change of an observed key, silence for other keys, for an
// empty list, without a closure and after release, and changes written by another process.
#include "Preferences/UserDefaultsObserver.h"

#include <gtest/gtest.h>

#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

using Keys = UserDefaultPreferenceKeys;

class SettingsObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    UserDefaults::resetForTesting();
    suite = sharedUserDefaults();
  }
  void TearDown() override {
    MainExecutor::shared()->runPending();
    UserDefaults::resetForTesting();
  }

  std::unique_ptr<UserDefaultsObserver> observe(std::vector<std::string> keys, int& calls) {
    auto observer = std::make_unique<UserDefaultsObserver>(suite, std::move(keys), MainExecutor::shared());
    observer->setOnChange([&calls] { ++calls; });
    return observer;
  }

  // Once a change of `Marker` has been delivered, everything written before it has been too.
  void settle() {
    int markers = 0;
    auto marker = observe({"Marker"}, markers);
    suite->set("Marker", static_cast<std::int64_t>(++markerValue));
    ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return markers == 1; }));
  }

  testing::TemporaryHome home;
  std::shared_ptr<UserDefaults> suite;
  int markerValue = 0;
};

TEST_F(SettingsObserverTest, CallsOncePerChangeOfAnObservedKey) {
  int calls = 0;
  auto observer = observe({"RealtimeSuggestionToggle", "SuggestionQuality"}, calls);
  EXPECT_EQ(observer->keyPaths(),
            (std::vector<std::string>{"RealtimeSuggestionToggle", "SuggestionQuality"}));
  EXPECT_EQ(observer->object(), suite);

  set(*suite, false, &Keys::realtimeSuggestionToggle);
  set(*suite, SuggestionQuality::fast, &Keys::suggestionQuality);
  suite->set("Unobserved", 1);
  settle();
  EXPECT_EQ(calls, 2);
}

TEST_F(SettingsObserverTest, AnEmptyListOrNoClosureCallsNothing) {
  int calls = 0;
  auto empty = observe({}, calls);
  UserDefaultsObserver silent(suite, {"Username"}, MainExecutor::shared());
  suite->set("Username", "someone");
  settle();
  EXPECT_EQ(calls, 0);

  silent.setOnChange([&calls] { ++calls; });
  suite->set("Username", "someone else");
  settle();
  EXPECT_EQ(calls, 1);
}

TEST_F(SettingsObserverTest, ReleasingStopsCallsAlsoAfterTheSuiteIsGone) {
  int calls = 0;
  auto observer = observe({"Username"}, calls);
  suite->set("Username", "queued before release");
  observer.reset();
  settle();
  EXPECT_EQ(calls, 0);

  auto orphan = observe({"Username"}, calls);
  UserDefaults::resetForTesting();
  suite.reset();
  EXPECT_EQ(orphan->object(), nullptr);
  orphan.reset();
}

TEST_F(SettingsObserverTest, HearsAChangeWrittenByAnotherProcess) {
  int calls = 0;
  auto observer = observe({"TarvixVerboseLog"}, calls);
  const auto file = suite->path();
  const PropertyList contents(PropertyListDictionary{{"TarvixVerboseLog", true}});
  // Another process replaces the file the way a suite writer does: a temporary file renamed over it.
  auto result =
      Process::run({.executable = "/bin/sh",
                    .arguments = {"-c", "printf '%s' \"$1\" > \"$2.new\" && mv \"$2.new\" \"$2\"", "sh",
                                  contents.serialize(PropertyListFormat::xml), file.string()}});
  ASSERT_TRUE(result.termination.succeeded()) << result.standardError;
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return calls == 1; }));
  EXPECT_TRUE(value(*suite, &Keys::tarvixVerboseLog));
}

}  // namespace
}  // namespace tarvix
