// End to end: a sample project of Swift and Objective-C files indexed by the xcodebuild stand-in, the
// process's project index analyzer loading the index-store library of the stand-in Xcode's bundle, and
// a completion request through the workspace to the stand-in agent that carries the declaring sources
// of the types used above the caret as neighbour snippets, read back from the agent's message log.
#include "AgentWorkspaceFixture.h"
#include "EditorModel/TextLines.h"
#include "Foundation/Process.h"
#include "ProjectIndexAnalyzer/ProjectIndexAnalyzer.h"
#include "Workspace/NeighborSourceContext.h"
#include "XcodeRestart/XcodeRestart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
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

class WorkspaceNeighbourTest : public testing::AgentWorkspaceFixture {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    tarvix::NSWorkspace::setShared(fakeWorkspace);
    service::ActiveDocumentNeighborSourceContext::setShared(nullptr);
    previousPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(TARVIX_MAC_TOOLS_DIR) + ":" + previousPath).c_str(), 1);
    setXcodeApplicationPath(fs::path(TARVIX_XCODE_APP));

    // The project, built (and so indexed) by the stand-in before the editor opens it.
    root = environment.home() / "Projects" / "App";
    main = root / "Sources" / "Render.swift";
    text = "import Foundation\n\nfunc render(view: View) {\n  let m: Model = view.model!\n  \n}\n";
    fs::create_directories(root / ".git");
    fs::create_directories(root / "App.xcodeproj");
    for (const auto& [file, source] : kSources) writeFile(root / file, source);
    writeFile(main, text);
    ProcessEnvironment processEnvironment = currentProcessEnvironment();
    processEnvironment["MACTOOLS_INDEXER"] = TARVIX_MAC_TOOLS_INDEXER;
    const auto built = Process::run({.executable = fs::path(TARVIX_MAC_TOOLS_DIR) / "xcodebuild",
                                     .arguments = {"build"},
                                     .environment = processEnvironment,
                                     .currentDirectory = root});
    ASSERT_TRUE(built.termination.succeeded()) << built.standardError;
    openEditor(caretAt(4, 2));
  }
  void TearDown() override {
    AgentWorkspaceFixture::TearDown();
    setXcodeApplicationPath(std::nullopt);
    ::setenv("PATH", previousPath.c_str(), 1);
  }

  // The caret at (line, column) of `text`, in UTF-16 units (the text is ASCII).
  CFRange caretAt(std::size_t line, std::size_t column) const {
    std::size_t offset = 0;
    for (std::size_t index = 0; index < line; ++index) offset = text.find('\n', offset) + 1;
    return CFRange{static_cast<std::int64_t>(offset + column), 0};
  }

  /// A request with the editor's caret at `caret`.
  void requestAt(const CursorPosition& caret, std::size_t agentRequests) {
    xcode.setSelection(*window->sourceEditor, caretAt(static_cast<std::size_t>(caret.line),
                                                      static_cast<std::size_t>(caret.character)));
    request(EditorContent{.content = text,
                          .lines = breakLines(text),
                          .uti = "public.swift-source",
                          .cursorPosition = caret,
                          .tabSize = 4,
                          .indentSize = 4},
            agentRequests);
  }

  JSON snippetsOfRequest(std::size_t index) {
    return environment.agentMessages("getCompletions").at(index)["params"]["neighborSnippets"];
  }

  std::string previousPath;
};

TEST_F(WorkspaceNeighbourTest, ACompletionRequestCarriesTheDeclaringSourcesOfTheTypesAboveTheCaret) {
  environment.setAgentScript(JSON::parse(R"({"rules": [
      {"method": "getCompletions", "result": {"code": 0, "data": []}}]})"));
  workspace = runOnMainUntilDone(Workspace::findOrCreate(main)).first;

  // The first request at a place has no context yet; the look-up it starts finds the index being set up.
  requestAt({4, 2}, 1);
  EXPECT_TRUE(snippetsOfRequest(0).empty()) << snippetsOfRequest(0).dump();
  Analyzer::shared()->waitForSetUps();

  // Another line: its context is computed after this request, with the index ready; the next request
  // at the same line carries it, one snippet per declaring file.
  requestAt({3, 2}, 2);
  EXPECT_TRUE(snippetsOfRequest(1).empty()) << snippetsOfRequest(1).dump();
  requestAt({3, 2}, 3);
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
