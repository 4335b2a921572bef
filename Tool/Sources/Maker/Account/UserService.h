// The account: the process-wide holder of the user information and the access key's configuration,
// refreshed from the maker's service by `login()`, and two facts about the machine found once by a
// shell probe (the Xcode version, the Wi-Fi hardware address).
//
//   if (co_await UserService::shared().login()) ...
//   if (UserService::shared().vpcEnabled()) endpoint = *UserService::shared().vpcEndpoint();
//
// The records are replaced whole under a lock, so readers on any thread see a whole record. The
// asynchronous operations run on the shared pool and resume their caller on its own executor.
// Errors: HTTPTransportError when a request got no answer; DecodingError when a user-information
// answer is not JSON; Terminal::ShellError from the probes. Everything else answers none.
#pragma once

#include "Account/AccountRecords.h"
#include "Concurrency/Concurrency.h"

#include <mutex>
#include <optional>
#include <string>

namespace tarvix {

class UserService {
 public:
  /// The process's account, created on first use.
  static UserService& shared();

  UserService() = default;
  virtual ~UserService() = default;
  UserService(const UserService&) = delete;
  UserService& operator=(const UserService&) = delete;

  /// The "Username" setting, read at each call (empty when unset).
  virtual std::optional<std::string> userName() const;
  /// The "License" setting, the account's access key, read at each call (empty when unset).
  virtual std::optional<std::string> license() const;

  virtual std::optional<UserInfo> userInfo() const;
  virtual void setUserInfo(std::optional<UserInfo> info);
  virtual std::optional<LicenseFullDetail> licenseFullDetail() const;
  virtual void setLicenseFullDetail(std::optional<LicenseFullDetail> detail);

  /// The private deployment is on: the key configuration's `vpcConfig.status`.
  virtual bool vpcEnabled() const;
  /// The private deployment's address, whatever its status; none without a `vpcConfig`.
  virtual std::optional<std::string> vpcEndpoint() const;

  /// The first line of "xcodebuild -version", found once. Blocks while the probe runs.
  virtual std::string getXcodeVersion();
  /// The Wi-Fi port's hardware address (empty without one), found once. Blocks while the probe runs.
  virtual std::string getMACUDID();

  /// Fetches and stores the user information of `username` (a user name, or on saas and poc the
  /// access key). None when the name is empty, the URL cannot be formed or the answer carries no
  /// usable record.
  virtual Task<std::optional<UserInfo>> fetchUserInfo(std::string username);
  /// Fetches and stores the configuration of the access key `key`. None when the URL cannot be
  /// formed or the answer does not decode or does not say "OK".
  virtual Task<std::optional<LicenseFullDetail>> fetchLicenseFullDetail(std::string key);
  /// Refreshes the account for the current platform: true when a refresh was carried out, false on
  /// saas and poc without an access key.
  virtual Task<bool> login();

 private:
  Task<std::optional<UserInfo>> fetchUserInfoOnPool(std::string username);
  Task<std::optional<LicenseFullDetail>> fetchLicenseFullDetailOnPool(std::string key);
  Task<bool> loginOnPool();
  std::string probe(std::optional<std::string> UserService::*cache, const char* command);

  mutable std::mutex mutex_;
  std::optional<UserInfo> userInfo_;
  std::optional<LicenseFullDetail> licenseFullDetail_;
  std::optional<std::string> macUDID_;
  std::optional<std::string> xcodeVersion_;
};

}  // namespace tarvix
