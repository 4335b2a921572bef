// Laying out the tree once and changing only its values afterwards.
#include "XcodePeer/XcodeAccessibilityTree.h"

#include "Foundation/Bundle.h"

namespace tarvix::xcode {

namespace {

using std::string;

// emplace adds the role only if `more` doesn't hold one already, so a role passed in wins.
AXAttributes role(const string& name, AXAttributes more = {}) {
  more.emplace("AXRole", name);
  return more;
}

// Sets no role by itself. Calls are nested as role(name, described(text)) where an element needs
// both.
AXAttributes described(const string& description, AXAttributes more = {}) {
  more.emplace("AXDescription", description);
  return more;
}

}  // namespace

// Members are initialized in the order of their declaration, so tree_, application_ and window_
// have to be declared in that order. The other handles start as copies of the application's and
// get their real elements in the body.
XcodeAccessibilityTree::XcodeAccessibilityTree(std::shared_ptr<AXElementTree> tree, pid_t pid)
    : tree_(std::move(tree)),
      application_(tree_->addApplication(pid, role("AXApplication", {{"AXTitle", string("Xcode")}}))),
      window_(
          tree_->addChild(application_, role("AXWindow", {{"AXIdentifier", string("Xcode.WorkspaceWindow")},
                                                          {"AXTitle", string("Xcode")}}))),
      workspaceGroup_(application_),
      tab_(application_),
      scrollArea_(application_),
      scrollBar_(application_),
      sourceEditor_(application_),
      editorMenu_(application_) {
  tree_->addChild(window_, role("AXToolbar"));
  // The description stays empty until update() puts the workspace's path there.
  workspaceGroup_ = tree_->addChild(window_, role("AXGroup", described("")));
  auto split = tree_->addChild(window_, role("AXSplitGroup"));
  auto area = tree_->addChild(split, role("AXGroup", described("editor area")));
  // The tab bar takes two levels: an outer element with only a description, and inside it the tab
  // group that holds the tab.
  auto tabGroup = tree_->addChild(area, described("Tab Bar"));
  auto tabBar = tree_->addChild(tabGroup, role("AXTabGroup", described("tab bar")));
  tab_ = tree_->addChild(tabBar, {{"AXRoleDescription", string("tab")}, {"AXTitle", string()}});
  auto context = tree_->addChild(area, {{"AXIdentifier", string("editor context")}});
  scrollArea_ = tree_->addChild(context, role("AXScrollArea"));
  scrollBar_ = tree_->addChild(scrollArea_, role("AXScrollBar", {{"AXValue", 0.0}}));
  // The scroll bar is a child of the scroll area and also named by this attribute, so a client can
  // reach it without searching the children.
  tree_->setAttribute(scrollArea_, "AXVerticalScrollBar", scrollBar_);
  sourceEditor_ =
      tree_->addChild(scrollArea_, role("AXTextArea", described("Source Editor", {{"AXValue", string()}})));
  tree_->setAttribute(application_, "AXWindows", std::vector<AXUIElement>{window_});
  tree_->setAttribute(application_, "AXFocusedWindow", window_);
  // The focus starts on the source editor, so a client that asks before any focus change finds the
  // text area.
  tree_->setAttribute(application_, "AXFocusedUIElement", sourceEditor_);

  auto menuBar = tree_->addChild(application_, role("AXMenuBar"));
  tree_->setAttribute(application_, "AXMenuBar", menuBar);
  for (const char* title : {"Xcode", "File", "Editor"}) {
    auto item = tree_->addChild(menuBar, role("AXMenuBarItem", {{"AXTitle", string(title)}}));
    auto menu = tree_->addChild(item, role("AXMenu", {{"AXTitle", string(title)}}));
    // Kept because setExtensionMenu adds its submenu here later.
    if (string(title) == "Editor") editorMenu_ = menu;
  }
  tree_->addChild(editorMenu_, role("AXMenuItem", {{"AXTitle", string("Show Completions")}}));
}

void XcodeAccessibilityTree::setExtensionMenu(const std::string& extensionName,
                                              const std::vector<std::string>& commands,
                                              std::function<void(std::string title)> press) {
  // A repeated call replaces the menu: the former item is removed before the new one is added, so
  // the extension doesn't appear twice, and the handles of its commands are dropped with it.
  if (extensionItem_) tree_->removeElement(*extensionItem_);
  commandItems_.clear();
  extensionItem_ =
      tree_->addChild(editorMenu_, role("AXMenuItem", {{"AXTitle", extensionName}, {"AXEnabled", true}}));
  auto submenu = tree_->addChild(*extensionItem_, role("AXMenu", {{"AXTitle", extensionName}}));
  for (const auto& command : commands) {
    auto item = tree_->addChild(submenu, role("AXMenuItem", {{"AXTitle", command}, {"AXEnabled", true}}));
    // The action runs long after this call has returned, so it holds its own copies of the
    // callback and the title. It reports success once the callback has returned.
    tree_->setAction(item, "AXPress", [press, command] {
      press(command);
      return AXError::success;
    });
    commandItems_.emplace(command, item);
  }
}

// Compares the document with the title, text and selection published last and posts a notification
// only for what differs, so it can be called again with an unchanged document without disturbing
// observers.
void XcodeAccessibilityTree::update(const SourceDocument& document,
                                    const std::optional<std::filesystem::path>& workspace) {
  if (document.path()) {
    // Made absolute first, so a document opened by a relative path still gets a complete file URL.
    tree_->setAttribute(window_, "AXDocument", fileURL(std::filesystem::absolute(*document.path()), false));
    tree_->setAttribute(tab_, "AXTitle", document.path()->filename().string());
    if (auto title = document.path()->filename().string() + " — Xcode"; title != title_) {
      title_ = title;
      tree_->setAttribute(window_, "AXTitle", title_);
      tree_->post(window_, "AXTitleChanged");
      // Xcode makes a new editor for the document it opens, and the focus moves to it.
      tree_->post(application_, "AXFocusedUIElementChanged");
    }
  } else {
    // Without a file the attribute is taken away rather than left with the path of a former
    // document.
    tree_->removeAttribute(window_, "AXDocument");
  }
  tree_->setAttribute(workspaceGroup_, "AXDescription", workspace ? workspace->string() : string());
  // The value is set before the notification, so an observer that reads it in response gets the
  // new text. The text goes ahead of the selection, so a new range is announced only when the text
  // it refers to is in place.
  if (document.text() != text_) {
    text_ = document.text();
    tree_->setAttribute(sourceEditor_, "AXValue", text_);
    tree_->post(sourceEditor_, "AXValueChanged");
  }
  if (!(document.selection() == selection_)) {
    selection_ = document.selection();
    tree_->setAttribute(sourceEditor_, "AXSelectedTextRange", AXValue(selection_));
    tree_->post(sourceEditor_, "AXSelectedTextChanged");
  }
}

}  // namespace tarvix::xcode

