// One pass from a request's JSON text to its `EditorContent`. The buffer's text arrives twice (as
// `content` and as `lines`), so a large file makes the request several megabytes; the general decoder
// reads it into a JSON tree first and copies every string out of it again. This reader takes the
// record's fields straight from simdjson's parse. Anything but the plain well-formed form goes to the
// general decoder, so results and errors (paths, lenient numbers, duplicate keys) stay its own.
#include "XPCShared/EditorContent.h"

#include <simdjson.h>

#include <array>
#include <bitset>

namespace tarvix {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool read(element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text)) return false;
  out.assign(text);
  return true;
}

// Integers only as simdjson reads them into a signed 64-bit value; every other number is left to the
// general decoder, which knows the lenient forms and the out-of-range errors.
bool read(element value, std::int64_t& out) {
  if (value.type() != element_type::INT64) return false;
  out = value.get_int64().value_unsafe();
  return true;
}

bool read(element value, bool& out) {
  return !value.get_bool().get(out);
}

// An object with exactly the required keys of `names` present (last occurrence wins, as in the
// general decoder); `readField(index, value)` reads one of them.
template <std::size_t N, class ReadField>
bool readObject(element value, const std::array<std::string_view, N>& names, ReadField readField) {
  simdjson::dom::object object;
  if (value.get_object().get(object)) return false;
  std::bitset<N> seen;
  for (const auto field : object) {
    for (std::size_t index = 0; index < N; ++index) {
      if (field.key != names[index]) continue;
      if (!readField(index, field.value)) return false;
      seen.set(index);
      break;
    }
  }
  return seen.all();
}

bool read(element value, CursorPosition& out) {
  static constexpr std::array<std::string_view, 2> names = {"line", "character"};
  return readObject(value, names, [&out](std::size_t index, element field) {
    return read(field, index == 0 ? out.line : out.character);
  });
}

bool read(element value, EditorContent::Selection& out) {
  static constexpr std::array<std::string_view, 2> names = {"start", "end"};
  return readObject(value, names, [&out](std::size_t index, element field) {
    return read(field, index == 0 ? out.start : out.end);
  });
}

template <class T>
bool read(element value, std::vector<T>& out) {
  simdjson::dom::array array;
  if (value.get_array().get(array)) return false;
  out.clear();
  out.reserve(array.size());
  for (const auto item : array) {
    if (!read(item, out.emplace_back())) return false;
  }
  return true;
}

bool read(element value, EditorContent& out) {
  static constexpr std::array<std::string_view, 8> names = {
      "content",    "lines",   "uti",        "cursorPosition",
      "selections", "tabSize", "indentSize", "usesTabsForIndentation"};
  return readObject(value, names, [&out](std::size_t index, element field) {
    switch (index) {
      case 0:
        return read(field, out.content);
      case 1:
        return read(field, out.lines);
      case 2:
        return read(field, out.uti);
      case 3:
        return read(field, out.cursorPosition);
      case 4:
        return read(field, out.selections);
      case 5:
        return read(field, out.tabSize);
      case 6:
        return read(field, out.indentSize);
      default:
        return read(field, out.usesTabsForIndentation);
    }
  });
}

}  // namespace

EditorContent decodeEditorContent(std::string_view json) {
  {
    simdjson::dom::parser parser;
    element root;
    EditorContent editor;
    if (!parser.parse(json.data(), json.size()).get(root) && read(root, editor)) return editor;
  }
  return decodeJSON<EditorContent>(json);
}

}  // namespace tarvix
