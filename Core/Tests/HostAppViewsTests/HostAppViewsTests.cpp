// The host app's views drawn offscreen: what the guide, the settings tab and the overlay show and do,
// with PNG snapshots written beside the test for a person to look at.
#include "HostAppViews/HostAppViews.h"

#include "AppConfig/AppConfig.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/Bundle.h"
#include "Foundation/UserDefaults.h"
#include "Preferences/UserDefaultsStore.h"
#include "QtTesting/QtTestApplication.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSlider>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

namespace tarvix {
namespace {

using Keys = UserDefaultPreferenceKeys;

// Writes the grabbed image as a PNG under the current working directory, so the folder depends on
// where the test is started and a repeated name overwrites the earlier picture. A save that fails
// is recorded as a test failure, but the image is still returned.
QImage snapshot(QWidget& view, const std::string& name) {
  view.ensurePolished();
  // Qt sets WA_Resized once a widget has been given a size, so a test's resize(760, 720) survives
  // here and only a view that was never sized takes its size hint.
  if (!view.testAttribute(Qt::WA_Resized)) view.adjustSize();
  QImage image = view.grab().toImage();
  auto folder = std::filesystem::current_path() / "HostAppViewsSnapshots";
  std::filesystem::create_directories(folder);
  auto path = folder / (name + ".png");
  EXPECT_TRUE(image.save(QString::fromStdString(path.string()))) << path;
  std::cout << "snapshot: " << path.string() << std::endl;
  return image;
}

// Searches all descendants by type and object name. A missing part is recorded as a failure and
// comes back as null, so callers that use the pointer at once rely on the name being there. Tests
// that expect a part to be absent call findChild themselves, since this helper would fail them.
template <class Widget>
Widget* part(const QWidget& view, const char* name) {
  auto* found = view.findChild<Widget*>(name);
  EXPECT_TRUE(found) << name;
  return found;
}

// Types as a user does, key by key, then presses Enter.
void type(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  for (const auto& character : text) {
    // The key code is 0 because QLineEdit inserts the text an event carries, which lets any
    // character be sent without mapping it to a key.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(character));
    QApplication::sendEvent(edit, &press);
  }
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(edit, &enter);
}

// Keeps the callbacks it is given so that a test can play the download by calling progress or
// finish at the moment it chooses. Both are empty until something registers them, and calling an
// empty std::function throws. A retry is only counted, so it reports nothing back by itself.
class FakeDownloader final : public AgentDownloader {
 public:
  bool isReady = false;
  int redownloads = 0;
  std::function<void(float)> progress;
  std::function<void(bool, const std::string&)> finish;
  void checkAgentReady() override {}
  bool ready() const override { return isReady; }
  void setProgressCallBack(std::function<void(float)> callback) override { progress = std::move(callback); }
  void setFinishCallback(std::function<void(bool, const std::string&)> callback) override {
    finish = std::move(callback);
  }
  void downloadAgentIfNeeded() override {}
  void redownloadAgent() override { ++redownloads; }
};

class HostAppViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests pump queued work on their own thread with runPending and runUntil, so the executor
    // has to belong to that thread before a model is made.
    MainExecutor::shared()->bindToCurrentThread();
    Bundle::setMainForTesting(tree.bundle(testing::BundleKind::host));
    // The settings test expects untouched values, such as 200 ms and "6 Messages", so nothing an
    // earlier test stored may be left.
    UserDefaults::resetForTesting();
    // The platform is process-wide. The expectations below describe the views on saas, and
    // TearDown puts internal back for whatever runs next.
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    // Fixed answers for the checker: the service runs and the extension says "+", but the agent is
    // not ready. The overlay test reads the status "不可用" under these answers.
    ServiceStateProbes probes;
    probes.agentReady = [] { return false; };
    probes.extensionState = []() -> Task<std::string> { co_return "+"; };
    probes.serviceRunning = [] { return true; };
    checker = std::make_shared<ServiceStateChecker>(probes);
  }
  void TearDown() override {
    // Work still queued is run first, while the test's bundle, defaults and platform are in place.
    MainExecutor::shared()->runPending();
    UserDefaults::resetForTesting();
    Bundle::setMainForTesting(std::nullopt);
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }

