// The suggestion loop end to end, every part real: a private bus, the maker's service serving the
// stand-in agent, the agent fetched and verified by the agent client's own download into the
// temporary HOME, the service's launch agent loaded with the project's launchctl, Accessibility trust
// granted to the service with axtrust, the service started by activation, the extension, and the
// stand-in Xcode offscreen on the sample project, driven by its script.
#include "BusTesting/PrivateBus.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "Foundation/PropertyList.h"
#include "Launchd/Launchd.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"
#include "TestSupport/Eventually.h"
#include "XPCClient/AsyncXPCService.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iostream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BundleKind;

constexpr char kServiceName[] = "com.orvan.tarvix.xpcservice";

std::string contents(const fs::path& file) {
  std::ifstream stream(file);
  return {std::istreambuf_iterator<char>(stream), {}};
}

Task<void> readUntil(ChannelReceiver<std::string>* output, std::string* received, std::string marker) {
  while (received->find(marker) == std::string::npos) {
    auto chunk = co_await output->next();
    if (!chunk) co_return;
    *received += *chunk;
  }
}

// The stand-in Xcode with its script on its standard input, read as it answers.
class ScriptedXcode {
 public:
  ScriptedXcode()
      : process_(Process::launch({.executable = XCODE_PEER,
                                  .arguments = {"--script", "-"},
                                  .standardInput = StandardInput::pipe,
                                  .standardError = StandardError::inherit})),
        output_(process_->takeStandardOutput()) {}
  ~ScriptedXcode() {
    process_->closeInput();
    if (!testing::eventually([&] { return !process_->isRunning(); }, 10s)) process_->kill();
  }
  /// Everything answered to `lines`, once all of them were carried out.
  std::string answerTo(const std::string& lines, std::chrono::seconds bound = 30s) {
    const auto marker = "end-" + std::to_string(++markers_);
    EXPECT_TRUE(process_->writeInput(lines + "echo " + marker + "\n"));
    runOnMainUntilDone(withTimeout(bound, readUntil(&output_, &received_, marker + "\n")), bound + 10s);
    const auto end = received_.find(marker + "\n");
    auto answer = received_.substr(0, end);
    received_.erase(0, end == std::string::npos ? end : end + marker.size() + 1);
    return answer;
  }

 private:
  std::shared_ptr<Process> process_;
  ChannelReceiver<std::string> output_;
  std::string received_;
  int markers_ = 0;
};

class SuggestionLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    fs::copy(SAMPLE_PROJECT, project, fs::copy_options::recursive);

    // The host app's download, against the maker's service that this test runs.
    const auto download =
        Process::run({.executable = AGENT_DOWNLOAD,
                      .arguments = {environment.maker().bundles().bundle(BundleKind::host)}});
    ASSERT_TRUE(download.termination.succeeded()) << download.standardOutput << download.standardError;
    ASSERT_TRUE(fs::exists(home() / ".tarvixforxcode" / "1.7.0-saas" / "tarvix-macos-x64"));

    fs::create_directories(agentPlist().parent_path());
    PropertyList(PropertyListDictionary{{"Label", kServiceName},
                                        {"Program", TARVIX_SERVICE_PROGRAM},
                                        {"MachServices", PropertyListDictionary{{kServiceName, true}}}})
        .writeFile(agentPlist(), PropertyListFormat::xml);
    const auto loaded = Process::run({.executable = LAUNCHCTL_PROGRAM,
                                      .arguments = {"load", agentPlist().string()},
                                      .environment = ProcessEnvironment{{"PATH", "/usr/bin"}}});
    ASSERT_TRUE(loaded.termination.succeeded()) << loaded.standardOutput;
    const auto trusted = Process::run({.executable = AXTRUST_PROGRAM, .arguments = {"grant", kServiceName}});
    ASSERT_TRUE(trusted.termination.succeeded()) << trusted.standardOutput << trusted.standardError;
  }
  void TearDown() override {
    for (const auto pid : launchd::runningInstances(TARVIX_SERVICE_PROGRAM)) ::kill(pid, SIGCONT);
    if (HasFailure()) std::cerr << "The bus's log:\n" << contents(bus.logPath());
    bus.stop();
  }

  const fs::path& home() const { return environment.home(); }
  fs::path agentPlist() const {
    return home() / "Library" / "LaunchAgents" / (std::string(kServiceName) + ".plist");
  }

  testing::AgentTestEnvironment environment;
  testing::PrivateBus bus{environment.home()};
  fs::path project = environment.home() / "SampleProject";
  fs::path mainFile = project / "Sample" / "main.swift";
};

// The stand-in agent proposes the rest of the most similar line it knows: here the greeter's line.
constexpr char kTyped[] = "let gre";
constexpr char kInserted[] = "let greeter = Greeter(name: \"Tarvix\")\n";

