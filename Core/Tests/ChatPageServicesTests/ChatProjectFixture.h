// A temporary project open in a scripted Xcode, read by a live Xcode model installed as the
// process's, over a temporary home with fresh settings and the manual clock.
#pragma once

#include "CommonTesting/TemporaryHome.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <filesystem>
#include <fstream>

namespace tarvix {

class ChatProjectTest : public XcodeTestCase {
 protected:
  ChatProjectTest() {
    project = std::filesystem::canonical(testing::makeTemporaryDirectory("ChatProject"));
    std::filesystem::create_directories(project / ".git");
    std::filesystem::create_directories(project / "App.xcodeproj");
  }
  ~ChatProjectTest() override {
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    clock->advance(std::chrono::minutes(1));
    std::filesystem::remove_all(project);
  }

  /// Opens the project in the scripted Xcode (or runs none) and starts the model.
  void openProject(bool withXcode = true) {
    if (withXcode) {
      auto window = xcode.addWorkspaceWindow({.workspacePath = (project / "App.xcodeproj").string(),
                                              .documentPath = (project / "main.m").string()});
      xcode.focus(window.window, window.sourceEditor);
      xcode.run(*workspace, true);
    }
    inspector = XcodeInspector::make(workspace);
    XcodeInspector::setSharedForTesting(inspector);
    clock->runDue();
    if (withXcode) {
      ASSERT_TRUE(settleUntil([&] { return inspector->liveProjectRootURL() == project; }));
    }
  }

  /// Writes a file (and its folders) below the project.
  void write(const std::string& relativePath, const std::string& text = "x\n") {
    const auto path = project / relativePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  std::filesystem::path project;
  std::shared_ptr<XcodeInspector> inspector;
};

}  // namespace tarvix
