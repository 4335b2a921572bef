// The widget's overlay windows as a person sees them on a real X display (XDisplay.h), grabbed from
// the screen over an editor, first without a compositing manager and then with one: the suggestion
// panel with its ghost text at the caret, the floating widget, the toast panel and the chat panel's
// window. Beside what each paints, every pixel is the editor's beneath it; once ordered out (Esc),
// the editor shows as it was. The first suggestion's hint, a window of its own, shows no corners
// of black and goes with its panel.
#include "AppKitWindows/PanelWindow.h"
#include "AppKitWindows/ScreenCompositing.h"
#include "ChatPanelViews/ChatWindowView.h"
#include "Preferences/AppStorage.h"
#include "SuggestionWidget/FeatureReducers/ToastPanel.h"
#include "SuggestionWidget/SuggestionPanelContent/AsyncCodeBlock.h"
#include "SuggestionWidget/SuggestionPanelContent/SuggestionPanelView.h"
#include "SuggestionWidget/SuggestionPanelContent/ToastPanelView.h"
#include "SuggestionWidget/SuggestionPanelContent/WidgetView.h"
#include "SuggestionWidget/WidgetLocation.h"
#include "SuggestionWidget/WidgetViewModel.h"
#include "Toast/ToastDependencies.h"
#include "WidgetTestCase.h"
#include "X11Testing/XDisplay.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using testing::EditorPicture;
using testing::XDisplay;

class X11OverlayTest : public WidgetTestCase {
 protected:
  X11OverlayTest() {
    editor.setWindowTitle("main.swift");
    editor.setGeometry(40, 40, 900, 600);
    editor.show();
    EXPECT_TRUE(
        testing::settleUntil([&] { return XDisplay::server().isMapped(xcb_window_t(editor.winId())); }));
    testing::settleFor(std::chrono::milliseconds(200));
    // The first suggestion's hint is a tool tip of its own, not one of these windows.
    AppStorage<bool>(&UserDefaultPreferenceKeys::completionHintShown).set(true);
    makeStore();
  }
  ~X11OverlayTest() override {
    if (XDisplay::server().hasCompositingManager()) XDisplay::stopCompositingManager();
    toastStore.reset();
    clock->advance(ToastController::shortToastDisplayTime);
    settle();
  }

  void makeStore() {
    DependencyValues values;
    setToastController(values, toasts);
    toastStore = ToastPanel::PanelStore::make(ToastPanel::State(), ToastPanel(values));
    toastStore->send(ToastPanel::Action::start());
    settle();
  }

  struct Overlay {
    const char* name;
    std::function<QWidget*()> makeView;
    QRect frame;  // Qt coordinates on the root window
  };

  // Where the widget puts the suggestion panel for the editor's caret (the editor and the caret as
  // the Accessibility layer reports them: from the top of the screen, y downwards).
  PanelLocation panelLocation() const {
    const QPoint caret = editor.mapToGlobal(EditorPicture::caret);
    const QPoint editorOrigin = editor.mapToGlobal(QPoint(0, 0));
    const CGRect editorFrame{{double(editorOrigin.x()), double(editorOrigin.y())},
                             {double(editor.width()), double(editor.height())}};
    const Screen screen{{{0, 0}, {double(XDisplay::screenWidth), double(XDisplay::screenHeight)}},
                        {{0, 0}, {double(XDisplay::screenWidth), double(XDisplay::screenHeight)}}};
    const CGRect caretRect{{double(caret.x()), double(caret.y() - 14)}, {2, 16}};
    return caretPanelLocation(editorFrame, screen, caretRect).value();
  }

  static QRect onScreen(const CGRect& frame) {
    return QRect(int(frame.origin.x), int(XDisplay::screenHeight - frame.maxY()), int(frame.size.width),
                 int(frame.size.height));
  }

  std::vector<Overlay> overlays() {
    const QPoint caret = editor.mapToGlobal(EditorPicture::caret);
    const PanelLocation panel = panelLocation();
    return {
        {"suggestion panel",
         [this, panel] {
           auto provider = std::make_shared<SuggestionProvider>(
               "eter = Greeter(name: \"Tarvix\")\nprint(greeter)", "let gre", "swift", 3, 1, 0);
           panelModel->content().set(SuggestionPanelViewModel::Content::suggestion(provider));
           panelModel->firstLineIndent().set(panel.firstLineIndent.value_or(0));
           panelModel->lineHeight().set(panel.lineHeight.value_or(0));
           return new SuggestionPanelView(panelModel);
         },
         onScreen(panel.frame)},
        {"floating widget",
         [this] {
           return new WidgetView(widgetModel, panelModel, chatModel, WidgetActions(), [] { return true; });
         },
         QRect(caret.x() + 300, caret.y() - 100, 30, 30)},
        {"toast panel",
         [this] {
           toasts->toastPersistent("Tarvix", "The agent is **ready**.", ToastLevel::info);
           settle();
           return new ToastPanelView(toastStore);
         },
         QRect(caret.x() - 100, caret.y() + 60, 420, 300)},
        {"chat panel", [this] { return new ChatWindowView(chatModel, {}); },
         QRect(caret.x() + 350, caret.y() - 150, 360, 420)},
    };
  }

