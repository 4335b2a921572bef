// The tracker against Peers/MakerService on 127.0.0.1, with the macOS tool stand-ins on PATH, real
// git repositories in a temporary HOME and the manual clock.
#include "Telemetry/Tracker.h"

#include "Account/UserService.h"
#include "AppConfig/AppConfig.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Platform = AppConfig::PlatformType;

const std::string kStatsPath = "/devops/api/open/common/stats";
constexpr std::int64_t kStart = 1'767'225'600;  // the manual clock's wall time at start

// Makes the tracker's metadata refresh fail at the machine identifier. The exception text matters,
// because a test expects it on standard output.
class UnreachableWiFi final : public UserService {
 public:
  std::string getMACUDID() override { throw std::runtime_error("no hardware ports"); }
};

// Calls git by absolute path, so repository set-up bypasses the logging wrapper on PATH and does
// not count in runsOf("git"). A failed assertion returns from this helper alone; the calling test
// carries on.
void git(const fs::path& folder, std::vector<std::string> arguments) {
  const auto result = Process::run(
      {.executable = "/usr/bin/git", .arguments = std::move(arguments), .currentDirectory = folder});
  ASSERT_TRUE(result.termination.succeeded()) << result.standardError;
}

// Gives each test its own clock, service environment, account and tracker. The tracker works on a
// queue of its own, so tests call queued() or queuedEvents() to wait for it before they look at
// requests, tool runs or metadata.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A git that logs its runs beside the stand-ins' and hands over to the real one.
    const fs::path bin = environment.home() / "bin";
    fs::create_directories(bin);
    // The wrapper must start the real git by absolute path; looking it up on PATH would find the
    // wrapper again and loop.
    std::ofstream(bin / "git")
        << "#!/bin/sh\necho \"git $*\" >> \"$MACTOOLS_LOG\"\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    // The wrapper's folder goes in front of the existing PATH, so it is found before another git
    // while the other tools stay reachable.
    environment.setVariable("PATH", bin.string() + ":" + std::getenv("PATH"));
    set(*sharedUserDefaults(), std::string("alice"), &UserDefaultPreferenceKeys::username);
  }
  void TearDown() override { AppConfig::setPlatform(Platform::internal); }

  // Creates a repository under the temporary home and returns its folder. With nullopt as origin
  // it has no remote at all, which differs from a remote whose address has no path.
  fs::path repository(const std::string& name, const std::optional<std::string>& origin) {
    const fs::path folder = environment.home() / name;
    fs::create_directories(folder);
    git(folder, {"init", "-q"});
    if (origin) git(folder, {"remote", "add", "origin", *origin});
    return folder;
  }

  // Reads what the server has received so far and does not wait for a send still under way.
  std::vector<maker::Request> posts() { return environment.server().requests("POST", kStatsPath); }
  // Counts log lines that are the bare tool name or start with the name and a space, so a longer
  // tool name with the same beginning does not match. Each comparison adds 0 or 1.
  std::size_t runsOf(const std::string& tool) {
    std::size_t count = 0;
    for (const auto& run : environment.toolRuns()) count += run.starts_with(tool + " ") || run == tool;
    return count;
  }
  void addEvents(int count, const std::string& prefix = "e") {
    for (int i = 0; i < count; ++i) tracker.addEvent(prefix + std::to_string(i));
  }
  /// Waits for the tracker's queue, then returns how many events wait.
  std::size_t queued() { return tracker.queuedEvents().size(); }

  // Declaration order matters from here down: the tracker's initialiser needs the environment's
  // address and a pointer to the account. Destruction runs in reverse, so the tracker goes before
  // the account it points to.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  testing::MakerServiceEnvironment environment;
  UserService account;
  Tracker tracker{Tracker::Configuration{environment.service().baseURL(), &account}};
};

