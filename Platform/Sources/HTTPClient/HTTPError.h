// The one error of the HTTP client: the request did not produce an answer. An answer with any status,
// 404 and 500 included, is not an error; see HTTPResponse.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvix {

/// No answer: the request could not be sent as given (a malformed URL, a method or header holding a
/// line break), the host could not be reached, the connection broke, the time-out ran out or the
/// transfer stalled, the body passed the request's limit. The text is curl's own description of what
/// went wrong, or ours for a request refused before it reached curl and for a body too large.
class HTTPTransportError : public std::runtime_error {
 public:
  enum class Kind { invalidURL, invalidRequest, timedOut, bodyTooLarge, other };

  HTTPTransportError(Kind kind, int curlCode, const std::string& message)
      : std::runtime_error(message), kind_(kind), curlCode_(curlCode) {}

  Kind kind() const { return kind_; }
  bool isTimeout() const { return kind_ == Kind::timedOut; }
  /// curl's result code, for diagnostics.
  int curlCode() const { return curlCode_; }

 private:
  Kind kind_;
  int curlCode_;
};

}  // namespace tarvix
