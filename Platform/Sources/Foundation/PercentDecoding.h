// Percent-decoding of URL text: the one place that turns "%XX" escapes back into bytes. The lenient
// form serves text that is only shown or compared (an escape that is not "%" and two hex digits stays
// as it is); the exact form serves text whose meaning depends on it, such as a file URL's path, and
// `removingPercentEncoding` also asks that the result be UTF-8 text, as the platform's strings do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::text {

/// The value of one hex digit (either case); -1 for any other character.
int hexDigitValue(char c);

/// The text with every "%" and two hex digits replaced by the byte they stand for; any other "%"
/// is kept as it is.
std::string percentDecode(std::string_view text);

/// The text percent-decoded; none when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecodeExactly(std::string_view text);

/// The text percent-decoded as the platform's strings do it: none on a malformed escape, and none
/// when the decoded bytes are not UTF-8 text.
std::optional<std::string> removingPercentEncoding(std::string_view text);

}  // namespace tarvix::text
