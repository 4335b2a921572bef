// The stand-in's own behaviour: routes, recording, faults and the canned account endpoints.
#include "HTTPClient/HTTPClient.h"
#include "MakerServiceCore/MakerService.h"

#include <gtest/gtest.h>

namespace tarvix::maker {
namespace {

class MakerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    // Must come before the first get, which builds its URL from the base URL of the running
    // service.
    service.start();
  }

  HTTPResponse get(const std::string& path, HTTPHeaders headers = {}) {
    HTTPRequest request{.url = service.baseURL() + path, .headers = std::move(headers)};
    // Blocks the test until the answer is there, running the main executor's work meanwhile.
    return runOnMainUntilDone(HTTPClient::shared().send(std::move(request)));
  }

  MakerService service;
};

TEST_F(MakerServiceTest, UserInformationIsAnsweredForTheUserNameHeader) {
  service.setUserInfo("alice", {{"uid", "u1"}, {"username", "alice"}});
  const auto known = nlohmann::json::parse(get(std::string(paths::userInfo), {{"X-Username", "alice"}}).body);
  EXPECT_EQ(known["status"], "OK");
  EXPECT_EQ(known["data"]["uid"], "u1");
  // A user without a record is reported in the JSON body's status, which is why the body is parsed
  // here rather than the HTTP status checked.
  const auto unknown = nlohmann::json::parse(get(std::string(paths::userInfo), {{"X-Username", "bob"}}).body);
  EXPECT_EQ(unknown["status"], "FAIL");
}

TEST_F(MakerServiceTest, KeyConfigurationsAreFoundByTheDecodedKey) {
  service.setKeyConfiguration("a/b?c", {{"status", "OK"}, {"message", "m"}});
  // "a%2Fb%3Fc" decodes to "a/b?c", the key registered above; the encoded slash and question mark
  // stay part of a single path segment.
  const auto found =
      nlohmann::json::parse(get(std::string(paths::keyConfigurationPrefix) + "a%2Fb%3Fc").body);
  EXPECT_EQ(found["status"], "OK");
  const auto missing = nlohmann::json::parse(get(std::string(paths::keyConfigurationPrefix) + "other").body);
  EXPECT_EQ(missing["status"], "FAIL");
  // With a bare slash the key would span two path segments, which no route takes, so this is an
  // HTTP 404 and not a FAIL answer.
  EXPECT_EQ(get(std::string(paths::keyConfigurationPrefix) + "a/b").status, 404);
}

TEST_F(MakerServiceTest, FaultsApplyTheGivenNumberOfTimesAndTheLatestWins) {
  service.serveFile("/f", "content", "text/plain");
  service.server().inject("GET", "/f", Fault::withStatus(500), 2);
  // The fault injected last is used up first: one malformed answer, then the two 500s, then the
  // real content. That makes four requests for three faults.
  service.server().inject("GET", "/f", Fault::malformedJSON(), 1);

  const auto malformed = get("/f");
  EXPECT_EQ(malformed.status, 200);
  // The status is 200, so only parsing the body reveals this fault.
  EXPECT_FALSE(nlohmann::json::accept(malformed.body));
  EXPECT_EQ(get("/f").status, 500);
  EXPECT_EQ(get("/f").status, 500);
  EXPECT_EQ(get("/f").body, "content");
  // Requests answered by a fault are recorded like the others.
  EXPECT_EQ(service.server().requests("GET", "/f").size(), 4u);
}

TEST_F(MakerServiceTest, AHeldAnswerGoesOutWhenReleased) {
  service.serveFile("/f", "content");
  // The gate has to be in place before the request is sent, or the answer could go out at once.
  auto gate = service.server().holdAnswers("GET", "/f");
  auto handle =
      spawn(MainExecutor::shared(), HTTPClient::shared().send(HTTPRequest{.url = service.baseURL() + "/f"}));
  // A request is recorded when it arrives, before its held answer leaves, so this wait proves that
  // the server has it. Only then does the isDone check mean that the answer is being held and not
  // that the request is still on its way.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return service.server().requests().size() == 1; }));
  EXPECT_FALSE(handle.isDone());
  gate->release();
  // The client's task finishes on the main executor, so the test has to keep running that executor
  // rather than simply wait.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.wait().body, "content");
}

TEST_F(MakerServiceTest, TelemetryBatchesAreRecordedParsed) {
  HTTPRequest post{.method = "POST",
                   .url = service.baseURL() + std::string(paths::telemetry),
                   .body = R"([{"event":"x"}])"};
  EXPECT_EQ(runOnMainUntilDone(HTTPClient::shared().send(post)).status, 200);
  // A body that is not JSON is still kept as a batch, as a JSON string holding the raw text, so
  // batches stay in step with the posts.
  post.body = "not json";
  runOnMainUntilDone(HTTPClient::shared().send(post));
  const auto batches = service.telemetryBatches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0][0]["event"], "x");
  EXPECT_EQ(batches[1], "not json");
}

