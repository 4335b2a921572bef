// The page-event handlers: what each replies, stores and asks of the provider for the page's data.
#include "ChatPageServices/PageEventHandlers.h"
#include "ChatProjectFixture.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

using Paths = std::vector<std::string>;

// Hands page events to the handlers and gathers their replies, in order of arrival, in one list,
// so an event that gets no reply shows up as a missing entry. message() wraps the data in the
// envelope the handlers expect, with a fixed id. Effects that outlast a call, such as the stored
// chat model and the selected-files record, are read back from the settings or through a later
// event. Replies from tasks and delayed searches need the clock to run before the list is
// compared.
JSON message(const char* event, JSON data) {
  return JSON{{"event", event}, {"id", 3}, {"data", std::move(data)}};
}

class PageEventHandlersTest : public ChatProjectTest {
 protected:
  PageReply recordReply() {
    return [this](JSON reply) { replies.push_back(std::move(reply)); };
  }
  // Gives an empty string while no model has been stored.
  std::string storedModel() const {
    return value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatModelIdKey);
  }

  std::vector<JSON> replies;
};

TEST_F(PageEventHandlersTest, ModelEventsStoreTheChatModel) {
  handleDefaultModelSelectEvent(
      message("DefaultModelSelectEvent", JSON::array({{{"modelId", 7}, {"isDefault", true}}})),
      recordReply());
  // The numeric id 7 goes back to the page as it is, but the stored model stays empty.
  EXPECT_EQ(storedModel(), "");
  handleDefaultModelSelectEvent(message("DefaultModelSelectEvent", JSON::array()), recordReply());
  handleUpdateDefaultModelSelectEvent(
      message("UpdateDefaultModelSelectEvent", {{"type", "chat"}, {"id", "m"}}), recordReply());
  EXPECT_EQ(storedModel(), "");
  handleUpdateDefaultModelSelectEvent(
      message("UpdateDefaultModelSelectEvent", {{"type", "CHAT"}, {"id", "m"}}), recordReply());
  EXPECT_EQ(storedModel(), "m");
  // The stored "m" wins over "d", though "d" is the one marked as default.
  handleDefaultModelSelectEvent(
      message("DefaultModelSelectEvent",
              JSON::array({{{"modelId", "d"}, {"isDefault", true}}, {{"modelId", "m"}}})),
      recordReply());
  // Five events give three replies: the empty list gets none, and the two update events account
  // for one success between them.
  EXPECT_EQ(replies, (std::vector<JSON>{{{"chat", 7}, {"completion", nullptr}},
                                        {{"success", true}},
                                        {{"chat", "m"}, {"completion", nullptr}}}));
}

TEST_F(PageEventHandlersTest, TheAgentProxyRepliesOnlyWithAnAnswer) {
  // The parameters are taken by value so that they live in the coroutine's own frame; the lambda
  // captures nothing that could go away before the task runs.
  const TaskweaveAPICall call = [](std::string api, std::optional<JSON> params) -> Task<std::optional<JSON>> {
    if (api == "silent") co_return std::nullopt;
    co_return JSON{{"api", api}, {"params", params.value_or(JSON("none"))}};
  };
  handleTaskweaveAPIProxyEvent(message("TaskweaveAPIProxy", {{"api", "a"}, {"params", {{"k", 1}}}}), call,
                               recordReply());
  // Params that are text and not an object reach the call as no params, hence "none" in the reply.
  handleTaskweaveAPIProxyEvent(message("TaskweaveAPIProxy", {{"api", "b"}, {"params", "text"}}), call,
                               recordReply());
  // These three stay unanswered: the call returns nothing, the api name is absent, or there is no
  // call to make.
  handleTaskweaveAPIProxyEvent(message("TaskweaveAPIProxy", {{"api", "silent"}}), call, recordReply());
  handleTaskweaveAPIProxyEvent(message("TaskweaveAPIProxy", {{"params", {}}}), call, recordReply());
  handleTaskweaveAPIProxyEvent(message("TaskweaveAPIProxy", {{"api", "a"}}), nullptr, recordReply());
  // The calls are tasks, so due work is run before the replies are compared.
  clock->runDue();
  EXPECT_EQ(replies,
            (std::vector<JSON>{{{"api", "a"}, {"params", {{"k", 1}}}}, {{"api", "b"}, {"params", "none"}}}));
}

TEST_F(PageEventHandlersTest, FileEventsListSearchAndRecord) {
  openProject();
  write("src/App.m");
  write("src/View.m");
  auto source = makeChatPageFileSource(
      [] {
        // "/main.m" is never written to disk, yet it is listed: open files are taken as the
        // provider gives them.
        return Paths{"/main.m", "/src/App.m"};
      },
      FileSearchHelper::make());

  handleFilesFetchEvent(message("filesFetchEvent", {{"type", "file"}}), source, recordReply());
  handleSelectedFilesRecordEvent(message("selectedFilesRecordEvent", "/src/View.m"), source);
  handleSelectedFilesRecordEvent(message("selectedFilesRecordEvent", "/src"), source);
  handleFilesFetchEvent(message("filesFetchEvent", {{"type", "file"}}), source, recordReply());
  // "/src" is both the folder of an open file and a recorded folder, and it is listed once.
  handleFilesFetchEvent(message("filesFetchEvent", {{"type", "folder"}}), source, recordReply());
  handleFilesFetchEvent(message("filesFetchEvent", "file"), source, recordReply());
  handleFilesFetchEvent(message("filesFetchEvent", {{"type", "file"}}), nullptr, recordReply());
  EXPECT_EQ(
      replies,
      (std::vector<JSON>{
          {"/main.m", "/src/App.m"}, {"/main.m", "/src/App.m", "/src/View.m"}, {"/src"}, JSON::array()}));

  replies.clear();
  handleFilesFetchEvent(message("filesFetchEvent", {{"type", "file"}, {"keyword", "view"}}), source,
                        recordReply());
  clock->advance(std::chrono::milliseconds(100));
  // An empty keyword still means a search, unlike an absent one: the reply holds the two files on
  // disk and not "/main.m". Coming 100 ms after "view", it also replaces that search, so one reply
  // arrives.
  handleFilesFetchEvent(message("filesFetchEvent", {{"type", "file"}, {"keyword", ""}}), source,
                        recordReply());
  handleFilesFetchEvent(message("filesFetchEvent", {{"keyword", "x"}}), nullptr, recordReply());
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(replies, (std::vector<JSON>{{"/src/App.m", "/src/View.m"}}));
}

}  // namespace
}  // namespace tarvix
