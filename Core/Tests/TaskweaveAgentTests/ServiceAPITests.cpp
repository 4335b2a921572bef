// The chat page's agent calls against Peers/MakerService with a temporary HOME, and the agent's two
// dependency values.
#include "AppConfig/AppConfig.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"
#include "Taskweave/ClientImpl.h"
#include "Taskweave/Service.h"
#include "Taskweave/TaskweaveActor.h"
#include "Taskweave/TaskweaveDependencies.h"

#include <gtest/gtest.h>

namespace tarvix::Taskweave {
namespace {

namespace paths = maker::taskweavePaths;
using Platform = AppConfig::PlatformType;

// The coroutine takes the service and the parameters by value, so its frame keeps both alive until
// the agent's answer comes back, whatever the caller does with its own copies.
Task<std::optional<JSON>> callOnActor(std::shared_ptr<Service> service, TaskweaveAPI api,
                                      std::optional<JSON> params) {
  // The agent call runs on the actor's executor, while the test's thread waits in
  // runOnMainUntilDone.
  auto call = runOn(TaskweaveActor::executor(), service->handleTaskweaveAPI(api, std::move(params)));
  co_return co_await std::move(call);
}

class ServiceAPITest : public ::testing::Test {
 protected:
  // Binding comes first because call() drives the main executor from the thread that runs the
  // test. The name "ada" is the one the tests grant access to.
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    set(*sharedUserDefaults(), std::string("ada"), &UserDefaultPreferenceKeys::username);
  }
  // The platform is process-wide, so a test that switched to saas or poc would otherwise leave it
  // so for the next one.
  void TearDown() override { AppConfig::setPlatform(Platform::internal); }

  // Nullopt has a meaning in both directions: as params it is a call without a parameter object,
  // and as the result it is a call that answers nothing, which differs from an empty array or
  // object.
  std::optional<JSON> call(TaskweaveAPI api, std::optional<JSON> params = std::nullopt) {
    return runOnMainUntilDone(callOnActor(service, api, std::move(params)));
  }
  // Both verbs are counted, so a count of zero means the access address was not asked in either
  // way.
  std::size_t accessQueries() const {
    return environment.server().requests("GET", paths::internalAccess).size() +
           environment.server().requests("POST", paths::internalAccess).size();
  }

