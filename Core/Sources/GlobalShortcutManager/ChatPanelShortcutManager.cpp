/*
 * Ties one global key combination to the chat panel and to whichever application is frontmost. The
 * constructor fills in unset environment members; start() gives the shortcut store its defaults,
 * seeds the combination and installs the toggle. Application changes then reach
 * applicationChanged(), which enables or disables that same name. The KeyboardShortcuts member has
 * no store until start() runs.
 */
#include "GlobalShortcutManager/ChatPanelShortcutManager.h"

#include "ActiveApplicationMonitor/ActiveApplicationMonitor.h"
#include "Concurrency/Concurrency.h"
#include "Concurrency/ExecutorCheck.h"
#include "Foundation/Bundle.h"
#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspector/XcodeInspector.h"

namespace tarvix::service {

ChatPanelShortcutManager::ChatPanelShortcutManager(
    std::shared_ptr<GraphicalUserInterfaceController> guiController, Environment environment)
    : guiController_(std::move(guiController)), environment_(std::move(environment)) {
  if (!environment_.inspector) environment_.inspector = [] { return XcodeInspector::shared(); };
  if (!environment_.defaults) environment_.defaults = sharedUserDefaults();
  if (!environment_.ownBundleIdentifier) {
    if (auto bundle = Bundle::main()) environment_.ownBundleIdentifier = bundle->bundleIdentifier();
  }
}

void ChatPanelShortcutManager::start() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  shortcuts_.setStore(environment_.defaults);
  // A stored entry that cannot be read counts as none, so the default replaces it; a readable one
  // is kept.
  if (!shortcuts_.shortcut(kShowHideChatPanelShortcut)) {
    shortcuts_.setShortcut(kDefaultShowHideChatPanelShortcut, kShowHideChatPanelShortcut);
  }
  shortcuts_.enable({kShowHideChatPanelShortcut});
  // onKeyUp() appends its handler, so start() is for a single call: a second would toggle twice on
  // each key-up.
  shortcuts_.onKeyUp(kShowHideChatPanelShortcut, [gui = guiController_] {
    MainExecutor::shared()->post([gui] {
      auto widget = gui->suggestionWidget();
      if (!widget) return;
      if (widget->isChatPanelShown()) {
        widget->hideChatPanel();
      } else {
        widget->openChatPanel();
      }
    });
  });
  auto inspector = environment_.inspector();
  if (!inspector) return;
  std::weak_ptr<ChatPanelShortcutManager> weak = weak_from_this();
  cancellable_.push_back(
      inspector->activeApplication().subscribe(MainExecutor::shared(), [weak](const auto& application) {
        if (auto self = weak.lock()) self->applicationChanged(application);
      }));
}

void ChatPanelShortcutManager::applicationChanged(const std::shared_ptr<AppInstanceInspector>& application) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  const auto& own = environment_.ownBundleIdentifier;
  // Testing own first matters because two empty optionals compare equal: an application without an
  // identifier would otherwise match an unset own identifier.
  const bool wanted =
      application && !application->isTerminated() &&
      (application->bundleIdentifier() == std::optional<std::string>(kXcodeBundleIdentifier) ||
       (own && application->bundleIdentifier() == own));
  if (wanted) {
    shortcuts_.enable({kShowHideChatPanelShortcut});
  } else {
    shortcuts_.disable({kShowHideChatPanelShortcut});
  }
}

}  // namespace tarvix::service
