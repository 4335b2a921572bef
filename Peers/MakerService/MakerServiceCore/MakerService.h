// The maker's service as the system sees it, played by a `Server`: the account endpoints answer from
// records a test or the demo's configuration gives, the telemetry endpoint takes batches, and files
// (an update feed, an archive) are served as given. Faults and recording are the server's.
#pragma once

#include "MakerServiceCore/Server.h"
#include "MakerServiceCore/TaskweaveService.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::maker {

/// The paths answered, as they arrive (the API base ends in "/api").
namespace paths {
inline constexpr std::string_view userInfo = "/api/v2/api/tarvixplus/users";
inline constexpr std::string_view keyConfigurationPrefix = "/api/key/type/";
inline constexpr std::string_view telemetry = "/devops/api/open/common/stats";
inline constexpr std::string_view generate = "/api/generate";
}  // namespace paths

class MakerService {
 public:
  MakerService();
  /// Stops serving before the records that the handlers read go away.
  ~MakerService() { server_.stop(); }

  Server& server() { return server_; }
  /// Taskweave's endpoints: analyse, search, the chat stream, its cancellation and the lookups.
  TaskweaveService& taskweave() { return taskweave_; }
  void start(std::uint16_t port = 0) { server_.start(port); }
  std::string baseURL() const { return server_.baseURL(); }
  /// The API base the account endpoints lie under: baseURL() + "/api".
  std::string apiBase() const { return baseURL() + "/api"; }

  /// The user information answered when "X-Username" carries `username` (a user name, or an access
  /// key on the key platforms): {"status": "OK", "data": data}. Others get {"status": "FAIL", ...}.
  void setUserInfo(const std::string& username, nlohmann::json data);
  /// The whole answer for this access key, as sent. Unknown keys get {"status": "FAIL", ...}.
  void setKeyConfiguration(const std::string& key, nlohmann::json answer);
  /// The bodies of the telemetry POSTs received so far, parsed, in arrival order (a body that is not
  /// JSON appears as a JSON string holding it).
  std::vector<nlohmann::json> telemetryBatches() const;

  /// The forms POSTed to "/generate" so far, decoded ("+" as a blank, percent escapes), in arrival
  /// order. Each is answered {"data": {"uuid": "generated-<n>"}}, n counting from 1.
  std::vector<Fields> generatedCodeReports() const;

  /// Serves `bytes` at `path` for GET.
  void serveFile(std::string path, std::string bytes, std::string contentType = "application/octet-stream");

  /// Takes the demo's configuration: {"users": {name: data}, "keys": {key: answer},
  /// "files": {path: {"contentType": ..., "text": ...}}}. Throws std::invalid_argument on a
  /// configuration of the wrong shape.
  void load(const nlohmann::json& configuration);

 private:
  Reply answerUserInfo(const Request& request) const;
  Reply answerKeyConfiguration(const Request& request) const;
  Reply answerGenerate();

  Server server_;
  TaskweaveService taskweave_{server_};
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> users_;
  std::map<std::string, nlohmann::json> keys_;
  int generatedCount_ = 0;
};

}  // namespace tarvix::maker
