// Text forms, hashing and JSON coding of positions and ranges.
#include "EditorModel/CursorPosition.h"

namespace tarvix {
namespace {

/// Mixes the numbers in order, so that ranges differing in any one of them hash apart.
std::size_t combineHashes(std::initializer_list<std::int64_t> values) {
  std::size_t seed = 0;
  for (const std::int64_t value : values) {
    seed ^= std::hash<std::int64_t>{}(value) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
  }
  return seed;
}

}  // namespace

std::string CursorPosition::readableText() const {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on chained operator+ at -O2 and up.
  std::string text = "[";
  text.append(std::to_string(line + 1)).append(", ").append(std::to_string(character)).append("]");
  return text;
}

JSON CursorPosition::toJSON() const {
  return {{"line", line}, {"character", character}};
}

CursorPosition CursorPosition::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::int64_t>("line"), decoder.decode<std::int64_t>("character")};
}

std::string CursorRange::description() const {
  return start.readableText() + " - " + end.readableText();
}

JSON CursorRange::toJSON() const {
  return {{"start", start.toJSON()}, {"end", end.toJSON()}};
}

CursorRange CursorRange::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<CursorPosition>("start"), decoder.decode<CursorPosition>("end")};
}

}  // namespace tarvix

std::size_t std::hash<tarvix::CursorPosition>::operator()(
    const tarvix::CursorPosition& position) const noexcept {
  return tarvix::combineHashes({position.line, position.character});
}

std::size_t std::hash<tarvix::CursorRange>::operator()(const tarvix::CursorRange& range) const noexcept {
  return tarvix::combineHashes(
      {range.start.line, range.start.character, range.end.line, range.end.character});
}
