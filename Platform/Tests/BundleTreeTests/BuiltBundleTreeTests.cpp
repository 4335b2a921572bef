// The bundle tree in the build folder: folders, programs, Info.plist values and the bundled rg.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "Foundation/PropertyList.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// Inspects the finished app bundles in the build folder, with the service and the extension nested
// inside the host. A table of the three drives the first test, which runs each program and
// compares its whole Info.plist with the values the build defined. The other tests look closer at
// the service: the form of its addresses and the rg it carries.
const fs::path kHostBundle = fs::path(TARVIX_BUILD_DIR) / "Tarvix_for_Xcode.app";
const fs::path kServiceBundle = kHostBundle / "Contents/Applications/TarvixService.app";
const fs::path kExtensionBundle = kHostBundle / "Contents/PlugIns/Tarvix.appex";

struct BuiltBundle {
  fs::path bundle;
  std::string program, displayName, identifier, packageType;
};

// Copies the paths above when it is initialised, so it must stay below them in the file.
const BuiltBundle kBundles[] = {
    {kHostBundle, "Tarvix_for_Xcode", "Tarvix for Xcode", BUILT_IDENTIFIER_BASE, "APPL"},
    {kServiceBundle, "TarvixService", "TarvixService", BUILT_IDENTIFIER_BASE ".xpcservice", "APPL"},
    {kExtensionBundle, "Tarvix", "Tarvix", BUILT_IDENTIFIER_BASE ".editor", "XPC!"},
};

// stat follows symbolic links, so a link to a program passes. Only the owner's execute bit counts.
bool isExecutableFile(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR);
}

// popen hands the string to a shell, which is why a caller can add arguments such as --version to
// the path. Only standard output is collected, and the exit status is not looked at. The pipe is
// closed on every way out through the pointer's deleter.
std::string outputOf(const fs::path& program) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(program.c_str(), "r"), &::pclose);
  if (!pipe) return "(popen failed)";
  std::string output;
  std::array<char, 256> buffer;
  // fread returns 0 at the end, which stops the loop; 600 bytes arrive as 256, 256 and 88.
  while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
    output.append(buffer.data(), count);
  return output;
}

TEST(BuiltBundleTreeTest, EachBundleHoldsItsProgramAndInfoPlist) {
  for (const auto& built : kBundles) {
    SCOPED_TRACE(built.bundle.string());
    const fs::path executable = built.bundle / "Contents/MacOS" / built.program;
    // A missing program ends the whole test, so the bundles after it are not checked; the trace
    // names the one at fault.
    ASSERT_TRUE(isExecutableFile(executable));
    EXPECT_EQ(outputOf(executable), built.program + "\n");

    const PropertyList infoPlist = PropertyList::readFile(built.bundle / "Contents/Info.plist");
    const PropertyListDictionary expected = {
        {"CFBundleDisplayName", built.displayName},
        {"CFBundleExecutable", built.program},
        {"CFBundleIdentifier", built.identifier},
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"CFBundleName", built.program},
        {"CFBundlePackageType", built.packageType},
        {"CFBundleShortVersionString", BUILT_SHORT_VERSION},
        {"CFBundleVersion", BUILT_BUILD_VERSION},
        {"BUNDLE_IDENTIFIER_BASE", BUILT_IDENTIFIER_BASE},
        {"HOST_APP_NAME", "Tarvix_for_Xcode"},
        {"EXTENSION_BUNDLE_NAME", "Tarvix"},
        {"XPC_BUNDLE_IDENTIFIER", BUILT_IDENTIFIER_BASE ".xpcservice"},
        {"EDITOR_BUNDLE_IDENTIFIER", BUILT_IDENTIFIER_BASE ".editor"},
        {"APPLICATION_SUPPORT_FOLDER", BUILT_IDENTIFIER_BASE},
        {"TARVIX_API_BASE_URL", BUILT_API_BASE_URL},
        {"TARVIX_INTERNAL_API_BASE_URL", BUILT_INTERNAL_API_BASE_URL},
        {"TARVIX_STATISTICS_BASE_URL", BUILT_STATISTICS_BASE_URL},
        {"TARVIX_AGENT_DOWNLOAD_BASE_URL", BUILT_AGENT_DOWNLOAD_BASE_URL},
        {"TARVIX_TASKWEAVE_BASE_URL", BUILT_TASKWEAVE_BASE_URL},
        {"TARVIX_TASKWEAVE_INTERNAL_BASE_URL", BUILT_TASKWEAVE_INTERNAL_BASE_URL},
        {"TARVIX_CODE_SEARCH_BASE_URL", BUILT_CODE_SEARCH_BASE_URL},
        {"TARVIX_API_DOCS_HOST", BUILT_API_DOCS_HOST},
        {"TARVIX_API_DOCS_TEST_HOST", BUILT_API_DOCS_TEST_HOST},
        {"TARVIX_UPDATE_FEED_URL", BUILT_UPDATE_FEED_URL},
    };
    // Compares the dictionaries as a whole, so a key too many fails just like a missing or
    // different one. A key added to the plists must be added to the list above as well.
    EXPECT_EQ(infoPlist, PropertyList(expected));
  }
}

TEST(BuiltBundleTreeTest, ServiceAddressesAreURLs) {
  // Reading one bundle is enough, as the test above expects the same addresses in all three.
  const PropertyList infoPlist = PropertyList::readFile(kServiceBundle / "Contents/Info.plist");
  for (const char* key :
       {"TARVIX_API_BASE_URL", "TARVIX_INTERNAL_API_BASE_URL", "TARVIX_STATISTICS_BASE_URL", "TARVIX_AGENT_DOWNLOAD_BASE_URL",
        "TARVIX_TASKWEAVE_BASE_URL", "TARVIX_TASKWEAVE_INTERNAL_BASE_URL", "TARVIX_CODE_SEARCH_BASE_URL",
        "TARVIX_UPDATE_FEED_URL"}) {
    const PropertyList* address = infoPlist.find(key);
    // These two checks must stop the test, because the line after them dereferences both pointers.
    ASSERT_NE(address, nullptr) << key;
    ASSERT_NE(address->get<std::string>(), nullptr) << key;
    const std::string& url = *address->get<std::string>();
    EXPECT_TRUE(url.starts_with("http://") || url.starts_with("https://")) << key << " " << url;
    EXPECT_FALSE(url.ends_with("/")) << key << " " << url;
  }
}

TEST(BuiltBundleTreeTest, ServiceResourceBundleShipsRipgrep) {
  const fs::path resources = kServiceBundle / "Contents/Resources/bin.bundle";
  ASSERT_TRUE(fs::is_directory(resources));
  // Comes after the folder check on purpose of order: the resource bundle must exist even in a
  // build without rg, and only the checks of the program are skipped.
  if (std::string(BUILT_RIPGREP).empty()) GTEST_SKIP() << "the build found no rg to ship";
  const fs::path rg = resources / "ripgrep/bin/rg";
  ASSERT_TRUE(isExecutableFile(rg));
  // Equal size is a quick sign that the shipped file is the one the build found; the contents are
  // not compared, but the program must also run and name itself.
  EXPECT_EQ(fs::file_size(rg), fs::file_size(BUILT_RIPGREP));
  EXPECT_TRUE(outputOf(rg.string() + " --version").starts_with("ripgrep "))
      << outputOf(rg.string() + " --version");
}

}  // namespace
}  // namespace tarvix
