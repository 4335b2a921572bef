// Laying out the tree once and changing only its values afterwards.
#include "XcodePeer/XcodeAccessibilityTree.h"

#include "Foundation/Bundle.h"

namespace tarvix::xcode {

namespace {

using std::string;

AXAttributes role(const string& name, AXAttributes more = {}) {
  more.emplace("AXRole", name);
  return more;
}

AXAttributes described(const string& description, AXAttributes more = {}) {
  more.emplace("AXDescription", description);
  return more;
}

}  // namespace

XcodeAccessibilityTree::XcodeAccessibilityTree(std::shared_ptr<AXElementTree> tree, pid_t pid)
    : tree_(std::move(tree)),
      application_(tree_->addApplication(pid, role("AXApplication", {{"AXTitle", string("Xcode")}}))),
      window_(
          tree_->addChild(application_, role("AXWindow", {{"AXIdentifier", string("Xcode.WorkspaceWindow")},
                                                          {"AXTitle", string("Xcode")}}))),
      workspaceGroup_(application_),
      tab_(application_),
      sourceEditor_(application_),
      editorMenu_(application_) {
  tree_->addChild(window_, role("AXToolbar"));
  workspaceGroup_ = tree_->addChild(window_, role("AXGroup", described("")));
  auto split = tree_->addChild(window_, role("AXSplitGroup"));
  auto area = tree_->addChild(split, role("AXGroup", described("editor area")));
  auto tabGroup = tree_->addChild(area, described("Tab Bar"));
  auto tabBar = tree_->addChild(tabGroup, role("AXTabGroup", described("tab bar")));
  tab_ = tree_->addChild(tabBar, {{"AXRoleDescription", string("tab")}, {"AXTitle", string()}});
  auto context = tree_->addChild(area, {{"AXIdentifier", string("editor context")}});
  auto scrollArea = tree_->addChild(context, role("AXScrollArea"));
  auto scrollBar = tree_->addChild(scrollArea, role("AXScrollBar"));
  tree_->setAttribute(scrollArea, "AXVerticalScrollBar", scrollBar);
  sourceEditor_ =
      tree_->addChild(scrollArea, role("AXTextArea", described("Source Editor", {{"AXValue", string()}})));
  tree_->setAttribute(application_, "AXWindows", std::vector<AXUIElement>{window_});
  tree_->setAttribute(application_, "AXFocusedWindow", window_);
  tree_->setAttribute(application_, "AXFocusedUIElement", sourceEditor_);

  auto menuBar = tree_->addChild(application_, role("AXMenuBar"));
  tree_->setAttribute(application_, "AXMenuBar", menuBar);
  for (const char* title : {"Xcode", "File", "Editor"}) {
    auto item = tree_->addChild(menuBar, role("AXMenuBarItem", {{"AXTitle", string(title)}}));
    auto menu = tree_->addChild(item, role("AXMenu", {{"AXTitle", string(title)}}));
    if (string(title) == "Editor") editorMenu_ = menu;
  }
  tree_->addChild(editorMenu_, role("AXMenuItem", {{"AXTitle", string("Show Completions")}}));
}

void XcodeAccessibilityTree::setExtensionMenu(const std::string& extensionName,
                                              const std::vector<std::string>& commands,
                                              std::function<void(std::string title)> press) {
  if (extensionItem_) tree_->removeElement(*extensionItem_);
  commandItems_.clear();
  extensionItem_ =
      tree_->addChild(editorMenu_, role("AXMenuItem", {{"AXTitle", extensionName}, {"AXEnabled", true}}));
  auto submenu = tree_->addChild(*extensionItem_, role("AXMenu", {{"AXTitle", extensionName}}));
  for (const auto& command : commands) {
    auto item = tree_->addChild(submenu, role("AXMenuItem", {{"AXTitle", command}, {"AXEnabled", true}}));
    tree_->setAction(item, "AXPress", [press, command] {
      press(command);
      return AXError::success;
    });
    commandItems_.emplace(command, item);
  }
}

void XcodeAccessibilityTree::update(const SourceDocument& document,
                                    const std::optional<std::filesystem::path>& workspace) {
  if (document.path()) {
    tree_->setAttribute(window_, "AXDocument", fileURL(std::filesystem::absolute(*document.path()), false));
    tree_->setAttribute(tab_, "AXTitle", document.path()->filename().string());
  } else {
    tree_->removeAttribute(window_, "AXDocument");
  }
  tree_->setAttribute(workspaceGroup_, "AXDescription", workspace ? workspace->string() : string());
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
