// The stand-in's bus interface over its window.
#include "SettingsPeer/SettingsControl.h"

#include "SettingsPeer/SettingsWindow.h"

#include "AppKitWindows/WindowImage.h"

#include <unistd.h>

#include <chrono>

namespace tarvix::settings {
namespace {

using bus::Arguments;

bool writeScreenshot(SettingsWindow& window, const std::string& path) {
  return writeWindowImage(window, path);
}

// Wraps an answer function into a bus method, so that the caller check and the single-value reply
// are written once for all methods. The handler keeps the bare window pointer, so the window must
// live as long as the method is exported.
bus::Method method(SettingsWindow* window, const char* name, std::string in, std::string out,
                   std::function<bus::Value(SettingsWindow&, const Arguments&)> answer) {
  bus::Method method;
  method.name = name;
  method.inSignature = std::move(in);
  method.outSignature = std::move(out);
  method.handler = [window, answer = std::move(answer)](bus::IncomingCall call, bus::MethodReply reply) {
    // Checked before the answer runs, so a refused call neither reads nor changes the window.
    if (call.uid != ::geteuid()) {
      reply.fail("org.freedesktop.DBus.Error.AccessDenied", "Only the user's own processes may ask.");
      return;
    }
    reply.send({answer(*window, call.arguments)});
  };
  return method;
}

}  // namespace

Subscription exportControl(bus::Connection& connection, SettingsWindow* window) {
  bus::Interface interface {
    control::interfaceName, {}
  };
  // An address that names no pane still shows and raises the window, on the pane it had, and
  // answers false. The "s" signature stands for the one string that a.at(0) reads.
  interface.methods.push_back(method(window, "Open", "s", "b", [](SettingsWindow& w, const Arguments& a) {
    const auto pane = paneForAddress(a.at(0).get<std::string>());
    if (pane) w.showPane(*pane);
    w.show();
    w.raise();
    w.activateWindow();
    return bus::Value(pane.has_value());
  }));
  interface.methods.push_back(method(window, "Describe", "", "s", [](SettingsWindow& w, const Arguments&) {
    return bus::Value(w.describe());
  }));
  interface.methods.push_back(method(window, "Click", "s", "b", [](SettingsWindow& w, const Arguments& a) {
    return bus::Value(w.clickSwitch(a.at(0).get<std::string>()));
  }));
  interface.methods.push_back(
      method(window, "Screenshot", "s", "b", [](SettingsWindow& w, const Arguments& a) {
        return bus::Value(writeScreenshot(w, a.at(0).get<std::string>()));
      }));
  return connection.exportObject(control::objectPath, {std::move(interface)}, MainExecutor::shared());
}

// Connection and address are taken by value because the coroutine outlives the caller's
// expression; its own copies stay valid across the co_await.
Task<bool> openInRunningInstance(std::shared_ptr<bus::Connection> connection, std::string address) {
  bus::MethodCall call{control::name, control::objectPath, control::interfaceName, "Open", {address}};
  auto reply = co_await connection->call(std::move(call), bus::Timeout::after(std::chrono::seconds(10)));
  // An empty reply counts as false, and so does an instance that answered but did not know the
  // address.
  co_return !reply.empty() && reply.front().get<bool>();
}

}  // namespace tarvix::settings
