// A scripted Xcode whose focused window is published by a real Xcode model installed as the
// process's: the ground of the collector's, the templates' and the end-to-end tests.
#pragma once

#include "ChatService/ChatGPTFunction.h"
#include "Foundation/Bundle.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

namespace tarvix {

// Lines 0 to 12, each ending with a line feed.
inline constexpr const char* kCounterSource = R"swift(import Foundation

struct Counter {
    var value = 0

    mutating func increment() {
        value += 1
    }

    func describe() -> String {
        "\(value)"
    }
}
)swift";

/// The UTF-16 offset of the start of `line` (zero-based) in `text`.
inline std::int64_t offsetOfLine(const std::string& text, std::int64_t line) {
  std::size_t offset = 0;
  for (std::int64_t index = 0; index < line; ++index) offset = text.find('\n', offset) + 1;
  return static_cast<std::int64_t>(offset);
}

/// Progress texts as a function reports them.
class ProgressRecorder {
 public:
  ChatGPTFunction::ReportProgress reporter() {
    return [texts = texts_](std::string text) { return record(texts, std::move(text)); };
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(texts_->mutex);
    return texts_->list;
  }

 private:
  struct Texts {
    std::mutex mutex;
    std::vector<std::string> list;
  };
  static Task<void> record(std::shared_ptr<Texts> texts, std::string text) {
    std::lock_guard lock(texts->mutex);
    texts->list.push_back(std::move(text));
    co_return;
  }
  std::shared_ptr<Texts> texts_ = std::make_shared<Texts>();
};

class ChatEditorTestCase : public XcodeTestCase {
 protected:
  ~ChatEditorTestCase() override {
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    clock->advance(1min);
    std::filesystem::remove_all(root.parent_path());
  }

  /// Starts the model with no Xcode running.
  void startWithoutXcode() {
    inspector = XcodeInspector::make(workspace);
    XcodeInspector::setSharedForTesting(inspector);
    clock->runDue();
  }

  /// Runs an Xcode whose one window shows `layout`, its source editor focused unless `focusEditor`
  /// is false, and waits until the model publishes it.
  void start(const testing::WorkspaceWindowLayout& layout, bool focusEditor = true) {
    window = xcode.addWorkspaceWindow(layout);
    xcode.focus(window->window, focusEditor ? window->sourceEditor : window->window);
    xcode.run(*workspace, true);
    startWithoutXcode();
    ASSERT_TRUE(settleUntil([&] {
      return inspector->activeDocumentURL().get() == layout.documentPath.value_or("/") &&
             (!focusEditor || inspector->focusedEditor().get());
    }));
  }

  /// A real file under a project root (a folder with ".git"), shown with this selection.
  void openFile(const std::string& relativeDocument, const std::string& text,
                std::optional<CFRange> selection, std::vector<std::string> lineAnnotations = {}) {
    std::filesystem::create_directories(root / ".git");
    const auto document = root / relativeDocument;
    std::filesystem::create_directories(document.parent_path());
    std::ofstream(document) << text;
    start({.workspacePath = (root / "P.xcodeproj").string(),
           .documentPath = document.string(),
           .text = text,
           .selection = selection,
           .lineAnnotations = std::move(lineAnnotations)});
    ASSERT_TRUE(settleUntil([&] { return inspector->activeProjectRootURL().get() == root; }));
  }

  template <class T>
  static T run(Task<T> task) {
    return runOnMainUntilDone(std::move(task));
  }

  std::filesystem::path root = tarvix::testing::makeTemporaryDirectory("ChatContext") / "P";
  std::optional<testing::WorkspaceWindowElements> window;
  std::shared_ptr<XcodeInspector> inspector;
};

}  // namespace tarvix
