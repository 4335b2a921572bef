// The Xcode model over the bus backend: another process publishes an Xcode-shaped tree, and the model's
// live reads (the document and workspace of the focused window), the reads beneath them (focused
// window, "AXDocument", the source editor's text and selection) and the focused editor's notifications
// cross the bus.
#include "BusTreeTesting.h"
#include "Helpers/PublishedTreeLayout.h"
#include "XcodeInspector/SourceEditor.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

namespace tarvix {
namespace {

using std::string;
namespace layout = published_tree;

class XcodeTreeBusTest : public XcodeTestCase {
 protected:
  ~XcodeTreeBusTest() override {
    inspector.reset();
    clock->advance(1min);
  }

  std::shared_ptr<RunningApplication> runXcode(pid_t pid) {
    return workspace->addApplication({.processIdentifier = pid,
                                      .bundleIdentifier = string(testing::XcodeFixture::bundleIdentifier),
                                      .bundleURL = string("file:///Applications/Xcode.app/"),
                                      .localizedName = string("Xcode"),
                                      .active = true});
  }

  testing::PrivateBus privateBus{home.path()};
  std::shared_ptr<bus::Connection> connection = privateBus.connect();
  // The fixture's in-process Xcode (pid 4242) stays local; the publisher's is read over the bus.
  ScopedAXBackend busBackend{AXBusBackend::make(connection, tree)};
  std::shared_ptr<XcodeInspector> inspector;
};

TEST_F(XcodeTreeBusTest, TheLiveURLsOfAPublishedXcodeAreReadOverTheBus) {
  auto publisher = testing::startPublisher(privateBus, *connection, "xcode");
  runXcode(publisher->pid());
  inspector = XcodeInspector::make(workspace);
  ASSERT_TRUE(settleUntil([&] { return inspector->latestActiveXcode().get() != nullptr; }));

  EXPECT_EQ(inspector->liveDocumentURL(), FileURL(layout::documentPath));
  EXPECT_EQ(inspector->liveWorkspaceURL(), FileURL(layout::workspacePath));
}

TEST_F(XcodeTreeBusTest, TheFocusedEditorOfAPublishedXcodeHearsItsNotifications) {
  auto publisher = testing::startPublisher(privateBus, *connection, "xcode");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  runXcode(publisher->pid());
  inspector = XcodeInspector::make(workspace);
  ASSERT_TRUE(settleUntil([&] { return inspector->focusedEditor().get() != nullptr; }));
  const auto editor = inspector->focusedEditor().get();
  const auto published = testing::elementIn(app, "AXFocusedUIElement");
  EXPECT_EQ(editor->element(), published);

  // The editor registers its notifications with the publisher as it starts; one that the publisher
  // posts before that is not heard, so it posts until one is.
  Recorder<SourceEditor::AXNotification> events(editor->axNotifications()->makeStream());
  bool heard = false;
  for (int attempt = 0; attempt < 20 && !heard; ++attempt) {
    ASSERT_EQ(published.performAction(layout::postValueChangedAction), AXError::success);
    heard = MainExecutor::shared()->runUntil([&] { return events.count() > 0; }, 500ms);
  }
  ASSERT_TRUE(heard);
  EXPECT_EQ(events.values().front(),
            (SourceEditor::AXNotification{SourceEditor::AXNotificationKind::valueChanged, published}));
}

TEST_F(XcodeTreeBusTest, TheFocusedWindowDocumentAndEditorAreReadAndChangedOverTheBus) {
  auto publisher = testing::startPublisher(privateBus, *connection, "xcode");
  const auto app = AXUIElementCreateApplication(publisher->pid());

  const auto window = testing::elementIn(app, "AXFocusedWindow");
  EXPECT_EQ(window.copyAttributeValue("AXIdentifier").value(),
            AXAttributeValue(string("Xcode.WorkspaceWindow")));
  EXPECT_EQ(window.copyAttributeValue("AXDocument").value(),
            AXAttributeValue(testing::XcodeFixture::documentText(layout::documentPath)));

  const auto editor = testing::elementIn(app, "AXFocusedUIElement");
  EXPECT_EQ(editor.copyAttributeValue("AXDescription").value(), AXAttributeValue(string("Source Editor")));
  EXPECT_EQ(editor.copyAttributeValue("AXValue").value(), AXAttributeValue(layout::editorText));
  EXPECT_EQ(editor.copyAttributeValue("AXSelectedTextRange").value(),
            AXAttributeValue(AXValue(layout::editorSelection)));

  const string typed = "let a = 10\n";
  ASSERT_EQ(editor.setAttributeValue("AXValue", typed), AXError::success);
  ASSERT_EQ(editor.setAttributeValue("AXSelectedTextRange", AXValue(CFRange{10, 0})), AXError::success);
  EXPECT_EQ(editor.copyAttributeValue("AXValue").value(), AXAttributeValue(typed));
  EXPECT_EQ(editor.copyAttributeValue("AXSelectedTextRange").value(),
            AXAttributeValue(AXValue(CFRange{10, 0})));

  // The extension's command in the Editor menu, pressed as the service presses it.
  auto command = testing::findElement(app, "AXTitle", layout::commands[1]);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->performAction("AXPress"), AXError::success);
  EXPECT_EQ(app.copyAttributeValue(layout::lastPressedAttribute).value(),
            AXAttributeValue(layout::commands[1]));

  // The fixture's own Xcode is still read from the local tree.
  EXPECT_EQ(AXUIElementCreateApplication(xcode.pid()).copyAttributeValue("AXTitle").value(),
            AXAttributeValue(string("Xcode")));
}

}  // namespace
}  // namespace tarvix