  static CGRect screenFrame(const QRect& rect) {
    return CGRect{{double(rect.x()), double(XDisplay::screenHeight - rect.y() - rect.height())},
                  {double(rect.width()), double(rect.height())}};
  }

  // The overlay's view in a floating panel window at its frame, ordered front.
  std::unique_ptr<PanelWindow> show(const Overlay& overlay) {
    auto window = std::make_unique<PanelWindow>();
    window->setContentView(overlay.makeView());
    window->setLevel(WindowLevel::floating);
    window->setFrame(screenFrame(overlay.frame));
    window->orderFront();
    settle();
    return window;
  }

  // Each overlay over the editor, then ordered out again.
  void expectEveryOverlayOverTheEditor(bool composited) {
    for (const auto& overlay : overlays()) {
      SCOPED_TRACE(std::string(overlay.name) + (composited ? ", composited" : ", not composited"));
      const QImage beneath = XDisplay::grabScreen();
      auto window = show(overlay);
      EXPECT_EQ(testing::awaitShownOver(*window->widget(), beneath, composited), "");
      if (std::string(overlay.name) == "suggestion panel") expectGhostTextAtTheCaret(*window);
      const QRect placed =
          XDisplay::server().placement(xcb_window_t(window->widget()->winId())).value_or(QRect());
      window->orderOut();
      EXPECT_EQ(testing::awaitScreenIs(placed, beneath), "");
    }
  }

  // The first line of the suggestion starts at the caret and is drawn there on the screen.
  void expectGhostTextAtTheCaret(PanelWindow& window) {
    auto* line = window.contentView()->findChild<QWidget*>("firstLineText");
    ASSERT_NE(line, nullptr);
    const QPoint caret = editor.mapToGlobal(EditorPicture::caret);
    const QRect lineOnScreen(line->mapToGlobal(QPoint(0, 0)), line->size());
    EXPECT_NEAR(lineOnScreen.left(), caret.x(), 12) << "the ghost text starts at the caret";
    EXPECT_TRUE(lineOnScreen.top() <= caret.y() && caret.y() - 14 <= lineOnScreen.bottom())
        << "on the caret's line: " << lineOnScreen.top() << "-" << lineOnScreen.bottom() << " caret "
        << caret.y();
    const QImage shown = XDisplay::server().grab(lineOnScreen);
    const QImage editorThere =
        editor.grab(QRect(editor.mapFromGlobal(lineOnScreen.topLeft()), lineOnScreen.size()))
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    EXPECT_NE(shown, editorThere) << "the card covers the editor where the ghost text is";
  }

  EditorPicture editor;
  std::shared_ptr<ToastController> toasts = ToastController::make();
  std::shared_ptr<ToastPanel::PanelStore> toastStore;
  std::shared_ptr<WidgetViewModel> widgetModel = WidgetViewModel::make(true);
  std::shared_ptr<SuggestionPanelViewModel> panelModel =
      std::make_shared<SuggestionPanelViewModel>(std::nullopt, true, ColorScheme::light);
  std::shared_ptr<ChatWindowViewModel> chatModel =
      std::make_shared<ChatWindowViewModel>(nullptr, ColorScheme::light);
};

TEST_F(X11OverlayTest, EveryOverlayShowsOnlyWhatItPaintsWithAndWithoutACompositingManager) {
  ASSERT_FALSE(XDisplay::server().hasCompositingManager());
  expectEveryOverlayOverTheEditor(false);
  XDisplay::startCompositingManager();
  ASSERT_TRUE(testing::settleUntil([] { return ScreenCompositing::shared().isActive(); }));
  expectEveryOverlayOverTheEditor(true);
}

TEST_F(X11OverlayTest, TheFirstSuggestionsHintShowsNoBlackCornersAndGoesWithItsPanel) {
  AppStorage<bool>(&UserDefaultPreferenceKeys::completionHintShown).set(false);
  const QImage beneath = XDisplay::grabScreen();
  auto window = show(overlays().front());
  auto* block = dynamic_cast<AsyncCodeBlock*>(window->contentView()->findChild<QWidget*>("AsyncCodeBlock"));
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(testing::settleUntil([&] {
    settle();
    return block->hintPopover() && block->hintPopover()->isVisible();
  })) << "the first suggestion shows its hint";
  QWidget& hint = *block->hintPopover();
  const QRect hintOnScreen(hint.mapToGlobal(QPoint(0, 0)), hint.size());
  const QRect middle(hintOnScreen.center(), QSize(1, 1));
  EXPECT_TRUE(testing::settleUntil([&] { return XDisplay::server().grab(middle) != beneath.copy(middle); }))
      << "the hint shows at " << hintOnScreen.x() << "," << hintOnScreen.y() << " "
      << XDisplay::server().isMapped(xcb_window_t(hint.winId()));
  // Its rounded corners let the editor show through; its middle is the hint's own.
  const QRect corner(hintOnScreen.topLeft(), QSize(2, 2));
  std::string failures = testing::awaitScreenIs(corner, beneath);
  EXPECT_EQ(failures, "") << "the hint's corner is the editor's";

  window->orderOut();
  EXPECT_TRUE(testing::settleUntil([&] { return !hint.isVisible(); })) << "the hint goes with its panel";
  EXPECT_EQ(testing::awaitScreenIs(hintOnScreen, beneath), "");
}

}  // namespace
}  // namespace tarvix
