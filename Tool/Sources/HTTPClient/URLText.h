// URL text: the checks and escapes that callers need before they put outside text into a URL.
#pragma once

#include <string>
#include <string_view>

namespace tarvix {

/// Whether `text` is a well-formed absolute http or https URL (a scheme, a host; no blanks or other
/// characters that a URL cannot hold).
bool isValidHTTPURL(std::string_view text);

/// Percent-encodes everything but the unreserved characters (letters, digits, "-", ".", "_", "~"), so
/// that the text stays one path segment or one query value whatever it holds ("/", "?", "#", "%", ...).
std::string percentEncodeComponent(std::string_view text);

/// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text);

}  // namespace tarvix
