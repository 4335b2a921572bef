// End to end: a sample project of Swift and Objective-C files indexed by the xcodebuild stand-in, the
// process's project index analyzer loading the index-store library of the stand-in Xcode's bundle, and
// a completion request through the workspace to the stand-in agent that carries the declaring sources
// of the types used above the caret as neighbour snippets, read back from the agent's message log.
#include "EditorModel/TextLines.h"
#include "Foundation/Process.h"
#include "ProjectIndexAnalyzer/ProjectIndexAnalyzer.h"
#include "SuggestionService/TarvixSuggestionProvider.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"
#include "Workspace/NeighborSourceContext.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeFixture.h"
#include "XcodeRestart/XcodeRestart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::Workspace;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const std::map<std::string, std::string> kSources = {
    {"Sources/Model.swift", "import Foundation\n\nstruct Model {\n  var total: Int\n}\n"},
    {"Sources/Views/View.swift", "final class View {\n  var model: Model?\n}\n"},
    {"Sources/Legacy.h", "@interface Legacy : NSObject\n- (void)run;\n@end\n"},
    {"Sources/Legacy.m", "#import \"Legacy.h\"\n@implementation Legacy\n- (void)run {}\n@end\n"},
};

class WorkspaceNeighbourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    tarvix::Workspace::setShared(fakeWorkspace);
    service::ActiveDocumentNeighborSourceContext::setShared(nullptr);
    previousPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(TARVIX_MAC_TOOLS_DIR) + ":" + previousPath).c_str(), 1);
    setXcodeApplicationPath(fs::path(TARVIX_XCODE_APP));

    // The project, built (and so indexed) by the stand-in before the editor opens it.
    fs::create_directories(root / ".git");
    fs::create_directories(root / "App.xcodeproj");
    for (const auto& [file, source] : kSources) writeFile(root / file, source);
    writeFile(document, text);
    ProcessEnvironment processEnvironment = currentProcessEnvironment();
    processEnvironment["MACTOOLS_INDEXER"] = TARVIX_MAC_TOOLS_INDEXER;
    const auto built = Process::run({.executable = fs::path(TARVIX_MAC_TOOLS_DIR) / "xcodebuild",
                                     .arguments = {"build"},
                                     .environment = processEnvironment,
                                     .currentDirectory = root});
    ASSERT_TRUE(built.termination.succeeded()) << built.standardError;

    window.emplace(xcode.addWorkspaceWindow({.workspacePath = (root / "App.xcodeproj").string(),
                                             .documentPath = document.string(),
                                             .text = text,
                                             .selection = caretAt(4, 2)}));
    xcode.focus(window->window, window->sourceEditor);
    xcode.run(*fakeWorkspace, true);
    inspector = XcodeInspector::make(fakeWorkspace);
    XcodeInspector::setSharedForTesting(inspector);
    ASSERT_TRUE(MainExecutor::shared()->runUntil([&] {
      clock->runDue();
      return inspector->activeProjectRootURL().get().has_value() && inspector->focusedEditor().get();
    }));
    environment.installAgent();
  }
  void TearDown() override {
    clock->advance(2s);
    Workspace::resetRegistry();
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    std::weak_ptr<TarvixLSPSuggestionServiceType> weak = sharedLSPSuggestionService();
    resetSharedLSPSuggestionServiceForTesting();
    MainExecutor::shared()->runUntil([&] { return weak.expired(); });
    clock->advance(1min);
    tarvix::Workspace::setShared(nullptr);
    setXcodeApplicationPath(std::nullopt);
    ::setenv("PATH", previousPath.c_str(), 1);
  }

  // The caret at (line, column) of `text`, in UTF-16 units (the text is ASCII).
  CFRange caretAt(std::size_t line, std::size_t column) const {
    std::size_t offset = 0;
    for (std::size_t index = 0; index < line; ++index) offset = text.find('\n', offset) + 1;
    return CFRange{static_cast<std::int64_t>(offset + column), 0};
  }

  /// A request through the workspace at `caret`; the agent's 300 ms floor passes on the manual clock.
  void request(const CursorPosition& caret, std::size_t agentRequests) {
    xcode.setSelection(*window->sourceEditor, caretAt(static_cast<std::size_t>(caret.line),
                                                      static_cast<std::size_t>(caret.character)));
    const EditorContent editor{.content = text,
                               .lines = breakLines(text),
                               .uti = "public.swift-source",
                               .cursorPosition = caret,
                               .tabSize = 4,
                               .indentSize = 4};
    auto handle = spawn(
        MainExecutor::shared(),
        [](std::shared_ptr<Workspace> w, fs::path f, EditorContent e) -> Task<std::vector<CodeSuggestion>> {
          auto result = co_await runOn(ServiceActor::executor(), w->requestSuggestions(f, e));
          co_return result;
        }(workspace, document, editor));
    EXPECT_TRUE(environment.waitForAgentMethod("getCompletions", agentRequests));
    MainExecutor::shared()->runUntil([&] {
      clock->advance(100ms);
      return handle.isDone();
    });
    handle.wait();
  }

  JSON snippetsOfRequest(std::size_t index) {
    return environment.agentMessages("getCompletions").at(index)["params"]["neighborSnippets"];
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  testing::AgentTestEnvironment environment;
  std::shared_ptr<AXElementTree> tree = AXElementTree::make();
  ScopedAXBackend backend{tree};
  testing::XcodeFixture xcode{tree, 4242};
  std::shared_ptr<FakeWorkspace> fakeWorkspace = FakeWorkspace::make();
  std::shared_ptr<XcodeInspector> inspector;
  std::optional<testing::WorkspaceWindowElements> window;
  std::string previousPath;
  fs::path root = environment.home() / "Projects" / "App";
  fs::path document = root / "Sources" / "Render.swift";
  std::string text = "import Foundation\n\nfunc render(view: View) {\n  let m: Model = view.model!\n  \n}\n";
  std::shared_ptr<Workspace> workspace;
};

TEST_F(WorkspaceNeighbourTest, ACompletionRequestCarriesTheDeclaringSourcesOfTheTypesAboveTheCaret) {
  environment.setAgentScript(JSON::parse(R"({"rules": [
      {"method": "getCompletions", "result": {"code": 0, "data": []}}]})"));
  workspace = runOnMainUntilDone(Workspace::findOrCreate(document)).first;

  // The first request at a place has no context yet; the look-up it starts finds the index being set up.
  request({4, 2}, 1);
  EXPECT_TRUE(snippetsOfRequest(0).empty()) << snippetsOfRequest(0).dump();
  Analyzer::shared()->waitForSetUps();

  // Another line: its context is computed after this request, with the index ready; the next request
  // at the same line carries it, one snippet per declaring file.
  request({3, 2}, 2);
  EXPECT_TRUE(snippetsOfRequest(1).empty()) << snippetsOfRequest(1).dump();
  request({3, 2}, 3);
  const auto snippets = snippetsOfRequest(2);
  ASSERT_EQ(snippets.size(), 2u) << snippets.dump();
  EXPECT_EQ(snippets[0]["filePath"], (root / "Sources/Views/View.swift").string());
  EXPECT_EQ(snippets[0]["type"], "IMPORT_SOURCE");
  EXPECT_NE(snippets[0]["content"].get<std::string>().find("final class View {"), std::string::npos)
      << snippets.dump();
  EXPECT_EQ(snippets[1]["filePath"], (root / "Sources/Model.swift").string());
  EXPECT_NE(snippets[1]["content"].get<std::string>().find("struct Model {\n  var total: Int\n}"),
            std::string::npos)
      << snippets.dump();
}

}  // namespace
}  // namespace tarvix
