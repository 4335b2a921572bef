// The process-trust check and the per-user list it is answered from.
//
// A process may use the Accessibility API when the bundle identifier of its main bundle is on the
// user's grant list, a text file of one identifier per line under the home folder (owner-only). The
// `axtrust` command grants and revokes; tests do the same through `AXTrustList`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

/// Whether this process is granted the Accessibility API. A process without a bundle identifier, or
/// an unreadable list, is not. Reads the list at every call.
bool AXIsProcessTrusted();

class AXTrustList {
 public:
  /// ~/Library/Application Support/Accessibility/TrustedApplications
  static std::filesystem::path path();

  /// Letters, digits, '.', '-' and '_', 1 to 255 of them.
  static bool isValidBundleIdentifier(std::string_view bundleIdentifier);

  static bool isGranted(std::string_view bundleIdentifier);
  /// The granted identifiers in the list's order; none when the list is missing or unreadable.
  static std::vector<std::string> grantedIdentifiers();

  /// Adds the identifier (granting twice keeps one entry). Writers lock the list, so two processes
  /// changing it at once lose nothing. Throws std::invalid_argument for an invalid identifier and
  /// std::system_error when the list cannot be written.
  static void grant(std::string_view bundleIdentifier);
  /// Removes the identifier; revoking one that is not granted changes nothing. Throws as `grant`.
  static void revoke(std::string_view bundleIdentifier);
};

}  // namespace tarvix
