/*
 * Answers account, telemetry and code-generation requests from records held in memory. The
 * constructor registers the handlers on the server; the setters and `load` fill the maps that the
 * account handlers look up under `mutex_`. Telemetry and generation bodies are not stored here:
 * the reporting methods decode them on demand from the requests the server has recorded, so
 * clearing those empties the reports too.
 */
#include "MakerServiceCore/MakerService.h"

#include "Foundation/PercentDecoding.h"
#include "MakerServiceCore/PassthroughRoutes.h"

#include <algorithm>

#include <stdexcept>

namespace tarvix::maker {

MakerService::MakerService() {
  // The handlers capture `this`, so the object must stay in place and the server must stop before
  // the maps are destroyed.
  server_.route("GET", std::string(paths::userInfo),
                [this](const Request& request) { return answerUserInfo(request); });
  server_.route("GET", std::string(paths::keyConfigurationPrefix) + "{key}",
                [this](const Request& request) { return answerKeyConfiguration(request); });
  server_.route("POST", std::string(paths::telemetry), [](const Request&) {
    return Reply::json({{"status", "OK"}, {"message", "success"}});
  });
  server_.route("POST", std::string(paths::generate), [this](const Request&) { return answerGenerate(); });
  installPassthroughRoutes(server_);
}

namespace {

// Plus signs are replaced before percent decoding, so an escaped plus survives: "a+b%2Bc" becomes
// "a b+c". The other order would turn it into a blank.
std::string decodeFormText(std::string text) {
  std::replace(text.begin(), text.end(), '+', ' ');
  return text::percentDecode(text);
}

// Keeps the order and any repeated names. Empty items are skipped and an item without "=" gets an
// empty value: "a=1&&b" gives ("a", "1") and ("b", "").
Fields decodeForm(std::string_view body) {
  Fields fields;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const auto item = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    fields.emplace_back(decodeFormText(std::string(item.substr(0, equals))),
                        equals == std::string_view::npos
                            ? std::string()
                            : decodeFormText(std::string(item.substr(equals + 1))));
  }
  return fields;
}

}  // namespace

Reply MakerService::answerGenerate() {
  std::lock_guard lock(mutex_);
  // Incremented before use and under the lock, so the first answer is "generated-1" and no number
  // is given twice.
  return Reply::json({{"data", {{"uuid", "generated-" + std::to_string(++generatedCount_)}}}});
}

std::vector<Fields> MakerService::generatedCodeReports() const {
  std::vector<Fields> forms;
  for (const auto& request : server_.requests("POST", paths::generate))
    forms.push_back(decodeForm(request.body));
  return forms;
}

Reply MakerService::answerUserInfo(const Request& request) const {
  // A request without the header is looked up under the empty name.
  const auto username = request.header("X-Username").value_or("");
  std::lock_guard lock(mutex_);
  auto found = users_.find(username);
  if (found == users_.end()) return Reply::json({{"status", "FAIL"}, {"message", "user not found"}});
  return Reply::json({{"status", "OK"}, {"message", "success"}, {"data", found->second}});
}

Reply MakerService::answerKeyConfiguration(const Request& request) const {
  std::lock_guard lock(mutex_);
  auto found = keys_.find(request.parameter("key"));
  if (found == keys_.end()) return Reply::json({{"status", "FAIL"}, {"message", "invalid key"}});
  // The stored answer is sent whole, without the status wrapper that user information gets.
  return Reply::json(found->second);
}

void MakerService::setUserInfo(const std::string& username, nlohmann::json data) {
  std::lock_guard lock(mutex_);
  users_[username] = std::move(data);
}

void MakerService::setKeyConfiguration(const std::string& key, nlohmann::json answer) {
  std::lock_guard lock(mutex_);
  keys_[key] = std::move(answer);
}

std::vector<nlohmann::json> MakerService::telemetryBatches() const {
  std::vector<nlohmann::json> batches;
  for (const auto& request : server_.requests("POST", paths::telemetry)) {
    // The `false` turns off exceptions; a body that does not parse comes back as a discarded value
    // and is kept as a JSON string instead.
    auto parsed = nlohmann::json::parse(request.body, nullptr, false);
    batches.push_back(parsed.is_discarded() ? nlohmann::json(request.body) : std::move(parsed));
  }
  return batches;
}

// The server tries the newest route first, so serving a path again replaces what it answered
// before. The path is a route pattern, so a segment such as "{name}" would match any non-empty
// segment.
void MakerService::serveFile(std::string path, std::string bytes, std::string contentType) {
  server_.route("GET", std::move(path),
                [bytes = std::move(bytes), contentType = std::move(contentType)](const Request&) {
                  return Reply::text(bytes, 200, contentType);
                });
}

void MakerService::load(const nlohmann::json& configuration) {
  if (!configuration.is_object()) throw std::invalid_argument("The configuration must be a JSON object.");
  // A missing section counts as an empty object; one of another type throws.
  const auto section = [&](const char* name) {
    const auto found = configuration.find(name);
    if (found == configuration.end()) return nlohmann::json::object();
    if (!found->is_object())
      throw std::invalid_argument(std::string("\"") + name + "\" must be a JSON object.");
    return *found;
  };
  // All three sections are fetched and every file entry checked before the first setter runs, so a
  // configuration of the wrong shape changes nothing. User and key values may be any JSON.
  const nlohmann::json users = section("users");
  const nlohmann::json keys = section("keys");
  const nlohmann::json files = section("files");
  for (const auto& [path, file] : files.items()) {  // checked before anything is taken
    const bool valid = file.is_object() && file.contains("text") && file["text"].is_string() &&
                       (!file.contains("contentType") || file["contentType"].is_string());
    if (!valid) throw std::invalid_argument("The file \"" + path + "\" needs a \"text\" string.");
  }
  for (const auto& [name, data] : users.items()) setUserInfo(name, data);
  for (const auto& [key, answer] : keys.items()) setKeyConfiguration(key, answer);
  for (const auto& [path, file] : files.items()) {
    serveFile(path, file["text"].get<std::string>(), file.value("contentType", "application/octet-stream"));
  }
}

}  // namespace tarvix::maker
