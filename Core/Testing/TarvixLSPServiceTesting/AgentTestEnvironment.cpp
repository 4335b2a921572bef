#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"

#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Logger/Logger.h"
#include "TarvixLSPService/AgentManager.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tarvix::testing {

namespace fs = std::filesystem;

namespace {

// A file that does not exist yields no lines, so asking for messages before an agent has run gives
// an empty list.
std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// `maker_` has to be constructed before `downloads_`, which is installed on its server.
AgentTestEnvironment::AgentTestEnvironment(BundleKind mainBundle,
                                           const std::function<void(BundleTreeContents&)>& adjust)
    : maker_(mainBundle, adjust), downloads_(maker::AgentDownloads::install(maker_.server())) {
  Logger::resetForTesting();
  // Both versions get the same bytes, so the download works whichever of them the client asks for.
  for (auto version : {maker::kInternalAgentVersion, maker::kSaaSAgentVersion}) {
    downloads_->serveExecutable(std::string(version), completionAgentBytes());
  }
  maker_.setVariable("TARVIX_AGENT_LOG", (home() / "agent-messages.log").string());
  setAgentScript(JSON::object());
}

AgentTestEnvironment::~AgentTestEnvironment() {
  // The destructor's body runs before the members are destroyed, so the Logger is reset while
  // `maker_` still exists.
  Logger::resetForTesting();
}

fs::path AgentTestEnvironment::completionAgentPath() {
  const char* path = std::getenv("TARVIX_COMPLETION_AGENT");
  if (!path || !*path) throw std::runtime_error("TARVIX_COMPLETION_AGENT does not name the stand-in agent.");
  return path;
}

const std::string& AgentTestEnvironment::completionAgentBytes() {
  // Read once, on the first call. If reading throws, the static stays uninitialised and the next
  // call tries again.
  static const std::string bytes = [] {
    std::ifstream file(completionAgentPath(), std::ios::binary);
    if (!file) throw std::runtime_error("The stand-in agent cannot be read.");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

fs::path AgentTestEnvironment::agentFolder() const {
  return home() / ".tarvixforxcode" / AgentManager::agentVersion();
}

void AgentTestEnvironment::installAgent() {
  const fs::path folder = agentFolder();
  fs::create_directories(folder);
  // Renamed into place, as a download does: an agent of an earlier client may still be running.
  const fs::path partial = folder / "tarvix-macos-x64.download";
  fs::copy_file(completionAgentPath(), partial, fs::copy_options::overwrite_existing);
  // The mode is set under the partial name, so the final name appears only with a complete,
  // executable file.
  fs::permissions(partial, fs::perms(0755));
  fs::rename(partial, folder / "tarvix-macos-x64");
  std::ofstream(folder / ".agent-sha256", std::ios::binary) << maker::sha256Hex(completionAgentBytes());
}

void AgentTestEnvironment::setAgentScript(const JSON& script) {
  const fs::path path = home() / "agent-script.json";
  // The temporary stream is closed at the end of this statement, so the script is written out
  // before the variable names it.
  std::ofstream(path) << script.dump();
  maker_.setVariable("TARVIX_AGENT_SCRIPT", path.string());
}

std::vector<JSON> AgentTestEnvironment::agentMessages() const {
  std::vector<JSON> messages;
  for (const auto& line : readLines(home() / "agent-messages.log")) messages.push_back(JSON::parse(line));
  return messages;
}

std::vector<std::string> AgentTestEnvironment::agentMethods() const {
  std::vector<std::string> methods;
  // A message without a method, such as a response, gives an empty string, which keeps positions
  // equal to those in `agentMessages()`.
  for (const auto& message : agentMessages()) methods.push_back(message.value("method", ""));
  return methods;
}

std::vector<JSON> AgentTestEnvironment::agentMessages(const std::string& method) const {
  std::vector<JSON> messages;
  for (auto& message : agentMessages()) {
    if (message.value("method", "") == method) messages.push_back(std::move(message));
  }
  return messages;
}

bool AgentTestEnvironment::waitForAgentMethod(const std::string& method, std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  // Counts from the start of the log, not from this call: after one message has arrived, waiting
  // for the next one needs a `count` of 2.
  return MainExecutor::shared()->runUntil([&] { return agentMessages(method).size() >= count; }, timeout);
}

std::vector<std::string> AgentTestEnvironment::logLines() const {
  Logger::flush();
  std::vector<std::string> lines;
  // The Logger's folder is named by the main bundle's identifier.
  const fs::path folder = home() / ".tarvixforxcode" / Bundle::main()->bundleIdentifier().value_or("log");
  std::error_code error;
  // With the error code a missing folder ends the loop without an exception. The order of files is
  // unspecified, so lines are in order only within one file.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    if (!entry->is_regular_file()) continue;
    auto fileLines = readLines(entry->path());
    lines.insert(lines.end(), fileLines.begin(), fileLines.end());
  }
  return lines;
}

}  // namespace tarvix::testing
