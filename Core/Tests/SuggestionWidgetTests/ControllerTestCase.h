// The ground of the widget controller's tests: a scripted Xcode with one workspace window whose
// editor (800 × 600 at (100, 200) in Accessibility coordinates) has its caret at (300, 400), one
// 1920 × 1080 screen, the Xcode model over them, recording windows, the chat stand-ins and recorded
// activations and telemetry.
#pragma once

#include "AppKitWindows/Screen.h"
#include "AppKitWindowsTesting/FakeScreens.h"
#include "AppKitWindowsTesting/FakeWindow.h"
#include "SuggestionWidget/SuggestionWidgetController.h"
#include "SuggestionWidget/WidgetLocation.h"
#include "SuggestionWidgetTesting/RecordingChat.h"
#include "Toast/ToastDependencies.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <algorithm>
#include <map>

namespace tarvix {

using WidgetController = widget::WidgetWindowsController;
using widget::WidgetWindowRole;

// Hands the controller recording windows and keeps them by role, so a test can look at the calls
// each one received. A second window for the same role takes the first one's place in the map.
class FakeWindowFactory final : public widget::WidgetWindowFactory {
 public:
  std::shared_ptr<Window> makeWindow(WidgetWindowRole role, const WindowOptions& options,
                                     WidgetController&) override {
    auto window = std::make_shared<FakeWindow>(options);
    windows[role] = window;
    return window;
  }
  std::map<WidgetWindowRole, std::shared_ptr<FakeWindow>> windows;
};

/// A data source that answers after `delay` on the clock with a provider of `code`.
class ScriptedDataSource final : public widget::SuggestionWidgetDataSource {
 public:
  // The file is noted at the call, before any delay. `delay` and `code` are passed on by value, so
  // changing them later affects only the next request, not one already waiting.
  Task<std::shared_ptr<SuggestionProvider>> suggestionForFile(std::filesystem::path fileURL) override {
    asked.push_back(fileURL.string());
    return answer(delay, code);
  }
  // Static and with parameters by value, so the suspended coroutine holds its own copies and needs
  // no data source to stay alive. With a zero delay it answers without the clock being moved;
  // without code it answers null.
  static Task<std::shared_ptr<SuggestionProvider>> answer(Clock::Duration delay,
                                                          std::optional<std::string> code) {
    if (delay > Clock::Duration::zero()) co_await sleepFor(delay);
    if (!code) co_return nullptr;
    co_return std::make_shared<SuggestionProvider>(*code, "", "swift", 0, 1, 0);
  }
  Clock::Duration delay = Clock::Duration::zero();
  std::optional<std::string> code = std::string("print(1)");
  std::vector<std::string> asked;
};

inline CGRect rect(double x, double y, double width, double height) {
  return {{x, y}, {width, height}};
}

class ControllerTestCase : public XcodeTestCase {
 protected:
  static constexpr const char* documentPath = "/Users/a/App/main.swift";
  inline static const Screen screen{rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1055)};
  inline static const CGRect editorFrame = rect(100, 200, 800, 600);

  // `sourceEditor` is taken from `elements`, which is therefore declared first. The selection
  // starts at offset 4 with length 0, a caret just before "value" in the first line.
  ControllerTestCase()
      : elements(xcode.addWorkspaceWindow({.workspacePath = "/Users/a/App.xcodeproj",
                                           .documentPath = documentPath,
                                           .text = "let value = 1\nlet other = 2\n",
                                           .selection = CFRange{4, 0}})),
        sourceEditor(*elements.sourceEditor) {
    // The widget size and the screens are shared by the whole process, so they are set here and
    // put back in the destructor to keep tests apart.
    resetWidgetSizeForTesting();
    Screens::setShared(std::make_shared<FakeScreens>(std::vector<Screen>{screen}, screen));
    tree->setAttribute(*elements.scrollArea, "AXPosition", AXValue(editorFrame.origin));
    tree->setAttribute(*elements.scrollArea, "AXSize", AXValue(editorFrame.size));
    // Gives the same rectangle for whatever range is asked, so the caret stays put until a test
    // sets another answer.
    tree->setParameterizedAttribute(sourceEditor, "AXBoundsForRange", [](const AXAttributeValue&) {
      return AXResult<AXAttributeValue>(AXAttributeValue(AXValue(rect(300, 400, 2, 14))));
    });
    xcode.focus(elements.window, sourceEditor);
  }

