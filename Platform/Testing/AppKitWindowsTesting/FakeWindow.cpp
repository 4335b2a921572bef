// The recording window.
#include "AppKitWindowsTesting/FakeWindow.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace tarvix {
namespace {

// Carries out the window's changes in memory and writes each as a line of text for tests to
// compare. Every method here records its call first, then updates the state, so calls with
// rejected values are listed too. Frame and full-screen changes are also passed to the delegate,
// if one is set.
std::string number(double value) {
  std::ostringstream out;
  // Default stream formatting keeps whole values short: 10.0 is recorded as 10 and 0.5 as 0.5.
  out << value;
  return out.str();
}

}  // namespace

void FakeWindow::setFrame(const CGRect& frame, bool display, bool animate) {
  calls_.push_back("setFrame(" + number(frame.origin.x) + "," + number(frame.origin.y) + "," +
                   number(frame.size.width) + "," + number(frame.size.height) + (display ? ",display" : "") +
                   (animate ? ",animate" : "") + ")");
  if (!isUsableFrame(frame)) return;
  // Both comparisons need the old frame, so they come before the assignment; the delegate then
  // already sees the new one.
  bool moved = frame.origin != frame_.origin;
  bool resized = frame.size != frame_.size;
  frame_ = frame;
  if (!delegate_) return;
  if (moved) delegate_->windowDidMove(*this);
  if (resized) delegate_->windowDidResize(*this);
}

void FakeWindow::setAlphaValue(double alpha) {
  calls_.push_back("setAlphaValue(" + number(alpha) + ")");
  // Clamping would let NaN through, since its comparisons are all false. Other values are limited,
  // so 1.5 becomes 1.
  if (std::isnan(alpha)) return;
  alpha_ = std::clamp(alpha, 0.0, 1.0);
}

void FakeWindow::setLevel(int level) {
  calls_.push_back("setLevel(" + std::to_string(level) + ")");
  level_ = level;
}

void FakeWindow::setIgnoresMouseEvents(bool ignores) {
  calls_.push_back(std::string("setIgnoresMouseEvents(") + (ignores ? "true" : "false") + ")");
  ignoresMouseEvents_ = ignores;
}

void FakeWindow::setHasShadow(bool hasShadow) {
  calls_.push_back(std::string("setHasShadow(") + (hasShadow ? "true" : "false") + ")");
  hasShadow_ = hasShadow;
}

void FakeWindow::setCollectionBehavior(CollectionBehavior behavior) {
  calls_.push_back("setCollectionBehavior(" + std::to_string(static_cast<std::uint32_t>(behavior)) + ")");
  collectionBehavior_ = behavior;
}

void FakeWindow::orderFront() {
  calls_.push_back("orderFront");
  isVisible_ = true;
}

void FakeWindow::makeKeyAndOrderFront() {
  calls_.push_back("makeKeyAndOrderFront");
  isVisible_ = true;
  // A window whose options forbid key or main status is still shown, without that status.
  isKey_ = options_.canBecomeKey;
  isMain_ = options_.canBecomeMain;
}

void FakeWindow::orderOut() {
  calls_.push_back("orderOut");
  isVisible_ = false;
  isKey_ = false;
  isMain_ = false;
}

void FakeWindow::toggleFullScreen() {
  calls_.push_back("toggleFullScreen");
  bool entering = !isFullScreen_;
  // The "will" call still sees the old isFullScreen and the "did" call the new one.
  if (delegate_)
    entering ? delegate_->windowWillEnterFullScreen(*this) : delegate_->windowWillExitFullScreen(*this);
  isFullScreen_ = entering;
  if (delegate_)
    entering ? delegate_->windowDidEnterFullScreen(*this) : delegate_->windowDidExitFullScreen(*this);
}

}  // namespace tarvix
