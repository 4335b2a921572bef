/*
 * Connects to an X display, asks for property changes on its root window and keeps a cached
 * desktop index that a background thread refreshes. `start` does the setup that can fail and
 * returns null if there is no connection, atom or stop descriptor; after that it builds the
 * object, reads the first value and launches the thread. From then on `run` alone reads from the
 * connection until the destructor has joined it, while `currentDesktop` only copies the cached
 * value under the mutex.
 */
#include "AppKit/DesktopWatcher.h"

#include "AppKit/XcbAtoms.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tarvix {

namespace {

constexpr char kCurrentDesktop[] = "_NET_CURRENT_DESKTOP";

}  // namespace

std::unique_ptr<DesktopWatcher> DesktopWatcher::start(const std::string& display,
                                                      std::function<void()> changed) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns an object even when it fails, and that object still has to be released
  // with xcb_disconnect.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
  const xcb_atom_t property = internAtom(connection, kCurrentDesktop);
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (property == XCB_ATOM_NONE || stop < 0) {
    if (stop >= 0) ::close(stop);
    xcb_disconnect(connection);
    return nullptr;
  }
  // Only the root window's property changes: the watcher never sees another program's windows.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Events are selected before the first read, so a change between the two still arrives as an
  // event.
  xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection);
  std::unique_ptr<DesktopWatcher> watcher(
      new DesktopWatcher(connection, root, property, stop, std::move(changed)));
  // Needs no lock, as the thread that shares the value starts on the next line.
  watcher->current_ = watcher->readCurrentDesktop();
  watcher->thread_ = std::thread([raw = watcher.get()] { raw->run(); });
  return watcher;
}

DesktopWatcher::DesktopWatcher(xcb_connection_t* connection, std::uint32_t root, std::uint32_t property,
                               int stop, std::function<void()> changed)
    : connection_(connection), root_(root), property_(property), stop_(stop), changed_(std::move(changed)) {}

DesktopWatcher::~DesktopWatcher() {
  // Writing makes the eventfd readable, which ends the poll in `run`. The descriptor and the
  // connection are released only after the join, because the thread uses both.
  const std::uint64_t one = 1;
  (void)::write(stop_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(stop_);
  xcb_disconnect(connection_);
}

std::optional<std::uint32_t> DesktopWatcher::currentDesktop() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::optional<std::uint32_t> DesktopWatcher::readCurrentDesktop() const {
  auto* reply = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, root_, property_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  std::optional<std::uint32_t> desktop;
  // An absent property is reported with a different type, so it gives no desktop rather than
  // desktop 0.
  if (reply && reply->type == XCB_ATOM_CARDINAL && reply->format == 32 &&
      xcb_get_property_value_length(reply) >= 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
    desktop = value;
  }
  std::free(reply);
  return desktop;
}

// Waits on the display's descriptor and the stop descriptor; a display that goes away ends the watch.
void DesktopWatcher::run() {
  pollfd descriptors[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {stop_, POLLIN, 0}};
  while (true) {
    bool relevant = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->window == root_ && notify->atom == property_) relevant = true;
      }
      std::free(event);
    }
    if (xcb_connection_has_error(connection_)) return;
    if (relevant) {
      const auto desktop = readCurrentDesktop();
      bool changed = false;
      {
        std::lock_guard lock(mutex_);
        // Comparing optionals counts a value that appears or goes as a change; 2 written over 2
        // calls nobody.
        changed = desktop != current_;
        current_ = desktop;
      }
      // Called with the mutex released, so the callback may use `currentDesktop`.
      if (changed && changed_) changed_();
      // Events that came in during the read wait in the connection's queue, not on the descriptor.
      continue;
    }
    if (::poll(descriptors, 2, -1) < 0) continue;
    if (descriptors[1].revents & POLLIN) return;
  }
}

}  // namespace tarvix
