/*
 * Renders a widget to a PNG in memory first and only then replaces the file, so a failed encoding
 * leaves the old image untouched.
 */
#include "AppKitWindows/WindowImage.h"

#include "Foundation/FileReplacement.h"

#include <QBuffer>
#include <QByteArray>
#include <QPixmap>
#include <QWidget>

#include <string_view>
#include <system_error>

namespace tarvix {

bool writeWindowImage(QWidget& window, const std::filesystem::path& path) {
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !window.grab().save(&buffer, "PNG")) return false;
  try {
    replaceFileAtomically(path, std::string_view(png.constData(), static_cast<std::size_t>(png.size())),
                          0644);
    return true;
  } catch (const std::system_error&) {
    // Only system errors become false; other exceptions reach the caller.
    return false;
  }
}

}  // namespace tarvix
