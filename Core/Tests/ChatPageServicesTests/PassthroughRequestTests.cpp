// The page's passthrough request against the maker's service on 127.0.0.1. The internal service
// address is the same server reached as "localhost": another origin, as far as the token goes.
#include "Account/UserService.h"
#include "AppConfig/AppConfig.h"
#include "ChatPageServices/PassthroughRequest.h"
#include "HTTPClient/URLText.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvix {
namespace {

using testing::BundleTreeContents;

// Sends passthrough requests to a local server and judges each from two sides: the reply the page
// would get, and the requests the server recorded, which show whether anything was sent.
// localhostVariant() swaps the loopback address in a URL, which must contain it, for "localhost";
// the production and internal addresses thus reach one server but count as different origins.
// reply() wraps the data and runs the handler to its end, and echoed() takes from that reply the
// request as the server saw it. Platform, licence details and settings are shared state that a
// test sets before sending.
std::string localhostVariant(const std::string& url) {
  const std::string loopback = "127.0.0.1";
  return url.substr(0, url.find(loopback)) + "localhost" + url.substr(url.find(loopback) + loopback.size());
}

class PassthroughRequestTest : public ::testing::Test {
 protected:
  PassthroughRequestTest() {
    // The handler's task is run on the main executor, so the test's thread has to be bound to it
    // before the first reply().
    MainExecutor::shared()->bindToCurrentThread();
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
  }
  ~PassthroughRequestTest() override {
    // The licence details and the platform belong to the process and would otherwise carry over
    // into later tests.
    UserService::shared().setLicenseFullDetail(std::nullopt);
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }

  JSON reply(JSON data) {
    JSON message{{"event", "PassthroughRequest"}, {"id", 7}, {"data", std::move(data)}};
    return runOnMainUntilDone(handlePassthroughRequest(std::move(message)));
  }
  // The request as the echo saw it.
  JSON echoed(JSON data) {
    const JSON answer = reply(std::move(data));
    // A reply without data, such as an error, fails the test here with its full text and goes on
    // as an empty object; an ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(answer.contains("data")) << answer.dump();
    return answer.value("data", JSON::object());
  }
  void setSetting(const char* key, const std::string& text) {
    sharedUserDefaults()->set(key, PropertyList(text));
  }
  // The endpoint is kept even when the switch is off, so a test can tell the switch's effect from
  // that of a missing endpoint.
  void setPrivateDeployment(bool on, std::string endpoint) {
    LicenseFullDetail detail;
    detail.vpcConfig = LicenseFullDetail::VpcConfig{.status = on, .endpoint = std::move(endpoint)};
    UserService::shared().setLicenseFullDetail(detail);
  }

