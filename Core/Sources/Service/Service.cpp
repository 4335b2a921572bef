/*
 * Builds the service's parts from the given makers, starts them, and ends the process through
 * exitForMissingPart if a needed one is absent. Construction joins the parts: the GUI controller
 * goes to the shortcut manager, and the key bindings get callbacks that spawn the editor actions.
 * start needs the command handler factory installed beforehand, and it also begins opening
 * workspaces for newly shown documents. The installed service sits behind sharedMutex, where the
 * presenter's widget locator finds it too.
 */
#include "Service/Service.h"

#include "Concurrency/ExecutorCheck.h"
#include "Logger/Logger.h"
#include "Service/MissingPart.h"
#include "Service/SuggestionCommandHandler.h"
#include "Workspace/Workspace.h"
#include "XcodeInspector/XcodeInspector.h"

namespace tarvix {

namespace {

std::mutex sharedMutex;
std::shared_ptr<Service>& sharedService() {
  static std::shared_ptr<Service> service;
  return service;
}

// The widget of the installed service; none while no service is installed (a test between two).
void installWidgetLocator() {
  // Looks the service up on each call instead of capturing it, so a replaced or forgotten service
  // takes effect at once and the locator does not keep it alive. The lock covers only the copy,
  // not the calls on the service.
  PresentInWindowSuggestionPresenter::setWidgetLocator([]() -> std::shared_ptr<SuggestionWidgetController> {
    std::shared_ptr<Service> service;
    {
      std::lock_guard lock(sharedMutex);
      service = sharedService();
    }
    if (!service || !service->guiController()) return nullptr;
    return service->guiController()->suggestionWidget();
  });
}

// The part `made` names, or the end of the process when there is none.
template <class Part>
std::shared_ptr<Part> required(std::shared_ptr<Part> made, std::string_view part) {
  if (!made) exitForMissingPart(part);
  return made;
}

template <class Maker, class... Arguments>
auto makePart(const Maker& maker, std::string_view part, Arguments&&... arguments) {
  // Both an unset maker and a maker that returns null end the process, so the constructor never
  // stores a null part.
  if (!maker) exitForMissingPart(part);
  return required(maker(std::forward<Arguments>(arguments)...), part);
}

// Starts `action` without waiting: the key-event path must never block on it.
Task<void> runDetached(std::shared_ptr<EditorSuggestionActions> actions, bool accept) {
  // Nobody awaits this task, so a failure has to be logged here.
  try {
    if (accept) {
      co_await actions->acceptSuggestionInActiveEditor();
    } else {
      co_await actions->dismissSuggestion();
    }
  } catch (const std::exception& error) {
    Logger::service().error(error);
  }
}

Task<void> openWorkspace(std::filesystem::path fileURL) {
  try {
    co_await service::Workspace::findOrCreate(std::move(fileURL));
  } catch (const std::exception&) {
    // silent: the next document tries again, and commands on this one make its workspace on demand
  }
}

}  // namespace

std::shared_ptr<Service> Service::shared() {
  std::shared_ptr<Service> service;
  {
    std::lock_guard lock(sharedMutex);
    service = sharedService();
  }
  if (!service) exitForMissingPart("the process's Service");
  return service;
}

void Service::setShared(std::shared_ptr<Service> service) {
  std::lock_guard lock(sharedMutex);
  sharedService() = std::move(service);
  // Runs with sharedMutex held, and the locator locks it too, so installing must not call the
  // locator.
  installWidgetLocator();
}

std::shared_ptr<Service> Service::make(ServiceComponents components) {
  return std::shared_ptr<Service>(new Service(std::move(components)));
}

Service::Service(ServiceComponents components)
    : editorActions_(required(std::move(components.editorActions), "the service's EditorSuggestionActions")) {
  // Made before the shortcut manager, whose maker takes it.
  guiController_ = makePart(components.makeGUIController, "the service's GraphicalUserInterfaceController");
  realtimeSuggestionController_ =
      makePart(components.makeRealtimeSuggestionController, "the service's RealtimeSuggestionController");
  xcodeThemeController_ = makePart(components.makeXcodeThemeController, "the service's XcodeThemeController");
  toast = tarvix::toast(DependencyValues::current());
  globalShortcutManager_ =
      makePart(components.makeGlobalShortcutManager, "the service's GlobalShortcutManager", guiController_);

  KeyBindingManager::Callbacks callbacks;
  callbacks.shouldAccept = &Service::shouldAcceptSuggestion;
  // Captures the actions and not the service, so the key bindings do not keep the service alive.
  callbacks.accept = [actions = editorActions_] { spawn(sharedPool(), runDetached(actions, true)); };
  callbacks.expand = [] {
    auto& expanded = ExpandableSuggestionService::shared().isSuggestionExpanded();
    if (!expanded.get()) expanded.set(true);
  };
  callbacks.collapse = [] {
    auto& expanded = ExpandableSuggestionService::shared().isSuggestionExpanded();
    if (expanded.get()) expanded.set(false);
  };
  callbacks.dismiss = [actions = editorActions_] { spawn(sharedPool(), runDetached(actions, false)); };
  keyBindingManager_ =
      makePart(components.makeKeyBindingManager, "the service's KeyBindingManager", std::move(callbacks));
  scheduledCleaner_ = makePart(components.makeScheduledCleaner, "the service's ScheduledCleaner");
}

std::pair<bool, std::optional<std::string>> Service::shouldAcceptSuggestion(
    const std::filesystem::path& fileURL) {
  auto filespace = service::Workspace::lookUpFilespace(fileURL);
  if (!filespace) return {false, "No filespace"};
  if (filespace->hasCurrentSuggestion()) return {true, std::nullopt};
  // For /p/Main.swift the reason reads "No suggestion in Main.swift".
  return {false, "No suggestion in " + fileURL.filename().string()};
}

void Service::start() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // Checked before the parts start, so that none of them runs without a handler factory in place.
  if (!hasSuggestionCommandHandlerFactory()) exitForMissingPart("the suggestion command handler factory");
  realtimeSuggestionController_->start();
  globalShortcutManager_->start();
  keyBindingManager_->start();
  scheduledCleaner_->start();
  xcodeThemeController_->start();
  spawn(MainExecutor::shared(), followActiveDocument(shared_from_this()));
}

