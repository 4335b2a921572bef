/*
 * Runs a private X server and window manager for a test program and inspects them over a direct
 * xcb connection. XvfbEnvironment builds one XvfbDisplay before the tests, and that display
 * launches Xvfb, learns its number, launches openbox and then opens the XServer that tests use.
 * The steps depend on each other, so each is confirmed before the next relies on it, and teardown
 * goes in reverse. XServer queries are synchronous round trips whose replies must be freed here,
 * while its commands are only flushed and take effect later.
 */
#include "X11Testing/XvfbDisplay.h"

#include "Concurrency/Concurrency.h"
#include "TestSupport/Eventually.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tarvix::testing {

namespace {

using namespace std::chrono_literals;

// Joins chunks until a newline has arrived or the output ends, since one line may come in several
// pieces. The result keeps the newline and whatever followed it in the last chunk; it is empty if
// the output ended without a byte.
Task<std::string> readLine(ChannelReceiver<std::string>* output) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    auto chunk = co_await output->next();
    if (!chunk) break;
    text += *chunk;
  }
  co_return text;
}

}  // namespace

XServer::XServer(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
  // A failed connection leaves root_ at 0, which is what connected() tests.
  if (xcb_connection_has_error(connection_)) return;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

XServer::~XServer() {
  // xcb_connect returns an object even when connecting fails, so it has to be released in that
  // case too.
  xcb_disconnect(connection_);
}

xcb_atom_t XServer::atom(const char* name) const {
  // The 0 is only_if_exists: an unknown name is created as a new atom, so XCB_ATOM_NONE here means
  // that the request failed.
  auto* reply = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

std::vector<xcb_window_t> XServer::windowList(const char* property) const {
  // The length counts 32-bit units, so at most 1024 windows are read and a longer list is cut
  // there.
  auto cookie = xcb_get_property(connection_, 0, root_, atom(property), XCB_ATOM_WINDOW, 0, 1024);
  auto* reply = xcb_get_property_reply(connection_, cookie, nullptr);
  std::vector<xcb_window_t> windows;
  if (reply) {
    auto* values = static_cast<xcb_window_t*>(xcb_get_property_value(reply));
    // The value length is in bytes and a window id takes four: 12 bytes give 3 windows.
    windows.assign(values, values + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return windows;
}

bool XServer::hasWindowManager() const {
  // The stacking list is tested for presence, not content, because it is empty while no window is
  // open.
  return !windowList("_NET_SUPPORTING_WM_CHECK").empty() && hasProperty("_NET_CLIENT_LIST_STACKING");
}

bool XServer::hasProperty(const char* property) const {
  // Asking for zero units transfers no value but still reports the type, which is XCB_ATOM_NONE
  // when the property does not exist.
  auto* reply = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, root_, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
      nullptr);
  const bool present = reply && reply->type != XCB_ATOM_NONE;
  std::free(reply);
  return present;
}

// Geometry gives a position relative to the parent, which is a frame once a window manager has
// reparented the window. The position therefore comes from translating the window's own origin to
// the root: without borders, a client at (1, 20) in a frame at (100, 50) yields (101, 70). Only
// the size is taken from the geometry. If the window is gone, the result is empty.
std::optional<XRectangle> XServer::placement(xcb_window_t window) const {
  auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
  auto* translated = xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
  std::optional<XRectangle> result;
  if (geometry && translated)
    result = XRectangle{translated->dst_x, translated->dst_y, geometry->width, geometry->height};
  std::free(geometry);
  std::free(translated);
  return result;
}

void XServer::setFocus(xcb_window_t window) const {
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  // No reply is awaited, so without the flush the request could stay in xcb's output buffer.
  xcb_flush(connection_);
}

xcb_window_t XServer::focus() const {
  auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
  // XCB_NONE stands for both a failed request and no focus; the server may also answer
  // XCB_INPUT_FOCUS_POINTER_ROOT, which is not a window id.
  const xcb_window_t window = reply ? reply->focus : xcb_window_t(XCB_NONE);
  std::free(reply);
  return window;
}

std::optional<std::uint32_t> XServer::cardinal(const char* property) const {
  auto* reply = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, root_, atom(property), XCB_ATOM_CARDINAL, 0, 1), nullptr);
  std::optional<std::uint32_t> value;
  // For a property of another type the server reports that type and sends no value, so both type
  // and length are checked before four bytes are read.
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

void XServer::switchToDesktop(std::uint32_t index) const {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = root_;
  message.type = atom("_NET_CURRENT_DESKTOP");
  message.data.data32[0] = index;
  message.data.data32[1] = XCB_CURRENT_TIME;
  // Window managers select these two masks on the root window, which is how the message reaches
  // them. The switch happens later, so a caller has to wait until currentDesktop() changes.
  xcb_send_event(connection_, 0, root_,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection_);
}

XvfbDisplay::XvfbDisplay(int width, int height) {
  for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/openbox"}) {
    if (!std::filesystem::exists(program))
      throw std::runtime_error(std::string(program) + " is missing: run scripts/setup");
  }
  // -displayfd picks a free display and writes its number once the server accepts connections.
  xvfb_ = Process::launch({.executable = "/usr/bin/Xvfb",
                           .arguments = {"-displayfd", "1", "-screen", "0",
                                         std::to_string(width) + "x" + std::to_string(height) + "x24",
                                         "-nolisten", "tcp", "-noreset"},
                           .standardError = StandardError::discard});
  auto output = xvfb_->takeStandardOutput();
  const auto line = runOnMainUntilDone(readLine(&output), 20s);
  if (line.empty()) throw std::runtime_error("Xvfb did not start");
  // The line "99" with its newline becomes ":99".
  display_ = ":" + line.substr(0, line.find('\n'));
  ::setenv("DISPLAY", display_.c_str(), 1);

  auto environment = currentProcessEnvironment();
  environment["DISPLAY"] = display_;
  windowManager_ = Process::launch({.executable = "/usr/bin/openbox",
                                    .arguments = {"--sm-disable"},
                                    .environment = environment,
                                    .standardOutput = StandardOutput::discard,
                                    .standardError = StandardError::discard});
  server_ = std::make_unique<XServer>(display_);
  if (!server_->connected()) throw std::runtime_error("no connection to Xvfb on " + display_);
  // A launched process is not yet a working window manager, so its root properties are polled for
  // up to 20 seconds.
  if (!eventually([&] { return server_->hasWindowManager(); }, 20s))
    throw std::runtime_error("openbox did not start");
}

XvfbDisplay::~XvfbDisplay() {
  // Our own connection closes first, while the server it talks to is still running.
  server_.reset();
  for (auto* child : {&windowManager_, &xvfb_}) {
    if (!*child) continue;
    (*child)->terminate();
    (*child)->waitUntilExit();
  }
}

::testing::Environment* XvfbEnvironment::install(int width, int height) {
  // GoogleTest owns and deletes a registered environment; instance_ only lets the static server()
  // find it.
  instance_ = new XvfbEnvironment(width, height);
  return ::testing::AddGlobalTestEnvironment(instance_);
}

XServer& XvfbEnvironment::server() {
  // Valid only between a successful SetUp() and TearDown(), because display_ is null outside that
  // span.
  return instance_->display_->server();
}

void XvfbEnvironment::SetUp() {
  // Must precede the display, whose constructor runs a task on the main executor.
  MainExecutor::shared()->bindToCurrentThread();
  try {
    display_ = std::make_unique<XvfbDisplay>(width_, height_);
  } catch (const std::exception& error) {
    // A fatal failure during global set-up makes GoogleTest skip the tests, so none runs without a
    // display.
    FAIL() << error.what();
  }
}

void XvfbEnvironment::TearDown() {
  display_.reset();
}

}  // namespace tarvix::testing
