// The property-list value, the choice of format, files, and the checks shared by both formats.
#include "Foundation/PropertyList.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Foundation/ForeignFile.h"
#include "Foundation/PropertyListFormats.h"
#include "Foundation/Text.h"

namespace tarvix {

namespace formats = property_list_formats;

// Names the dictionary outright, because a default-constructed variant would hold its first
// alternative, a bool.
PropertyList::PropertyList() : value_(PropertyListDictionary{}) {}
PropertyList::PropertyList(bool value) : value_(value) {}
// Needed beside the int64 overload: an int converts equally well to bool, int64 and double, so a
// literal such as 5 would be ambiguous without it.
PropertyList::PropertyList(int value) : value_(std::int64_t{value}) {}
PropertyList::PropertyList(std::int64_t value) : value_(value) {}
PropertyList::PropertyList(double value) : value_(value) {}
PropertyList::PropertyList(std::string value) : value_(std::move(value)) {}
// Without this overload a string literal would convert to bool, as a pointer does, and be stored
// as true. The pointer must not be null.
PropertyList::PropertyList(const char* value) : value_(std::string(value)) {}
PropertyList::PropertyList(PropertyListData value) : value_(std::move(value)) {}
PropertyList::PropertyList(PropertyListDate value) : value_(value) {}
PropertyList::PropertyList(PropertyListArray value) : value_(std::move(value)) {}
PropertyList::PropertyList(PropertyListDictionary value) : value_(std::move(value)) {}

const PropertyList* PropertyList::find(std::string_view key) const {
  const auto* dictionary = get<PropertyListDictionary>();
  if (!dictionary) return nullptr;
  // The map's default comparison has no lookup by string_view, hence the temporary string. The
  // pointer returned leads into this value's own map and lasts as long as that entry.
  auto entry = dictionary->find(std::string(key));
  return entry == dictionary->end() ? nullptr : &entry->second;
}

bool PropertyList::operator==(const PropertyList& other) const {
  // The variant compares the kind first, so integer 1 and real 1.0 differ, and a NaN real is
  // unequal even to itself.
  return value_ == other.value_;
}

PropertyList PropertyList::parse(std::string_view bytes) {
  if (bytes.starts_with(formats::kBinaryMagic)) return formats::readBinary(bytes);
  // Tested after the full magic: a file that starts "bplist15" gets a message about its version
  // here instead of a puzzling XML error.
  if (bytes.starts_with("bplist")) {
    throw PropertyListError("Unsupported binary property list version \"" +
                            std::string(bytes.substr(0, formats::kBinaryMagic.size())) + "\"");
  }
  return formats::readXML(bytes);
}

std::string PropertyList::serialize(PropertyListFormat format) const {
  // Both writers rely on this having passed; the binary one hands strings to libplist as C
  // strings, which would end at a NUL.
  formats::checkWritable(*this);
  return format == PropertyListFormat::xml ? formats::writeXML(*this) : formats::writeBinary(*this);
}

namespace {

// Far above any property list the system reads; a larger file is refused unread.
constexpr std::size_t kMaximumFileSize = 64 * 1024 * 1024;

// Takes the error number as an argument so that building the message cannot disturb it.
[[noreturn]] void throwFileError(std::string_view action, const std::filesystem::path& path, int error) {
  throw PropertyListError("Cannot " + std::string(action) + " property list " + path.string() + ": " +
                          std::strerror(error));
}

// Property lists come from everywhere (bundles, other programs' settings, launch agents, key
// bindings): read as files the system does not own.
std::string readContents(const std::filesystem::path& path) {
  auto file = readForeignFile(path, {.maximumSize = kMaximumFileSize});
  if (!file.isRead()) throw PropertyListError("Cannot read property list: " + file.problem(path));
  return std::move(file.bytes);
}

void writeContents(const std::filesystem::path& path, std::string_view contents) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throwFileError("write", path, errno);
  const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  // Saved before fclose, which may set errno itself.
  const int writeError = errno;
  // fclose flushes, so a full disk may only show here.
  if (std::fclose(file) != 0) throwFileError("write", path, errno);
  if (!written) throwFileError("write", path, writeError);
}

}  // namespace

PropertyList PropertyList::readFile(const std::filesystem::path& path) {
  const std::string contents = readContents(path);
  try {
    // Errors from parse do not know the file, so the path is put in front of them below. Reading
    // stays outside the try and builds its own message.
    return parse(contents);
  } catch (const PropertyListError& error) {
    throw PropertyListError(path.string() + ": " + error.what());
  }
}

void PropertyList::writeFile(const std::filesystem::path& path, PropertyListFormat format) const {
  // The serialized text is complete before fopen truncates the file, so a tree that is refused
  // leaves the old contents in place.
  writeContents(path, serialize(format));
}

namespace property_list_formats {

namespace {

void checkText(std::string_view text, std::string_view what) {
  // NUL is valid UTF-8, so the check below would let it through.
  if (text.find('\0') != std::string_view::npos) {
    throw PropertyListError("Cannot write a " + std::string(what) + " that holds a NUL character");
  }
  if (!text::isValidUTF8(text))
    throw PropertyListError("Cannot write a " + std::string(what) + " that is not UTF-8");
}

void checkWritable(const PropertyList& value, int depth) {
  // The root has depth 1, so 512 levels pass and the 513th throws. This also bounds the recursion
  // of this function.
  if (depth > kMaxDepth) throw PropertyListError("Cannot write a property list nested this deep");
  if (const auto* text = value.get<std::string>()) return checkText(*text, "string");
  if (const auto* array = value.get<PropertyListArray>()) {
    for (const auto& element : *array) checkWritable(element, depth + 1);
    return;
  }
  if (const auto* dictionary = value.get<PropertyListDictionary>()) {
    for (const auto& [key, element] : *dictionary) {
      checkText(key, "dictionary key");
      checkWritable(element, depth + 1);
    }
  }
}

}  // namespace

void checkWritable(const PropertyList& value) {
  checkWritable(value, 1);
}

}  // namespace property_list_formats

}  // namespace tarvix