TEST_F(SuggestionLoopTest, GetThenAcceptInsertsTheSuggestionAndAServiceThatNeverAnswersTimesOut) {
  ScriptedXcode xcode;
  const auto typed =
      xcode.answerTo("open " + mainFile.string() + "\ncaret 3 25\ntype \\n" + kTyped + "\ndump\n");
  ASSERT_NE(typed.find("print(greeter.greeting())\nlet gre\n<<< buffer\nselection 4:7-4:7\n"),
            std::string::npos)
      << typed;

  // Get completes at once and the suggestion arrives a little later; until the service has followed
  // Xcode to its document, Get finds none. So both are tried until the suggestion lands; a Get for a
  // buffer that already has its suggestion asks for nothing.
  const std::string after = std::string("print(greeter.greeting())\n") + kInserted + "<<< buffer\n";
  std::string accepted;
  const bool inserted = testing::eventually(
      [&] {
        accepted = xcode.answerTo("run 获取推荐\nsleep 300\nrun 采纳推荐\ndump\n");
        return accepted.find(after) != std::string::npos;
      },
      60s);
  ASSERT_TRUE(inserted) << accepted;
  EXPECT_NE(accepted.find("run 获取推荐: completed\nrun 采纳推荐: completed\n"), std::string::npos)
      << accepted;
  // One selection, empty, after the inserted text.
  EXPECT_EQ(accepted.substr(accepted.find(after) + after.size()), "selection 4:37-4:37\n");
  EXPECT_EQ(launchd::runningInstances(TARVIX_SERVICE_PROGRAM).size(), 1u) << "started by activation";

  // A service that never answers: the extension gives up at its bound and the buffer stays.
  const auto before = xcode.answerTo("type \\nlet gre\ndump\n");
  const auto services = launchd::runningInstances(TARVIX_SERVICE_PROGRAM);
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services.front(), SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto timedOut = xcode.answerTo("run 采纳推荐\ndump\n", 40s);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::kill(services.front(), SIGCONT);
  EXPECT_NE(timedOut.find("run 采纳推荐: error: Task timed out before completion\n"), std::string::npos)
      << timedOut;
  EXPECT_GE(waited, 7s);
  EXPECT_LT(waited, 20s);
  EXPECT_EQ(timedOut.substr(timedOut.find(">>> buffer")), before.substr(before.find(">>> buffer")))
      << "the buffer is unchanged";
}

// Each editor command over XPC, as the extension sends it, with the stand-in Xcode showing the sample.
TEST_F(SuggestionLoopTest, EveryCommandOverXPC) {
  AsyncXPCService service{std::make_shared<XPCService>()};
  const std::vector<std::string> lines{"import Foundation\n", "\n",
                                       "let greeter = Greeter(name: \"Tarvix\")\n",
                                       "print(greeter.greeting())\n", "let gre\n"};
  EditorContent editor{.lines = lines,
                       .uti = "public.swift-source",
                       .cursorPosition = {4, 7},
                       .selections = {{{4, 7}, {4, 7}}},
                       .tabSize = 4,
                       .indentSize = 4};
  for (const auto& line : lines) editor.content += line;

  // No Xcode yet, so no document: every command answers nothing, and no error.
  EXPECT_FALSE(runOnMainUntilDone(service.getSuggestedCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.getSuggestionAcceptedCode(editor)));
  EXPECT_EQ(launchd::runningInstances(TARVIX_SERVICE_PROGRAM).size(), 1u);

  ScriptedXcode xcode;
  xcode.answerTo("open " + mainFile.string() + "\ncaret 3 25\ntype \\nlet gre\n");
  EXPECT_FALSE(runOnMainUntilDone(service.getSuggestedCode(editor)));
  std::optional<UpdatedContent> accepted;
  ASSERT_TRUE(testing::eventually(
      [&] {
        accepted = runOnMainUntilDone(service.getSuggestionAcceptedCode(editor));
        return accepted.has_value();
      },
      60s));
  EXPECT_EQ(accepted->content,
            "import Foundation\n\nlet greeter = Greeter(name: \"Tarvix\")\n"
            "print(greeter.greeting())\nlet greeter = Greeter(name: \"Tarvix\")\n");
  EXPECT_EQ(accepted->newSelection, (CursorRange{{4, 37}, {4, 37}}));
  // Taken: a second accept answers nothing.
  EXPECT_FALSE(runOnMainUntilDone(service.getSuggestionAcceptedCode(editor)));

  // The rest answer no content and no error, with or without a suggestion.
  EXPECT_FALSE(runOnMainUntilDone(service.getNextSuggestedCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.getPreviousSuggestedCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.getSuggestionRejectedCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.getRealtimeSuggestedCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.promptToCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.chatWithSelection(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.customCommand("no such command", editor)));
}

}  // namespace
}  // namespace tarvix
