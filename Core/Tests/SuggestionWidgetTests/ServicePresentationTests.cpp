// The service's widget end to end, offscreen: the service core's presenter shows the data source's
// suggestion in the suggestion panel at the caret that the scripted Xcode reports, in real panel
// windows, and a clear removes it. A snapshot of the panel is written.
#include "AppKitWindows/PanelWindow.h"
#include "QtTesting/QtTestApplication.h"
#include "Service/Service.h"
#include "ServiceTesting/RecordingComponents.h"
#include "SuggestionWidget/SuggestionPanelContent/CodeBlockSuggestionPanel.h"
#include "SuggestionWidget/SuggestionPanelContent/SuggestionPanelView.h"
#include "SuggestionWidget/SuggestionPanelContent/WidgetWindows.h"
#include "SuggestionWidget/WidgetLocation.h"
#include "SuggestionWidgetTesting/RecordingChat.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <QApplication>
#include <QImage>

#include <iostream>

namespace tarvix {
namespace {

// Carries one suggestion from the service core to a painted panel and back. The fixture scripts an
// Xcode editor with a fixed frame and caret; the test puts an inspector on it, makes that
// inspector and then a service the shared instances, and takes the widget controller out of the
// service. A presenter call leads to the controller's data source, and the resulting panel is
// compared with the location computed from the same editor and caret rectangles. The inspector
// needs a focused editor, and the controller a current file, before anything is presented.
constexpr const char* documentPath = "/Users/a/App/main.swift";

class GreetingDataSource final : public widget::SuggestionWidgetDataSource {
 public:
  // Gives the same suggestion for whatever path is asked. The coroutine is the static answer(), so
  // its frame keeps neither this nor the path.
  Task<std::shared_ptr<SuggestionProvider>> suggestionForFile(std::filesystem::path) override {
    return answer();
  }
  static Task<std::shared_ptr<SuggestionProvider>> answer() {
    co_return std::make_shared<SuggestionProvider>("print(\"hello\")\n", "    ", "swift", 1, 1, 0);
  }
};

class ServicePresentationTest : public XcodeTestCase {
 protected:
  // Selection 19 with length 0 is the end of the blank second line: 14 characters of the first
  // line, its newline, then four spaces.
  ServicePresentationTest()
      : elements(xcode.addWorkspaceWindow({.workspacePath = "/Users/a/App.xcodeproj",
                                           .documentPath = documentPath,
                                           .text = "func greet() {\n    \n}\n",
                                           .selection = CFRange{19, 0}})) {
    resetWidgetSizeForTesting();
    tree->setAttribute(*elements.scrollArea, "AXPosition", AXValue(editorFrame.origin));
    tree->setAttribute(*elements.scrollArea, "AXSize", AXValue(editorFrame.size));
    // The handler ignores the range it is asked for, so the caret rectangle, not the selection
    // offset, decides where the panel goes.
    tree->setParameterizedAttribute(*elements.sourceEditor, "AXBoundsForRange", [](const AXAttributeValue&) {
      return AXResult<AXAttributeValue>(AXAttributeValue(AXValue(caret)));
    });
    xcode.focus(elements.window, *elements.sourceEditor);
  }
  // Lets go of the shared service, then of the fixture's service and controller, before the clock
  // runs on, so that delayed work comes due while the inspector still exists. The inspector goes
  // last.
  ~ServicePresentationTest() override {
    Service::setShared(nullptr);
    service.reset();
    controller.reset();
    clock->advance(std::chrono::seconds(30));
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    resetWidgetSizeForTesting();
  }

  // Delivers pending Qt events before each check, which settleUntil alone is not asked to do, so
  // that conditions on widgets see their current state.
  bool settleUntilTrue(const std::function<bool()>& done) {
    return settleUntil([&] {
      QApplication::processEvents();
      return done();
    });
  }

  // Callable only once controller is set. The casts hold because the test's environment makes its
  // windows with QtWidgetWindowFactory.
  SuggestionPanelView& panelView() {
    auto& window = dynamic_cast<PanelWindow&>(controller->suggestionPanelWindow());
    return *dynamic_cast<SuggestionPanelView*>(window.contentView());
  }

