// Xvfb, openbox and xcompmgr for window tests, and the pixel comparisons of what the screen shows.
#include "XDisplay.h"

#include "TestSupport/Eventually.h"

#include <QPainter>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

// Brings up a private X server, a window manager and a QApplication around the test run, then asks
// the server over a separate xcb connection what is really on the screen. SetUp works in order of
// dependence: the server's output yields the display number, which goes into DISPLAY before the
// window manager and Qt start. Each query frees its reply and turns a missing one into an empty or
// zero result. The waiting helpers keep Qt's events running while they poll. The picture helpers
// build on both: they grab the screen and compare it with an offscreen rendering laid over an
// earlier grab.
Task<std::string> readLine(ChannelReceiver<std::string>* output) {
  std::string text;
  // A chunk may end anywhere, so chunks are joined until a newline appears. If the channel ends
  // first, whatever came is returned, which is empty when nothing was written; text after the
  // newline stays in for the caller to cut.
  while (text.find('\n') == std::string::npos) {
    auto chunk = co_await output->next();
    if (!chunk) break;
    text += *chunk;
  }
  co_return text;
}

// Every program that links the display gets it.
const bool installed = (XDisplay::install(), true);

// Resetting the caller's own pointer makes a second call do nothing, and a child that was never
// started is skipped the same way.
void stop(std::shared_ptr<Process>& child) {
  if (!child) return;
  child->terminate();
  child->waitUntilExit();
  child.reset();
}

}  // namespace

// xcb_connect returns an object even when it fails, so the error has to be asked for. On failure
// root_ stays 0, which is what connected() reports, and the destructor still has to release the
// object.
XServer::XServer(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
  if (xcb_connection_has_error(connection_)) return;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

XServer::~XServer() {
  xcb_disconnect(connection_);
}

// The 0 for only_if_exists creates a name the server does not know yet. Asking for a property
// before the window manager has started therefore gives a valid atom with no property behind it,
// not a failure.
xcb_atom_t XServer::atom(const char* name) const {
  auto* reply =
      xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name), nullptr);
  xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(reply);
  return atom;
}

// The length limit counts 4-byte units, so at most 1024 windows are read, while the value length
// is in bytes: 12 bytes make three windows. A missing property, or one of another type, has no
// value and gives an empty list.
std::vector<xcb_window_t> XServer::windowList(const char* property) const {
  auto cookie = xcb_get_property(connection_, 0, root_, atom(property), XCB_ATOM_WINDOW, 0, 1024);
  auto* reply = xcb_get_property_reply(connection_, cookie, nullptr);
  std::vector<xcb_window_t> windows;
  if (reply) {
    auto* values = static_cast<xcb_window_t*>(xcb_get_property_value(reply));
    windows.assign(values, values + xcb_get_property_value_length(reply) / 4);
  }
  free(reply);
  return windows;
}

// Asks for zero bytes of the value, since the type alone tells: it is None only when the property
// is absent. A property holding an empty list still counts as present, as hasWindowManager needs
// before the first window opens.
bool XServer::hasProperty(const char* property) const {
  auto* reply = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, root_, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
      nullptr);
  bool present = reply && reply->type != XCB_ATOM_NONE;
  free(reply);
  return present;
}

bool XServer::hasWindowManager() const {
  return !windowList("_NET_SUPPORTING_WM_CHECK").empty() && hasProperty("_NET_CLIENT_LIST_STACKING");
}

// The selection name ends in the screen number, here 0, the one screen the server is started with.
bool XServer::hasCompositingManager() const {
  auto* reply = xcb_get_selection_owner_reply(
      connection_, xcb_get_selection_owner(connection_, atom("_NET_WM_CM_S0")), nullptr);
  bool owned = reply && reply->owner != XCB_NONE;
  free(reply);
  return owned;
}

// A window's own x and y count from its parent, which may be a frame the window manager put around
// it, so its origin is translated to the root instead. At 0,20 inside a frame at 50,30 it is
// placed at 50,50. If the window is gone, the result is empty.
std::optional<QRect> XServer::placement(xcb_window_t window) const {
  auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
  auto* translated = xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
  std::optional<QRect> result;
  if (geometry && translated) result = QRect(translated->dst_x, translated->dst_y, geometry->width, geometry->height);
  free(geometry);
  free(translated);
  return result;
}

// A window that is mapped inside an unmapped parent is "unviewable" to the server and counts as
// mapped here.
bool XServer::isMapped(xcb_window_t window) const {
  auto* reply =
      xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
  bool mapped = reply && reply->map_state != XCB_MAP_STATE_UNMAPPED;
  free(reply);
  return mapped;
}

// The request has no reply to wait for, so it must be flushed or it could sit in xcb's buffer.
// Callers poll focus() to learn when it has taken effect.
void XServer::setFocus(xcb_window_t window) const {
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  xcb_flush(connection_);
}

xcb_window_t XServer::focus() const {
  auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
  xcb_window_t window = reply ? reply->focus : xcb_window_t(XCB_NONE);
  free(reply);
  return window;
}

