// The widget controller with the product's chat back end over the chat services `makeService`
// makes, its chat window a Qt panel holding the chat page. (Kept out of line: the Xcode model's
// headers, which the controller's bring, and the chat service's cannot meet in one file.)
#pragma once

#include <functional>
#include <memory>

namespace tarvix {
class ChatService;
class ChatWebProvider;
namespace widget {
class WidgetWindowsController;
}
}  // namespace tarvix

namespace tarvix::testing {

class PanelController {
 public:
  explicit PanelController(std::function<std::shared_ptr<ChatService>()> makeService);
  ~PanelController();
  PanelController(const PanelController&) = delete;
  PanelController& operator=(const PanelController&) = delete;

  void open();
  void close();
  bool isShown() const;
  /// The chat service the open panel runs on; none once closed.
  std::shared_ptr<ChatService> service() const;
  /// The open page's provider.
  std::shared_ptr<ChatWebProvider> provider() const;

 private:
  std::shared_ptr<widget::WidgetWindowsController> controller_;
};

}  // namespace tarvix::testing
