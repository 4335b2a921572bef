// A second process for the distributed notification test: posts the name given on its command line
// (with the object given after it, if any) on the session bus and ends.
#include "Bus/Bus.h"
#include "NotificationCenter/DistributedNotificationCenter.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: NotificationPoster <name> [object]\n";
    return 2;
  }
  try {
    std::optional<std::string> object;
    if (argc == 3) object = argv[2];
    tarvix::DistributedNotificationCenter::defaultCenter()->post(argv[1], object);
    tarvix::bus::Connection::session()->close();  // sends what is queued
  } catch (const std::exception& error) {
    std::cerr << "NotificationPoster: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
