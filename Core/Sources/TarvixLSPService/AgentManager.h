// The completion agent's download and integrity check. The agent is not shipped with the app: the
// host app downloads it with its SHA-256 text into its own version folder,
// ~/.tarvixforxcode/<version>/ ("tarvix-macos-x64", mode 0755, and ".agent-sha256" beside it), and
// the background service checks the file against that text each time before it starts it.
//
//   auto& agent = AgentManager::shared();
//   agent.setFinishCallback([](bool ready, const std::string& message) { ... });   // main executor
//   agent.downloadAgentIfNeeded();
//
//   agent.checkAgentReady();                   // the service, before each start
//   if (agent.ready()) launch(agent.agentFileURL());
//
// A download run fetches the checksum and the executable at the same time and decides only once
// both have arrived, against this run's checksum. The executable is written beside its final name and
// moved into place only when it matches; a run whose file fails the check (or whose checksum did not
// arrive) leaves no agent file behind. Nothing outside the version folder is ever written or removed:
// every run computes its locations afresh. A transfer that stops moving for a minute fails, so a
// stalled run still ends with its finish callback and a retry can start. State is kept under one
// lock; the progress callback runs on the download's context, the finish callback on the main
// executor, once per run.
#pragma once

#include "Concurrency/Concurrency.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix {

inline constexpr std::string_view kAgentLoadedText = "加载成功！";
inline constexpr std::string_view kAgentIntegrityFailedText = "Agent完整性校验失败！";
/// A download that receives nothing for this long fails (its overall length is not bounded).
inline constexpr std::chrono::seconds kAgentDownloadStallTimeout{60};

class AgentManager {
 public:
  /// Called with the fraction of the executable written so far, 0 to 1.
  using ProgressCallBack = std::function<void(float fraction)>;
  /// Called once at the end of every run with (`ready`, `callbackMsg`).
  using FinishCallback = std::function<void(bool ready, const std::string& callbackMsg)>;

  /// The process's manager, created on first use.
  static AgentManager& shared();

  /// `downloadStallTimeout` is for tests, which cannot wait a minute of real time.
  explicit AgentManager(std::chrono::seconds downloadStallTimeout = kAgentDownloadStallTimeout);
  /// Cancels a run still under way; its finish callback is then not called.
  ~AgentManager();
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  /// Recomputes the locations and addresses for the current platform, creates the version folder
  /// when missing, and sets `ready` from the local files. Blocks while it hashes the executable. A
  /// symbolic link as the version folder, the executable or the checksum file is not the agent: not
  /// ready (the next download replaces the link). A verified executable without its execute bit is
  /// made 0755 again; when that fails it is not ready, with the error's text as `callbackMsg`.
  void checkAgentReady();
  /// Starts a download run unless the agent is ready or a run is under way.
  void downloadAgentIfNeeded();
  /// Marks the agent not ready and starts a run unless one is under way (the host app's retry).
  void redownloadAgent();

  void setProgressCallBack(ProgressCallBack callback);
  void setFinishCallback(FinishCallback callback);

  bool ready() const;
  bool inProgress() const;
  bool agentExists() const;
  bool agentSHAExists() const;
  /// The checksum text read from the local file or fetched by the last run.
  std::optional<std::string> expectedSHA() const;
  std::string callbackMsg() const;
  std::string downloadURLString() const;
  std::string shaURLString() const;
  /// The version folder, the executable and the local checksum file.
  std::filesystem::path cacheDir() const;
  std::filesystem::path agentFileURL() const;
  std::filesystem::path shaFileURL() const;

  /// "1.7.0-saas" on the saas and poc platforms, "1.7.0" on internal.
  static std::string agentVersion();
  /// Whether the SHA-256 of the file, as 64 lowercase hexadecimal digits, is exactly `expectedSHA`
  /// (no trimming, no case folding). False, with an error logged, when the file cannot be read.
  static bool checkIntegrity(const std::filesystem::path& fileURL, std::string_view expectedSHA);

  struct State;

 private:
  void startRun();

  std::shared_ptr<State> state_;
};

}  // namespace tarvix
