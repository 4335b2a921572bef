/*
 * Turns the service's answers into account records in two ways. The user information is picked out
 * by hand, and a missing or mistyped member leads to none. The key configuration goes through
 * nested fromJSON functions: the response decodes the detail, which decodes its deployment,
 * feature and common parts, so a failure in an inner part fails the whole response.
 */
#include "Account/AccountRecords.h"

namespace tarvix {
namespace {

// Treats a missing member and one of another type alike: a number under "uid" gives none, not a
// conversion error.
std::optional<std::string> stringMember(const JSON& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::optional<UserInfo> userInfoFromAnswer(const JSON& answer) {
  // An optional without a value is unequal to "OK", so this comparison also turns away an answer
  // without a status.
  if (!answer.is_object() || stringMember(answer, "status") != "OK") return std::nullopt;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return std::nullopt;
  auto uid = stringMember(*data, "uid");
  auto username = stringMember(*data, "username");
  auto name = stringMember(*data, "name");
  auto userType = stringMember(*data, "userType");
  // These four are dereferenced below, so each must hold a value by now.
  if (!uid || !username || !name || !userType) return std::nullopt;
  return UserInfo{
      .uid = std::move(*uid),
      .username = std::move(*username),
      .name = std::move(*name),
      .email = stringMember(*data, "email"),
      .keyType = stringMember(*data, "keyType"),
      .userType = std::move(*userType),
      .userAvatarUrl = stringMember(*data, "userAvatarUrl"),
  };
}

// Members read with decodeIfPresent may be missing, the others may not. Braced initialisers run in
// the order written, so the first bad member is the one reported.
LicenseFullDetail::VpcConfig LicenseFullDetail::VpcConfig::fromJSON(const JSONDecoder& decoder) {
  return VpcConfig{
      .status = decoder.decode<bool>("status"),
      .endpoint = decoder.decode<std::string>("endpoint"),
      .intranetDomain = decoder.decodeIfPresent<std::string>("intranetDomain"),
      .intranetSubnets = decoder.decodeIfPresent<std::vector<std::string>>("intranetSubnets"),
      .intranetErrorMsg = decoder.decodeIfPresent<std::string>("intranetErrorMsg"),
  };
}

LicenseFullDetail::Features LicenseFullDetail::Features::fromJSON(const JSONDecoder& decoder) {
  return Features{
      .enableUploadKnowledgeFromIDE = decoder.decode<bool>("enableUploadKnowledgeFromIDE"),
      .customFeedbackURL = decoder.decode<std::string>("customFeedbackURL"),
  };
}

LicenseFullDetail::CommonConfig LicenseFullDetail::CommonConfig::fromJSON(const JSONDecoder& decoder) {
  return CommonConfig{
      .diffTrackerRateSeconds = decoder.decode<std::int64_t>("diffTrackerRateSeconds"),
      .effectiveInputLines = decoder.decode<std::int64_t>("effectiveInputLines"),
      .uploadFilesBranchChangeMonitoringInterval =
          decoder.decode<std::int64_t>("uploadFilesBranchChangeMonitoringInterval"),
  };
}

// "vpcConfig" may be left out, but once present it must be complete: without its "endpoint" the
// whole detail fails.
LicenseFullDetail LicenseFullDetail::fromJSON(const JSONDecoder& decoder) {
  return LicenseFullDetail{
      .key = decoder.decode<std::string>("key"),
      .typeId = decoder.decode<std::int64_t>("typeId"),
      .typeCode = decoder.decode<std::string>("typeCode"),
      .type = decoder.decode<std::string>("type"),
      .customized = decoder.decode<bool>("customized"),
      .customizedUrl = decoder.decodeIfPresent<std::string>("customizedUrl"),
      .vpcConfig = decoder.decodeIfPresent<VpcConfig>("vpcConfig"),
      .features = decoder.decodeIfPresent<Features>("features"),
      .commonConfig = decoder.decode<CommonConfig>("commonConfig"),
  };
}

// "data" may be missing, so an answer with just a message and a status still decodes and the
// caller can judge the status.
LicenseFullDetailResponse LicenseFullDetailResponse::fromJSON(const JSONDecoder& decoder) {
  return LicenseFullDetailResponse{
      .data = decoder.decodeIfPresent<LicenseFullDetail>("data"),
      .message = decoder.decode<std::string>("message"),
      .status = decoder.decode<std::string>("status"),
  };
}

}  // namespace tarvix
