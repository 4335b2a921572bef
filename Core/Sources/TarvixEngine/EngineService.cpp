/*
 * Launches the chat engine as a child process and carries one workspace's traffic with it: queries
 * go out as requests, while failures and the engine's own messages reach a weakly held delegate.
 * `make` gathers the user record and the launch parameters, starts the server, installs the
 * service as its receiver and only then begins initialisation. A chat query runs as a separate
 * task on the shared pool that holds the service until the engine replies. The mutex guards the
 * delegate and the last query's id and is released before the delegate is called. The
 * generated-code report bypasses the engine and goes straight out over HTTP.
 */
#include "TarvixEngine/EngineService.h"

#include "AppConfig/AppConfig.h"
#include "Foundation/Bundle.h"
#include "HTTPClient/HTTPClient.h"
#include "HTTPClient/URLText.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "TarvixEngine/EngineDispatch.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tarvix {

namespace fs = std::filesystem;

// Built on the first call, which the language makes thread-safe, so logging does not depend on the
// order in which static objects are initialised.
const Logger& engineLogger() {
  static const Logger logger("com.orvan.tarvix", "engine-lsp");
  return logger;
}

// MARK: Errors

EngineError EngineError::jsonParserError(std::string message) {
  // The text goes in twice, so that errorDescription() and message() both return it.
  return EngineError(Kind::jsonParserError, message, message);
}

EngineError EngineError::notReady() {
  return EngineError(Kind::notReady, "Tarvix Agent未准备好，请打开 Tarvix for Xcode 以完成环境配置！");
}

EngineError EngineError::noUserinfo() {
  return EngineError(Kind::noUserinfo, "未能获取到用户信息, 初始虎失败");
}

EngineError EngineError::noWorkspace() {
  return EngineError(Kind::noWorkspace, "无法获取workspace信息");
}

// The base class is initialised first, so the body is copied into the error text before it is
// moved into body_.
GeneratedCodeReportError::GeneratedCodeReportError(int status, std::string body)
    : std::runtime_error("The generated-code report was answered with status " + std::to_string(status) +
                         ": " + body),
      status_(status),
      body_(std::move(body)) {}

// MARK: The login shell's environment

namespace {

// Only absolute paths count: with SHELL set to "zsh" the passwd entry is tried next. getpwuid
// returns a record in static storage that a later call may overwrite, so the shell's path is
// copied out at once.
std::string userShell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell == '/') return shell;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_shell && *entry->pw_shell == '/') {
    return entry->pw_shell;
  }
  return "/bin/sh";
}

// Tells the parser whether the text before a "=" starts a new variable. The test is plain ASCII
// and independent of the locale; "MY-VAR" fails on the hyphen, while a leading digit passes.
bool isVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The child is taken by value so that the coroutine's frame keeps it alive across the waits.
// Output is drained before the exit is awaited, because a shell that has filled its pipe could
// block on writing and never end.
Task<std::string> collectOutput(std::shared_ptr<Process> child) {
  auto output = child->takeStandardOutput();
  std::string text;
  while (true) {
    auto chunk = co_await output.next();
    if (!chunk) break;
    text += *chunk;
  }
  const auto ended = child->termination();
  const ProcessTermination termination = co_await ended;
  // A failed exit discards the text even if it looks whole; the caller turns the exception into
  // "no environment".
  if (!termination.succeeded()) throw std::runtime_error("The login shell failed.");
  co_return text;
}

}  // namespace

