// The status actor: updates that change and broadcast only on a difference (locally, and to another
// process on a private bus), what they log, the user name kept outside the actor, the permission
// answer and the summary.
#include "Status/Status.h"

#include "Accessibility/AXTrust.h"
#include "AppKitTesting/FakeWorkspace.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/Bundle.h"
#include "Foundation/UserDefaults.h"
#include "Logger/Logger.h"
#include "NotificationCenter/DistributedNotificationCenter.h"
#include "NotificationCenter/NotificationCenter.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using std::string;
using Auth = AuthStatus::Status;
using CLS = CLSStatus::Status;

// Drives a task to its end on the main executor and hands back its result, so that a test can call
// the actor's methods as if they were synchronous. The executor must already be bound to this
// thread, which SetUp does.
template <class T>
T await(Task<T> task) {
  return runOnMainUntilDone(std::move(task));
}

// Wraps a single read of the stream in a task that `runOnMainUntilDone` can drive. The stream is
// held by reference and must outlive the task.
Task<std::optional<Notification>> nextNotification(ChannelReceiver<Notification>& stream) {
  co_return co_await stream.next();
}

// Gives each test its own home, bus, fake workspace and status. The logger, defaults, main bundle
// and shared workspace are process-wide, so SetUp and TearDown reset them; a test then changes the
// status through `await` and checks broadcasts, log lines or the summary.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    Logger::resetForTesting();
    // The reset has to come before the verbose flag is written, because the flag belongs in the
    // suite that the test goes on to use.
    UserDefaults::resetForTesting();
    set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
    NSWorkspace::setShared(workspace);
  }
  void TearDown() override {
    // Takes the fake out of the process-wide slot before the fixture lets go of its own pointer.
    NSWorkspace::setShared(nullptr);
    Bundle::setMainForTesting(std::nullopt);
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
  }

  /// Makes the test process the service, granted the Accessibility API.
  void trustThisProcess() {
    // The grant names a bundle identifier and not a process, so the main bundle has to be the
    // service's for it to apply here.
    Bundle::setMainForTesting(bundles.bundle(testing::BundleKind::service));
    AXTrustList::grant("com.orvan.tarvix.xpcservice");
  }

  // Collects what was logged under the service category, without the prefix before each message.
  // Lines keep their order within a file, but directory iteration promises no order between files.
  std::vector<string> serviceLogLines() const {
    // Without the flush, lines still waiting to be written would be missing from the files.
    Logger::flush();
    std::vector<string> lines;
    // With an error code, a folder that does not exist iterates as empty instead of throwing, so a
    // test that logged nothing gets an empty list.
    std::error_code error;
    for (const auto& folder : fs::directory_iterator(home.path() / ".tarvixforxcode", error)) {
      for (const auto& file : fs::directory_iterator(folder.path(), error)) {
        std::ifstream stream(file.path());
        for (string line; std::getline(stream, line);) {
          // 11 is the length of "  Service: " with its two leading spaces and its trailing one, so
          // the remainder starts at the message, for instance "Status.AXStatusChangedTo:granted".
          if (auto start = line.find("  Service: "); start != string::npos)
            lines.push_back(line.substr(start + 11));
        }
      }
    }
    return lines;
  }

  // Only the fake workspace learns of this application. Its presence makes the stored
  // accessibility value count even for a trusted process.
  void runXcode() {
    ApplicationDescription xcode;
    xcode.processIdentifier = 100;
    xcode.bundleIdentifier = "com.apple.dt.Xcode";
    workspace->addApplication(xcode);
  }

  /// Counts the local broadcasts, as they reach an observer on the main executor.
  struct BroadcastCounter {
    // Must be declared before `subscription`, whose initialiser copies this pointer into the
    // observer. Sharing the integer keeps it alive for as long as the observer exists.
    std::shared_ptr<int> count = std::make_shared<int>(0);
    Subscription subscription = NotificationCenter::defaultCenter().addObserver(
        kServiceStatusDidChange, MainExecutor::shared(), [count = count](const Notification&) { ++*count; });
    int value() const {
      // The observer runs on the main executor, so broadcasts still queued there have to be
      // delivered before the count is read.
      MainExecutor::shared()->runPending();
      return *count;
    }
  };

  // Must stay above `privateBus`, which is built from this path and is destroyed before it.
  testing::TemporaryHome home;
  // Every test has a bus of its own, so that the distributed broadcasts stay in the test.
  testing::PrivateBus privateBus{home.path()};
  testing::BundleTree bundles;
  std::shared_ptr<FakeWorkspace> workspace = FakeWorkspace::make();
  std::shared_ptr<Status> status = std::make_shared<Status>();
};

