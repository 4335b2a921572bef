/*
 * Cuts a URL before its first '#'; without one, it stays whole.
 */
#include "WebKit/WebView.h"

namespace tarvix {

std::string urlWithoutFragment(const std::string& url) {
  return url.substr(0, url.find('#'));
}

}  // namespace tarvix