// Reading the root includes the windows above it. The rectangle must lie wholly on the screen:
// otherwise the server refuses and the image returned is null.
QImage XServer::grab(const QRect& rect) const {
  auto* reply = xcb_get_image_reply(connection_,
                                    xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, int16_t(rect.x()),
                                                  int16_t(rect.y()), uint16_t(rect.width()),
                                                  uint16_t(rect.height()), ~0u),
                                    nullptr);
  if (!reply) return {};
  QImage image(rect.size(), QImage::Format_RGB32);
  const auto* data = xcb_get_image_data(reply);
  const int length = xcb_get_image_data_length(reply);
  // A 24-bit screen hands out 32 bits a pixel, blue first, rows unpadded beyond that.
  const int stride = rect.width() * 4;
  // The length check keeps the copy inside the reply: at 300 pixels a row takes 1200 bytes, so row
  // y is copied only if (y + 1) * 1200 bytes came.
  for (int y = 0; y < rect.height() && (y + 1) * stride <= length; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    std::memcpy(line, data + y * stride, size_t(stride));
    // The fourth byte is padding on a 24-bit screen, but QRgb reads it as alpha and Format_RGB32
    // expects it to be 0xff.
    for (int x = 0; x < rect.width(); ++x) line[x] |= 0xff000000u;
  }
  free(reply);
  return image;
}

// Runs during static initialisation, before main, so nothing here may need Qt or a display.
// GoogleTest takes ownership of the environment and deletes it; `instance` only points to it.
void XDisplay::install() {
  auto* environment = new XDisplay();
  instance = environment;
  ::testing::AddGlobalTestEnvironment(environment);
}

// A failed ASSERT returns at once and leaves the later members null, which TearDown accepts.
void XDisplay::SetUp() {
  MainExecutor::shared()->bindToCurrentThread();
  for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xcompmgr"}) {
    ASSERT_TRUE(std::filesystem::exists(program)) << program << " is missing: run scripts/setup";
  }
  // -displayfd picks a free display and writes its number once the server accepts connections.
  xvfb_ = Process::launch({.executable = "/usr/bin/Xvfb",
                           .arguments = {"-displayfd", "1", "-screen", "0",
                                         std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24",
                                         "-nolisten", "tcp", "-noreset"},
                           .standardError = StandardError::discard});
  output_ = xvfb_->takeStandardOutput();
  auto line = runOnMainUntilDone(readLine(&output_), 20s);
  ASSERT_FALSE(line.empty()) << "Xvfb did not start";
  // Xvfb writes only the number and a newline: "99\n" becomes ":99".
  display_ = ":" + line.substr(0, line.find('\n'));
  // Both variables must be set before the QApplication is made, which reads them then, and they
  // replace any desktop display the tests were started from.
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);

  auto environment = currentProcessEnvironment();
  environment["DISPLAY"] = display_;
  windowManager_ = Process::launch({.executable = "/usr/bin/openbox",
                                    .arguments = {"--sm-disable"},
                                    .environment = environment,
                                    .standardOutput = StandardOutput::discard,
                                    .standardError = StandardError::discard});
  server_ = std::make_unique<XServer>(display_);
  ASSERT_TRUE(server_->connected());
  // Uses eventually and not settleUntil, because there is no QApplication yet whose events could
  // be processed.
  ASSERT_TRUE(eventually([&] { return server_->hasWindowManager(); }, 20s)) << "openbox did not start";

  // QApplication keeps a reference to argc and the argv pointer for its whole life, so they must
  // outlive this function.
  static int argc = 1;
  static char name[] = "tarvix-x11-tests";
  static char* argv[] = {name, nullptr};
  app_ = std::make_unique<QApplication>(argc, argv);
}

// Clients go before the server they are connected to: Qt and the xcb connection first, Xvfb last.
void XDisplay::TearDown() {
  app_.reset();
  server_.reset();
  stop(compositor_);
  stop(windowManager_);
  stop(xvfb_);
}

// A failed ASSERT only returns from this function; the calling test goes on unless it checks for
// the fatal failure itself.
void XDisplay::startCompositingManager() {
  ASSERT_FALSE(instance->compositor_) << "a compositing manager runs already";
  auto environment = currentProcessEnvironment();
  environment["DISPLAY"] = instance->display_;
  // Plain compositing: no shadows, no fades, so that a pixel is exactly what the windows give.
  instance->compositor_ = Process::launch({.executable = "/usr/bin/xcompmgr",
                                           .arguments = {"-n"},
                                           .environment = environment,
                                           .standardOutput = StandardOutput::discard,
                                           .standardError = StandardError::discard});
  ASSERT_TRUE(settleUntil([] { return server().hasCompositingManager(); })) << "xcompmgr did not start";
}

void XDisplay::stopCompositingManager() {
  stop(instance->compositor_);
  // The server frees the selection when it notices that the owner's connection has closed, which
  // can come after the process has exited.
  ASSERT_TRUE(settleUntil([] { return !server().hasCompositingManager(); })) << "xcompmgr did not stop";
}

