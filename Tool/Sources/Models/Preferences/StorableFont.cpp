// The font archive and the JSON form of a font setting.
#include "Preferences/StorableFont.h"

namespace tarvix {
namespace {

// Shared by `toJSON` and `fromJSON`, which keeps the written and the read key the same.
constexpr std::string_view kArchiveKey = "nsFont";

}  // namespace

PropertyListData archiveFont(const Font& font) {
  const PropertyList archive(
      PropertyListDictionary{{"name", PropertyList(font.name)}, {"size", PropertyList(font.size)}});
  const std::string bytes = archive.serialize(PropertyListFormat::binary);
  return {bytes.begin(), bytes.end()};
}

// The name must be a string and the size a number. A missing entry or another type gives none,
// while bytes that cannot be parsed throw, so the caller can tell the two failures apart.
std::optional<Font> unarchiveFont(const PropertyListData& archive) {
  const PropertyList list =
      PropertyList::parse(std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()));
  const PropertyList* name = list.find("name");
  const PropertyList* size = list.find("size");
  if (!name || !size || !name->get<std::string>()) return std::nullopt;
  if (const auto* real = size->get<double>()) return Font{*name->get<std::string>(), *real};
  // A whole-number size may be held as an integer, so 12 is read as 12.0 and not refused.
  if (const auto* integer = size->get<std::int64_t>()) {
    return Font{*name->get<std::string>(), static_cast<double>(*integer)};
  }
  return std::nullopt;
}

StorableFont StorableFont::named(std::string_view name, double size, const FontAvailability& isInstalled) {
  // The first test covers an empty `isInstalled`, which would throw if called; the result is then
  // the monospaced font, still at the requested size.
  if (isInstalled && isInstalled(name)) return {Font{std::string(name), size}};
  return {Font{std::string(kMonospacedSystemFontName), size}};
}

JSON StorableFont::toJSON() const {
  return {{std::string(kArchiveKey), encodeData(archiveFont(nsFont))}};
}

StorableFont StorableFont::fromJSON(const JSONDecoder& decoder) {
  const JSONDecoder archive = decoder[kArchiveKey];
  std::optional<Font> font;
  // Both failures are reported through `archive`, so they carry its position. The dereference at
  // the end relies on `fail` not returning.
  try {
    font = unarchiveFont(archive.data());
  } catch (const PropertyListError& error) {
    archive.fail(DecodingError::Kind::dataCorrupted, error.what());
  }
  if (!font) archive.fail(DecodingError::Kind::dataCorrupted, "Failed to decode NSFont");
  return {*font};
}

}  // namespace tarvix
