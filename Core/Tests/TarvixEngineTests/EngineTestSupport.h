// What the engine host's tests share: the stand-in engine laid out as a "bin" bundle, its execution
// parameters, its message log, its script, and a delegate that records every call.
#pragma once

#include "CommonTesting/Eventually.h"
#include "TarvixEngine/EngineService.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tarvix::testing {

namespace fs = std::filesystem;

inline const fs::path kChatEngineDir = TARVIX_CHAT_ENGINE_DIR;

/// The stand-in engine in `bin`: the runtime launcher and the script folder of each platform.
inline void layOutChatEngine(const fs::path& bin) {
  fs::create_directories(bin);
  fs::copy_file(kChatEngineDir / "tarvix-node", bin / "tarvix-node", fs::copy_options::overwrite_existing);
  for (const char* platform : {"internal", "saas", "poc"}) {
    fs::create_directories(bin / platform);
    fs::copy(kChatEngineDir / "tarvix-engine", bin / platform / "tarvix-engine",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
}

/// The engine's files for one test: its message log and its script.
class EngineFiles {
 public:
  explicit EngineFiles(const fs::path& folder)
      : log_(folder / "engine-log.jsonl"), script_(folder / "engine.json") {}

  void writeScript(const JSON& script) const { std::ofstream(script_) << script.dump(); }
  const fs::path& logPath() const { return log_; }

  /// The variables that point the engine at these files.
  void addTo(ProcessEnvironment& environment) const {
    environment["TARVIX_CHAT_ENGINE_LOG"] = log_.string();
    if (fs::exists(script_)) environment["TARVIX_CHAT_ENGINE_SCRIPT"] = script_.string();
  }
  ProcessEnvironment environment() const {
    auto environment = currentProcessEnvironment();
    addTo(environment);
    return environment;
  }

  /// Every line the engine logged so far.
  std::vector<JSON> entries() const {
    std::vector<JSON> entries;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto entry = JSON::parse(line, nullptr, false);
      if (!entry.is_discarded()) entries.push_back(std::move(entry));
    }
    return entries;
  }
  /// The methods of the messages the engine received, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> methods;
    for (const auto& entry : entries()) {
      if (entry.contains("method")) methods.push_back(entry["method"]);
      if (entry.contains("userDetail")) methods.push_back("(user detail answered)");
    }
    return methods;
  }
  bool received(const std::string& method) const {
    const auto all = methods();
    return std::find(all.begin(), all.end(), method) != all.end();
  }
  /// The app's answer to the engine's request `id`, when it came.
  std::optional<JSON> answerTo(const std::string& id) const {
    for (const auto& entry : entries()) {
      if (!entry.contains("method") && entry.value("id", JSON()) == JSON(id)) return entry;
    }
    return std::nullopt;
  }

 private:
  fs::path log_;
  fs::path script_;
};

inline jsonrpc::ExecutionParameters engineExecution(const EngineFiles& files) {
  const auto environment = files.environment();
  return {.executablePath = (kChatEngineDir / "tarvix-node").string(),
          .arguments = {"--experimental-default-type=module",
                        (kChatEngineDir / "tarvix-engine/bin/tarvix.js").string()},
          .environment = std::map<std::string, std::string>(environment.begin(), environment.end()),
          .workingDirectory = std::nullopt};
}

/// A delegate that records every call; permissions are granted to the plug-ins in `trusted` only.
class RecordingDelegate final : public EngineLSPChatServiceMessageType {
 public:
  std::vector<std::string> trusted;

  void onChatUpdate(EngineService&, const EngineChatMessage& message) override {
    record([&] { updates.push_back(message); });
  }
  void onChatFinish(EngineService&, std::optional<std::int64_t> messageId) override {
    record([&] { finishes.push_back(messageId); });
  }
  void onChatFail(EngineService&, const EngineChatFail& fail) override {
    record([&] { fails.push_back(fail); });
  }
  bool onPermissionRequest(EngineService&, const EnginePermission& permission) override {
    record([&] { permissions.push_back(permission); });
    return std::find(trusted.begin(), trusted.end(), permission.data.payload.pluginName) != trusted.end();
  }
  void onEngineError(EngineService&, const EngineError& error) override {
    record([&] { errors.push_back(error.errorDescription()); });
  }
  void onEngineFailure(EngineService&, const EngineFailure& failure) override {
    record([&] { failures.push_back(failure); });
  }

  /// Waits, bounded in real time, until `done` holds under the lock.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), done);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EngineChatMessage> updates;
  std::vector<std::optional<std::int64_t>> finishes;
  std::vector<EngineChatFail> fails;
  std::vector<EnginePermission> permissions;
  std::vector<std::string> errors;
  std::vector<EngineFailure> failures;

 private:
  void record(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

/// The error a task ended with, or none.
template <class T>
std::optional<std::string> failureOf(Task<T> task) {
  try {
    runOnMainUntilDone(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  return std::nullopt;
}

}  // namespace tarvix::testing
