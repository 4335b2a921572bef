// The widgets that draw one toast.
//
// `NotificationView` draws a message with a title as a card, 450 wide: a header row with the level
// symbol, the title, a flexible space and a close button; below it the content, a flexible space and,
// when the message has one, the action button (pressing it runs the action, then dismisses). A
// message without a title is drawn as `AutoDismissMessage`, one coloured line centred in the width on
// offer, with no symbol and no buttons even when the message carries a button.
//
// `onDismiss` is called from within the button's click: it must not delete the view at once (the
// toast panel removes views when the controller's list changes, which happens later).
#pragma once

#include "Toast/ToastController.h"

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QPushButton;
class QToolButton;

namespace tarvix {

/// The object names of the parts, for the panel's styling and for tests.
namespace toast_part {
inline constexpr char levelIcon[] = "levelIcon";
inline constexpr char title[] = "titleLabel";
inline constexpr char closeButton[] = "closeButton";
inline constexpr char content[] = "contentLabel";
inline constexpr char actionButton[] = "actionButton";
inline constexpr char autoDismissMessage[] = "autoDismissMessage";
}  // namespace toast_part

/// The header symbol of a card by level.
std::string levelSymbolName(ToastLevel level);

class AutoDismissMessage final : public QWidget {
 public:
  static constexpr int padding = 8;
  static constexpr int cornerRadius = 8;
  static constexpr int minimumLineWidth = 300;

  explicit AutoDismissMessage(ToastController::Message message, QWidget* parent = nullptr);
  const ToastController::Message& message() const { return message_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ToastController::Message message_;
};

class NotificationView final : public QWidget {
 public:
  static constexpr int cardWidth = 450;
  static constexpr int cornerRadius = 4;

  NotificationView(ToastController::Message message, std::function<void()> onDismiss,
                   QWidget* parent = nullptr);
  const ToastController::Message& message() const { return message_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildCard();
  void buildLine();
  void applyColors();
  void pressAction();

  ToastController::Message message_;
  std::function<void()> onDismiss_;
  QToolButton* closeButton_ = nullptr;
  QPushButton* actionButton_ = nullptr;
};

}  // namespace tarvix