Task<std::optional<ProcessEnvironment>> readLoginShellEnvironment(Clock::Duration timeout) {
  std::shared_ptr<Process> child;
  try {
    // "-l" makes the shell read its profile files, where PATH is usually extended, and the
    // absolute path to env works whatever PATH those files leave behind. Error output is
    // discarded, so start-up warnings cannot mix with the variables.
    child = Process::launch(ProcessSpec{.executable = userShell(),
                                        .arguments = {"-l", "-c", "/usr/bin/env"},
                                        .standardError = StandardError::discard});
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  std::optional<std::string> output;
  // The child is held here as well as by the reading task, so it can still be killed after that
  // task has failed or run out of time.
  try {
    auto reading = withTimeout(timeout, collectOutput(child));
    output = co_await std::move(reading);
  } catch (const std::exception&) {
    child->kill();  // a shell stuck in its start-up files, or one that failed
  }
  if (!output) co_return std::nullopt;
  auto environment = parseEnvironmentOutput(*output);
  // An empty result counts as none, so that the caller falls back to another environment instead
  // of launching the engine with no inherited variables.
  if (environment.empty()) co_return std::nullopt;
  co_return environment;
}

// "A=1", "B=x", "y", "C=p=q" on four lines give A "1", B "x\ny" and C "p=q": the split is at the
// first "=", and a line that starts no variable is joined to the value before it. Such lines ahead
// of the first variable, for example a greeting from a profile file, are dropped. When a name
// occurs twice, the later value wins.
ProcessEnvironment parseEnvironmentOutput(std::string_view output) {
  ProcessEnvironment environment;
  // Points at the value stored last, inside the map. It is set again straight after each
  // insertion, so an insertion cannot leave it stale.
  std::string* last = nullptr;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const auto line = output.substr(0, end);
    // The last line may lack a newline. Without the npos test, end + 1 would wrap to 0 and the
    // same text would be parsed for ever.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const auto equals = line.find('=');
    if (equals != std::string_view::npos && isVariableName(line.substr(0, equals))) {
      auto& value = environment[std::string(line.substr(0, equals))];
      value = std::string(line.substr(equals + 1));
      last = &value;
    } else if (last) {
      *last += '\n';
      *last += line;
    }
  }
  return environment;
}

std::optional<ProcessEnvironment> loginShellEnvironment(std::chrono::milliseconds timeout) {
  // On a thread of its own: the caller may be an actor, and the wait must not hold up a pool strand.
  const auto thread = makeDedicatedThread("login-shell-environment");
  return spawn(thread, readLoginShellEnvironment(timeout)).wait();
}

// MARK: Construction

TarvixEngine::UserInfo EngineService::makeUserInfo(UserService& account) {
  const auto& defaults = *sharedUserDefaults();
  const std::string username = value(defaults, &UserDefaultPreferenceKeys::username);
  const std::string license = value(defaults, &UserDefaultPreferenceKeys::license);
  const std::string version = value(defaults, &UserDefaultPreferenceKeys::currentVersion);
  const std::string ideVersion = account.getXcodeVersion();
  TarvixEngine::UserInfo record{.uid = "",
                                .username = username,
                                .displayName = "",
                                .email = "",
                                .license = license,
                                .ideVersion = ideVersion,
                                .tarvixVersion = version};
  // The account's details replace the stored user name. Without them uid stays empty, which is the
  // condition receiveUserDetailError tests later; licence and version come from the preferences
  // either way.
  if (const auto info = account.userInfo()) {
    record.uid = info->uid;
    record.username = info->username;
    record.displayName = info->name;
    record.email = info->email;
  }
  return record;
}

EngineLaunch EngineService::launchParameters(UserService& account,
                                             const std::function<ProcessEnvironment()>& baseEnvironment) {
  const auto main = Bundle::main();
  const auto bin = main ? main->resourceBundle("bin") : nullptr;
  // Checked before the environment is read, so a missing bundle fails at once and not after
  // waiting for a login shell.
  if (!bin) throw EngineError::notReady();
  const std::string binPath = bin->bundlePath().string();
  const std::string platform = AppConfig::platform();

  ProcessEnvironment environment;
  if (baseEnvironment) {
    environment = baseEnvironment();
  } else {
    environment = loginShellEnvironment().value_or(currentProcessEnvironment());
  }
  // Set after the base environment is in place, so these values win over variables of the same
  // name exported by the user's shell, PLATFORM for instance.
  environment["TARVIX_ENGINE_APP_NAME"] = "Xcode";
  environment["TARVIX_ENGINE_PLATFORM"] = AppConfig::isSaaS() ? "orvan-saas" : "orvan-int";
  environment["PLATFORM"] = platform;
  environment["ENVIRONMENT"] = "production";
  environment["IDE"] = "xcode";
  // The two branches exclude each other, and when neither applies HTTP_HOST keeps whatever the
  // base environment held.
  if (AppConfig::isSaaS() && account.vpcEnabled()) {
    const std::string host = account.vpcEndpoint().value_or("");
    Logger::service().info("Engine_HTTP_HOST VPC: " + host);
    environment["HTTP_HOST"] = host;
  } else if (AppConfig::isPoc()) {
    const std::string host = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::serverEndpointPrefix);
    Logger::service().info("Engine_HTTP_HOST POC: " + host);
    environment["HTTP_HOST"] = host;
  }

  EngineLaunch launch;
  launch.binPath = bin->bundlePath();
  launch.execution.executablePath = binPath + "/tarvix-node";
  // Options for Node must stand before the script's path, since what follows the path is passed to
  // the script. This one makes Node treat .js files as ES modules where no package.json says
  // otherwise.
  launch.execution.arguments = {"--experimental-default-type=module",
                                binPath + "/" + platform + "/tarvix-engine/bin/tarvix.js"};
  launch.execution.environment = std::map<std::string, std::string>(environment.begin(), environment.end());
  return launch;
}

