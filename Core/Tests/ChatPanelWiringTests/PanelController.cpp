/*
 * Builds a widget windows controller whose chat window is a Qt panel and whose chat back end makes
 * its services with the caller's function. The constructor fills one environment and moves it into
 * the controller; the other methods forward to that controller or read the service and provider
 * from it.
 */
#include "PanelController.h"

#include "ChatPanel/LiveChatPanelService.h"
#include "SuggestionWidget/SuggestionPanelContent/WidgetWindows.h"
#include "WebKit/QtWebView.h"

namespace tarvix::testing {

PanelController::PanelController(std::function<std::shared_ptr<ChatService>()> makeService) {
  auto windows = std::make_shared<QtWidgetWindowFactory>();
  // The cast from a page to QtWebView holds because the factory set beside it makes the pages.
  windows->chatPage = {std::make_shared<QtWebViewFactory>(),
                       [](const WebView& page) { return static_cast<const QtWebView&>(page).widget(); }};
  widget::SuggestionWidgetEnvironment environment;
  environment.windows = std::move(windows);
  environment.chat = liveChatBackEnd(std::move(makeService));
  environment.activateThisApp = [](double) {};
  environment.activatePreviousActiveXcode = [](double) {};
  environment.addTelemetryEvent = [](std::string, std::optional<std::string>) {};
  environment.isAccessibilityGranted = []() -> Task<bool> { co_return false; };
  environment.isXcodeFrontmost = [] { return false; };
  controller_ = widget::WidgetWindowsController::make(std::move(environment));
}

// The panel is closed before the controller's reference is dropped.
PanelController::~PanelController() {
  controller_->closeChatPanel();
}

void PanelController::open() {
  controller_->openChatPanel();
}
void PanelController::close() {
  controller_->closeChatPanel();
}
bool PanelController::isShown() const {
  return controller_->isChatPanelShown();
}

std::shared_ptr<ChatService> PanelController::service() const {
  // The result is null both when there is no chat service and when it is of another type.
  auto live = std::dynamic_pointer_cast<LiveChatPanelService>(controller_->chatService());
  return live ? live->service() : nullptr;
}

std::shared_ptr<ChatWebProvider> PanelController::provider() const {
  return controller_->chatWindowViewModel()->chat().get();
}

}  // namespace tarvix::testing
