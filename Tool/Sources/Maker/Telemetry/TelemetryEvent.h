// Telemetry events: the record the tracker queues and sends in batches, the metadata every event
// copies, and the batch's JSON text, written key by key in the order the statistics endpoint expects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

struct EnvInfo {
  std::optional<std::string> os;
  /// Never filled.
  std::optional<std::string> box;
  std::optional<std::string> xcode;

  bool operator==(const EnvInfo&) const = default;
};

struct AppInfo {
  std::optional<std::string> name;
  /// Never filled.
  std::optional<std::string> version;

  bool operator==(const AppInfo&) const = default;
};

/// What the tracker knows about the machine, the user, the project and the suggestion settings.
struct Metadata {
  /// The suggestion settings and the product's version.
  struct Tarvix {
    std::optional<bool> timely;
    /// Milliseconds.
    std::optional<std::int64_t> delay;
    std::optional<std::string> quality;
    std::optional<std::string> version;

    bool operator==(const Tarvix&) const = default;
  };

  /// The last project root reported; never sent.
  std::optional<std::string> projectPath;
  std::string platform = "ios";
  std::optional<std::string> uid;
  std::optional<std::string> username;
  std::optional<EnvInfo> env = EnvInfo{};
  std::optional<AppInfo> app = AppInfo{};
  std::optional<Tarvix> tarvix = Tarvix{};
};

struct Event {
  std::string event;
  /// Whole seconds since 1970.
  std::optional<std::int64_t> timestamp;
  /// Milliseconds; duration events only.
  std::optional<std::int64_t> duration;
  std::optional<std::string> result;
  std::optional<std::string> reserve;
  std::optional<std::string> platform;
  std::optional<std::string> uid;
  std::optional<std::string> username;
  std::optional<EnvInfo> env;
  std::optional<AppInfo> app;
  std::optional<Metadata::Tarvix> tarvix;
  /// Sent as "session_id".
  std::optional<std::string> sessionID;

  /// Copies the metadata's fields (platform, uid, username, env, app, tarvix) into the event.
  void copyMetadata(const Metadata& metadata);

  /// The identity the tracker drops sent events by: the same name and the same timestamp.
  friend bool operator==(const Event& a, const Event& b) {
    return a.event == b.event && a.timestamp == b.timestamp;
  }
};

/// The batch as the statistics endpoint takes it: a compact JSON array of the events in order, each
/// object's keys in declaration order, absent fields left out, "/" escaped as "\/".
std::string encodeEventBatch(const std::vector<Event>& events);

}  // namespace tarvix
