// The main window's content without its view: the selected tab, the header's title, the service
// state checker shared with the guide, the agent overlay's state, and what happens when the content
// is first shown (the user name from git on internal, the status task, the agent download).
// Everything here belongs to the main executor.
#pragma once

#include "Concurrency/Concurrency.h"
#include "HostApp/AgentLoadingModel.h"
#include "HostApp/ServiceStateChecker.h"
#include "NotificationCenter/Notification.h"
#include "Observation/Published.h"

#include <functional>
#include <memory>
#include <string>

namespace tarvix {

struct TabBarItem {
  int tag = 0;
  std::string title;
  /// A system symbol's name.
  std::string image;
  friend bool operator==(const TabBarItem&, const TabBarItem&) = default;
};
/// "引导" and "设置".
const std::vector<TabBarItem>& tabBarItems();

/// What the content reaches beyond its models. `live()` is the host app's.
struct ContentActions {
  /// The status broadcasts of the service, from the subscription on.
  std::function<Task<ChannelReceiver<Notification>>()> serviceStatusNotifications;
  std::function<void()> checkForUpdates;

  static ContentActions live();
};

class ContentModel : public std::enable_shared_from_this<ContentModel> {
 public:
  ContentModel(std::shared_ptr<ServiceStateChecker> checker, std::shared_ptr<AgentLoadingModel> loading,
               ContentActions actions = ContentActions::live());

  ObjectWillChange objectWillChange;
  Published<int> tag{0, &objectWillChange};
  const std::shared_ptr<ServiceStateChecker> serviceChecker;
  const std::shared_ptr<AgentLoadingModel> loading;

  /// "<HOST_APP_NAME> <CFBundleShortVersionString>" from the main bundle.
  static std::string versionTitle();
  static bool showsHelpLink();
  static bool showsUpdateButton();

  /// The content came on screen for the first time.
  void appear();
  void checkForUpdates();
  /// The status task: one check, then one per status broadcast, each awaited before the next.
  const TaskHandle<void>& statusTask() const { return statusTask_; }

  /// On internal only: an empty "Username" takes git's configured user name.
  static void fillUsernameFromGit();

 private:
  static Task<void> followServiceStatus(std::shared_ptr<ContentModel> self);
  ContentActions actions_;
  bool appeared_ = false;
  TaskHandle<void> statusTask_;
};

/// The start-up action, run each time the main window's content comes on screen: the default
/// settings, then the launch agent and, only when that succeeded, the key-binding step. A failure
/// goes to standard output. Returns the task of the launch-agent and key-binding steps.
TaskHandle<void> runStartUpAction();

}  // namespace tarvix
