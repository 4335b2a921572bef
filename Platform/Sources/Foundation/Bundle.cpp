/*
 * Locates a bundle on disk, reads its Info.plist once when the bundle is made and answers value
 * lookups from memory. atPath starts from a folder and looks for Contents in it, while
 * forExecutable works upward from an executable's path. main() builds the running program's bundle
 * on first use and returns that same object until setMainForTesting changes it, with a mutex
 * guarding the cached pointer. Bundles are shared and const, so one that a caller still holds
 * outlives its replacement.
 */
#include "Foundation/Bundle.h"

#include <mutex>
#include <system_error>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

PropertyListDictionary readInfoDictionary(const fs::path& infoPlist) {
  std::error_code error;
  // The error_code overload reports a path that cannot be examined as false instead of throwing,
  // so it ends as an empty dictionary too.
  if (!fs::is_regular_file(infoPlist, error)) return {};
  try {
    auto info = PropertyList::readFile(infoPlist);
    // The pointer leads into the local info, so the dictionary is moved out before info is
    // destroyed. A top-level value of another type falls through to the empty result.
    if (auto* dictionary = info.get<PropertyListDictionary>()) return std::move(*dictionary);
  } catch (const PropertyListError&) {
    // A broken Info.plist is a packaging fault; the bundle then simply has no values.
  }
  return {};
}

// Judges the path text alone, without touching the disk. /opt/X.app/Contents/MacOS/X passes; the
// relative Contents/MacOS/X does not, because no folder is left above Contents to be the bundle.
bool isBundleExecutable(const fs::path& executable) {
  const auto macOS = executable.parent_path();
  return macOS.filename() == "MacOS" && macOS.parent_path().filename() == "Contents" &&
         !macOS.parent_path().parent_path().empty();
}

fs::path runningExecutable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  // On failure the empty path goes on to forExecutable, which makes a bundle with an empty path
  // and no Info.plist values.
  return error ? fs::path() : path;
}

struct MainBundle {
  std::mutex mutex;
  std::shared_ptr<const Bundle> bundle;
};

MainBundle& mainBundle() {
  static auto* instance = new MainBundle;  // never destroyed: logging may use it during exit
  return *instance;
}

// A path that is not a folder is taken as an executable, whether or not it exists.
std::shared_ptr<const Bundle> bundleForTesting(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) return Bundle::atPath(path);
  return Bundle::forExecutable(path);
}

}  // namespace

Bundle::Bundle(fs::path path, bool hasContentsFolder, PropertyListDictionary info,
               std::optional<fs::path> executable)
    : path_(std::move(path)),
      hasContentsFolder_(hasContentsFolder),
      info_(std::move(info)),
      executable_(std::move(executable)) {}

std::shared_ptr<const Bundle> Bundle::main() {
  auto& main = mainBundle();
  std::lock_guard lock(main.mutex);
  // Built under the lock, so that simultaneous first calls share one bundle.
  if (!main.bundle) main.bundle = forExecutable(runningExecutable());
  return main.bundle;
}

void Bundle::setMainForTesting(std::optional<fs::path> path) {
  // The bundle is made before the lock is taken, which keeps the disk reads outside it. Null
  // empties the cache, and the next main() looks up the running executable again.
  auto bundle = path ? bundleForTesting(*path) : nullptr;
  auto& main = mainBundle();
  std::lock_guard lock(main.mutex);
  main.bundle = std::move(bundle);
}

std::shared_ptr<const Bundle> Bundle::atPath(const fs::path& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) return nullptr;
  // Normalising works on the text: /opt/a/../X.app becomes /opt/X.app, and symbolic links are not
  // resolved.
  const auto root = path.lexically_normal();
  const auto contents = root / "Contents";
  const bool deep = fs::is_directory(contents, error);
  auto info = readInfoDictionary((deep ? contents : root) / "Info.plist");
  return std::make_shared<const Bundle>(root, deep, std::move(info), std::nullopt);
}

std::shared_ptr<const Bundle> Bundle::forExecutable(const fs::path& executable) {
  if (!isBundleExecutable(executable)) {
    // The Info.plist is not looked for here, even if the executable's folder holds one.
    return std::make_shared<const Bundle>(executable.parent_path(), false, PropertyListDictionary{},
                                          executable);
  }
  const auto contents = executable.parent_path().parent_path();
  return std::make_shared<const Bundle>(contents.parent_path(), true,
                                        readInfoDictionary(contents / "Info.plist"), executable);
}

std::string Bundle::bundleURL() const {
  return fileURL(path_, true);
}

std::optional<PropertyList> Bundle::object(std::string_view infoDictionaryKey) const {
  auto entry = info_.find(std::string(infoDictionaryKey));
  if (entry == info_.end()) return std::nullopt;
  return entry->second;
}

std::optional<std::string> Bundle::string(std::string_view infoDictionaryKey) const {
  auto entry = info_.find(std::string(infoDictionaryKey));
  if (entry == info_.end()) return std::nullopt;
  if (const auto* text = entry->second.get<std::string>()) return *text;
  return std::nullopt;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  auto identifier = string("CFBundleIdentifier");
  if (!identifier || identifier->empty()) return std::nullopt;
  return identifier;
}

std::optional<fs::path> Bundle::executablePath() const {
  auto name = string("CFBundleExecutable");
  // Without a usable name this falls back to the executable the bundle was found from, which is
  // nullopt for a bundle made by atPath. A path built from the name is not checked for existence.
  if (!name || name->empty()) return executable_;
  return hasContentsFolder_ ? path_ / "Contents" / "MacOS" / *name : path_ / *name;
}

fs::path Bundle::resourcePath() const {
  return hasContentsFolder_ ? path_ / "Contents" / "Resources" : path_;
}

std::shared_ptr<const Bundle> Bundle::resourceBundle(std::string_view name) const {
  // The name must be a single path component. Joining one that starts with "/" would replace the
  // resource path altogether.
  if (name.empty() || name.find('/') != std::string_view::npos) return nullptr;
  return atPath(resourcePath() / (std::string(name) + ".bundle"));
}

std::optional<fs::path> Bundle::pathForResource(std::string_view name, std::string_view type) const {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string file(name);
  // "icon" with type "png" gives icon.png; an empty type leaves the name as it is, which suits
  // folders and full file names.
  if (!type.empty()) file += "." + std::string(type);
  auto path = resourcePath() / file;
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  return path;
}

}  // namespace tarvix
