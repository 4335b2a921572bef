// `FullscreenDetector`: the widget controller's invisible window, asked after every change of the
// active space whether it is on that space; only then does the controller bring its overlay windows
// to the front (WidgetObservation.cpp).
//
// Spaces are the display's desktops here (AppKit/DesktopWatcher.h). A window that joins all spaces
// (as the detector, set up like the overlay windows, does) is on every desktop; any other window is on
// the desktop that was current when it was made. Without desktops every window is on the active space.
//
// Main executor only.
#pragma once

#include "AppKitWindows/Window.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace tarvix::widget {

class FullscreenDetector {
 public:
  /// `space`: the desktop current when the window was made, none without desktops.
  FullscreenDetector(std::shared_ptr<Window> window, std::optional<std::uint32_t> space);

  Window& window() const { return *window_; }
  /// Whether the window is on `activeSpace`, the desktop current now.
  bool isOnActiveSpace(std::optional<std::uint32_t> activeSpace) const;

 private:
  std::shared_ptr<Window> window_;
  std::optional<std::uint32_t> space_;
};

}  // namespace tarvix::widget