JSON EngineService::initializeParams(const std::string& workspaceURL, const std::string& workspaceName) {
  // The process id lets a language server notice that its parent has gone and exit by itself.
  return JSON{{"processId", static_cast<std::int64_t>(getpid())},
              {"capabilities", JSON::object()},
              {"trace", "off"},
              {"workspaceFolders", JSON::array({JSON{{"uri", workspaceURL}, {"name", workspaceName}}})}};
}

// Members are initialised in the order the class declares them, not the order written here.
// workspaceURL_ reads workspacePath_, so the path must stay declared before it.
EngineService::EngineService(fs::path workspacePath, TarvixEngine::UserInfo userInfo, UserService& account)
    : userInfo_(std::move(userInfo)),
      workspacePath_(std::move(workspacePath)),
      workspaceURL_(fileURL(workspacePath_, true)),
      account_(&account) {
  // A trailing slash leaves an empty file name after normalising, so the parent's name is used:
  // "/work/app/" and "/work/app" both give "app". For "/" the name stays empty.
  const auto name = fs::path(workspacePath_).lexically_normal().filename();
  workspaceName_ = name.empty()
                       ? fs::path(workspacePath_).lexically_normal().parent_path().filename().string()
                       : name.string();
}

std::shared_ptr<EngineService> EngineService::make(const fs::path& workspacePath, Options options) {
  UserService& account = options.account ? *options.account : UserService::shared();
  auto userInfo = makeUserInfo(account);
  // The constructor is private, which rules out std::make_shared. The service must be owned by a
  // shared_ptr from the start, because sendChatQuery calls shared_from_this.
  auto service =
      std::shared_ptr<EngineService>(new EngineService(workspacePath, std::move(userInfo), account));
  // May throw; no server has been launched by then, so there is no process to end.
  auto launch = launchParameters(account, options.baseEnvironment);
  service->binPath_ = launch.binPath;
  service->server_ = EngineInitialiezingServer::launch(
      initializeParams(service->workspaceURL_, service->workspaceName_), launch.execution);
  service->server_->setDefaultTimeout(std::chrono::seconds(30));
  // The receiver is in place before initialisation begins, so messages the engine sends during it
  // have somewhere to go.
  service->server_->setReceiver(service);
  service->server_->beginInitialization();
  return service;
}

