// A launch agent's program for the tests: it says it is up on standard output and waits for a signal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--ignore-term") == 0) ::signal(SIGTERM, SIG_IGN);
  std::puts("ready");
  std::fflush(stdout);
  while (true) ::pause();
}
