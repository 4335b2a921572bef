// One test's world for the completion agent client, on top of `MakerServiceEnvironment`: the stand-in
// agent (Peers/CompletionAgent, named by TARVIX_COMPLETION_AGENT) served by the maker's service for
// download or put in place as a finished download leaves it, its script (TARVIX_AGENT_SCRIPT) and
// message log (TARVIX_AGENT_LOG) in the temporary HOME, and the lines the Logger wrote there.
#pragma once

#include "JSONCoding/JSONCoding.h"
#include "MakerServiceCore/AgentDownloads.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvix::testing {

class AgentTestEnvironment {
 public:
  explicit AgentTestEnvironment(BundleKind mainBundle = BundleKind::service,
                                const std::function<void(BundleTreeContents&)>& adjust = {});
  ~AgentTestEnvironment();

  MakerServiceEnvironment& maker() { return maker_; }
  const std::filesystem::path& home() const { return maker_.home(); }
  /// The stand-in agent served under both agent versions.
  maker::AgentDownloads& downloads() { return *downloads_; }

  /// The built stand-in agent and its bytes.
  static std::filesystem::path completionAgentPath();
  static const std::string& completionAgentBytes();

  /// The version folder of the current platform under the temporary HOME.
  std::filesystem::path agentFolder() const;
  /// Puts the agent (mode 0755) and its checksum in the version folder.
  void installAgent();

  /// The rules the agent follows from its next launch on (see Peers/CompletionAgent/README.md).
  void setAgentScript(const JSON& script);
  /// Every message the agents launched in this test received, in order.
  std::vector<JSON> agentMessages() const;
  std::vector<std::string> agentMethods() const;
  /// The messages of one method.
  std::vector<JSON> agentMessages(const std::string& method) const;
  /// Drives the main executor until the agents received `count` messages of `method`.
  bool waitForAgentMethod(const std::string& method, std::size_t count = 1,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  /// The Logger's lines so far (flushed first).
  std::vector<std::string> logLines() const;

 private:
  MakerServiceEnvironment maker_;
  std::shared_ptr<maker::AgentDownloads> downloads_;
};

}  // namespace tarvix::testing
