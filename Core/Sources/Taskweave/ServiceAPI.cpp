// The chat page's agent calls: link recognition, knowledge listing, feature access and the intent
// recognition setting.
#include "AppConfig/AppConfig.h"
#include "Concurrency/ExecutorCheck.h"
#include "Foundation/Bundle.h"
#include "Foundation/RegularExpression.h"
#include "Preferences/UserDefaultsStore.h"
#include "Taskweave/Service.h"
#include "Taskweave/TaskweaveActor.h"

namespace tarvix::Taskweave {
namespace {

// Answers the chat page's agent calls by switching on the requested call and replying with JSON,
// or with nothing when the call has no answer or a required parameter is missing. Parameters are
// read leniently: a params value that is not an object, an absent key and a value of the wrong
// type all count as not given. Links go through a classification that tries the documentation
// patterns first and falls back to a page title and knowledge lookup. Feature answers are kept in
// the service's cache, which is touched only on TaskweaveActor here.
std::optional<std::string> stringParameter(const std::optional<JSON>& params, const char* key) {
  if (!params || !params->is_object()) return std::nullopt;
  const auto found = params->find(key);
  if (found == params->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> booleanParameter(const std::optional<JSON>& params, const char* key) {
  if (!params || !params->is_object()) return std::nullopt;
  const auto found = params->find(key);
  if (found == params->end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// Puts a backslash before each regex metacharacter, so a host matches literally: "docs.test"
// becomes "docs\.test", and its dot no longer matches any character.
std::string escapedForPattern(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The documentation platform's two link patterns, over its host and its test host (build settings).
std::vector<RegularExpression> documentationLinkPatterns() {
  const auto bundle = Bundle::main();
  std::vector<std::string> hosts;
  for (const char* key : {"TARVIX_API_DOCS_HOST", "TARVIX_API_DOCS_TEST_HOST"}) {
    if (auto host = bundle->string(key); host && !host->empty()) hosts.push_back(escapedForPattern(*host));
  }
  std::vector<RegularExpression> patterns;
  // Without a configured host there is nothing to match, and hosts.front() below needs at least
  // one element.
  if (hosts.empty()) return patterns;
  std::string host = "(?:" + hosts.front();
  for (std::size_t index = 1; index < hosts.size(); ++index) host += "|" + hosts[index];
  host += ")";
  for (const char* path : {"/web/project/[0-9]+$", "/web/project/[0-9]+/apis/(.*)+$"}) {
    if (auto pattern = RegularExpression::make("^https://" + host + path))
      patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

struct LinkAnswer {
  std::string title;
  std::string uuid;
};

bool isDocumentationLink(const std::string& link) {
  // On SaaS no link counts as a documentation link, so classifyLink always takes the title and
  // knowledge lookup there.
  if (AppConfig::isSaaS()) return false;
  for (const auto& pattern : documentationLinkPatterns()) {
    if (pattern.isMatch(link)) return true;
  }
  return false;
}

// Takes its arguments by value because the coroutine outlives the call expression that starts it,
// and it still needs the link after each suspension.
Task<LinkAnswer> classifyLink(std::shared_ptr<Client> client, std::string link) {
  if (isDocumentationLink(link)) {
    auto recognition = client->requestLinkUUID(link);
    auto recognized = co_await std::move(recognition);
    // The kind becomes the uuid's prefix: a "workspace" result with uuid 42 gives
    // "API_PROJECT-42", any other result "API-42".
    const std::string kind = recognized.recognizeResult == "workspace" ? "API_PROJECT" : "API";
    co_return LinkAnswer{recognized.displayName.value_or(link), kind + "-" + recognized.uuid.value_or("")};
  }
  auto titleLookup = client->fetchPageTitle(link);
  auto title = co_await std::move(titleLookup);
  auto knowledgeLookup = client->knowledgeByLink(link);
  auto uuid = co_await std::move(knowledgeLookup);
  // A missing title falls back to the link itself, and a missing uuid becomes an empty string, so
  // both fields are always filled in.
  co_return LinkAnswer{title.value_or(link), uuid.value_or("")};
}

JSON statusAnswer(bool status) {
  return JSON{{"status", status}};
}

}  // namespace

Task<std::optional<JSON>> Service::handleTaskweaveAPI(TaskweaveAPI api, std::optional<JSON> params) {
  TARVIX_CHECK_ON_ACTOR(TaskweaveActor);
  // Keeps the service alive across the suspensions below; the service must already be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  switch (api) {
    case TaskweaveAPI::generateLinkToUuid: {
      auto link = stringParameter(params, "link");
      if (!link) co_return std::nullopt;
      // client() is evaluated here, on the actor, before the classification is handed to the pool,
      // so the lazily set client_ is not touched from a pool thread.
      auto classification = runOn(sharedPool(), classifyLink(self->client(), *link));
      auto answer = co_await std::move(classification);
      JSON result = {{"uuid", answer.uuid}, {"title", answer.title}};
      co_return result;
    }
    case TaskweaveAPI::getKnowledgeStatus:
    case TaskweaveAPI::waitKnowledgeActivedInSecond:
    case TaskweaveAPI::reportTerminalLogLines:
    case TaskweaveAPI::getExtensionConfig:
      co_return std::nullopt;
    case TaskweaveAPI::fetchKnowledgeList: {
      auto query = stringParameter(params, "query");
      if (!query) co_return std::nullopt;
      auto lookup = self->client()->knowledgeQuery(*query);
      auto knowledge = co_await std::move(lookup);
      // No result gives no answer, whereas a result with no entries gives an empty array.
      if (!knowledge) co_return std::nullopt;
      JSON list = JSON::array();
      for (auto& item : KnowledgeSetItem::pageDictionaries(knowledge->list)) list.push_back(std::move(item));
      co_return list;
    }
    case TaskweaveAPI::getAccessTo: {
      // The order matters: SaaS and POC refuse before the parameters are read, and elsewhere a
      // call without a feature name is granted.
      if (AppConfig::isSaaSOrPoc()) co_return statusAnswer(false);
      auto feature = stringParameter(params, "featureName");
      if (!feature) co_return statusAnswer(true);
      const auto login = loginName();
      // The login is part of the key, so a change of user does not reuse the previous user's
      // answers.
      const auto key = login + "-" + *feature;
      if (auto cached = self->featureConfigCache_.find(key); cached != self->featureConfigCache_.end()) {
        co_return statusAnswer(cached->second);
      }
      auto query = self->client()->hasAccess(login, *feature);
      auto access = co_await std::move(query);
      // Refusals are cached as well as grants; if the lookup throws, nothing is stored and the
      // next call asks again.
      self->featureConfigCache_[key] = access.status;
      co_return statusAnswer(access.status);
    }
    case TaskweaveAPI::setChatIntentRecognition: {
      // A status that is absent or not a boolean, such as 1 or "true", leaves the stored setting
      // unchanged.
      if (auto status = booleanParameter(params, "status")) {
        set(*sharedUserDefaults(), *status, &UserDefaultPreferenceKeys::chatIntentRecognition);
      }
      co_return std::nullopt;
    }
    case TaskweaveAPI::getChatIntentRecognition:
      co_return statusAnswer(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatIntentRecognition));
  }
  co_return std::nullopt;
}

}  // namespace tarvix::Taskweave
