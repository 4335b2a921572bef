// axtrust grant|revoke <bundle-identifier>: changes the current user's Accessibility grant list.
#include "Accessibility/AXTrust.h"

#include <cstdio>
#include <exception>
#include <string_view>

namespace {

constexpr int kUsageError = 64;

int usage() {
  std::fputs("usage: axtrust grant|revoke <bundle-identifier>\n", stderr);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string_view command = argv[1];
  const std::string_view identifier = argv[2];
  if (command != "grant" && command != "revoke") return usage();
  if (!tarvix::AXTrustList::isValidBundleIdentifier(identifier)) {
    std::fprintf(stderr, "axtrust: not a bundle identifier: \"%.*s\"\n", static_cast<int>(identifier.size()),
                 identifier.data());
    return kUsageError;
  }
  try {
    if (command == "grant") {
      tarvix::AXTrustList::grant(identifier);
    } else {
      tarvix::AXTrustList::revoke(identifier);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "axtrust: %s\n", error.what());
    return 1;
  }
  return 0;
}
