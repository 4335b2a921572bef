// The settings tab's working copies, the agent overlay's state, the main window's content and the
// start-up action, without a display.
#include "HostApp/AgentLoadingModel.h"
#include "HostApp/ContentModel.h"
#include "HostApp/KeyBindings.h"
#include "HostApp/UserSettings.h"
#include "HostAppFixture.h"
#include "Launchd/Launchd.h"

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Keys = UserDefaultPreferenceKeys;

// Tests the host app's models and start-up action by calling them directly and reading their
// state, the stored defaults and the calls recorded by fakes. The shared fixture starts each test
// on the saas platform, so a test that needs another one sets it itself. Callbacks append to
// vectors or raise counters, and work handed to the main executor is run before those are
// examined. ContentTest also puts a folder of its own scripts at the front of PATH, which lets the
// real process-running code work against a fake git.
class SettingsTest : public testing::HostAppFixture {
 protected:
  GeneralSettingsModel makeModel() {
    return GeneralSettingsModel({.refreshTelemetry =
                                     [this] {
                                       // The store is written first, so the refresh sees the new value.
                                       refreshedDebounce.push_back(
                                           value(defaults(), &Keys::realtimeSuggestionDebounce));
                                     },
                                 .setUpdaterAuto = [this](bool flag) { return send(this, flag); }});
  }
  // The flag is recorded when the task's body runs, so tests run the executor's pending work
  // before they look at handedOver.
  static Task<void> send(SettingsTest* self, bool flag) {
    self->handedOver.push_back(flag);
    co_return;
  }
  // One entry for each refresh, holding the delay in seconds as the store had it at that moment.
  std::vector<double> refreshedDebounce;
  std::vector<bool> handedOver;
};

TEST_F(SettingsTest, AnEmptySuiteShowsTheDefaults) {
  // The verbose-log setting is loaded on the internal platform only, so its default is checked
  // there.
  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  auto model = makeModel();
  model.appear();
  EXPECT_EQ(model.realtimeSuggestionDebounce, 200);
  EXPECT_EQ(model.debounceLabel(), "(当前200ms)");
  EXPECT_TRUE(model.realtimeSuggestionToggle);
  EXPECT_TRUE(model.suggestionEnabledNeighborSnippets);
  EXPECT_TRUE(model.enableWidgetMenuPopover);
  EXPECT_FALSE(model.acceptSuggestionWithAccessibilityAPI);
  EXPECT_TRUE(model.automaticallyCheckForUpdate);
  EXPECT_EQ(model.settings.chatPanelDefaultLocationType.get(),
            ChatPanelDefaultLocationType::xcodeInsideRight);
  EXPECT_FALSE(model.settings.chatPanelAlwaysFloatOnTop.get());
  EXPECT_TRUE(model.closeChatPanelAfterApply);
  EXPECT_EQ(model.settings.chatMaxMessageCount.get(), 6);
  EXPECT_FALSE(model.tarvixVerboseLog);
  EXPECT_TRUE(GeneralSettingsModel::showsVerboseLog());
  EXPECT_TRUE(GeneralSettingsModel::showsAutomaticUpdateSwitch());
}

TEST_F(SettingsTest, TheDelayIsStoredInSecondsAndShownInMilliseconds) {
  auto model = makeModel();
  model.appear();
  // The model works in milliseconds and the store in seconds: 350 is saved as 0.35, and the
  // refresh already reads that new value.
  model.setRealtimeSuggestionDebounce(350);
  EXPECT_EQ(value(defaults(), &Keys::realtimeSuggestionDebounce), 0.35);
  EXPECT_EQ(refreshedDebounce, std::vector<double>{0.35});
  EXPECT_EQ(model.debounceLabel(), "(当前350ms)");

  // Written straight to the store, past the model, so the model learns of it only at the next
  // appear(): 0.125 s becomes 125 ms.
  defaults().set("RealtimeSuggestionDebounce", 0.125);
  model.appear();
  EXPECT_EQ(model.realtimeSuggestionDebounce, 125);
  EXPECT_EQ(model.debounceLabel(), "(当前125ms)");

  model.setRealtimeSuggestionToggle(false);
  EXPECT_EQ(defaults().object("RealtimeSuggestionToggle"), PropertyList(false));
  // The two refreshes come from setting the delay and from the toggle. Neither the direct write to
  // the store nor appear() causes one.
  EXPECT_EQ(refreshedDebounce.size(), 2u);
}

