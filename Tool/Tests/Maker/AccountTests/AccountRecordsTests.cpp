// Decoding the key configuration and building the user information from the service's answers.
#include "Account/AccountRecords.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Checks how JSON answers become account records. One complete key configuration serves as the
// base: the tests decode it whole, or withMember changes or removes a single member first, so a
// failure points at that member. Decoding it is strict, and a fault throws DecodingError, whereas
// userInfoFromAnswer takes JSON that is already parsed and gives none for an unsuitable answer.
// The base also carries members the records do not know (`extra`, `unknown`, `more`), which the
// decoder has to pass over.
const char* const kFullAnswer = R"({
  "status": "OK", "message": "success", "extra": 1,
  "data": {
    "key": "K-1", "typeId": 7, "typeCode": "ENT", "type": "enterprise", "customized": true,
    "customizedUrl": "https://custom.example", "unknown": {"deep": true},
    "vpcConfig": {"status": true, "endpoint": "https://vpc.example", "intranetDomain": "corp",
                  "intranetSubnets": ["10.0.0.0/8"], "intranetErrorMsg": "off the network", "more": 1},
    "features": {"enableUploadKnowledgeFromIDE": false, "customFeedbackURL": "https://feedback"},
    "commonConfig": {"diffTrackerRateSeconds": 30, "effectiveInputLines": 5,
                     "uploadFilesBranchChangeMonitoringInterval": 600}
  }
})";

LicenseFullDetailResponse decode(const std::string& text) {
  return decodeJSON<LicenseFullDetailResponse>(text);
}

// The full answer with one member of "data" (or of a nested record) replaced; null removes it.
std::string withMember(const std::string& pointer, const JSON& value) {
  // Parsed anew on each call, so one case's change cannot reach the next.
  JSON answer = JSON::parse(kFullAnswer);
  const JSON::json_pointer path(pointer);
  if (value.is_null()) {
    answer[path.parent_pointer()].erase(path.back());
  } else {
    answer[path] = value;
  }
  return answer.dump();
}