TEST_F(TrackerTest, TheTenthEventSendsOneBatchWithTheExactBody) {
  // The path is given as a file URL with a trailing slash, and the project name must still be
  // found from it.
  tracker.updateProjectPath("file://" + repository("project", "https://example.com/org/repo.git").string() +
                            "/");
  addEvents(8);
  tracker.addDurationEvent("req_sug_duration_swift", 1'700'000'000, 250, "3", "uuid-1");
  // Eight plain events and one duration event make nine, one short of a batch. The next event is
  // the tenth and triggers the send.
  EXPECT_EQ(queued(), 9u);
  EXPECT_TRUE(posts().empty());

  tracker.addEvent("accept_sug_oc", std::nullopt, "1", "a/b");
  EXPECT_EQ(queued(), 0u);

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // In each object this block follows reserve and precedes session_id, so the expected text is
  // assembled around it.
  const std::string metadata =
      R"("platform":"ios","uid":"a4:83:e7:12:34:56","username":"alice",)"
      R"("env":{"os":"macOS 14.2.1 23C71","xcode":"Xcode 15.2"},"app":{"name":"org\/repo.git"},)"
      R"("tarvix":{"timely":true,"delay":200,"quality":"extremeAccurate","version":"1.0.0"})";
  std::string expected = "[";
  for (int i = 0; i < 8; ++i) {
    expected += R"({"event":"e)" + std::to_string(i) + R"(","timestamp":)" + std::to_string(kStart) + "," +
                metadata + "},";
  }
  // The duration event keeps the timestamp it was given, while the others carry the manual clock's
  // time, which does not move during this test.
  expected += R"({"event":"req_sug_duration_swift","timestamp":1700000000,"duration":250,"reserve":"3",)" +
              metadata + R"(,"session_id":"uuid-1"},)";
  expected += R"({"event":"accept_sug_oc","timestamp":)" + std::to_string(kStart) + R"(,"reserve":"1",)" +
              metadata + R"(,"session_id":"a\/b"}])";
  EXPECT_EQ(sent[0].body, expected);
}

TEST_F(TrackerTest, SendingAnEmptyQueueSendsNothing) {
  tracker.sendEvents();
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(posts().empty());
}

TEST_F(TrackerTest, ASendOnRequestTakesTheWholeQueue) {
  addEvents(3);
  // Three events are below the batch size of ten, so the explicit call is what sends them.
  tracker.sendEvents();
  EXPECT_EQ(queued(), 0u);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].jsonBody().size(), 3u);
}

TEST_F(TrackerTest, AFailedSendKeepsTheQueueForTheNextBatch) {
  // The final argument limits the fault to one request, so the next send gets the server's normal
  // answer.
  environment.server().inject("POST", kStatsPath, maker::Fault::withStatus(500), 1);
  ::testing::internal::CaptureStdout();
  addEvents(10);
  EXPECT_EQ(queued(), 10u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "======Error sending events: serverError\n");

  // The ten kept events already fill a batch, so a single new one is enough to start another send,
  // this time with all eleven in their original order.
  tracker.addEvent("eleventh");
  EXPECT_EQ(queued(), 0u);
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].jsonBody().size(), 11u);
  EXPECT_EQ(sent[1].jsonBody()[10]["event"], "eleventh");
}

TEST_F(TrackerTest, OnlyStatus200IsASuccess) {
  // Both are success codes in HTTP, yet the tracker treats them as failures and keeps its ten
  // events.
  for (int status : {201, 204}) {
    environment.server().clearRequests();
    environment.server().inject("POST", kStatsPath, maker::Fault::withStatus(status), 1);
    ::testing::internal::CaptureStdout();
    addEvents(10, "s" + std::to_string(status) + "-");
    EXPECT_EQ(queued(), 10u) << status;
    ::testing::internal::GetCapturedStdout();
    tracker.sendEvents();  // status 200 again: the queue empties
    EXPECT_EQ(queued(), 0u) << status;
  }
}

TEST_F(TrackerTest, EventsRaisedDuringASendWaitAndAreNotRemovedWithIt) {
  auto gate = environment.server().holdAnswers("POST", kStatsPath);
  addEvents(10);
  // Makes sure the batch of ten has reached the server before the next event is raised; otherwise
  // that event might not fall within the send.
  ASSERT_TRUE(environment.server().waitForRequests(1));
  tracker.addEvent("later");
  gate->release();
  // Waits until the released answer has been handled. The ten sent events are then gone and
  // "later" remains, so removal covers what was sent and not whatever the queue holds by then.
  const auto remaining = tracker.queuedEvents();
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0].event, "later");
}

TEST_F(TrackerTest, ADeadEndpointGetsOneResendPerBurstNotOnePerEvent) {
  // A route answers every request with 503, unlike a fault injected for a given number of
  // requests, so the resend fails as well.
  environment.server().route("POST", kStatsPath,
                             [](const maker::Request&) { return maker::Reply::empty(503); });
  auto gate = environment.server().holdAnswers("POST", kStatsPath);
  ::testing::internal::CaptureStdout();
  addEvents(10);
  ASSERT_TRUE(environment.server().waitForRequests(1));
  addEvents(10, "queued-behind-");  // each reaches the batch rule while the first send blocks
  gate->release();
  EXPECT_EQ(queued(), 20u);
  ::testing::internal::GetCapturedStdout();
  const auto sent = posts();
  // The first request carried 10 events. The ten raised meanwhile bring the queue to 11, 12 and so
  // on up to 20, each past the batch size, but together they cause one resend with all 20 instead
  // of ten.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].jsonBody().size(), 20u);
}