TEST_F(SettingsTest, ThePickersStoreTheirRawValues) {
  auto model = makeModel();
  // The raw value itself is what ends up in the store, so changing an option's raw value means
  // that settings saved earlier no longer match it.
  model.settings.chatPanelDefaultLocationType.set(kChatPanelLocationOptions[2].value);
  EXPECT_EQ(defaults().object("ChatPanelDefaultLocation"), PropertyList("xcdoeOutsideRight"));
  // "No Limit" has no special form in the store; it is saved as the integer 0.
  model.settings.chatMaxMessageCount.set(kMessageCountOptions[0].value);
  EXPECT_EQ(defaults().object("ChatMaxMessageCount"), PropertyList(std::int64_t{0}));
  EXPECT_STREQ(kMessageCountOptions[0].title, "No Limit");
}

TEST_F(SettingsTest, TheUpdateFlagIsHandedOverOnEveryAppearanceAndChangeEvenOnPoc) {
  AppConfig::setPlatform(AppConfig::PlatformType::poc);
  defaults().set("AutomaticallyCheckForUpdate", false);
  auto model = makeModel();
  // The stored false is handed over even though this platform hides the switch: hiding the control
  // does not stop the setting from applying.
  model.appear();
  MainExecutor::shared()->runPending();
  EXPECT_EQ(handedOver, std::vector<bool>{false});
  EXPECT_FALSE(GeneralSettingsModel::showsAutomaticUpdateSwitch());
  EXPECT_FALSE(GeneralSettingsModel::showsVerboseLog());

  AppConfig::setPlatform(AppConfig::PlatformType::saas);
  // A change does two things, storing the flag and handing it over, and both are checked below.
  model.setAutomaticallyCheckForUpdate(true);
  MainExecutor::shared()->runPending();
  EXPECT_EQ(handedOver, (std::vector<bool>{false, true}));
  EXPECT_EQ(defaults().object("AutomaticallyCheckForUpdate"), PropertyList(true));
}

TEST_F(SettingsTest, VerboseLogLoadsOnInternalOnly) {
  defaults().set("TarvixVerboseLog", true);
  auto model = makeModel();
  model.appear();
  // The stored value is true, yet on saas the model leaves its copy at false. The same store gives
  // true once the platform is internal and the model appears again.
  EXPECT_FALSE(model.tarvixVerboseLog);
  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  model.appear();
  EXPECT_TRUE(model.tarvixVerboseLog);
  model.setTarvixVerboseLog(false);
  EXPECT_EQ(defaults().object("TarvixVerboseLog"), PropertyList(false));
}

// Stands in for the downloader by keeping the callbacks it is given, so that a test plays the
// download itself by calling progress and finish.
class FakeDownloader final : public AgentDownloader {
 public:
  bool isReady = false;
  int downloads = 0;
  int redownloads = 0;
  std::function<void(float)> progress;
  std::function<void(bool, const std::string&)> finish;

  // Does nothing because readiness is whatever the test puts in isReady.
  void checkAgentReady() override {}
  bool ready() const override { return isReady; }
  void setProgressCallBack(std::function<void(float)> callback) override { progress = std::move(callback); }
  void setFinishCallback(std::function<void(bool, const std::string&)> callback) override {
    finish = std::move(callback);
  }
  void downloadAgentIfNeeded() override {
    // Counts only requests made while the agent is missing, whereas redownloadAgent() counts every
    // call.
    if (!isReady) ++downloads;
  }
  void redownloadAgent() override { ++redownloads; }
};