  std::shared_ptr<GuideModel> makeGuide() {
    GuideActions actions;
    actions.openURL = [](const std::string&) {};
    actions.openExtensionsPreferences = [] {};
    actions.restartXcode = [] {};
    actions.resetLaunchAgent = []() -> Task<void> {
      throw std::runtime_error("Load failed: 5: Input/output error");
      // Never reached, but the keyword makes the lambda a coroutine. The exception is therefore
      // kept in the Task and comes out where it is awaited, instead of being thrown by the call
      // that creates it.
      co_return;
    };
    return GuideModel::make(checker, actions);
  }
  std::shared_ptr<GeneralSettingsModel> makeSettings() {
    return std::make_shared<GeneralSettingsModel>(GeneralSettingsActions{
        .refreshTelemetry = [] {}, .setUpdaterAuto = [](bool) -> Task<void> { co_return; }});
  }
  std::shared_ptr<ContentModel> makeContent() {
    ContentActions actions;
    actions.serviceStatusNotifications = []() -> Task<ChannelReceiver<Notification>> {
      auto [sender, receiver] = makeChannel<Notification>();
      // The sender finishes before the receiver is handed over, so a reader finds the stream
      // already ended. The overlay test depends on this when it waits for statusTask() to be done.
      sender.finish();
      co_return std::move(receiver);
    };
    actions.checkForUpdates = [] {};
    // The loading model gets the fixture's own downloader, which is how a test's progress and
    // finish calls reach the content view.
    return std::make_shared<ContentModel>(checker, std::make_shared<AgentLoadingModel>(downloader), actions);
  }

  // Members are built from top to bottom and destroyed in reverse, so the temporary home exists
  // before the bundle tree and outlives it.
  testing::TemporaryHome home;
  testing::BundleTree tree;
  std::shared_ptr<ServiceStateChecker> checker;
  std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
};

TEST_F(HostAppViewsTest, TheSaaSGuideShowsTheAccountFieldsAndKeepsTypedQuotesAndDashes) {
  auto guide = makeGuide();
  GuideView view(guide);
  view.resize(760, 720);
  view.show();
  auto* endPoint = part<QLineEdit>(view, "endPointField");
  EXPECT_FALSE(endPoint->isEnabled());
  EXPECT_EQ(part<QLineEdit>(view, "licenseField")->placeholderText(), "点击输入License，回车保存");

  // Qt's fields substitute nothing: straight quotes and two hyphens stay as typed.
  type(part<QLineEdit>(view, "usernameField"), "say \"hi\" -- ok");
  EXPECT_EQ(value(*sharedUserDefaults(), &Keys::username), "say \"hi\" -- ok");
  // Surrounding whitespace is gone from both the stored license and the text shown in the field.
  // The queued work is run before either of them is read.
  type(part<QLineEdit>(view, "licenseField"), "  key\t");
  MainExecutor::shared()->runPending();
  EXPECT_EQ(value(*sharedUserDefaults(), &Keys::license), "key");
  EXPECT_EQ(part<QLineEdit>(view, "licenseField")->text(), "key");
  snapshot(view, "guide-saas");
}

TEST_F(HostAppViewsTest, AFailedResetShowsItsAlertWithTheError) {
  auto guide = makeGuide();
  GuideView view(guide);
  view.show();
  // Only checks that the button exists; the reset itself is started through the model on the next
  // line.
  part<QWidget>(view, "resetButton");
  auto reset = guide->resetService();
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return reset.isDone(); }));
  // The task being done is not enough to see the alert: the view is given one more round of queued
  // work before it is asked for it.
  MainExecutor::shared()->runPending();
  ASSERT_TRUE(view.alert());
  EXPECT_EQ(view.alert()->text(), "Load failed: 5: Input/output error");
  EXPECT_EQ(view.alert()->windowTitle(), "提示");
  // Closing the alert has to travel back into the model, so showAlert must be false once the queue
  // has run.
  view.alert()->done(0);
  MainExecutor::shared()->runPending();
  EXPECT_FALSE(guide->showAlert.get());
}

