// The suggestion at the caret of a live editor: the stand-in Xcode runs offscreen on a private bus with
// its caret on a line, the service's widget follows it through the Xcode model over the Accessibility
// bus backend, and a suggestion the presenter shows reaches the suggestion panel through the GUI
// controller's data source, placed at the caret the stand-in reports. A snapshot of the panel is
// written.
#include "AXExtension/AXExtension.h"
#include "AppKit/NSWorkspace.h"
#include "AppKitWindows/PanelWindow.h"
#include "AppKitWindows/Screen.h"
#include "BusTesting/PrivateBus.h"
#include "QtTesting/QtTestApplication.h"
#include "ScriptedXcode.h"
#include "Service/WidgetGUIController.h"
#include "SuggestionWidget/SuggestionPanelContent/SuggestionPanelView.h"
#include "SuggestionWidget/SuggestionPanelContent/WidgetWindows.h"
#include "SuggestionWidget/WidgetLocation.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "WorkspaceTesting/RecordingSuggestionService.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <QApplication>
#include <QImage>

#include <iostream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using service::Workspace;

// Takes one suggestion from the workspace registry to a visible panel and checks its text, start
// line and frame. The test builds the inspector first, then the widget that follows it, then the
// controller that feeds the widget, and last gives the presenter a locator for that widget. hold()
// puts the suggestion into the filespace on the service actor, after which the presenter is called
// with nothing but the file's path. Waiting goes through the main executor, which waitFor()
// combines with the manual clock and Qt's event queue. The workspace registry, service factory,
// shared inspector and widget locator are process-wide, so the destructor clears them.
class WidgetAtTheCaretTest : public XcodeTestCase {
 protected:
  // Members are initialised before this body runs, so the bus is up and the project path is set.
  // The factory is installed before a workspace is made, so the workspace in hold() gets a
  // recording service.
  WidgetAtTheCaretTest() {
    fs::copy(SAMPLE_PROJECT, project, fs::copy_options::recursive);
    privateBus.installService("com.orvan.tarvix.xpcservice", EXTENSION_STUB_SERVICE);
    Workspace::setSuggestionServiceFactory([](const fs::path&, OnServiceLaunched) {
      return std::make_shared<testing::RecordingSuggestionService>();
    });
    resetWidgetSizeForTesting();
  }
  ~WidgetAtTheCaretTest() override {
    // The locator captures this fixture and reads its widget, so it goes before either is torn
    // down.
    PresentInWindowSuggestionPresenter::setWidgetLocator(nullptr);
    controller.reset();
    widget.reset();
    // The shared pointer is cleared before the fixture drops its own reference.
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    clock->advance(1min);
    // The condition is always false, so this runs the executor for the full 100 ms and gives work
    // released by the clock's jump a chance to finish before the registry is emptied.
    MainExecutor::shared()->runUntil([] { return false; }, std::chrono::milliseconds(100));
    Workspace::resetRegistry();
    Workspace::setSuggestionServiceFactory(nullptr);
    resetWidgetSizeForTesting();
  }

  // Returns whether the condition held within the bound. Each poll first runs the clock's due work
  // and Qt's pending events, so a change that depends on either can show up in the check that
  // follows.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(20)) {
    return MainExecutor::shared()->runUntil(
        [&] {
          clock->runDue();
          QApplication::processEvents();
          return done();
        },
        bound);
  }

  /// The file's filespace holds `suggestion` as its current one.
  void hold(const fs::path& file, CodeSuggestion suggestion) {
    // The lambda captures nothing and takes its arguments by value: a coroutine keeps its
    // parameters in its own frame, whereas captures stay in the closure object, which may be gone
    // when the task resumes.
    auto open = [](fs::path workspaceURL, fs::path file, CodeSuggestion suggestion) -> Task<void> {
      auto workspace = Workspace::make(workspaceURL);
      Workspace::registerWorkspace(workspaceURL, workspace);
      workspace->openFilespace(file)->setSuggestions({std::move(suggestion)});
      co_return;
    };
    auto entering = [](Task<void> task) -> Task<void> {
      co_await runOn(ServiceActor::executor(), std::move(task));
    };
    // Blocks until the hop to the service actor and back is done, so the suggestion is in place
    // when hold() returns.
    runOnMainUntilDone(entering(open(project / "Sample.xcodeproj", file, std::move(suggestion))));
  }

  // Valid only after the test has made the widget with the Qt window factory, as both casts rely
  // on its window classes.
  SuggestionPanelView& panelView() {
    auto& window = dynamic_cast<PanelWindow&>(widget->suggestionPanelWindow());
    return *dynamic_cast<SuggestionPanelView*>(window.contentView());
  }

  // Declaration order matters: the connection needs the bus and the backend needs the connection,
  // and destruction runs in reverse.
  testing::PrivateBus privateBus{home.path()};
  std::shared_ptr<bus::Connection> connection = privateBus.connect();
  ScopedAXBackend busBackend{AXBusBackend::make(connection, tree)};
  fs::path project = home.path() / "SampleProject";
  fs::path mainFile = project / "Sample" / "main.swift";
  std::shared_ptr<XcodeInspector> inspector;
  std::shared_ptr<widget::WidgetWindowsController> widget;
  std::shared_ptr<WidgetGUIController> controller;
};