class OverlayTest : public testing::HostAppFixture {
 protected:
  std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
  // Built from downloader, so it has to be declared after it.
  std::shared_ptr<AgentLoadingModel> model = std::make_shared<AgentLoadingModel>(downloader);

  // Progress comes from the download's own thread.
  void reportProgress(float fraction) {
    // join() guarantees that the callback has returned before the pending work is run, so the new
    // text is in place when this method ends. The model must have registered its callback by then:
    // calling an empty std::function would throw in the thread and end the process.
    std::thread([this, fraction] { downloader->progress(fraction); }).join();
    MainExecutor::shared()->runPending();
  }
};

TEST_F(OverlayTest, TheProgressTexts) {
  // The percentage is rounded and not clamped below: 0.456 gives 46 and -0.2 gives -20. The
  // finished text depends on the fraction and not on the rounded number, so 0.999 reads as 100%
  // but is still loading, while 1 and anything above it are done.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.456f, "Loading 46%..."},  {0, "Loading 0%..."}, {-0.2f, "Loading -20%..."},
      {0.999f, "Loading 100%..."}, {1, "完成"},          {1.5f, "完成"},
  };
  for (const auto& [fraction, text] : cases)
    EXPECT_EQ(AgentLoadingModel::progressText(fraction), text) << fraction;
  EXPECT_EQ(AgentLoadingModel::iconName("失败，点击重试！"), "arrow.circlepath");
  EXPECT_EQ(AgentLoadingModel::iconName("Loading 3%..."), "slowmo");
}

TEST_F(OverlayTest, AReadyAgentGivesNoOverlayAndNoDownload) {
  downloader->isReady = true;
  model->appear();
  EXPECT_TRUE(model->agentReady.get());
  EXPECT_EQ(downloader->downloads, 0);
  // With a ready agent a tap has no effect, so a working agent isn't downloaded again by accident.
  model->tap();
  EXPECT_EQ(downloader->redownloads, 0);
}

TEST_F(OverlayTest, ProgressReachesTheMainExecutorAndAFailureThenATapDownloadsAgain) {
  model->appear();
  EXPECT_FALSE(model->agentReady.get());
  EXPECT_EQ(model->loadProgress.get(), "");
  // Appearing without an agent starts the download by itself; the progress text stays empty until
  // the first report.
  EXPECT_EQ(downloader->downloads, 1);
  reportProgress(0.456f);
  EXPECT_EQ(model->loadProgress.get(), "Loading 46%...");
  reportProgress(1);
  EXPECT_EQ(model->loadProgress.get(), "完成");

  // Called on the thread bound to the main executor, and its effects are read straight away with
  // no pending work run in between.
  downloader->finish(false, "Agent完整性校验失败！");
  EXPECT_FALSE(model->agentReady.get());
  // The overlay shows a fixed text inviting a retry, while the downloader's own reason goes to
  // message.
  EXPECT_EQ(model->loadProgress.get(), "失败，点击重试！");
  EXPECT_EQ(model->message.get(), "Agent完整性校验失败！");

  model->tap();
  EXPECT_EQ(downloader->redownloads, 1);
  // The failed texts stay until the new download reports progress.
  EXPECT_EQ(model->loadProgress.get(), "失败，点击重试！");
  reportProgress(0.1f);
  EXPECT_EQ(model->loadProgress.get(), "Loading 10%...");
  downloader->finish(true, "加载成功！");
  EXPECT_TRUE(model->agentReady.get());
  // The text for success ends in an exclamation mark, unlike the "完成" that a progress of 1 gives,
  // so this shows that finish replaced it.
  EXPECT_EQ(model->loadProgress.get(), "完成！");
}

