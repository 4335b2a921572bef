// The raw integers of the permission enumerations, as they travel over XPC.
#include "Status/PermissionStatus.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Pins the integers of two permission enumerations in both directions. Known numbers survive a
// round trip, and numbers just outside the range give no value instead of an invalid case.
TEST(PermissionStatus, ObservedAXStatusRawValues) {
  EXPECT_EQ(rawValue(ObservedAXStatus::unknown), -1);
  EXPECT_EQ(rawValue(ObservedAXStatus::notGranted), 0);
  EXPECT_EQ(rawValue(ObservedAXStatus::granted), 1);
  for (const std::int64_t raw : {-1, 0, 1}) EXPECT_EQ(rawValue(*fromRawValue<ObservedAXStatus>(raw)), raw);
  for (const std::int64_t raw : {-2, 2, 3})
    EXPECT_EQ(fromRawValue<ObservedAXStatus>(raw), std::nullopt) << raw;
}

// The two enumerations must not be mixed up by number: 1 means `granted` for accessibility but
// `disabled` here, where `granted` is 2.
TEST(PermissionStatus, ExtensionPermissionStatusRawValues) {
  EXPECT_EQ(rawValue(ExtensionPermissionStatus::unknown), -1);
  EXPECT_EQ(rawValue(ExtensionPermissionStatus::notGranted), 0);
  EXPECT_EQ(rawValue(ExtensionPermissionStatus::disabled), 1);
  EXPECT_EQ(rawValue(ExtensionPermissionStatus::granted), 2);
  for (const std::int64_t raw : {-1, 0, 1, 2}) {
    EXPECT_EQ(rawValue(*fromRawValue<ExtensionPermissionStatus>(raw)), raw);
  }
  // The values next to both ends of the range, -1 to 2, are refused.
  for (const std::int64_t raw : {-2, 3})
    EXPECT_EQ(fromRawValue<ExtensionPermissionStatus>(raw), std::nullopt) << raw;
}

}  // namespace
}  // namespace tarvix
