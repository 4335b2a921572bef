// A font setting's value. Stored as {"nsFont": <Base64 of an archive>}, the archive being a small
// property list of the font's name and size written by `archiveFont` and read by `unarchiveFont`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/PropertyList.h"
#include "JSONCoding/JSONCoding.h"

namespace tarvix {

/// A font as the windowing layer opens it: a face name and a point size.
struct Font {
  std::string name;
  double size = 0;

  friend bool operator==(const Font&, const Font&) = default;
};

/// The fontconfig name of the system's monospaced font, at its regular weight.
inline constexpr std::string_view kMonospacedSystemFontName = "monospace";

/// Whether an installed font has the given name; the windowing layer knows the installed fonts.
using FontAvailability = std::function<bool(std::string_view name)>;

struct StorableFont {
  Font nsFont;

  /// The named font at `size`, or the monospaced system font at `size` when no installed font has
  /// that name.
  static StorableFont named(std::string_view name, double size, const FontAvailability& isInstalled);

  friend bool operator==(const StorableFont&, const StorableFont&) = default;

  /// Throws PropertyListError when the archive cannot carry the name (ill-formed UTF-8, NUL).
  JSON toJSON() const;
  /// Fails as corrupted data at "nsFont": with the property list's own error when the archive is
  /// none, with "Failed to decode NSFont" when it holds no font.
  static StorableFont fromJSON(const JSONDecoder& decoder);
};

PropertyListData archiveFont(const Font& font);
/// None when the property list holds no font; throws PropertyListError when the bytes are no
/// property list.
std::optional<Font> unarchiveFont(const PropertyListData& archive);

}  // namespace tarvix