namespace tarvix::xcode {

// Connects the tree to the functions that measure the window, then publishes the first frames and
// scroll position at once. The handler keeps `this` and reads geometry_ when it is asked, so this
// object has to live as long as the tree may call it.
void XcodeAccessibilityTree::setGeometry(Geometry geometry) {
  geometry_ = std::move(geometry);
  tree_->setParameterizedAttribute(sourceEditor_, "AXBoundsForRange",
                                   [this](const AXAttributeValue& parameter) -> AXResult<AXAttributeValue> {
                                     const auto* value = std::get_if<AXValue>(&parameter);
                                     const auto range = value ? value->get<CFRange>() : std::nullopt;
                                     // A parameter of another type and a negative location or
                                     // length are refused here, so the measuring function gets
                                     // neither. An empty range such as {5, 0} is allowed.
                                     if (!range || range->location < 0 || range->length < 0)
                                       return AXError::illegalArgument;
                                     if (!geometry_.boundsForRange) return AXError::noValue;
                                     return AXAttributeValue(AXValue(geometry_.boundsForRange(*range)));
                                   });
  takeFrames();
  scrolled();
}

// Either function may be absent, and then the attributes it would supply stay as they are.
void XcodeAccessibilityTree::takeFrames() {
  if (geometry_.windowFrame) {
    const auto frame = geometry_.windowFrame();
    tree_->setAttribute(window_, "AXPosition", AXValue(frame.origin));
    tree_->setAttribute(window_, "AXSize", AXValue(frame.size));
  }
  if (geometry_.editorFrame) {
    const auto frame = geometry_.editorFrame();
    // The scroll area and the text area get the same frame: the visible part of the editor, not
    // the height of the whole text.
    for (const auto* element : {&scrollArea_, &sourceEditor_}) {
      tree_->setAttribute(*element, "AXPosition", AXValue(frame.origin));
      tree_->setAttribute(*element, "AXSize", AXValue(frame.size));
    }
  }
}

// The new frames are stored before the posts, so an observer that reads the position on being
// notified finds the current one.
void XcodeAccessibilityTree::windowMoved() {
  takeFrames();
  tree_->post(window_, "AXMoved");
  tree_->post(window_, "AXWindowMoved");
}

// A resize can change the position too, so both are taken again before the notifications go out.
void XcodeAccessibilityTree::windowResized() {
  takeFrames();
  tree_->post(window_, "AXResized");
  tree_->post(window_, "AXWindowResized");
}

// Also runs from setGeometry, so observers get one value change for the initial position. Without
// a position function the bar keeps its last value.
void XcodeAccessibilityTree::scrolled() {
  if (!geometry_.scrollPosition) return;
  tree_->setAttribute(scrollBar_, "AXValue", geometry_.scrollPosition());
  tree_->post(scrollBar_, "AXValueChanged");
}

// At most one panel exists: a call while it is shown does nothing. AXCreated is posted last, so an
// observer that looks into the new window already finds the table.
void XcodeAccessibilityTree::showCompletionPanel() {
  if (completionPanel_) return;
  auto panel = tree_->addChild(application_, role("AXWindow", {{"AXSubrole", string("AXUnknown")}}));
  auto scrollArea = tree_->addChild(panel, role("AXScrollArea"));
  tree_->addChild(scrollArea, role("AXTable", {{"AXIdentifier", string("_XC_COMPLETION_TABLE_")}}));
  completionPanel_ = panel;
  tree_->post(panel, "AXCreated");
}

void XcodeAccessibilityTree::hideCompletionPanel() {
  if (!completionPanel_) return;
  // Posted while the element is still in the tree, since the notification has to name it.
  // Resetting the handle afterwards lets the panel be shown again.
  tree_->post(*completionPanel_, "AXUIElementDestroyed");
  tree_->removeElement(*completionPanel_);
  completionPanel_.reset();
}

// Any focus but the editor's is put on the window itself. The notification goes out even when the
// focused element stays the same.
void XcodeAccessibilityTree::focus(Focus focus) {
  tree_->setAttribute(application_, "AXFocusedUIElement", focus == Focus::editor ? sourceEditor_ : window_);
  tree_->post(application_, "AXFocusedUIElementChanged");
}

}  // namespace tarvix::xcode
