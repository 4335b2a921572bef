/*
 * Converts between local paths and file URLs as text, without touching the disk. Encoding escapes
 * each byte outside a fixed set; parsing strips scheme, host, query and fragment before it
 * decodes, so an escaped "?" or "#" stays part of the path. pathOfFileURL removes trailing slashes
 * from what localPathOfFileURL returns.
 */
#include "Foundation/FileURL.h"

#include "Foundation/PercentDecoding.h"

#include <string_view>

namespace tarvix {

std::string fileURL(const std::filesystem::path& path, bool isDirectory) {
  static constexpr std::string_view kept = "-._~/!$&'()*+,;=:@";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The byte is unsigned so that the shift and mask below index hex within 0 to 15: 0xC3 gives
  // "%C3".
  for (unsigned char byte : path.string()) {
    const bool alphanumeric =
        (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    if (alphanumeric || kept.find(static_cast<char>(byte)) != std::string_view::npos) {
      url += static_cast<char>(byte);
    } else {
      url += '%';
      url += hex[byte >> 4];
      url += hex[byte & 0x0F];
    }
  }
  if (isDirectory && !url.ends_with('/')) url += '/';
  return url;
}

std::optional<std::filesystem::path> localPathOfFileURL(const std::string& url) {
  constexpr std::string_view scheme = "file://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(scheme.size());
  // Only the host goes and the slash stays, so "localhost/a" becomes "/a"; another host fails the
  // leading-slash check below.
  if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.starts_with('/')) return std::nullopt;
  // A NUL would cut the path short where the system reads it.
  const auto path = text::percentDecodeExactly(rest);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*path).lexically_normal();
}

std::optional<std::filesystem::path> pathOfFileURL(const std::string& url) {
  auto path = localPathOfFileURL(url);
  // lexically_normal keeps a trailing slash, so "/a/" arrives here as it is and becomes "/a".
  if (path) *path = pathWithoutTrailingSlashes(*path);
  return path;
}

std::string pathWithoutTrailingSlashes(const std::filesystem::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace tarvix
