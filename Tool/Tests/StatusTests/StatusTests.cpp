// The status actor: updates that change only on a difference, what they log, the user name kept
// outside the actor, the permission answer and the summary.
#include "Status/Status.h"

#include "Accessibility/AXTrust.h"
#include "Foundation/Bundle.h"
#include "Foundation/UserDefaults.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "TestSupport/BundleTree.h"
#include "TestSupport/TemporaryHome.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using std::string;
using Auth = AuthStatus::Status;
using CLS = CLSStatus::Status;

// Blocks until the task is done and hands back its result, so a test can call the actor's
// asynchronous methods as plain statements. Each update is complete before the next line runs,
// which the log order checked below depends on.
template <class T>
T await(Task<T> task) {
  return runOnMainUntilDone(std::move(task));
}

// Each test gets its own temporary home and its own Status, while the executor, logger, user
// defaults and main bundle are process-wide and are set up or reset around it. Tests change the
// actor through await, then look at its getters, at the static user name or at the log files below
// the home. Because home is declared first, it exists before SetUp runs and is removed last.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    Logger::resetForTesting();
    // The reset comes before the verbose flag is written; in the other order it would wipe the
    // flag again.
    UserDefaults::resetForTesting();
    set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
  }
  void TearDown() override {
    // Undoes trustThisProcess, so that the next test does not start out as the service.
    Bundle::setMainForTesting(std::nullopt);
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
  }

  /// Makes the test process the service, granted the Accessibility API.
  void trustThisProcess() {
    // Both steps belong together: the bundle gives the process its identity, and the grant below
    // is made to an identifier, not to a process.
    Bundle::setMainForTesting(bundles.bundle(testing::BundleKind::service));
    AXTrustList::grant("com.orvan.tarvix.xpcservice");
  }

  // Returns what follows the "  Service: " marker on each log line, skipping lines without it.
  // Lines of one file keep their order, but the order in which a directory lists its files is
  // unspecified.
  std::vector<string> serviceLogLines() const {
    // Lines still waiting in the logger would otherwise be absent from the files read below.
    Logger::flush();
    std::vector<string> lines;
    // With an error code, a folder that does not exist yields an empty range instead of an
    // exception, so a test that logged nothing gets an empty vector.
    std::error_code error;
    for (const auto& folder : fs::directory_iterator(home.path() / ".tarvixforxcode", error)) {
      for (const auto& file : fs::directory_iterator(folder.path(), error)) {
        std::ifstream stream(file.path());
        for (string line; std::getline(stream, line);) {
          // The marker is 11 characters long: two spaces, the eight of "Service:" and one more
          // space. Adding 11 to its start therefore lands on the first character of the message.
          if (auto start = line.find("  Service: "); start != string::npos)
            lines.push_back(line.substr(start + 11));
        }
      }
    }
    return lines;
  }

  testing::TemporaryHome home;
  testing::BundleTree bundles;
  std::shared_ptr<Status> status = std::make_shared<Status>();
};

// Five updates leave three lines: the second granted and the second disabled equal the stored
// value and stay silent, while going from granted to notGranted is a change again.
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

TEST_F(StatusTest, ServiceAndAccountStatesAreStoredWhole) {
  await(status->updateCLSStatus(CLS::warning, "slow"));
  // The status is the same and only the text differs, yet the new text must be stored; comparing
  // the status alone would leave "slow" in place.
  await(status->updateCLSStatus(CLS::warning, "slower"));
  EXPECT_EQ(await(status->getCLSStatus()), (CLSStatus{CLS::warning, "slower"}));

  await(status->updateAuthStatus(Auth::loggedIn, "ada", std::nullopt));
  EXPECT_EQ(await(status->getAuthStatus()), Auth::loggedIn);
  EXPECT_EQ(Status::currentUser(), "ada");
  EXPECT_TRUE(serviceLogLines().empty());  // neither is logged
}

