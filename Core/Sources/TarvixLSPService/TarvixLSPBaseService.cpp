/*
 * Runs the completion agent for one project and keeps its configuration in step with the user's
 * settings. The constructor launches the process and wraps it in a server that takes its
 * initialize parameters from the current project root. `start()` then sends the first
 * configuration and connects the settings observers; it needs the service to be owned by a
 * `shared_ptr`, because tasks and callbacks hold it weakly. A full configuration logs in, sends
 * "initConfig" and then "updateConfig"; a change of suggestion quality sends only the latter.
 */
#include "TarvixLSPService/TarvixLSPBaseService.h"

#include "Account/UserService.h"
#include "AppConfig/AppConfig.h"
#include "Foundation/Bundle.h"
#include "Foundation/FileURL.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsObserver.h"
#include "Preferences/UserDefaultsStore.h"
#include "TarvixLSPService/AgentManager.h"
#include "TarvixLSPService/AgentRequests.h"
#include "TarvixLSPService/FileURLs.h"

#include <unistd.h>

namespace tarvix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Held by `shared_ptr` apart from the service, so that the server's parameter callback can read
// the root without pointing back at the service. `get` returns a copy, which stays valid after the
// lock is released.
struct TarvixLSPBaseService::ProjectRoot {
  mutable std::mutex mutex;
  fs::path url;

  fs::path get() const {
    std::lock_guard lock(mutex);
    return url;
  }
};

namespace {

std::shared_ptr<TarvixLocalProcessServer> launchCheckedAgent() {
  auto& agent = AgentManager::shared();
  agent.checkAgentReady();
  // The throw leaves the service's constructor, so no service exists without a launched agent.
  if (!agent.ready()) throw TarvixError::agentNotReady();
  // No environment and no folder given: the agent inherits the service's own.
  return TarvixLocalProcessServer::launch({agent.agentFileURL().string(), {}, std::nullopt, std::nullopt});
}

void wireLogging(const TarvixLocalProcessServer& process) {
  auto connection = process.wrappedServer();
  if (!connection) return;
  connection->setInfoLog([](const std::string& line) { Logger::tarvix().info(line); });
  const auto& link = connection->internalServer();
  link->setLogSink([](const std::string& line) { Logger::tarvix().info(line); });
  // The connection masks the access key in every logged message.
  link->setMessageLogging(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::tarvixVerboseLog));
}

// One observer for each key lets `start()` give the quality a different reaction from the other
// three.
std::unique_ptr<UserDefaultsObserver> observe(const std::string& key, const ExecutorRef& executor) {
  return std::make_unique<UserDefaultsObserver>(sharedUserDefaults(), std::vector<std::string>{key},
                                                executor);
}

// The service address the agent reaches the maker's service at; empty: the agent's own default.
std::string serviceAddress() {
  // Evaluated anew for each "initConfig". On SaaS only an account with VPC enabled gets an
  // address, and on poc the prefix from the settings is used: a prefix P gives P/api.
  if (AppConfig::isSaaS()) {
    auto& account = UserService::shared();
    if (!account.vpcEnabled()) return "";
    const std::string address = account.vpcEndpoint().value_or("") + "/api";
    Logger::service().info("agent-initConfig vpc endpoint: " + address);
    return address;
  }
  if (AppConfig::isPoc()) {
    const std::string address =
        value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::serverEndpointPrefix) + "/api";
    Logger::service().info("agent-initConfig poc endpoint: " + address);
    return address;
  }
  return "";
}

}  // namespace

TarvixLSPBaseService::TarvixLSPBaseService(fs::path projectRootURL)
    : projectRoot_(std::make_shared<ProjectRoot>()) {
  const UserDefaultPreferenceKeys keys;
  // The four observers share one strand, so their callbacks run one after another.
  const auto executor = makeStrand();
  usernameObserver_ = observe(keys.username().key, executor);
  accessKeyObserver_ = observe(keys.license().key, executor);
  serverEndpointPrefixObserver_ = observe(keys.serverEndpointPrefix().key, executor);
  qualityObserver_ = observe(keys.suggestionQuality().key, executor);
  // Set without the mutex, since nothing else holds the root yet.
  projectRoot_->url = std::move(projectRootURL);

  localProcessServer_ = launchCheckedAgent();
  wireLogging(*localProcessServer_);
  server_ = jsonrpc::InitializingServer::make(
      localProcessServer_, [root = projectRoot_] { return initializeParams(root->get()); });
  server_->setDefaultTimeout(30s);
}

TarvixLSPBaseService::~TarvixLSPBaseService() = default;