  // Mutable lets the const accessQueries() reach the server. Declared before the service, the
  // environment is built first and destroyed last, so the temporary HOME is there for the
  // service's whole life.
  mutable tarvix::testing::MakerServiceEnvironment environment;
  // Made while the fixture is constructed, hence before SetUp stores the user name. The access
  // tests therefore also show that the name is read later than this.
  std::shared_ptr<Service> service = Service::make();
};

// A different capital or a trailing space gives nullopt, not the nearest case.
TEST(TaskweaveAPINames, AreMatchedExactly) {
  EXPECT_EQ(fromRawValue<TaskweaveAPI>("fetchKnowledgeList"), TaskweaveAPI::fetchKnowledgeList);
  EXPECT_EQ(fromRawValue<TaskweaveAPI>("FetchKnowledgeList"), std::nullopt);
  EXPECT_EQ(fromRawValue<TaskweaveAPI>("fetchKnowledgeList "), std::nullopt);
  // The string is what the page sends, so it is pinned letter by letter: tidying its spelling
  // would stop existing calls from matching.
  EXPECT_EQ(rawValue(TaskweaveAPI::waitKnowledgeActivedInSecond), "waitKnowledgeActivedInSecond");
  // A new API has to raise this count.
  EXPECT_EQ(RawValueCases<TaskweaveAPI>::cases.size(), 9u);
  EXPECT_EQ(toJSONValue(TaskweaveAPI::getAccessTo), JSON("getAccessTo"));
}

// The server would grant codeReview from the start, so each false below comes from the platform
// and not from the server's answer.
TEST_F(ServiceAPITest, AccessIsRefusedOnSaasAndAllowedWithoutAFeature) {
  environment.service().taskweave().setAccess("ada", "codeReview", true);
  AppConfig::setPlatform(Platform::saas);
  EXPECT_EQ(call(TaskweaveAPI::getAccessTo, JSON{{"featureName", "codeReview"}}), (JSON{{"status", false}}));
  AppConfig::setPlatform(Platform::poc);
  EXPECT_EQ(call(TaskweaveAPI::getAccessTo, JSON{{"featureName", "codeReview"}}), (JSON{{"status", false}}));
  AppConfig::setPlatform(Platform::internal);
  // Checked before the first internal call, so it covers the saas and poc calls alone.
  EXPECT_EQ(accessQueries(), 0u);
  // The refusals cached nothing: the first internal call asks.
  EXPECT_EQ(call(TaskweaveAPI::getAccessTo, JSON{{"featureName", "codeReview"}}), (JSON{{"status", true}}));
  EXPECT_EQ(accessQueries(), 1u);
  // A missing feature name and one that is not a string both count as no feature: the answer is
  // true and the query count stays at 1.
  EXPECT_EQ(call(TaskweaveAPI::getAccessTo), (JSON{{"status", true}}));
  EXPECT_EQ(call(TaskweaveAPI::getAccessTo, JSON{{"featureName", 7}}), (JSON{{"status", true}}));
  EXPECT_EQ(accessQueries(), 1u);
}

// Two features keep the cases apart: "chat" shows a cached true, "plan" a cached false that came
// from a failure.
TEST_F(ServiceAPITest, AnAccessAnswerIsCachedAFailedOneAsFalse) {
  environment.service().taskweave().setAccess("ada", "chat", true);
  EXPECT_EQ(call(TaskweaveAPI::getAccessTo, JSON{{"featureName", "chat"}}), (JSON{{"status", true}}));
  EXPECT_EQ(call(TaskweaveAPI::getAccessTo, JSON{{"featureName", "chat"}}), (JSON{{"status", true}}));
  EXPECT_EQ(accessQueries(), 1u);

  // The grant is real, so the false that follows can only come from the injected 500.
  environment.service().taskweave().setAccess("ada", "plan", true);
  environment.server().inject("GET", std::string(paths::internalAccess), maker::Fault::withStatus(500));
  environment.server().inject("POST", std::string(paths::internalAccess), maker::Fault::withStatus(500));
  EXPECT_EQ(call(TaskweaveAPI::getAccessTo, JSON{{"featureName", "plan"}}), (JSON{{"status", false}}));
  environment.server().clearFaults();
  // The server would now say yes, but the failure was stored as false and is not asked again. The
  // total of 2 is one query for "chat" and the single failed one for "plan".
  EXPECT_EQ(call(TaskweaveAPI::getAccessTo, JSON{{"featureName", "plan"}}), (JSON{{"status", false}}));
  EXPECT_EQ(accessQueries(), 2u);
}

TEST_F(ServiceAPITest, ADocumentationWorkspaceLinkWithoutANameIsTitledByTheLink) {
  const auto host = environment.service().baseURL().substr(std::string("http://").size());
  const auto link = "https://" + host + "/web/project/42";
  environment.service().taskweave().setLinkRecognition(link,
                                                       {{"recognizeResult", "workspace"}, {"uuid", "u-7"}});
  // The recognised uuid u-7 gets the prefix API_PROJECT-, and with no displayName the link itself
  // becomes the title.
  EXPECT_EQ(call(TaskweaveAPI::generateLinkToUuid, JSON{{"link", link}}),
            (JSON{{"uuid", "API_PROJECT-u-7"}, {"title", link}}));

  const auto apiLink = "https://" + host + "/web/project/42/apis/get-user";
  environment.service().taskweave().setLinkRecognition(apiLink, {{"displayName", "Get user"}});
  // The reverse case: a display name but no uuid, so the prefix stands alone as "API-".
  EXPECT_EQ(call(TaskweaveAPI::generateLinkToUuid, JSON{{"link", apiLink}}),
            (JSON{{"uuid", "API-"}, {"title", "Get user"}}));

  // On saas every link is an ordinary page.
  AppConfig::setPlatform(Platform::saas);
  // The recognition set above is still in place, so only the platform can make this answer differ
  // from the first one.
  EXPECT_EQ(call(TaskweaveAPI::generateLinkToUuid, JSON{{"link", link}}),
            (JSON{{"uuid", ""}, {"title", link}}));
}

// Port 1 on the loopback address is expected to refuse the connection, so neither a title nor a
// knowledge entry is found. The call still answers, with the link as title.
TEST_F(ServiceAPITest, APageWithoutTitleOrKnowledgeGivesTheLinkAndNoUuid) {
  const std::string link = "http://127.0.0.1:1/nothing-here";
  EXPECT_EQ(call(TaskweaveAPI::generateLinkToUuid, JSON{{"link", link}}),
            (JSON{{"uuid", ""}, {"title", link}}));
  // A missing link parameter is different from a link that leads nowhere: it gives no answer at
  // all.
  EXPECT_EQ(call(TaskweaveAPI::generateLinkToUuid, JSON{{"url", link}}), std::nullopt);
  EXPECT_EQ(call(TaskweaveAPI::generateLinkToUuid), std::nullopt);
}

TEST_F(ServiceAPITest, LinkClassificationIsBoundedOnHostileLinks) {
  const auto host = environment.service().baseURL().substr(std::string("http://").size());
  // The start looks like an API link, but a line break after 100,000 characters spoils the match.
  // A pattern that backtracks over such a run could take very long or exhaust the stack.
  const auto link = "https://" + host + "/web/project/1/apis/" + std::string(100'000, 'a') + "\nx";
  const auto answer = call(TaskweaveAPI::generateLinkToUuid, JSON{{"link", link}});
  // Stops the test before the empty optional would be dereferenced.
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["uuid"], "");  // the default handler, not "API-..."
  EXPECT_TRUE(environment.server().requests("POST", paths::recognize).empty());
}

TEST_F(ServiceAPITest, TheKnowledgeListIsThePagesFormOfTheSets) {
  environment.service().taskweave().setKnowledgeSets({{{"name", "Payments"},
                                                       {"type", "doc"},
                                                       {"uuid", "k-1"},
                                                       {"origin", "o"},
                                                       {"description", "d"},
                                                       {"status", "ok"},
                                                       {"permission", "read"},
                                                       {"vrabCount", 1},
                                                       {"localCount", 2},
                                                       {"zelkCount", 3},
                                                       {"creator", JSON::object()},
                                                       {"createAt", "c"},
                                                       {"updater", JSON::object()},
                                                       {"updateAt", "u"}}});
  // "Pay" matches the set named "Payments", so one entry comes back.
  const auto list = call(TaskweaveAPI::fetchKnowledgeList, JSON{{"query", "Pay"}});
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["uuid"], "k-1");
  // The set above has no such field; the page's form supplies it as an empty string.
  EXPECT_EQ((*list)[0]["fileContentType"], "");
  // No match is an empty array, while a query that is not a string gives no answer.
  EXPECT_EQ(call(TaskweaveAPI::fetchKnowledgeList, JSON{{"query", "Nothing"}}), JSON::array());
  EXPECT_EQ(call(TaskweaveAPI::fetchKnowledgeList, JSON{{"query", 3}}), std::nullopt);
}