Task<void> Service::followActiveDocument(std::shared_ptr<Service> self) {
  auto inspector = XcodeInspector::shared();
  // Every distinct document but "/" (Xcode shows none) and no document at all.
  auto previous = std::make_shared<std::optional<std::optional<FileURL>>>();
  auto subscription = inspector->activeDocumentURL().subscribe(
      MainExecutor::shared(), [previous](const std::optional<FileURL>& url) {
        // The outer optional is empty until the first report, the inner one when there is no
        // document. For a.swift, a.swift, "/", a.swift the second is dropped, the third is only
        // remembered, and the fourth opens the workspace again.
        if (*previous && **previous == url) return;
        *previous = url;
        if (!url || url->empty() || *url == placeholderFileURL()) return;
        spawn(MainExecutor::shared(), openWorkspace(*url));
      });
  std::lock_guard lock(self->cancellableMutex_);
  // Stored so that the subscription outlives this task; its callback holds only previous, not the
  // service.
  self->cancellable_.push_back(std::move(subscription));
  co_return;
}

Task<void> Service::prepareForExit() {
  Logger::service().info("Prepare for exit.");
  // Stopped first, so that no further Tab or Esc starts an action while the suggestion services
  // are ending.
  keyBindingManager_->stopForExit();
  auto ending = scheduledCleaner_->terminateSuggestionServices();
  co_await std::move(ending);
}

}  // namespace tarvix
