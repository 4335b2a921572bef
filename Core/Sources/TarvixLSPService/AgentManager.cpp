#include "TarvixLSPService/AgentManager.h"

#include "AppConfig/AppConfig.h"
#include "Foundation/Bundle.h"
#include "Foundation/FileReplacement.h"
#include "Foundation/HomeDirectory.h"
#include "Foundation/Text.h"
#include "HTTPClient/HTTPClient.h"
#include "Logger/Logger.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

namespace tarvix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAgentFileName = "tarvix-macos-x64";
constexpr std::string_view kChecksumFileName = ".agent-sha256";

// Where one run (or check) reads and writes, computed afresh for the platform each time.
struct Locations {
  fs::path cacheDir;
  fs::path agentFile;
  fs::path shaFile;
  std::string downloadURL;
  std::string shaURL;
};

Locations locationsForPlatform() {
  const std::string version = AgentManager::agentVersion();
  const std::string base = Bundle::main()->string("TARVIX_AGENT_DOWNLOAD_BASE_URL").value_or("") + "/agent/";
  Locations where;
  where.cacheDir = homeDirectory() / ".tarvixforxcode" / version;
  where.agentFile = where.cacheDir / kAgentFileName;
  where.shaFile = where.cacheDir / kChecksumFileName;
  where.downloadURL = base + version + "/" + std::string(kAgentFileName);
  where.shaURL = base + version + "/sha256";
  return where;
}

std::string describeErrno(int error) {
  return std::system_category().message(error);
}

// A file is written under a sibling name first and renamed over its own name, so a half-written
// file never stands at the final path.
fs::path partialPath(const fs::path& path) {
  return fs::path(path.string() + ".download");
}