bool settleUntil(const std::function<bool()>& done) {
  return eventually(
      [&] {
        QApplication::processEvents();
        return done();
      },
      10s, 10ms);
}

// The condition never holds, so the wait always lasts the full duration.
void settleFor(std::chrono::milliseconds duration) {
  eventually(
      [] {
        QApplication::processEvents();
        return false;
      },
      duration, 10ms);
}

void EditorPicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  for (int y = 0; y < height(); y += 20) {
    // Each row moves the hue by 140 degrees: 0, 140, 280, then 420 wraps to 60. Neighbours always
    // differ; hues repeat after 18 rows, but the line number in the text does not.
    painter.fillRect(0, y, width(), 20, QColor::fromHsv((y * 7) % 360, 60, 250));
    painter.setPen(QColor(40, 40, 120));
    painter.drawText(8, y + 15, QString("let line%1 = Greeter(name: \"Tarvix\")").arg(y / 20));
  }
  painter.fillRect(caret.x(), caret.y() - 14, 2, 16, Qt::black);
}

// Only the children are drawn, without the window's background, so places no child paints keep
// alpha 0. compareScreen takes those as places where what lies beneath must show.
QImage renderedContent(QWidget& window) {
  QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Child by child: the window itself would be rendered through the shape it may have.
  for (auto* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // isVisibleTo leaves out children that were hidden themselves, and isWindow those that have a
    // place of their own on the screen.
    if (child->isVisibleTo(&window) && !child->isWindow())
      child->render(&painter, child->pos(), QRegion(), QWidget::DrawChildren);
  }
  return image;
}

std::string compareScreen(const QImage& screen, const QImage& beneath, const QImage& content, bool blended) {
  if (screen.size() != content.size() || beneath.size() != content.size()) return "the pictures differ in size";
  std::string failures;
  int count = 0;
  for (int y = 0; y < content.height(); ++y) {
    for (int x = 0; x < content.width(); ++x) {
      const QRgb painted = content.pixel(x, y);  // premultiplied
      const QRgb under = beneath.pixel(x, y);
      const QRgb shown = screen.pixel(x, y);
      const int alpha = qAlpha(painted);
      int tolerance = 0;
      QRgb expected = under;
      if (alpha == 255) {
        expected = painted;
      } else if (alpha > 0) {
        if (!blended) continue;
        // The content is premultiplied, so only the lower colour is scaled. With alpha 128, 100
        // over 200 gives 100 + 200 * 127 / 255 = 199, and the tolerance of 3 for rounding accepts
        // 196 to 202. Opaque and fully transparent pixels must match exactly.
        auto over = [&](int top, int bottom) { return top + bottom * (255 - alpha) / 255; };
        expected = qRgb(over(qRed(painted), qRed(under)), over(qGreen(painted), qGreen(under)),
                        over(qBlue(painted), qBlue(under)));
        tolerance = 3;
      }
      auto differs = [&](int a, int b) { return std::abs(a - b) > tolerance; };
      if (!differs(qRed(shown), qRed(expected)) && !differs(qGreen(shown), qGreen(expected)) &&
          !differs(qBlue(shown), qBlue(expected)))
        continue;
      // Only the first five differences are described, but counting goes on for the total.
      if (++count <= 5) {
        failures += "at " + std::to_string(x) + "," + std::to_string(y) + " (content alpha " +
                    std::to_string(alpha) + "): shown " + QColor(shown).name().toStdString() + ", expected " +
                    QColor(expected).name().toStdString() + "\n";
      }
    }
  }
  if (count > 5) failures += "... " + std::to_string(count) + " pixels in all\n";
  return failures;
}

std::string awaitShownOver(QWidget& window, const QImage& beneath, bool blended) {
  // Stays as the answer if the window never reaches its size on the server, so a timeout cannot
  // look like success.
  std::string failures = "not placed";
  QImage shown;
  settleUntil([&] {
    // Placement, grab and rendering are all taken afresh on each try, since the window may still
    // be moving or repainting.
    const QRect where = XDisplay::server().placement(xcb_window_t(window.winId())).value_or(QRect());
    if (where.size() != window.size()) return false;
    shown = XDisplay::server().grab(where);
    failures = compareScreen(shown, beneath.copy(where), renderedContent(window), blended);
    return failures.empty();
  });
  if (const char* folder = getenv("TARVIX_TEST_PICTURES"); folder && !failures.empty()) {
    static int failure = 0;
    const QString base = QString::fromUtf8(folder) + "/" + QString::number(++failure) + "-";
    shown.save(base + "shown.png");
    beneath.save(base + "beneath.png");  // the whole screen
    renderedContent(window).save(base + "content.png");
  }
  return failures;
}

std::string awaitScreenIs(const QRect& rect, const QImage& beneath) {
  // QImage's equality also compares formats, so the expected part is brought to the one grab
  // returns.
  const QImage expected = beneath.copy(rect).convertToFormat(QImage::Format_RGB32);
  const bool same = settleUntil([&] { return XDisplay::server().grab(rect) == expected; });
  return same ? "" : "the screen is not what lay beneath";
}

}  // namespace tarvix::testing
