/*
 * Asks the X server directly over a connection of its own, so the answers do not depend on what Qt
 * believes about its windows. A query sends its request, blocks for the reply and frees it with
 * std::free, as xcb allocates replies with malloc. Errors are not reported: they come back as a
 * null reply, which turns into an empty list, false, none or a null image. The two calls that
 * change something get no reply and flush instead.
 */
#include "X11Testing/XServer.h"

#include "AppKit/XcbAtoms.h"

#include <cstdlib>
#include <cstring>

namespace tarvix::testing {

XServer::XServer(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
  // The root stays 0 on a failed connection, which is what connected() tests. The object must
  // still disconnect, since xcb hands out a connection to be released even then.
  if (xcb_connection_has_error(connection_)) return;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

XServer::~XServer() {
  xcb_disconnect(connection_);
}

xcb_atom_t XServer::atom(const char* name) const {
  return internAtom(connection_, name);
}

std::vector<xcb_window_t> XServer::windowList(const char* property) const {
  // The length counts 32-bit units, so at most 1024 windows are read. A property of another type
  // gives no value and so an empty list.
  auto cookie = xcb_get_property(connection_, 0, root_, atom(property), XCB_ATOM_WINDOW, 0, 1024);
  auto* reply = xcb_get_property_reply(connection_, cookie, nullptr);
  std::vector<xcb_window_t> windows;
  if (reply) {
    auto* values = static_cast<xcb_window_t*>(xcb_get_property_value(reply));
    // The length is in bytes and a window id takes four: 12 bytes are 3 windows.
    windows.assign(values, values + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return windows;
}

bool XServer::hasProperty(const char* property) const {
  // Asks for zero units of the value, as the type alone tells: it is None when the property does
  // not exist.
  auto* reply = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, root_, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
      nullptr);
  const bool present = reply && reply->type != XCB_ATOM_NONE;
  std::free(reply);
  return present;
}

bool XServer::hasWindowManager() const {
  // The stacking list need only exist: it is empty while no window is managed, and that still
  // counts as started.
  return !windowList("_NET_SUPPORTING_WM_CHECK").empty() && hasProperty("_NET_CLIENT_LIST_STACKING");
}

bool XServer::hasCompositingManager() const {
  // The selection's suffix is the screen number, here screen 0.
  auto* reply = xcb_get_selection_owner_reply(
      connection_, xcb_get_selection_owner(connection_, atom("_NET_WM_CM_S0")), nullptr);
  const bool owned = reply && reply->owner != XCB_NONE;
  std::free(reply);
  return owned;
}

std::optional<QRect> XServer::placement(xcb_window_t window) const {
  auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
  // The geometry's own position is relative to the parent, which is the window manager's frame
  // once it has reparented the window. Translating the window's corner 0,0 gives its place on the
  // root instead.
  auto* translated = xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
  std::optional<QRect> result;
  if (geometry && translated)
    result = QRect(translated->dst_x, translated->dst_y, geometry->width, geometry->height);
  std::free(geometry);
  std::free(translated);
  return result;
}

bool XServer::isMapped(xcb_window_t window) const {
  auto* reply =
      xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
  // A mapped window with an unmapped ancestor is "unviewable" and counts as mapped here; a
  // destroyed one gives no reply and counts as unmapped.
  const bool mapped = reply && reply->map_state != XCB_MAP_STATE_UNMAPPED;
  std::free(reply);
  return mapped;
}

void XServer::setFocus(xcb_window_t window) const {
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  // Nothing waits for a reply here, so without the flush the request could stay in xcb's buffer.
  xcb_flush(connection_);
}

xcb_window_t XServer::focus() const {
  auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
  // The value may also be PointerRoot (1), which is no window's id.
  const xcb_window_t window = reply ? reply->focus : xcb_window_t(XCB_NONE);
  std::free(reply);
  return window;
}

std::optional<std::uint32_t> XServer::cardinal(const char* property) const {
  auto* reply = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, root_, atom(property), XCB_ATOM_CARDINAL, 0, 1), nullptr);
  std::optional<std::uint32_t> value;
  // The type is checked because a missing property still gets a reply, with type None and no bytes
  // to copy.
  if (reply && reply->type == XCB_ATOM_CARDINAL && xcb_get_property_value_length(reply) >= 4) {
    std::uint32_t read = 0;
    std::memcpy(&read, xcb_get_property_value(reply), sizeof read);
    value = read;
  }
  std::free(reply);
  return value;
}

std::optional<std::uint32_t> XServer::currentDesktop() const {
  return cardinal("_NET_CURRENT_DESKTOP");
}

// Returns once the message is sent; the window manager switches later or not at all, so a caller
// has to poll currentDesktop.
void XServer::switchToDesktop(std::uint32_t index) const {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = root_;
  message.type = atom("_NET_CURRENT_DESKTOP");
  message.data.data32[0] = index;
  message.data.data32[1] = XCB_CURRENT_TIME;
  // Sent with the substructure masks because the window manager listens for those on the root
  // window; xcb copies 32 bytes, the size of this event.
  xcb_send_event(connection_, 0, root_,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection_);
}

// The rectangle must lie within the screen: the server refuses one that reaches outside, and the
// result is then a null image.
QImage XServer::grab(const QRect& rect) const {
  auto* reply = xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(rect.x()),
                    std::int16_t(rect.y()), std::uint16_t(rect.width()), std::uint16_t(rect.height()), ~0u),
      nullptr);
  if (!reply) return {};
  QImage image(rect.size(), QImage::Format_RGB32);
  const auto* data = xcb_get_image_data(reply);
  const int length = xcb_get_image_data_length(reply);
  // A 24-bit screen hands out 32 bits a pixel, blue first, rows unpadded beyond that.
  const int stride = rect.width() * 4;
  // Stops before a row the reply does not hold in full. At 100 pixels wide a row is 400 bytes, so
  // row 2 needs 1200.
  for (int y = 0; y < rect.height() && (y + 1) * stride <= length; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    std::memcpy(line, data + y * stride, std::size_t(stride));
    // Format_RGB32 expects 0xff in the top byte, which a 24-bit screen leaves unspecified.
    for (int x = 0; x < rect.width(); ++x) line[x] |= 0xff000000u;
  }
  std::free(reply);
  return image;
}

}  // namespace tarvix::testing
