// The update feed: a property list (XML) that describes the newest release of the host app.
//
//   <dict>
//     <key>version</key><string>1.1.0</string>       the release's CFBundleShortVersionString
//     <key>build</key><string>42</string>            its CFBundleVersion: what is compared
//     <key>url</key><string>https://…/Tarvix_for_Xcode-42.tar.gz</string>
//     <key>sha256</key><string>…</string>            of the archive, in hex
//     <key>notes</key><string>…</string>             optional
//   </dict>
//
// The archive is a gzip-compressed tar file holding the new host bundle (Tarvix_for_Xcode.app) at
// its top.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvix {

class UpdaterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdateItem {
  std::string version;
  std::string build;
  std::string url;
  std::string sha256;
  std::string notes;

  bool operator==(const UpdateItem&) const = default;
};

/// Reads a feed. Throws UpdaterError naming what is wrong with it.
UpdateItem parseUpdateFeed(std::string_view bytes);

/// Compares two versions piece by piece at the dots, numbers as numbers ("1.10" > "1.9"), other
/// pieces as text; a missing piece counts as 0 ("1" == "1.0"). Returns <0, 0 or >0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace tarvix
