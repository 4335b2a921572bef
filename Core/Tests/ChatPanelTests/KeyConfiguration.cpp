// Kept apart from the tests: the account's records and the workspace's headers both name a `UserInfo`.
#include "Account/UserService.h"

namespace tarvix {

void setKeyConfiguration(std::optional<bool> customized, std::optional<bool> privateDeployment) {
  if (!customized) return UserService::shared().setLicenseFullDetail(std::nullopt);
  LicenseFullDetail detail;
  detail.customized = *customized;
  if (privateDeployment)
    detail.vpcConfig = LicenseFullDetail::VpcConfig{*privateDeployment, "https://vpc.example"};
  UserService::shared().setLicenseFullDetail(detail);
}

}  // namespace tarvix
