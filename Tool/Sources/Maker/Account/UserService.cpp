/*
 * Keeps the account's records in memory and refreshes them over HTTP. The public fetch and login
 * tasks move to the shared pool, where the private coroutines build a request, await the answer,
 * store the record through the setters and return it. login() chooses the fetches by platform. One
 * mutex guards the records and the probe results; it is not recursive and the accessors take it
 * themselves, so it must not be held when calling them.
 */
#include "Account/UserService.h"

#include "Account/ShellProbe.h"
#include "AppConfig/AppConfig.h"
#include "Foundation/RequiredOutput.h"
#include "HTTPClient/HTTPClient.h"
#include "HTTPClient/URLText.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr const char* kXcodeVersionCommand = "xcodebuild -version";
// The pipeline's exit status is that of awk, so a machine without a Wi-Fi port gives empty output
// and not a failed command.
constexpr const char* kWifiAddressCommand =
    "networksetup -listallhardwareports | grep Wi-Fi -A 3 | awk '/Ethernet Address:/{print $3}'";

HTTPRequest getRequest(std::string url) {
  return HTTPRequest{.method = "GET", .url = std::move(url), .timeout = kRequestTimeout};
}

}  // namespace

UserService& UserService::shared() {
  static UserService* service = new UserService;  // lives as long as the process
  return *service;
}

// Reads the setting directly and needs no lock, since nothing is kept in this object.
std::optional<std::string> UserService::userName() const {
  return value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::username);
}

std::optional<std::string> UserService::license() const {
  return value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::license);
}

std::optional<UserInfo> UserService::userInfo() const {
  std::lock_guard lock(mutex_);
  return userInfo_;
}

void UserService::setUserInfo(std::optional<UserInfo> info) {
  std::lock_guard lock(mutex_);
  userInfo_ = std::move(info);
}

std::optional<LicenseFullDetail> UserService::licenseFullDetail() const {
  std::lock_guard lock(mutex_);
  return licenseFullDetail_;
}

void UserService::setLicenseFullDetail(std::optional<LicenseFullDetail> detail) {
  std::lock_guard lock(mutex_);
  licenseFullDetail_ = std::move(detail);
}

// Checks each optional before looking inside, so no configuration, or one without a deployment
// part, counts as off.
bool UserService::vpcEnabled() const {
  std::lock_guard lock(mutex_);
  return licenseFullDetail_ && licenseFullDetail_->vpcConfig && licenseFullDetail_->vpcConfig->status;
}

std::optional<std::string> UserService::vpcEndpoint() const {
  std::lock_guard lock(mutex_);
  if (!licenseFullDetail_ || !licenseFullDetail_->vpcConfig) return std::nullopt;
  return licenseFullDetail_->vpcConfig->endpoint;
}

std::string UserService::getXcodeVersion() {
  return probe(&UserService::xcodeVersion_, kXcodeVersionCommand);
}

std::string UserService::getMACUDID() {
  return probe(&UserService::macUDID_, kWifiAddressCommand);
}

// The lock is not held while the command runs: two first calls may both probe, and both store the
// same answer.
std::string UserService::probe(std::optional<std::string> UserService::*cache, const char* command) {
  {
    std::lock_guard lock(mutex_);
    // Tests for a stored value, not for text: an empty answer is kept as well and the command is
    // not run again.
    if (this->*cache) return *(this->*cache);
  }
  // When the command fails, the exception leaves before anything is stored, so the next call
  // probes again.
  const std::string result = shellFirstLine(command);
  std::lock_guard lock(mutex_);
  this->*cache = result;
  return result;
}

// The name is taken by value and moved on, so the coroutines own it however long the caller's
// string lives.
Task<std::optional<UserInfo>> UserService::fetchUserInfo(std::string username) {
  co_return co_await runOn(sharedPool(), fetchUserInfoOnPool(std::move(username)));
}

Task<std::optional<LicenseFullDetail>> UserService::fetchLicenseFullDetail(std::string key) {
  co_return co_await runOn(sharedPool(), fetchLicenseFullDetailOnPool(std::move(key)));
}

Task<bool> UserService::login() {
  co_return co_await runOn(sharedPool(), loginOnPool());
}

Task<std::optional<UserInfo>> UserService::fetchUserInfoOnPool(std::string username) {
  // Leaves the stored record alone, unlike the invalid URL below, which clears it.
  if (username.empty()) co_return std::nullopt;
  auto request = getRequest(AppConfig::apiBase() + "/v2/api/tarvixplus/users");
  if (!isValidHTTPURL(request.url)) {
    setUserInfo(std::nullopt);
    co_return std::nullopt;
  }
  request.headers.add("X-Username", username);
  const HTTPResponse response = co_await HTTPClient::shared().send(std::move(request));
  auto info = userInfoFromAnswer(parseJSON(response.body));  // a body that is not JSON throws
  // An answer without a usable record clears the earlier one. If sending or parsing throws, this
  // line is not reached and the earlier record stays.
  setUserInfo(info);
  co_return info;
}

Task<std::optional<LicenseFullDetail>> UserService::fetchLicenseFullDetailOnPool(std::string key) {
  // The key is one path segment whatever it holds: "/", "?" or "#" must not change the request.
  auto request = getRequest(AppConfig::apiBase() + "/key/type/" + percentEncodeComponent(key));
  if (!isValidHTTPURL(request.url)) {
    setLicenseFullDetail(std::nullopt);
    co_return std::nullopt;
  }
  const HTTPResponse response = co_await HTTPClient::shared().send(std::move(request));
  std::optional<LicenseFullDetailResponse> answer;
  // A body that does not decode is reported and then handled like a refusal, whereas a transport
  // error is not caught here and reaches the caller.
  try {
    answer = decodeJSON<LicenseFullDetailResponse>(response.body);
  } catch (const DecodingError& error) {
    printRequiredLine(std::string("The key configuration cannot be parsed: ") + error.what());
  }
  std::optional<LicenseFullDetail> detail;
  // Stays none after a failed decode, a status other than "OK", or an "OK" without data. Storing
  // that none drops the earlier configuration, so vpcEnabled() then answers false.
  if (answer && answer->status == "OK") detail = std::move(answer->data);
  setLicenseFullDetail(detail);
  co_return detail;
}

Task<bool> UserService::loginOnPool() {
  if (AppConfig::isInternal()) {
    // The fetched record is not looked at: true comes back even if the answer held no usable user.
    co_await fetchUserInfo(userName().value_or(""));
    co_return true;
  }
  const std::string key = license().value_or("");
  if (key.empty()) {
    // Without a key both records are cleared, so nothing of an earlier account remains readable.
    setUserInfo(std::nullopt);
    setLicenseFullDetail(std::nullopt);
    co_return false;
  }
  // Calls the public virtual tasks, so a subclass's overrides take part. If this one throws, the
  // user information is not fetched.
  co_await fetchLicenseFullDetail(key);
  // On the key platforms the access key itself identifies the user.
  co_await fetchUserInfo(license().value_or(""));
  co_return true;
}

}  // namespace tarvix
