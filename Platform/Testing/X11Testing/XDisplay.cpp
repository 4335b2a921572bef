/*
 * Brings up a private X display with a QApplication on it, and checks windows by comparing grabs
 * of the root window with pictures painted offscreen. The environment is registered during static
 * initialisation, so gtest's SetUp has the display ready before the first test, and the static
 * helpers reach it through `instance`. Server, window manager and compositor work asynchronously;
 * the await functions therefore repeat grab and comparison through settleUntil, which also lets Qt
 * paint between tries.
 */
#include "X11Testing/XDisplay.h"

#include "CommonTesting/Eventually.h"

#include <QPainter>
#include <QWidget>

#include <cstdlib>
#include <filesystem>

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

// Every program that links the display gets it.
const bool installed = (XDisplay::install(), true);

}  // namespace

// Runs before main, through the initialiser of `installed`. gtest takes ownership of the
// environment and deletes it, so `instance` is a plain pointer that must not be deleted here. The
// static helpers need SetUp to have succeeded as well, since the display is made there.
void XDisplay::install() {
  auto* environment = new XDisplay();
  instance = environment;
  ::testing::AddGlobalTestEnvironment(environment);
}

void XDisplay::SetUp() {
  MainExecutor::shared()->bindToCurrentThread();
  ASSERT_TRUE(std::filesystem::exists(XvfbDisplay::compositingManagerProgram))
      << XvfbDisplay::compositingManagerProgram << " is missing: run scripts/setup";
  try {
    // Must come before the QApplication: the constructor puts the new display's name into DISPLAY,
    // which Qt's xcb platform reads when it connects.
    display_ = std::make_unique<XvfbDisplay>(screenWidth, screenHeight);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  // Overwrites the offscreen platform set for the tests, which would never put a window on the X
  // server.
  setenv("QT_QPA_PLATFORM", "xcb", 1);

  // QApplication keeps references to argc and argv, so they have to outlive this function.
  static int argc = 1;
  static char name[] = "tarvix-x11-tests";
  static char* argv[] = {name, nullptr};
  app_ = std::make_unique<QApplication>(argc, argv);
}

void XDisplay::TearDown() {
  // Qt closes its connection before the server goes away; a lost X connection would otherwise end
  // the test program.
  app_.reset();
  display_.reset();
}

void XDisplay::startCompositingManager() {
  // A failed ASSERT returns from this function alone; the calling test goes on unless it checks
  // for the failure itself.
  ASSERT_TRUE(instance->display_->startCompositingManager()) << "a compositing manager runs already";
  ASSERT_TRUE(settleUntil([] { return server().hasCompositingManager(); })) << "xcompmgr did not start";
}

void XDisplay::stopCompositingManager() {
  instance->display_->stopCompositingManager();
  ASSERT_TRUE(settleUntil([] { return !server().hasCompositingManager(); })) << "xcompmgr did not stop";
}

bool settleUntil(const std::function<bool()>& done) {
  return eventually(
      [&] {
        // Events are handled before the condition is asked, so each answer takes in what Qt has
        // already received.
        QApplication::processEvents();
        return done();
      },
      10s, 10ms);
}

void settleFor(std::chrono::milliseconds duration) {
  eventually(
      [] {
        QApplication::processEvents();
        // Never true, so the wait lasts its full duration.
        return false;
      },
      duration, 10ms);
}

void EditorPicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  for (int y = 0; y < height(); y += 20) {
    // The hue moves by 140 degrees a row and wraps at 360: y = 0, 20, 40, 60 give 0, 140, 280, 60.
    // Neighbouring rows thus differ clearly, and a picture shifted by a row does not match.
    painter.fillRect(0, y, width(), 20, QColor::fromHsv((y * 7) % 360, 60, 250));
    painter.setPen(QColor(40, 40, 120));
    painter.drawText(8, y + 15, QString("let line%1 = Greeter(name: \"Tarvix\")").arg(y / 20));
  }
  painter.fillRect(caret.x(), caret.y() - 14, 2, 16, Qt::black);
}

