// A window as it is shown, saved as a PNG file that replaces the old one whole, so that whoever
// watches for the file (a test, a demo script) never reads half an image.
#pragma once

#include <filesystem>

class QWidget;

namespace tarvix {

/// Grabs `window` and writes it as a PNG to `path`; false when it cannot be encoded or written.
bool writeWindowImage(QWidget& window, const std::filesystem::path& path);

}  // namespace tarvix
