// The updater against a feed and an archive served on 127.0.0.1, in a bundle tree under a
// temporary HOME.
#include "Updater/Updater.h"

#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "Foundation/UserDefaults.h"
#include "MakerServiceCore/AgentDownloads.h"
#include "MakerServiceCore/MakerService.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using testing::BundleKind;
using testing::BundleTree;
using testing::BundleTreeContents;

// Runs an Updater from check to install and reads back what it showed, what it downloaded and
// which build ended up on disk. The fixture serves a property-list feed and a gzip tar, and puts a
// host bundle whose Info.plist points at that feed into a temporary tree. The updater works
// asynchronously and reports to a recording driver, so waitFor on that driver is where a test
// catches up with it; checks on the delegate, the server or the bundle rely on coming after it.
// The host's defaults hold the automatic-check setting and are reset before and after each test.
// Tests of the schedule put a manual clock in place before they create the updater.
constexpr auto kWait = std::chrono::seconds(20);

// Records what the updater shows and answers a found update as told.
class RecordingUserDriver final : public UserDriver {
 public:
  explicit RecordingUserDriver(Choice choice) : choice_(choice) {}

  void showUpdateFound(const UpdateItem& item, bool userInitiated,
                       std::function<void(Choice)> reply) override {
    // Answer first: the answer is then queued on the updater before anything the test does after
    // seeing the record, such as a second check.
    reply(choice_);
    // Build and origin go into one string, so a single comparison covers both: build "5" from the
    // schedule is recorded as "found 5 on schedule".
    record("found " + item.build + (userInitiated ? " by the user" : " on schedule"));
  }
  void showUpdateNotFound() override { record("not found"); }
  void showUpdaterError(const std::string& message) override { record("error " + message); }
  void showUpdateInstalled(bool relaunching) override {
    record(relaunching ? "installed, relaunching" : "installed");
  }

  /// Waits (bounded) until `count` calls were recorded and returns them.
  std::vector<std::string> waitFor(std::size_t count) {
    // Returns as soon as the count is reached, and after 20 seconds returns whatever is there, so
    // a caller has to check the size before it indexes. A count of 0 is met at once and gives a
    // snapshot. The copy is made under the lock, so the result stays stable while the updater
    // records more.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    // Notifying after the lock is released lets a woken waiter take the mutex without blocking on
    // this thread again.
    changed_.notify_all();
  }

  Choice choice_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// The fields have no lock. Tests read them after waitFor has returned the driver's last expected
// record, and the driver's mutex orders writes made before that record ahead of the read.
class RecordingDelegate final : public UpdaterDelegate {
 public:
  explicit RecordingDelegate(bool relaunch) : relaunch_(relaunch) {}
  void didDownloadUpdate(const UpdateItem& item) override { downloaded.push_back(item.build); }
  bool shouldRelaunchApplication() override {
    ++relaunchQuestions;
    return relaunch_;
  }
  std::vector<std::string> downloaded;
  int relaunchQuestions = 0;

 private:
  bool relaunch_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // The service starts before its address is read, because baseURL() goes into the host's
  // Info.plist and the updater takes the feed address from there. The tree comes next, and the
  // bundle is opened once its files exist.
  void SetUp() override {
    UserDefaults::resetForTesting();
    service.start();
    BundleTreeContents contents;
    contents.host = testing::defaultInfoPlist(BundleKind::host, service.baseURL());
    tree.emplace(contents);
    host = Bundle::atPath(tree->bundle(BundleKind::host));
  }
  // Runs before the members are destroyed, so the temporary home is still in place while the
  // defaults are reset.
  void TearDown() override { UserDefaults::resetForTesting(); }

  // Without a checksum argument the feed carries the real SHA-256 of the bytes; a test passes its
  // own to force a mismatch. The version is "2.0.0" in each feed, so the build is what a test
  // varies. Tests that never reach the download can pass plain text such as "archive" as the
  // bytes.
  void serveFeed(const std::string& build, const std::string& archiveBytes, std::string checksum = {}) {
    if (checksum.empty()) checksum = maker::sha256Hex(archiveBytes);
    const PropertyListDictionary feed = {{"version", "2.0.0"},
                                         {"build", build},
                                         {"url", service.baseURL() + "/updates/release.tar.gz"},
                                         {"sha256", checksum}};
    service.serveFile("/appcast.xml", PropertyList(feed).serialize(PropertyListFormat::xml),
                      "application/xml");
    service.serveFile("/updates/release.tar.gz", archiveBytes, "application/gzip");
  }

