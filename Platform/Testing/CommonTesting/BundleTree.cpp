// The bundle tree of BundleTree.h, written with the property-list module.
#include "CommonTesting/BundleTree.h"

#include <system_error>

#include "CommonTesting/TemporaryHome.h"

namespace tarvix::testing {

namespace {

constexpr const char* kIdentifierBase = "com.orvan.tarvix";

// The pointers refer to string literals, so a copy of this struct stays valid for the whole run.
struct BundleNames {
  const char* folder;
  const char* program;
  const char* displayName;
  const char* identifier;
  const char* packageType;
};

BundleNames namesOf(BundleKind kind) {
  switch (kind) {
    case BundleKind::host:
      return {"Tarvix_for_Xcode.app", "Tarvix_for_Xcode", "Tarvix for Xcode", kIdentifierBase, "APPL"};
    case BundleKind::service:
      return {"TarvixService.app", "TarvixService", "TarvixService", "com.orvan.tarvix.xpcservice", "APPL"};
    case BundleKind::extension:
      return {"Tarvix.appex", "Tarvix", "Tarvix", "com.orvan.tarvix.editor", "XPC!"};
  }
  return {};
}

// "http://127.0.0.1:8787" -> "127.0.0.1:8787".
std::string hostOf(const std::string& url) {
  // Skips the three characters of "://" and keeps all that follows, port and path included; text
  // without a scheme comes back unchanged.
  const auto scheme = url.find("://");
  return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

}  // namespace

// The first entries depend on `kind`; those from BUNDLE_IDENTIFIER_BASE on are the same in all
// three bundles, so each program can learn the names and identifiers of the other two from its own
// Info.plist.
PropertyListDictionary defaultInfoPlist(BundleKind kind, const std::string& serviceURL) {
  const BundleNames names = namesOf(kind);
  return {
      {"CFBundleDisplayName", names.displayName},
      {"CFBundleExecutable", names.program},
      {"CFBundleIdentifier", names.identifier},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleName", names.program},
      {"CFBundlePackageType", names.packageType},
      {"CFBundleShortVersionString", "1.0.0"},
      {"CFBundleVersion", "1"},
      {"BUNDLE_IDENTIFIER_BASE", kIdentifierBase},
      {"HOST_APP_NAME", namesOf(BundleKind::host).program},
      {"EXTENSION_BUNDLE_NAME", namesOf(BundleKind::extension).program},
      {"XPC_BUNDLE_IDENTIFIER", namesOf(BundleKind::service).identifier},
      {"EDITOR_BUNDLE_IDENTIFIER", namesOf(BundleKind::extension).identifier},
      {"APPLICATION_SUPPORT_FOLDER", kIdentifierBase},
      {"TARVIX_API_BASE_URL", serviceURL},
      {"TARVIX_INTERNAL_API_BASE_URL", serviceURL},
      {"TARVIX_STATISTICS_BASE_URL", serviceURL},
      {"TARVIX_AGENT_DOWNLOAD_BASE_URL", serviceURL},
      {"TARVIX_TASKWEAVE_BASE_URL", serviceURL},
      {"TARVIX_TASKWEAVE_INTERNAL_BASE_URL", serviceURL},
      {"TARVIX_CODE_SEARCH_BASE_URL", serviceURL},
      {"TARVIX_API_DOCS_HOST", hostOf(serviceURL)},
      {"TARVIX_API_DOCS_TEST_HOST", hostOf(serviceURL)},
      {"TARVIX_UPDATE_FEED_URL", serviceURL + "/appcast.xml"},
  };
}

BundleTree::BundleTree(const BundleTreeContents& contents) : root_(makeTemporaryDirectory("tarvix-bundle")) {
  // Holds references, so the dictionaries are not copied; `contents` outlives the loop that reads
  // them.
  const std::pair<BundleKind, const PropertyListDictionary&> bundles[] = {
      {BundleKind::host, contents.host},
      {BundleKind::service, contents.service},
      {BundleKind::extension, contents.extension},
  };
  try {
    for (const auto& [kind, infoPlist] : bundles) {
      // Creating Contents/MacOS also creates Contents, which must exist before Info.plist is
      // written into it.
      std::filesystem::create_directories(executable(kind).parent_path());
      // The loop variable infoPlist hides the method of that name, hence the `this->`.
      PropertyList(infoPlist).writeFile(this->infoPlist(kind), PropertyListFormat::xml);
    }
    std::filesystem::create_directories(resourceBundle());
  } catch (...) {
    // A constructor that throws gets no destructor call, so the half-built tree is removed here.
    // The error code keeps a failed removal from throwing in place of the error that is passed on.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    throw;
  }
}

BundleTree::~BundleTree() {
  // A destructor must not throw, so a folder that cannot be removed is passed over.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// The service and the extension lie inside the host:
// root/Tarvix_for_Xcode.app/Contents/Applications/TarvixService.app and
// root/Tarvix_for_Xcode.app/Contents/PlugIns/Tarvix.appex. Code that finds the host from the
// service's location depends on this nesting.
std::filesystem::path BundleTree::bundle(BundleKind kind) const {
  const std::filesystem::path host = root_ / namesOf(BundleKind::host).folder;
  switch (kind) {
    case BundleKind::host:
      return host;
    case BundleKind::service:
      return host / "Contents" / "Applications" / namesOf(kind).folder;
    case BundleKind::extension:
      return host / "Contents" / "PlugIns" / namesOf(kind).folder;
  }
  return host;
}

std::filesystem::path BundleTree::executable(BundleKind kind) const {
  return bundle(kind) / "Contents" / "MacOS" / namesOf(kind).program;
}

std::filesystem::path BundleTree::resourceBundle() const {
  return bundle(BundleKind::service) / "Contents" / "Resources" / "bin.bundle";
}

// The first candidate that exists wins, in the order listed. False means only that none exists; a
// copy that fails throws instead.
bool BundleTree::placeSystemRipgrep() const {
  for (const char* candidate : {"/usr/bin/rg", "/usr/local/bin/rg", "/bin/rg"}) {
    if (!std::filesystem::exists(candidate)) continue;
    std::filesystem::create_directories(ripgrep().parent_path());
    // Where the candidate is a symbolic link, the file it leads to is copied, not the link.
    std::filesystem::copy_file(candidate, ripgrep(), std::filesystem::copy_options::overwrite_existing);
    return true;
  }
  return false;
}

}  // namespace tarvix::testing