TEST_F(HostAppViewsTest, TheSettingsTabStoresWhatItsControlsSay) {
  auto settings = makeSettings();
  FeatureSettingsView view(settings);
  view.resize(700, 560);
  view.show();
  auto* slider = part<QSlider>(view, "debounceSlider");
  // One slider step is 50 ms: position 4 is the default 200 ms, and the range 2 to 20 gives 100 to
  // 1000 ms.
  EXPECT_EQ(slider->value() * 50, 200);
  EXPECT_EQ(part<QLabel>(view, "debounceLabel")->text(), "(当前200ms)");
  slider->setValue(7);
  // Stored in seconds and compared exactly. 350 / 1000.0 gives the double 0.35, while 7 * 0.05
  // gives its upper neighbour and would fail here.
  EXPECT_EQ(value(*sharedUserDefaults(), &Keys::realtimeSuggestionDebounce), 0.35);
  EXPECT_EQ(part<QLabel>(view, "debounceLabel")->text(), "(当前350ms)");
  EXPECT_EQ(slider->minimum() * 50, 100);
  EXPECT_EQ(slider->maximum() * 50, 1000);

  part<QComboBox>(view, "locationPicker")->setCurrentIndex(2);
  // The raw string is checked, spelling included, because a value already stored under this key
  // would not match a changed one.
  EXPECT_EQ(sharedUserDefaults()->object("ChatPanelDefaultLocation"), PropertyList("xcdoeOutsideRight"));
  auto* count = part<QComboBox>(view, "messageCountPicker");
  EXPECT_EQ(count->currentText(), "6 Messages");
  count->setCurrentIndex(0);
  EXPECT_EQ(sharedUserDefaults()->object("ChatMaxMessageCount"), PropertyList(std::int64_t{0}));
  EXPECT_EQ(view.findChild<QCheckBox*>("verboseLog"), nullptr);
  ASSERT_TRUE(view.findChild<QCheckBox*>("updateSwitch"));
  snapshot(view, "settings-saas");
}

TEST_F(HostAppViewsTest, TheOverlayCoversThePageWhileTheAgentDownloadsAndRetriesOnATap) {
  auto content = makeContent();
  ContentView view(content, makeGuide(), makeSettings());
  int appearances = 0;
  // Set before show(), since the first appearance is counted during that call.
  view.setOnAppear([&] { ++appearances; });
  view.show();
  EXPECT_EQ(appearances, 1);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return content->statusTask().isDone(); }));
  auto* overlay = view.loadingView();
  EXPECT_TRUE(overlay->isVisible());
  // pageArea's rect starts at (0, 0) in its own coordinates, so equality means the overlay sits at
  // the page's origin and has its full size.
  EXPECT_EQ(overlay->geometry(), part<QWidget>(view, "pageArea")->rect());
  EXPECT_TRUE(overlay->isTurning());
  EXPECT_EQ(part<QLabel>(view, "versionTitle")->text(), "Tarvix_for_Xcode 1.0.0");
  EXPECT_EQ(part<QLabel>(view, "statusText")->text(), "不可用");
  EXPECT_EQ(view.findChild<QLabel*>("helpLink"), nullptr);

  downloader->progress(0.456f);
  MainExecutor::shared()->runPending();
  // 0.456 is rounded to 46, not cut to 45.
  EXPECT_EQ(content->loading->loadProgress.get(), "Loading 46%...");
  snapshot(view, "overlay-downloading");

  downloader->finish(false, "Agent完整性校验失败！");
  MainExecutor::shared()->runPending();
  snapshot(view, "overlay-failed");
  // Only a press is sent, with no release, so the retry has to react to the press. It goes
  // straight to the overlay and does not depend on which widget lies under the point.
  QMouseEvent tap(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
  QApplication::sendEvent(overlay, &tap);
  EXPECT_EQ(downloader->redownloads, 1);

  // Switching tabs keeps the overlay over the new page.
  part<QAbstractButton>(view, "tab-设置")->click();
  MainExecutor::shared()->runPending();
  EXPECT_EQ(content->tag.get(), 1);
  // The pointer was fetched before the switch, so this also shows that the same overlay widget is
  // kept.
  EXPECT_TRUE(overlay->isVisible());

  downloader->finish(true, "加载成功！");
  MainExecutor::shared()->runPending();
  EXPECT_FALSE(overlay->isVisible());

  // Each show counts as an appearance, not just the first one.
  view.hide();
  view.show();
  EXPECT_EQ(appearances, 2);
}

}  // namespace
}  // namespace tarvix