  // A gzip tar of a new host bundle whose executable, when run, writes `marker`.
  std::string releaseArchive(const std::string& build, const fs::path& marker) {
    const fs::path folder = testing::makeTemporaryDirectory("release");
    const fs::path bundle = folder / "Tarvix_for_Xcode.app" / "Contents";
    fs::create_directories(bundle / "MacOS");
    // Starts from the same plist as the installed host and changes the build alone, so identifier
    // and feed address agree with the bundle being replaced.
    auto info = testing::defaultInfoPlist(BundleKind::host, service.baseURL());
    info["CFBundleVersion"] = build;
    PropertyList(info).writeFile(bundle / "Info.plist", PropertyListFormat::xml);
    const fs::path executable = bundle / "MacOS" / "Tarvix_for_Xcode";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before its mode is changed and tar reads it. The marker path sits in single quotes in
    // the shell line and so must not contain one itself.
    std::ofstream(executable) << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
    // Has to come before tar runs: the archive stores the file mode, and without the execute bit
    // the unpacked script could not be started.
    fs::permissions(executable, fs::perms::owner_all);
    const fs::path archive = folder / "release.tar.gz";
    // With -C the entries begin at "Tarvix_for_Xcode.app" instead of carrying the path of the
    // temporary folder.
    const auto result = Process::run(
        {.executable = "/bin/tar",
         .arguments = {"-czf", archive.string(), "-C", folder.string(), "Tarvix_for_Xcode.app"}});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(result.termination.succeeded()) << result.standardError;
    std::ifstream in(archive, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(folder);
    return bytes;
  }

  // Opens the bundle on disk anew instead of asking `host`, which was loaded in SetUp before an
  // update could change the files. A missing build gives an empty string, which equals none of the
  // builds the tests expect.
  std::string installedBuild() const {
    return Bundle::atPath(tree->bundle(BundleKind::host))->string("CFBundleVersion").value_or("");
  }

  std::shared_ptr<Updater> makeUpdater(std::shared_ptr<UserDriver> driver,
                                       std::shared_ptr<UpdaterDelegate> delegate) {
    // The host fills both bundle parameters. The tests of a failing start pass another bundle
    // first, since the first is the one whose feed address counts.
    return std::make_shared<Updater>(host, host, std::move(driver), delegate);
  }

  // Declared first so that it is constructed before the service, the tree and the bundle, and
  // destroyed after them.
  testing::TemporaryHome home;
  maker::MakerService service;
  std::optional<BundleTree> tree;
  std::shared_ptr<const Bundle> host;
};

TEST_F(UpdaterTest, AHostWithoutAFeedFailsToStartAndAnswersChecksWithTheError) {
  BundleTreeContents contents;
  contents.host.erase("TARVIX_UPDATE_FEED_URL");
  BundleTree bare(contents);
  auto driver = std::make_shared<RecordingUserDriver>(UserDriver::Choice::later);
  Updater updater(Bundle::atPath(bare.bundle(BundleKind::host)), host, driver, {});
  EXPECT_THROW(updater.start(), UpdaterError);
  EXPECT_FALSE(updater.isStarted());
  // An updater that failed to start still takes a check and answers it through the driver, so the
  // user sees an error instead of silence.
  updater.checkForUpdates();
  const auto calls = driver->waitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("error ")) << calls[0];
  // The second bundle does hold a working feed address, so an empty request list shows that the
  // updater did not fall back on it.
  EXPECT_TRUE(service.server().requests().empty());
}

TEST_F(UpdaterTest, AFeedAddressThatIsNoHTTPURLFailsToStart) {
  for (const std::string feed : {"", "ftp://127.0.0.1/appcast.xml", "file:///appcast.xml", "http://",
                                 "http://?feed", "http://host name/appcast.xml", "appcast.xml"}) {
    BundleTreeContents contents;
    contents.host = testing::defaultInfoPlist(BundleKind::host, service.baseURL());
    contents.host["TARVIX_UPDATE_FEED_URL"] = feed;
    BundleTree other(contents);
    Updater updater(Bundle::atPath(other.bundle(BundleKind::host)), host,
                    std::make_shared<RecordingUserDriver>(UserDriver::Choice::later), {});
    EXPECT_THROW(updater.start(), UpdaterError) << feed;
    EXPECT_FALSE(updater.isStarted()) << feed;
  }
}

TEST_F(UpdaterTest, TheAutomaticCheckSettingIsSharedThroughTheHostsDefaults) {
  auto driver = std::make_shared<RecordingUserDriver>(UserDriver::Choice::later);
  Updater first(host, host, driver, {});
  EXPECT_FALSE(first.automaticallyChecksForUpdates());
  first.setAutomaticallyChecksForUpdates(true);
  EXPECT_TRUE(first.automaticallyChecksForUpdates());

  // Reads the setting past the updater, in the suite named by the host's bundle identifier, which
  // pins both the key and the stored type.
  const auto stored = UserDefaults::suite(*host->bundleIdentifier())->object("AutomaticallyChecksForUpdates");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, PropertyList(true));
  Updater second(host, host, driver, {});
  EXPECT_TRUE(second.automaticallyChecksForUpdates());
  first.setAutomaticallyChecksForUpdates(false);
  // `second` existed before this change and still sees it, so the setting has to be read from the
  // defaults when asked and not kept from construction.
  EXPECT_FALSE(second.automaticallyChecksForUpdates());
}

