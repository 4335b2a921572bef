// The account against Peers/MakerService on 127.0.0.1, with a temporary HOME and the macOS tool
// stand-ins on PATH.
#include "Account/UserService.h"

#include "AppConfig/AppConfig.h"
#include "HTTPClient/HTTPError.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"
#include "Terminal/Terminal.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using maker::Fault;
using Platform = AppConfig::PlatformType;

// Logs in through UserService against a local service and checks both the requests sent and the
// records left behind. Settings written to the shared defaults and the process-wide platform steer
// a login. On internal it asks for the user by name; on saas and poc it asks for the key
// configuration first and then for the user of that key. Injected faults show which failures throw
// and keep the old records, and which clear them and let the login go on. The last tests cover the
// machine probes, counted by the tools they run.
const std::string kUserInfoPath = "/api/v2/api/tarvixplus/users";

// The uid is derived from the name, \"alice\" giving \"u-alice\", so a test can tell whose record
// arrived.
JSON userData(const std::string& username) {
  return {{"uid", "u-" + username},
          {"username", username},
          {"name", "Name of " + username},
          {"userType", "member"},
          {"email", username + "@example.com"}};
}

class UserServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  // The platform belongs to the process, not to the fixture. Tests that set none count on
  // internal, so a leftover saas or poc would change what they send.
  void TearDown() override { AppConfig::setPlatform(Platform::internal); }

  // Takes effect at the next login, with no need for a new UserService.
  void setSetting(PreferenceKeyPath<PreferenceKey<std::string>> key, const std::string& text) {
    set(*sharedUserDefaults(), text, key);
  }

  bool login() { return runOnMainUntilDone(account.login()); }
  std::vector<maker::Request> requests() { return environment.server().requests(); }

  // Declared before `account`, so the temporary home, tools and server are in place when the
  // account is built and outlast it.
  testing::MakerServiceEnvironment environment;
  UserService account;
};

TEST_F(UserServiceTest, OnInternalTheUserNameFetchesTheUserInformation) {
  environment.service().setUserInfo("alice", userData("alice"));
  setSetting(&UserDefaultPreferenceKeys::username, "alice");
  // Set to show that internal ignores the key: just one request follows, and it carries the user
  // name.
  setSetting(&UserDefaultPreferenceKeys::license, "unused-key");

  EXPECT_TRUE(login());

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, kUserInfoPath);
  EXPECT_EQ(sent[0].header("X-Username"), "alice");
  ASSERT_TRUE(account.userInfo());
  EXPECT_EQ(account.userInfo()->uid, "u-alice");
  EXPECT_EQ(account.userInfo()->email, "alice@example.com");
  EXPECT_FALSE(account.licenseFullDetail());
}

TEST_F(UserServiceTest, OnInternalWithoutAUserNameNothingIsSent) {
  // Having no user name is no failure on internal, whereas a missing key on the other platforms
  // makes login return false.
  EXPECT_TRUE(login());
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(account.userInfo());
}

TEST_F(UserServiceTest, OnTheKeyPlatformsTheKeyConfigurationComesFirstThenTheUserOfTheKey) {
  for (Platform platform : {Platform::saas, Platform::poc}) {
    AppConfig::setPlatform(platform);
    // The account and the server are used for both platforms, so the count below must start from
    // nothing.
    environment.server().clearRequests();
    const std::string key = "team-key";
    environment.service().setKeyConfiguration(
        key, testing::keyConfigurationAnswer(key, true, "https://vpc.example"));
    // The record is filed under the key, not under \"bob\": the second request sends the key as
    // X-Username although a user name is set.
    environment.service().setUserInfo(key, userData("bob"));
    setSetting(&UserDefaultPreferenceKeys::username, "bob");
    setSetting(&UserDefaultPreferenceKeys::license, key);

    EXPECT_TRUE(login());

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/api/key/type/team-key");
    // The key is already in the path of this request, so no user is named.
    EXPECT_FALSE(sent[0].header("X-Username"));
    EXPECT_EQ(sent[1].path, kUserInfoPath);
    EXPECT_EQ(sent[1].header("X-Username"), key);
    EXPECT_TRUE(account.vpcEnabled());
    EXPECT_EQ(account.vpcEndpoint(), "https://vpc.example");
    ASSERT_TRUE(account.userInfo());
    EXPECT_EQ(account.userInfo()->username, "bob");
  }
}

