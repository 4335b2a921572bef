// The engine host's object that the chat service talks to: one per chat service, for the project
// root of the focused editor. Construction builds the engine's user record, launches the chat engine
// (a Node.js runtime and a script in the main bundle's resource bundle "bin") behind an
// `EngineInitialiezingServer` and queues its initialisation; releasing the service ends the engine.
//
//   auto engine = EngineService::make(projectRoot);   // throws EngineError::notReady without "bin"
//   engine->setDelegate(chatService);
//   engine->sendChatQuery("plugin", "chat", "question", 7, context, {});
//
// The engine's requests arrive at the dispatcher (EngineDispatch.h), which answers the engine and
// calls the delegate on the link's reading context. A query that fails (the engine never became
// ready, it stopped, or it answered with an error) and an engine that stops reach the delegate as
// `onEngineFailure`, so that the answer in progress ends with what happened. `status` is written there;
// everything else is fixed at construction except the delegate. Operations may be called from any executor.
#pragma once

#include "Account/UserService.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "TarvixEngine/EngineInitializingServer.h"
#include "TarvixEngine/EngineRecords.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvix {

enum class EngineStatus { idle, initializing, initialzed };

class EngineError : public std::runtime_error {
 public:
  enum class Kind { jsonParserError, notReady, noUserinfo, noWorkspace };

  static EngineError jsonParserError(std::string message);
  static EngineError notReady();
  static EngineError noUserinfo();
  static EngineError noWorkspace();

  Kind kind() const { return kind_; }
  /// The payload of `jsonParserError`; empty for the others.
  const std::string& message() const { return message_; }
  std::string errorDescription() const { return what(); }