TEST_F(ServiceAPITest, IntentRecognitionIsASetting) {
  // Nothing has been stored yet, so this is the default.
  EXPECT_EQ(call(TaskweaveAPI::getChatIntentRecognition), (JSON{{"status", true}}));
  // The setter answers nothing whether or not it accepts the value, so only the next read shows
  // that the string "false" was ignored.
  EXPECT_EQ(call(TaskweaveAPI::setChatIntentRecognition, JSON{{"status", "false"}}), std::nullopt);
  EXPECT_EQ(call(TaskweaveAPI::getChatIntentRecognition), (JSON{{"status", true}}));
  EXPECT_EQ(call(TaskweaveAPI::setChatIntentRecognition, JSON{{"status", false}}), std::nullopt);
  EXPECT_EQ(call(TaskweaveAPI::getChatIntentRecognition), (JSON{{"status", false}}));
  // The setting lives in the shared user defaults, not just in the service.
  EXPECT_FALSE(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatIntentRecognition));
}

TEST_F(ServiceAPITest, TheQuietCallsAnswerNothing) {
  for (auto api : {TaskweaveAPI::getKnowledgeStatus, TaskweaveAPI::waitKnowledgeActivedInSecond,
                   TaskweaveAPI::reportTerminalLogLines, TaskweaveAPI::getExtensionConfig}) {
    EXPECT_EQ(call(api, JSON{{"link", "x"}}), std::nullopt);
  }
  // The whole request list is examined, so a request to some other address would fail the test
  // too.
  EXPECT_TRUE(environment.server().requests().empty());
}

TEST(TaskweaveDependencies, EachResolutionIsANewServiceWithItsOwnClient) {
  // Holding each client here keeps its address from being reused, which the pointer comparisons
  // rely on. It is declared before the scope because the factory writes to it by reference.
  std::vector<std::shared_ptr<Client>> made;
  DependencyScope scope([&](DependencyValues& values) {
    values.set<TaskweaveClientDependencyKey>([&made] {
      auto client = std::static_pointer_cast<Client>(std::make_shared<ClientImpl>());
      made.push_back(client);
      return client;
    });
  });
  // Taken while the scope is alive, so these values contain the replaced client factory.
  const auto values = DependencyValues::current();
  // get() gives a factory and the second pair of parentheses calls it, so each line makes a
  // service of its own.
  auto first = std::dynamic_pointer_cast<Service>(values.get<TaskweaveServiceDependencyKey>()());
  auto second = std::dynamic_pointer_cast<Service>(values.get<TaskweaveServiceDependencyKey>()());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_NE(first->client(), second->client());
  EXPECT_EQ(first->client(), first->client());
  // One client per service, and repeated client() calls add none. This must stay above the next
  // check, which calls the factory twice more and brings the total to 4.
  EXPECT_EQ(made.size(), 2u);
  EXPECT_NE(values.get<TaskweaveClientDependencyKey>()(), values.get<TaskweaveClientDependencyKey>()());

  DependencyValues test;
  // In the test context, a service that was not replaced throws when resolved, so a test cannot
  // reach the live one by accident.
  test.setContext(DependencyContext::test);
  EXPECT_THROW(test.get<TaskweaveServiceDependencyKey>()(), UnimplementedDependencyError);
}

}  // namespace
}  // namespace tarvix::Taskweave
