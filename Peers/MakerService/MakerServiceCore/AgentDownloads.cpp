/*
 * Serves executables and their checksums from an in-memory table keyed by version. `install`
 * creates the table and adds two GET routes whose handlers share ownership of it, and both end in
 * `answer`, which picks one of the version's two optional texts. The setters may be called while
 * the server runs, because they and `answer` take the same mutex. Executable and checksum are
 * stored apart, so they can be made to disagree.
 */
#include "MakerServiceCore/AgentDownloads.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tarvix::maker {

// Each byte becomes two digits, high half first, so 0xA7 gives "a7" and the 32-byte digest gives
// 64 characters. Throws when the digest cannot be computed.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available.");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0F];
  }
  return text;
}

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("Cannot read the agent executable " + path.string() + ".");
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

// The handlers hold the `shared_ptr`, so the caller may drop the returned one and the routes still
// work.
std::shared_ptr<AgentDownloads> AgentDownloads::install(Server& server) {
  auto table = std::make_shared<AgentDownloads>();
  const std::string prefix(paths::agentDownloadPrefix);
  server.route(
      "GET", prefix + "{version}/" + std::string(paths::agentExecutableName),
      [table](const Request& request) { return table->answer(request.parameter("version"), false); });
  server.route("GET", prefix + "{version}/" + std::string(paths::agentChecksumName),
               [table](const Request& request) { return table->answer(request.parameter("version"), true); });
  return table;
}

std::string AgentDownloads::executablePath(std::string_view version) {
  return std::string(paths::agentDownloadPrefix) + std::string(version) + "/" +
         std::string(paths::agentExecutableName);
}

std::string AgentDownloads::checksumPath(std::string_view version) {
  return std::string(paths::agentDownloadPrefix) + std::string(version) + "/" +
         std::string(paths::agentChecksumName);
}

void AgentDownloads::serveExecutable(const std::string& version, std::string bytes) {
  // Hashed before `bytes` is moved from, and before the lock is taken, so a large file does not
  // hold up answers.
  auto checksum = sha256Hex(bytes);
  std::lock_guard lock(mutex_);
  versions_[version] = Files{std::move(bytes), std::move(checksum)};
}

void AgentDownloads::serveExecutableFile(const std::string& version, const std::filesystem::path& path) {
  serveExecutable(version, readFile(path));
}

void AgentDownloads::replaceExecutableKeepingChecksum(const std::string& version, std::string bytes) {
  std::lock_guard lock(mutex_);
  // For a version not yet in the table this creates an entry without a checksum, so the checksum
  // path keeps answering 404.
  versions_[version].executable = std::move(bytes);
}

void AgentDownloads::setChecksumText(const std::string& version, std::string text) {
  std::lock_guard lock(mutex_);
  versions_[version].checksum = std::move(text);
}

void AgentDownloads::remove(const std::string& version) {
  std::lock_guard lock(mutex_);
  versions_.erase(version);
}

Reply AgentDownloads::answer(const std::string& version, bool checksum) const {
  std::lock_guard lock(mutex_);
  const auto found = versions_.find(version);
  // A null pointer means an unknown version and an empty optional a file not set; both give 404.
  // An empty but set text is answered with 200. The pointer reaches into the map, so it is valid
  // only while the lock is held, and the body is copied before that ends.
  const std::optional<std::string>* file = nullptr;
  if (found != versions_.end()) file = checksum ? &found->second.checksum : &found->second.executable;
  if (!file || !*file) return Reply::text("Not Found", 404);
  return Reply::text(**file, 200, checksum ? "text/plain; charset=utf-8" : "application/octet-stream");
}

void serveAgentDownloadsFromEnvironment(Server& server) {
  const char* agent = std::getenv("TARVIX_COMPLETION_AGENT");
  // An unset or empty variable adds no routes at all.
  if (!agent || !*agent) return;
  // Read before `install`, so an unreadable file throws without leaving routes behind.
  const auto bytes = readFile(agent);
  auto table = AgentDownloads::install(server);
  for (auto version : {kInternalAgentVersion, kSaaSAgentVersion})
    table->serveExecutable(std::string(version), bytes);
}

}  // namespace tarvix::maker