  inline static const CGRect editorFrame{{40, 60}, {600, 400}};
  inline static const CGRect caret{{120, 150}, {2, 16}};
  testing::WorkspaceWindowElements elements;
  std::shared_ptr<XcodeInspector> inspector;
  std::shared_ptr<Service> service;
  std::shared_ptr<widget::WidgetWindowsController> controller;
};

TEST_F(ServicePresentationTest, APresentedSuggestionAppearsAtTheCaretAndAClearRemovesIt) {
  xcode.run(*workspace, true);
  inspector = XcodeInspector::make(workspace);
  XcodeInspector::setSharedForTesting(inspector);
  ASSERT_TRUE(settleUntil([&] { return inspector->focusedEditor().get() != nullptr; }));

  RecordingComponents parts;
  parts.makeWidget = []() -> std::shared_ptr<SuggestionWidgetController> {
    widget::SuggestionWidgetEnvironment environment;
    environment.windows = std::make_shared<QtWidgetWindowFactory>();
    environment.chat = recordingChatBackEnd(std::make_shared<ChatRecording>());
    environment.activateThisApp = [](double) {};
    environment.activatePreviousActiveXcode = [](double) {};
    environment.addTelemetryEvent = [](std::string, std::optional<std::string>) {};
    return widget::WidgetWindowsController::make(std::move(environment));
  };
  service = Service::make(parts.components());
  Service::setShared(service);
  controller = std::dynamic_pointer_cast<widget::WidgetWindowsController>(
      service->guiController()->suggestionWidget());
  ASSERT_TRUE(controller);
  // Set after the service is built, so this is the source in place when the suggestion is
  // presented.
  controller->dataSource = std::make_shared<GreetingDataSource>();
  clock->runDue();  // the controller starts following Xcode
  xcode.post(elements.window, "AXFocusedWindowChanged");
  // A suggestion is shown only for the current file, so presenting before this holds could leave
  // the panel empty.
  ASSERT_TRUE(settleUntilTrue([&] { return controller->currentFileURL().has_value(); }));

  PresentInWindowSuggestionPresenter presenter;
  presenter.presentSuggestion(documentPath);
  ASSERT_TRUE(settleUntilTrue([&] { return panelView().card() != nullptr; }));

  auto origin = originScreen(Screens::shared()->screens());
  ASSERT_TRUE(origin);
  // The expected frame comes from the rectangles scripted in the fixture, so a match shows that
  // the same editor and caret reached the controller through accessibility.
  auto place = caretPanelLocation(editorFrame, *origin, caret);
  ASSERT_TRUE(place);
  auto& window = controller->suggestionPanelWindow();
  EXPECT_EQ(window.frame(), place->frame) << "across the editor, its top 25 above the caret line";
  EXPECT_EQ(window.alphaValue(), 1);
  EXPECT_EQ(panelView().targetOpacity(), 1);
  // 120 - 40 - 25 = 55: the caret's distance from the editor's left edge, less 25.
  EXPECT_EQ(controller->suggestionPanelViewModel()->firstLineIndent().get(),
            caret.minX() - editorFrame.minX() - 25);
  EXPECT_EQ(controller->widgetWindow().frame().origin.x, editorFrame.minX() + 2)
      << "the widget at the editor's edge";

  auto* view = dynamic_cast<PanelWindow&>(window).contentView();
  QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels; without the fill they would show wherever the view
  // paints nothing.
  image.fill(Qt::transparent);
  view->render(&image);
  auto folder = std::filesystem::current_path() / "SuggestionWidgetSnapshots";
  // Saving an image does not create missing folders; an existing folder is no error here.
  std::filesystem::create_directories(folder);
  auto path = folder / "ServicePresentsAtTheCaret.png";
  EXPECT_TRUE(image.save(QString::fromStdString(path.string()))) << path;
  std::cout << "snapshot: " << path.string() << std::endl;

  presenter.discardSuggestion(documentPath);
  ASSERT_TRUE(settleUntilTrue([&] { return panelView().card() == nullptr; }));
  EXPECT_FALSE(controller->suggestionPanelViewModel()->content().get());
  EXPECT_EQ(panelView().targetOpacity(), 0);
}

}  // namespace
}  // namespace tarvix