// Hands out an owning pointer, null once the delegate is gone. Callers use it after the lock is
// released, so a delegate may call setDelegate from a callback without deadlock.
std::shared_ptr<EngineLSPChatServiceMessageType> EngineService::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void EngineService::setDelegate(std::weak_ptr<EngineLSPChatServiceMessageType> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// MARK: Operations

namespace {

/// `icon` made into a path under the plug-in's folder of the bundle, with every "./" taken out.
void rewriteIcon(JSON& holder, const std::string& pluginsFolder) {
  if (!holder.is_object()) return;
  const auto name = holder.find("name");
  const auto icon = holder.find("icon");
  if (name == holder.end() || icon == holder.end() || !name->is_string() || !icon->is_string()) return;
  std::string file = icon->get<std::string>();
  // The search restarts from the beginning after each removal, so a "./" formed by joining the
  // remainders goes too: "..//x" becomes "./x" and then "x". With the folder "/p/" and the name
  // "git", "./img/a.png" ends as "/p/git/img/a.png"; the folder must bring its own trailing slash.
  for (auto at = file.find("./"); at != std::string::npos; at = file.find("./")) file.erase(at, 2);
  *icon = pluginsFolder + name->get<std::string>() + "/" + file;
}

// Expects the first payload element to hold two lists: plug-ins, then entries whose "owner" is a
// plug-in. Anything of another shape is left as it came.
void rewriteIcons(std::vector<JSON>& payload, const std::string& pluginsFolder) {
  if (payload.empty() || !payload[0].is_array()) return;
  JSON& lists = payload[0];
  if (!lists.empty() && lists[0].is_array()) {
    for (auto& plugin : lists[0]) rewriteIcon(plugin, pluginsFolder);
  }
  if (lists.size() > 1 && lists[1].is_array()) {
    for (auto& entry : lists[1]) {
      // contains() comes first because operator[] on a mutable object would insert a null "owner"
      // where there was none.
      if (entry.is_object() && entry.contains("owner")) rewriteIcon(entry["owner"], pluginsFolder);
    }
  }
}

}  // namespace

// Gives none when the engine reports a status other than "success" or the payload is not an array.
// A failed request or an undecodable response is not caught here and reaches whoever awaits the
// task.
Task<std::optional<std::vector<JSON>>> EngineService::fetchWebviewInitData() {
  engineLogger().info("Engin-InitConfig");
  const auto request = EngineRequest::EngineWebviewInitialized{}.request();
  auto sending = server_->sendRequest(request.method, request.params);
  const JSON result = co_await std::move(sending);
  const auto response = JSONDecoder(result).decode<EngineRequest::EngineWebviewInitialized::Response>();
  if (response.status != "success") co_return std::nullopt;
  JSON payload;
  try {
    payload = parseJSON(response.payload.dump());
  } catch (const std::exception& error) {
    engineLogger().debug(std::string("JSON parsing error: ") + error.what());
    co_return std::nullopt;
  }
  if (!payload.is_array()) co_return std::nullopt;
  std::vector<JSON> list(payload.begin(), payload.end());
  const auto main = Bundle::main();
  // Without the bundle the list is still returned, with its icons as the engine sent them.
  if (const auto bin = main ? main->resourceBundle("bin") : nullptr) {
    rewriteIcons(list, bin->bundlePath().string() + "/" + AppConfig::platform() + "/tarvix-engine/plugins/");
  }
  co_return list;
}

void EngineService::sendChatQuery(std::string pluginName, std::string capability, std::string query,
                                  std::int64_t messageId, CodeContextInfo context,
                                  std::vector<KnowledgeList> knowledgeList) {
  {
    // Recorded before the task is spawned, so that an engine stopping right afterwards is reported
    // against this query.
    std::lock_guard lock(mutex_);
    lastQueryMessageId_ = messageId;
  }
  std::string cwd = fileURL(workspacePath_, true).substr(std::string_view("file://").size());
  EngineChatQuery chatQuery{std::move(pluginName),    std::move(query),   messageId, std::move(capability),
                            std::move(knowledgeList), std::move(context), userInfo_, std::move(cwd)};
  // The task owns a reference to the service, which therefore outlives the request even if its
  // owner lets go meanwhile.
  spawn(sharedPool(), runChatQuery(shared_from_this(), std::move(chatQuery)));
}

Task<void> EngineService::runChatQuery(std::shared_ptr<EngineService> self, EngineChatQuery query) {
  // Read now, because the next statement moves the query away.
  const std::int64_t messageId = query.messageId;
  const auto request = EngineRequest::EngineChatQueryRequest{std::move(query)}.request();
  std::string failure;
  try {
    auto sending = self->server_->sendRequest(request.method, request.params);
    const JSON result = co_await std::move(sending);
    // The decoded value is not used, but decoding throws on a malformed reply, which then counts
    // as a failed query.
    JSONDecoder(result).decode<EngineRequest::EngineChatQueryRequest::Response>();
  } catch (const CancellationError&) {
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure.empty()) co_return;  // the answer comes as the engine's chat updates
  engineLogger().error("Engin-chat query failed: " + failure);
  // An engine that is gone, or whose set-up failed (so every send would wait for it again), is of no
  // further use; one that answered this query with an error still is.
  const bool lost = !self->server_->isEngineRunning() ||
                    self->server_->state() != EngineInitialiezingServer::InitializingState::initialized;
  if (auto delegate = self->delegate())
    delegate->onEngineFailure(*self, EngineFailure{messageId, failure, lost});
}

void EngineService::receiveEngineStopped(const std::string& description) {
  setStatus(EngineStatus::idle);
  engineLogger().error("Engin-stopped: " + description);
  std::optional<std::int64_t> messageId;
  {
    // The lock covers only the copy. delegate() takes the same non-recursive mutex, so calling it
    // inside this scope would deadlock.
    std::lock_guard lock(mutex_);
    messageId = lastQueryMessageId_;
  }
  if (auto delegate = this->delegate())
    delegate->onEngineFailure(*this, EngineFailure{messageId, description, true});
}

Task<void> EngineService::cancelChat() {
  co_return;
}

namespace {

/// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank is "+", every other
/// byte is a percent escape.
std::string formEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  // The bytes must be unsigned: a negative char would give a negative index into hex. In UTF-8, "a
  // b/é" becomes "a+b%2F%C3%A9".
  for (unsigned char byte : text) {
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                      byte == '_';
    if (kept) {
      encoded += static_cast<char>(byte);
    } else if (byte == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0F];
    }
  }
  return encoded;
}

}  // namespace