TEST_F(UpdaterTest, ACheckTellsTheUserWhenNothingIsNewerOrTheFeedFails) {
  serveFeed("1", "archive");  // the installed build is "1"
  // The driver would answer install, so an update wrongly found here would lead to a download,
  // which the last check of this test would catch.
  auto driver = std::make_shared<RecordingUserDriver>(UserDriver::Choice::install);
  auto updater = makeUpdater(driver, nullptr);
  updater->start();
  updater->checkForUpdates();
  EXPECT_EQ(driver->waitFor(1), std::vector<std::string>{"not found"});

  // Injected after the first check has reported, so the fault meets the second feed request and
  // not the first.
  service.server().inject("GET", "/appcast.xml", maker::Fault::withStatus(500));
  updater->checkForUpdates();
  const auto calls = driver->waitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].find("status 500"), std::string::npos) << calls[1];
  EXPECT_TRUE(service.server().requests("GET", "/updates/release.tar.gz").empty());
}

// Build "2" is newer than the installed "1": the driver answers install, the archive is fetched
// and matches its checksum, the delegate is told of the download and then asked once about a
// relaunch. Its no gives "installed" without "relaunching", and the marker stays unwritten because
// the new executable was not run.
TEST_F(UpdaterTest, InstallsANewerReleaseAndAsksWhetherToRelaunch) {
  const fs::path marker = home.path() / "relaunched";
  serveFeed("2", releaseArchive("2", marker));
  auto driver = std::make_shared<RecordingUserDriver>(UserDriver::Choice::install);
  auto delegate = std::make_shared<RecordingDelegate>(false);
  auto updater = makeUpdater(driver, delegate);
  updater->start();
  updater->checkForUpdates();

  EXPECT_EQ(driver->waitFor(2), (std::vector<std::string>{"found 2 by the user", "installed"}));
  EXPECT_EQ(delegate->downloaded, std::vector<std::string>{"2"});
  EXPECT_EQ(delegate->relaunchQuestions, 1);
  EXPECT_EQ(installedBuild(), "2");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(tree->root() / ".Tarvix_for_Xcode.app.update"));
}

TEST_F(UpdaterTest, ARelaunchStartsTheNewVersion) {
  const fs::path marker = home.path() / "relaunched";
  serveFeed("3", releaseArchive("3", marker));
  auto driver = std::make_shared<RecordingUserDriver>(UserDriver::Choice::install);
  auto updater = makeUpdater(driver, std::make_shared<RecordingDelegate>(true));
  updater->start();
  updater->checkForUpdates();
  EXPECT_EQ(driver->waitFor(2), (std::vector<std::string>{"found 3 by the user", "installed, relaunching"}));
  // The driver hears of the relaunch without waiting for the new process to run its script, so the
  // marker is polled for up to 20 seconds. Only the script from the archive writes it, so its
  // presence proves that the new version was started.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(UpdaterTest, AnArchiveThatDoesNotMatchItsChecksumIsNotInstalled) {
  // 64 digits is the length of a SHA-256 in hex, so the checksum is well formed and the failure
  // comes from the comparison.
  serveFeed("2", releaseArchive("2", home.path() / "marker"), std::string(64, '0'));
  auto driver = std::make_shared<RecordingUserDriver>(UserDriver::Choice::install);
  auto delegate = std::make_shared<RecordingDelegate>(true);
  auto updater = makeUpdater(driver, delegate);
  updater->start();
  updater->checkForUpdates();
  const auto calls = driver->waitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "error The downloaded update does not match its checksum.");
  // The delegate hears of a download only after the checksum has matched, so here it records
  // nothing and is not asked about a relaunch.
  EXPECT_TRUE(delegate->downloaded.empty());
  EXPECT_EQ(delegate->relaunchQuestions, 0);
  EXPECT_EQ(installedBuild(), "1");
}

