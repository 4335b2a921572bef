// Dependency values: defaults by context, overrides, process-wide scopes, unimplemented placeholders,
// and the app-activation values.
#include "Dependencies/Dependencies.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

// Has no preview value, so the preview context falls back to the live one, and its test value is a
// placeholder.
struct GreetingDependencyKey {
  using Value = std::function<std::string(std::string)>;
  static Value liveValue() {
    return [](std::string name) { return "hello " + name; };
  }
  // Making the placeholder does no harm; it reports and throws only when called. A test can
  // therefore hold a dependency it never uses.
  static Value testValue() { return unimplemented<std::string(std::string)>("greeting"); }
};

// The three values differ so that a result shows which context it came from.
struct NumberDependencyKey {
  using Value = int;
  static Value liveValue() { return 1; }
  static Value previewValue() { return 2; }
  static Value testValue() { return 3; }
};

// The test context lasts as long as this object, so it must be a named local that lives to the end
// of the test.
struct TestContext {
  DependencyScope scope{[](DependencyValues& values) { values.setContext(DependencyContext::test); }};
};

TEST(DependencyValues, EachContextYieldsItsKeysDefault) {
  DependencyValues values;
  EXPECT_EQ(values.context(), DependencyContext::live);
  EXPECT_EQ(values.get<NumberDependencyKey>(), 1);
  // Changing the context affects later lookups on the same object: a default already looked up
  // does not stick.
  values.setContext(DependencyContext::preview);
  EXPECT_EQ(values.get<NumberDependencyKey>(), 2);
  EXPECT_EQ(values.get<GreetingDependencyKey>()("you"), "hello you") << "no preview value: the live one";
  values.setContext(DependencyContext::test);
  EXPECT_EQ(values.get<NumberDependencyKey>(), 3);
}

TEST(DependencyValues, APlaceholderReportsItsUnimplementedUseByName) {
  DependencyValues values;
  values.setContext(DependencyContext::test);
  // Looking the placeholder up must succeed; the failure belongs to the call below.
  auto greet = values.get<GreetingDependencyKey>();
  ::testing::internal::CaptureStderr();
  try {
    greet("you");
    FAIL() << "the placeholder returned";
  } catch (const UnimplementedDependencyError& error) {
    EXPECT_STREQ(error.what(), "Unimplemented: greeting");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unimplemented: greeting\n");
}

TEST(DependencyValues, AnOverrideWinsInEveryContextAndTravelsWithItsValues) {
  DependencyValues values;
  values.setContext(DependencyContext::test);
  values.set<GreetingDependencyKey>([](std::string name) { return "hi " + name; });
  // Copied after the override was set, so the copy carries it. The loop then changes the context
  // of the copy alone.
  auto copy = values;
  for (auto context : {DependencyContext::live, DependencyContext::preview, DependencyContext::test}) {
    copy.setContext(context);
    EXPECT_EQ(copy.get<GreetingDependencyKey>()("you"), "hi you");
  }
  // The loop leaves the copy in the test context, hence 3.
  EXPECT_EQ(copy.get<NumberDependencyKey>(), 3) << "keys not overridden keep their defaults";
}

TEST(DependencyScope, OverridesReachEveryThreadNestAndEndWithTheScope) {
  // Reads on a new thread each time, which would miss an override kept per thread. The join comes
  // before the return, so `seen` has been written by then.
  auto numberSeenElsewhere = [] {
    int seen = 0;
    std::thread([&] { seen = DependencyValues::current().get<NumberDependencyKey>(); }).join();
    return seen;
  };
  EXPECT_EQ(numberSeenElsewhere(), 1);
  {
    DependencyScope outer([](DependencyValues& values) { values.set<NumberDependencyKey>(10); });
    EXPECT_EQ(numberSeenElsewhere(), 10);
    {
      DependencyScope inner([](DependencyValues& values) {
        EXPECT_EQ(values.get<NumberDependencyKey>(), 10) << "an inner scope starts from the outer one";
        values.set<NumberDependencyKey>(20);
      });
      EXPECT_EQ(numberSeenElsewhere(), 20);
    }
    // Ending the inner scope brings back the outer value of 10, not the default of 1.
    EXPECT_EQ(numberSeenElsewhere(), 10);
  }
  EXPECT_EQ(numberSeenElsewhere(), 1);
}

class RecordingActivating final : public AppActivating {
 public:
  // `std::to_string` writes a double with six decimals, so 0.3 is noted as 0.300000.
  void activateThisApp(double delay) override { calls.push_back("this app after " + std::to_string(delay)); }
  void activatePreviousActiveApp(double delay) override {
    calls.push_back("previous app after " + std::to_string(delay));
  }
  void activatePreviousActiveXcode(double delay) override {
    calls.push_back("previous Xcode after " + std::to_string(delay));
  }
  std::vector<std::string> calls;
};

TEST(AppActivationDependencies, TheActionsHandTheirDelaysToTheInstalledActivatorInEveryContext) {
  TestContext testContext;
  // The actions are taken before any activator is installed and still reach it later, so they look
  // for it when called, not when fetched.
  auto values = DependencyValues::current();
  auto activateThisApp = values.get<ActivateThisAppDependencyKey>();
  auto activatePreviousActiveApp = values.get<ActivatePreviousActiveAppDependencyKey>();
  auto activatePreviousActiveXcode = values.get<ActivatePreviousActiveXcodeDependencyKey>();

  EXPECT_NO_THROW(activateThisApp()) << "without an activator the action does nothing";

  auto activating = std::make_shared<RecordingActivating>();
  installAppActivating(activating);
  activateThisApp();
  activatePreviousActiveApp();
  activatePreviousActiveXcode();
  // The installed activator is process-wide, so it is removed for the sake of later tests. The
  // test's own pointer keeps the recorded calls.
  installAppActivating(nullptr);

  // The actions were called without arguments, so these are their default delays: 0.3 s for this
  // app and 0.2 s for the other two.
  EXPECT_EQ(activating->calls,
            (std::vector<std::string>{"this app after 0.300000", "previous app after 0.200000",
                                      "previous Xcode after 0.200000"}));
}

}  // namespace
}  // namespace tarvix