 private:
  EngineError(Kind kind, const std::string& description, std::string message = {})
      : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

class EngineService;

/// A chat query that got no answer, or an engine that is gone.
struct EngineFailure {
  /// The query whose answer it ends: the failed query's, or, when the engine stopped, the last one
  /// sent (whose answer may have ended already); none before any query.
  std::optional<std::int64_t> messageId;
  /// What happened, for the user: "The chat engine exited with status 3." and the like.
  std::string description;
  /// Whether the engine is of no further use: it stopped, or never finished its set-up. The owner
  /// drops the service then; nothing restarts an engine while it runs.
  bool engineLost = false;
};

/// The delegate: the chat service. Every call returns at once and is made on the link's reading
/// context, so implementations hand the work over to their own executor.
class EngineLSPChatServiceMessageType {
 public:
  virtual ~EngineLSPChatServiceMessageType() = default;
  virtual void onChatUpdate(EngineService& service, const EngineChatMessage& message) = 0;
  virtual void onChatFinish(EngineService& service, std::optional<std::int64_t> messageId) = 0;
  virtual void onChatFail(EngineService& service, const EngineChatFail& fail) = 0;
  /// Whether the plug-in may do what it asks.
  virtual bool onPermissionRequest(EngineService& service, const EnginePermission& permission) = 0;
  virtual void onEngineError(EngineService& service, const EngineError& error) = 0;
  virtual void onEngineFailure(EngineService& service, const EngineFailure& failure) = 0;
};

/// The operations the chat service holds the engine service by.
class EngineLSPChatServiceType {
 public:
  virtual ~EngineLSPChatServiceType() = default;
  virtual Task<std::optional<std::vector<JSON>>> fetchWebviewInitData() = 0;
  virtual void sendChatQuery(std::string pluginName, std::string capability, std::string query,
                             std::int64_t messageId, CodeContextInfo context,
                             std::vector<KnowledgeList> knowledgeList) = 0;
  virtual Task<void> cancelChat() = 0;
  virtual Task<std::optional<std::string>> reportGeneratedCode(std::optional<std::string> content,
                                                               std::optional<std::string> generatedContent,
                                                               std::optional<std::string> path,
                                                               std::optional<std::string> model,
                                                               std::optional<std::string> function) = 0;
};

/// The "/generate" report got an answer whose status is not 2xx.
class GeneratedCodeReportError : public std::runtime_error {
 public:
  GeneratedCodeReportError(int status, std::string body);
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

/// How the engine is launched: where it lies, its arguments and environment.
struct EngineLaunch {
  jsonrpc::ExecutionParameters execution;
  /// The "bin" bundle's folder.
  std::filesystem::path binPath;
};

/// How long reading the login shell's environment may take before the service's own is used.
inline constexpr std::chrono::seconds kLoginShellEnvironmentTimeout{10};

/// The user's login-shell environment: `/usr/bin/env` run through the user's shell (SHELL, else
/// the passwd entry, else /bin/sh) as a login shell, parsed into name and value pairs. None when the
/// shell fails, prints nothing usable or has not finished within `timeout` (it is then killed).
std::optional<ProcessEnvironment> loginShellEnvironment(
    std::chrono::milliseconds timeout = kLoginShellEnvironmentTimeout);
/// The same as a task; the time limit runs on the Clock.
Task<std::optional<ProcessEnvironment>> readLoginShellEnvironment(Clock::Duration timeout);
/// The output of `env`, one NAME=value per line; lines without "=" continue the value before.
ProcessEnvironment parseEnvironmentOutput(std::string_view output);

struct EngineServiceOptions {
  /// The account the user record and the private deployment come from.
  UserService* account = nullptr;  // none: UserService::shared()
  /// Reads the base environment of the engine; none: `loginShellEnvironment()`, falling back to
  /// this process's environment.
  std::function<ProcessEnvironment()> baseEnvironment;
};

class EngineService final : public EngineLSPChatServiceType,
                            public EngineMessageReceiver,
                            public std::enable_shared_from_this<EngineService> {
 public:
  using Options = EngineServiceOptions;

  /// Builds the service and starts the engine. Throws what reading Xcode's version throws,
  /// `EngineError::notReady` without the "bin" bundle (nothing is started), and
  /// `jsonrpc::ProcessLaunchError` when the engine cannot be started.
  static std::shared_ptr<EngineService> make(const std::filesystem::path& workspacePath,
                                             Options options = {});
  static std::shared_ptr<EngineService> make(const std::filesystem::path& workspacePath,
                                             UserService& account) {
    return make(workspacePath, Options{.account = &account, .baseEnvironment = {}});
  }

  /// The launch the service would make for this account and platform; throws `EngineError::notReady`
  /// without the "bin" bundle.
  static EngineLaunch launchParameters(UserService& account,
                                       const std::function<ProcessEnvironment()>& baseEnvironment);
  /// The engine's user record for this account.
  static TarvixEngine::UserInfo makeUserInfo(UserService& account);
  /// The language-server initialisation parameters for the workspace.
  static JSON initializeParams(const std::string& workspaceURL, const std::string& workspaceName);

  Task<std::optional<std::vector<JSON>>> fetchWebviewInitData() override;
  void sendChatQuery(std::string pluginName, std::string capability, std::string query,
                     std::int64_t messageId, CodeContextInfo context,
                     std::vector<KnowledgeList> knowledgeList) override;
  Task<void> cancelChat() override;
  Task<std::optional<std::string>> reportGeneratedCode(std::optional<std::string> content,
                                                       std::optional<std::string> generatedContent,
                                                       std::optional<std::string> path,
                                                       std::optional<std::string> model,
                                                       std::optional<std::string> function) override;

  std::shared_ptr<EngineLSPChatServiceMessageType> delegate() const;
  /// Held weakly.
  void setDelegate(std::weak_ptr<EngineLSPChatServiceMessageType> delegate);

  const std::string& workspaceName() const { return workspaceName_; }
  /// The project root's file URL, as an absolute string.
  const std::string& workspaceURL() const { return workspaceURL_; }
  const std::filesystem::path& workspacePath() const { return workspacePath_; }
  const TarvixEngine::UserInfo& userInfo() const { return userInfo_; }
  EngineStatus status() const { return status_.load(); }
  void setStatus(EngineStatus status) { status_.store(status); }
  const std::shared_ptr<EngineInitialiezingServer>& server() const { return server_; }

  // The server's receiver.
  void receiveEngineRequest(const jsonrpc::Request& request, const EngineAnswer& answer) override;
  void receiveUserDetailError() override;
  void receiveEngineStopped(const std::string& description) override;

 private:
  EngineService(std::filesystem::path workspacePath, TarvixEngine::UserInfo userInfo, UserService& account);
  static Task<void> runChatQuery(std::shared_ptr<EngineService> self, EngineChatQuery query);

  std::string workspaceName_;
  std::shared_ptr<EngineInitialiezingServer> server_;
  TarvixEngine::UserInfo userInfo_;
  std::atomic<EngineStatus> status_{EngineStatus::idle};
  std::filesystem::path workspacePath_;
  std::string workspaceURL_;
  UserService* account_;
  std::filesystem::path binPath_;
  mutable std::mutex mutex_;
  std::weak_ptr<EngineLSPChatServiceMessageType> delegate_;
  std::optional<std::int64_t> lastQueryMessageId_;  // guarded by mutex_
};

}  // namespace tarvix
