// The batch body: key order, absent fields, escaping.
#include "Telemetry/TelemetryEvent.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

Metadata fullMetadata() {
  Metadata metadata;
  // The expected body has no key for the project path, so the exact comparison also shows that
  // this field stays out of the batch.
  metadata.projectPath = "/Users/me/project";
  metadata.uid = "a4:83:e7:12:34:56";
  metadata.username = "alice";
  metadata.env = EnvInfo{.os = "macOS 14.2.1 23C71", .xcode = "Xcode 15.2"};
  metadata.app = AppInfo{.name = "org/repo.git"};
  metadata.tarvix =
      Metadata::Tarvix{.timely = true, .delay = 200, .quality = "extremeAccurate", .version = "1.0.0"};
  return metadata;
}

TEST(EventBatch, WritesEveryKeyInOrderWithSlashesEscaped) {
  Event event{.event = "accept_sug_swift", .timestamp = 1767225600, .reserve = "1", .sessionID = "uuid-1"};
  // The platform key is not set by fullMetadata(), yet the event carries "ios" once the metadata
  // has been copied in.
  event.copyMetadata(fullMetadata());
  EXPECT_EQ(
      encodeEventBatch({event}),
      R"([{"event":"accept_sug_swift","timestamp":1767225600,"reserve":"1","platform":"ios",)"
      R"("uid":"a4:83:e7:12:34:56","username":"alice","env":{"os":"macOS 14.2.1 23C71","xcode":"Xcode 15.2"},)"
      R"("app":{"name":"org\/repo.git"},"tarvix":{"timely":true,"delay":200,"quality":"extremeAccurate",)"
      R"("version":"1.0.0"},"session_id":"uuid-1"}])");
}

TEST(EventBatch, AbsentFieldsAreLeftOutAndEmptyRecordsStayObjects) {
  Event event{.event = "pre_sug_oc", .timestamp = 5};
  // Copying default metadata still creates env, app and tarvix, which are written as {}, while the
  // unset uid and username disappear.
  event.copyMetadata(Metadata{});
  EXPECT_EQ(encodeEventBatch({event}),
            R"([{"event":"pre_sug_oc","timestamp":5,"platform":"ios","env":{},"app":{},"tarvix":{}}])");
  // Without copyMetadata() the three records are absent too, and so is the platform.
  EXPECT_EQ(encodeEventBatch({Event{.event = "bare"}}), R"([{"event":"bare"}])");
  EXPECT_EQ(encodeEventBatch({}), "[]");
}

TEST(EventBatch, ADurationEventCarriesBothTimes) {
  Event event{
      .event = "req_sug_duration_swift", .timestamp = 100, .duration = 250, .reserve = "0", .sessionID = ""};
  EXPECT_EQ(
      encodeEventBatch({event}),
      R"([{"event":"req_sug_duration_swift","timestamp":100,"duration":250,"reserve":"0","session_id":""}])");
}

TEST(EventBatch, EscapesAsThePlatformsEncoder) {
  Event event{.event = "chatTaskweave",
              .reserve = "say \"hi\"\\ now\n\ttab\x01 é/",
              .sessionID = std::string("\xff")};
  EXPECT_EQ(encodeEventBatch({event}),
            "[{\"event\":\"chatTaskweave\",\"reserve\":\"say \\\"hi\\\"\\\\ now\\n\\ttab\\u0001 é\\/\","
            "\"session_id\":\"\xEF\xBF\xBD\"}]");
}

TEST(EventBatch, KeepsTheQueueOrder) {
  std::vector<Event> events;
  for (int i = 0; i < 12; ++i) events.push_back(Event{.event = "e" + std::to_string(i), .timestamp = i});
  const std::string body = encodeEventBatch(events);
  std::size_t position = 0;
  for (int i = 0; i < 12; ++i) {
    // The quotes are part of the search, so "e1" cannot match inside "e10". Starting from the
    // previous hit makes the search fail if an event was written ahead of its predecessor.
    const auto found = body.find("\"e" + std::to_string(i) + "\"", position);
    ASSERT_NE(found, std::string::npos) << i;
    position = found;
  }
}

// Equality ignores reserve: "a" and "b" compare equal under the same name and timestamp. An absent
// timestamp differs from 1 but equals another absent one.
TEST(Event, IdentityIsTheNameAndTheTimestamp) {
  const Event a{.event = "x", .timestamp = 1, .reserve = "a"};
  EXPECT_EQ(a, (Event{.event = "x", .timestamp = 1, .reserve = "b"}));
  EXPECT_NE(a, (Event{.event = "x", .timestamp = 2}));
  EXPECT_NE(a, (Event{.event = "x"}));
  EXPECT_EQ((Event{.event = "x"}), (Event{.event = "x"}));
  EXPECT_NE(a, (Event{.event = "y", .timestamp = 1}));
}

}  // namespace
}  // namespace tarvix