// The running totals are 1 after two equal accessibility updates, 3 after two different service
// messages and a repeat, and 4 after two equal account updates. The last call adds nothing because
// `unknown` is already the initial extension state.
TEST_F(StatusTest, UpdatesBroadcastOnlyChanges) {
  BroadcastCounter broadcasts;
  await(status->updateAXStatus(ObservedAXStatus::granted));
  await(status->updateAXStatus(ObservedAXStatus::granted));
  EXPECT_EQ(broadcasts.value(), 1);
  await(status->updateCLSStatus(CLS::warning, "slow"));
  await(status->updateCLSStatus(CLS::warning, "slower"));  // the same status, another message
  await(status->updateCLSStatus(CLS::warning, "slower"));
  EXPECT_EQ(broadcasts.value(), 3);
  await(status->updateAuthStatus(Auth::loggedIn, "ada", std::nullopt));
  await(status->updateAuthStatus(Auth::loggedIn, "ada", std::nullopt));
  await(status->updateExtensionStatus(ExtensionPermissionStatus::unknown));
  EXPECT_EQ(broadcasts.value(), 4);
}

// The helper process makes four updates, of which two change something, and then posts the name it
// was given. The test expects exactly two status broadcasts ahead of that name.
TEST_F(StatusTest, AnotherProcessHearsEveryChangeOnTheBus) {
  DistributedNotificationCenter center(privateBus.connect());
  // Listening has to start before the helper is launched, or its first broadcasts could be missed.
  auto heard = runOnMainUntilDone(center.notifications(std::nullopt));
  EXPECT_EQ(privateBus.launch(STATUS_TEST_HELPER, {"com.example.helper.done"})->waitForExit(), 0);
  std::vector<string> names;
  // The helper posts its own name last, so reading up to it collects every earlier broadcast,
  // including a surplus one, without relying on a timeout.
  while (names.empty() || names.back() != "com.example.helper.done") {
    auto notification = runOnMainUntilDone(nextNotification(heard));
    ASSERT_TRUE(notification);
    EXPECT_FALSE(notification->objectAs<string>()) << "posted with no object";
    names.push_back(notification->name);
  }
  EXPECT_EQ(names,
            (std::vector<string>{"com.wendrel.app.serviceStatusDidChange",
                                 "com.wendrel.app.serviceStatusDidChange", "com.example.helper.done"}));
}

// Five updates leave three lines: each repeat is silent, while going back from `granted` to
// `notGranted` counts as a change.
TEST_F(StatusTest, UpdatesLogOnlyChanges) {
  await(status->updateAXStatus(ObservedAXStatus::granted));
  await(status->updateAXStatus(ObservedAXStatus::granted));
  await(status->updateExtensionStatus(ExtensionPermissionStatus::disabled));
  await(status->updateExtensionStatus(ExtensionPermissionStatus::disabled));
  await(status->updateAXStatus(ObservedAXStatus::notGranted));
  EXPECT_EQ(serviceLogLines(), (std::vector<string>{
                                   "Status.AXStatusChangedTo:granted",
                                   "Status.ExtensionPermissionStatusChangedTo:disabled",
                                   "Status.AXStatusChangedTo:notGranted",
                               }));
  EXPECT_EQ(await(status->getExtensionStatus()), ExtensionPermissionStatus::disabled);
}

