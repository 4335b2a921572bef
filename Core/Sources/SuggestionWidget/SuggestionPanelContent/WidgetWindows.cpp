/*
 * Builds the Qt window for each role the widget controller asks for and fills it with that role's
 * view. makeWindow creates a panel window from the caller's options, and the switch hands the view
 * the controller's own shared models or toast store, so views and controller work on the same
 * state. The floating widget also gets callbacks that lead back into the controller.
 */
#include "SuggestionWidget/SuggestionPanelContent/WidgetWindows.h"

#include "AppKitWindows/PanelWindow.h"
#include "SuggestionWidget/SuggestionPanelContent/SuggestionPanelView.h"
#include "SuggestionWidget/SuggestionPanelContent/ToastPanelView.h"
#include "SuggestionWidget/SuggestionPanelContent/WidgetView.h"

namespace tarvix {

namespace {

// The view's actions hold the controller weakly: they do nothing once it is gone.
WidgetActions actionsOf(widget::WidgetWindowsController& controller) {
  // shared_from_this needs a controller already owned by a shared_ptr; called from its
  // constructor, it would throw std::bad_weak_ptr.
  std::weak_ptr<widget::WidgetWindowsController> weak = controller.shared_from_this();
  WidgetActions actions;
  actions.onOpenChatClicked = [weak] {
    if (auto strong = weak.lock()) strong->openChatPanel();
  };
  actions.onTriggerSuggestionClicked = [weak] {
    if (auto strong = weak.lock()) strong->onTriggerSuggestionClicked();
  };
  actions.onAcceptSuggestionClicked = [weak] {
    if (auto strong = weak.lock()) strong->onAcceptSuggestionClicked();
  };
  actions.onCustomCommandClicked = [weak](const CustomCommand& command) {
    if (auto strong = weak.lock()) strong->onCustomCommandClicked(command);
  };
  // This copies the callback assigned above, so onOpenChatClicked must be set first, or a click
  // would get an empty function.
  actions.onClick = actions.onOpenChatClicked;
  return actions;
}

}  // namespace

std::shared_ptr<Window> QtWidgetWindowFactory::makeWindow(widget::WidgetWindowRole role,
                                                          const WindowOptions& options,
                                                          widget::WidgetWindowsController& controller) {
  auto window = std::make_shared<PanelWindow>(options);
  switch (role) {
    case widget::WidgetWindowRole::fullscreenDetector:
      break;  // never shown: it has nothing to draw
    case widget::WidgetWindowRole::widget:
      window->setContentView(new WidgetView(controller.widgetViewModel(),
                                            controller.suggestionPanelViewModel(),
                                            controller.chatWindowViewModel(), actionsOf(controller),
                                            controller.environment().isXcodeFrontmost));
      break;
    case widget::WidgetWindowRole::suggestionPanel:
      window->setContentView(new SuggestionPanelView(controller.suggestionPanelViewModel()));
      break;
    case widget::WidgetWindowRole::toast:
      window->setContentView(new ToastPanelView(controller.toastStore()));
      break;
    case widget::WidgetWindowRole::chat:
      // chatPage is read at this moment, so it has to be set on the factory before the chat window
      // is first used.
      window->setContentView(new ChatWindowView(controller.chatWindowViewModel(), chatPage));
      break;
  }
  return window;
}

}  // namespace tarvix
