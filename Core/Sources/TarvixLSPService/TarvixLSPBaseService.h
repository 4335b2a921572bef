// The base of the completion agent client. It starts the agent once the downloaded file has passed
// its integrity check, wraps the agent's link in the initializing server (so "initialize" and
// "initialized" precede the first message), sends the agent its configuration ("initConfig", then
// "updateConfig") at start and whenever the account or quality settings change, and keeps the
// project root. The agent process lives exactly as long as this object.
//
// Objects are made by a subclass's factory, which calls `start()` once a shared_ptr owns the object:
// the configuration tasks and the settings observers hold it weakly.
#pragma once

#include "JSONRPC/InitializingServer.h"
#include "TarvixLSPService/TarvixLocalProcessServer.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace tarvix {

class UserDefaultsObserver;

inline constexpr std::string_view kAgentNotReadyText =
    "Tarvix Agent未准备好，请打开 Tarvix for Xcode 以完成环境配置！";

class TarvixError : public std::runtime_error {
 public:
  enum class Kind {
    /// The agent file or its checksum file is missing, or the file does not match the checksum.
    agentNotReady,
  };

  static TarvixError agentNotReady() {
    return TarvixError(Kind::agentNotReady, std::string(kAgentNotReadyText));
  }
  Kind kind() const { return kind_; }

 private:
  TarvixError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

class TarvixLSPBaseService : public std::enable_shared_from_this<TarvixLSPBaseService> {
 public:
  virtual ~TarvixLSPBaseService();
  TarvixLSPBaseService(const TarvixLSPBaseService&) = delete;
  TarvixLSPBaseService& operator=(const TarvixLSPBaseService&) = delete;

  /// Refreshes the account and sends "initConfig". Never fails: every failure is logged.
  virtual Task<void> initConfig();
  /// Stores `url` when it differs from the root held. Sends nothing: "initialize" keeps its root.
  virtual void updateProjectRootURL(const std::filesystem::path& url);
  /// Sends "updateConfig" with the current suggestion quality. Never fails: a failure is dropped.
  virtual Task<void> updateConfig();

  /// The project root, read under the root's lock (it may be changed from any thread).
  std::filesystem::path projectRootURL() const;
  /// The agent link: every request and notification of the client goes through it.
  const std::shared_ptr<jsonrpc::InitializingServer>& server() const { return server_; }
  const std::shared_ptr<TarvixLocalProcessServer>& localProcessServer() const { return localProcessServer_; }

  /// The parameters of "initialize" for a project root.
  static JSON initializeParams(const std::filesystem::path& projectRootURL);

 protected:
  /// Checks the agent (`AgentManager::shared().checkAgentReady()`), launches it and wraps its link.
  /// Throws `TarvixError::agentNotReady()` when the agent is not ready (nothing is started), or
  /// `jsonrpc::ProcessLaunchError` when it cannot be launched.
  explicit TarvixLSPBaseService(std::filesystem::path projectRootURL);
  /// Queues the first configuration and installs the settings observers' callbacks.
  void start();

 private:
  struct ProjectRoot;
  static Task<void> configure(std::weak_ptr<TarvixLSPBaseService> weak, bool withInitConfig);
  void spawnConfiguration(bool withInitConfig);

  std::shared_ptr<ProjectRoot> projectRoot_;
  std::shared_ptr<jsonrpc::InitializingServer> server_;
  std::shared_ptr<TarvixLocalProcessServer> localProcessServer_;
  std::unique_ptr<UserDefaultsObserver> usernameObserver_;
  std::unique_ptr<UserDefaultsObserver> accessKeyObserver_;
  std::unique_ptr<UserDefaultsObserver> serverEndpointPrefixObserver_;
  std::unique_ptr<UserDefaultsObserver> qualityObserver_;
};

}  // namespace tarvix
