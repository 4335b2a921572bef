/*
 * Produces one image of the screen, grabbed directly on X and otherwise painted from the editor
 * window and the window images in a folder. The composed picture grows to hold every window, even
 * one that lies partly off the screen.
 */
#include "XcodePeer/ScreenPicture.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <utility>
#include <vector>

namespace tarvix::xcode {
namespace {

struct PlacedWindow {
  QPoint corner;
  QImage image;
};

// The folder's windows in the order of their names, bottom first; files named otherwise are left out.
std::vector<PlacedWindow> windowsIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // With the error code, a folder that can't be opened yields no windows instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Names compare as text, so "10@0,0.png" lies below "2@0,0.png".
  std::sort(files.begin(), files.end());
  static const QRegularExpression name(R"(^\d+@(-?\d+),(-?\d+)\.png$)");
  std::vector<PlacedWindow> windows;
  for (const auto& file : files) {
    const auto match = name.match(QString::fromStdString(file.filename().string()));
    if (!match.hasMatch()) continue;
    QImage image(QString::fromStdString(file.string()));
    if (image.isNull()) continue;
    windows.push_back({{match.captured(1).toInt(), match.captured(2).toInt()}, std::move(image)});
  }
  return windows;
}

}  // namespace

QImage screenPicture(QWidget& window, const std::optional<std::filesystem::path>& otherWindows) {
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (QGuiApplication::platformName() == "xcb" && screen) {
    // Window id 0 stands for the whole screen.
    return screen->grabWindow(0).toImage();
  }
  const auto others = otherWindows ? windowsIn(*otherWindows) : std::vector<PlacedWindow>();
  QRect area = screen ? screen->geometry() : QRect();
  // A screen of 800x600 at (0,0) and a window of 300x200 at (-100,50) give an area 900 wide that
  // starts at x = -100.
  area |= window.geometry();
  for (const auto& other : others) area |= QRect(other.corner, other.image.size());
  QImage picture(area.size(), QImage::Format_RGB32);
  picture.fill(QColor(64, 68, 76));  // the desktop
  QPainter painter(&picture);
  // Shifts painting so that screen coordinates can be used as they are: with the area starting at
  // (-100,0), the window at (-100,50) lands on (0,50) of the picture.
  painter.translate(-area.topLeft());
  painter.drawPixmap(window.geometry().topLeft(), window.grab());
  for (const auto& other : others) painter.drawImage(other.corner, other.image);
  return picture;
}

}  // namespace tarvix::xcode