TEST(LicenseFullDetailResponse, DecodesEveryField) {
  const auto response = decode(kFullAnswer);
  EXPECT_EQ(response.status, "OK");
  EXPECT_EQ(response.message, "success");
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(response.data);
  const LicenseFullDetail& detail = *response.data;
  EXPECT_EQ(detail.key, "K-1");
  EXPECT_EQ(detail.typeId, 7);
  EXPECT_EQ(detail.typeCode, "ENT");
  EXPECT_EQ(detail.type, "enterprise");
  EXPECT_TRUE(detail.customized);
  EXPECT_EQ(detail.customizedUrl, "https://custom.example");
  ASSERT_TRUE(detail.vpcConfig);
  EXPECT_EQ(detail.vpcConfig->endpoint, "https://vpc.example");
  EXPECT_EQ(detail.vpcConfig->intranetSubnets, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(detail.features, (LicenseFullDetail::Features{false, "https://feedback"}));
  // Filled by position with three numbers, so reordering the members of CommonConfig would change
  // what this compares without a compile error.
  EXPECT_EQ(detail.commonConfig, (LicenseFullDetail::CommonConfig{30, 5, 600}));
}

TEST(LicenseFullDetailResponse, AnAnswerWithoutDataDecodes) {
  const auto response = decode(R"({"status": "OK", "message": ""})");
  EXPECT_FALSE(response.data);
  // A `data` that is null reads the same as one that is absent.
  EXPECT_FALSE(decode(R"({"status": "OK", "message": "", "data": null})").data);
}

TEST(LicenseFullDetailResponse, OptionalMembersMayBeAbsentOrNull) {
  for (const char* pointer : {"/data/customizedUrl", "/data/vpcConfig", "/data/features",
                              "/data/vpcConfig/intranetDomain", "/data/vpcConfig/intranetSubnets"}) {
    EXPECT_NO_THROW(decode(withMember(pointer, nullptr))) << pointer << " absent";
  }
  const auto nullURL = decode(withMember("/data/customizedUrl", JSON::parse("null")));
  EXPECT_FALSE(nullURL.data->customizedUrl);
  const auto emptySubnets = decode(withMember("/data/vpcConfig/intranetSubnets", JSON::array()));
  // An empty list is still a list: it must stay distinct from the absent one checked next, which
  // gives no value.
  EXPECT_EQ(emptySubnets.data->vpcConfig->intranetSubnets, std::vector<std::string>{});
  const auto noSubnets = decode(withMember("/data/vpcConfig/intranetSubnets", nullptr));
  EXPECT_FALSE(noSubnets.data->vpcConfig->intranetSubnets);
}

// There is no partly filled result: one missing required member or one wrong type throws, even
// inside an optional record. So `vpcConfig` may be absent, but once present it needs its
// `endpoint`, and `features` may be absent but not a string.
TEST(LicenseFullDetailResponse, AnyFaultFailsTheWholeAnswer) {
  struct Case {
    const char* pointer;
    JSON value;  // null: the member is removed
  };
  // No value is converted to fit: "7" is not a number, 7.5 is not cut to 7, 1 is not true, and
  // 1e19 is beyond a signed 64-bit integer (about 9.2e18).
  const std::vector<Case> cases = {
      {"/message", nullptr},
      {"/status", nullptr},
      {"/data/commonConfig", nullptr},
      {"/data/key", nullptr},
      {"/data/customized", nullptr},
      {"/data/vpcConfig/endpoint", nullptr},
      {"/data/features/customFeedbackURL", nullptr},
      {"/data/commonConfig/effectiveInputLines", nullptr},
      {"/data/customizedUrl", 5},
      {"/data/typeId", "7"},
      {"/data/typeId", 7.5},
      {"/data/typeId", 1e19},
      {"/data/customized", 1},
      {"/data/vpcConfig/status", "true"},
      {"/data/vpcConfig/intranetSubnets", JSON::array({1})},
      {"/data/features", "on"},
  };
  for (const auto& testCase : cases) {
    EXPECT_THROW(decode(withMember(testCase.pointer, testCase.value)), DecodingError)
        << testCase.pointer << " = " << testCase.value.dump();
  }
  // withMember would remove the member when given null, so the null is written straight into the
  // parsed answer.
  JSON nullKey = JSON::parse(kFullAnswer);
  nullKey["data"]["key"] = nullptr;
  EXPECT_THROW(decode(nullKey.dump()), DecodingError);
}

TEST(UserInfoFromAnswer, TakesTheRequiredTextsAndTheOptionalOnesWhenTheyAreTexts) {
  const auto info = userInfoFromAnswer(JSON::parse(R"({"status": "OK", "data": {
      "uid": "u1", "username": "alice", "name": "Alice", "userType": "staff",
      "email": 3, "keyType": "personal", "userAvatarUrl": null, "other": true}})"));
  ASSERT_TRUE(info);
  // Compares the whole record, so it also shows that the numeric `email` and the null
  // `userAvatarUrl` were left out without spoiling the rest.
  EXPECT_EQ(
      *info,
      (UserInfo{
          .uid = "u1", .username = "alice", .name = "Alice", .keyType = "personal", .userType = "staff"}));
}

// Each text breaks one condition: an object at the top, a status of exactly "OK" (lower case
// fails), an object as `data`, and the required members present as strings. The result is empty
// and nothing is thrown.
TEST(UserInfoFromAnswer, AnythingElseGivesNone) {
  for (const char* text : {
           R"([])",
           R"({"status": "FAIL", "data": {"uid": "u", "username": "a", "name": "n", "userType": "t"}})",
           R"({"status": "ok", "data": {"uid": "u", "username": "a", "name": "n", "userType": "t"}})",
           R"({"status": "OK", "data": [1]})",
           R"({"status": "OK"})",
           R"({"status": "OK", "data": {"uid": 1, "username": "a", "name": "n", "userType": "t"}})",
           R"({"status": "OK", "data": {"uid": "u", "username": "a", "userType": "t"}})",
       }) {
    EXPECT_FALSE(userInfoFromAnswer(JSON::parse(text))) << text;
  }
}

}  // namespace
}  // namespace tarvix
