// The opened files of each project in the app group's settings: one entry per project root, files
// recorded once, other projects and odd values carried over, malformed entries read as empty.
#include "Workspace/OpenedFileRecoverableStorage.h"

#include "CommonTesting/TemporaryHome.h"
#include "Preferences/PreferenceKeys.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
// Checks how opened files are listed per project under one settings key. Two storages share one
// settings object, so a write through either could disturb the other, and entry() reads the raw
// value past the storage to check its stored shape. The settings are process-wide and are reset
// around each test.
const std::string key(openedFileRecoverableStorageKey);

class OpenedFileRecoverableStorageTest : public ::testing::Test {
 protected:
  OpenedFileRecoverableStorageTest() { UserDefaults::resetForTesting(); }
  ~OpenedFileRecoverableStorageTest() override { UserDefaults::resetForTesting(); }

  // The "absent" marker keeps a missing project apart from one stored as an empty list.
  PropertyList entry(const std::string& project) const {
    auto stored = defaults->object(key);
    if (!stored || !stored->find(project)) return PropertyList("absent");
    return *stored->find(project);
  }

  testing::TemporaryHome home;
  std::shared_ptr<UserDefaults> defaults = sharedUserDefaults();
  OpenedFileRecoverableStorage app{"/p/app", defaults};
  // The trailing slash is dropped in the stored key, which entry() looks up as "/p/other".
  OpenedFileRecoverableStorage other{"/p/other/", defaults};
};

TEST_F(OpenedFileRecoverableStorageTest, AFreshStoreReadsEmptyAndWritesNothing) {
  EXPECT_TRUE(app.openedFileURLs().empty());
  EXPECT_FALSE(defaults->object(key));
}

TEST_F(OpenedFileRecoverableStorageTest, FilesAreKeptOncePerProjectAndClosingForgetsThem) {
  app.markOpened("/p/app/a.m");
  app.markOpened("/p/app/a.m");
  app.markOpened("/p/app/b.m");
  other.markOpened("/p/other/c.m");
  // Marking a.m twice leaves one entry, and the order is that of first opening.
  EXPECT_EQ(app.openedFileURLs(), (std::vector<fs::path>{"/p/app/a.m", "/p/app/b.m"}));
  EXPECT_EQ(entry("/p/other"), PropertyList(PropertyListArray{"/p/other/c.m"}))
      << "the root's path, no slash";

  app.markClosed("/p/app/a.m");
  EXPECT_EQ(app.openedFileURLs(), (std::vector<fs::path>{"/p/app/b.m"}));
  EXPECT_EQ(other.openedFileURLs(), (std::vector<fs::path>{"/p/other/c.m"})) << "never the other project";
  // Another spelling of a path is another entry.
  app.markOpened("/p/app/./b.m");
  // Paths are compared as spelled, without normalising, so the list grows from one to two.
  EXPECT_EQ(app.openedFileURLs().size(), 2u);
}

TEST_F(OpenedFileRecoverableStorageTest, ClosingAnUnknownFileWritesTheProjectBackAndOddValuesSurvive) {
  defaults->set(key, PropertyList(PropertyListDictionary{{"/p/app", "not a list"}, {"/p/odd", 7}}));
  EXPECT_TRUE(app.openedFileURLs().empty()) << "a value of the wrong type reads as empty";
  OpenedFileRecoverableStorage fresh{"/p/fresh", defaults};
  fresh.markClosed("/p/fresh/x.m");
  EXPECT_EQ(entry("/p/fresh"), PropertyList(PropertyListArray{}));
  app.markOpened("/p/app/a.m");
  // The wrongly typed value is replaced by a fresh list, while the number under "/p/odd" is
  // untouched.
  EXPECT_EQ(entry("/p/app"), PropertyList(PropertyListArray{"/p/app/a.m"}));
  EXPECT_EQ(entry("/p/odd"), PropertyList(7));

  defaults->set(key, PropertyList("not a dictionary"));
  EXPECT_TRUE(app.openedFileURLs().empty());
  // With no dictionary to extend, marking a file starts a new one.
  app.markOpened("/p/app/z.m");
  EXPECT_EQ(app.openedFileURLs(), (std::vector<fs::path>{"/p/app/z.m"}));
}

}  // namespace
}  // namespace tarvix
