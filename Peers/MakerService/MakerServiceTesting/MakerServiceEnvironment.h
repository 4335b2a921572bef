// One test's world for code that talks to the maker's service: a temporary HOME (with fresh user
// defaults), Peers/MakerService running on an ephemeral 127.0.0.1 port, a bundle tree whose service
// addresses point at it installed as the main bundle, and Peers/MacTools first on PATH with its
// runs logged. Everything is put back when the object goes.
#pragma once

#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "MakerServiceCore/MakerService.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {

/// The access key's configuration as the service answers it: a team key whose private deployment is
/// on or off at `endpoint`.
nlohmann::json keyConfigurationAnswer(const std::string& key, bool vpcOn, const std::string& endpoint);

class MakerServiceEnvironment {
 public:
  /// `adjust` may change the Info.plist values before the tree is written.
  explicit MakerServiceEnvironment(BundleKind mainBundle = BundleKind::service,
                                   const std::function<void(BundleTreeContents&)>& adjust = {});
  ~MakerServiceEnvironment();
  MakerServiceEnvironment(const MakerServiceEnvironment&) = delete;
  MakerServiceEnvironment& operator=(const MakerServiceEnvironment&) = delete;

  maker::MakerService& service() { return service_; }
  maker::Server& server() { return service_.server(); }
  BundleTree& bundles() { return *tree_; }
  const std::filesystem::path& home() const { return home_.path(); }

  /// Sets an environment variable (the stand-ins' answers) until the environment goes; none unsets it.
  void setVariable(const std::string& name, const std::optional<std::string>& value);
  /// The stand-ins' runs so far, one line each: the tool's name and its arguments.
  std::vector<std::string> toolRuns() const;

 private:
  TemporaryHome home_;
  maker::MakerService service_;
  std::optional<BundleTree> tree_;
  std::map<std::string, std::optional<std::string>> savedVariables_;
};

}  // namespace tarvix::testing
