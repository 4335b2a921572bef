// MakerService: the maker's HTTP service for the local demo, on 127.0.0.1.
//
//   MakerService [--config FILE.json] [--port N]
//
// The configuration gives the records it answers with (see MakerService::load); the port defaults to
// the configuration's "port", else an ephemeral one. It prints the address it listens on and serves
// until SIGINT or SIGTERM.
#include "MakerServiceCore/AgentDownloads.h"
#include "MakerServiceCore/MakerService.h"

#include <pthread.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

struct Options {
  std::optional<std::string> configPath;
  std::optional<long> port;
};

int usage(const std::string& problem) {
  std::cerr << "MakerService: " << problem << "\nusage: MakerService [--config FILE.json] [--port N]\n";
  return 2;
}

std::optional<long> parsePort(const std::string& text) {
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before the server's thread starts, so that only sigwait below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--config" || argument == "--port") && i + 1 >= argc)
      return usage(argument + " needs a value");
    if (argument == "--config") {
      options.configPath = argv[++i];
    } else if (argument == "--port") {
      options.port = parsePort(argv[++i]);
      if (!options.port) return usage(std::string("not a port: ") + argv[i]);
    } else {
      return usage("unknown argument " + argument);
    }
  }

  tarvix::maker::MakerService service;
  try {
    if (options.configPath) {
      std::ifstream file(*options.configPath);
      if (!file) return usage("cannot read " + *options.configPath);
      const auto configuration = nlohmann::json::parse(file);
      service.load(configuration);
      if (!options.port && configuration.contains("port")) {
        options.port = parsePort(configuration["port"].dump());
        if (!options.port) return usage("the configuration's \"port\" is not a port");
      }
    }
    tarvix::maker::serveAgentDownloadsFromEnvironment(service.server());
    service.start(static_cast<std::uint16_t>(options.port.value_or(0)));
  } catch (const std::exception& error) {
    std::cerr << "MakerService: " << error.what() << "\n";
    return 1;
  }

  std::cout << "MakerService listening on " << service.baseURL() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  service.server().stop();
  return 0;
}
