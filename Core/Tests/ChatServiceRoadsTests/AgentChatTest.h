// The ground of the tests that talk to the stand-in agent (Peers/CompletionAgent) with a temporary
// HOME: the agent client, a scripted focused editor on a Swift file, a process without Xcode, and
// one chat service over them.
#pragma once

#include "ChatServiceTestSupport.h"
#include "Foundation/Bundle.h"
#include "NoXcode.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"

#include <fstream>

namespace tarvix::testing {

namespace fs = std::filesystem;

class AgentChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    environment.installAgent();
    fs::create_directories(root);
    std::ofstream(root / "main.swift") << "let a = 1\nlet b = 2\n";
  }
  void TearDown() override {
    chat->shutdown();
    chat.reset();
    std::weak_ptr<TarvixLSPSuggestionService> weak = client;
    client.reset();
    until([&] { return weak.expired(); });
  }

  /// The agent, following these rules from its launch on.
  void startAgent(std::vector<JSON> rules = {}) {
    environment.setAgentScript(JSON{{"rules", rules}});
    client = TarvixLSPSuggestionService::make(root);
    ASSERT_TRUE(environment.waitForAgentMethod("updateConfig"));
  }
  /// An editor on main.swift with lines [first, last] selected (none: no selection).
  void focusEditor(std::optional<std::pair<int, int>> selected) {
    EditorInformation information;
    std::vector<CursorRange> selections;
    if (selected) selections.push_back(CursorRange({selected->first, 0}, {selected->second, 3}));
    information.editorContent = EditorInformation::SourceEditorContent(
        "let a = 1\nlet b = 2\n", {"let a = 1\n", "let b = 2\n"}, selections, {0, 0}, 0, {});
    information.documentURL = fileURL(root / "main.swift", false);
    information.projectRootURL = fileURL(root, true);
    information.language = CodeLanguage::fromRawValue("swift");
    std::lock_guard lock(editorMutex);
    editor = information;
  }

  void ask(std::string content, std::optional<std::string> agent = {}, std::optional<std::string> slash = {},
           bool continueConversation = true) {
    onChat(chat->send(std::move(content), std::move(agent), std::move(slash), continueConversation,
                      std::nullopt));
  }
  JSON lastRequest() const {
    const auto requests = environment.agentMessages("generateStream");
    return requests.empty() ? JSON() : requests.back()["params"];
  }

  AgentTestEnvironment environment;
  NoXcode noXcode;
  fs::path root = environment.home() / "Project";
  std::shared_ptr<TarvixLSPSuggestionService> client;
  std::mutex editorMutex;
  std::optional<EditorInformation> editor;
  std::shared_ptr<ChatService> chat = ChatService::make(
      {.agentClient = [this]() -> std::shared_ptr<TarvixLSPSuggestionServiceType> { return client; },
       .editorInformation =
           [this] {
             std::lock_guard lock(editorMutex);
             return editor;
           },
       .makeEngineService = {}});
};

}  // namespace tarvix::testing
