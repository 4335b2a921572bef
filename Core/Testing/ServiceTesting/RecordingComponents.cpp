/*
 * Builds a `ServiceComponents` whose factories hand out recording objects, all sharing one log. A
 * factory adds a "made" entry when it is called, and the object it returns adds further entries as
 * its methods run, so the log shows both creation and use in order. The log is guarded by a mutex
 * because entries may come from different threads. Tests read it through copies, or wait for an
 * entry while the main executor keeps running.
 */
#include "ServiceTesting/RecordingComponents.h"

#include "Workspace/Workspace.h"

#include <algorithm>

namespace tarvix {

namespace {

// Upper limit on the log's length; an entry pushed out can no longer be found by `contains` or
// `waitFor`.
constexpr std::size_t kKeptEntries = 1000;

// Gives callers a task to await that does no work. The methods returning it are not coroutines
// themselves, so their log entry is written at the call, even if the task is never awaited.
Task<void> nothing() {
  co_return;
}

class RecordingGUIController final : public GraphicalUserInterfaceController {
 public:
  RecordingGUIController(std::shared_ptr<ComponentLog> log,
                         std::shared_ptr<SuggestionWidgetController> widget)
      : log_(std::move(log)), widget_(std::move(widget)) {}
  std::shared_ptr<SuggestionWidgetController> suggestionWidget() const override { return widget_; }
  void openChatPanel() override {
    // The widget is called later on the main executor, so its "widget.openChatPanel" entry may not
    // be there yet when this returns; `waitFor` can bridge the gap. The closure holds the widget
    // itself, so the controller may be gone by then.
    MainExecutor::shared()->post([widget = widget_] { widget->openChatPanel(); });
  }
  void handleCustomCommandInChat(CustomCommand command) override {
    log_->add("gui.customCommandInChat " + command.name);
  }

 private:
  std::shared_ptr<ComponentLog> log_;
  std::shared_ptr<SuggestionWidgetController> widget_;
};

class RecordingRealtimeController final : public RealtimeSuggestionController {
 public:
  explicit RecordingRealtimeController(std::shared_ptr<ComponentLog> log) : log_(std::move(log)) {}
  void start() override { log_->add("realtime.start"); }
  Task<void> cancelInFlightWork() override {
    log_->add("realtime.cancelInFlightWork");
    return nothing();
  }

 private:
  std::shared_ptr<ComponentLog> log_;
};

class RecordingCleaner final : public ScheduledCleaner {
 public:
  explicit RecordingCleaner(std::shared_ptr<ComponentLog> log) : log_(std::move(log)) {}
  void start() override { log_->add("cleaner.start"); }
  Task<void> terminateSuggestionServices() override {
    log_->add("cleaner.terminateSuggestionServices");
    return service::Workspace::terminateSuggestionServices();
  }

 private:
  std::shared_ptr<ComponentLog> log_;
};

class RecordingShortcut final : public GlobalShortcutManager {
 public:
  explicit RecordingShortcut(std::shared_ptr<ComponentLog> log) : log_(std::move(log)) {}
  void start() override { log_->add("shortcut.start"); }

 private:
  std::shared_ptr<ComponentLog> log_;
};

class RecordingKeyBindings final : public KeyBindingManager {
 public:
  explicit RecordingKeyBindings(std::shared_ptr<ComponentLog> log) : log_(std::move(log)) {}
  void start() override { log_->add("keyBindings.start"); }
  void stopForExit() override { log_->add("keyBindings.stopForExit"); }

 private:
  std::shared_ptr<ComponentLog> log_;
};

class RecordingTheme final : public XcodeThemeController {
 public:
  explicit RecordingTheme(std::shared_ptr<ComponentLog> log) : log_(std::move(log)) {}
  void start() override { log_->add("theme.start"); }

 private:
  std::shared_ptr<ComponentLog> log_;
};

class RecordingEditorActions final : public EditorSuggestionActions {
 public:
  explicit RecordingEditorActions(std::shared_ptr<ComponentLog> log) : log_(std::move(log)) {}
  Task<void> acceptSuggestionInActiveEditor() override {
    log_->add("actions.acceptSuggestionInActiveEditor");
    return nothing();
  }
  Task<void> dismissSuggestion() override {
    log_->add("actions.dismissSuggestion");
    return nothing();
  }

