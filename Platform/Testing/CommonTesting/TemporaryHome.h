// A temporary home folder for one test: HOME points at it while the object lives,
// and the folder with everything in it is removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvix::testing {

class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previousHome_;
};

/// A fresh, empty folder under the system's temporary folder, removed by the caller.
std::filesystem::path makeTemporaryDirectory(const std::string& prefix);

}  // namespace tarvix::testing