TEST_F(StatusTest, TheUserNameFollowsEveryAuthUpdate) {
  await(status->updateAuthStatus(Auth::loggedIn, "ada", std::nullopt));
  // An update equal to the last one must not lose the name.
  await(status->updateAuthStatus(Auth::loggedIn, "ada", std::nullopt));
  EXPECT_EQ(Status::currentUser(), "ada");
  // Another instance's update moves the process-wide name too.
  await(std::make_shared<Status>()->updateAuthStatus(Auth::unknown, std::nullopt, std::nullopt));
  EXPECT_EQ(Status::currentUser(), std::nullopt);
}

TEST_F(StatusTest, WithoutXcodeATrustedProcessHasTheAccessibilityAPI) {
  await(status->updateAXStatus(ObservedAXStatus::notGranted));
  EXPECT_EQ(await(status->getAXStatus()), ObservedAXStatus::notGranted);  // not trusted
  trustThisProcess();
  // No update lies between the two reads, so the answer is worked out when asked for: the trust of
  // the process outranks the stored notGranted.
  EXPECT_EQ(await(status->getAXStatus()), ObservedAXStatus::granted);
  auto summary = await(status->getStatus());
  // The extension and the login are still unknown here. Unknown is therefore no reason for a
  // warning icon; only definite bad values are.
  EXPECT_EQ(summary.icon, Status::okIcon);
  EXPECT_EQ(summary.message, std::nullopt);
  EXPECT_EQ(summary.url, std::nullopt);
}

// Before any update the text also suggests a restart, unlike the text for a definite notGranted in
// the table below. The whole response is compared, so a change to any field shows up here.
TEST_F(StatusTest, AFreshStatusWithoutTheAccessibilityAPI) {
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

TEST_F(StatusTest, TheSummaryPicksTheFirstIconThatApplies) {
  // The fields from auth to ax are fed to the actor, those from icon on are expected back, and
  // name only labels a failure.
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
  // A service state counts only with a message. {inactive, "paused"} decides the icon before the
  // extension is looked at and gives MenuBarInactiveIcon, whereas {inactive, ""} is passed over
  // and the disabled extension gives MenuBarWarningIcon.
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
    // A new actor for each row keeps the stored values of one row out of the next.
    auto fresh = std::make_shared<Status>();
    // The name passed in is "ada" in every row, so its absence in the notLoggedIn row is due to
    // the login state and not to the input.
    await(fresh->updateAuthStatus(testCase.auth, "ada", std::nullopt));
    await(fresh->updateCLSStatus(testCase.cls.status, testCase.cls.message));
    await(fresh->updateExtensionStatus(testCase.extension));
    await(fresh->updateAXStatus(testCase.ax));
    auto summary = await(fresh->getStatus());
    EXPECT_EQ(summary.icon.name, testCase.icon) << testCase.name;
    EXPECT_EQ(summary.userName, testCase.userName) << testCase.name;
    EXPECT_EQ(summary.message, testCase.message) << testCase.name;
    // The link goes with the message: both are present in the accessibility row and absent in the
    // others.
    EXPECT_EQ(summary.url.has_value(), testCase.message.has_value()) << testCase.name;
    // The service text, extension and login states are reported as stored, even when something
    // else decided the icon.
    EXPECT_EQ(summary.clsMessage, testCase.cls.message) << testCase.name;
    EXPECT_EQ(summary.extensionStatus, testCase.extension) << testCase.name;
    EXPECT_EQ(summary.authStatus, testCase.auth) << testCase.name;
  }
}

// The flag has no update method of its own in these tests; it is derived from the service state,
// whose text is passed on as well.
TEST_F(StatusTest, InProgressFollowsTheServiceState) {
  await(status->updateCLSStatus(CLS::inProgress, "indexing"));
  auto summary = await(status->getStatus());
  EXPECT_TRUE(summary.inProgress);
  EXPECT_EQ(summary.clsMessage, "indexing");
}

}  // namespace
}  // namespace tarvix
