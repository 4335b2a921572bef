/*
 * Builds an end-to-end world in a temporary HOME and talks to a peer program through its pipes.
 * The world's constructor places the host bundle, copies the sample project, runs the agent
 * download, loads a launch agent and grants Accessibility trust, in that order; a helper program
 * that fails ends it with an exception. Scripts go to the peer's standard input, and its output
 * gathers in one buffer from which each successful wait cuts the part up to its marker line. The
 * path of the placed program is both what the launch agent starts and what later tells this
 * world's processes apart.
 */
#include "SuggestionLoopWorld/SuggestionLoopWorld.h"

#include "CommonTesting/Eventually.h"
#include "Foundation/PropertyList.h"
#include "Launchd/Launchd.h"

#include <signal.h>

#include <stdexcept>

namespace tarvix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Searches the whole buffer again after each chunk, so a line split over two chunks is still
// found. The end of the output ends the wait without an error; the caller has to look for the line
// itself.
Task<void> readUntil(ChannelReceiver<std::string>* output, std::string* received, std::string line) {
  while (received->find(line) == std::string::npos) {
    auto chunk = co_await output->next();
    if (!chunk) co_return;
    *received += *chunk;
  }
}

void runChecked(const ProcessSpec& options, const std::string& what) {
  const auto result = Process::run(options);
  if (!result.termination.succeeded())
    throw std::runtime_error(what + " failed: " + result.standardOutput + result.standardError);
}

}  // namespace

ScriptedXcode::ScriptedXcode()
    : process_(Process::launch({.executable = XCODE_PEER,
                                .arguments = {"--script", "-"},
                                .standardInput = StandardInput::pipe,
                                .standardError = StandardError::inherit})),
      output_(process_->takeStandardOutput()) {}

ScriptedXcode::~ScriptedXcode() {
  // The end of its input is what tells the peer to finish, so it has to come before the wait.
  process_->closeInput();
  if (!eventually([&] { return !process_->isRunning(); }, 10s)) process_->kill();
}

void ScriptedXcode::send(const std::string& lines) {
  if (!process_->writeInput(lines)) throw std::runtime_error("the stand-in Xcode takes no more input");
}

std::string ScriptedXcode::awaitLine(const std::string& line, std::chrono::seconds bound) {
  const auto marker = line + "\n";
  runOnMainUntilDone(withTimeout(bound, readUntil(&output_, &received_, marker)), bound + 10s);
  const auto end = received_.find(marker);
  if (end == std::string::npos) throw std::runtime_error("the stand-in Xcode did not answer " + line);
  auto answer = received_.substr(0, end);
  // The marker goes too, and what follows it stays for the next wait: "a\nend-1\nb" returns "a\n"
  // and leaves "b".
  received_.erase(0, end + marker.size());
  return answer;
}

std::string ScriptedXcode::answerTo(const std::string& lines, std::chrono::seconds bound) {
  // A new number for each call keeps an answer from being matched with an earlier call's marker.
  const auto marker = "end-" + std::to_string(++markers_);
  send(lines + "echo " + marker + "\n");
  return awaitLine(marker, bound);
}

// The built host bundle, linked (or copied) into the HOME: the service runs from there, so that the
// service instances of this world are told apart from those of other tests running at the same time.
static fs::path placeHostBundle(const fs::path& home) {
  const auto target = home / "Tarvix_for_Xcode.app";
  std::error_code linking;
  fs::copy(TARVIX_HOST_BUNDLE, target, fs::copy_options::recursive | fs::copy_options::create_hard_links,
           linking);
  if (linking) {
    // Hard links cannot cross file systems. What the failed attempt left is removed first, as a
    // plain copy refuses files that already exist.
    fs::remove_all(target);
    fs::copy(TARVIX_HOST_BUNDLE, target, fs::copy_options::recursive);
  }
  return target / "Contents" / "Applications" / "TarvixService.app" / "Contents" / "MacOS" / "TarvixService";
}

SuggestionLoopWorld::SuggestionLoopWorld() : serviceProgram_(placeHostBundle(environment_.home())) {
  MainExecutor::shared()->bindToCurrentThread();
  fs::copy(SAMPLE_PROJECT, home() / "SampleProject", fs::copy_options::recursive);

  // The host app's download, against the maker's service of this world.
  runChecked(
      {.executable = AGENT_DOWNLOAD, .arguments = {environment_.maker().bundles().bundle(BundleKind::host)}},
      "AgentDownload");

  const auto plist = home() / "Library" / "LaunchAgents" / (std::string(serviceName) + ".plist");
  fs::create_directories(plist.parent_path());
  PropertyList(PropertyListDictionary{{"Label", serviceName},
                                      {"Program", serviceProgram_.string()},
                                      {"MachServices", PropertyListDictionary{{serviceName, true}}}})
      .writeFile(plist, PropertyListFormat::xml);
  runChecked({.executable = LAUNCHCTL_PROGRAM,
              .arguments = {"load", plist.string()},
              .environment = ProcessEnvironment{{"PATH", "/usr/bin"}}},
             "launchctl load");
  runChecked({.executable = AXTRUST_PROGRAM, .arguments = {"grant", serviceName}}, "axtrust grant");
}

SuggestionLoopWorld::~SuggestionLoopWorld() {
  // A stopped process does not act on a termination signal until it is continued, so this comes
  // before the bus stops.
  for (const auto pid : services()) ::kill(pid, SIGCONT);
  bus_.stop();
}

std::vector<pid_t> SuggestionLoopWorld::services() const {
  return launchd::runningInstances(serviceProgram_);
}

}  // namespace tarvix::testing
