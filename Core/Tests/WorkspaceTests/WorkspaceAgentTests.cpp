// A workspace's suggestion operations against the stand-in completion agent: request, next and
// previous with wrap-around, reject, accept with a line limit, the chat suggestion winning, a failed
// request emptying the list and its snapshot, and one neighbour snippet per file.
#include "AgentWorkspaceFixture.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionService/TarvixSuggestionProvider.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"
#include "Workspace/NeighborSourceContext.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeFixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::ActiveDocumentNeighborSourceContext;
using service::Filespace;
using service::NeighborSourceContext;
using service::Workspace;

// Two symbols of A.h and one of B.h around the caret.
class TwoFileNeighbors final : public ActiveDocumentNeighborSourceContext {
 protected:
  // The two symbols of A.h are split by the one of B.h, so the request must group them by file and
  // not merely join adjacent entries.
  std::optional<NeighborSourceContext> computeNeighborSourceContext(const EditorInformation&) override {
    return NeighborSourceContext{"main.swift",
                                 {{"a1", "/x/A.h", "int a1(void);"},
                                  {"b", "/x/B.h", "int b(void);"},
                                  {"a2", "/x/A.h", "int a2(void);"}}};
  }
};

// Each inner pair starts with a string, so the outer braces build a JSON object, while the four
// numbers of the range stay an array.
JSON completion(const std::string& uuid, const std::string& text) {
  return {{"uuid", uuid}, {"completionText", text}, {"range", {0, 8, 0, 8}}, {"uri", ""}, {"resultType", 0}};
}

class WorkspaceAgentTest : public testing::AgentWorkspaceFixture {
 protected:
  // The main thread is bound before anything waits on the main executor. The project folder and
  // file exist on disk before openEditor(), which waits for the inspector to report a project
  // root.
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    tarvix::NSWorkspace::setShared(fakeWorkspace);
    ActiveDocumentNeighborSourceContext::setShared(std::make_shared<TwoFileNeighbors>());
    fs::create_directories(root / ".git");
    std::ofstream(main) << text;
    openEditor();
  }
  // The base tear-down drops the workspaces and the agent's service first, and the neighbour
  // source they may use is removed afterwards.
  void TearDown() override {
    AgentWorkspaceFixture::TearDown();
    ActiveDocumentNeighborSourceContext::setShared(nullptr);
  }

  template <class R>
  static Task<R> runJob(std::function<R()> job) {
    // The job is a by-value parameter, so it lives in the coroutine frame until it has run.
    co_return job();
  }
  // Runs the job on the service actor and keeps the main executor turning meanwhile, so work that
  // hops to the main thread can proceed. The caller blocks until the result is there, which is why
  // jobs may capture locals by reference.
  template <class R>
  R onService(std::function<R()> job) {
    auto handle = spawn(ServiceActor::executor(), runJob<R>(std::move(job)));
    MainExecutor::shared()->runUntil([&] { return handle.isDone(); });
    return handle.wait();
  }

  std::int64_t index() {
    return onService<std::int64_t>([this] { return filespace->suggestionIndex(); });
  }

  std::shared_ptr<Filespace> filespace;
};