TEST_F(UserServiceTest, TheAccessKeyIsOnePathSegmentWhateverItHolds) {
  AppConfig::setPlatform(Platform::saas);
  // Holds the characters that would otherwise split or end a path: `/` becomes %2F, `?` %3F, `=`
  // %3D, `#` %23, the space %20 and `%` %25. An unescaped `?` would show up as a query.
  const std::string key = "a/b?c=d#e f%";
  environment.service().setKeyConfiguration(key, testing::keyConfigurationAnswer(key, false, ""));
  setSetting(&UserDefaultPreferenceKeys::license, key);

  EXPECT_TRUE(login());

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/api/key/type/a%2Fb%3Fc%3Dd%23e%20f%25");
  EXPECT_EQ(sent[0].query, "");
  ASSERT_TRUE(account.licenseFullDetail());
  EXPECT_EQ(account.licenseFullDetail()->key, key);
}

TEST_F(UserServiceTest, OnPocTheServiceAddressSettingIsTheBase) {
  AppConfig::setPlatform(Platform::poc);
  maker::MakerService privateInstallation;
  privateInstallation.start();
  privateInstallation.setKeyConfiguration("k", testing::keyConfigurationAnswer("k", false, "http://inside"));
  setSetting(&UserDefaultPreferenceKeys::license, "k");
  setSetting(&UserDefaultPreferenceKeys::serverEndpointPrefix, privateInstallation.baseURL());

  EXPECT_TRUE(login());
  // Both the key request and the user request go to the address in the setting, and the fixture's
  // own server sees neither.
  EXPECT_EQ(privateInstallation.server().requests().size(), 2u);
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(account.vpcEnabled());
  EXPECT_EQ(account.vpcEndpoint(), "http://inside");

  setSetting(&UserDefaultPreferenceKeys::serverEndpointPrefix, "");  // back to the production service
  EXPECT_TRUE(login());
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(UserServiceTest, WithoutAnAccessKeyTheKeyPlatformsClearTheAccountAndSendNothing) {
  AppConfig::setPlatform(Platform::saas);
  // Old records are planted so that the checks below prove a clearing and not just an empty start.
  account.setUserInfo(UserInfo{.uid = "old"});
  account.setLicenseFullDetail(LicenseFullDetail{.key = "old"});
  EXPECT_FALSE(login());
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(account.userInfo());
  EXPECT_FALSE(account.licenseFullDetail());
}

TEST_F(UserServiceTest, AKeyRequestWithoutAnAnswerStopsTheLogin) {
  AppConfig::setPlatform(Platform::saas);
  setSetting(&UserDefaultPreferenceKeys::license, "k");
  // A transport failure says nothing about the key, so the configuration from before has to
  // survive it.
  account.setLicenseFullDetail(LicenseFullDetail{.key = "kept"});
  environment.server().inject("GET", "/api/key/type/{key}", Fault::closeConnection());

  EXPECT_THROW(login(), HTTPTransportError);
  // Looks at the paths and not at the count, since curl may send the key request a second time.
  for (const auto& request : requests()) EXPECT_NE(request.path, kUserInfoPath);
  ASSERT_TRUE(account.licenseFullDetail());
  EXPECT_EQ(account.licenseFullDetail()->key, "kept");
}

TEST_F(UserServiceTest, KeyAnswersThatGiveNoConfigurationLeaveNoneAndTheLoginGoesOn) {
  AppConfig::setPlatform(Platform::saas);
  setSetting(&UserDefaultPreferenceKeys::license, "k");
  environment.service().setUserInfo("k", userData("carol"));
  struct Case {
    std::string name;
    Fault fault;
    // True where the answer cannot be decoded. An answer that decodes but has another status, or
    // no data, is dropped silently.
    bool printsDiagnostic;
  };
  // Complete and valid but for its status, so a login that looked only at `data` would wrongly
  // turn the private endpoint on.
  JSON refused = testing::keyConfigurationAnswer("k", true, "https://vpc");
  refused["status"] = "FAIL";
  const std::vector<Case> cases = {
      {"malformed JSON", Fault::malformedJSON(), true},
      {"no message", Fault::withStatus(200, R"({"status": "OK", "data": null})"), true},
      {"data without commonConfig",
       Fault::withStatus(200, R"({"status": "OK", "message": "", "data": {"key": "k", "typeId": 1,
         "typeCode": "c", "type": "t", "customized": false}})"),
       true},
      {"status not OK", Fault::withStatus(200, refused.dump()), false},
      {"OK without data", Fault::withStatus(200, R"({"status": "OK", "message": "no data"})"), false},
      {"an error status", Fault::withStatus(500, "Internal Server Error"), true},
  };
  for (const auto& testCase : cases) {
    // Planted anew for each case, so an answer that gives no configuration must remove the old one
    // and not merely fail to add one.
    account.setLicenseFullDetail(LicenseFullDetail{.key = "stale"});
    environment.server().clearRequests();
    // The count of 1 spends the fault on this round's key request and leaves nothing for the next
    // case.
    environment.server().inject("GET", "/api/key/type/{key}", testCase.fault, 1);

    ::testing::internal::CaptureStdout();
    const bool loggedIn = login();
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(loggedIn) << testCase.name;
    EXPECT_FALSE(account.licenseFullDetail()) << testCase.name;
    EXPECT_FALSE(account.vpcEnabled()) << testCase.name;
    EXPECT_FALSE(account.vpcEndpoint()) << testCase.name;
    EXPECT_EQ(requests().size(), 2u) << testCase.name;
    EXPECT_EQ(printed.starts_with("The key configuration cannot be parsed: "), testCase.printsDiagnostic)
        << testCase.name << ": " << printed;
    // The user information is still fetched after a bad key answer, which is why two requests are
    // expected above.
    EXPECT_TRUE(account.userInfo()) << testCase.name;
  }
}