TEST_F(MakerServiceTest, LoadTakesTheDemoConfigurationAndRefusesOtherShapes) {
  service.load(nlohmann::json::parse(R"({
    "users": {"alice": {"uid": "u1"}},
    "keys": {"K": {"status": "OK", "message": ""}},
    "files": {"/update/feed.json": {"contentType": "application/json", "text": "{}"}}
  })"));
  EXPECT_EQ(
      nlohmann::json::parse(get(std::string(paths::userInfo), {{"X-Username", "alice"}}).body)["data"]["uid"],
      "u1");
  EXPECT_EQ(get("/update/feed.json").body, "{}");
  // Three wrong shapes at different depths: the root is an array, "users" is an array instead of
  // an object, and a file's "text" is a number.
  EXPECT_THROW(service.load(nlohmann::json::array()), std::invalid_argument);
  EXPECT_THROW(service.load(nlohmann::json::parse(R"({"users": []})")), std::invalid_argument);
  EXPECT_THROW(service.load(nlohmann::json::parse(R"({"files": {"/x": {"text": 1}}})")),
               std::invalid_argument);
}

TEST_F(MakerServiceTest, TheEchoAnswersWithTheRequestAsItArrived) {
  HTTPRequest put{.method = "PUT", .url = service.baseURL() + "/echo/item?x=1", .body = "payload"};
  put.headers.add("X-One", "a");
  // The same name is added twice on purpose: the echo joins repeated headers with a comma and a
  // space, giving "a, b".
  put.headers.add("X-One", "b");
  const auto echoed = nlohmann::json::parse(runOnMainUntilDone(HTTPClient::shared().send(put)).body);
  EXPECT_EQ(echoed["method"], "PUT");
  EXPECT_EQ(echoed["path"], "/echo/item");
  EXPECT_EQ(echoed["query"], "x=1");
  EXPECT_EQ(echoed["headers"]["X-One"], "a, b");
  EXPECT_EQ(echoed["body"], "payload");
}

TEST_F(MakerServiceTest, ShapedAnswersComeAsAsked) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::optional<std::string> location;
  };
  // The decoded form of the redirect case's "to" parameter: %3A is ":", %2F is "/", %3F is "?" and
  // %3D is "=". The Location header has to carry it decoded.
  const std::string far = "http://localhost:1/x?y=1";
  // The number in "/oversized/5" is the size of the whole body: two quotes and three x make five
  // bytes, still a valid JSON string. Numbers that are no usable status or redirect, such as 99
  // and 200, get a 400 with an explanation.
  for (const Case& testCase : std::vector<Case>{
           {"/status/404", 404, R"({"status":404})", std::nullopt},
           {"/status/99", 400, R"({"error":"no such status"})", std::nullopt},
           {"/array", 200, "[1,2,3]", std::nullopt},
           {"/empty", 200, "", std::nullopt},
           {"/oversized/5", 200, "\"xxx\"", std::nullopt},
           {"/redirect/307?to=http%3A%2F%2Flocalhost%3A1%2Fx%3Fy%3D1", 307, "", far},
           {"/redirect/200?to=x", 400, R"({"error":"no such redirect"})", std::nullopt},
       }) {
    // Redirects are not followed, so that the 307 itself can be examined; otherwise the client
    // would go on to the address in Location.
    HTTPRequest request{.url = service.baseURL() + testCase.path, .followsRedirects = false};
    const auto response = runOnMainUntilDone(HTTPClient::shared().send(request));
    EXPECT_EQ(response.status, testCase.status) << testCase.path;
    EXPECT_EQ(response.body, testCase.body) << testCase.path;
    // Comparing optionals also checks that the answers without an expected location send no such
    // header.
    EXPECT_EQ(response.headers.value("Location"), testCase.location) << testCase.path;
  }
}

TEST(GzipBombTest, AGigabyteOfZerosTakesAboutAMegabyteOnTheWire) {
  // 1 << 30 is 1,073,741,824 bytes. Deflate shrinks a run of equal bytes by at most about 1032 to
  // 1, which leaves roughly 1.04 million bytes, between the bounds of 524,288 and 2,097,152 below.
  const Reply bomb = Reply::gzipBomb(std::uint64_t(1) << 30);
  EXPECT_GT(bomb.body.size(), 512u * 1024);
  EXPECT_LT(bomb.body.size(), 2u * 1024 * 1024);
  // The two bytes that open every gzip stream.
  EXPECT_EQ(bomb.body.substr(0, 2), "\x1f\x8b");
  // That it inflates to exactly its size, trailer included, the HTTP client's tests show.
}

}  // namespace
}  // namespace tarvix::maker