  // Declared first because the addresses below are initialised from it, in declaration order. The
  // callback derives the internal address from the production one, so both carry the same port.
  testing::MakerServiceEnvironment environment{
      testing::BundleKind::service, [](BundleTreeContents& contents) {
        const auto production = *contents.service.at("TARVIX_API_BASE_URL").get<std::string>();
        contents.service["TARVIX_INTERNAL_API_BASE_URL"] = PropertyList(localhostVariant(production));
      }};
  std::string production = environment.service().baseURL();
  std::string internal = localhostVariant(production);
  // The address without its scheme is what the Host header holds, so the tests compare against
  // this form.
  std::string productionHost = production.substr(std::string("http://").size());
  std::string internalHost = internal.substr(std::string("http://").size());
};

TEST_F(PassthroughRequestTest, PayloadsOfTheWrongShapeSendNothing) {
  const JSON invalid{{"error", "Invalid data format"}};
  // Each payload breaks one condition: text or an array in place of an object, a lower-case
  // method, no url, a url that is a number, no method.
  for (const JSON& data :
       {JSON("text"), JSON::array(), JSON{{"method", "get"}, {"url", production + "/echo"}},
        JSON{{"method", "GET"}}, JSON{{"method", "GET"}, {"url", 1}}, JSON{{"url", production}}}) {
    EXPECT_EQ(reply(data), invalid) << data.dump();
  }
  EXPECT_EQ(runOnMainUntilDone(handlePassthroughRequest(JSON{{"event", "PassthroughRequest"}, {"id", 1}})),
            invalid);
  // The shape is right here, but the space makes the address invalid, which is reported as a
  // different error.
  EXPECT_EQ(reply({{"method", "GET"}, {"url", "http://h/a b"}}),
            JSON({{"error", genericErrorDescription("InvalidURL")}}));
  EXPECT_TRUE(environment.server().requests().empty());
}

TEST_F(PassthroughRequestTest, TheBaseAddressFollowsThePlatform) {
  struct Case {
    const char* name;
    AppConfig::PlatformType platform;
    std::string prefix;
    // The switch and the endpoint; none clears the licence details.
    std::optional<std::pair<bool, std::string>> privateDeployment;
    std::string host;
  };
  // The prefix counts on poc, where an empty one falls back to production, and is ignored on saas.
  // A deployment on saas takes over only when it is switched on and has an endpoint.
  for (const Case& testCase : std::vector<Case>{
           {"poc, no prefix", AppConfig::PlatformType::poc, "", std::nullopt, productionHost},
           {"poc, prefix", AppConfig::PlatformType::poc, internal, std::nullopt, internalHost},
           {"saas", AppConfig::PlatformType::saas, internal, std::nullopt, productionHost},
           {"saas, deployment on", AppConfig::PlatformType::saas, "", std::pair(true, internal),
            internalHost},
           {"saas, deployment off", AppConfig::PlatformType::saas, "", std::pair(false, internal),
            productionHost},
           {"saas, on without endpoint", AppConfig::PlatformType::saas, "", std::pair(true, ""),
            productionHost},
           {"internal", AppConfig::PlatformType::internal, "", std::nullopt, internalHost},
       }) {
    // Platform, prefix and licence details outlast a pass of the loop, so each case sets all
    // three, clearing the details when it has none.
    AppConfig::setPlatform(testCase.platform);
    setSetting("ServerEndpointPrefix", testCase.prefix);
    if (testCase.privateDeployment) {
      setPrivateDeployment(testCase.privateDeployment->first, testCase.privateDeployment->second);
    } else {
      UserService::shared().setLicenseFullDetail(std::nullopt);
    }
    const JSON request = echoed({{"method", "GET"}, {"url", "/echo/x"}, {"useBaseUrl", true}});
    EXPECT_EQ(request["headers"].value("Host", ""), testCase.host) << testCase.name;
    EXPECT_EQ(request["path"], "/echo/x") << testCase.name;
  }
}

TEST_F(PassthroughRequestTest, TheTokenGoesOnlyToTheServiceAddress) {
  // The "&" shows that the token goes into the header as it is, without the encoding a URL would
  // need.
  setSetting("License", "K&1");
  setSetting("Username", "alice");
  const std::string refused = "Authorization is sent only to the service address";
  struct Case {
    const char* name;
    AppConfig::PlatformType platform;
    JSON data;
    std::optional<std::string> authorization;  // as the echo saw it; none: the field was absent
    std::optional<std::string> error;
  };
  // The token is the licence on saas and the user name on internal, and is added only for a
  // boolean true: "yes" sends the request without it. A header of the page's own wins over the
  // token. Two cases abuse plain joining to the base address: "@localhost/echo" turns the real
  // host and port into a user part, making localhost the target, and "evil.com/x" runs into the
  // port number, so the address is invalid.
  for (const Case& testCase : std::vector<Case>{
           {"saas key",
            AppConfig::PlatformType::saas,
            {{"method", "GET"}, {"url", "/echo"}, {"useBaseUrl", true}, {"authorization", true}},
            "Bearer K&1",
            {}},
           {"internal name",
            AppConfig::PlatformType::internal,
            {{"method", "GET"}, {"url", internal + "/echo"}, {"authorization", true}},
            "Bearer alice",
            {}},
           {"not asked",
            AppConfig::PlatformType::saas,
            {{"method", "GET"}, {"url", internal + "/echo"}, {"authorization", "yes"}},
            std::nullopt,
            {}},
           {"page's own",
            AppConfig::PlatformType::saas,
            {{"method", "GET"},
             {"url", production + "/echo"},
             {"authorization", true},
             {"headers", {{"Authorization", "Basic x"}}}},
            "Basic x",
            {}},
           {"other host",
            AppConfig::PlatformType::saas,
            {{"method", "GET"}, {"url", internal + "/echo"}, {"authorization", true}},
            std::nullopt,
            refused},
           {"plain http elsewhere",
            AppConfig::PlatformType::internal,
            {{"method", "GET"}, {"url", production + "/echo"}, {"authorization", true}},
            std::nullopt,
            refused},
           {"user part",
            AppConfig::PlatformType::saas,
            {{"method", "GET"}, {"url", "@localhost/echo"}, {"useBaseUrl", true}, {"authorization", true}},
            std::nullopt,
            refused},
           {"glued host",
            AppConfig::PlatformType::saas,
            {{"method", "GET"}, {"url", "evil.com/x"}, {"useBaseUrl", true}, {"authorization", true}},
            std::nullopt,
            genericErrorDescription("InvalidURL")},
           {"same-origin redirect",
            AppConfig::PlatformType::saas,
            {{"method", "GET"},
             {"url", "/redirect/302?to=%2Fecho"},
             {"useBaseUrl", true},
             {"authorization", true}},
            "Bearer K&1",
            {}},
       }) {
    AppConfig::setPlatform(testCase.platform);
    // Emptied for each case, so that the check for no requests does not see those of earlier ones.
    environment.server().clearRequests();
    const JSON answer = reply(testCase.data);
    if (testCase.error) {
      // The whole reply is compared: a refusal holds the error alone, and the server has seen
      // nothing.
      EXPECT_EQ(answer, JSON({{"error", *testCase.error}})) << testCase.name;
      EXPECT_TRUE(environment.server().requests().empty()) << testCase.name;
      continue;
    }
    const JSON headers = answer["data"]["headers"];
    // An absent header is kept apart from an empty one, because the cases without a token expect
    // no field at all.
    EXPECT_EQ(headers.contains("Authorization") ? std::optional(headers["Authorization"].get<std::string>())
                                                : std::nullopt,
              testCase.authorization)
        << testCase.name;
  }
}

TEST_F(PassthroughRequestTest, ARequestCarryingTheTokenStaysAtTheServiceAddress) {
  setSetting("License", "K");
  // The target is encoded so that its own colon and slashes stay inside the "to" value.
  const std::string away = "/redirect/302?to=" + percentEncodeComponent(internal + "/echo/away");
  const JSON stopped =
      reply({{"method", "GET"}, {"url", away}, {"useBaseUrl", true}, {"authorization", true}});
  EXPECT_TRUE(stopped.contains("error")) << stopped.dump();  // the redirect's empty body is the answer
  // The first request did go out, but the redirect leads to another origin and is not followed
  // with the token.
  EXPECT_TRUE(environment.server().requests("GET", "/echo/away").empty());

  // The same redirect without authorization is followed, so it is the token that stops it and not
  // the change of host.
  const JSON followed = echoed({{"method", "GET"}, {"url", production + away}});
  EXPECT_EQ(followed["path"], "/echo/away");
  EXPECT_FALSE(followed["headers"].contains("Authorization"));
}

TEST_F(PassthroughRequestTest, BodiesGoOnlyWithPostAndPutAndNoContentTypeIsAdded) {
  const JSON body{{"a", 1}};
  // The same body is given to all four methods. GET and DELETE drop it, while POST and PUT send
  // {"a":1}.
  for (const char* method : {"GET", "DELETE", "POST", "PUT"}) {
    const JSON request = echoed({{"method", method}, {"url", production + "/echo"}, {"body", body}});
    const bool carries = std::string(method) == "POST" || std::string(method) == "PUT";
    EXPECT_EQ(request["method"], method);
    EXPECT_EQ(request["body"], carries ? body.dump() : "") << method;
    // Not even a request with a JSON body gets a type of its own; the page has to name one, as the
    // next request does.
    EXPECT_FALSE(request["headers"].contains("Content-Type")) << method;
  }
  const JSON typed = echoed({{"method", "POST"},
                             {"url", production + "/echo"},
                             {"body", body},
                             {"headers", {{"Content-Type", "application/json"}}}});
  EXPECT_EQ(typed["headers"]["Content-Type"], "application/json");
}

TEST_F(PassthroughRequestTest, AHeaderThatIsNotTextDropsAllThePagesHeaders) {
  // The number 2 is not text, so "X-Page" is dropped along with "X-Count". The request is still
  // sent, and the token is added regardless.
  const JSON request = echoed({{"method", "GET"},
                               {"url", "/echo"},
                               {"useBaseUrl", true},
                               {"authorization", true},
                               {"headers", {{"X-Page", "p"}, {"X-Count", 2}}}});
  EXPECT_FALSE(request["headers"].contains("X-Page"));
  EXPECT_FALSE(request["headers"].contains("X-Count"));
  EXPECT_TRUE(request["headers"].contains("Authorization"));
}

TEST_F(PassthroughRequestTest, AnswersAreJudgedByTheirBodyNotTheirStatus) {
  const JSON notFound = reply({{"method", "GET"}, {"url", production + "/status/404"}});
  // A 404 whose body is a JSON object is an ordinary answer, with data, status and headers, and
  // not an error.
  EXPECT_EQ(notFound["data"], JSON({{"status", 404}}));
  EXPECT_EQ(notFound["status"], 404);
  EXPECT_EQ(notFound["headers"]["Content-Type"], "application/json");

  // The address is valid and the server answers, but the reply is an error and carries no status
  // or data.
  EXPECT_EQ(reply({{"method", "GET"}, {"url", production + "/array"}}),
            JSON({{"error", genericErrorDescription("InvalidJSON")}}));
  const JSON empty = reply({{"method", "GET"}, {"url", production + "/empty"}});
  EXPECT_NE(empty.value("error", "").find("parse error"), std::string::npos) << empty.dump();
  // Asks for 16777217 bytes, one more than 16 MiB.
  const JSON tooLarge =
      reply({{"method", "GET"}, {"url", production + "/oversized/" + std::to_string(16 * 1024 * 1024 + 1)}});
  // The text is cut to 200 characters so that a failure does not print a body of that size.
  EXPECT_TRUE(tooLarge.contains("error")) << tooLarge.dump().substr(0, 200);
}

TEST_F(PassthroughRequestTest, AHeaderHoldingALineBreakIsRefusedUnsent) {
  // The line break would end X-A and start a second header, X-B, so the request is refused before
  // it reaches the server.
  const JSON answer =
      reply({{"method", "GET"}, {"url", production + "/echo"}, {"headers", {{"X-A", "a\r\nX-B: b"}}}});
  EXPECT_TRUE(answer.contains("error"));
  EXPECT_TRUE(environment.server().requests().empty());
}

TEST_F(PassthroughRequestTest, OptionsSetTheTimeoutAndCookiesAndNameUnknownKeys) {
  struct Case {
    JSON options;
    std::chrono::milliseconds timeout;
    bool sharesCookies;
    std::string printed;
  };
  // Numbers are seconds and may be fractions: 0.25 gives 250 ms. A negative number, NaN, infinity
  // or text leaves the timeout at sixty seconds. The three keys set together in one case are
  // recognised, so they print nothing, and they change neither the timeout nor the cookies.
  for (const Case& testCase : std::vector<Case>{
           {{{"timeoutInterval", 5}}, std::chrono::seconds(5), true, ""},
           {{{"timeoutInterval", 0.25}}, std::chrono::milliseconds(250), true, ""},
           {{{"timeoutInterval", -1}}, std::chrono::seconds(60), true, ""},
           {{{"timeoutInterval", std::nan("")}}, std::chrono::seconds(60), true, ""},
           {{{"timeoutInterval", INFINITY}}, std::chrono::seconds(60), true, ""},
           {{{"timeoutInterval", "5"}}, std::chrono::seconds(60), true, ""},
           {{{"cachePolicy", 1}, {"httpShouldUsePipelining", true}, {"allowsCellularAccess", false}},
            std::chrono::seconds(60),
            true,
            ""},
           {{{"httpShouldHandleCookies", false}}, std::chrono::seconds(60), false, ""},
           {{{"x", 1}, {"y", true}},
            std::chrono::seconds(60),
            true,
            "Unsupported option: x\nUnsupported option: y\n"},
       }) {
    // Cookies start out shared, so a case that turns them off can be seen; a fresh request for
    // each case keeps earlier options out.
    HTTPRequest request{.sharesCookies = true};
    std::string printed;
    for (const auto& line : applyRequestOptions(testCase.options, request)) printed += line + "\n";
    EXPECT_EQ(request.timeout, testCase.timeout) << testCase.options.dump();
    EXPECT_EQ(request.sharesCookies, testCase.sharesCookies) << testCase.options.dump();
    EXPECT_EQ(printed, testCase.printed) << testCase.options.dump();
  }
}

TEST_F(PassthroughRequestTest, TheTimeoutEndsAHeldAnswerAndUnknownOptionsStillSend) {
  // The server holds its answer back, so the request can end only through its 0.3 second timeout.
  auto gate = environment.server().holdAnswers("GET", "/echo");
  ::testing::internal::CaptureStdout();
  const JSON answer = reply(
      {{"method", "GET"}, {"url", production + "/echo"}, {"options", {{"timeoutInterval", 0.3}, {"x", 1}}}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unsupported option: x\n");
  // Opened only after the reply is in, so the answer cannot have come before the timeout.
  gate->release();
  EXPECT_NE(answer.value("error", "").find("timed out"), std::string::npos) << answer.dump();
  // The unknown option was printed but did not stop the request, and the timeout did not cause a
  // second one.
  EXPECT_EQ(environment.server().requests("GET", "/echo").size(), 1u);
}

}  // namespace
}  // namespace tarvix
