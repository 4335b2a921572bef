// The update checker in a bundle tree under a temporary HOME, its feed on 127.0.0.1, the manual
// clock for the alert's delay and the killall stand-in.
#include "UpdateChecker/UpdateChecker.h"

#include "AppConfig/AppConfig.h"
#include "AppKitTesting/FakeWorkspace.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/PropertyList.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Platform = AppConfig::PlatformType;
using testing::BundleKind;

// A feed whose release is the installed build: checks find nothing, so nothing is shown.
void serveCurrentRelease(maker::MakerService& service) {
  const PropertyListDictionary feed = {{"version", "1.0.0"},
                                       {"build", "1"},
                                       {"url", service.baseURL() + "/updates/release.tar.gz"},
                                       {"sha256", "00"}};
  service.serveFile("/appcast.xml", PropertyList(feed).serialize(PropertyListFormat::xml), "application/xml");
}

// GoogleTest builds a new fixture for each test, and the environment, being a member, exists
// before SetUp runs. The service is therefore there to take the feed before a test makes its
// checker.
class UpdateCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the test's own thread the main one, so that runPending called from a test runs the
    // work queued for the main executor there.
    MainExecutor::shared()->bindToCurrentThread();
    serveCurrentRelease(environment.service());
  }
  // The platform is static state that outlives the fixture. Without this reset, a test that chose
  // poc or saas would pass its choice on to the next.
  void TearDown() override { AppConfig::setPlatform(Platform::internal); }

  std::shared_ptr<UpdateChecker> makeChecker(UpdateChecker::Options options = {}) {
    if (options.killallPath.empty() || options.killallPath == "/usr/bin/killall") {
      options.killallPath = fs::path(TARVIX_MAC_TOOLS_DIR) / "killall";
    }
    return std::make_shared<UpdateChecker>(std::move(options));
  }

  std::size_t feedRequests() { return environment.server().requests("GET", "/appcast.xml").size(); }

  testing::MakerServiceEnvironment environment{BundleKind::service};
};

TEST_F(UpdateCheckerTest, OnPocNothingIsCreatedAndTheSettingIsOff) {
  AppConfig::setPlatform(Platform::poc);
  auto checker = makeChecker();
  checker->setAutomaticallyChecksForUpdates(true);
  EXPECT_FALSE(checker->automaticallyChecksForUpdates());
  checker->checkForUpdates();
  // updater() is the call that creates on first use, so a null from it shows that creation is
  // refused on this platform. existingUpdater() alone would only show that nothing has been
  // created yet.
  EXPECT_FALSE(checker->updater());
  EXPECT_FALSE(checker->existingUpdater());
  EXPECT_TRUE(environment.server().requests().empty());
}

TEST_F(UpdateCheckerTest, ElsewhereTheFirstUseCreatesAndStartsTheUpdater) {
  for (Platform platform : {Platform::saas, Platform::internal}) {
    AppConfig::setPlatform(platform);
    auto checker = makeChecker();
    // existingUpdater() only looks and creates nothing. Changing the setting is what brings the
    // updater into being, and later calls to updater() return that same object.
    EXPECT_FALSE(checker->existingUpdater());
    checker->setAutomaticallyChecksForUpdates(true);
    const auto created = checker->existingUpdater();
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->isStarted());
    EXPECT_TRUE(checker->automaticallyChecksForUpdates());
    EXPECT_EQ(checker->updater(), created);
    checker->setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(checker->automaticallyChecksForUpdates());
  }
}

TEST_F(UpdateCheckerTest, TwoThreadsRacingForTheFirstUseGetOneUpdater) {
  AppConfig::setPlatform(Platform::saas);
  // Only the first use can race, so each round needs a new checker. Twenty rounds give the two
  // threads more chances to overlap.
  for (int round = 0; round < 20; ++round) {
    auto checker = makeChecker();
    std::shared_ptr<Updater> first;
    std::shared_ptr<Updater> second;
    // Each thread writes its own variable, and both are joined before the results are read, so the
    // test adds no data race of its own.
    std::thread a([&] { first = checker->updater(); });
    std::thread b([&] { second = checker->updater(); });
    a.join();
    b.join();
    // Two null pointers would also compare equal, so one result is checked for being set first.
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
  }
}

