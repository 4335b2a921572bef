// The completion agent's downloads as the maker's file storage serves them: for each agent version,
// the executable at "/agent/<version>/tarvix-macos-x64" and its SHA-256 text at
// "/agent/<version>/sha256". A version nobody set up answers 404.
//
//   auto agents = maker::AgentDownloads::install(service.server());
//   agents->serveExecutableFile("1.7.0", pathOfTheBuiltAgent);       // the checksum follows the bytes
//   agents->setChecksumText("1.7.0", "not the digest");              // a wrong checksum, on purpose
#pragma once

#include "MakerServiceCore/Server.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::maker {

namespace paths {
inline constexpr std::string_view agentDownloadPrefix = "/agent/";
inline constexpr std::string_view agentExecutableName = "tarvix-macos-x64";
inline constexpr std::string_view agentChecksumName = "sha256";
}  // namespace paths

/// The agent versions the client asks for: on the saas and poc platforms, and on internal.
inline constexpr std::string_view kSaaSAgentVersion = "1.7.0-saas";
inline constexpr std::string_view kInternalAgentVersion = "1.7.0";

/// The 64 lowercase hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

class AgentDownloads {
 public:
  /// Adds the two routes to `server`; they keep the returned table alive.
  static std::shared_ptr<AgentDownloads> install(Server& server);

  /// Serves `bytes` as the version's executable, with their digest as its checksum.
  void serveExecutable(const std::string& version, std::string bytes);
  /// The same with a file's bytes. Throws std::runtime_error when the file cannot be read.
  void serveExecutableFile(const std::string& version, const std::filesystem::path& path);
  /// Serves `bytes` as the executable but keeps the checksum served so far: a tampered download.
  void replaceExecutableKeepingChecksum(const std::string& version, std::string bytes);
  /// Serves `text` as the version's checksum, whatever the executable is.
  void setChecksumText(const std::string& version, std::string text);
  /// Stops serving the version: both files answer 404 again.
  void remove(const std::string& version);

  /// The executable and checksum paths of a version, as requested.
  static std::string executablePath(std::string_view version);
  static std::string checksumPath(std::string_view version);

  AgentDownloads() = default;

 private:
  struct Files {
    std::optional<std::string> executable;
    std::optional<std::string> checksum;
  };
  Reply answer(const std::string& version, bool checksum) const;

  mutable std::mutex mutex_;
  std::map<std::string, Files> versions_;
};

/// For the demo: when TARVIX_COMPLETION_AGENT names an executable, serves it under both agent
/// versions. Throws std::runtime_error when it names a file that cannot be read.
void serveAgentDownloadsFromEnvironment(Server& server);

}  // namespace tarvix::maker
