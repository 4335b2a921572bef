// A bundle tree of the three programs in a temporary folder, with the Info.plist values a test
// chooses, for code that reads its bundle: identifiers, names, versions, service addresses, the
// host app found from the service's location.
#pragma once

#include <filesystem>
#include <string>

#include "Foundation/PropertyList.h"

namespace tarvix::testing {

enum class BundleKind { host, service, extension };

/// The Info.plist of a development build of that bundle, with every service address at `serviceURL`.
PropertyListDictionary defaultInfoPlist(BundleKind kind,
                                        const std::string& serviceURL = "http://127.0.0.1:8787");

struct BundleTreeContents {
  PropertyListDictionary host = defaultInfoPlist(BundleKind::host);
  PropertyListDictionary service = defaultInfoPlist(BundleKind::service);
  PropertyListDictionary extension = defaultInfoPlist(BundleKind::extension);
};

/// Tarvix_for_Xcode.app with TarvixService.app (and its empty bin.bundle) and Tarvix.appex inside,
/// each with its Contents/Info.plist and an empty Contents/MacOS folder. Removed with the object.
class BundleTree {
 public:
  explicit BundleTree(const BundleTreeContents& contents = {});
  ~BundleTree();
  BundleTree(const BundleTree&) = delete;
  BundleTree& operator=(const BundleTree&) = delete;

  /// The folder that holds Tarvix_for_Xcode.app.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bundle(BundleKind kind) const;
  std::filesystem::path infoPlist(BundleKind kind) const { return bundle(kind) / "Contents" / "Info.plist"; }
  /// Where the program's executable would be; no file is written there.
  std::filesystem::path executable(BundleKind kind) const;
  /// The service's resource bundle "bin".
  std::filesystem::path resourceBundle() const;
  /// Where the code search runs ripgrep from: "ripgrep/bin/rg" in the resource bundle.
  std::filesystem::path ripgrep() const { return resourceBundle() / "ripgrep" / "bin" / "rg"; }
  /// Copies the machine's own rg there (over what is there); false when the machine has none.
  bool placeSystemRipgrep() const;

 private:
  std::filesystem::path root_;
};

}  // namespace tarvix::testing