TEST_F(UpdateCheckerTest, ACheckOnRequestReadsTheHostsFeed) {
  AppConfig::setPlatform(Platform::saas);
  auto checker = makeChecker();
  checker->checkForUpdates();
  // Waits until a request has reached the server before counting, so the count does not depend on
  // how fast the check gets there.
  ASSERT_TRUE(environment.server().waitForRequests(1));
  EXPECT_EQ(feedRequests(), 1u);
}

TEST_F(UpdateCheckerTest, TheServiceUpdatesTheHostBundleItLiesIn) {
  auto checker = makeChecker();
  ASSERT_TRUE(checker->hostBundle());
  EXPECT_EQ(checker->hostBundle()->bundlePath(), environment.bundles().bundle(BundleKind::host));
}

TEST_F(UpdateCheckerTest, FindsTheHostBundleFromALocation) {
  // The rows show that an enclosing .app above the location is the host, the nearest one if
  // several are nested. Where none encloses it, the host's name is joined to the location's own
  // directory: /Users/me/build/Renamed.app gives /Users/me/build/Tarvix_for_Xcode.app. A trailing
  // slash must not make the service's bundle its own host.
  struct Case {
    const char* location;
    std::optional<const char*> host;
  };
  // The main bundle is the service's, whose "HOST_APP_NAME" is "Tarvix_for_Xcode".
  for (const Case& c : std::vector<Case>{
           {"/Applications/Tarvix_for_Xcode.app/Contents/Applications/TarvixService.app",
            "/Applications/Tarvix_for_Xcode.app"},
           {"/Applications/Tarvix_for_Xcode.app/Contents/Applications/TarvixService.app/",
            "/Applications/Tarvix_for_Xcode.app"},
           {"/Users/me/Outer.app/Inner.app/Contents/MacOS", "/Users/me/Outer.app/Inner.app"},
           {"/Applications/Tarvix_for_Xcode.app", "/Applications/Tarvix_for_Xcode.app"},
           {"/Users/me/build/Renamed.app", "/Users/me/build/Tarvix_for_Xcode.app"},
       }) {
    const auto found = UpdateChecker::findHostBundleURL(c.location);
    ASSERT_TRUE(found) << c.location;
    EXPECT_EQ(*found, fs::path(*c.host)) << c.location;
  }
}

// Here the main bundle is the host app. No feed is served and the main executor is not bound, so a
// test that checks for updates or waits for the alert belongs in the other fixture.
class HostAppUpdateCheckerTest : public ::testing::Test {
 protected:
  testing::MakerServiceEnvironment environment{BundleKind::host};
};

TEST_F(HostAppUpdateCheckerTest, TheHostAppUpdatesItselfOrNothingWhenItsNameIsNotThere) {
  auto checker = std::make_shared<UpdateChecker>();
  ASSERT_TRUE(checker->hostBundle());
  EXPECT_EQ(checker->hostBundle()->bundlePath(), environment.bundles().bundle(BundleKind::host));

  // With this name the search leads to an Elsewhere.app that the tree does not hold, so there is
  // no host bundle. The checker is made while this second environment is in place.
  testing::MakerServiceEnvironment renamed{BundleKind::host, [](testing::BundleTreeContents& contents) {
                                             contents.host["HOST_APP_NAME"] = "Elsewhere";
                                           }};
  EXPECT_FALSE(std::make_shared<UpdateChecker>()->hostBundle());
}

TEST_F(HostAppUpdateCheckerTest, TheHostAppRelaunchesItselfAndEndsNothing) {
  auto workspace = FakeWorkspace::make();
  // Both applications that the service would end are running, so the empty list of requests below
  // shows a decision and not a lack of targets.
  workspace->addApplication({.processIdentifier = 300, .bundleIdentifier = "com.orvan.tarvix"});
  workspace->addApplication({.processIdentifier = 200, .bundleIdentifier = "com.orvan.tarvix.xpcservice"});
  auto checker = std::make_shared<UpdateChecker>(UpdateChecker::Options{.workspace = workspace});
  EXPECT_TRUE(checker->shouldRelaunchApplication());
  EXPECT_TRUE(workspace->terminationRequests().empty());
  EXPECT_TRUE(environment.toolRuns().empty());
}