// A new message replaces the old one even if the status stays the same, so the pair is compared as
// a whole.
TEST_F(StatusTest, ServiceAndAccountStatesAreStoredWhole) {
  await(status->updateCLSStatus(CLS::warning, "slow"));
  await(status->updateCLSStatus(CLS::warning, "slower"));
  EXPECT_EQ(await(status->getCLSStatus()), (CLSStatus{CLS::warning, "slower"}));

  await(status->updateAuthStatus(Auth::loggedIn, "ada", std::nullopt));
  EXPECT_EQ(await(status->getAuthStatus()), Auth::loggedIn);
  EXPECT_EQ(Status::currentUser(), "ada");
  EXPECT_TRUE(serviceLogLines().empty());  // neither is logged
}

// The name is static and shared by all instances. `unknown` is also the state a new `Status`
// starts in, so the name is cleared even by an update that leaves that instance's account state as
// it was.
TEST_F(StatusTest, TheUserNameFollowsEveryAuthUpdate) {
  await(status->updateAuthStatus(Auth::loggedIn, "ada", std::nullopt));
  await(status->updateAuthStatus(Auth::loggedIn, "ada", std::nullopt));
  EXPECT_EQ(Status::currentUser(), "ada");
  // Another instance's update moves the process-wide name too.
  await(std::make_shared<Status>()->updateAuthStatus(Auth::unknown, std::nullopt, std::nullopt));
  EXPECT_EQ(Status::currentUser(), std::nullopt);
}

// `notGranted` stays stored throughout. The answer turns to `granted` only because the process
// becomes trusted, so without Xcode trust overrides the stored value. The summary also shows that
// unknown account and extension states alone do not raise a warning.
TEST_F(StatusTest, WithoutXcodeATrustedProcessHasTheAccessibilityAPI) {
  await(status->updateAXStatus(ObservedAXStatus::notGranted));
  EXPECT_EQ(await(status->getAXStatus()), ObservedAXStatus::notGranted);  // not trusted
  trustThisProcess();
  EXPECT_EQ(await(status->getAXStatus()), ObservedAXStatus::granted);
  auto summary = await(status->getStatus());
  EXPECT_EQ(summary.icon, Status::okIcon);
  EXPECT_EQ(summary.message, std::nullopt);
  EXPECT_EQ(summary.url, std::nullopt);
}

// The counterpart of the previous test: with Xcode running, trust no longer decides, and the
// answer follows each stored update.
TEST_F(StatusTest, WithXcodeRunningTheStoredValueIsTheAnswer) {
  trustThisProcess();
  runXcode();
  await(status->updateAXStatus(ObservedAXStatus::notGranted));
  EXPECT_EQ(await(status->getAXStatus()), ObservedAXStatus::notGranted);
  await(status->updateAXStatus(ObservedAXStatus::granted));
  EXPECT_EQ(await(status->getAXStatus()), ObservedAXStatus::granted);
}

// The process is trusted, but with Xcode running the stored value is still `unknown`, and that
// asks for a warning. Its message differs from the one for a refusal, and the link comes with it.
TEST_F(StatusTest, AFreshStatusWithXcodeRunning) {
  trustThisProcess();
  runXcode();
  const StatusResponse expected{
      .icon = {"MenuBarWarningIcon"},
      .inProgress = false,
      .clsMessage = "",
      .message = "Enable accessibility or restart Wendrel",
      .extensionStatus = ExtensionPermissionStatus::unknown,
      .url = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
      .authStatus = Auth::unknown,
      .userName = std::nullopt,
  };
  EXPECT_EQ(await(status->getStatus()), expected);
}

