/*
 * Holds the platform in one atomic and derives the service addresses from it at each call, so a
 * change of platform or setting shows in the next address asked for.
 */
#include "AppConfig/AppConfig.h"

#include "Foundation/Bundle.h"
#include "Preferences/UserDefaultsStore.h"

#include <atomic>

namespace tarvix {
namespace {

std::atomic<AppConfig::PlatformType> currentPlatform{AppConfig::PlatformType::internal};

AppConfig::PlatformType current() {
  // Pairs with the release store in setPlatform: a thread that sees the new platform also sees
  // what was written before it was set.
  return currentPlatform.load(std::memory_order_acquire);
}

}  // namespace

void AppConfig::setPlatform(PlatformType type) {
  currentPlatform.store(type, std::memory_order_release);
}

std::string AppConfig::platform() {
  return std::string(rawValue(current()));
}

bool AppConfig::isInternal() {
  return current() == PlatformType::internal;
}
bool AppConfig::isSaaS() {
  return current() == PlatformType::saas;
}
bool AppConfig::isPoc() {
  return current() == PlatformType::poc;
}
bool AppConfig::isSaaSOrPoc() {
  return isSaaS() || isPoc();
}

std::string AppConfig::productionServiceBase() {
  return Bundle::main()->string("TARVIX_API_BASE_URL").value_or("");
}

std::string AppConfig::internalServiceBase() {
  // A missing entry alone leads to the production base; a value that is present is returned as it
  // is.
  if (auto base = Bundle::main()->string("TARVIX_INTERNAL_API_BASE_URL")) return *base;
  return productionServiceBase();
}

std::string AppConfig::apiBase() {
  switch (current()) {
    case PlatformType::saas:
      return productionServiceBase() + "/api";
    case PlatformType::internal:
      return internalServiceBase() + "/api";
    case PlatformType::poc:
      // Leaves the switch because this base comes from a setting: "host" gives "host/api".
      break;
  }
  // Taken as typed: blanks and a trailing slash stay, as the user entered them.
  const std::string prefix = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::serverEndpointPrefix);
  return (prefix.empty() ? productionServiceBase() : prefix) + "/api";
}

}  // namespace tarvix