class ContentTest : public testing::HostAppFixture {
 protected:
  void SetUp() override {
    // The base has to go first: it binds the executor, installs the bundle and clears the defaults
    // that the rest relies on.
    HostAppFixture::SetUp();
    ServiceStateProbes probes;
    // Each check asks this once, so the counter equals the number of checks run. Answering false
    // also means that no service client is needed.
    probes.agentReady = [this] {
      ++checks;
      return false;
    };
    probes.extensionState = []() -> Task<std::string> { co_return "+"; };
    probes.serviceRunning = [] { return false; };
    checker = std::make_shared<ServiceStateChecker>(probes);
    fs::create_directories(bin);
    // Ignores its arguments and prints FAKE_GIT_NAME without adding a newline, so a test controls
    // exactly which spaces and line ends the model receives.
    std::ofstream(bin / "git") << "#!/bin/sh\nprintf '%s' \"$FAKE_GIT_NAME\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    // PATH must be set in the environment, since a string can't be made from a null pointer. The
    // test's folder then goes in front of the old value, so its git is found before any installed
    // one.
    previousPath = ::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + previousPath).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", previousPath.c_str(), 1);
    ::unsetenv("FAKE_GIT_NAME");
    // Runs last, mirroring SetUp, because it executes work still pending and then takes the bundle
    // away.
    HostAppFixture::TearDown();
  }

  std::shared_ptr<ContentModel> makeContent() {
    ContentActions actions;
    actions.serviceStatusNotifications = [this]() -> Task<ChannelReceiver<Notification>> {
      return subscribe(this);
    };
    actions.checkForUpdates = [] {};
    return std::make_shared<ContentModel>(checker, std::make_shared<AgentLoadingModel>(downloader), actions);
  }
  static Task<ChannelReceiver<Notification>> subscribe(ContentTest* self) {
    auto [sender, receiver] = makeChannel<Notification>();
    // The sender is kept so that the test can broadcast. Until this has run, notifications is a
    // default sender not connected to the model's receiver, which is why tests wait for
    // subscribed.
    self->notifications = std::move(sender);
    self->subscribed = true;
    co_return std::move(receiver);
  }

  fs::path bin = home.path() / "bin";
  std::string previousPath;
  std::shared_ptr<ServiceStateChecker> checker;
  std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
  ChannelSender<Notification> notifications;
  int checks = 0;
  bool subscribed = false;
};

TEST_F(ContentTest, GitFillsAnEmptyUserNameOnInternalOnly) {
  ::setenv("FAKE_GIT_NAME", "  Dana Developer\n", 1);
  ContentModel::fillUsernameFromGit();
  // The fake git has a name to offer, but on saas the empty user name is left as it is.
  EXPECT_EQ(value(defaults(), &Keys::username), "");

  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  ContentModel::fillUsernameFromGit();
  // Surrounding white space is removed: the two leading spaces and the line end are gone, while
  // the space inside the name stays.
  EXPECT_EQ(value(defaults(), &Keys::username), "Dana Developer");
  ::setenv("FAKE_GIT_NAME", "Someone Else", 1);
  ContentModel::fillUsernameFromGit();
  // A name already stored wins over git's, so a later run can't overwrite what the user has.
  EXPECT_EQ(value(defaults(), &Keys::username), "Dana Developer");
}

TEST_F(ContentTest, TheHelpLinkAndTheUpdateButtonFollowThePlatform) {
  EXPECT_FALSE(ContentModel::showsHelpLink());
  EXPECT_TRUE(ContentModel::showsUpdateButton());
  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  EXPECT_TRUE(ContentModel::showsHelpLink());
  AppConfig::setPlatform(AppConfig::PlatformType::poc);
  // The two controls are independent: saas shows only the update button, and poc shows neither.
  EXPECT_FALSE(ContentModel::showsHelpLink());
  EXPECT_FALSE(ContentModel::showsUpdateButton());
  EXPECT_EQ(ContentModel::versionTitle(), "Tarvix_for_Xcode 1.0.0");
  EXPECT_EQ(tabBarItems().size(), 2u);
  EXPECT_EQ(tabBarItems()[1], (TabBarItem{1, "设置", "gearshape"}));
}