void TarvixLSPBaseService::start() {
  spawnConfiguration(true);
  // The service owns the observers, so a strong pointer in their callbacks would keep it alive for
  // good.
  std::weak_ptr<TarvixLSPBaseService> weak = weak_from_this();
  const auto configureAll = [weak] {
    if (auto self = weak.lock()) self->spawnConfiguration(true);
  };
  usernameObserver_->setOnChange(configureAll);
  accessKeyObserver_->setOnChange(configureAll);
  serverEndpointPrefixObserver_->setOnChange(configureAll);
  qualityObserver_->setOnChange([weak] {
    if (auto self = weak.lock()) self->spawnConfiguration(false);
  });
}

// Each change gets a task of its own; none is cancelled or merged with another.
void TarvixLSPBaseService::spawnConfiguration(bool withInitConfig) {
  spawn(sharedPool(), configure(weak_from_this(), withInitConfig));
}

Task<void> TarvixLSPBaseService::configure(std::weak_ptr<TarvixLSPBaseService> weak, bool withInitConfig) {
  // Locked once and held to the end, so the service outlives both requests. If it is already gone
  // when the task runs, nothing is sent.
  auto self = weak.lock();
  if (!self) co_return;
  // `initConfig` logs its failures instead of throwing them, so the quality is sent even after a
  // failed login. Only a cancellation skips it.
  if (withInitConfig) co_await self->initConfig();
  co_await self->updateConfig();
}

fs::path TarvixLSPBaseService::projectRootURL() const {
  return projectRoot_->get();
}

void TarvixLSPBaseService::updateProjectRootURL(const fs::path& url) {
  // Locks directly and compares the field itself, since calling `get()` here would lock the same
  // mutex twice. Nothing is sent to the agent.
  std::lock_guard lock(projectRoot_->mutex);
  if (projectRoot_->url != url) projectRoot_->url = url;
}

JSON TarvixLSPBaseService::initializeParams(const fs::path& projectRootURL) {
  const std::string rootPath = pathWithoutTrailingSlashes(projectRootURL);
  const JSON capabilities{
      {"workspace",
       {{"applyEdit", true},
        {"workspaceEdit", {{"documentChanges", false}, {"failureHandling", "abort"}}},
        {"workspaceFolders", true},
        {"configuration", false}}},
  };
  return JSON{
      {"processId", static_cast<std::int64_t>(::getpid())},
      {"clientInfo", {{"name", Bundle::main()->string("HOST_APP_NAME").value_or("Tarvix for Xcode")}}},
      {"rootPath", rootPath},
      {"rootUri", rootPath},
      {"capabilities", capabilities},
      {"trace", "off"},
      {"workspaceFolders", JSON::array({{{"uri", folderURLString(projectRootURL)},
                                         {"name", lastPathComponent(projectRootURL)}}})},
  };
}

// Two steps, login and sending, share `failure`: a failed login is logged and ends the method, so
// it is empty again when the sending starts. The caller learns of a failure only through the log.
Task<void> TarvixLSPBaseService::initConfig() {
  auto& defaults = *sharedUserDefaults();
  const std::string username = value(defaults, &UserDefaultPreferenceKeys::username);
  const std::string license = value(defaults, &UserDefaultPreferenceKeys::license);
  const std::string version = Bundle::main()->string("CFBundleShortVersionString").value_or("");
  Logger::service().info("agent-initConfig: " + username + "-" + version);

  std::optional<std::string> failure;
  try {
    auto login = UserService::shared().login();
    co_await std::move(login);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    Logger::service().info("agent-initConfig error: " + *failure);
    co_return;
  }

  const TarvixRequest::InitConfig request{
      TarvixInitConfig{"xcode", username, version, license, serviceAddress()}, AppConfig::isSaaSOrPoc()};
  try {
    // The task is named before it is awaited, for the reason given at `sendTarvixRequest`.
    auto sending = sendTarvixRequest(server_, request);
    co_await std::move(sending);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Success is reported only when the agent took the configuration.
  Logger::service().info(failure ? "agent-initConfig error: " + *failure
                                 : std::string("agent-initConfig success"));
}

Task<void> TarvixLSPBaseService::updateConfig() {
  const auto quality = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::suggestionQuality);
  // The quality setting travels as its raw text in "delayMilliSecondsMode".
  const TarvixRequest::UpdateConfig request{std::string(rawValue(quality))};
  try {
    auto sending = sendTarvixRequest(server_, request);
    co_await std::move(sending);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    // Dropped: the next change sends the quality again.
  }
}

}  // namespace tarvix