TEST_F(WorkspaceAgentTest, RequestCycleRejectAcceptAndTheChatSuggestion) {
  // Rules marked "once" are used up in order: the first request gets three completions, the second
  // the error, and later ones the last rule. The data lists are filled in below.
  JSON script = JSON::parse(R"({"rules": [
      {"method": "getCompletions", "once": true, "result": {"code": 0, "data": []}},
      {"method": "getCompletions", "once": true, "error": {"code": 1004, "message": "busy"}},
      {"method": "getCompletions", "result": {"code": 0, "data": []}}]})");
  script["rules"][0]["result"]["data"] = {completion("u1", "otal = 1\nlet u = 2\nlet v = 3"),
                                          completion("u2", "wo"), completion("u3", "hree")};
  script["rules"][2]["result"]["data"] = {completion("u4", "x")};
  environment.setAgentScript(script);
  auto found = runOnMainUntilDone(Workspace::findOrCreate(main));
  workspace = found.first;
  filespace = found.second;
  // The caret sits just after "let t" on the second line: five characters, so column 5.
  const EditorContent editor{.content = text,
                             .lines = {"let total = 1\n", "let t\n"},
                             .uti = "public.swift-source",
                             .cursorPosition = {1, 5},
                             .tabSize = 4,
                             .indentSize = 4};

  // The second argument is the running total of completion requests the agent has received, not a
  // count for this call.
  const auto first = request(editor, 1);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(filespace->suggestionSourceSnapshot, Filespace::Snapshot::of(editor));
  EXPECT_TRUE(environment.agentMessages("getCompletions").at(0)["params"]["neighborSnippets"].empty())
      << "the first request at a place has no neighbour context yet";

  // next and previous wrap around
  const auto step = [&](bool next) {
    // The job returns a dummy 0 because onService() hands back a value.
    onService<int>([&] {
      next ? workspace->showNextSuggestion(main) : workspace->showPreviousSuggestion(main);
      return 0;
    });
    return index();
  };
  // The index starts at 0 of three suggestions, so stepping back gives 2, and the next step
  // forward wraps to 0.
  EXPECT_EQ(step(false), 2);
  EXPECT_EQ(step(true), 0);
  EXPECT_EQ(step(true), 1);
  EXPECT_EQ(step(true), 2);
  EXPECT_EQ(step(true), 0);

  // accept with a line limit of 1: the whole suggestion comes back, the agent hears its first line
  const auto accepted = onService<std::optional<CodeSuggestion>>(
      [&] { return workspace->takeAcceptedSuggestion(main, editor, 1); });
  ASSERT_TRUE(accepted);
  // The last step left the index at 0, so the first suggestion is the one accepted.
  EXPECT_EQ(accepted->uuid, "u1");
  EXPECT_EQ(accepted->text, "otal = 1\nlet u = 2\nlet v = 3");
  // The acceptance report reaches the agent separately from the returned suggestion, so it has to
  // be awaited before its parameters are read.
  ASSERT_TRUE(environment.waitForAgentMethod("notifyAccepted"));
  const auto report = environment.agentMessages("notifyAccepted").at(0)["params"];
  EXPECT_EQ(report["uuid"], "u1");
  EXPECT_EQ(report["generatedContent"], "otal = 1");
  EXPECT_EQ(filespace->suggestionSourceSnapshot, Filespace::Snapshot::none());
  EXPECT_TRUE(filespace->suggestions().empty());

  // a failing request empties the list and the snapshot
  EXPECT_THROW(request(editor, 2), std::exception);
  EXPECT_TRUE(filespace->suggestions().empty());
  EXPECT_EQ(filespace->suggestionSourceSnapshot, Filespace::Snapshot::none());

  // the same place again: now with one snippet per neighbouring file
  const auto third = request(editor, 3);
  ASSERT_EQ(third.size(), 1u);
  // Messages are indexed from zero, so the third request is at 2.
  const auto snippets = environment.agentMessages("getCompletions").at(2)["params"]["neighborSnippets"];
  ASSERT_EQ(snippets.size(), 2u) << snippets.dump();
  EXPECT_EQ(snippets[0]["filePath"], "/x/A.h");
  // Declarations of one file are joined in their original order without a separator, and files
  // follow the order of their first symbol.
  EXPECT_EQ(snippets[0]["content"], "int a1(void);int a2(void);");
  EXPECT_EQ(snippets[0]["type"], "IMPORT_SOURCE");
  EXPECT_EQ(snippets[1]["content"], "int b(void);");

  // reject keeps the snapshot
  onService<int>([&] {
    workspace->discardSuggestions(main, editor);
    return 0;
  });
  EXPECT_TRUE(filespace->suggestions().empty());
  // Accepting cleared this snapshot earlier, whereas discarding leaves the one taken by the third
  // request.
  EXPECT_EQ(filespace->suggestionSourceSnapshot, Filespace::Snapshot::of(editor));

  // the chat suggestion wins over the filespace's suggestions, which stay
  onService<int>([&] {
    // Discarding emptied the list, so the third request's suggestion is put back to compete with
    // the chat one.
    filespace->setSuggestions({third[0]});
    filespace->chatSuggestion = CodeSuggestion{.text = "from chat", .uuid = "chat"};
    return 0;
  });
  const auto fromChat = onService<std::optional<CodeSuggestion>>(
      [&] { return workspace->takeAcceptedSuggestion(main, std::nullopt, std::nullopt); });
  ASSERT_TRUE(fromChat);
  EXPECT_EQ(fromChat->uuid, "chat");
  // Accepting the chat suggestion consumes just that one, leaving the filespace's list at its
  // single entry.
  EXPECT_EQ(filespace->suggestions().size(), 1u);
  EXPECT_FALSE(filespace->chatSuggestion);
}

}  // namespace
}  // namespace tarvix
