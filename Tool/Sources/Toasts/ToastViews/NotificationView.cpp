// Building and painting the toast card and the coloured line.
#include "ToastViews/NotificationView.h"

#include "ToastViews/SymbolView.h"
#include "ToastViews/ToastColors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarvix {
namespace {

// Builds either a card or a single line from one message, and the presence of a title makes that
// choice once, in the constructor. Later calls test the title again, because the card's child
// pointers stay null in the line form. Label text and button wiring are fixed while building,
// whereas the dismiss icon and the action button's style are set by `applyColors`, which runs at
// the end of building and again after palette changes. Backgrounds look their colours up on each
// paint. A click ends in `onDismiss_`, and the view never removes itself.
constexpr char dismissSymbol[] = "xmark";

QLabel* makeTextLabel(const DisplayText& text, const char* objectName, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  // The format is set explicitly because a QLabel otherwise guesses from the text. Plain content
  // such as "<b>" must appear literally and not as markup.
  if (text.format() == DisplayText::Format::rich) {
    label->setTextFormat(Qt::RichText);
    label->setText(QString::fromStdString(text.html()));
  } else {
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(text.text()));
  }
  return label;
}

// The outline of the card and of the line (Qt has no continuous corners: circular ones stand in).
QPainterPath roundedOutline(const QRectF& bounds, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(bounds, radius, radius);
  return path;
}

}  // namespace

std::string levelSymbolName(ToastLevel level) {
  // There is no default label, so a compiler can warn when a level is added. `error` leaves the
  // switch and shares the final return, which also covers a value outside the enum.
  switch (level) {
    case ToastLevel::info:
      return "exclamationmark.triangle.fill";
    case ToastLevel::warning:
    case ToastLevel::danger:
      return "exclamationmark.circle.fill";
    case ToastLevel::error:
      break;
  }
  return "xmark.circle.fill";
}

// MARK: AutoDismissMessage

AutoDismissMessage::AutoDismissMessage(ToastController::Message message, QWidget* parent)
    : QWidget(parent), message_(std::move(message)) {
  setObjectName(toast_part::autoDismissMessage);
  setMinimumWidth(minimumLineWidth);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(padding, padding, padding, padding);
  auto* content = makeTextLabel(message_.content, toast_part::content, this);
  // The palette is copied, changed and set back, since a widget's palette can't be edited in
  // place. The text is white in both appearances because it lies on the level colour.
  QPalette palette = content->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  content->setPalette(palette);
  layout->addWidget(content);
}

void AutoDismissMessage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(roundedOutline(rect(), cornerRadius), levelColor(message_.level, appearanceOf(this)));
}

// MARK: NotificationView

NotificationView::NotificationView(ToastController::Message message, std::function<void()> onDismiss,
                                   QWidget* parent)
    : QWidget(parent), message_(std::move(message)), onDismiss_(std::move(onDismiss)) {
  // Only the presence of a title counts: one that is present but empty still gives a card.
  if (message_.title) {
    buildCard();
  } else {
    buildLine();
  }
}

void NotificationView::buildLine() {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The alignment keeps the line at its preferred width in the middle; without it the layout would
  // stretch the line across the whole view.
  layout->addWidget(new AutoDismissMessage(message_, this), 0, Qt::AlignHCenter);
}

void NotificationView::buildCard() {
  setFixedWidth(cardWidth);
  auto* card = new QVBoxLayout(this);
  card->setSpacing(8);
  card->setContentsMargins(12, 16, 12, 16);
  card->setAlignment(Qt::AlignTop | Qt::AlignLeft);

  auto* header = new QHBoxLayout();
  header->setSpacing(4);
  auto* icon =
      new SymbolView(levelSymbolName(message_.level), levelColor(message_.level, appearanceOf(this)), this);
  icon->setObjectName(toast_part::levelIcon);
  header->addWidget(icon, 0, Qt::AlignVCenter);
  auto* title = new QLabel(QString::fromStdString(*message_.title), this);
  title->setObjectName(toast_part::title);
  // Keeps any markup in a title visible as typed.
  title->setTextFormat(Qt::PlainText);
  header->addWidget(title, 0, Qt::AlignVCenter);
  header->addStretch(1);
  closeButton_ = new QToolButton(this);
  closeButton_->setObjectName(toast_part::closeButton);
  closeButton_->setAutoRaise(true);
  closeButton_->setProperty("symbolName", dismissSymbol);
  // `onDismiss_` is called without a test, so the view must be given a non-empty function; calling
  // an empty std::function throws. Passing `this` as context ends the connection when the view is
  // destroyed.
  connect(closeButton_, &QToolButton::clicked, this, [this] { onDismiss_(); });
  header->addWidget(closeButton_, 0, Qt::AlignVCenter);
  card->addLayout(header);

  auto* body = new QHBoxLayout();
  body->setSpacing(1);
  body->addWidget(makeTextLabel(message_.content, toast_part::content, this), 1, Qt::AlignBottom);
  body->addStretch(0);
  // Without a button `actionButton_` stays null, which `applyColors` tests for.
  if (message_.button) {
    actionButton_ = new QPushButton(QString::fromStdString(message_.button->title), this);
    actionButton_->setObjectName(toast_part::actionButton);
    actionButton_->setFlat(true);
    connect(actionButton_, &QPushButton::clicked, this, [this] { pressAction(); });
    body->addWidget(actionButton_, 0, Qt::AlignBottom);
  }
  card->addLayout(body);
  // Must come after the buttons are made, because `applyColors` uses `closeButton_` without a null
  // test.
  applyColors();
}

void NotificationView::applyColors() {
  // `changeEvent` calls this for the line form too, where `closeButton_` is null.
  if (!message_.title) return;
  auto dismissColor = namedColor("ToastDismissButtonColor", appearanceOf(this));
  // The pixmap is rendered for the screen's pixel ratio to stay sharp: at ratio 2 the 16-unit icon
  // has 32 by 32 pixels.
  closeButton_->setIcon(
      QIcon(symbolPixmap(dismissSymbol, dismissColor, SymbolView::defaultSize, devicePixelRatioF())));
  closeButton_->setProperty("tint", dismissColor);
  if (actionButton_) {
    // HexArgb writes alpha first, a form Qt style sheets accept: the light value 0xFFE3E3E8
    // becomes "#ffe3e3e8".
    actionButton_->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; border: none; "
                       "border-radius: 5px; padding: 3px 7px; }")
            .arg(namedColor("ToastActionButtonColor", appearanceOf(this)).name(QColor::HexArgb)));
  }
}

// Connected only when the message has a button, so the button is read without a test. Its action
// may be empty, and then the press just dismisses. An action that throws leaves the toast
// undismissed.
void NotificationView::pressAction() {
  if (message_.button->action) message_.button->action();
  onDismiss_();
}

void NotificationView::paintEvent(QPaintEvent*) {
  if (!message_.title) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in, so that the 1-pixel stroke falls inside the widget.
  auto outline = roundedOutline(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius);
  // For a card 450 wide the outline runs from 0.5 to 449.5, and its stroke covers 0 to 450. The
  // fill goes first, or it would hide the inner half of the stroke.
  painter.fillPath(outline, namedColor("ToastBackgroundColor", appearanceOf(this)));
  painter.strokePath(outline, QPen(namedColor("ToastStrokeColor", appearanceOf(this)), 1));
}

void NotificationView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
    applyColors();
  QWidget::changeEvent(event);
}

}  // namespace tarvix
