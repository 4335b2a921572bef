// The guide's account fields, observers and service reset, without a display.
#include "HostApp/GuideModel.h"

#include "Account/UserService.h"
#include "HostAppFixture.h"
#include "LaunchAgentManager/LaunchAgentManager.h"

namespace tarvix {
namespace {

using Keys = UserDefaultPreferenceKeys;

class FakeUserService final : public UserService {
 public:
  int logins = 0;
  bool failLogin = false;
  std::optional<std::string> endpoint;
  bool enabled = false;

  Task<bool> login() override { return run(this); }
  bool vpcEnabled() const override { return enabled; }
  std::optional<std::string> vpcEndpoint() const override { return endpoint; }

 private:
  // login() hands over this coroutine, so the throw happens in the task's body. The count goes up
  // before the throw, so a failed login is counted too; the tests wait on that count.
  static Task<bool> run(FakeUserService* self) {
    ++self->logins;
    if (self->failLogin) throw std::runtime_error("offline");
    co_return true;
  }
};

// The future is taken by value so that it lives in the coroutine's frame; a reference to the
// caller's temporary would dangle once the coroutine suspends.
Task<void> awaitFuture(Future<void> future) {
  co_await future;
}

// Runs the real GuideModel and ServiceStateChecker over recorded actions and fixed probes. The
// lambdas capture the fixture and the guide gets a raw pointer to its account, so a guide must end
// before the fixture does; the tests keep theirs as locals.
class GuideModelTest : public testing::HostAppFixture {
 protected:
  void SetUp() override {
    HostAppFixture::SetUp();
    ServiceStateProbes probes;
    // Counts the checks that reach this probe, which tells a reset followed by a check from one
    // without.
    probes.agentReady = [this] {
      ++checks;
      return false;
    };
    probes.extensionState = []() -> Task<std::string> { co_return "+"; };
    probes.serviceRunning = [] { return true; };
    checker = std::make_shared<ServiceStateChecker>(probes);
  }

  // Guides made in one test share the checker, so a status set on it beforehand is the one the
  // guide starts from.
  std::shared_ptr<GuideModel> makeGuide() {
    GuideActions actions;
    actions.openURL = [this](const std::string& url) { opened.push_back(url); };
    actions.openExtensionsPreferences = [this] { opened.push_back("extensions"); };
    actions.restartXcode = [this] { opened.push_back("restart"); };
    // A plain lambda that returns a coroutine's task: the attempt is counted at the call, also
    // when it then fails, and no coroutine frame depends on the lambda's captures.
    actions.resetLaunchAgent = [this]() -> Task<void> {
      ++resets;
      if (resetError) return failWith(*resetError);
      return awaitFuture(resetGate.future());
    };
    actions.userService = &account;
    return GuideModel::make(checker, actions);
  }
  // The unreachable co_return makes this a coroutine. Without it the exception would leave at the
  // call itself instead of from the task's body.
  static Task<void> failWith(std::string text) {
    throw LaunchAgentManager::E(text);
    co_return;
  }
  // Until this is called a reset without an error stays pending, so a test can look at the state
  // in between.
  void releaseReset() { resetGate.setValue(); }

