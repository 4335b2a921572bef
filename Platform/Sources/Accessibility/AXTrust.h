// The process-trust check and the per-user lists it is answered from.
//
// A process may use the Accessibility API when the bundle identifier of its main bundle is on the
// user's grant list, a text file of one identifier per line under the home folder (owner-only). A
// process that checks while it is not granted is put on the list of requests, with its name, as the
// Mac lists every program that asked in System Settings' Accessibility pane; the System Settings
// stand-in (Peers/SystemSettings) shows that list with a switch each, and the `axtrust` command grants
// and revokes as well; tests do the same through `AXTrustList`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

/// Whether this process is granted the Accessibility API. A process without a bundle identifier, or
/// an unreadable list, is not. Reads the list at every call; a bundle that is not granted is recorded
/// among the requests (once; a failure to record it is ignored).
bool AXIsProcessTrusted();

/// A per-user file of entries, one a line: a bundle identifier, then optionally more fields after
/// tabs. Read without locks (a writer replaces the file in one rename); changed under a lock file
/// beside it, so that two processes changing it at once lose nothing. Lines whose first field is not
/// a bundle identifier are skipped.
class IdentifierListFile {
 public:
  using Entry = std::vector<std::string>;

  explicit IdentifierListFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  /// The entries in the file's order; none when the file is missing or unreadable.
  std::vector<Entry> entries() const;
  std::optional<Entry> entry(std::string_view identifier) const;
  /// Replaces the entry with the same identifier (`entry[0]`), or appends it. Throws
  /// std::invalid_argument for an invalid identifier or a field with a tab or a line break, and
  /// std::system_error when the file cannot be written.
  void put(const Entry& entry) const;
  /// Removes the identifier's entry; removing one that is not there changes nothing. Throws as `put`.
  void remove(std::string_view identifier) const;

 private:
  std::filesystem::path path_;
};

/// A program that asked for the Accessibility API while it was not granted.
struct AXTrustRequest {
  std::string bundleIdentifier;
  /// The bundle's display name (else its name, else the identifier).
  std::string name;
  friend bool operator==(const AXTrustRequest&, const AXTrustRequest&) = default;
};

class AXTrustList {
 public:
  /// ~/Library/Application Support/Accessibility/TrustedApplications
  static std::filesystem::path path();
  /// ~/Library/Application Support/Accessibility/RequestingApplications: identifier, tab, name.
  static std::filesystem::path requestsPath();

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

  /// The programs that asked, in the order they first asked; a grant or revoke keeps them listed.
  static std::vector<AXTrustRequest> requests();
  /// Records that the program asked (a second request of the same identifier changes nothing; an
  /// empty name or one with a tab or line break becomes the identifier). Throws as `grant`.
  static void recordRequest(std::string_view bundleIdentifier, std::string_view name);
};

}  // namespace tarvix