  // The controller goes first, while the model and the screens it works with still exist. Moving
  // the clock on then lets tasks that still sleep on it come to their end before the rest is taken
  // away.
  ~ControllerTestCase() override {
    controller.reset();
    clock->advance(std::chrono::seconds(30));
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    Screens::setShared(nullptr);
    resetWidgetSizeForTesting();
  }

  /// Starts the Xcode model with Xcode frontmost (unless `xcodeActive` is false) and the controller.
  void start(bool xcodeActive = true) {
    xcodeApplication = xcode.run(*workspace, xcodeActive);
    inspector = XcodeInspector::make(workspace);
    // The model is made the shared one before the controller is built, so the controller finds
    // this test's Xcode from its first moment.
    XcodeInspector::setSharedForTesting(inspector);
    if (xcodeActive) {
      // A failed check returns from `start` only, leaving `controller` null. With Xcode inactive
      // no focused editor is waited for.
      ASSERT_TRUE(settleUntil([&] { return inspector->focusedEditor().get() != nullptr; }));
    }
    widget::SuggestionWidgetEnvironment environment;
    environment.windows = windows;
    environment.chat = recordingChatBackEnd(chat, JSON{{"fileName", "main.swift"}});
    // These functions hold the fixture itself, so the controller must not outlive it. They only
    // write down what was asked, such as "this 0.5" for a delay of half a second.
    environment.activateThisApp = [this](double delay) { activations.push_back("this " + number(delay)); };
    environment.activatePreviousActiveXcode = [this](double delay) {
      activations.push_back("xcode " + number(delay));
    };
    environment.addTelemetryEvent = [this](std::string event, std::optional<std::string> reserve) {
      telemetry.push_back(event + " " + reserve.value_or("-"));
    };
    // Both flags are read at each call, so a test can change them after `start` and the controller
    // sees the new value.
    environment.isAccessibilityGranted = [this] { return answerGranted(accessibilityGranted); };
    environment.isXcodeFrontmost = [this] { return xcodeFrontmost; };
    // Left unset, the environment keeps its own default workspace.
    if (spacesWorkspace) environment.workspace = [workspace = spacesWorkspace] { return workspace; };
    controller = WidgetController::make(std::move(environment));
    // Set before the first due work runs, so no early request meets a controller without a source.
    controller->dataSource = dataSource;
    settle();
  }

  static Task<bool> answerGranted(bool granted) { co_return granted; }
  // Stream output drops trailing zeros, giving "0" and "0.5" where `std::to_string` would give
  // "0.000000" and "0.500000". Expected entries have to be written that way.
  static std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }

  void settle() { clock->runDue(); }
  /// Moves the clock so that the next location and opacity requests are not throttled.
  void quiet() { clock->advance(std::chrono::seconds(5)); }

  // Throws when the controller has not made a window for this role, so call it after `start`.
  FakeWindow& window(WidgetWindowRole role) { return *windows->windows.at(role); }
  /// How often the window was given a frame since the last `clearCalls`.
  int framesSet(WidgetWindowRole role) { return count(role, "setFrame("); }
  int alphasSet(WidgetWindowRole role) { return count(role, "setAlphaValue("); }
  // Counts the calls whose text begins with the prefix. The opening bracket in the callers'
  // prefixes keeps out longer method names that begin alike.
  int count(WidgetWindowRole role, const std::string& prefix) {
    const auto& calls = window(role).calls();
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& call) { return call.rfind(prefix, 0) == 0; }));
  }
  // Clears the records of all windows but keeps the windows, so later counts cover only what the
  // test does next.
  void clearCalls() {
    for (auto& [role, fake] : windows->windows) fake->clearCalls();
  }

  testing::WorkspaceWindowElements elements;
  AXUIElement sourceEditor;
  std::shared_ptr<RunningApplication> xcodeApplication;
  std::shared_ptr<XcodeInspector> inspector;
  std::shared_ptr<FakeWindowFactory> windows = std::make_shared<FakeWindowFactory>();
  std::shared_ptr<ChatRecording> chat = std::make_shared<ChatRecording>();
  std::shared_ptr<ScriptedDataSource> dataSource = std::make_shared<ScriptedDataSource>();
  std::vector<std::string> activations;
  std::vector<std::string> telemetry;
  bool accessibilityGranted = true;
  bool xcodeFrontmost = true;
  /// The workspace whose changes of space the controller follows; the shared (fake) one when unset.
  std::shared_ptr<NSWorkspace> spacesWorkspace;
  std::shared_ptr<WidgetController> controller;
};

}  // namespace tarvix
