// A program the bus starts on demand in the activation test: it owns the name given on its command line
// and answers "Describe" with its process id and the environment it was started with.
#include "Bus/Bus.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

using namespace tarvix;

namespace {

std::string environmentValue(const char* key) {
  const char* value = std::getenv(key);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::cerr << "usage: BusTestService <bus name>\n";
    return 2;
  }
  std::string name = argv[1];
  try {
    auto connection = bus::Connection::openSession();
    auto describe = [](bus::IncomingCall, bus::MethodReply reply) {
      reply.send(bus::pack(static_cast<std::int32_t>(::getpid()), environmentValue("HOME"),
                           environmentValue("DBUS_SESSION_BUS_ADDRESS")));
    };
    auto exported = connection->exportObject(
        "/com/orvan/tarvix/test/Service",
        {{"com.orvan.tarvix.test.Service", {{"Describe", "", "iss", describe}}}}, makeStrand());
    auto result = spawn(sharedPool(), connection->requestName(name)).wait();
    if (result != bus::NameRequestResult::primaryOwner) return 1;

    Promise<void> closed;
    auto onClose = connection->onClose(sharedPool(), [&closed] { closed.setValue(); });
    closed.future().wait();
  } catch (const std::exception& error) {
    std::cerr << "BusTestService: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
