// The ground of the real-time suggestion tests: a scripted Xcode with one workspace window whose
// source editor is focused, listed as the frontmost application, the Xcode model following it, and
// workspaces whose suggestion services record what they are asked.
#pragma once

#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "WorkspaceTesting/RecordingSuggestionService.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <fstream>

namespace tarvix {

class RealtimeTestCase : public XcodeTestCase {
 protected:
  static constexpr const char* kText = "let a = 1\nlet b = 2\n";

  RealtimeTestCase() {
    service::Workspace::setSuggestionServiceFactory([this](const std::filesystem::path&, OnServiceLaunched) {
      std::lock_guard lock(servicesMutex);
      services.push_back(std::make_shared<testing::RecordingSuggestionService>());
      return services.back();
    });
    xcode.focus(window.window, window.sourceEditor);
    xcode.run(*workspace, true);
    inspector = XcodeInspector::make(workspace);
    // The workspaces look up Xcode's windows in the process's model: the same one.
    XcodeInspector::setSharedForTesting(inspector);
    EXPECT_TRUE(settleUntil(
        [this] { return inspector->activeDocumentURL().get() == file && inspector->focusedEditor().get(); }));
  }
  ~RealtimeTestCase() override {
    settle();
    service::Workspace::resetRegistry();
    service::Workspace::setSuggestionServiceFactory(nullptr);
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
  }

  void settle() {
    settleUntil([] { return false; });
  }
  /// Every recorded call of `operation`, over all suggestion services made.
  std::size_t serviceCalls(const std::string& operation) {
    std::lock_guard lock(servicesMutex);
    std::size_t count = 0;
    for (const auto& made : services) count += made->calls(operation).size();
    return count;
  }
  /// Runs `work` on ServiceActor and waits for it.
  void onService(std::function<void()> work) { onExecutor(ServiceActor::executor(), std::move(work)); }
  /// Runs the task on the shared pool, as the key bindings do, and waits for it.
  void runDetached(Task<void> task) {
    auto handle = spawn(sharedPool(), std::move(task));
    ASSERT_TRUE(settleUntil([&] { return handle.isDone(); }));
    handle.wait();
  }

  /// The project's file on disk, and the window that shows it with the caret at the end of line 0.
  testing::WorkspaceWindowElements makeWindow() {
    std::filesystem::create_directories(home.path() / "App" / ".git");
    std::ofstream(file) << kText;
    return xcode.addWorkspaceWindow({.workspacePath = (home.path() / "App" / "App.xcodeproj").string(),
                                     .documentPath = file.string(),
                                     .tabBars = {{"main.swift"}},
                                     .text = kText,
                                     .selection = CFRange{9, 0}});
  }

  std::filesystem::path file = home.path() / "App" / "main.swift";
  testing::WorkspaceWindowElements window = makeWindow();
  std::shared_ptr<XcodeInspector> inspector;
  std::mutex servicesMutex;
  std::vector<std::shared_ptr<testing::RecordingSuggestionService>> services;
};

}  // namespace tarvix