QImage renderedContent(QWidget& window) {
  QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Child by child: the window itself would be rendered through the shape it may have.
  for (auto* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // isVisibleTo holds for a child that would show if the window did, so the window need not be
    // on the screen yet. Children that are windows themselves are left out, as they have a place
    // of their own on the screen.
    if (child->isVisibleTo(&window) && !child->isWindow())
      child->render(&painter, child->pos(), QRegion(), QWidget::DrawChildren);
  }
  return image;
}

std::string compareScreen(const QImage& screen, const QImage& beneath, const QImage& content, bool blended) {
  // Sizes are checked first because the loops read the three pictures at the same coordinates.
  if (screen.size() != content.size() || beneath.size() != content.size())
    return "the pictures differ in size";
  std::string failures;
  int count = 0;
  for (int y = 0; y < content.height(); ++y) {
    for (int x = 0; x < content.width(); ++x) {
      const QRgb painted = content.pixel(x, y);  // premultiplied
      const QRgb under = beneath.pixel(x, y);
      const QRgb shown = screen.pixel(x, y);
      const int alpha = qAlpha(painted);
      int tolerance = 0;
      QRgb expected = under;
      if (alpha == 255) {
        expected = painted;
      } else if (alpha > 0) {
        // Without blending, what a partly transparent pixel should look like is not defined here,
        // so it is not judged.
        if (!blended) continue;
        // The content is premultiplied, so its colour is added unscaled. With alpha 128, 100 over
        // 200 gives 100 + 200 * 127 / 255 = 199.
        auto over = [&](int top, int bottom) { return top + bottom * (255 - alpha) / 255; };
        expected = qRgb(over(qRed(painted), qRed(under)), over(qGreen(painted), qGreen(under)),
                        over(qBlue(painted), qBlue(under)));
        // Allows for rounding in the compositor: with 199 expected, 196 to 202 pass. Opaque and
        // fully transparent pixels must match exactly.
        tolerance = 3;
      }
      auto differs = [&](int a, int b) { return std::abs(a - b) > tolerance; };
      if (!differs(qRed(shown), qRed(expected)) && !differs(qGreen(shown), qGreen(expected)) &&
          !differs(qBlue(shown), qBlue(expected)))
        continue;
      // Counting goes on past the five described, for the total at the end.
      if (++count <= 5) {
        failures += "at " + std::to_string(x) + "," + std::to_string(y) + " (content alpha " +
                    std::to_string(alpha) + "): shown " + QColor(shown).name().toStdString() + ", expected " +
                    QColor(expected).name().toStdString() + "\n";
      }
    }
  }
  if (count > 5) failures += "... " + std::to_string(count) + " pixels in all\n";
  return failures;
}

std::string awaitShownOver(QWidget& window, const QImage& beneath, bool blended) {
  std::string failures = "not placed";
  QImage shown;
  settleUntil([&] {
    const QRect where = XDisplay::server().placement(xcb_window_t(window.winId())).value_or(QRect());
    // A window the server does not know yet gives an empty rectangle, and one not yet resized a
    // different size; both mean trying again.
    if (where.size() != window.size()) return false;
    shown = XDisplay::server().grab(where);
    failures = compareScreen(shown, beneath.copy(where), renderedContent(window), blended);
    return failures.empty();
  });
  if (const char* folder = getenv("TARVIX_TEST_PICTURES"); folder && !failures.empty()) {
    static int failure = 0;
    const QString base = QString::fromUtf8(folder) + "/" + QString::number(++failure) + "-";
    shown.save(base + "shown.png");
    beneath.save(base + "beneath.png");  // the whole screen
    renderedContent(window).save(base + "content.png");
  }
  return failures;
}

std::string awaitScreenIs(const QRect& rect, const QImage& beneath) {
  // Same format as XServer::grab returns: QImage's comparison treats pictures of different formats
  // as unequal.
  const QImage expected = beneath.copy(rect).convertToFormat(QImage::Format_RGB32);
  const bool same = settleUntil([&] { return XDisplay::server().grab(rect) == expected; });
  return same ? "" : "the screen is not what lay beneath";
}

}  // namespace tarvix::testing
