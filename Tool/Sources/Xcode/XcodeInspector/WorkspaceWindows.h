// An Xcode's open workspace windows with the tab titles of their editor areas, read through
// Accessibility, and the merge of a fresh read into a map already held. The types are nested in
// `XcodeAppInstanceInspector` as `WorkspaceIdentifier`, `WorkspaceInfo` and `Workspace`.
//
// The reads use the process's default messaging timeout and block the calling thread meanwhile.
#pragma once

#include "Accessibility/AXUIElement.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvix {

/// A workspace window's workspace URL, or `unknown` when it could not be read.
class XcodeWorkspaceIdentifier {
 public:
  static XcodeWorkspaceIdentifier url(std::filesystem::path url) {
    return XcodeWorkspaceIdentifier(std::move(url));
  }
  static XcodeWorkspaceIdentifier unknown() { return XcodeWorkspaceIdentifier(std::nullopt); }

  bool isUnknown() const { return !url_; }
  const std::optional<std::filesystem::path>& workspaceURL() const { return url_; }

  friend bool operator==(const XcodeWorkspaceIdentifier&, const XcodeWorkspaceIdentifier&) = default;
  /// The case number (0 for a URL, 1 for unknown) mixed with the URL's hash.
  std::size_t hash() const;

 private:
  explicit XcodeWorkspaceIdentifier(std::optional<std::filesystem::path> url) : url_(std::move(url)) {}
  std::optional<std::filesystem::path> url_;
};

}  // namespace tarvix

template <>
struct std::hash<tarvix::XcodeWorkspaceIdentifier> {
  std::size_t operator()(const tarvix::XcodeWorkspaceIdentifier& identifier) const {
    return identifier.hash();
  }
};

namespace tarvix {

struct XcodeWorkspaceInfo {
  std::set<std::string> tabs;
  friend bool operator==(const XcodeWorkspaceInfo&, const XcodeWorkspaceInfo&) = default;
};

/// One workspace window. Shared: a merge that finds a known window updates the info of the object
/// already held, and every holder sees the new tabs.
class XcodeWorkspace {
 public:
  XcodeWorkspace(AXUIElement element, XcodeWorkspaceInfo info)
      : element_(std::move(element)), info_(std::move(info)) {}

  const AXUIElement& element() const { return element_; }
  XcodeWorkspaceInfo info() const {
    std::lock_guard lock(mutex_);
    return info_;
  }
  void setInfo(XcodeWorkspaceInfo info) {
    std::lock_guard lock(mutex_);
    info_ = std::move(info);
  }

 private:
  const AXUIElement element_;
  mutable std::mutex mutex_;
  XcodeWorkspaceInfo info_;
};

using XcodeWorkspaceMap = std::unordered_map<XcodeWorkspaceIdentifier, std::shared_ptr<XcodeWorkspace>>;

/// The workspace windows ("Xcode.WorkspaceWindow") of the process, each with the tabs of its editor
/// area. A later window with the same identifier replaces an earlier one.
XcodeWorkspaceMap readWorkspaces(pid_t processIdentifier);
/// The first "tab bar" of every "Tab Bar" group of the window's editor area, in the order found;
/// source editors, editor contexts, coverage ribbons and the debug area are not looked into.
std::vector<AXUIElement> tabBars(const AXUIElement& window);
/// The held entries whose windows still answer "AXParent", with the info of every new entry they
/// share an identifier with, plus the new entries they do not have.
XcodeWorkspaceMap mergeWorkspaces(const XcodeWorkspaceMap& old, const XcodeWorkspaceMap& fresh);

}  // namespace tarvix
