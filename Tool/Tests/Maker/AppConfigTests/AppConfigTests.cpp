/*
 * Checks how the process-wide platform choice drives the platform name, the predicates and the API
 * base address. Two constants take their answers during static initialisation, before a test can
 * call setPlatform(). The fixture's tests then switch platform and read the answers back, with the
 * hosts coming from a bundle tree and the typed service address from the shared user defaults. The
 * last test stands outside the fixture because it needs a bundle without an internal host.
 */
#include "AppConfig/AppConfig.h"

#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using Platform = AppConfig::PlatformType;
using testing::BundleKind;

// Read before any test runs: what a process that never chose a platform answers.
const std::string kPlatformAtStart = AppConfig::platform();
// Combining all four predicates also shows that the others are false when isInternal() is true.
const bool kInternalAtStart =
    AppConfig::isInternal() && !AppConfig::isSaaS() && !AppConfig::isPoc() && !AppConfig::isSaaSOrPoc();

class AppConfigTest : public ::testing::Test {
 protected:
  // The platform outlives a test, so leaving saas or poc behind would change what later tests in
  // the process read.
  void TearDown() override { AppConfig::setPlatform(Platform::internal); }

  static void setPrefix(const std::string& prefix) {
    set(*sharedUserDefaults(), prefix, &UserDefaultPreferenceKeys::serverEndpointPrefix);
  }

  testing::MakerServiceEnvironment environment{
      BundleKind::service, [](testing::BundleTreeContents& contents) {
        // The two hosts differ so that an apiBase() result shows which key it was built from.
        contents.service["TARVIX_API_BASE_URL"] = "https://production.example";
        contents.service["TARVIX_INTERNAL_API_BASE_URL"] = "https://internal.example";
      }};
};

TEST_F(AppConfigTest, AProcessThatNeverChoosesIsInternal) {
  EXPECT_EQ(kPlatformAtStart, "internal");
  EXPECT_TRUE(kInternalAtStart);
  EXPECT_EQ(AppConfig::apiBase(), "https://internal.example/api");
}

TEST_F(AppConfigTest, ThePredicatesFollowThePlatform) {
  struct Case {
    Platform platform;
    const char* raw;
    bool internal, saas, poc;
  };
  for (const Case& c : std::vector<Case>{{Platform::internal, "internal", true, false, false},
                                         {Platform::saas, "saas", false, true, false},
                                         {Platform::poc, "poc", false, false, true}}) {
    AppConfig::setPlatform(c.platform);
    EXPECT_EQ(AppConfig::platform(), c.raw);
    EXPECT_EQ(AppConfig::isInternal(), c.internal) << c.raw;
    EXPECT_EQ(AppConfig::isSaaS(), c.saas) << c.raw;
    EXPECT_EQ(AppConfig::isPoc(), c.poc) << c.raw;
    EXPECT_EQ(AppConfig::isSaaSOrPoc(), c.saas || c.poc) << c.raw;
  }
}

TEST_F(AppConfigTest, ThePlatformComesFromExactlyItsRawValues) {
  EXPECT_EQ(fromRawValue<Platform>("saas"), Platform::saas);
  EXPECT_EQ(fromRawValue<Platform>("poc"), Platform::poc);
  EXPECT_EQ(fromRawValue<Platform>("internal"), Platform::internal);
  // Matching is case-sensitive: "saas" is a platform, "SaaS" is not.
  EXPECT_FALSE(fromRawValue<Platform>("SaaS"));
  EXPECT_FALSE(fromRawValue<Platform>(""));
}

TEST_F(AppConfigTest, TheAPIBaseOfEachPlatform) {
  // Set before both checks to show that neither saas nor internal takes the typed prefix into
  // account.
  setPrefix("http://ignored.example");
  AppConfig::setPlatform(Platform::saas);
  EXPECT_EQ(AppConfig::apiBase(), "https://production.example/api");
  AppConfig::setPlatform(Platform::internal);
  EXPECT_EQ(AppConfig::apiBase(), "https://internal.example/api");
}

TEST_F(AppConfigTest, OnPocTheServiceAddressIsTakenAsTypedAndFollowedLive) {
  AppConfig::setPlatform(Platform::poc);
  // With no prefix typed yet, poc falls back to the production host.
  EXPECT_EQ(AppConfig::apiBase(), "https://production.example/api");
  setPrefix("http://poc.example:8080");
  EXPECT_EQ(AppConfig::apiBase(), "http://poc.example:8080/api");
  setPrefix("http://poc.example/");
  // The prefix is joined to "/api" without trimming, so its own trailing slash gives a double
  // slash, and the spaces in the next case survive as well.
  EXPECT_EQ(AppConfig::apiBase(), "http://poc.example//api");
  setPrefix("  poc.example ");
  EXPECT_EQ(AppConfig::apiBase(), "  poc.example /api");
  setPrefix("");
  EXPECT_EQ(AppConfig::apiBase(), "https://production.example/api");
}

// Relies on the platform being internal here, either from process start or from the fixture's
// TearDown().
TEST(AppConfigWithoutInternalHost, UsesTheProductionHostOnInternal) {
  testing::MakerServiceEnvironment environment;  // the default tree names no internal host
  EXPECT_EQ(AppConfig::apiBase(), environment.service().baseURL() + "/api");
}

}  // namespace
}  // namespace tarvix