// Creates the file fresh: whatever stood at the name (a symbolic link included) is unlinked, never
// followed, so the write cannot land outside the version folder.
int createFresh(const fs::path& path) {
  ::unlink(path.c_str());
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Replaces the file at `path` with `bytes`; on failure returns the error's description.
std::optional<std::string> replaceFile(const fs::path& path, std::string_view bytes) {
  try {
    replaceFileAtomically(path, bytes, 0600);
    return std::nullopt;
  } catch (const std::system_error& error) {
    return describeErrno(error.code().value());
  }
}

// Closes the descriptor however the scope is left (a download cancelled mid-way included).
struct ScopedDescriptor {
  int fd;
  ~ScopedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading, refusing a symbolic link in its place (which could name another
// program, or a device without end) and anything that is not a plain file, without ever blocking.
int openRegularFile(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return -1;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    const int error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    ::close(descriptor);
    errno = error;
    return -1;
  }
  return descriptor;
}

// Whether a plain file (not a symbolic link) stands at `path`.
bool isRegularFile(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Whether a real folder (not a symbolic link to one) stands at `path`.
bool isRealDirectory(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<std::string> sha256HexOfFile(const fs::path& path, std::string& error) {
  const int descriptor = openRegularFile(path);
  if (descriptor < 0) {
    error = describeErrno(errno);
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (true) {
    const auto count = ::read(descriptor, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      error = describeErrno(errno);
      ::close(descriptor);
      return std::nullopt;
    }
    if (count == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0F];
  }
  return text;
}

std::optional<std::string> readText(const fs::path& path) {
  const ScopedDescriptor file{openRegularFile(path)};
  if (file.fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  while (true) {
    const auto count = ::read(file.fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  if (!text::isValidUTF8(bytes)) return std::nullopt;
  return bytes;
}

// A symbolic link standing as the version folder is left to the check (which refuses it) unless
// `replaceLink`: a download removes the link itself, never what it points to, and makes a real folder.
void createCacheDir(const fs::path& cacheDir, bool replaceLink) {
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(cacheDir, error))) {
    if (!replaceLink) return;
    ::unlink(cacheDir.c_str());
  }
  if (isRealDirectory(cacheDir)) return;
  fs::create_directories(cacheDir, error);
  if (error) Logger::tarvix().error("创建.tarvixforxcode目录失败！");
}

// A verified agent that lost its execute bit gets 0755 back; the error's text when that fails.
std::optional<std::string> restoreExecutePermission(const fs::path& agentFile) {
  struct stat status {};
  if (::lstat(agentFile.c_str(), &status) != 0) return describeErrno(errno);
  if (status.st_mode & S_IXUSR) return std::nullopt;
  if (::chmod(agentFile.c_str(), 0755) != 0) return describeErrno(errno);
  return std::nullopt;
}

std::optional<std::uint64_t> contentLength(const HTTPHeaders& headers) {
  const auto text = headers.value("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (error != std::errc() || end != text->data() + text->size() || length == 0) return std::nullopt;
  return length;
}

struct DownloadOutcome {
  /// No (whole) answer came: the transfer's error description.
  std::optional<std::string> transportError;
  /// The answer could not be written down.
  std::optional<std::string> saveError;
};

}  // namespace

struct AgentManager::State {
  explicit State(std::chrono::seconds stallTimeout) : stallTimeout(stallTimeout) {}

  const std::chrono::seconds stallTimeout;
  mutable std::mutex mutex;
  bool ready = false;
  ProgressCallBack progressCallBack;
  FinishCallback finishCallback;
  std::optional<std::string> expectedSHA;
  bool inProgress = false;
  Locations locations = locationsForPlatform();
  bool agentExists = false;
  bool agentSHAExists = false;
  std::string callbackMsg = std::string(kAgentLoadedText);
  TaskHandle<void> run;

  void reportProgress(float fraction) const {
    ProgressCallBack callback;
    {
      std::lock_guard lock(mutex);
      callback = progressCallBack;
    }
    if (callback) callback(fraction);
  }

  void failSaving(const std::string& description) {
    Logger::tarvix().error("Agent保存失败：" + description);
    std::lock_guard lock(mutex);
    agentExists = false;
    callbackMsg = description;
    ready = false;
  }
};

namespace {

using State = AgentManager::State;

Task<std::optional<std::string>> fetchChecksum(std::shared_ptr<State> state, Locations where) {
  std::optional<HTTPResponse> response;
  HTTPRequest request{
      .method = "GET", .url = where.shaURL, .timeout = 60s, .stallTimeout = state->stallTimeout};
  try {
    auto sending = HTTPClient::shared().send(std::move(request));
    response.emplace(co_await std::move(sending));
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    // No answer: this run has no checksum.
  }
  // Whatever the status, the body is the checksum as served; a wrong one fails the check.
  const auto saveError = response ? replaceFile(where.shaFile, response->body) : std::nullopt;
  std::lock_guard lock(state->mutex);
  if (!response || saveError) {
    state->agentSHAExists = false;
    co_return std::nullopt;
  }
  state->expectedSHA = text::isValidUTF8(response->body) ? std::optional(response->body) : std::nullopt;
  state->agentSHAExists = true;
  co_return state->expectedSHA;
}

Task<DownloadOutcome> downloadExecutable(std::shared_ptr<State> state, Locations where) {
  DownloadOutcome outcome;
  std::optional<HTTPStreamedResponse> response;
  // No bound on the whole download, which may be slow; a transfer that stops moving fails instead.
  HTTPRequest request{.url = where.downloadURL, .timeout = std::nullopt, .stallTimeout = state->stallTimeout};
  try {
    auto opening = HTTPClient::shared().stream(std::move(request));
    response.emplace(co_await std::move(opening));
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    outcome.transportError = error.what();
    co_return outcome;
  }
  const fs::path partial = partialPath(where.agentFile);
  {
    const ScopedDescriptor file{createFresh(partial)};
    if (file.fd < 0) {
      outcome.saveError = describeErrno(errno);
      co_return outcome;
    }
    const auto expected = contentLength(response->headers);
    std::uint64_t written = 0;
    while (auto chunk = co_await response->body.next()) {
      if (!writeAll(file.fd, *chunk)) {
        outcome.saveError = describeErrno(errno);
        break;
      }
      written += chunk->size();
      if (expected) state->reportProgress(static_cast<float>(written) / static_cast<float>(*expected));
    }
  }
  if (outcome.saveError) co_return outcome;
  try {
    auto finishing = response->finished();
    co_await std::move(finishing);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    outcome.transportError = error.what();
  }
  co_return outcome;
}

// The decision of a run, once both the checksum and the executable have arrived. The download
// replaces the agent: the previous file goes, and the new one takes its place only when it matches
// this run's checksum.
void settle(State& state, const Locations& where, const DownloadOutcome& download,
            const std::optional<std::string>& checksum) {
  const fs::path partial = partialPath(where.agentFile);
  if (download.transportError || download.saveError) ::unlink(partial.c_str());
  if (download.transportError) {
    std::lock_guard lock(state.mutex);
    state.callbackMsg = *download.transportError;
    state.ready = false;
    return;
  }
  if (download.saveError) return state.failSaving(*download.saveError);

  std::error_code error;
  fs::remove(where.agentFile, error);  // never recursive: a folder in the way stays and fails the save
  if (error) {
    ::unlink(partial.c_str());
    return state.failSaving(error.message());
  }
  if (!checksum || !AgentManager::checkIntegrity(partial, *checksum)) {
    ::unlink(partial.c_str());
    std::lock_guard lock(state.mutex);
    state.agentExists = false;
    state.callbackMsg = std::string(kAgentIntegrityFailedText);
    state.ready = false;
    return;
  }
  if (::chmod(partial.c_str(), 0755) != 0 || ::rename(partial.c_str(), where.agentFile.c_str()) != 0) {
    const int failure = errno;
    ::unlink(partial.c_str());
    return state.failSaving(describeErrno(failure));
  }
  Logger::tarvix().info("Agent保存成功！");
  std::lock_guard lock(state.mutex);
  state.agentExists = true;
  state.ready = true;
}

void postFinish(std::shared_ptr<State> state) {
  MainExecutor::shared()->post([state] {
    AgentManager::FinishCallback callback;
    bool ready = false;
    std::string message;
    {
      std::lock_guard lock(state->mutex);
      callback = state->finishCallback;
      ready = state->ready;
      message = state->callbackMsg;
    }
    if (callback) callback(ready, message);
    std::lock_guard lock(state->mutex);
    state->inProgress = false;
  });
}

Task<void> runDownload(std::shared_ptr<State> state, Locations where) {
  auto& context = co_await currentContext();
  auto checksum = spawn(sharedPool(), fetchChecksum(state, where), context.token);
  auto download = co_await downloadExecutable(state, where);
  auto fetched = co_await checksum;
  settle(*state, where, download, fetched);
  postFinish(std::move(state));
}

}  // namespace

AgentManager& AgentManager::shared() {
  static AgentManager* const manager = new AgentManager();  // lives as long as the process
  return *manager;
}

AgentManager::AgentManager(std::chrono::seconds downloadStallTimeout)
    : state_(std::make_shared<State>(downloadStallTimeout)) {}

AgentManager::~AgentManager() {
  std::lock_guard lock(state_->mutex);
  state_->run.cancel();
}

std::string AgentManager::agentVersion() {
  return AppConfig::isSaaSOrPoc() ? "1.7.0-saas" : "1.7.0";
}

bool AgentManager::checkIntegrity(const fs::path& fileURL, std::string_view expectedSHA) {
  std::string error;
  const auto digest = sha256HexOfFile(fileURL, error);
  if (!digest) {
    Logger::tarvix().error("无法读取文件数据：" + error);
    return false;
  }
  return *digest == expectedSHA;
}

void AgentManager::checkAgentReady() {
  const Locations where = locationsForPlatform();
  // Symbolic links count as missing: the files must be the folder's own, not another program's.
  createCacheDir(where.cacheDir, false);
  const bool realFolder = isRealDirectory(where.cacheDir);
  const bool agentExists = realFolder && isRegularFile(where.agentFile);
  const bool agentSHAExists = realFolder && isRegularFile(where.shaFile);
  auto expectedSHA = agentSHAExists ? readText(where.shaFile) : std::nullopt;
  bool ready = agentExists && agentSHAExists && expectedSHA && checkIntegrity(where.agentFile, *expectedSHA);
  std::optional<std::string> permissionError;
  if (ready) permissionError = restoreExecutePermission(where.agentFile);
  if (permissionError) {
    Logger::tarvix().error("Agent保存失败：" + *permissionError);
    ready = false;
  }

  std::lock_guard lock(state_->mutex);
  state_->locations = where;
  state_->agentExists = agentExists;
  state_->agentSHAExists = agentSHAExists;
  state_->expectedSHA = std::move(expectedSHA);
  state_->ready = ready;
  if (permissionError) state_->callbackMsg = *permissionError;
}

void AgentManager::downloadAgentIfNeeded() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ready || state_->inProgress) return;
    state_->inProgress = true;
  }
  startRun();
}

void AgentManager::redownloadAgent() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ready = false;
    if (state_->inProgress) return;
    state_->inProgress = true;
  }
  startRun();
}

// The caller has marked the run under way.
void AgentManager::startRun() {
  const Locations where = locationsForPlatform();
  createCacheDir(where.cacheDir, true);
  std::lock_guard lock(state_->mutex);
  state_->locations = where;
  state_->run = spawn(sharedPool(), runDownload(state_, where));
}

void AgentManager::setProgressCallBack(ProgressCallBack callback) {
  std::lock_guard lock(state_->mutex);
  state_->progressCallBack = std::move(callback);
}

void AgentManager::setFinishCallback(FinishCallback callback) {
  std::lock_guard lock(state_->mutex);
  state_->finishCallback = std::move(callback);
}

bool AgentManager::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready;
}

