// Bundles: found from an executable's place in the tree, their Info.plist values, resource bundles,
// the main bundle and its test override.
#include "Foundation/Bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using testing::BundleKind;
using testing::BundleTree;

// Builds bundle trees on disk, opens bundles in them by executable or by path, and compares paths,
// identifiers and property values with what the tree holds. The main bundle's override is state
// shared by the whole process, so TearDown clears it after each test and a test that stops halfway
// cannot pass its bundle on to the next. The last test needs no tree and checks how a path is
// spelled as a file URL.
class BundleTest : public ::testing::Test {
 protected:
  void TearDown() override { Bundle::setMainForTesting(std::nullopt); }
};

TEST_F(BundleTest, FindsTheBundleFromItsExecutable) {
  testing::BundleTreeContents contents;
  contents.service["CFBundleShortVersionString"] = "1.1.0";
  // An array tells the two accessors apart: object() returns it whole, string() gives nullopt.
  contents.service["Ports"] = PropertyListArray{8080, 8081};
  BundleTree tree(contents);

  auto bundle = Bundle::forExecutable(tree.executable(BundleKind::service));
  EXPECT_EQ(bundle->bundlePath(), tree.bundle(BundleKind::service));
  EXPECT_EQ(bundle->bundleIdentifier(), "com.orvan.tarvix.xpcservice");
  EXPECT_EQ(bundle->string("CFBundleShortVersionString"), "1.1.0");
  EXPECT_EQ(bundle->object("Ports"), PropertyList(PropertyListArray{8080, 8081}));
  EXPECT_EQ(bundle->string("Ports"), std::nullopt);  // not a string
  EXPECT_EQ(bundle->object("Missing"), std::nullopt);
  EXPECT_EQ(bundle->executablePath(), tree.executable(BundleKind::service));
  EXPECT_EQ(bundle->resourcePath(), tree.bundle(BundleKind::service) / "Contents" / "Resources");
  // The expected URL is put together without escaping, so this holds only while the tree's path
  // has no character that needs it.
  EXPECT_EQ(bundle->bundleURL(), "file://" + tree.bundle(BundleKind::service).string() + "/");
}

TEST_F(BundleTest, OpensResourceBundles) {
  BundleTree tree;
  auto service = Bundle::atPath(tree.bundle(BundleKind::service));
  ASSERT_TRUE(service);
  auto bin = service->resourceBundle("bin");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->bundlePath(), tree.resourceBundle());
  EXPECT_EQ(bin->bundleIdentifier(), std::nullopt);

  // The file is made after bin was opened, so pathForResource has to look at the disk when it is
  // called.
  std::ofstream(tree.resourceBundle() / "rg") << "#!/bin/sh\n";
  EXPECT_EQ(bin->pathForResource("rg"), tree.resourceBundle() / "rg");
  EXPECT_EQ(bin->pathForResource("missing"), std::nullopt);
  EXPECT_EQ(service->resourceBundle("missing"), nullptr);
  EXPECT_EQ(service->resourceBundle("../../.."), nullptr);
}

TEST_F(BundleTest, AnExecutableOutsideABundleTreeHasItsFolderAndNoIdentifier) {
  auto folder = testing::makeTemporaryDirectory("tarvix-tool");
  // The tool itself is never created: the answer comes from the path alone.
  auto bundle = Bundle::forExecutable(folder / "tool");
  EXPECT_EQ(bundle->bundlePath(), folder);
  EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);
  EXPECT_EQ(bundle->executablePath(), folder / "tool");
  fs::remove_all(folder);
}

TEST_F(BundleTest, AMalformedInfoPlistCountsAsEmpty) {
  BundleTree tree;
  // Opening the stream empties the old Info.plist, and the temporary stream closes at the end of
  // the statement, so the broken text is on disk before atPath reads it.
  std::ofstream(tree.infoPlist(BundleKind::host)) << "<plist><dict><key>";
  auto bundle = Bundle::atPath(tree.bundle(BundleKind::host));
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->infoDictionary().empty());
  EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);
  // A bundle with a broken Info.plist still opens, but a folder that is absent gives null.
  EXPECT_EQ(Bundle::atPath(tree.root() / "missing.app"), nullptr);
}

TEST_F(BundleTest, MainIsTheRunningExecutableUnlessATestSetsIt) {
  const auto running = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(Bundle::main()->executablePath(), running);
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), std::nullopt);

  BundleTree tree;
  // The override takes a bundle's folder here and an executable inside a bundle below; both lead
  // to the bundle.
  Bundle::setMainForTesting(tree.bundle(BundleKind::extension));
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.orvan.tarvix.editor");
  Bundle::setMainForTesting(tree.executable(BundleKind::host));
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.orvan.tarvix");

  Bundle::setMainForTesting(std::nullopt);
  EXPECT_EQ(Bundle::main()->executablePath(), running);
}

TEST(FileURLTest, EncodesWhatAURLPathCannotHold) {
  // The é is two bytes in UTF-8, C3 and A9, and each is escaped by itself; the slashes between
  // folders stay as they are.
  EXPECT_EQ(fileURL("/Users/a b/Café.app", true), "file:///Users/a%20b/Caf%C3%A9.app/");
  // Left bare, # would start a fragment and ? a query, and the path would end at x.
  EXPECT_EQ(fileURL("/tmp/x#y?z", false), "file:///tmp/x%23y%3Fz");
}

}  // namespace
}  // namespace tarvix
