// Laying out scripted Xcode trees.
#include "XcodeInspectorTesting/XcodeFixture.h"

#include <cstdio>
#include <string_view>

namespace tarvix::testing {

namespace {

using std::string;

// Builds an imitation of Xcode's accessibility tree under one application element, and returns the
// elements a test will want to change or focus. Windows, editors, menus and panels are added as
// children, while the window list, the focus and the menu bar are also attributes of the
// application that have to be kept in step. `windows_` is the master copy of the window list, and
// the menu elements are remembered so that later extensions join the same Editor menu.
AXAttributes described(const string& description, AXAttributes more = {}) {
  more.emplace("AXDescription", description);
  return more;
}

}  // namespace

// The application is added through `tree_` because the parameter has been moved from by then, so
// `tree_` has to be declared before `application_` in the class.
XcodeFixture::XcodeFixture(std::shared_ptr<AXElementTree> tree, pid_t pid)
    : tree_(std::move(tree)),
      pid_(pid),
      application_(
          tree_->addApplication(pid, {{"AXRole", string("AXApplication")}, {"AXTitle", string("Xcode")}})) {
  // Gives the application an empty window list from the start, rather than no list at all.
  tree_->setAttribute(application_, "AXWindows", std::vector<AXUIElement>{});
}

std::string XcodeFixture::documentText(const std::string& path) {
  string encoded = "file://";
  for (const unsigned char byte : path) {
    // '%' is not in the plain set, so a path that already looks encoded is encoded again: "%20"
    // becomes "%2520".
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') ||
                       std::string_view("/-._~").find(static_cast<char>(byte)) != std::string_view::npos;
    if (plain) {
      encoded.push_back(static_cast<char>(byte));
      continue;
    }
    // Room for '%', two hex digits and the terminating NUL.
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", byte);
    encoded += escape;
  }
  return encoded;
}

// Being a child of the application does not put a window in "AXWindows", so callers add the
// element first and list it here. The attribute is replaced as a whole from `windows_`.
void XcodeFixture::appendWindow(const AXUIElement& window) {
  windows_.push_back(window);
  tree_->setAttribute(application_, "AXWindows", windows_);
}

WorkspaceWindowElements XcodeFixture::addWorkspaceWindow(const WorkspaceWindowLayout& layout) {
  AXAttributes attributes{{"AXIdentifier", string("Xcode.WorkspaceWindow")}, {"AXRole", string("AXWindow")}};
  // A given text is used unchanged and wins over the path, which lets a test supply a value that
  // documentText() would not produce. With neither, the window has no "AXDocument".
  if (layout.documentText) {
    attributes.emplace("AXDocument", *layout.documentText);
  } else if (layout.documentPath) {
    attributes.emplace("AXDocument", documentText(*layout.documentPath));
  }
  // Only the window is known yet. The other fields are filled in as their parts are built, and
  // stay empty for parts the layout leaves out.
  WorkspaceWindowElements elements{tree_->addChild(application_, std::move(attributes)), {}, {}, {}, {}, {}};
  const auto& window = elements.window;
  tree_->addChild(window, {{"AXRole", string("AXToolbar")}});
  // The workspace path is carried as the description of a group directly under the window.
  if (layout.workspacePath)
    tree_->addChild(window, described(*layout.workspacePath, {{"AXRole", string("AXGroup")}}));
  // Tab bars and the source editor sit inside the editor area, so without it the layout's settings
  // for them have no effect.
  if (layout.editorArea) {
    auto split = tree_->addChild(window, {{"AXRole", string("AXSplitGroup")}});
    auto area = tree_->addChild(split, described("editor area", {{"AXRole", string("AXGroup")}}));
    elements.editorArea = area;
    // Each inner list makes one bar: {{"A", "B"}, {"C"}} gives a bar with two tabs and a bar with
    // one. An empty inner list still makes a bar, without tabs.
    for (const auto& titles : layout.tabBars) {
      auto group = tree_->addChild(area, described("Tab Bar"));
      auto bar = tree_->addChild(group, described("tab bar", {{"AXRole", string("AXTabGroup")}}));
      for (const auto& title : titles) {
        tree_->addChild(bar, {{"AXRoleDescription", string("tab")}, {"AXTitle", title}});
      }
      elements.tabBars.push_back(bar);
    }
    if (layout.sourceEditor) {
      auto context = tree_->addChild(area, {{"AXIdentifier", string("editor context")}});
      auto scrollArea = tree_->addChild(context, {{"AXRole", string("AXScrollArea")}});
      auto scrollBar = tree_->addChild(scrollArea, {{"AXRole", string("AXScrollBar")}});
      // The scroll bar is a child and also an attribute of the scroll area, so code can reach it
      // either way.
      tree_->setAttribute(scrollArea, "AXVerticalScrollBar", scrollBar);
      elements.scrollArea = scrollArea;
      elements.scrollBar = scrollBar;
      elements.sourceEditor =
          addSourceEditor(scrollArea, layout.text, layout.selection, layout.lineAnnotations);
    }
  }
  // Listed after its subtree is built, so the window is complete once "AXWindows" names it.
  appendWindow(window);
  return elements;
}

AXUIElement XcodeFixture::addWindow(const std::string& identifier, const std::string& title) {
  auto window = tree_->addChild(
      application_, {{"AXIdentifier", identifier}, {"AXRole", string("AXWindow")}, {"AXTitle", title}});
  appendWindow(window);
  return window;
}

AXUIElement XcodeFixture::addSourceEditor(const AXUIElement& parent, const std::string& text,
                                          std::optional<CFRange> selection,
                                          const std::vector<std::string>& lineAnnotations) {
  auto editor = tree_->addChild(
      parent, described("Source Editor", {{"AXRole", string("AXTextArea")}, {"AXValue", text}}));
  setSelection(editor, selection);
  // Annotations become children of the editor, in the order given.
  for (const auto& annotation : lineAnnotations) {
    tree_->addChild(editor, {{"AXIdentifier", string("Line Annotation")}, {"AXDescription", annotation}});
  }
  return editor;
}

// The window leaves the list before it leaves the tree, so "AXWindows" does not name a removed
// element. The focus attributes are not changed here.
void XcodeFixture::closeWindow(const AXUIElement& window) {
  std::erase(windows_, window);
  tree_->setAttribute(application_, "AXWindows", windows_);
  tree_->removeElement(window);
}

// Sets both halves of the focus together: a missing argument removes its attribute, so passing
// only a window also clears the focused element. Use focusElement() to keep the window as it is.
void XcodeFixture::focus(const std::optional<AXUIElement>& window,
                         const std::optional<AXUIElement>& element) {
  if (window) {
    tree_->setAttribute(application_, "AXFocusedWindow", *window);
  } else {
    tree_->removeAttribute(application_, "AXFocusedWindow");
  }
  focusElement(element);
}

void XcodeFixture::focusElement(const std::optional<AXUIElement>& element) {
  if (element) {
    tree_->setAttribute(application_, "AXFocusedUIElement", *element);
  } else {
    tree_->removeAttribute(application_, "AXFocusedUIElement");
  }
}

// Replaces the text alone. The selection keeps its old range until setSelection() is called.
void XcodeFixture::setText(const AXUIElement& sourceEditor, const std::string& text) {
  tree_->setAttribute(sourceEditor, "AXValue", text);
}

// Without a selection the attribute is removed, which differs from an empty selection, a range of
// length 0.
void XcodeFixture::setSelection(const AXUIElement& sourceEditor, std::optional<CFRange> selection) {
  if (selection) {
    tree_->setAttribute(sourceEditor, "AXSelectedTextRange", AXValue(*selection));
  } else {
    tree_->removeAttribute(sourceEditor, "AXSelectedTextRange");
  }
}

EditorMenuElements XcodeFixture::addEditorMenu(const std::string& extensionName,
                                               const std::vector<std::string>& commands, bool enabled) {
  // The bar and its fixed items are built once. A second call adds its extension to the same
  // Editor menu, so adding "A" and then "B" leaves "Show Completions", "A" and "B" in it.
  if (!menuBar_) {
    auto bar = tree_->addChild(application_, {{"AXRole", string("AXMenuBar")}});
    tree_->setAttribute(application_, "AXMenuBar", bar);
    for (const char* title : {"Xcode", "File"}) {
      auto item = tree_->addChild(bar, {{"AXRole", string("AXMenuBarItem")}, {"AXTitle", string(title)}});
      tree_->addChild(item, {{"AXRole", string("AXMenu")}, {"AXTitle", string(title)}});
    }
    auto editorItem =
        tree_->addChild(bar, {{"AXRole", string("AXMenuBarItem")}, {"AXTitle", string("Editor")}});
    editorMenu_ = tree_->addChild(editorItem, {{"AXRole", string("AXMenu")}, {"AXTitle", string("Editor")}});
    tree_->addChild(*editorMenu_,
                    {{"AXRole", string("AXMenuItem")}, {"AXTitle", string("Show Completions")}});
    menuBar_ = bar;
    editorMenuBarItem_ = editorItem;
  }
  // `enabled` applies to the extension's own item; the commands below it are enabled either way.
  auto extensionItem = tree_->addChild(
      *editorMenu_, {{"AXRole", string("AXMenuItem")}, {"AXTitle", extensionName}, {"AXEnabled", enabled}});
  auto submenu = tree_->addChild(extensionItem, {{"AXRole", string("AXMenu")}, {"AXTitle", extensionName}});
  EditorMenuElements elements{*menuBar_, *editorMenuBarItem_, extensionItem, {}};
  for (const auto& command : commands) {
    auto item = tree_->addChild(
        submenu, {{"AXRole", string("AXMenuItem")}, {"AXTitle", command}, {"AXEnabled", true}});
    // Of the items built here, only commands are given a press action.
    tree_->setAction(item, "AXPress");
    elements.commands.emplace(command, item);
  }
  return elements;
}

// Returns the element added directly under the application: the table itself, or, when nested, the
// window two levels above the table. That window is not passed to appendWindow(), so "AXWindows"
// does not list it.
AXUIElement XcodeFixture::addCompletionPanel(bool nested) {
  const AXAttributes table{{"AXIdentifier", string("_XC_COMPLETION_TABLE_")}, {"AXRole", string("AXTable")}};
  if (!nested) return tree_->addChild(application_, table);
  auto panel =
      tree_->addChild(application_, {{"AXRole", string("AXWindow")}, {"AXSubrole", string("AXUnknown")}});
  auto scrollArea = tree_->addChild(panel, {{"AXRole", string("AXScrollArea")}});
  tree_->addChild(scrollArea, table);
  return panel;
}

// Registers the application under the same process identifier as the tree's application element,
// so that both describe one process. The tree itself is not changed.
std::shared_ptr<RunningApplication> XcodeFixture::run(FakeWorkspace& workspace, bool active,
                                                      std::optional<std::string> bundleURL) const {
  return workspace.addApplication({.processIdentifier = pid_,
                                   .bundleIdentifier = std::string(bundleIdentifier),
                                   .bundleURL = bundleURL.value_or("file:///Applications/Xcode.app/"),
                                   .localizedName = std::string("Xcode"),
                                   .active = active});
}

void XcodeFixture::post(const AXUIElement& element, const std::string& notification) {
  tree_->post(element, notification);
}

}  // namespace tarvix::testing