bool AgentManager::inProgress() const {
  std::lock_guard lock(state_->mutex);
  return state_->inProgress;
}

bool AgentManager::agentExists() const {
  std::lock_guard lock(state_->mutex);
  return state_->agentExists;
}

bool AgentManager::agentSHAExists() const {
  std::lock_guard lock(state_->mutex);
  return state_->agentSHAExists;
}

std::optional<std::string> AgentManager::expectedSHA() const {
  std::lock_guard lock(state_->mutex);
  return state_->expectedSHA;
}

std::string AgentManager::callbackMsg() const {
  std::lock_guard lock(state_->mutex);
  return state_->callbackMsg;
}

std::string AgentManager::downloadURLString() const {
  std::lock_guard lock(state_->mutex);
  return state_->locations.downloadURL;
}

std::string AgentManager::shaURLString() const {
  std::lock_guard lock(state_->mutex);
  return state_->locations.shaURL;
}

fs::path AgentManager::cacheDir() const {
  std::lock_guard lock(state_->mutex);
  return state_->locations.cacheDir;
}

fs::path AgentManager::agentFileURL() const {
  std::lock_guard lock(state_->mutex);
  return state_->locations.agentFile;
}

fs::path AgentManager::shaFileURL() const {
  std::lock_guard lock(state_->mutex);
  return state_->locations.shaFile;
}

}  // namespace tarvix
