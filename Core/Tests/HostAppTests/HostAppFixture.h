// What the host app's model tests share: a temporary home with the host bundle as the main bundle, the
// platform of the test's choice, and helpers that drive the main executor.
#pragma once

#include "AppConfig/AppConfig.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Foundation/UserDefaults.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarvix::testing {

class HostAppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    Bundle::setMainForTesting(tree.bundle(BundleKind::host));
    UserDefaults::resetForTesting();
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
  }
  void TearDown() override {
    MainExecutor::shared()->runPending();
    UserDefaults::resetForTesting();
    Bundle::setMainForTesting(std::nullopt);
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }

  UserDefaults& defaults() { return *sharedUserDefaults(); }
  /// The suite file's inode: every write renames a new file into place, so it tells a rewrite.
  ino_t suiteFileIdentity() {
    struct stat info {};
    ::stat(sharedUserDefaults()->path().c_str(), &info);
    return info.st_ino;
  }
  bool runMainUntil(const std::function<bool()>& done) { return MainExecutor::shared()->runUntil(done); }

  TemporaryHome home;
  BundleTree tree;
};

}  // namespace tarvix::testing
