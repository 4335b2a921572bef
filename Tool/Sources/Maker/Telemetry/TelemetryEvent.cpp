/*
 * Writes telemetry events as one JSON array. Each event becomes an ordered object that holds just
 * the members with a value, and the finished text gets its slashes escaped in a last pass.
 * copyMetadata fills in the shared details and has to run before encoding for them to appear.
 */
#include "Telemetry/TelemetryEvent.h"

#include "Foundation/Text.h"
#include "JSONCoding/OrderedJSON.h"

#include <string_view>

namespace tarvix {
namespace {

// Strings as the platform's JSON encoder writes them: ill-formed UTF-8 as U+FFFD (replaced here, so
// that the batch keeps the platform's replacement rule), "/" escaped when the text is written.
void setIfPresent(OrderedJSON& object, std::string_view key, const std::optional<std::string>& value) {
  // For strings this overload wins over the template below; without it they would still compile
  // but skip the UTF-8 repair.
  if (value) object[std::string(key)] = text::replacingInvalidUTF8(*value);
}
template <class Value>
void setIfPresent(OrderedJSON& object, std::string_view key, const std::optional<Value>& value) {
  if (value) object[std::string(key)] = *value;
}

OrderedJSON eventObject(const Event& event) {
  auto object = OrderedJSON::object();
  // Wrapped in an optional so that it goes through the same helper as the others.
  setIfPresent(object, "event", std::optional(event.event));
  setIfPresent(object, "timestamp", event.timestamp);
  setIfPresent(object, "duration", event.duration);
  setIfPresent(object, "result", event.result);
  setIfPresent(object, "reserve", event.reserve);
  setIfPresent(object, "platform", event.platform);
  setIfPresent(object, "uid", event.uid);
  setIfPresent(object, "username", event.username);
  if (event.env) {
    // The object is made as soon as env has a value, so an env with no members set is written as
    // {}. The reference is used only before the next member is added to the outer object.
    auto& env = object["env"] = OrderedJSON::object();
    setIfPresent(env, "os", event.env->os);
    setIfPresent(env, "box", event.env->box);
    setIfPresent(env, "xcode", event.env->xcode);
  }
  if (event.app) {
    auto& app = object["app"] = OrderedJSON::object();
    setIfPresent(app, "name", event.app->name);
    setIfPresent(app, "version", event.app->version);
  }
  if (event.tarvix) {
    auto& tarvix = object["tarvix"] = OrderedJSON::object();
    setIfPresent(tarvix, "timely", event.tarvix->timely);
    setIfPresent(tarvix, "delay", event.tarvix->delay);
    setIfPresent(tarvix, "quality", event.tarvix->quality);
    setIfPresent(tarvix, "version", event.tarvix->version);
  }
  setIfPresent(object, "session_id", event.sessionID);
  return object;
}

}  // namespace

// Overwrites all six members, so one that is empty in the metadata also empties the event's.
void Event::copyMetadata(const Metadata& metadata) {
  platform = metadata.platform;
  uid = metadata.uid;
  username = metadata.username;
  env = metadata.env;
  app = metadata.app;
  tarvix = metadata.tarvix;
}

std::string encodeEventBatch(const std::vector<Event>& events) {
  auto batch = OrderedJSON::array();
  // Keeps the order of the events; an empty list gives an empty array.
  for (const auto& event : events) batch.push_back(eventObject(event));
  const std::string text = dumpJSON(batch);
  // In JSON text a "/" can only stand inside a string, where "\/" means the same.
  std::string out;
  // A lower bound, since each slash adds one character: "a/b" grows from three to four.
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tarvix
