// The world of the suggestion loop for the end-to-end tests and the Accept benchmark, every part real:
// a temporary HOME, the maker's service serving the stand-in agent, the agent fetched and verified by
// the host app's download (AgentDownload), a private bus, the service's launch agent loaded with the
// project's launchctl, Accessibility trust granted to the service with axtrust, and the stand-in Xcode
// driven by its script. The service starts by bus activation at the first call. Construct it on the
// thread that drives the main executor; failures of the set-up throw.
#pragma once

#include "BusTesting/PrivateBus.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvix::testing {

/// The stand-in Xcode with its script on its standard input, read as it answers.
class ScriptedXcode {
 public:
  ScriptedXcode();
  /// Closes the script and waits for the program to end (killed after 10 s).
  ~ScriptedXcode();
  /// Everything answered to `lines` once all of them were carried out; throws after `bound`.
  std::string answerTo(const std::string& lines, std::chrono::seconds bound = std::chrono::seconds(30));
  /// Sends `lines` without waiting; `awaitLine` then waits for an answered line, returning what came
  /// before it.
  void send(const std::string& lines);
  std::string awaitLine(const std::string& line, std::chrono::seconds bound = std::chrono::seconds(30));

 private:
  std::shared_ptr<Process> process_;
  ChannelReceiver<std::string> output_;
  std::string received_;
  int markers_ = 0;
};

class SuggestionLoopWorld {
 public:
  static constexpr const char* serviceName = "com.orvan.tarvix.xpcservice";

  SuggestionLoopWorld();
  /// Resumes a stopped service; the bus then stops what it activated.
  ~SuggestionLoopWorld();

  const std::filesystem::path& home() const { return environment_.home(); }
  AgentTestEnvironment& environment() { return environment_; }
  PrivateBus& bus() { return bus_; }
  /// The sample project's main.swift, copied into the HOME.
  std::filesystem::path mainFile() const { return home() / "SampleProject" / "Sample" / "main.swift"; }
  /// The running service processes of this world.
  std::vector<pid_t> services() const;

 private:
  AgentTestEnvironment environment_;
  PrivateBus bus_{environment_.home()};
  std::filesystem::path serviceProgram_;
};

}  // namespace tarvix::testing
