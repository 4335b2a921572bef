// What the workspace's agent tests share: the manual clock, the stand-in agent, a stand-in Xcode
// window on one document whose project the inspector follows, a request through the workspace on the
// service actor, and the tear-down that lets the agent's service go.
#pragma once

#include "SuggestionService/TarvixSuggestionProvider.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace tarvix::testing {

class AgentWorkspaceFixture : public ::testing::Test {
 protected:
  /// Opens `main` (with `text` and the caret at `selection`) in a window of the project "App" under
  /// `root`, focuses it, waits until the inspector follows it, and installs the agent.
  void openEditor(std::optional<CFRange> selection = CFRange{0, 0}) {
    window.emplace(xcode.addWorkspaceWindow({.workspacePath = (root / "App.xcodeproj").string(),
                                             .documentPath = main.string(),
                                             .text = text,
                                             .selection = selection}));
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
    using namespace std::chrono_literals;
    clock->advance(2s);
    service::Workspace::resetRegistry();
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    std::weak_ptr<TarvixLSPSuggestionServiceType> weak = sharedLSPSuggestionService();
    resetSharedLSPSuggestionServiceForTesting();
    MainExecutor::shared()->runUntil([&] { return weak.expired(); });
    clock->advance(1min);
    tarvix::NSWorkspace::setShared(nullptr);
  }

  /// A request through the workspace; the agent's 300 ms floor passes on the manual clock.
  std::vector<CodeSuggestion> request(const EditorContent& editor, std::size_t agentRequests) {
    using namespace std::chrono_literals;
    auto handle = spawn(MainExecutor::shared(),
                        [](std::shared_ptr<service::Workspace> w, std::filesystem::path f,
                           EditorContent e) -> Task<std::vector<CodeSuggestion>> {
                          auto result = co_await runOn(ServiceActor::executor(), w->requestSuggestions(f, e));
                          co_return result;
                        }(workspace, main, editor));
    EXPECT_TRUE(environment.waitForAgentMethod("getCompletions", agentRequests));
    MainExecutor::shared()->runUntil([&] {
      clock->advance(100ms);
      return handle.isDone();
    });
    return handle.wait();
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  AgentTestEnvironment environment;
  std::shared_ptr<AXElementTree> tree = AXElementTree::make();
  ScopedAXBackend backend{tree};
  XcodeFixture xcode{tree, 4242};
  std::shared_ptr<FakeWorkspace> fakeWorkspace = FakeWorkspace::make();
  std::shared_ptr<XcodeInspector> inspector;
  std::optional<WorkspaceWindowElements> window;
  std::filesystem::path root = environment.home() / "App";
  std::filesystem::path main = root / "main.swift";
  std::string text = "let total = 1\nlet t\n";
  std::shared_ptr<service::Workspace> workspace;
};

}  // namespace tarvix::testing
