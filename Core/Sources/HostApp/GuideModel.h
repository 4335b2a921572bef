// The onboarding guide's state without its view: the account fields and what Enter does in them, the
// two settings observers that keep the fields in step with the store, the reset of the service with
// its alert, and the buttons that open System Settings or restart Xcode.
//
// Threading: everything but the observers' closures belongs to the main executor. The closures run
// on the shared pool, compare at once and hand a change to the main executor, which reads the stored
// value again. The reset and the account refresh are tasks on the main executor that nobody cancels.
#pragma once

#include "Concurrency/Concurrency.h"
#include "HostApp/ServiceStateChecker.h"
#include "Observation/Published.h"
#include "Preferences/UserDefaultsObserver.h"

#include <functional>
#include <memory>
#include <string>

namespace tarvix {

class UserService;

inline constexpr char kAccessibilitySettingsURL[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

/// The access-key and service-address fields' texts.
class GuideAccountModel {
 public:
  /// Filled from the stored "License" and "ServerEndpointPrefix".
  GuideAccountModel();
  ObjectWillChange objectWillChange;
  Published<std::string> license{"", &objectWillChange};
  Published<std::string> endPoint{"", &objectWillChange};
};

/// What the guide's buttons reach outside the app. `live()` is the host app's.
struct GuideActions {
  std::function<void(const std::string& url)> openURL;
  std::function<void()> openExtensionsPreferences;
  std::function<void()> restartXcode;
  /// The forced reinstallation of the launch agent.
  std::function<Task<void>()> resetLaunchAgent;
  /// The account; `UserService::shared()` when null.
  UserService* userService = nullptr;

  static GuideActions live();
};

class GuideModel : public std::enable_shared_from_this<GuideModel> {
 public:
  static std::shared_ptr<GuideModel> make(std::shared_ptr<ServiceStateChecker> serviceChecker,
                                          GuideActions actions = GuideActions::live());

  ObjectWillChange objectWillChange;
  Published<bool> showAlert{false, &objectWillChange};
  Published<std::string> alertMsg{"重置成功！", &objectWillChange};
  Published<std::string> alertTitle{"提示", &objectWillChange};
  /// The user-name field's text.
  Published<std::string> username{"", &objectWillChange};
  const std::shared_ptr<GuideAccountModel> account = std::make_shared<GuideAccountModel>();
  const std::shared_ptr<ServiceStateChecker> serviceChecker;

  /// "用户名( Orvan邮箱前缀）:" on internal, "用户名：" elsewhere.
  static std::string usernameLabel();
  /// The access-key and address fields are shown on saas and poc; the address is editable on poc.
  static bool showsAccountFields();
  static bool endPointEditable();

  /// The account form came on screen: the fields are reloaded from the store.
  void appear();
  void submitUsername();
  void submitLicense();
  void submitEndPoint();
  void openAccessibilitySettings();
  void openExtensionsSettings();
  /// Shows the alert with the outcome once the reset has ended; runs a check after a success.
  TaskHandle<void> resetService();
  TaskHandle<void> restartXcode();

  explicit GuideModel(std::shared_ptr<ServiceStateChecker> checker, GuideActions actions);

 private:
  static Task<void> runReset(std::shared_ptr<GuideModel> self);
  static Task<void> refreshAccount(std::shared_ptr<GuideModel> self);
  void observe();
  void storeLicense(const std::string& key);

  GuideActions actions_;
  std::unique_ptr<UserDefaultsObserver> accessKeyObserver_;
  std::unique_ptr<UserDefaultsObserver> endPointObserver_;
};

/// Spaces and tabs off both ends (line breaks stay).
std::string trimmingSpacesAndTabs(std::string_view text);

}  // namespace tarvix
