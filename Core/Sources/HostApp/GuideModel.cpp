// The guide's account fields, observers and service reset. (Its live actions are in GuideActions.cpp:
// the workspace's notifications and the account both name a "UserInfo".)
#include "HostApp/GuideModel.h"

#include "Account/UserService.h"
#include "AppConfig/AppConfig.h"
#include "Concurrency/ExecutorCheck.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

using Keys = UserDefaultPreferenceKeys;

std::string storedLicense() {
  return value(*sharedUserDefaults(), &Keys::license);
}
std::string storedEndPoint() {
  return value(*sharedUserDefaults(), &Keys::serverEndpointPrefix);
}

}  // namespace

// Only the two ends are trimmed, and only of spaces and tabs: "\t ab c " has first 2 and last 5,
// so four characters, "ab c", remain. Text of nothing but blanks gives an empty string.
std::string trimmingSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

GuideAccountModel::GuideAccountModel() {
  license = storedLicense();
  endPoint = storedEndPoint();
}

std::shared_ptr<GuideModel> GuideModel::make(std::shared_ptr<ServiceStateChecker> serviceChecker,
                                             GuideActions actions) {
  // The constructor alone follows no settings; observe() adds that. Shared ownership is also
  // required later, since submitLicense() and resetService() call shared_from_this().
  auto model = std::make_shared<GuideModel>(std::move(serviceChecker), std::move(actions));
  model->observe();
  return model;
}

GuideModel::GuideModel(std::shared_ptr<ServiceStateChecker> checker, GuideActions actions)
    : serviceChecker(std::move(checker)), actions_(std::move(actions)) {}

void GuideModel::observe() {
  auto defaults = sharedUserDefaults();
  auto follow = [defaults](std::weak_ptr<GuideAccountModel> weak, std::string (*stored)(),
                           Published<std::string> GuideAccountModel::*field) {
    return [defaults, weak, stored, field] {
      auto model = weak.lock();
      // Equal values post nothing. After submitLicense() the field already holds the trimmed key
      // when it is stored, so the model's own write causes no second update.
      if (!model || (model.get()->*field).get() == stored()) return;
      MainExecutor::shared()->post([weak, stored, field] {
        // The setting is read again here, not captured, so after several quick changes the field
        // ends with the latest value.
        if (auto model = weak.lock()) (model.get()->*field) = stored();
      });
    };
  };
  accessKeyObserver_ =
      std::make_unique<UserDefaultsObserver>(defaults, std::vector<std::string>{"License"}, sharedPool());
  accessKeyObserver_->setOnChange(follow(account, storedLicense, &GuideAccountModel::license));
  endPointObserver_ = std::make_unique<UserDefaultsObserver>(
      defaults, std::vector<std::string>{"ServerEndpointPrefix"}, sharedPool());
  endPointObserver_->setOnChange(follow(account, storedEndPoint, &GuideAccountModel::endPoint));
}

std::string GuideModel::usernameLabel() {
  return AppConfig::isInternal() ? "用户名( Orvan邮箱前缀）:" : "用户名：";
}
bool GuideModel::showsAccountFields() {
  return AppConfig::isSaaSOrPoc();
}
bool GuideModel::endPointEditable() {
  return AppConfig::isPoc();
}

void GuideModel::appear() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // Each appearance reloads from the settings, so text typed but not submitted is replaced.
  username = value(*sharedUserDefaults(), &Keys::username);
  if (!AppConfig::isSaaSOrPoc()) return;
  account->license = storedLicense();
  account->endPoint = storedEndPoint();
}

void GuideModel::submitUsername() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  auto defaults = sharedUserDefaults();
  const auto name = username.get();
  if (name != value(*defaults, &Keys::username)) set(*defaults, name, &Keys::username);
}

void GuideModel::storeLicense(const std::string& key) {
  set(*sharedUserDefaults(), key, &Keys::license);
}

void GuideModel::submitLicense() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // The trimmed key goes back into the field. PoC then stores just the key and leaves the address
  // alone; SaaS clears the address, stores the key and starts an account refresh.
  if (!AppConfig::isSaaSOrPoc()) return;
  const auto key = trimmingSpacesAndTabs(account->license.get());
  account->license = key;
  if (AppConfig::isPoc()) {
    storeLicense(key);
    return;
  }
  // saas: the address comes from the account's private deployment, so it is cleared first.
  account->endPoint = std::string();
  // Clearing comes before the key is stored, so the new key is not saved beside the previous
  // account's address.
  if (storedEndPoint() != "") set(*sharedUserDefaults(), std::string(), &Keys::serverEndpointPrefix);
  storeLicense(key);
  spawn<void>(MainExecutor::shared(), refreshAccount(shared_from_this()));
}

void GuideModel::submitEndPoint() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  if (!AppConfig::isPoc()) return;
  const auto address = trimmingSpacesAndTabs(account->endPoint.get());
  account->endPoint = address;
  // An empty address passes and clears the setting. Other text needs a lowercase http or https
  // prefix; without one, neither the address nor the key is stored, though the field keeps the
  // trimmed text.
  if (!address.empty() && !address.starts_with("http://") && !address.starts_with("https://")) return;
  if (address != storedEndPoint()) set(*sharedUserDefaults(), address, &Keys::serverEndpointPrefix);
  const auto key = trimmingSpacesAndTabs(account->license.get());
  account->license = key;
  // An empty key field leaves the stored key as it is; only submitLicense() can store an empty
  // one.
  if (!key.empty()) storeLicense(key);
}

Task<void> GuideModel::refreshAccount(std::shared_ptr<GuideModel> self) {
  auto& service = self->actions_.userService ? *self->actions_.userService : UserService::shared();
  bool refreshed = false;
  try {
    auto loggedIn = co_await service.login();
    (void)loggedIn;
    refreshed = true;
  } catch (const CancellationError&) {
    throw;
  } catch (...) {
    // A failed refresh leaves the key and the address as Enter left them.
  }
  // The deployment is consulted only after login() returned without throwing. If there is no
  // endpoint, the address stays cleared; if there is one, only the setting is written here and
  // endPointObserver_ brings it into the field.
  if (!refreshed || !service.vpcEnabled()) co_return;
  if (auto endpoint = service.vpcEndpoint())
    set(*sharedUserDefaults(), *endpoint, &Keys::serverEndpointPrefix);
}

void GuideModel::openAccessibilitySettings() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  actions_.openURL(kAccessibilitySettingsURL);
}
void GuideModel::openExtensionsSettings() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  actions_.openExtensionsPreferences();
}

TaskHandle<void> GuideModel::resetService() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // The service is shown as unavailable before the reset begins. Only the check after a successful
  // reset looks at the state again, so a failure leaves this display in place.
  serviceChecker->statusColor = statusRed();
  serviceChecker->statusPromt = std::string(kServiceUnavailableText);
  return spawn<void>(MainExecutor::shared(), runReset(shared_from_this()));
}

TaskHandle<void> GuideModel::restartXcode() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  actions_.restartXcode();
  return resetService();
}

Task<void> GuideModel::runReset(std::shared_ptr<GuideModel> self) {
  std::optional<std::string> failure;
  try {
    co_await self->actions_.resetLaunchAgent();
  } catch (const CancellationError&) {
    // A cancelled reset raises no alert and runs no check.
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The alert appears only now, with what the reset really did.
  self->alertTitle = std::string("提示");
  self->alertMsg = failure.value_or("重置成功！");
  // Set last, so the title and message are already in place when the alert is shown.
  self->showAlert = true;
  if (failure) co_return;
  co_await self->serviceChecker->check();
}

}  // namespace tarvix
