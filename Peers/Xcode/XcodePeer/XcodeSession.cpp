// Loading the extension, opening files and running commands.
#include "XcodePeer/XcodeSession.h"

#include <iostream>

namespace tarvix::xcode {

// Keeps one document, its window and its Accessibility tree in step and runs the extension's
// commands on that document. Edits made by code change document_ and then call documentChanged,
// which refreshes the window and the tree; edits made in the window come back through its edit
// handler. Menu choices and Accessibility presses both end in runPressed, which awaits runCommand
// and shows the outcome in the window. close() drops the window, the keys and the extension while
// the session may live on, so code that can run later checks them first.
std::optional<std::filesystem::path> workspaceOf(const std::filesystem::path& file) {
  std::error_code error;
  for (auto folder = std::filesystem::absolute(file).parent_path(); !folder.empty();
       folder = folder.parent_path()) {
    std::optional<std::filesystem::path> project;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const auto extension = entry.path().extension();
      // A workspace wins over a project in the same folder whatever the listing order, so a
      // project is only remembered until the folder is read through. A project in a nearer folder
      // still wins over a workspace higher up.
      if (extension == ".xcworkspace") return entry.path();
      if (extension == ".xcodeproj" && !project) project = entry.path();
    }
    if (project) return project;
    // The parent of the root is the root itself, so without this the loop would never end.
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

XcodeSession::XcodeSession(std::shared_ptr<AXElementTree> tree, pid_t pid)
    : accessibility_(std::move(tree), pid) {
  // The window already holds this edit, so only the document and the tree take it; documentChanged
  // would display the document back into the window it came from.
  window_->setEditHandler([this](std::string text, CFRange selection) {
    document_.setText(std::move(text));
    document_.setSelection(selection);
    accessibility_.update(document_, workspace_);
  });
  // The tree outlives the window, which close() resets, so each callback answers an empty
  // rectangle or 0 once the window is gone.
  accessibility_.setGeometry({
      .boundsForRange =
          [this](CFRange range) { return window_ ? window_->boundsForRange(document_, range) : CGRect{}; },
      .editorFrame = [this] { return window_ ? window_->editorFrame() : CGRect{}; },
      .windowFrame = [this] { return window_ ? window_->windowFrame() : CGRect{}; },
      .scrollPosition = [this] { return window_ ? window_->scrollPosition() : 0.0; },
  });
  window_->setGeometryHandlers({.moved = [this] { accessibility_.windowMoved(); },
                                .resized = [this] { accessibility_.windowResized(); },
                                .scrolled = [this] { accessibility_.scrolled(); }});
  // A Tab that the taps let through is typed, as the editor types it.
  keys_ = std::make_unique<KeyEventRouting>([this](const CGEvent& keyDown) {
    // Only Control and Command stop the typing: an Option-Tab that passes the taps still inserts a
    // tab.
    if (keyDown.keyCode != 48 || (keyDown.flags & (kCGEventFlagMaskControl | kCGEventFlagMaskCommand)))
      return;
    document_.type("\t");
    documentChanged();
  });
  keys_->routeKeysOf(window_->editorWidget());
  documentChanged();
}

Task<void> XcodeSession::loadExtension(std::filesystem::path bundle) {
  auto self = shared_from_this();
  auto launching = SourceEditorExtensionHost::launch(std::move(bundle));
  auto host = co_await std::move(launching);
  self->extension_ = host;
  std::vector<std::string> titles;
  for (const auto& definition : host->commandDefinitions()) {
    const auto title = definition.find(XCSourceEditorCommandNameKey);
    if (title != definition.end()) titles.push_back(title->second);
  }
  std::weak_ptr<XcodeSession> weak = self;
  self->accessibility_.setExtensionMenu(host->displayName(), titles, [weak](std::string title) {
    // The handler runs on whichever thread pressed the item, so it only posts; the session is
    // locked and used on the main executor.
    MainExecutor::shared()->post([weak, title] {
      if (auto session = weak.lock()) session->chooseThroughAccessibility(title);
    });
  });
  // close() may have run while the extension was launching.
  if (!self->window_) co_return;
  self->window_->setExtensionMenu(host->displayName(), titles, [weak](std::string title) {
    if (auto session = weak.lock()) session->choose(title);
  });
}

void XcodeSession::open(const std::filesystem::path& path) {
  document_.open(path);
  // Set before documentChanged, which passes it to the tree. If opening throws, the previous
  // file's workspace stays.
  workspace_ = workspaceOf(path);
  documentChanged();
}

void XcodeSession::documentChanged() {
  // An edit comes between a swallowed key and a later press: the press is no longer the key's doing.
  if (keys_) keys_->forgetSwallowedKey();
  // The window comes first because the tree's geometry callbacks ask it, and by then it shows the
  // new text.
  if (window_) window_->display(document_);
  accessibility_.update(document_, workspace_);
}

void XcodeSession::close() {
  tasks_.cancelAll();
  keys_.reset();
  window_.reset();
  extension_.reset();
}

void XcodeSession::choose(const std::string& title) {
  tasks_.spawn(MainExecutor::shared(), runPressed(weak_from_this(), title, title));
}

// Another application pressed the menu item. Right after a key that a tap swallowed, that key is
// what the person pressed: the status says so ("Tab ran 采纳推荐: done").
void XcodeSession::chooseThroughAccessibility(const std::string& title) {
  std::string described = title;
  if (keys_ && keys_->swallowedKeyDown()) {
    described = keyPressName(*keys_->swallowedKeyDown()) + " ran " + title;
    // The key explains one press only; a second press is described by its title alone.
    keys_->forgetSwallowedKey();
  }
  tasks_.spawn(MainExecutor::shared(), runPressed(weak_from_this(), title, described));
}

Task<void> XcodeSession::runPressed(std::weak_ptr<XcodeSession> weak, std::string title,
                                    std::string described) {
  // The task holds the session weakly until it starts, so a press still waiting does not keep the
  // session alive.
  auto session = weak.lock();
  if (!session) co_return;
  std::string status = described + ": done";
  try {
    auto running = session->runCommand(title);
    auto error = co_await std::move(running);
    if (error) status = described + ": " + error->localizedDescription();
  } catch (const std::exception& failure) {
    status = described + ": " + failure.what();
  }
  if (session->window_) session->window_->showStatus(status);
  std::cerr << "Xcode: " << status << "\n";
}

Task<std::optional<NSError>> XcodeSession::runCommand(std::string title) {
  auto self = shared_from_this();
  if (!self->extension_) throw XcodeKitHostError("No extension is loaded.");
  const auto identifier = self->extension_->identifierForName(title);
  if (!identifier) throw XcodeKitHostError("The extension has no command titled \"" + title + "\".");
  // This reference keeps the host alive across the wait, even if close() resets extension_
  // meanwhile.
  auto host = self->extension_;
  const auto before = self->document_.text();
  auto performing = host->perform(*identifier, self->document_.buffer());
  auto result = co_await std::move(performing);
  // A failed command leaves the document untouched, and its own error is reported even if the text
  // changed too.
  if (result.error) co_return result.error;
  // What was typed meanwhile is kept: the command's edit was made for the text as it was.
  if (self->document_.text() != before) {
    co_return NSError("Xcode", 1, "The text changed while the command ran, so its edit was not applied.");
  }
  // Only the text was compared, so a caret moved during the run does not stop the edit from being
  // applied.
  self->document_.apply(result.buffer);
  self->documentChanged();
  co_return std::nullopt;
}

}  // namespace tarvix::xcode