TEST_F(TrackerTest, AnEndpointThatCannotBeReachedKeepsTheQueue) {
  maker::Server stopped;
  // Starting a server and stopping it again yields a well-formed address on which nothing listens
  // any more.
  stopped.start();
  const std::string base = stopped.baseURL();
  stopped.stop();
  Tracker unreachable(Tracker::Configuration{base, &account});
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 10; ++i) unreachable.addEvent("e" + std::to_string(i));
  EXPECT_EQ(unreachable.queuedEvents().size(), 10u);
  // Compares the prefix alone, leaving the wording of the connection error open.
  EXPECT_TRUE(::testing::internal::GetCapturedStdout().starts_with("======Error sending events: "));
}

TEST_F(TrackerTest, AnAddressThatFormsNoURLSendsNothing) {
  Tracker nowhere(Tracker::Configuration{"", &account});
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 10; ++i) nowhere.addEvent("e" + std::to_string(i));
  // Failing to form a URL is handled like a failed send: the events stay queued and one line is
  // printed, but no request goes out.
  EXPECT_EQ(nowhere.queuedEvents().size(), 10u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "======Error sending events: invalidURLError\n");
  EXPECT_TRUE(environment.server().requests().empty());
}

// Recording is off on these two platforms, so neither twenty events, a duration event nor an
// explicit send leaves anything in the queue or on the server. Project changes are still followed,
// because updateProjectPath() runs the git probe regardless.
TEST_F(TrackerTest, TheKeyPlatformsRecordAndSendNothingButFollowTheProject) {
  for (Platform platform : {Platform::saas, Platform::poc}) {
    AppConfig::setPlatform(platform);
    addEvents(20);
    tracker.addDurationEvent("d", 1, 2);
    tracker.sendEvents();
    EXPECT_EQ(queued(), 0u);
  }
  EXPECT_TRUE(environment.server().requests().empty());
  tracker.updateProjectPath(repository("project", "https://example.com/org/repo.git").string());
  // Called for its wait, not its result: the git probe must have finished before the metadata is
  // read.
  queued();
  EXPECT_EQ(tracker.metadata().app->name, "org/repo.git");
  EXPECT_EQ(runsOf("git"), 1u);
}

TEST_F(TrackerTest, TheGitProbeRunsOnlyWhenTheProjectChanges) {
  const std::string a = repository("a", "https://example.com/org/a.git").string();
  const std::string b = repository("b", "https://example.com/org/b.git").string();
  tracker.updateProjectPath(a);
  tracker.updateProjectPath(a);
  queued();
  // The second call passes the same path and starts no probe.
  EXPECT_EQ(runsOf("git"), 1u);
  tracker.updateProjectPath(b);
  tracker.updateProjectPath(a);
  queued();
  // Going to b and back to a adds two probes to the first one. The comparison is with the current
  // project alone, so a is probed again although its name was found before.
  EXPECT_EQ(runsOf("git"), 3u);
  EXPECT_EQ(tracker.metadata().app->name, "org/a.git");
  EXPECT_EQ(tracker.metadata().projectPath, a);
}

TEST_F(TrackerTest, TheProjectNameIsTheRemotesPath) {
  struct Case {
    std::optional<std::string> origin;
    std::string name;
  };
  // The name is the path of the remote's URL without its leading slash and with percent escapes
  // decoded: /space%20d/x becomes "space d/x". The .git suffix is kept.
  const std::vector<Case> cases = {
      {"https://example.com/org/repo.git", "org/repo.git"},
      {"ssh://git@example.com/team/project", "team/project"},
      {"https://example.com/space%20d/x", "space d/x"},
      {"https://example.com", ""},
      {"git@example.com:org/repo.git", ""},  // not a URL
  };
  int index = 0;
  for (const auto& testCase : cases) {
    // Each case gets a new folder, because an unchanged path would not run the probe again.
    tracker.updateProjectPath(repository("r" + std::to_string(index++), testCase.origin).string());
    queued();
    EXPECT_EQ(tracker.metadata().app->name, testCase.name) << testCase.origin.value_or("");
  }
  tracker.updateProjectPath(repository("no-origin", std::nullopt).string());
  tracker.updateProjectPath((environment.home() / "no such folder").string());
  queued();
  EXPECT_EQ(tracker.metadata().app->name, "");  // kept from the last project that had a remote
}

