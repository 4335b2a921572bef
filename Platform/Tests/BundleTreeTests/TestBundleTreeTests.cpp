// The bundle tree that tests write for themselves.
#include "CommonTesting/BundleTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace tarvix::testing {
namespace {

namespace fs = std::filesystem;

// Builds throwaway bundle trees and checks their paths, their Info.plist files and their removal,
// and compares the default keys with those of the bundles under TARVIX_BUILD_DIR. A BundleTree has
// written its files by the time its constructor returns and takes its folder away when destroyed,
// so the tests read through a tree that is still alive. The tests share no state beyond this list
// of kinds.
constexpr BundleKind kKinds[] = {BundleKind::host, BundleKind::service, BundleKind::extension};

TEST(TestBundleTreeTest, LaysOutTheBuiltShape) {
  const BundleTree tree;
  EXPECT_EQ(tree.bundle(BundleKind::host), tree.root() / "Tarvix_for_Xcode.app");
  EXPECT_EQ(tree.executable(BundleKind::service),
            tree.root() /
                "Tarvix_for_Xcode.app/Contents/Applications/TarvixService.app/Contents/MacOS/TarvixService");
  EXPECT_EQ(tree.executable(BundleKind::extension),
            tree.root() / "Tarvix_for_Xcode.app/Contents/PlugIns/Tarvix.appex/Contents/MacOS/Tarvix");
  EXPECT_TRUE(fs::is_directory(tree.resourceBundle()));
  for (const BundleKind kind : kKinds) {
    EXPECT_TRUE(fs::is_directory(tree.executable(kind).parent_path()));
    EXPECT_EQ(PropertyList::readFile(tree.infoPlist(kind)), PropertyList(defaultInfoPlist(kind)));
  }
}

TEST(TestBundleTreeTest, CarriesTheKeysOfTheBuiltBundles) {
  const fs::path built[] = {
      fs::path(TARVIX_BUILD_DIR) / "Tarvix_for_Xcode.app/Contents/Info.plist",
      fs::path(TARVIX_BUILD_DIR) /
          "Tarvix_for_Xcode.app/Contents/Applications/TarvixService.app/Contents/Info.plist",
      fs::path(TARVIX_BUILD_DIR) / "Tarvix_for_Xcode.app/Contents/PlugIns/Tarvix.appex/Contents/Info.plist",
  };
  // One index walks both arrays, so built must keep the order of kKinds: host, service, extension.
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    const PropertyList builtInfoPlist = PropertyList::readFile(built[i]);
    const auto& builtKeys = *builtInfoPlist.get<PropertyListDictionary>();
    const PropertyListDictionary defaults = defaultInfoPlist(kKinds[i]);
    // Equal sizes and every default key present together mean equal key sets; a key found only in
    // the built bundle shows up here. Values are not compared.
    ASSERT_EQ(builtKeys.size(), defaults.size()) << built[i];
    for (const auto& [key, value] : defaults) EXPECT_TRUE(builtKeys.contains(key)) << built[i] << " " << key;
  }
}

TEST(TestBundleTreeTest, WritesTheValuesATestChooses) {
  BundleTreeContents contents;
  contents.host = defaultInfoPlist(BundleKind::host, "http://127.0.0.1:41234");
  contents.host.erase("HOST_APP_NAME");
  contents.service["CFBundleShortVersionString"] = "2.5.0";
  const BundleTree tree(contents);

  const PropertyList host = PropertyList::readFile(tree.infoPlist(BundleKind::host));
  // The lookup returns a pointer, null for a missing key, which is why the checks of present keys
  // dereference it.
  EXPECT_EQ(host.find("HOST_APP_NAME"), nullptr);
  EXPECT_EQ(*host.find("TARVIX_API_BASE_URL"), PropertyList("http://127.0.0.1:41234"));
  EXPECT_EQ(*host.find("TARVIX_UPDATE_FEED_URL"), PropertyList("http://127.0.0.1:41234/appcast.xml"));
  const PropertyList service = PropertyList::readFile(tree.infoPlist(BundleKind::service));
  EXPECT_EQ(*service.find("CFBundleShortVersionString"), PropertyList("2.5.0"));
}

TEST(TestBundleTreeTest, RemovesItsFolder) {
  // Declared outside the block so that the path outlives the tree it names.
  fs::path root;
  {
    const BundleTree tree;
    root = tree.root();
    EXPECT_TRUE(fs::exists(root));
  }
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace tarvix::testing