// Checks the order in which account, service, extension and accessibility states choose the icon,
// and which of them also bring a message.
TEST_F(StatusTest, TheSummaryPicksTheFirstIconThatApplies) {
  struct Case {
    string name;
    Auth auth;
    CLSStatus cls;
    ExtensionPermissionStatus extension;
    ObservedAXStatus ax;
    string icon;
    std::optional<string> userName;
    std::optional<string> message;
  };
  // A service state counts towards the icon only if it has a message: an error with "" leaves the
  // normal icon, and an inactive state with "" gives way to the disabled extension. With a
  // message, the inactive state comes before an extension that is not granted.
  const std::vector<Case> cases = {
      {"all well",
       Auth::loggedIn,
       {CLS::normal, ""},
       ExtensionPermissionStatus::granted,
       ObservedAXStatus::granted,
       "MenuBarIcon",
       "ada",
       std::nullopt},
      {"not logged in hides the name",
       Auth::notLoggedIn,
       {CLS::normal, ""},
       ExtensionPermissionStatus::granted,
       ObservedAXStatus::granted,
       "MenuBarWarningIcon",
       std::nullopt,
       std::nullopt},
      {"not authorised keeps it",
       Auth::notAuthorized,
       {CLS::error, "down"},
       ExtensionPermissionStatus::granted,
       ObservedAXStatus::granted,
       "MenuBarInactiveIcon",
       "ada",
       std::nullopt},
      {"an error without message is no error",
       Auth::loggedIn,
       {CLS::error, ""},
       ExtensionPermissionStatus::granted,
       ObservedAXStatus::granted,
       "MenuBarIcon",
       "ada",
       std::nullopt},
      {"inactive with a message",
       Auth::loggedIn,
       {CLS::inactive, "paused"},
       ExtensionPermissionStatus::notGranted,
       ObservedAXStatus::granted,
       "MenuBarInactiveIcon",
       "ada",
       std::nullopt},
      {"a warning before the extension",
       Auth::loggedIn,
       {CLS::warning, "slow"},
       ExtensionPermissionStatus::disabled,
       ObservedAXStatus::granted,
       "MenuBarWarningIcon",
       "ada",
       std::nullopt},
      {"the extension disabled",
       Auth::loggedIn,
       {CLS::inactive, ""},
       ExtensionPermissionStatus::disabled,
       ObservedAXStatus::granted,
       "MenuBarWarningIcon",
       "ada",
       std::nullopt},
      {"accessibility refused",
       Auth::loggedIn,
       {CLS::normal, ""},
       ExtensionPermissionStatus::granted,
       ObservedAXStatus::notGranted,
       "MenuBarWarningIcon",
       "ada",
       "Enable accessibility in system preferences"},
  };
  for (const auto& testCase : cases) {
    // A new instance per case keeps earlier states out. Neither Xcode nor trust is set up here, so
    // the stored accessibility value is the one the summary uses.
    auto fresh = std::make_shared<Status>();
    await(fresh->updateAuthStatus(testCase.auth, "ada", std::nullopt));
    await(fresh->updateCLSStatus(testCase.cls.status, testCase.cls.message));
    await(fresh->updateExtensionStatus(testCase.extension));
    await(fresh->updateAXStatus(testCase.ax));
    auto summary = await(fresh->getStatus());
    EXPECT_EQ(summary.icon.name, testCase.icon) << testCase.name;
    // Every case passes "ada", so a missing name comes from the summary hiding it and not from the
    // input.
    EXPECT_EQ(summary.userName, testCase.userName) << testCase.name;
    EXPECT_EQ(summary.message, testCase.message) << testCase.name;
    // The link accompanies the message: either both are present or neither is.
    EXPECT_EQ(summary.url.has_value(), testCase.message.has_value()) << testCase.name;
    // The separate states are reported as they were stored, even where another one decided the
    // icon.
    EXPECT_EQ(summary.clsMessage, testCase.cls.message) << testCase.name;
    EXPECT_EQ(summary.extensionStatus, testCase.extension) << testCase.name;
    EXPECT_EQ(summary.authStatus, testCase.auth) << testCase.name;
  }
}

// The progress flag is derived from the service status, and the message that came with it is
// passed on unchanged.
TEST_F(StatusTest, InProgressFollowsTheServiceState) {
  await(status->updateCLSStatus(CLS::inProgress, "indexing"));
  auto summary = await(status->getStatus());
  EXPECT_TRUE(summary.inProgress);
  EXPECT_EQ(summary.clsMessage, "indexing");
}

}  // namespace
}  // namespace tarvix
