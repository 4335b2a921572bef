// The main window's content model and the start-up action.
#include "HostApp/ContentModel.h"

#include "AppConfig/AppConfig.h"
#include "Foundation/Bundle.h"
#include "Foundation/Process.h"
#include "Foundation/RequiredOutput.h"
#include "Foundation/Text.h"
#include "HostApp/KeyBindings.h"
#include "LaunchAgentManager/LaunchAgentManager.h"
#include "NotificationCenter/DistributedNotificationCenter.h"
#include "Preferences/UserDefaultsStore.h"
#include "Status/Status.h"
#include "UpdateChecker/UpdateChecker.h"

namespace tarvix {
namespace {

Task<ChannelReceiver<Notification>> distributedServiceStatus() {
  auto center = DistributedNotificationCenter::defaultCenter();
  auto receiver = co_await center->notifications(std::string(kServiceStatusDidChange));
  co_return receiver;
}

Task<void> setUpLaunchAgentThenKeyBindings() {
  try {
    // The false argument asks for setup only if needed, unlike the guide's reset, which passes
    // true. The manager is a local of the coroutine and so outlives the await.
    auto manager = makeLaunchAgentManager();
    co_await manager.setupLaunchAgentIfNeeded(false);
  } catch (const CancellationError&) {
    // Cancellation is passed on, not printed as a setup failure; either way the key-binding step
    // is skipped.
    throw;
  } catch (const std::exception& error) {
    printRequiredLine(error.what());
    co_return;
  }
  KeyBindings::update();
}

}  // namespace

const std::vector<TabBarItem>& tabBarItems() {
  static const std::vector<TabBarItem> items = {{0, "引导", "doc.text.viewfinder"}, {1, "设置", "gearshape"}};
  return items;
}

ContentActions ContentActions::live() {
  return {.serviceStatusNotifications = distributedServiceStatus,
          .checkForUpdates = [] { UpdateChecker::shared()->checkForUpdates(); }};
}

ContentModel::ContentModel(std::shared_ptr<ServiceStateChecker> checker,
                           std::shared_ptr<AgentLoadingModel> loading, ContentActions actions)
    : serviceChecker(std::move(checker)), loading(std::move(loading)), actions_(std::move(actions)) {}

std::string ContentModel::versionTitle() {
  auto bundle = Bundle::main();
  auto version = bundle->string("CFBundleShortVersionString").value_or("");
  // Missing values become empty text but the space stays: a name "Demo" without a version gives
  // "Demo ".
  return bundle->string("HOST_APP_NAME").value_or("") + " " + version;
}

bool ContentModel::showsHelpLink() {
  return AppConfig::isInternal();
}
bool ContentModel::showsUpdateButton() {
  return !AppConfig::isPoc();
}

void ContentModel::fillUsernameFromGit() {
  if (!AppConfig::isInternal()) return;
  auto defaults = sharedUserDefaults();
  // A name already stored is never overwritten, and git is not started for it.
  if (!value(*defaults, &UserDefaultPreferenceKeys::username).empty()) return;
  ProcessResult result;
  try {
    result = Process::run({.executable = "/bin/sh",
                           .arguments = {"-c", "git config --get user.name"},
                           .standardError = StandardError::inherit});
  } catch (const std::exception&) {
    return;
  }
  const auto& output = result.standardOutput;
  // Output that is not valid UTF-8 is dropped. Trimming removes the newline git prints, so "dev\n"
  // is stored as "dev"; with no name configured the output is empty and nothing is stored.
  if (!text::isValidUTF8(output)) return;
  const auto name = std::string(text::trimmingWhitespaceAndNewlines(output));
  if (!name.empty()) set(*defaults, name, &UserDefaultPreferenceKeys::username);
}

void ContentModel::appear() {
  // The flag is set before any work, so showing the content again neither starts a second status
  // task nor repeats the agent steps.
  if (appeared_) return;
  appeared_ = true;
  fillUsernameFromGit();
  statusTask_ = spawn<void>(MainExecutor::shared(), followServiceStatus(shared_from_this()));
  loading->appear();
}

void ContentModel::checkForUpdates() {
  // The function is copied, so the posted call does not depend on this model still existing.
  auto check = actions_.checkForUpdates;
  MainExecutor::shared()->post([check] { check(); });
}

// self is taken by value so that the model stays alive across the suspensions. The first check
// comes before the subscription, so the state is tested once even when subscribing fails. After
// that, each notification is handled in turn, and an empty result from next() ends the task.
Task<void> ContentModel::followServiceStatus(std::shared_ptr<ContentModel> self) {
  co_await self->serviceChecker->check();
  ChannelReceiver<Notification> notifications;
  try {
    notifications = co_await self->actions_.serviceStatusNotifications();
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    printRequiredLine(error.what());
    co_return;
  }
  while (true) {
    auto notification = co_await notifications.next();
    if (!notification) co_return;
    co_await self->serviceChecker->check();
  }
}

TaskHandle<void> runStartUpAction() {
  try {
    // A failure here is only printed; the launch-agent step is started regardless.
    setupDefaultSettings();
  } catch (const std::exception& error) {
    printRequiredLine(error.what());
  }
  return spawn<void>(MainExecutor::shared(), setUpLaunchAgentThenKeyBindings());
}

}  // namespace tarvix