TEST_F(ContentTest, TheStatusTaskChecksOnceThenOncePerBroadcast) {
  auto content = makeContent();
  content->appear();
  content->appear();  // only the first showing starts the work
  // Both conditions matter: the first check must be counted and the channel must exist, or the
  // broadcasts below would not reach the task.
  ASSERT_TRUE(runMainUntil([&] { return checks == 1 && subscribed; }));
  EXPECT_EQ(downloader->downloads, 1);
  notifications.send(Notification{"com.wendrel.app.serviceStatusDidChange", {}, {}});
  notifications.send(Notification{"com.wendrel.app.serviceStatusDidChange", {}, {}});
  // One check at the start and one for each of the two broadcasts make three, so broadcasts sent
  // back to back are not merged.
  ASSERT_TRUE(runMainUntil([&] { return checks == 3; }));
  // Closing the channel is what lets the task end; until then it waits for the next broadcast.
  notifications.finish();
  ASSERT_TRUE(runMainUntil([&] { return content->statusTask().isDone(); }));
}

TEST_F(ContentTest, TheStartUpActionInstallsTheAgentThenRunsTheKeyBindingStep) {
  // A launchctl that fails until the test says otherwise.
  const auto launchctl = bin / "launchctl";
  // Prints a message and fails, so the start-up action has a failure to report.
  std::ofstream(launchctl) << "#!/bin/sh\nprintf 'refused'\nexit 1\n";
  fs::permissions(launchctl, fs::perms::owner_all);
  launchd::setLaunchctlPath(launchctl);
  fs::create_directories(KeyBindings::keyBindingsPath().parent_path());
  // Holds one matching command without a shortcut. Whether the shortcut appears later tells if the
  // key-binding step was reached.
  PropertyList(PropertyListDictionary{
                   {"Menu Key Bindings",
                    PropertyListDictionary{{"Key Bindings", PropertyListArray{PropertyListDictionary{
                                                                {"CommandID",
                                                                 "com.orvan.tarvix.editor.Tarvix."
                                                                 "AcceptSuggestionCommand"}}}}}}})
      .writeFile(KeyBindings::keyBindingsPath(), PropertyListFormat::binary);

  ::testing::internal::CaptureStdout();
  auto failed = runStartUpAction();
  ASSERT_TRUE(runMainUntil([&] { return failed.isDone(); }));
  // The failing program's output is passed on with a line end added, as the script prints none
  // itself.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "refused\n");
  EXPECT_EQ(defaults().object("RealtimeSuggestionToggle"), PropertyList(true));  // defaults were written
  // The shortcut is still missing, so a failed install stops the action before the key bindings,
  // although the defaults had been written by then.
  EXPECT_TRUE(PropertyList::readFile(KeyBindings::keyBindingsPath())
                  .find("Menu Key Bindings")
                  ->find("Key Bindings")
                  ->get<PropertyListArray>()
                  ->at(0)
                  .find("Keyboard Shortcut") == nullptr);

  // Truncating rewrites the same file and keeps its permissions, so the script needs no second
  // call to make it executable.
  std::ofstream(launchctl, std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  // The action can be run again in the same process, and this time it goes on to the key-binding
  // step.
  auto installed = runStartUpAction();
  ASSERT_TRUE(runMainUntil([&] { return installed.isDone(); }));
  EXPECT_EQ(*PropertyList::readFile(KeyBindings::keyBindingsPath())
                 .find("Menu Key Bindings")
                 ->find("Key Bindings")
                 ->get<PropertyListArray>()
                 ->at(0)
                 .find("Keyboard Shortcut")
                 ->get<std::string>(),
            "^@\n");
  // The path is not held by the fixture, so it is put back for the tests that follow.
  launchd::setLaunchctlPath(std::nullopt);
}

}  // namespace
}  // namespace tarvix
