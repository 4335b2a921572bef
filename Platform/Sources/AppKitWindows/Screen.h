// The screens, in the platform's screen coordinates: the origin at the bottom-left corner of the
// origin screen (the first screen whose frame starts at (0, 0)), y growing upwards. Qt measures from
// the top-left corner of the primary screen with y downwards; `QtScreens` converts.
//
// `Screens::shared()` answers the installed provider: the Qt one in the programs, one of their own in
// tests (`Screens::setShared`). Read on the main thread.
#pragma once

#include "Accessibility/AXValue.h"

#include <memory>
#include <optional>
#include <vector>

namespace tarvix {

struct Screen {
  CGRect frame;
  /// The frame without the menu bar and the dock (here: without panels the desktop reserves).
  CGRect visibleFrame;
  bool operator==(const Screen&) const = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  /// Every screen; the primary one first.
  virtual std::vector<Screen> screens() const = 0;
  /// The screen the user works on: the one holding the key window, else the primary one.
  virtual std::optional<Screen> main() const = 0;

  /// The installed provider; the Qt one unless a test installed another.
  static std::shared_ptr<Screens> shared();
  /// Null goes back to the Qt one.
  static void setShared(std::shared_ptr<Screens> screens);
};

/// The first screen whose frame origin is exactly (0, 0).
std::optional<Screen> originScreen(const std::vector<Screen>& screens);

/// The screens Qt knows, converted. Needs a QGuiApplication.
class QtScreens final : public Screens {
 public:
  std::vector<Screen> screens() const override;
  std::optional<Screen> main() const override;
};

}  // namespace tarvix
