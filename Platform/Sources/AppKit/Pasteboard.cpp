// The process's pasteboard slot and the in-memory pasteboard.
#include "AppKit/Pasteboard.h"

namespace tarvix {
namespace {

std::mutex& generalMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Pasteboard>& installed() {
  static std::shared_ptr<Pasteboard> pasteboard;
  return pasteboard;
}

std::shared_ptr<Pasteboard> inMemory() {
  // Allocated once and never freed, so the fallback stays usable during static destruction, and
  // text set through it is there for the next caller that falls back to it.
  static const auto* pasteboard = new std::shared_ptr<Pasteboard>(std::make_shared<InMemoryPasteboard>());
  return *pasteboard;
}

}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::general() {
  {
    std::lock_guard lock(generalMutex());
    // The returned copy shares ownership, so a caller can go on using its pasteboard after
    // setGeneral installs another.
    if (auto pasteboard = installed()) return pasteboard;
  }
  return inMemory();
}

void Pasteboard::setGeneral(std::shared_ptr<Pasteboard> pasteboard) {
  std::lock_guard lock(generalMutex());
  installed() = std::move(pasteboard);
}

std::optional<std::string> InMemoryPasteboard::string() {
  std::lock_guard lock(mutex_);
  return text_;
}

void InMemoryPasteboard::setString(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
}

void InMemoryPasteboard::clearContents() {
  std::lock_guard lock(mutex_);
  text_.reset();
}

ScopedPasteboard::ScopedPasteboard(std::shared_ptr<Pasteboard> pasteboard) {
  {
    // setGeneral locks this same non-recursive mutex, so the block must end before that call or
    // the thread would deadlock.
    std::lock_guard lock(generalMutex());
    previous_ = installed();
  }
  Pasteboard::setGeneral(std::move(pasteboard));
}

ScopedPasteboard::~ScopedPasteboard() {
  // A null previous_ brings back the in-memory fallback; nested scopes must end in reverse order.
  Pasteboard::setGeneral(std::move(previous_));
}

}  // namespace tarvix
