// The context step end to end: a scripted Xcode on a real Swift file, the real Xcode model and
// code context finder, and two context-aware memories over one collector, as two chat panels in
// one process hold them.
#include "ChatService/ActiveDocumentChatContextCollector.h"
#include "ChatService/ContextAwareAutoManagedChatMemory.h"
#include "CollectorTestSupport.h"

#include <iterator>

namespace tarvix {
namespace {

std::string golden(const std::string& name) {
  std::ifstream file(std::filesystem::path(CHAT_GOLDEN_DIR) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

ChatMessage userMessage(std::string text) {
  return ChatMessage("q", ChatMessage::Role::user, ChatMessage::MessageStatus::success,
                     ChatMessage::MessageType::nl2Code, std::move(text));
}

using ChatContextEndToEndTest = ChatEditorTestCase;

TEST_F(ChatContextEndToEndTest, TwoPanelsShareTheActiveDocumentsContext) {
  openFile("Sources/Counter.swift", kCounterSource, CFRange{offsetOfLine(kCounterSource, 6) + 8, 0},
           {"Warning: Unused:11 Result of call is unused"});
  const auto collector = ActiveDocumentChatContextCollector::make();
  const auto first = ContextAwareAutoManagedChatMemory::make({collector});
  const auto second = ContextAwareAutoManagedChatMemory::make({collector});
  first->contextController().setDefaultScopes({"file"});

  run(first->appendMessage(userMessage("@code explain")));
  run(first->prepareForSending());
  const auto stored = collector->activeDocumentContext();
  ASSERT_TRUE(stored);
  EXPECT_EQ(ActiveDocumentChatContextCollector::contextPrompt(*stored), golden("explain-increment.txt"));
  EXPECT_EQ(run(first->memory()->systemPrompt()).content(), "\n");

  // The first panel's model asks for the annotated line; the second panel sees where it went.
  auto getCodeAtLine = std::make_shared<MoveToCodeAroundLineFunction>(collector);
  run(getCodeAtLine->invoke(R"({"line": 10})"));
  const auto contexts = run(second->contextController().prepareContext("", "@code explain"));
  ASSERT_EQ(contexts.size(), 1U);
  EXPECT_EQ(contexts[0].systemPrompt, golden("after-getCodeAtLine.txt"));
  std::vector<std::string> functions;
  for (const auto& function : contexts[0].functions) functions.push_back(function->name());
  EXPECT_EQ(functions, (std::vector<std::string>{"expandFocusRange", "moveToFocusedCode"}));
}

}  // namespace
}  // namespace tarvix
