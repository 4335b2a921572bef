// Base64 encoding and strict decoding.
#include "JSONCoding/Base64.h"

#include <array>

namespace tarvix {
namespace {

// Converts bytes to padded Base64 and back, carrying three bytes or four characters at a time
// through one 24-bit group. The decoding table is derived from the encoding alphabet at compile
// time, so the two directions cannot drift apart. Decoding is all or nothing: one bad character
// discards the whole result.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;

constexpr std::array<int, 256> makeDecodingTable() {
  std::array<int, 256> table{};
  // "=" stays invalid here as well, so padding is accepted only where the decoder skips the
  // lookup.
  table.fill(kInvalid);
  for (std::size_t index = 0; index < kAlphabet.size(); ++index) {
    table[static_cast<unsigned char>(kAlphabet[index])] = static_cast<int>(index);
  }
  return table;
}

constexpr std::array<int, 256> kDecodingTable = makeDecodingTable();

}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t index = 0;
  for (; index + 3 <= bytes.size(); index += 3) {
    const std::uint32_t group = (bytes[index] << 16) | (bytes[index + 1] << 8) | bytes[index + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - index;
  if (rest == 0) return text;
  // The missing bytes count as zero bits. A single byte 0x4D gives the indexes 19 and 16, hence
  // "TQ==".
  std::uint32_t group = bytes[index] << 16;
  if (rest == 2) group |= bytes[index + 1] << 8;
  text += kAlphabet[(group >> 18) & 0x3F];
  text += kAlphabet[(group >> 12) & 0x3F];
  text += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
  text += '=';
  return text;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  // Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t index = 0; index < text.size(); index += 4) {
    const bool lastGroup = index + 4 == text.size();
    // Only the last group may be padded, by one or two characters; in "A===" the second character
    // is still looked up and rejected.
    const std::size_t padding = !lastGroup ? 0 : text[index + 3] != '=' ? 0 : text[index + 2] != '=' ? 1 : 2;
    std::uint32_t group = 0;
    for (std::size_t offset = 0; offset < 4; ++offset) {
      const int value =
          offset < 4 - padding ? kDecodingTable[static_cast<unsigned char>(text[index + offset])] : 0;
      if (value == kInvalid) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

}  // namespace tarvix
