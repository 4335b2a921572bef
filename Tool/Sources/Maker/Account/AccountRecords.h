// What the maker's service says about the user and the user's access key: the user information
// (built by hand from its answer, see UserService) and the access key's configuration, decoded from
// its answer. Plain values.
#pragma once

#include "JSONCoding/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

struct EnterpriseConfig {
  bool enterprise = false;
  bool enableCodeSecurity = false;

  bool operator==(const EnterpriseConfig&) const = default;
};

struct UserInfo {
  std::string uid;
  std::string username;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> keyType;
  std::string userType;
  std::optional<std::string> userAvatarUrl;
  /// Never filled from the service's answer.
  std::optional<EnterpriseConfig> enterpriseConfig;
  std::optional<std::string> license;
  std::optional<std::string> displayName;

  bool operator==(const UserInfo&) const = default;
};

/// The user information in the answer of the user-information endpoint: none unless the answer is an
/// object with "status" "OK" and a "data" object whose "uid", "username", "name" and "userType" are
/// strings; "email", "keyType" and "userAvatarUrl" are taken when they are strings.
std::optional<UserInfo> userInfoFromAnswer(const JSON& answer);

/// The configuration of one access key. Decoding fails as a whole on a missing required member, a
/// member of the wrong JSON type, or a null where a value is required; unknown members are ignored.
struct LicenseFullDetail {
  /// The private deployment that requests go to instead of the maker's service.
  struct VpcConfig {
    bool status = false;
    std::string endpoint;
    std::optional<std::string> intranetDomain;
    std::optional<std::vector<std::string>> intranetSubnets;
    std::optional<std::string> intranetErrorMsg;

    static VpcConfig fromJSON(const JSONDecoder& decoder);
    bool operator==(const VpcConfig&) const = default;
  };

  struct Features {
    bool enableUploadKnowledgeFromIDE = false;
    std::string customFeedbackURL;

    static Features fromJSON(const JSONDecoder& decoder);
    bool operator==(const Features&) const = default;
  };

  struct CommonConfig {
    std::int64_t diffTrackerRateSeconds = 0;
    std::int64_t effectiveInputLines = 0;
    std::int64_t uploadFilesBranchChangeMonitoringInterval = 0;

    static CommonConfig fromJSON(const JSONDecoder& decoder);
    bool operator==(const CommonConfig&) const = default;
  };

  std::string key;
  std::int64_t typeId = 0;
  std::string typeCode;
  std::string type;
  bool customized = false;
  std::optional<std::string> customizedUrl;
  std::optional<VpcConfig> vpcConfig;
  std::optional<Features> features;
  CommonConfig commonConfig;

  static LicenseFullDetail fromJSON(const JSONDecoder& decoder);
  bool operator==(const LicenseFullDetail&) const = default;
};

/// The envelope of the key configuration's answer; "status" "OK" marks success.
struct LicenseFullDetailResponse {
  std::optional<LicenseFullDetail> data;
  std::string message;
  std::string status;

  static LicenseFullDetailResponse fromJSON(const JSONDecoder& decoder);
};

}  // namespace tarvix
