// The screens from Qt, turned into screen coordinates.
#include "AppKitWindows/Screen.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <mutex>

namespace tarvix {
namespace {

std::mutex sharedMutex;
std::shared_ptr<Screens> installed;

// Qt's rectangles are measured from the primary screen's top-left corner, y downwards.
CGRect converted(const QRect& rect, double primaryHeight) {
  // Qt's y + height is the bottom edge, so subtracting it from the primary height gives the
  // distance upwards. With a primary 1080 high, a screen at y 0 that is 1024 high gets origin y
  // 1080 - 1024 = 56.
  return CGRect{{double(rect.x()), primaryHeight - double(rect.y() + rect.height())},
                {double(rect.width()), double(rect.height())}};
}

Screen screenOf(const QScreen& screen, double primaryHeight) {
  return Screen{converted(screen.geometry(), primaryHeight),
                converted(screen.availableGeometry(), primaryHeight)};
}

double primaryHeight() {
  auto* primary = QGuiApplication::primaryScreen();
  return primary ? primary->geometry().height() : 0;
}

}  // namespace

std::shared_ptr<Screens> Screens::shared() {
  std::lock_guard lock(sharedMutex);
  if (!installed) installed = std::make_shared<QtScreens>();
  // The caller shares ownership, so a provider replaced through setShared meanwhile stays alive
  // until the caller lets go of it.
  return installed;
}

void Screens::setShared(std::shared_ptr<Screens> screens) {
  std::lock_guard lock(sharedMutex);
  installed = std::move(screens);
}

std::optional<Screen> originScreen(const std::vector<Screen>& screens) {
  for (const auto& screen : screens) {
    // The comparison is exact; a primary screen that Qt places at (0, 0) converts to exactly this
    // origin, since its height is subtracted from itself.
    if (screen.frame.origin.x == 0 && screen.frame.origin.y == 0) return screen;
  }
  return std::nullopt;
}

std::vector<Screen> QtScreens::screens() const {
  std::vector<Screen> result;
  if (!qGuiApp) return result;
  double height = primaryHeight();
  // The primary screen goes in first, and the loop below skips it so that it is not listed twice.
  if (auto* primary = QGuiApplication::primaryScreen()) result.push_back(screenOf(*primary, height));
  for (auto* screen : QGuiApplication::screens()) {
    if (screen != QGuiApplication::primaryScreen()) result.push_back(screenOf(*screen, height));
  }
  return result;
}

std::optional<Screen> QtScreens::main() const {
  if (!qGuiApp) return std::nullopt;
  auto* screen = QGuiApplication::primaryScreen();
  // focusWindow() is null while no window of this application has the focus; the primary screen
  // then stands.
  if (auto* focused = QGuiApplication::focusWindow()) screen = focused->screen();
  if (!screen) return std::nullopt;
  return screenOf(*screen, primaryHeight());
}

}  // namespace tarvix