TEST_F(UserServiceTest, ADisabledPrivateDeploymentStillGivesItsEndpoint) {
  AppConfig::setPlatform(Platform::poc);
  environment.service().setKeyConfiguration(
      "k", testing::keyConfigurationAnswer("k", false, "https://off.example"));
  setSetting(&UserDefaultPreferenceKeys::license, "k");
  EXPECT_TRUE(login());
  EXPECT_FALSE(account.vpcEnabled());
  // An endpoint being present does not mean that the private deployment is on; only vpcEnabled()
  // tells that.
  EXPECT_EQ(account.vpcEndpoint(), "https://off.example");
}

TEST_F(UserServiceTest, UserInformationAnswersDecideByTheirBodyAlone) {
  setSetting(&UserDefaultPreferenceKeys::username, "dave");
  const auto fetch = [&] { return runOnMainUntilDone(account.fetchUserInfo("dave")); };
  const std::string path = kUserInfoPath;

  // The HTTP status is 500 but the body is a good answer, and the body decides.
  environment.server().inject(
      "GET", path, Fault::withStatus(500, R"({"status": "OK", "data": )" + userData("dave").dump() + "}"), 1);
  EXPECT_TRUE(fetch());

  for (const char* body :
       {R"({"status": "FAIL", "data": {}})", R"({"status": "OK", "data": {"uid": 7, "username": "d",
                            "name": "n", "userType": "t"}})",
        R"([1, 2])"}) {
    // These answers are readable JSON without a usable user, so they clear the record and return
    // false, unlike the unreadable answers in the next test, which throw and keep it.
    account.setUserInfo(UserInfo{.uid = "stale"});
    environment.server().inject("GET", path, Fault::withStatus(200, body), 1);
    EXPECT_FALSE(fetch()) << body;
    EXPECT_FALSE(account.userInfo()) << body;
  }
}