TEST_F(WidgetAtTheCaretTest, ThePresentedSuggestionOfTheFileAppearsAtTheLiveCaret) {
  testing::ScriptedXcode stand;
  // Lines count from zero, so "caret 1 0" is the start of the second line, matching the
  // suggestion's position {1, 0} and the start line index of 1 expected below.
  stand.answerTo("open " + mainFile.string() + "\ncaret 1 0\n");
  inspector = XcodeInspector::make(runOnMainUntilDone(BusWorkspace::open(connection)));
  XcodeInspector::setSharedForTesting(inspector);
  ASSERT_TRUE(waitFor([&] { return inspector->focusedEditor().get() != nullptr; }));

  widget::SuggestionWidgetEnvironment environment;
  environment.windows = std::make_shared<QtWidgetWindowFactory>();
  environment.activateThisApp = [](double) {};
  environment.activatePreviousActiveXcode = [](double) {};
  environment.addTelemetryEvent = [](std::string, std::optional<std::string>) {};
  widget = widget::WidgetWindowsController::make(std::move(environment));
  controller = WidgetGUIController::make(widget, {});
  PresentInWindowSuggestionPresenter::setWidgetLocator(
      [this]() -> std::shared_ptr<SuggestionWidgetController> { return widget; });
  // The widget learns the document when the focus moves; it registers with the stand-in as it
  // starts, so the focus is moved until it has heard.
  for (int attempt = 0; attempt < 20 && widget->currentFileURL() != mainFile; ++attempt) {
    // Twenty attempts of at most one second each bound the loop. The result of the wait is ignored
    // because the loop condition and the assertion after it test the same thing.
    stand.answerTo("focus editor\n");
    waitFor([&] { return widget->currentFileURL() == mainFile; }, std::chrono::seconds(1));
  }
  ASSERT_EQ(widget->currentFileURL(), mainFile);

  hold(mainFile,
       {.text = "print(\"hello\")", .position = {1, 0}, .uuid = "u1", .range = CursorRange::zero()});
  PresentInWindowSuggestionPresenter().presentSuggestion(mainFile);
  ASSERT_TRUE(waitFor([&] { return panelView().card() != nullptr; }));
  const auto content = widget->suggestionPanelViewModel()->content().get();
  ASSERT_TRUE(content && content->provider);
  EXPECT_EQ(content->provider->code().get(), "print(\"hello\")");
  EXPECT_EQ(content->provider->startLineIndex().get(), 1);

  // Where the stand-in draws its editor and caret, read as the widget reads them.
  const auto editor = inspector->focusedEditor().get()->element();
  // The panel is placed against the frame of the scroll area around the editor, not that of the
  // text element itself.
  const auto scrollArea = ax::parent(editor);
  ASSERT_TRUE(scrollArea);
  const CGRect editorFrame{*ax::position(*scrollArea), *ax::size(*scrollArea)};
  const auto caret = caretBounds(editor);
  ASSERT_TRUE(caret);
  // Accessibility coordinates grow downwards, so a caret below the first line has the larger y.
  EXPECT_GT(caret->minY(), editorFrame.minY()) << "the caret is on the second line";
  const auto origin = originScreen(Screens::shared()->screens());
  ASSERT_TRUE(origin);
  // The expected frame is computed from the live editor and caret, so the test does not depend on
  // fixed font metrics or screen sizes.
  const auto place = caretPanelLocation(editorFrame, *origin, *caret);
  ASSERT_TRUE(place);
  EXPECT_TRUE(waitFor([&] { return widget->suggestionPanelWindow().frame() == place->frame; }))
      << "the panel across the editor at the caret's line";

  auto* view = dynamic_cast<PanelWindow&>(widget->suggestionPanelWindow()).contentView();
  QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels, so whatever the view leaves unpainted would otherwise
  // be noise in the snapshot.
  image.fill(Qt::transparent);
  view->render(&image);
  const auto path = fs::current_path() / "WidgetAtTheCaret.png";
  EXPECT_TRUE(image.save(QString::fromStdString(path.string()))) << path;
  std::cout << "snapshot: " << path.string() << std::endl;

  PresentInWindowSuggestionPresenter().discardSuggestion(mainFile);
  EXPECT_TRUE(waitFor([&] { return panelView().card() == nullptr; }));
}

}  // namespace
}  // namespace tarvix
