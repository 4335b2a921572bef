/*
 * Reads URLs through curl's URL handles and escapes text by hand. The validity check is the origin
 * lookup itself, so a URL is valid exactly when it has an origin, and resolution starts from the
 * same parse of its base. Failure comes back as false or an empty optional, without a reason.
 */
#include "HTTPClient/URLText.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tarvix {
namespace {

using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The text as a URL handle; none when it holds a NUL or is no URL.
URLHandle parsedURL(std::string_view text) {
  URLHandle url(curl_url(), &curl_url_cleanup);
  // curl reads a C string and would stop at a NUL, accepting the text before it and ignoring the
  // rest.
  if (!url || text.find('\0') != std::string_view::npos) return URLHandle(nullptr, &curl_url_cleanup);
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK)
    return URLHandle(nullptr, &curl_url_cleanup);
  return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return std::nullopt;
  // curl allocates the text it hands out, so it is copied and then released with curl_free.
  std::string text = value;
  curl_free(value);
  return text;
}

}  // namespace

bool isValidHTTPURL(std::string_view text) {
  return urlOrigin(text).has_value();
}

std::optional<URLOrigin> urlOrigin(std::string_view text) {
  auto url = parsedURL(text);
  if (!url) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  // With this flag an https URL without a port yields 443, the same origin as one that spells out
  // ":443".
  auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  std::transform(host->begin(), host->end(), host->begin(), [](unsigned char c) { return std::tolower(c); });
  return URLOrigin{*scheme, *host, std::atoi(port->c_str())};
}

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
  auto url = parsedURL(base);
  if (!url || reference.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(reference);
  // On a handle that already holds a URL this call resolves a relative one: "c" against the path
  // /a/b gives /a/c.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return part(url.get(), CURLUPART_URL);
}

std::string percentEncodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  // Unsigned, so that a byte from 0x80 up gives a valid index into kHex: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

}  // namespace tarvix
