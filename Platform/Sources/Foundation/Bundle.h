// Bundles: a program's folder tree in the macOS layout (X.app/Contents/{Info.plist,MacOS/X,Resources})
// with its Info.plist values and its resource bundles.
//
// The main bundle is found from the running executable's place in that tree:
// …/X.app/Contents/MacOS/X belongs to …/X.app. An executable outside such a tree (a test, a tool)
// gets its own folder as its bundle, with no Info.plist and so no bundle identifier.
#pragma once

#include "Foundation/FileURL.h"  // a bundle is known by its URL
#include "Foundation/PropertyList.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix {

class Bundle {
 public:
  /// The running program's bundle (or the one a test installed).
  static std::shared_ptr<const Bundle> main();
  /// Makes `main()` the bundle at `path` (a bundle folder, or an executable inside one); nullopt
  /// goes back to the running executable's.
  static void setMainForTesting(std::optional<std::filesystem::path> path);

  /// The bundle at `path`: a folder in the macOS layout (with Contents/) or a flat one (Info.plist
  /// and resources at its top). Null when `path` is not a folder. An unreadable or malformed
  /// Info.plist counts as an empty one.
  static std::shared_ptr<const Bundle> atPath(const std::filesystem::path& path);
  /// The bundle that an executable belongs to (see the file comment).
  static std::shared_ptr<const Bundle> forExecutable(const std::filesystem::path& executable);

  const std::filesystem::path& bundlePath() const { return path_; }
  /// The bundle folder as a file URL, with a trailing "/".
  std::string bundleURL() const;

  const PropertyListDictionary& infoDictionary() const { return info_; }
  std::optional<PropertyList> object(std::string_view infoDictionaryKey) const;
  /// A string value of the Info.plist; nullopt when it is absent or not a string.
  std::optional<std::string> string(std::string_view infoDictionaryKey) const;
  /// "CFBundleIdentifier", when the Info.plist has a non-empty one.
  std::optional<std::string> bundleIdentifier() const;

  /// The executable named by "CFBundleExecutable" (Contents/MacOS/<name>), or for a bundle found
  /// from its executable, that executable.
  std::optional<std::filesystem::path> executablePath() const;
  /// Contents/Resources (the bundle folder itself for a flat bundle).
  std::filesystem::path resourcePath() const;
  /// The resource bundle Contents/Resources/<name>.bundle; null when there is none.
  std::shared_ptr<const Bundle> resourceBundle(std::string_view name) const;
  /// Contents/Resources/<name>[.<type>] when that file or folder exists.
  std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                       std::string_view type = {}) const;

  Bundle(std::filesystem::path path, bool hasContentsFolder, PropertyListDictionary info,
         std::optional<std::filesystem::path> executable);

 private:
  std::filesystem::path path_;
  bool hasContentsFolder_;
  PropertyListDictionary info_;
  std::optional<std::filesystem::path> executable_;
};

}  // namespace tarvix
