// A second process for the Foundation tests: it writes user defaults beside the test process and
// reports what a child of the process layer sees of its descriptors.
//
//   FoundationTestHelper write-keys <suite> <prefix> <count>   each key <prefix><n> set to n
//   FoundationTestHelper set <suite> <key> <text>
//   FoundationTestHelper print <suite>                         each key=text of the suite, one a line
//   FoundationTestHelper list-fds                              the open descriptors, one a line
#include "Foundation/UserDefaults.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int writeKeys(const std::string& suite, const std::string& prefix, int count) {
  auto defaults = tarvix::UserDefaults::suite(suite);
  for (int index = 0; index < count; ++index) {
    if (!defaults->set(prefix + std::to_string(index), index)) return 1;
  }
  return 0;
}

int set(const std::string& suite, const std::string& key, const std::string& text) {
  return tarvix::UserDefaults::suite(suite)->set(key, text) ? 0 : 1;
}

int print(const std::string& suite) {
  for (const auto& [key, value] : tarvix::UserDefaults::suite(suite)->persistentDomain()) {
    const auto* text = value.get<std::string>();
    std::cout << key << "=" << (text ? *text : "(not text)") << "\n";
  }
  return 0;
}

int listDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return 1;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
    std::cout << name << "\n";
  }
  ::closedir(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "write-keys") return writeKeys(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 4 && args[0] == "set") return set(args[1], args[2], args[3]);
  if (args.size() == 2 && args[0] == "print") return print(args[1]);
  if (args.size() == 1 && args[0] == "list-fds") return listDescriptors();
  std::cerr << "usage: FoundationTestHelper write-keys|set|print|list-fds ...\n";
  return 64;
}
