// `ServiceStateChecker`: the host app's model of whether the background service and the Xcode
// extension are usable, shared by the main window's status line and the guide's steps.
//
//   co_await checker->check();   // publishes on the main executor when it ends
//
// A check asks, when the completion agent is present and verified, the service over XPC for its
// version and its Accessibility status; in every case it asks pluginkit whether the extension is
// enabled and looks for a running application with the service's bundle identifier. Each XPC request
// and the pluginkit run has a limit of `kServiceAnswerLimit` on the clock: a service that never
// answers publishes "服务未响应" as that step's failure instead of freezing every later check.
//
// Threading: the published values are written only on the main executor, all together by a check
// (or the status colour and text by the guide when a reset begins). `check()` may run on any
// executor; the readiness test and the running-application query block, so they run on `queue`, a
// thread of the checker's own, which also keeps two overlapping checks from testing the agent at
// once. Of overlapping checks, the one that publishes last wins.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Observation/Published.h"
#include "Status/PermissionStatus.h"
#include "XPCClient/AsyncXPCService.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {

inline constexpr std::chrono::seconds kServiceAnswerLimit{10};
inline constexpr char kServiceNotAnsweringText[] = "服务未响应";
inline constexpr char kServiceReadyText[] = "运行正常";
inline constexpr char kServiceUnavailableText[] = "不可用";
/// The extension whose state pluginkit is asked for.
inline constexpr char kEditorExtensionIdentifier[] = "com.orvan.tarvix.editor";

/// A colour as red, green and blue, 0 to 255.
struct StatusColor {
  int red = 0;
  int green = 0;
  int blue = 0;
  friend bool operator==(const StatusColor&, const StatusColor&) = default;
};
/// The two status colours (the system's green and red), made once for the process.
const StatusColor& statusGreen();
const StatusColor& statusRed();

/// Where the host app runs pluginkit from: the platform's tools folder (Foundation/PlatformTools.h)
/// unless a test says otherwise.
std::filesystem::path pluginkitPath();
void setPluginkitPath(std::optional<std::filesystem::path> path);

/// The two questions a check puts to the service.
class ServiceStateClient {
 public:
  virtual ~ServiceStateClient() = default;
  virtual Task<XPCServiceVersion> getXPCServiceVersion() = 0;
  virtual Task<ObservedAXStatus> getXPCServiceAccessibilityPermission() = 0;
};

/// What a check looks at. `live()` is the host app's; tests replace any of them.
struct ServiceStateProbes {
  /// Recomputes and answers whether the completion agent is present and verified. Blocks.
  std::function<bool()> agentReady;
  /// The XPC client; may throw (inside Xcode's previews, for instance).
  std::function<std::shared_ptr<ServiceStateClient>()> client;
  /// pluginkit's standard output for the extension; throws Terminal::ShellError for a non-zero exit
  /// or output that is not UTF-8.
  std::function<Task<std::string>()> extensionState;
  /// Whether an application with the main bundle's "XPC_BUNDLE_IDENTIFIER" runs. Blocks.
  std::function<bool()> serviceRunning;
  /// The clock of the time limits; the current clock when none.
  std::shared_ptr<Clock> clock;

  static ServiceStateProbes live();
};

/// The XPC client over the process's connection (`getService()`).
std::shared_ptr<ServiceStateClient> makeXPCServiceStateClient();
/// Runs "<pluginkit> -m -A -i com.orvan.tarvix.editor" through /bin/sh and answers its output.
Task<std::string> runPluginkit();

class ServiceStateChecker : public std::enable_shared_from_this<ServiceStateChecker> {
 public:
  explicit ServiceStateChecker(ServiceStateProbes probes = ServiceStateProbes::live());

  ObjectWillChange objectWillChange;
  Published<ObservedAXStatus> isAccessibilityPermissionGranted{ObservedAXStatus::unknown, &objectWillChange};
  Published<ExtensionPermissionStatus> isExtensionPermissionGranted{ExtensionPermissionStatus::unknown,
                                                                    &objectWillChange};
  Published<bool> isRunning{false, &objectWillChange};
  Published<bool> isOK{false, &objectWillChange};
  /// The status text (the name is the one the views have always used).
  Published<std::string> statusPromt{kServiceUnavailableText, &objectWillChange};
  Published<StatusColor> statusColor{statusRed(), &objectWillChange};

  /// Runs one check; it never fails, and publishes on the main executor without waiting for it.
  Task<void> check();

  const ExecutorRef& queue() const { return queue_; }

 private:
  static Task<void> runCheck(std::shared_ptr<ServiceStateChecker> self);
  void publish(ObservedAXStatus ax, ExtensionPermissionStatus extension, bool running, std::string text);

  ServiceStateProbes probes_;
  ExecutorRef queue_ = makeDedicatedThread("com.ServiceStateChecker.queue");
};

}  // namespace tarvix
