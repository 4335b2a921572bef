#include "Telemetry/TelemetryEvent.h"

#include "Foundation/Text.h"

#include <string_view>

namespace tarvix {
namespace {

// Compact JSON written in the order the fields are given: strings escaped as the platform's JSON
// encoder escapes them ("/" included), absent fields left out.
class OrderedJSONWriter {
 public:
  explicit OrderedJSONWriter(std::string& out) : out_(out) {}

  void beginObject() {
    out_ += '{';
    first_ = true;
  }
  void endObject() {
    out_ += '}';
    first_ = false;
  }

  void field(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    name(key);
    string(*value);
  }
  void field(std::string_view key, const std::optional<std::int64_t>& value) {
    if (!value) return;
    name(key);
    out_ += std::to_string(*value);
  }
  void field(std::string_view key, const std::optional<bool>& value) {
    if (!value) return;
    name(key);
    out_ += *value ? "true" : "false";
  }
  /// Starts a nested object under `key`; the caller writes its fields and ends it.
  void beginField(std::string_view key) {
    name(key);
    beginObject();
  }

 private:
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    string(key);
    out_ += ':';
  }

  void string(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string text = text::replacingInvalidUTF8(raw);
    out_ += '"';
    for (const char c : text) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '/': out_ += "\\/"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += kHex[(c >> 4) & 0x0F];
            out_ += kHex[c & 0x0F];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  std::string& out_;
  bool first_ = true;
};

void writeEvent(OrderedJSONWriter& writer, const Event& event) {
  writer.beginObject();
  writer.field("event", std::optional(event.event));
  writer.field("timestamp", event.timestamp);
  writer.field("duration", event.duration);
  writer.field("result", event.result);
  writer.field("reserve", event.reserve);
  writer.field("platform", event.platform);
  writer.field("uid", event.uid);
  writer.field("username", event.username);
  if (event.env) {
    writer.beginField("env");
    writer.field("os", event.env->os);
    writer.field("box", event.env->box);
    writer.field("xcode", event.env->xcode);
    writer.endObject();
  }
  if (event.app) {
    writer.beginField("app");
    writer.field("name", event.app->name);
    writer.field("version", event.app->version);
    writer.endObject();
  }
  if (event.tarvix) {
    writer.beginField("tarvix");
    writer.field("timely", event.tarvix->timely);
    writer.field("delay", event.tarvix->delay);
    writer.field("quality", event.tarvix->quality);
    writer.field("version", event.tarvix->version);
    writer.endObject();
  }
  writer.field("session_id", event.sessionID);
  writer.endObject();
}

}  // namespace

void Event::copyMetadata(const Metadata& metadata) {
  platform = metadata.platform;
  uid = metadata.uid;
  username = metadata.username;
  env = metadata.env;
  app = metadata.app;
  tarvix = metadata.tarvix;
}

std::string encodeEventBatch(const std::vector<Event>& events) {
  std::string out = "[";
  OrderedJSONWriter writer(out);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    writeEvent(writer, events[i]);
  }
  out += ']';
  return out;
}

}  // namespace tarvix