TEST_F(TrackerTest, AProjectPathReachesGitAsAFolderWhateverItHolds) {
  // The folder name is full of characters a shell would interpret. If one parsed it, "touch pwned"
  // would create a file in its working directory, so the test looks in both the home folder and
  // the current one.
  const fs::path odd =
      repository("my project; touch pwned $(id) `x` 'q'", "https://example.com/odd/name.git");
  tracker.updateProjectPath(odd.string());
  queued();
  EXPECT_EQ(tracker.metadata().app->name, "odd/name.git");
  EXPECT_FALSE(fs::exists(environment.home() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(TrackerTest, TheMetadataIsRefreshedAtMostOncePerDay) {
  tracker.addEvent("first");
  queued();
  EXPECT_EQ(runsOf("sw_vers"), 1u);
  EXPECT_EQ(runsOf("xcodebuild"), 1u);
  // One second short of a day: the second event still uses the metadata gathered for the first.
  clock->advance(std::chrono::seconds(86399));
  tracker.addEvent("second");
  queued();
  EXPECT_EQ(runsOf("sw_vers"), 1u);
  // Reaches exactly 86400 seconds since the first refresh, which already counts as a day, so both
  // probes run a second time.
  clock->advance(std::chrono::seconds(1));
  tracker.addEvent("third");
  const auto events = tracker.queuedEvents();
  EXPECT_EQ(runsOf("sw_vers"), 2u);
  EXPECT_EQ(runsOf("xcodebuild"), 2u);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].timestamp, kStart + 86400);
}

TEST_F(TrackerTest, AFailedProbeLeavesItsFieldAsItWas) {
  environment.setVariable("MACTOOLS_XCODEBUILD_STATUS", "1");
  tracker.addEvent("first");
  const auto events = tracker.queuedEvents();
  ASSERT_EQ(events.size(), 1u);
  // The failed xcodebuild leaves xcode unset without costing the system version from the other
  // probe.
  EXPECT_EQ(events[0].env, (EnvInfo{.os = "macOS 14.2.1 23C71"}));
  // The system probe is a pipeline: a failing sw_vers gives an empty answer, not a failure.
  clock->advance(std::chrono::seconds(86400));
  // These changes show up because a full day has just passed; any sooner, the second event would
  // not probe again. Passing nullopt for the other variable lets xcodebuild succeed this time.
  environment.setVariable("MACTOOLS_SW_VERS_STATUS", "1");
  environment.setVariable("MACTOOLS_XCODEBUILD_STATUS", std::nullopt);
  tracker.addEvent("second");
  EXPECT_EQ(tracker.queuedEvents()[1].env, (EnvInfo{.os = "", .xcode = "Xcode 15.2"}));
}

// The identifier is read before anything else in a refresh, so its failure leaves the whole
// metadata unset and starts no probe. The event itself is still recorded. The failed attempt
// counts as that day's refresh: nothing is retried at 86399 seconds, and the error is printed
// again at 86400.
TEST_F(TrackerTest, AMachineIdentifierFailurePostponesTheRefreshByADay) {
  UnreachableWiFi failing;
  Tracker withoutWiFi(Tracker::Configuration{environment.service().baseURL(), &failing});
  ::testing::internal::CaptureStdout();
  withoutWiFi.addEvent("first");
  auto events = withoutWiFi.queuedEvents();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "no hardware ports\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].uid);
  EXPECT_FALSE(events[0].username);
  EXPECT_EQ(events[0].tarvix, Metadata::Tarvix{});
  EXPECT_EQ(runsOf("sw_vers"), 0u);

  ::testing::internal::CaptureStdout();
  clock->advance(std::chrono::seconds(86399));
  withoutWiFi.addEvent("second");
  withoutWiFi.queuedEvents();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  clock->advance(std::chrono::seconds(1));
  withoutWiFi.addEvent("third");
  withoutWiFi.queuedEvents();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "no hardware ports\n");
}

TEST_F(TrackerTest, TheSettingsRefreshIsSynchronousAndRunsNoProbe) {
  auto& defaults = *sharedUserDefaults();
  set(defaults, false, &UserDefaultPreferenceKeys::realtimeSuggestionToggle);
  set(defaults, 0.75, &UserDefaultPreferenceKeys::realtimeSuggestionDebounce);
  set(defaults, SuggestionQuality::fast, &UserDefaultPreferenceKeys::suggestionQuality);
  set(defaults, std::string("bob"), &UserDefaultPreferenceKeys::username);
  tracker.updateTarvixConfigInfo();
  // Read directly, without waiting for the queue first, which is what makes this a check of the
  // synchronous update.
  const Metadata metadata = tracker.metadata();
  // The debounce is stored in seconds and reported in milliseconds: 0.75 becomes 750.
  EXPECT_EQ(metadata.tarvix,
            (Metadata::Tarvix{.timely = false, .delay = 750, .quality = "fast", .version = "1.0.0"}));
  EXPECT_EQ(metadata.username, "bob");
  EXPECT_TRUE(environment.toolRuns().empty());

  set(defaults, 1e300, &UserDefaultPreferenceKeys::realtimeSuggestionDebounce);
  tracker.updateTarvixConfigInfo();
  // 1e300 seconds would be 1e303 milliseconds, far beyond a 64-bit integer, so the delay becomes
  // absent and the earlier 750 is not kept.
  EXPECT_FALSE(tracker.metadata().tarvix->delay);
}

}  // namespace
}  // namespace tarvix
