// The deployment of the maker's service this process talks to (internal, saas or poc), chosen once
// at launch, and the API base of the account endpoints that follows from it.
//
// The service hosts are build settings in the main bundle's Info.plist: "TARVIX_API_BASE_URL" (the
// production service) and "TARVIX_INTERNAL_API_BASE_URL" (the internal service; a bundle without it
// uses the production one), each a scheme and host without a trailing slash.
#pragma once

#include "JSONCoding/RawValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarvix {

class AppConfig {
 public:
  enum class PlatformType { internal, saas, poc };

  AppConfig() = delete;

  /// Written once at launch, before other threads read it.
  static void setPlatform(PlatformType type);
  /// "internal", "saas" or "poc"; "internal" until `setPlatform` is called.
  static std::string platform();
  static bool isInternal();
  static bool isSaaS();
  static bool isPoc();
  static bool isSaaSOrPoc();

  /// The account endpoints' base, read afresh on each call: the production service's on saas, the
  /// internal service's on internal, and on poc the "ServerEndpointPrefix" setting as typed (the
  /// production service's when it is empty), each followed by "/api".
  static std::string apiBase();

  /// The bases without "/api", from the main bundle's Info.plist.
  static std::string productionServiceBase();
  static std::string internalServiceBase();
};

template <>
struct RawValueCases<AppConfig::PlatformType> {
  using P = AppConfig::PlatformType;
  static constexpr std::string_view typeName = "PlatformType";
  static constexpr auto cases = std::to_array<std::pair<P, std::string_view>>(
      {{P::internal, "internal"}, {P::saas, "saas"}, {P::poc, "poc"}});
};

}  // namespace tarvix
