// The window manager's desktops of a window, through the window's "_NET_WM_DESKTOP" property and
// the client message that asks for a change while the window is mapped.
#include "AppKitWindows/X11Desktops.h"

#include "AppKit/XcbAtoms.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

namespace tarvix {
namespace {

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

// Reads one 32-bit value. The result is empty when the request fails, or when the property is
// missing or has another type, because the reply then carries no value bytes.
std::optional<std::uint32_t> cardinalOf(xcb_connection_t* connection, xcb_window_t window,
                                        xcb_atom_t property) {
  auto* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  std::optional<std::uint32_t> value;
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
    value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return value;
}

bool isMapped(xcb_connection_t* connection, xcb_window_t window) {
  auto* reply =
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
  // A window that is mapped under an unmapped ancestor is "unviewable" and counts as mapped here;
  // a failed request counts as unmapped.
  const bool mapped = reply && reply->map_state != XCB_MAP_STATE_UNMAPPED;
  std::free(reply);
  return mapped;
}

xcb_window_t rootOf(xcb_connection_t* connection, xcb_window_t window) {
  auto* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
  const xcb_window_t root = reply ? reply->root : xcb_window_t(XCB_NONE);
  std::free(reply);
  return root;
}

}  // namespace

void placeOnDesktops(QWidget& window, bool allDesktops) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection() || !window.isWindow()) return;
  auto* connection = x11->connection();
  // winId() creates the native window if there is none yet, so the property can be set before the
  // widget is first shown.
  const auto id = xcb_window_t(window.winId());
  const xcb_atom_t desktop = internAtom(connection, "_NET_WM_DESKTOP");
  if (desktop == XCB_ATOM_NONE) return;

  if (!isMapped(connection, id)) {
    if (allDesktops) {
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1,
                          &kAllDesktops);
    } else {
      // Without the property the window manager picks the desktop itself when it maps the window.
      xcb_delete_property(connection, id, desktop);
    }
    // xcb buffers requests, so without the flush the change might not reach the server before the
    // window is mapped.
    xcb_flush(connection);
    return;
  }

  const xcb_window_t root = rootOf(connection, id);
  if (root == XCB_NONE) return;
  std::uint32_t wanted = kAllDesktops;
  if (!allDesktops) {
    const auto current = cardinalOf(connection, root, internAtom(connection, "_NET_CURRENT_DESKTOP"));
    // When the root does not tell the current desktop there is no number to ask for, and the
    // window stays where it is.
    if (!current) return;
    wanted = *current;
  }
  // A window without the property yields an empty optional, which equals no number, so the request
  // is still sent.
  if (cardinalOf(connection, id, desktop) == wanted) return;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = id;
  message.type = desktop;
  message.data.data32[0] = wanted;
  message.data.data32[1] = 1;  // asked by an application
  // The message goes to the root window with the substructure masks, because that is where a
  // window manager listens; the window it concerns is named inside the message.
  xcb_send_event(connection, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection);
}

}  // namespace tarvix
