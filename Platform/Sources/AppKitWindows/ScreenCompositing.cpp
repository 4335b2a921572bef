// The compositing manager's selection on X11, watched through XFixes on Qt's own connection.
#include "AppKitWindows/ScreenCompositing.h"

#include "AppKit/XcbAtoms.h"
#include "Concurrency/ExecutorCheck.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <string>

namespace tarvix {
namespace {

// The screen number of a display name such as ":1" or "host:0.1".
int screenNumber(const QByteArray& display) {
  const auto colon = display.lastIndexOf(':');
  if (colon < 0) return 0;
  const auto dot = display.indexOf('.', colon);
  if (dot < 0) return 0;
  bool ok = false;
  const int number = display.mid(dot + 1).toInt(&ok);
  return ok && number >= 0 ? number : 0;
}

xcb_screen_t* screenAt(xcb_connection_t* connection, int number) {
  auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int index = 0; iterator.rem > 0; ++index, xcb_screen_next(&iterator)) {
    if (index == number) return iterator.data;
  }
  return nullptr;
}

bool hasOwner(xcb_connection_t* connection, xcb_atom_t selection) {
  auto* reply =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  const bool owned = reply && reply->owner != XCB_NONE;
  std::free(reply);
  return owned;
}

}  // namespace

// Asks XFixes to report the selection's owner changes to a window of its own and picks those
// reports out of the events Qt dispatches.
class ScreenCompositing::SelectionWatch final : public QAbstractNativeEventFilter {
 public:
  SelectionWatch(ScreenCompositing& owner, xcb_connection_t* connection)
      : owner_(owner), connection_(connection) {}

  // False when the server lacks XFixes or the screen: the owner is then read once and not followed.
  bool start() {
    auto* screen = screenAt(connection_, screenNumber(qgetenv("DISPLAY")));
    if (!screen) return false;
    selection_ = internAtom(connection_, "_NET_WM_CM_S" + std::to_string(screenNumber(qgetenv("DISPLAY"))));
    owner_.active_ = hasOwner(connection_, selection_);
    const auto* extension = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    if (!extension || !extension->present) return false;
    auto* version = xcb_xfixes_query_version_reply(
        connection_,
        xcb_xfixes_query_version(connection_, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr);
    if (!version) return false;
    std::free(version);
    firstEvent_ = extension->first_event;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_xfixes_select_selection_input(connection_, window_, selection_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // The owner may have changed between the first read and the selection of the events.
    owner_.active_ = hasOwner(connection_, selection_);
    xcb_flush(connection_);
    return true;
  }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != firstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
    auto* notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->window != window_ || notify->selection != selection_) return false;
    owner_.update(notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                  notify->owner != XCB_NONE);
    return false;
  }

 private:
  ScreenCompositing& owner_;
  xcb_connection_t* connection_;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_window_t window_ = XCB_NONE;
  uint8_t firstEvent_ = 0;
};

ScreenCompositing& ScreenCompositing::shared() {
  // Lives as long as the process: the event filter stays installed on the application.
  static auto* compositing = new ScreenCompositing();
  return *compositing;
}

ScreenCompositing::ScreenCompositing() {
  auto* application = qGuiApp;
  auto* x11 = application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  auto watch = std::make_unique<SelectionWatch>(*this, x11->connection());
  if (!watch->start()) return;
  application->installNativeEventFilter(watch.get());
  watch_ = std::move(watch);
}

ScreenCompositing::~ScreenCompositing() = default;

int ScreenCompositing::addObserver(Observer observer) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  const int key = nextKey_++;
  observers_.emplace(key, std::move(observer));
  return key;
}

void ScreenCompositing::removeObserver(int key) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  observers_.erase(key);
}

void ScreenCompositing::update(bool active) {
  if (active == active_) return;
  active_ = active;
  // An observer may remove itself or others while being told.
  auto observers = observers_;
  for (auto& [key, observer] : observers) {
    if (observers_.contains(key)) observer(active);
  }
}

}  // namespace tarvix