TEST_F(UpdateCheckerTest, TheServiceEndsExactlyTheHostAppAndItselfAndDoesNotRelaunch) {
  auto workspace = FakeWorkspace::make();
  const auto add = [&](std::int32_t pid, const char* identifier, const char* name) {
    workspace->addApplication(
        {.processIdentifier = pid, .bundleIdentifier = identifier, .localizedName = name});
  };
  add(100, "com.apple.dt.Xcode", "Xcode");
  add(200, "com.orvan.tarvix.xpcservice", "TarvixService");
  add(300, "com.orvan.tarvix", "Tarvix for Xcode");
  add(400, "com.example.tarvixhelper", "Tarvix_for_Xcode Helper");  // a name holding the host app's
  // This identifier begins with the host app's whole identifier, and the helper above has a
  // similar name. Matching by prefix or by name would end one of them, so identifiers must match
  // exactly.
  add(500, "com.orvan.tarvix.editor", "Tarvix");

  auto checker = makeChecker({.workspace = workspace});
  EXPECT_FALSE(checker->shouldRelaunchApplication());
  // The host app is asked first and the service itself last, although 200 was added before 300.
  // The order comes from the checker, not from the list of applications.
  EXPECT_EQ(workspace->terminationRequests(), (std::vector<std::int32_t>{300, 200}));
  EXPECT_EQ(workspace->runningApplications().size(), 5u);  // requests only: nothing was signalled
  EXPECT_TRUE(environment.toolRuns().empty());
}

TEST_F(UpdateCheckerTest, AScheduledUpdateIsAlwaysShownInImmediateFocus) {
  EXPECT_TRUE(makeChecker()->shouldHandleScheduledUpdateInImmediateFocus(UpdateItem{}));
}

TEST_F(UpdateCheckerTest, TheRestartAlertComesHalfASecondAfterTheDownloadOnTheMainExecutor) {
  auto clock = std::make_shared<ManualClock>();
  // Set before the download is reported, so that the delay is measured by the manual clock and the
  // test needs no real waiting.
  ScopedClock scoped{clock};
  int shown = 0;
  bool onMain = false;
  // Answers with the second button, so showing the alert does not go on to run killall.
  auto checker = makeChecker({.restartAlert = [&] {
    ++shown;
    onMain = MainExecutor::shared()->isCurrent();
    return UpdateChecker::secondButton;
  }});
  checker->didDownloadUpdate(UpdateItem{});
  // Gives the main executor its turn with no time passed: an alert queued without a delay would
  // show up here.
  MainExecutor::shared()->runPending();
  EXPECT_EQ(shown, 0);
  clock->advance(std::chrono::milliseconds(499));
  EXPECT_EQ(shown, 0);
  // 499 + 1 reaches the 500 ms at which the alert is due. runPending then lets the main executor
  // run it, which is also why onMain is true.
  clock->advance(std::chrono::milliseconds(1));
  MainExecutor::shared()->runPending();
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(onMain);
}

TEST_F(UpdateCheckerTest, QuittingXcodeRunsKillallAndWaitsForIt) {
  // The alert captures this by reference, so one checker can be given both answers in turn.
  int answer = UpdateChecker::secondButton;
  auto checker = makeChecker({.restartAlert = [&] { return answer; }});
  checker->showRestartXcodeAlert();
  EXPECT_TRUE(environment.toolRuns().empty());

  answer = UpdateChecker::firstButton;
  checker->showRestartXcodeAlert();
  // Read straight after the call, with no wait in between. The run is already recorded only
  // because the call returns after killall has finished.
  EXPECT_EQ(environment.toolRuns(), std::vector<std::string>{"killall Xcode"});
}

TEST_F(UpdateCheckerTest, AKillallThatCannotStartIsIgnored) {
  auto checker = makeChecker({.killallPath = environment.home() / "no-such-killall",
                              .restartAlert = [] { return UpdateChecker::firstButton; }});
  EXPECT_NO_THROW(checker->showRestartXcodeAlert());
}

}  // namespace
}  // namespace tarvix