  FakeUserService account;
  std::shared_ptr<ServiceStateChecker> checker;
  // One log for addresses, the extensions pane and the Xcode restart, in call order.
  std::vector<std::string> opened;
  // Read when the reset is called: set, the reset fails with this text; unset, it waits for
  // resetGate.
  std::optional<std::string> resetError;
  Promise<void> resetGate;
  int resets = 0;
  int checks = 0;
};

TEST_F(GuideModelTest, TheFieldsFollowThePlatform) {
  EXPECT_EQ(GuideModel::usernameLabel(), "用户名：");
  EXPECT_TRUE(GuideModel::showsAccountFields());
  EXPECT_FALSE(GuideModel::endPointEditable());
  AppConfig::setPlatform(AppConfig::PlatformType::poc);
  EXPECT_TRUE(GuideModel::endPointEditable());
  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  EXPECT_EQ(GuideModel::usernameLabel(), "用户名( Orvan邮箱前缀）:");
  EXPECT_FALSE(GuideModel::showsAccountFields());
}

TEST_F(GuideModelTest, AppearLoadsTheStoredValues) {
  set(defaults(), std::string("alice"), &Keys::username);
  set(defaults(), std::string("key-1"), &Keys::license);
  set(defaults(), std::string("https://vpc.example"), &Keys::serverEndpointPrefix);
  auto guide = makeGuide();
  guide->appear();
  EXPECT_EQ(guide->username.get(), "alice");
  EXPECT_EQ(guide->account->license.get(), "key-1");
  EXPECT_EQ(guide->account->endPoint.get(), "https://vpc.example");
}

TEST_F(GuideModelTest, EnterInTheUserNameFieldWritesOnlyAChange) {
  set(defaults(), std::string("alice"), &Keys::username);
  auto guide = makeGuide();
  guide->appear();
  // Reading the value back could not tell an equal rewrite from no write, so the test compares the
  // identity of the suite's file.
  const auto identity = suiteFileIdentity();
  guide->submitUsername();
  EXPECT_EQ(suiteFileIdentity(), identity);
  // The name is stored as typed: outer spaces, quotes and dashes all survive, unlike the key,
  // which is trimmed.
  guide->username = std::string(" bob \"x\" -- ");
  guide->submitUsername();
  EXPECT_EQ(value(defaults(), &Keys::username), " bob \"x\" -- ");
}

TEST_F(GuideModelTest, OnSaaSTheKeyIsTrimmedTheAddressClearedAndTheAccountRefreshed) {
  struct Case {
    std::string typed;
    std::string stored;
  };
  // A key of blanks alone becomes empty and still refreshes the account. The old address is stored
  // anew for each case, because the submit before it cleared it.
  for (const auto& [typed, stored] : std::vector<Case>{{"  k\t", "k"}, {" \t ", ""}, {"k2", "k2"}}) {
    set(defaults(), std::string("https://old.example"), &Keys::serverEndpointPrefix);
    auto guide = makeGuide();
    guide->appear();
    const int before = account.logins;
    guide->account->license = typed;
    guide->submitLicense();
    // These four are read before the main executor runs again, so trimming, storing and clearing
    // must be finished when submitLicense returns, without waiting for the login.
    EXPECT_EQ(guide->account->license.get(), stored) << typed;
    EXPECT_EQ(value(defaults(), &Keys::license), stored) << typed;
    EXPECT_EQ(guide->account->endPoint.get(), "") << typed;
    EXPECT_EQ(value(defaults(), &Keys::serverEndpointPrefix), "") << typed;
    ASSERT_TRUE(runMainUntil([&] { return account.logins == before + 1; })) << typed;
  }
  // The key is written on every Enter, also when it is unchanged.
  auto guide = makeGuide();
  guide->appear();
  // The loop left "k2" stored and appear() loaded it, so this Enter submits an equal key.
  const auto identity = suiteFileIdentity();
  guide->submitLicense();
  EXPECT_NE(suiteFileIdentity(), identity);
}

TEST_F(GuideModelTest, ARefreshedPrivateDeploymentShowsInTheAddressField) {
  account.enabled = true;
  account.endpoint = "https://vpc.example";
  auto guide = makeGuide();
  guide->account->license = std::string("key");
  guide->submitLicense();
  ASSERT_TRUE(runMainUntil([&] { return guide->account->endPoint.get() == "https://vpc.example"; }));
  EXPECT_EQ(value(defaults(), &Keys::serverEndpointPrefix), "https://vpc.example");

  // A failed refresh stores and shows nothing.
  account.failLogin = true;
  guide->submitLicense();
  // One login from the first submit and one from this. The count rises before the throw, so the
  // pending work is run afterwards to let the failure be handled.
  ASSERT_TRUE(runMainUntil([&] { return account.logins == 2; }));
  MainExecutor::shared()->runPending();
  // The submit cleared the address before the login. The account still offers its endpoint, so a
  // refresh that went on after the failure would have stored it again.
  EXPECT_EQ(value(defaults(), &Keys::serverEndpointPrefix), "");
}

TEST_F(GuideModelTest, OnPocOnlyAnHTTPAddressOrNoneIsStored) {
  AppConfig::setPlatform(AppConfig::PlatformType::poc);
  set(defaults(), std::string("http://kept.example"), &Keys::serverEndpointPrefix);
  auto guide = makeGuide();
  guide->appear();
  // The scheme is matched in lower case, and an address without a scheme is refused as well.
  for (const auto* refused : {"HTTPS://caps.example", "ftp://files.example", "ftp:", "example.com"}) {
    guide->account->endPoint = std::string(refused);
    guide->account->license = std::string(" key ");
    // The identity covers the whole suite, so a refused address also keeps the key typed beside it
    // from being stored.
    const auto identity = suiteFileIdentity();
    guide->submitEndPoint();
    EXPECT_EQ(suiteFileIdentity(), identity) << refused;
    EXPECT_EQ(guide->account->endPoint.get(), refused) << refused;
  }
  // An equal address is not written again; the trimmed key is stored.
  guide->account->endPoint = std::string(" http://kept.example\t");
  // With an empty key there is nothing to store beside the equal address, so the file must stay as
  // it is.
  guide->account->license = std::string("");
  auto identity = suiteFileIdentity();
  guide->submitEndPoint();
  EXPECT_EQ(suiteFileIdentity(), identity);
  EXPECT_EQ(guide->account->endPoint.get(), "http://kept.example");

  guide->account->license = std::string(" key\t");
  guide->submitEndPoint();
  EXPECT_EQ(value(defaults(), &Keys::license), "key");

  guide->account->endPoint = std::string("");
  guide->submitEndPoint();
  EXPECT_EQ(value(defaults(), &Keys::serverEndpointPrefix), "");
  guide->account->endPoint = std::string("https://poc.example");
  guide->submitEndPoint();
  EXPECT_EQ(value(defaults(), &Keys::serverEndpointPrefix), "https://poc.example");

  // On poc the key's Enter stores it, empty or not, and refreshes nothing.
  guide->account->license = std::string("\t");
  // "key" was stored above, so reading back an empty string proves the overwrite.
  guide->submitLicense();
  EXPECT_EQ(value(defaults(), &Keys::license), "");
  EXPECT_EQ(account.logins, 0);
}

TEST_F(GuideModelTest, TheObserversFollowChangesMadeElsewhere) {
  auto guide = makeGuide();
  set(defaults(), std::string("from-settings"), &Keys::license);
  set(defaults(), std::string("https://elsewhere.example"), &Keys::serverEndpointPrefix);
  ASSERT_TRUE(runMainUntil([&] {
    return guide->account->license.get() == "from-settings" &&
           guide->account->endPoint.get() == "https://elsewhere.example";
  }));
  // The user name has no observer: it shows the next time the form is shown.
  set(defaults(), std::string("carol"), &Keys::username);
  // Pending work is run first; otherwise the name could be empty merely because no notification
  // had been delivered yet.
  MainExecutor::shared()->runPending();
  EXPECT_EQ(guide->username.get(), "");
  guide->appear();
  EXPECT_EQ(guide->username.get(), "carol");
}

TEST_F(GuideModelTest, TheResetShowsItsAlertWhenItHasEndedAndThenChecks) {
  auto guide = makeGuide();
  auto reset = guide->resetService();
  MainExecutor::shared()->runPending();
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(guide->showAlert.get());
  // The status already reads unavailable while the reset is still waiting on the gate.
  EXPECT_EQ(checker->statusPromt.get(), "不可用");
  EXPECT_EQ(checker->statusColor.get(), statusRed());

  releaseReset();
  ASSERT_TRUE(runMainUntil([&] { return reset.isDone(); }));
  EXPECT_TRUE(guide->showAlert.get());
  EXPECT_EQ(guide->alertTitle.get(), "提示");
  EXPECT_EQ(guide->alertMsg.get(), "重置成功！");
  EXPECT_EQ(checks, 1);
}

TEST_F(GuideModelTest, AFailedResetShowsItsErrorRunsNoCheckAndKeepsUnavailable) {
  resetError = "Load failed: 5: Input/output error\n";
  // Starts from ready and green, so the red at the end must come from the reset and not from the
  // initial state.
  checker->statusPromt = std::string("运行正常");
  checker->statusColor = statusGreen();
  auto guide = makeGuide();
  // Restarting Xcode goes through the same service reset, so the reset's error ends up in this
  // alert, unchanged down to its line break.
  auto reset = guide->restartXcode();
  ASSERT_TRUE(runMainUntil([&] { return reset.isDone(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"restart"});
  EXPECT_TRUE(guide->showAlert.get());
  EXPECT_EQ(guide->alertMsg.get(), "Load failed: 5: Input/output error\n");
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(checker->statusPromt.get(), "不可用");
  EXPECT_EQ(checker->statusColor.get(), statusRed());
}

TEST_F(GuideModelTest, TheSettingsButtonsOpenTheirPanes) {
  auto guide = makeGuide();
  guide->openAccessibilitySettings();
  guide->openExtensionsSettings();
  EXPECT_EQ(opened, (std::vector<std::string>{
                        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
                        "extensions"}));
}

TEST(TrimmingSpacesAndTabs, LeavesLineBreaks) {
  EXPECT_EQ(trimmingSpacesAndTabs("  k\t"), "k");
  EXPECT_EQ(trimmingSpacesAndTabs(" \t "), "");
  // Trimming stops at the first other character, so the last line break also protects the space
  // before it.
  EXPECT_EQ(trimmingSpacesAndTabs("\nk \n"), "\nk \n");
}

}  // namespace
}  // namespace tarvix
