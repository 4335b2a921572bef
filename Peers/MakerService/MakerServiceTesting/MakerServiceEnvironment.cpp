/*
 * Starts a service, builds a bundle tree whose Info.plist values carry its address, and points
 * process-wide state at both: the main bundle, the user defaults and environment variables. The
 * constructor's order matters, because the base URL is read from the started service and the tree
 * must be written before one of its bundles can become the main one. Variable changes go through
 * setVariable, which remembers the earlier value so that the destructor can put it back.
 */
#include "MakerServiceTesting/MakerServiceEnvironment.h"

#include "Foundation/Bundle.h"
#include "Foundation/UserDefaults.h"

#include <cstdlib>
#include <fstream>

namespace tarvix::testing {

nlohmann::json keyConfigurationAnswer(const std::string& key, bool vpcOn, const std::string& endpoint) {
  return {{"status", "OK"},
          {"message", "success"},
          {"data",
           {{"key", key},
            {"typeId", 3},
            {"typeCode", "TEAM"},
            {"type", "team"},
            {"customized", false},
            {"vpcConfig", {{"status", vpcOn}, {"endpoint", endpoint}}},
            {"commonConfig",
             {{"diffTrackerRateSeconds", 1},
              {"effectiveInputLines", 2},
              {"uploadFilesBranchChangeMonitoringInterval", 3}}}}}};
}
namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty string, so that restoring can
// unset the first and set the second.
std::optional<std::string> variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void putVariable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

MakerServiceEnvironment::MakerServiceEnvironment(BundleKind mainBundle,
                                                 const std::function<void(BundleTreeContents&)>& adjust) {
  UserDefaults::resetForTesting();
  service_.start();
  BundleTreeContents contents{
      .host = defaultInfoPlist(BundleKind::host, service_.baseURL()),
      .service = defaultInfoPlist(BundleKind::service, service_.baseURL()),
      .extension = defaultInfoPlist(BundleKind::extension, service_.baseURL()),
  };
  // Runs after the defaults are filled in and before the tree is written, so a change made here
  // overrides a default and ends up in the tree.
  if (adjust) adjust(contents);
  tree_.emplace(contents);
  Bundle::setMainForTesting(tree_->bundle(mainBundle));
  setVariable("PATH", std::string(TARVIX_MAC_TOOLS_DIR) + ":" + variable("PATH").value_or("/usr/bin:/bin"));
  setVariable("MACTOOLS_LOG", (home_.path() / "mactools.log").string());
}

MakerServiceEnvironment::~MakerServiceEnvironment() {
  // Done in the destructor's body, while tree_ still exists; the members are destroyed only after
  // it.
  Bundle::setMainForTesting(std::nullopt);
  UserDefaults::resetForTesting();
  for (const auto& [name, value] : savedVariables_) putVariable(name, value);
}

void MakerServiceEnvironment::setVariable(const std::string& name, const std::optional<std::string>& value) {
  // try_emplace keeps the first value saved for a name: after setting A to 1 and then 2, the map
  // still holds what A was before the 1.
  savedVariables_.try_emplace(name, variable(name));
  putVariable(name, value);
}

std::vector<std::string> MakerServiceEnvironment::toolRuns() const {
  std::vector<std::string> runs;
  std::ifstream log(home_.path() / "mactools.log");
  for (std::string line; std::getline(log, line);) runs.push_back(line);
  return runs;
}

}  // namespace tarvix::testing
