// URL text: the checks and escapes that callers need before they put outside text into a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvix {

/// Whether `text` is a well-formed absolute http or https URL (a scheme, a host; no blanks or other
/// characters that a URL cannot hold).
bool isValidHTTPURL(std::string_view text);

/// Where an http or https URL leads: its scheme, its host in lower case and its port (the scheme's
/// default when the URL names none). Two URLs of equal origins reach the same server.
struct URLOrigin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const URLOrigin&) const = default;
};

/// The origin of a well-formed absolute http or https URL; none for anything else.
std::optional<URLOrigin> urlOrigin(std::string_view url);

/// `reference` (a redirect's "Location": absolute, "//host/...", "/path" or relative) resolved
/// against the absolute URL `base`; none when either is not a URL.
std::optional<std::string> resolveURL(std::string_view base, std::string_view reference);

/// Percent-encodes everything but the unreserved characters (letters, digits, "-", ".", "_", "~"), so
/// that the text stays one path segment or one query value whatever it holds ("/", "?", "#", "%", ...).
std::string percentEncodeComponent(std::string_view text);

}  // namespace tarvix
