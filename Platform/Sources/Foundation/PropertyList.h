// Property lists as a value: the tree that Info.plist files, launch agents, key bindings, Xcode themes
// and defaults files hold, read from and written to the XML and binary formats.
//
// Integers are signed 64-bit and dates keep full double precision at any distance from the reference
// date in both formats. Strings are UTF-8 without NUL characters; writing one that is not, or a tree
// nested deeper than 512 levels, throws rather than writing something else.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvix {

enum class PropertyListFormat { xml, binary };

struct PropertyListDate {
  double secondsSinceReferenceDate = 0;  // since 2001-01-01T00:00:00Z
  auto operator<=>(const PropertyListDate&) const = default;
};

using PropertyListData = std::vector<std::uint8_t>;
class PropertyList;
using PropertyListArray = std::vector<PropertyList>;
using PropertyListDictionary = std::map<std::string, PropertyList>;

class PropertyListError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

class PropertyList {
 public:
  using Value = std::variant<bool, std::int64_t, double, std::string, PropertyListData, PropertyListDate,
                             PropertyListArray, PropertyListDictionary>;

  PropertyList();  // an empty dictionary
  PropertyList(bool value);
  PropertyList(int value);
  PropertyList(std::int64_t value);
  PropertyList(double value);
  PropertyList(std::string value);
  PropertyList(const char* value);
  PropertyList(PropertyListData value);
  PropertyList(PropertyListDate value);
  PropertyList(PropertyListArray value);
  PropertyList(PropertyListDictionary value);

  const Value& value() const { return value_; }

  /// The value when it is of kind T, else nullptr.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value_);
  }

  /// The entry under `key` when this is a dictionary that has one, else nullptr.
  const PropertyList* find(std::string_view key) const;

  bool operator==(const PropertyList& other) const;

  /// Reads XML or binary, told apart by the first bytes. Throws PropertyListError.
  static PropertyList parse(std::string_view bytes);
  /// Throws PropertyListError for a value the format cannot carry.
  std::string serialize(PropertyListFormat format) const;

  /// Throws PropertyListError, also for a missing or unreadable file.
  static PropertyList readFile(const std::filesystem::path& path);
  /// Replaces the file's contents. Throws PropertyListError.
  void writeFile(const std::filesystem::path& path, PropertyListFormat format) const;

 private:
  Value value_;
};

/// `text` as the XML form writes a string's character data: "&", "<" and ">" as entities, and a CR
/// as "&#13;" (a raw one would come back as LF from any XML reader). For files laid out by hand in
/// that form, such as a launch agent.
std::string escapedPropertyListText(std::string_view text);

}  // namespace tarvix
