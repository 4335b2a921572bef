// The toast widgets, built and drawn offscreen: which parts each kind of toast has, what its buttons
// do, its colours, and PNG snapshots written beside the test for a person to look at.
#include "ToastViews/ToastViews.h"

#include "QtTesting/QtTestApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QToolButton>

#include <filesystem>
#include <iostream>

namespace tarvix {
namespace {

using Message = ToastController::Message;

// Has a title, which is what makes the view draw the full card, and content rendered from
// Markdown.
Message card(ToastLevel level, std::optional<ToastButton> button,
             std::string content = "The **extension** is off.") {
  return Message("CARD", level, std::nullopt, "Extension disabled", DisplayText::markdown(std::move(content)),
                 std::move(button));
}

// Has no title and so gets the one-line form. The stars in its verbatim text show whether
// something wrongly reads it as Markdown.
Message line(ToastLevel level, std::optional<ToastButton> button = std::nullopt) {
  return Message("LINE", level, std::nullopt, std::nullopt, DisplayText::verbatim("Indexing **finished**"),
                 std::move(button));
}

// The named parts found below `view`, in a fixed order.
std::vector<std::string> partsOf(const QWidget& view) {
  std::vector<std::string> parts;
  for (const char* name : {toast_part::levelIcon, toast_part::title, toast_part::closeButton,
                           toast_part::content, toast_part::actionButton, toast_part::autoDismissMessage}) {
    // The search covers all levels below the view, and a name is added once per widget found, so a
    // part built twice appears twice and fails the comparison.
    auto found = view.findChildren<QWidget*>(name);
    for (std::size_t i = 0; i < static_cast<std::size_t>(found.size()); ++i) parts.push_back(name);
  }
  return parts;
}

// Lays the view out (at its preferred size unless the test sized it), draws it and writes it beside
// the test as <name>.png; returns the image.
QImage snapshot(QWidget& view, const std::string& name) {
  // Fonts and styles are applied first, because the preferred size measured next depends on them.
  view.ensurePolished();
  // Qt sets this attribute when a widget is resized explicitly. A width chosen by the test is
  // therefore kept.
  if (!view.testAttribute(Qt::WA_Resized)) view.adjustSize();
  // Puts the children in their final places now, as tests also read their geometry after the
  // snapshot.
  view.layout()->activate();
  QImage image = view.grab().toImage();
  auto folder = std::filesystem::current_path() / "ToastViewsSnapshots";
  std::filesystem::create_directories(folder);
  auto path = folder / (name + ".png");
  EXPECT_TRUE(image.save(QString::fromStdString(path.string()))) << path;
  std::cout << "snapshot: " << path.string() << std::endl;
  return image;
}

// Looks for the object name and the widget type together, so a part of the right name but another
// type counts as missing.
template <class Widget>
Widget* part(const QWidget& view, const char* name) {
  auto* found = view.findChild<Widget*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

TEST(NotificationView, ATitledToastWithAButtonHasEveryPartOfTheCard) {
  NotificationView view(card(ToastLevel::warning, ToastButton{"Enable", [] {}}), [] {});
  EXPECT_EQ(partsOf(view),
            (std::vector<std::string>{toast_part::levelIcon, toast_part::title, toast_part::closeButton,
                                      toast_part::content, toast_part::actionButton}));
  EXPECT_EQ(view.width(), NotificationView::cardWidth);
  EXPECT_EQ(part<QLabel>(view, toast_part::title)->text(), "Extension disabled");
  EXPECT_EQ(part<QPushButton>(view, toast_part::actionButton)->text(), "Enable");
  EXPECT_EQ(part<QToolButton>(view, toast_part::closeButton)->property("symbolName").toString(), "xmark");
  EXPECT_EQ(part<QToolButton>(view, toast_part::closeButton)->property("tint").value<QColor>(),
            namedColor("ToastDismissButtonColor"));
  auto* content = part<QLabel>(view, toast_part::content);
  EXPECT_EQ(content->textFormat(), Qt::RichText);
  EXPECT_TRUE(content->text().contains("<strong>extension</strong>"));

  auto image = snapshot(view, "titled-with-button");
  EXPECT_EQ(image.width(), NotificationView::cardWidth);
  // Four pixels above the bottom edge, halfway across, lies inside the stroke and below the
  // content. Row 0 in the same column is the stroke itself. Both assume one image pixel per layout
  // unit, which the width check above confirms.
  EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() - 4), namedColor("ToastBackgroundColor"))
      << "the card is filled with its background colour";
  EXPECT_EQ(image.pixelColor(image.width() / 2, 0), namedColor("ToastStrokeColor")) << "and stroked";
}

TEST(NotificationView, ATitledToastWithoutAButtonShowsTheBodyRowWithoutAnActionButton) {
  NotificationView view(card(ToastLevel::info, std::nullopt), [] {});
  EXPECT_EQ(partsOf(view), (std::vector<std::string>{toast_part::levelIcon, toast_part::title,
                                                     toast_part::closeButton, toast_part::content}));
  snapshot(view, "titled-without-button");
}

// The missing title decides the form. The button is ignored, not turned into a card.
TEST(NotificationView, AnUntitledToastIsOneLineWithoutIconOrButtonsEvenWhenItCarriesAButton) {
  NotificationView view(line(ToastLevel::error, ToastButton{"Ignored", [] {}}), [] {});
  EXPECT_EQ(partsOf(view), (std::vector<std::string>{toast_part::content, toast_part::autoDismissMessage}));
  // Searches by type, so it would also find a button that carries none of the part names.
  EXPECT_TRUE(view.findChildren<QAbstractButton*>().isEmpty());
  auto* content = part<QLabel>(view, toast_part::content);
  EXPECT_EQ(content->textFormat(), Qt::PlainText);
  EXPECT_EQ(content->text(), "Indexing **finished**") << "shown verbatim";
  EXPECT_EQ(content->palette().color(QPalette::WindowText), QColor(Qt::white));

  // Wider than the message needs, so that the centring can be seen; the snapshot keeps this size
  // because it was set explicitly.
  view.resize(600, view.sizeHint().height());
  auto image = snapshot(view, "untitled");
  auto* message = part<AutoDismissMessage>(view, toast_part::autoDismissMessage);
  EXPECT_GE(message->width(), AutoDismissMessage::minimumLineWidth);
  EXPECT_EQ(message->geometry().center().x(), view.rect().center().x()) << "centred in the width on offer";
  // One corner radius in from the left edge gets past the rounded corner, and at half height the
  // pixel shows the bare fill, ahead of the centred text.
  auto left = message->geometry().left() + AutoDismissMessage::cornerRadius;
  EXPECT_EQ(image.pixelColor(left, image.height() / 2), levelColor(ToastLevel::error));
}

// Both callbacks write to one list, so it shows the order as well as the calls: the action has to
// run before the toast is dismissed.
TEST(NotificationView, PressingTheActionRunsItAndThenDismisses) {
  std::vector<std::string> events;
  NotificationView view(card(ToastLevel::danger, ToastButton{"Restart", [&] { events.push_back("action"); }}),
                        [&] { events.push_back("dismiss"); });
  part<QPushButton>(view, toast_part::actionButton)->click();
  EXPECT_EQ(events, (std::vector<std::string>{"action", "dismiss"}));
}

// The card does have an action here, so its absence from the list shows that closing leaves it
// alone.
TEST(NotificationView, PressingCloseOnlyDismisses) {
  std::vector<std::string> events;
  NotificationView view(card(ToastLevel::danger, ToastButton{"Restart", [&] { events.push_back("action"); }}),
                        [&] { events.push_back("dismiss"); });
  part<QToolButton>(view, toast_part::closeButton)->click();
  EXPECT_EQ(events, (std::vector<std::string>{"dismiss"}));
}

TEST(NotificationView, TheHeaderSymbolAndItsTintFollowTheLevel) {
  struct Case {
    ToastLevel level;
    const char* symbol;
    QColor tint;
  };
  // Neither symbol nor tint identifies a level by itself: warning and danger share the symbol and
  // differ in tint, while danger and error share the tint and differ in symbol.
  for (const auto& c :
       std::vector<Case>{{ToastLevel::info, "exclamationmark.triangle.fill", accentColor()},
                         {ToastLevel::warning, "exclamationmark.circle.fill", systemOrangeColor()},
                         {ToastLevel::danger, "exclamationmark.circle.fill", systemRedColor()},
                         {ToastLevel::error, "xmark.circle.fill", systemRedColor()}}) {
    NotificationView view(card(c.level, std::nullopt), [] {});
    auto* icon = part<SymbolView>(view, toast_part::levelIcon);
    EXPECT_EQ(icon->symbolName(), c.symbol);
    EXPECT_EQ(icon->tint(), c.tint);
    // The level's number keeps the file names apart; with the symbol alone, danger would overwrite
    // the picture of warning.
    snapshot(view, std::string("level-") + c.symbol + "-" + std::to_string(static_cast<int>(c.level)));
  }
}

TEST(ToastColors, TheFourNamedColoursHaveALightAndADarkValue) {
  for (const char* name :
       {"ToastBackgroundColor", "ToastStrokeColor", "ToastActionButtonColor", "ToastDismissButtonColor"}) {
    EXPECT_TRUE(namedColor(name, Appearance::light).isValid()) << name;
    EXPECT_NE(namedColor(name, Appearance::light), namedColor(name, Appearance::dark)) << name;
  }
  // Guards against the two values being swapped, which the inequality above would not notice.
  EXPECT_LT(namedColor("ToastBackgroundColor", Appearance::dark).lightness(),
            namedColor("ToastBackgroundColor", Appearance::light).lightness());
  EXPECT_THROW(namedColor("NoSuchColor"), std::invalid_argument);
  // System colours have functions of their own, such as systemRedColor, and cannot be reached by
  // name here.
  EXPECT_THROW(namedColor("systemRed"), std::invalid_argument);
}

TEST(SymbolView, OnlyTheSymbolsDrawnHereAreAccepted) {
  // An unknown symbol fails when the view is built rather than leaving an empty space on screen.
  EXPECT_THROW(SymbolView("folder.badge.plus", Qt::black), std::invalid_argument);
  auto pixmap = symbolPixmap("xmark.circle.fill", Qt::red, 16);
  // In a 16-pixel square the centre is at 8, so this pixel is about 5.5 from it, inside the disc
  // and above the cross. The corner pixel is more than 10 away, beyond a radius of 8.
  EXPECT_EQ(pixmap.toImage().pixelColor(8, 2), QColor(Qt::red)) << "the filled circle";
  EXPECT_EQ(pixmap.toImage().pixelColor(0, 0).alpha(), 0) << "outside it, nothing";
}

TEST(ToastEnvironment, AWidgetTreeHandsItsToastFunctionDown) {
  std::vector<std::string> raised;
  // Even without a widget the lookup returns something callable, so callers need no check before
  // raising a toast.
  EXPECT_NO_THROW(toastEnvironment(nullptr)("nobody listens", ToastLevel::info));
  QWidget root;
  auto* child = new QWidget(&root);
  setToastEnvironment(&root, [&](std::string content, ToastLevel) { raised.push_back(content); });
  // The child has no function of its own and finds the one set on its parent.
  toastEnvironment(child)("from the child", ToastLevel::info);
  EXPECT_EQ(raised, (std::vector<std::string>{"from the child"}));

  // The default serves widgets with no function set on them or above them, as with the separate
  // window below.
  ToastKey::setDefaultValue([&](std::string content, ToastLevel) { raised.push_back("default " + content); });
  QWidget elsewhere;
  toastEnvironment (&elsewhere)("x", ToastLevel::info);
  // Brings back the silent default. It also removes a function that refers to the local list,
  // which must not outlive this test.
  ToastKey::setDefaultValue(nullptr);
  EXPECT_NO_THROW(toastEnvironment(&elsewhere)("dropped", ToastLevel::info));
  EXPECT_EQ(raised, (std::vector<std::string>{"from the child", "default x"}));
}

}  // namespace
}  // namespace tarvix
