/*
 * Runs an X server, a window manager and, on demand, a compositing manager as child processes for
 * the tests. The constructor goes step by step, since each step needs the one before: Xvfb reports
 * its display number, DISPLAY is set from it, openbox starts there, and an XServer connection
 * confirms that openbox manages windows. Failures are thrown as exceptions, which
 * XvfbEnvironment::SetUp turns into a gtest failure. The destructor takes things down in the
 * opposite order.
 */
#include "X11Testing/XvfbDisplay.h"

#include "CommonTesting/Eventually.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tarvix::testing {

namespace {

using namespace std::chrono_literals;

// Output arrives in chunks that need not end at a line, so they are joined until a newline is
// seen. If the stream ends first, the result is what came so far, perhaps nothing. The receiver is
// used through a pointer and must outlive the task.
Task<std::string> readLine(ChannelReceiver<std::string>* output) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    auto chunk = co_await output->next();
    if (!chunk) break;
    text += *chunk;
  }
  co_return text;
}

// Waits for the exit, so the process is gone when this returns. Clearing the pointer lets
// startCompositingManager launch a new one; a null pointer is left alone.
void stop(std::shared_ptr<Process>& child) {
  if (!child) return;
  child->terminate();
  child->waitUntilExit();
  child.reset();
}

// The environment of what the test program starts on the display.
ProcessEnvironment environmentOn(const std::string& display) {
  auto environment = currentProcessEnvironment();
  environment["DISPLAY"] = display;
  return environment;
}

}  // namespace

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
  // Descriptor 1 given to -displayfd is Xvfb's standard output, so the number is read from here.
  xvfbOutput_ = xvfb_->takeStandardOutput();
  const auto line = runOnMainUntilDone(readLine(&xvfbOutput_), 20s);
  if (line.empty()) throw std::runtime_error("Xvfb did not start");
  // "42\n" becomes ":42". DISPLAY is also set in this process, for whatever connects from it
  // later, such as a QApplication.
  display_ = ":" + line.substr(0, line.find('\n'));
  ::setenv("DISPLAY", display_.c_str(), 1);

  windowManager_ = Process::launch({.executable = "/usr/bin/openbox",
                                    .arguments = {"--sm-disable"},
                                    .environment = environmentOn(display_),
                                    .standardOutput = StandardOutput::discard,
                                    .standardError = StandardError::discard});
  server_ = std::make_unique<XServer>(display_);
  if (!server_->connected()) throw std::runtime_error("no connection to Xvfb on " + display_);
  // Windows shown before openbox is ready would not be placed by it, so the constructor does not
  // return until it is.
  if (!eventually([&] { return server_->hasWindowManager(); }, 20s))
    throw std::runtime_error("openbox did not start");
}

XvfbDisplay::~XvfbDisplay() {
  // The clients go before the server they are connected to.
  server_.reset();
  stop(compositor_);
  stop(windowManager_);
  stop(xvfb_);
}

// True means launched, not ready: the compositing selection is taken later, so callers wait on
// XServer::hasCompositingManager. False means one is still held from an earlier start.
bool XvfbDisplay::startCompositingManager() {
  if (compositor_) return false;
  compositor_ = Process::launch({.executable = compositingManagerProgram,
                                 .arguments = {"-n"},
                                 .environment = environmentOn(display_),
                                 .standardOutput = StandardOutput::discard,
                                 .standardError = StandardError::discard});
  return true;
}

void XvfbDisplay::stopCompositingManager() {
  stop(compositor_);
}

::testing::Environment* XvfbEnvironment::install(int width, int height) {
  instance_ = new XvfbEnvironment(width, height);
  return ::testing::AddGlobalTestEnvironment(instance_);
}

// Valid between a successful SetUp and TearDown; outside that there is no display to dereference.
XServer& XvfbEnvironment::server() {
  return instance_->display_->server();
}

void XvfbEnvironment::SetUp() {
  MainExecutor::shared()->bindToCurrentThread();
  try {
    display_ = std::make_unique<XvfbDisplay>(width_, height_);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
}

void XvfbEnvironment::TearDown() {
  display_.reset();
}

}  // namespace tarvix::testing