TEST_F(UpdaterTest, AnArchiveThatCannotBeFetchedIsNotInstalled) {
  struct Case {
    maker::Fault fault;
    std::string error;
  };
  const std::string url = service.baseURL() + "/updates/release.tar.gz";
  // The expected texts are prefixes. The one for a closed connection ends at ": " because the
  // transport's own wording follows, which the test leaves open.
  const Case cases[] = {
      {maker::Fault::withStatus(404), "error " + url + " answered with status 404."},
      {maker::Fault::closeConnection(), "error The update could not be fetched from " + url + ": "},
  };
  for (const auto& [fault, error] : cases) {
    serveFeed("2", releaseArchive("2", home.path() / "marker"));
    service.server().inject("GET", "/updates/release.tar.gz", fault);
    auto driver = std::make_shared<RecordingUserDriver>(UserDriver::Choice::install);
    auto delegate = std::make_shared<RecordingDelegate>(true);
    auto updater = makeUpdater(driver, delegate);
    updater->start();
    updater->checkForUpdates();
    const auto calls = driver->waitFor(2);
    ASSERT_EQ(calls.size(), 2u) << error;
    EXPECT_TRUE(calls[1].starts_with(error)) << calls[1];
    EXPECT_TRUE(delegate->downloaded.empty());
    EXPECT_EQ(installedBuild(), "1");
    EXPECT_FALSE(fs::exists(tree->root() / ".Tarvix_for_Xcode.app.update"));
    // Clears the fault so that it cannot carry over into the next round, which serves the feed
    // again and uses a fresh driver and updater.
    service.server().clearFaults();
  }
}

TEST_F(UpdaterTest, DeclinedUpdatesChangeNothing) {
  serveFeed("2", releaseArchive("2", home.path() / "marker"));
  auto driver = std::make_shared<RecordingUserDriver>(UserDriver::Choice::later);
  auto updater = makeUpdater(driver, nullptr);
  updater->start();
  updater->checkForUpdates();
  EXPECT_EQ(driver->waitFor(1), std::vector<std::string>{"found 2 by the user"});
  updater->checkForUpdates();  // the first session has ended: a new check runs
  EXPECT_EQ(driver->waitFor(2).size(), 2u);
  EXPECT_TRUE(service.server().requests("GET", "/updates/release.tar.gz").empty());
  EXPECT_EQ(installedBuild(), "1");
}

TEST_F(UpdaterTest, ScheduledChecksRunOncePerIntervalOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  // In place before the updater is made, so that its schedule sleeps on the manual clock, and
  // destroyed after the updater because it is declared earlier.
  ScopedClock scoped{clock};
  serveFeed("1", "archive");
  auto driver = std::make_shared<RecordingUserDriver>(UserDriver::Choice::later);
  auto updater = makeUpdater(driver, nullptr);
  updater->setAutomaticallyChecksForUpdates(true);
  updater->start();  // never checked before: the first check runs at once

  const auto feedRequests = [&] { return service.server().requests("GET", "/appcast.xml").size(); };
  // Once the schedule sleeps again its check is over, so the request count is settled and can be
  // read without a race.
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_EQ(feedRequests(), 1u);
  // One second short of the interval the count stays at 1; the one second added below completes
  // the interval and makes it 2.
  clock->advance(Updater::updateCheckInterval - std::chrono::seconds(1));
  EXPECT_EQ(feedRequests(), 1u);
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_EQ(feedRequests(), 2u);

  updater->setAutomaticallyChecksForUpdates(false);
  // Two whole intervals pass with the setting off, so a schedule that was still running would have
  // raised the count above 2.
  clock->advance(Updater::updateCheckInterval * 2);
  EXPECT_EQ(feedRequests(), 2u);
  EXPECT_TRUE(driver->waitFor(0).empty());  // nothing newer, and nobody asked: nothing shown
}

TEST_F(UpdaterTest, AScheduledUpdateIsShownAsScheduled) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  // Plain text will do as the archive, because the driver answers later and nothing is downloaded.
  // The clock is not advanced either: with no earlier check on record, the first one runs at
  // start.
  serveFeed("5", "archive");
  auto driver = std::make_shared<RecordingUserDriver>(UserDriver::Choice::later);
  auto updater = makeUpdater(driver, nullptr);
  updater->setAutomaticallyChecksForUpdates(true);
  updater->start();
  EXPECT_EQ(driver->waitFor(1), std::vector<std::string>{"found 5 on schedule"});
}

}  // namespace
}  // namespace tarvix
