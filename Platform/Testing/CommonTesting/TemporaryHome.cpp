/*
 * Makes a uniquely named temporary folder and points HOME at it for the life of a TemporaryHome,
 * whose destructor restores the old value, or unsets it, before deleting the folder.
 */
#include "CommonTesting/TemporaryHome.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tarvix::testing {

std::filesystem::path makeTemporaryDirectory(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so it needs a writable copy with its own terminator.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return std::filesystem::path(buffer.data());
}

TemporaryHome::TemporaryHome() : path_(makeTemporaryDirectory("tarvix-home")) {
  if (const char* home = std::getenv("HOME")) previousHome_ = home;
  ::setenv("HOME", path_.c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
  if (previousHome_) {
    ::setenv("HOME", previousHome_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarvix::testing
