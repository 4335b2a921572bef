/*
 * Decodes in one pass from left to right, with escapedByte judging each "%" and its callers
 * choosing what a malformed one means. Decoded bytes are not scanned again, so "%2541" becomes
 * "%41" and not "A". removingPercentEncoding puts a UTF-8 check after the exact form.
 */
#include "Foundation/PercentDecoding.h"

#include "Foundation/Text.h"

namespace tarvix::text {
namespace {

// The byte of the escape at `at` (a "%"), or -1 when two hex digits do not follow it.
int escapedByte(std::string_view text, std::size_t at) {
  // Both digits must lie inside the text: "%4" is too short, while "%41" gives 4 * 16 + 1 = 65,
  // "A".
  if (at + 2 >= text.size()) return -1;
  const int high = hexDigitValue(text[at + 1]);
  const int low = hexDigitValue(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = text[i] == '%' ? escapedByte(text, i) : -1;
    if (byte < 0) {
      decoded += text[i];
      continue;
    }
    decoded += static_cast<char>(byte);
    // With the loop's own step this passes all three characters of the escape.
    i += 2;
  }
  return decoded;
}

std::optional<std::string> percentDecodeExactly(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    const int byte = escapedByte(text, i);
    if (byte < 0) return std::nullopt;
    decoded += static_cast<char>(byte);
    i += 2;
  }
  return decoded;
}

std::optional<std::string> removingPercentEncoding(std::string_view text) {
  auto decoded = percentDecodeExactly(text);
  // "%FF" decodes to one byte without trouble and is refused only by the UTF-8 check.
  if (!decoded || !isValidUTF8(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace tarvix::text