TEST_F(UserServiceTest, UserInformationThatIsNotJSONOrDoesNotArriveIsThrownAndKeepsTheRecord) {
  setSetting(&UserDefaultPreferenceKeys::username, "erin");
  account.setUserInfo(UserInfo{.uid = "kept"});

  environment.server().inject("GET", kUserInfoPath, Fault::malformedJSON(), 1);
  // The error leaves login itself, while an unreadable key configuration is only printed and the
  // login continues.
  EXPECT_THROW(login(), DecodingError);
  ASSERT_TRUE(account.userInfo());
  EXPECT_EQ(account.userInfo()->uid, "kept");

  // Kept for every request: curl sends a request again once when a reused connection closes.
  environment.server().inject("GET", kUserInfoPath, Fault::closeConnection());
  EXPECT_THROW(login(), HTTPTransportError);
  ASSERT_TRUE(account.userInfo());
  EXPECT_EQ(account.userInfo()->uid, "kept");
  // With the fault gone, the transport error expected below can come only from the refused user
  // name.
  environment.server().clearFaults();

  // A user name that would add a header line is refused before anything is sent.
  environment.server().clearRequests();
  setSetting(&UserDefaultPreferenceKeys::username, "erin\r\nX-Admin: yes");
  EXPECT_THROW(login(), HTTPTransportError);
  EXPECT_TRUE(requests().empty());
}

TEST_F(UserServiceTest, AnAddressThatFormsNoURLGivesNoneAndSendsNothing) {
  AppConfig::setPlatform(Platform::poc);
  setSetting(&UserDefaultPreferenceKeys::license, "k");
  account.setUserInfo(UserInfo{.uid = "stale"});
  account.setLicenseFullDetail(LicenseFullDetail{.key = "stale"});
  // The leading space is all that is wrong: the same address without it would reach the fixture's
  // server.
  setSetting(&UserDefaultPreferenceKeys::serverEndpointPrefix, " " + environment.service().baseURL());

  // Counts as a login without results: it returns true and clears both records, where a connection
  // that breaks would throw and keep them.
  EXPECT_TRUE(login());
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(account.userInfo());
  EXPECT_FALSE(account.licenseFullDetail());
}

TEST_F(UserServiceTest, TheProbesRunOnceAndAreKept) {
  EXPECT_EQ(account.getXcodeVersion(), "Xcode 15.2");
  EXPECT_EQ(account.getXcodeVersion(), "Xcode 15.2");
  EXPECT_EQ(account.getMACUDID(), "a4:83:e7:12:34:56");
  EXPECT_EQ(account.getMACUDID(), "a4:83:e7:12:34:56");
  // Four calls, two tool runs: the second call of each probe is answered from the kept value.
  EXPECT_EQ(environment.toolRuns(),
            (std::vector<std::string>{"xcodebuild -version", "networksetup -listallhardwareports"}));
}

TEST_F(UserServiceTest, AMachineWithoutWiFiAnswersEmptyAndKeepsIt) {
  environment.setVariable("MACTOOLS_WIFI_ADDRESS", "");
  EXPECT_EQ(account.getMACUDID(), "");
  EXPECT_EQ(account.getMACUDID(), "");
  // An empty answer is kept like any other, so it must not be taken for a probe that has not run
  // yet.
  EXPECT_EQ(environment.toolRuns().size(), 1u);
}

TEST_F(UserServiceTest, AFailedProbeThrowsAndIsTriedAgain) {
  environment.setVariable("MACTOOLS_XCODEBUILD_STATUS", "3");
  try {
    account.getXcodeVersion();
    FAIL() << "no error";
  } catch (const Terminal::ShellError& error) {
    EXPECT_EQ(error.message(), "Command failed with status 3");
  }
  // Removes the variable, so the tool succeeds again.
  environment.setVariable("MACTOOLS_XCODEBUILD_STATUS", std::nullopt);
  EXPECT_EQ(account.getXcodeVersion(), "Xcode 15.2");
  // One failed run and one good one: a failure is not kept, so the next call runs the tool again.
  EXPECT_EQ(environment.toolRuns().size(), 2u);
}

}  // namespace
}  // namespace tarvix
