// Reading and merging an Xcode's workspace windows and their tabs.
#include "XcodeInspector/WorkspaceWindows.h"

#include "AXExtension/AXExtension.h"
#include "XcodeInspector/XcodeWindowInspector.h"

namespace tarvix {

namespace {

// Walks a process's Accessibility tree to find its workspace windows, the tab bars of their editor
// areas and the titles of the tabs. A read builds new workspace objects each time; the merge then
// decides which held objects live on, so that code sharing one sees its tabs change in place.
// Elements are matched by their exact description, case included.
bool isEditorArea(const AXUIElement& element) {
  return ax::description(element) == "editor area";
}

std::optional<AXUIElement> editorArea(const AXUIElement& element) {
  if (isEditorArea(element)) return element;
  return ax::firstChild(element, isEditorArea);
}

// Depth and siblings do not matter: the traversal ends at the first match, so a group yields one
// bar at most.
std::optional<AXUIElement> firstLowerCaseTabBar(const AXUIElement& group) {
  std::optional<AXUIElement> found;
  ax::traverse(group, [&found](const AXUIElement& element, int) {
    if (ax::description(element) != "tab bar") return ax::SearchNextStep::continueSearching;
    found = element;
    return ax::SearchNextStep::stopSearching;
  });
  return found;
}

std::vector<AXUIElement> tabBarsOfEditorArea(const AXUIElement& area) {
  std::vector<AXUIElement> bars;
  ax::traverse(area, [&bars](const AXUIElement& element, int) {
    const auto description = ax::description(element);
    // "Tab Bar" is the outer group and "tab bar" the element wanted inside it. The group's subtree
    // is then skipped, since the inner search has already covered it.
    if (description == "Tab Bar") {
      if (auto bar = firstLowerCaseTabBar(element)) bars.push_back(*bar);
      return ax::SearchNextStep::skipDescendants;
    }
    if (description == "Source Editor" || description == "Code Coverage Ribbon" ||
        description == "Debug Area" || description == "debug bar" ||
        ax::identifier(element) == "editor context") {
      return ax::SearchNextStep::skipDescendants;
    }
    return ax::SearchNextStep::continueSearching;
  });
  return bars;
}

// Titles go into a set, so a file open in two split editors counts once. A window without an
// editor area gives an empty set.
std::set<std::string> tabTitles(const AXUIElement& window) {
  std::set<std::string> tabs;
  auto area = ax::firstChild(window, isEditorArea);
  if (!area) return tabs;
  for (const auto& bar : tabBarsOfEditorArea(*area)) {
    ax::traverse(bar, [&tabs](const AXUIElement& element, int) {
      if (ax::roleDescription(element) != "tab") return ax::SearchNextStep::continueSearching;
      tabs.insert(ax::title(element));
      return ax::SearchNextStep::skipDescendants;
    });
  }
  return tabs;
}

}  // namespace

std::size_t XcodeWorkspaceIdentifier::hash() const {
  // Unknown hashes to 1. For a URL the seed is 0, so both shifts add nothing and the result is the
  // path's hash plus the constant.
  std::size_t seed = url_ ? 0 : 1;
  if (url_) seed ^= std::filesystem::hash_value(*url_) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

XcodeWorkspaceMap readWorkspaces(pid_t processIdentifier) {
  XcodeWorkspaceMap workspaces;
  for (const auto& window : ax::windows(AXUIElementCreateApplication(processIdentifier))) {
    if (ax::identifier(window) != "Xcode.WorkspaceWindow") continue;
    auto url = WorkspaceXcodeWindowInspector::extractWorkspaceURL(window);
    auto identifier = url ? XcodeWorkspaceIdentifier::url(*url) : XcodeWorkspaceIdentifier::unknown();
    workspaces.insert_or_assign(std::move(identifier), std::make_shared<XcodeWorkspace>(
                                                           window, XcodeWorkspaceInfo{tabTitles(window)}));
  }
  return workspaces;
}

std::vector<AXUIElement> tabBars(const AXUIElement& window) {
  auto area = editorArea(window);
  if (!area) return {};
  return tabBarsOfEditorArea(*area);
}

XcodeWorkspaceMap mergeWorkspaces(const XcodeWorkspaceMap& old, const XcodeWorkspaceMap& fresh) {
  XcodeWorkspaceMap merged;
  for (const auto& [identifier, workspace] : old) {
    // A window that no longer reports a parent is dropped here, but comes back as a new object if
    // the fresh read has its identifier.
    if (ax::parent(workspace->element())) merged.emplace(identifier, workspace);
  }
  for (const auto& [identifier, workspace] : fresh) {
    // With A and B held, B closed and A and C read afresh, the result is the held A with its new
    // tabs, plus C.
    if (auto kept = merged.find(identifier); kept != merged.end()) {
      kept->second->setInfo(workspace->info());
    } else {
      merged.emplace(identifier, workspace);
    }
  }
  return merged;
}

}  // namespace tarvix
