// The values that travel through the HTTP client: a request, the header list of either side and the
// answer. Plain values, copied freely between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix {

/// Header fields in the order they were added or received. Names compare without regard to case.
class HTTPHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HTTPHeaders() = default;
  HTTPHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  /// Adds a field, keeping any others of the same name.
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  /// Replaces every field of that name with this one.
  void set(std::string name, std::string value);
  /// The value of the first field of that name.
  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const { return value(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

/// Whether two header names are the same name (ASCII case-insensitive).
bool sameHeaderName(std::string_view a, std::string_view b);

/// The largest whole body `HTTPClient::send` keeps unless a request says otherwise: ample for the
/// JSON answers of the maker's service.
inline constexpr std::size_t kDefaultResponseBodyLimit = 16 * 1024 * 1024;

struct HTTPRequest {
  /// "GET", "POST", ... as given; a body travels with any method that has one. A method that is not
  /// an HTTP token (a blank, a line break, a separator) is refused before anything is sent.
  std::string method = "GET";
  std::string url;
  HTTPHeaders headers;
  std::string body;
  /// Bound on the whole transfer, in real time (the network does not run on the test clock); none
  /// for a stream that may stay open. The calling task's cancellation ends a request at any time.
  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60);
  /// Bound on reaching the server (name lookup and the TCP and TLS handshakes), within `timeout`; none
  /// leaves curl's own bound of five minutes, which also holds for a stream without `timeout`.
  std::optional<std::chrono::milliseconds> connectTimeout;
  /// A transfer that receives (next to) nothing for this long fails with a time-out, streams included,
  /// so a stream without `timeout` still ends when its peer stalls. It is curl's low-speed limit: less
  /// than a byte a second over the span, in whole seconds of real time.
  std::chrono::seconds stallTimeout = std::chrono::seconds(60);
  /// The most bytes of body `send` and `sendAndWait` keep, counted after decompression; a longer
  /// answer fails with HTTPTransportError (bodyTooLarge) as soon as it passes the limit. A stream's
  /// body is bounded by its consumer instead.
  std::size_t responseBodyLimit = kDefaultResponseBodyLimit;
  /// Refuses an https connection that would use a TLS version older than 1.2.
  bool requiresTLS12 = false;
  /// Whether redirects are followed (up to ten). Unfollowed, a redirect is the answer.
  bool followsRedirects = true;
  /// Whether the process's one in-memory cookie store sends and keeps this transfer's cookies.
  bool sharesCookies = false;
};

/// A complete answer. Every status arrives here: the client never turns a status into an error, so
/// each caller decides what counts as success for its endpoint.
struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;
  std::string body;
};

}  // namespace tarvix
