// The ground of the bus backend's tests: a private bus, the backend installed on a connection to it,
// and publishers started as other processes (Helpers/AXTreePublisher).
#pragma once

#include "Accessibility/AXBusProtocol.h"
#include "Accessibility/Accessibility.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/Eventually.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <memory>
#include <string>

namespace tarvix::testing {

/// Whether `pid` publishes its tree on `connection`'s bus, waited for (bounded in real time) while
/// `publisher` runs.
inline bool waitUntilPublished(bus::Connection& connection, const ChildProcess& publisher) {
  const std::string name = ax_bus_protocol::nameFor(publisher.pid());
  return eventually([&] {
    try {
      bus::PendingCall asking =
          connection.startCall({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", bus::pack(name)},
                               bus::Timeout::after(std::chrono::seconds(5)));
      return std::get<0>(bus::unpack<bool>(asking.wait()));
    } catch (const std::exception&) {
      return false;
    }
  });
}

/// Starts the publisher in `mode` (with `arguments`) on `bus` and waits until its tree is on the bus.
inline std::shared_ptr<ChildProcess> startPublisher(PrivateBus& bus, bus::Connection& connection,
                                                    const std::string& mode,
                                                    std::vector<std::string> arguments = {}) {
  arguments.insert(arguments.begin(), mode);
  auto publisher = bus.launch(AX_TREE_PUBLISHER, arguments);
  if (!waitUntilPublished(connection, *publisher)) {
    ADD_FAILURE() << "The publisher (" << mode << ") did not publish its tree; see " << bus.logPath();
  }
  return publisher;
}

/// Stops the publisher (our child) and returns once all of its threads have stopped: kill() only
/// queues the stop, and until it has taken hold a thread of a busy machine's publisher still answers.
/// An exit ends the wait too (and is left for the publisher's own reaping).
inline bool stopPublisher(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_code == CLD_STOPPED;
}

/// The first element under `root` (depth first, through "AXChildren") whose `attribute` is `value`.
inline std::optional<AXUIElement> findElement(const AXUIElement& root, const std::string& attribute,
                                              const std::string& value) {
  auto own = root.copyAttributeValue(attribute);
  if (own && std::holds_alternative<std::string>(*own) && std::get<std::string>(*own) == value) return root;
  auto children = root.copyAttributeValue("AXChildren");
  if (!children) return std::nullopt;
  for (const auto& child : std::get<std::vector<AXUIElement>>(*children)) {
    if (auto found = findElement(child, attribute, value)) return found;
  }
  return std::nullopt;
}

/// The element an attribute holds; fails the test when it holds none.
inline AXUIElement elementIn(const AXUIElement& element, const std::string& attribute) {
  auto value = element.copyAttributeValue(attribute);
  if (!value || !std::holds_alternative<AXUIElement>(*value)) {
    ADD_FAILURE() << attribute << " holds no element (" << axErrorName(value.error()) << ")";
    return element;
  }
  return std::get<AXUIElement>(*value);
}

}  // namespace tarvix::testing