Task<std::optional<std::string>> EngineService::reportGeneratedCode(
    std::optional<std::string> content, std::optional<std::string> generatedContent,
    std::optional<std::string> path, std::optional<std::string> model, std::optional<std::string> function) {
  std::string base;
  // The host depends on the deployment: the account's own endpoint or the production service for
  // SaaS, the internal service otherwise.
  if (AppConfig::isSaaS()) {
    base = account_->vpcEnabled() ? account_->vpcEndpoint().value_or("") + "/api"
                                  : AppConfig::productionServiceBase() + "/api";
  } else {
    base = AppConfig::internalServiceBase() + "/api";
  }
  const std::string url = base + "/generate";
  // Thrown inside the coroutine, so the caller meets it on awaiting the task, before a request is
  // sent.
  if (!isValidHTTPURL(url))
    throw std::invalid_argument("The generated-code report's address is not valid: " + url);

  // Placeholders stand in only for absent values; an empty string passed by the caller is sent
  // empty. An absent model or function is sent as an empty field, so the set of field names stays
  // the same.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"username", userInfo_.username},
      {"repo", ""},
      {"path", path.value_or("UNDEFINED.swift")},
      {"content", content.value_or("UNDEFINED")},
      {"generatedContent", generatedContent.value_or("UNDEFINED")},
      {"col", "1"},
      {"row", "1"},
      {"ide", "xcode"},
      {"shown", "true"},
      {"multiline", "true"},
      {"model", model.value_or("")},
      {"function", function.value_or("")}};
  std::string body;
  for (const auto& [name, text] : fields) {
    // The first field contributes at least "username=", so an empty body reliably marks the first
    // round: "username=u1&repo=&path=UNDEFINED.swift" and so on.
    if (!body.empty()) body += '&';
    body += formEncode(name) + "=" + formEncode(text);
  }
  HTTPRequest request{.method = "POST", .url = url, .body = std::move(body)};
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.timeout = std::chrono::seconds(60);
  auto sending = HTTPClient::shared().send(std::move(request));
  const HTTPResponse response = co_await std::move(sending);
  // An error answer is a failure, not "no id".
  if (response.status < 200 || response.status > 299)
    throw GeneratedCodeReportError(response.status, response.body);
  const JSON answer = parseJSON(response.body);
  // The id is expected as a string at data.uuid. A successful answer that lacks it yields none,
  // which callers can tell from the exceptions thrown above.
  if (!answer.is_object()) co_return std::nullopt;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) co_return std::nullopt;
  const auto uuid = data->find("uuid");
  if (uuid == data->end() || !uuid->is_string()) co_return std::nullopt;
  co_return uuid->get<std::string>();
}

// MARK: The engine's messages

void EngineService::receiveEngineRequest(const jsonrpc::Request& request, const EngineAnswer& answer) {
  dispatchEngineRequest(*this, request, answer);
}

void EngineService::receiveUserDetailError() {
  // An empty uid means the account had no details when the service was built. userInfo_ does not
  // change after construction, so it is read without the lock.
  if (!userInfo_.uid.empty()) return;
  if (auto receiver = delegate()) receiver->onEngineError(*this, EngineError::noUserinfo());
}

}  // namespace tarvix