 private:
  std::shared_ptr<ComponentLog> log_;
};

}  // namespace

void ComponentLog::add(std::string entry) {
  std::lock_guard lock(mutex_);
  // A long test or benchmark run keeps the latest entries only.
  if (entries_.size() >= kKeptEntries) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
}

// Returns a copy made under the lock, so callers can walk through it while other threads add
// entries.
std::vector<std::string> ComponentLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Compares whole entries: "widget.setProcessing" does not match the logged "widget.setProcessing
// true".
bool ComponentLog::contains(const std::string& entry) const {
  const auto all = entries();
  return std::find(all.begin(), all.end(), entry) != all.end();
}

// Runs the main executor's work while waiting, so entries that come from posted closures can
// arrive. An entry from before the call counts too, and false means that the time ran out.
bool ComponentLog::waitFor(const std::string& entry, std::chrono::milliseconds timeout) const {
  return MainExecutor::shared()->runUntil([&] { return contains(entry); }, timeout);
}

void RecordingSuggestionWidgetController::presentSuggestion(const std::filesystem::path& fileURL) {
  log_->add("widget.presentSuggestion " + fileURL.string());
}
void RecordingSuggestionWidgetController::clearPresentedSuggestion() {
  log_->add("widget.clearPresentedSuggestion");
}
void RecordingSuggestionWidgetController::setProcessing(bool processing) {
  log_->add(std::string("widget.setProcessing ") + (processing ? "true" : "false"));
}
void RecordingSuggestionWidgetController::showErrorToast(const std::string& message) {
  log_->add("widget.showErrorToast " + message);
}
void RecordingSuggestionWidgetController::openChatPanel() {
  // Set before the entry is added, so a test that has seen "widget.openChatPanel" finds the flag
  // already changed. `hideChatPanel` keeps the same order.
  chatPanelShown_ = true;
  log_->add("widget.openChatPanel");
}
void RecordingSuggestionWidgetController::hideChatPanel() {
  chatPanelShown_ = false;
  log_->add("widget.hideChatPanel");
}

// The `log` handed to the widget is the member, not the moved-from parameter. This relies on `log`
// being declared before `widget`.
RecordingComponents::RecordingComponents(std::shared_ptr<ComponentLog> componentLog)
    : log(std::move(componentLog)), widget(std::make_shared<RecordingSuggestionWidgetController>(log)) {}

// The factories capture copies of the pointers and of `makeWidget`, so they work after this struct
// is gone. For the same reason `makeWidget` must be set before this call; a later change does not
// reach them.
ServiceComponents RecordingComponents::components() const {
  ServiceComponents components;
  components.makeGUIController = [log = log, widget = widget, makeWidget = makeWidget] {
    log->add("gui.made");
    // Without `makeWidget`, every GUI controller made here shares the one `widget`.
    return std::make_shared<RecordingGUIController>(log, makeWidget ? makeWidget() : widget);
  };
  components.makeRealtimeSuggestionController = [log = log] {
    log->add("realtime.made");
    return std::make_shared<RecordingRealtimeController>(log);
  };
  components.makeXcodeThemeController = [log = log] {
    log->add("theme.made");
    return std::make_shared<RecordingTheme>(log);
  };
  components.makeGlobalShortcutManager = [log = log](std::shared_ptr<GraphicalUserInterfaceController>) {
    log->add("shortcut.made");
    return std::make_shared<RecordingShortcut>(log);
  };
  components.makeKeyBindingManager = [log = log,
                                      kept = keyBindingCallbacks](KeyBindingManager::Callbacks callbacks) {
    // The callbacks go into the object that `keyBindingCallbacks` points to, where the test can
    // call them. Making a second manager overwrites those of the first.
    log->add("keyBindings.made");
    *kept = std::move(callbacks);
    return std::make_shared<RecordingKeyBindings>(log);
  };
  components.makeScheduledCleaner = [log = log] {
    log->add("cleaner.made");
    return std::make_shared<RecordingCleaner>(log);
  };
  // Made at once instead of through a factory, so it leaves no "made" entry in the log.
  components.editorActions = std::make_shared<RecordingEditorActions>(log);
  return components;
}

}  // namespace tarvix
