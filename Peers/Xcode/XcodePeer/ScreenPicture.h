// A picture of the whole screen as a person sees it, for the scripted demo: on an X display the
// screen itself (the root window, with every program's windows as they show); offscreen, where no
// screen exists, one is composed: the editor window at its place and, above it, the windows that
// other programs rendered into a folder, each named "<place from the bottom>@<x>,<y>.png" after its
// top-left corner on the screen, in the order of their names.
//
// Main thread only.
#pragma once

#include <QImage>

#include <filesystem>
#include <optional>

class QWidget;

namespace tarvix::xcode {

QImage screenPicture(QWidget& window, const std::optional<std::filesystem::path>& otherWindows);

}  // namespace tarvix::xcode
