// The rules of the page's model, file-list, account and plug-in events.
#include "AppConfig/AppConfig.h"
#include "ChatPageServices/PageEventRules.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/Bundle.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using Paths = std::vector<std::string>;

// Checks the decisions behind the page's events by calling the rule functions directly and
// comparing their results, mostly from tables of cases. The PageEventRules tests pass their inputs
// as arguments. The AccountRepliesTest ones take no arguments and depend on the user name, the
// licence and the platform, so those must be set before each call.
TEST(PageEventRules, TheStoredModelWinsThenTheDefaultOne) {
  struct Case {
    const char* name;
    JSON data;
    std::string stored;
    // No value means that no model is chosen and no reply is made; a JSON null is a reply whose
    // chat is null.
    std::optional<JSON> chat;
    // No value means there is nothing to store, which differs from the empty string expected for a
    // default whose id is a number or absent.
    std::optional<std::string> idToStore;
  };
  const JSON a{{"modelId", "a"}, {"isDefault", false}};
  const JSON b{{"modelId", "b"}, {"isDefault", true}};
  // With "a" stored, "a" wins over the default "b" and nothing is stored again. With "x" stored,
  // neither id matches, so "b" is replied and stored.
  for (const Case& testCase : std::vector<Case>{
           {"stored match", JSON::array({a, b}), "a", JSON("a"), std::nullopt},
           {"default", JSON::array({a, b}), "x", JSON("b"), "b"},
           {"numeric default", JSON::array({{{"modelId", 7}, {"isDefault", true}}}), "x", JSON(7), ""},
           {"default without id", JSON::array({{{"isDefault", true}}}), "x", JSON(nullptr), ""},
           {"empty list", JSON::array(), "", std::nullopt, std::nullopt},
           {"no default", JSON::array({a}), "x", std::nullopt, std::nullopt},
           {"not a list", JSON{{"modelId", "a"}}, "a", std::nullopt, std::nullopt},
       }) {
    const auto choice = defaultModelSelection(testCase.data, testCase.stored);
    // This must stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(choice.has_value(), testCase.chat.has_value()) << testCase.name;
    if (!choice) continue;
    EXPECT_EQ(choice->reply, JSON({{"chat", *testCase.chat}, {"completion", nullptr}})) << testCase.name;
    EXPECT_EQ(choice->idToStore, testCase.idToStore) << testCase.name;
  }
}

TEST(PageEventRules, OnlyTheChatTypeStoresAModel) {
  EXPECT_EQ(updatedChatModelId(JSON{{"type", "CHAT"}, {"id", "m"}}), "m");
  // A missing id gives an empty string and not an absent value, so it still counts as an update.
  EXPECT_EQ(updatedChatModelId(JSON{{"type", "CHAT"}}), "");
  EXPECT_EQ(updatedChatModelId(JSON{{"type", "chat"}, {"id", "m"}}), std::nullopt);
  EXPECT_EQ(updatedChatModelId(JSON("CHAT")), std::nullopt);
}

TEST(PageEventRules, AFoldersPathIsTheTextBeforeTheLastSlash) {
  // In "/ab/a" and "/a/b/a" the file's name also occurs earlier in the path, so cutting at the
  // first match of the name would give the wrong folder. "/x.m" and "name" both give an empty
  // folder.
  for (const auto& [path, folder] : std::vector<std::pair<std::string, std::string>>{
           {"/ab/a", "/ab"}, {"/x.m", ""}, {"/a/b/a", "/a/b"}, {"name", ""}, {"/a/", "/a"}}) {
    EXPECT_EQ(folderOfPath(path), folder) << path;
  }
}

TEST(PageEventRules, FileListsHoldTwentyDistinctPaths) {
  Paths open;
  // Twenty-five open files exceed the limit of twenty, and they share one folder, which the folder
  // list must show once.
  for (int index = 0; index < 25; ++index) open.push_back("/src/f" + std::to_string(index) + ".m");
  const SelectedFiles selected{.files = {"/src/f0.m"}, .folders = {"/lib"}};
  const JSON files = fileListReply("file", open, selected);
  EXPECT_EQ(files.size(), 20u);
  // "/a.m" is both open and selected; it keeps its place among the open files and is not repeated.
  EXPECT_EQ(fileListReply("file", {"/a.m", "/b.m"}, {.files = {"/a.m"}}), JSON({"/a.m", "/b.m"}));
  EXPECT_EQ(fileListReply("folder", open, selected), JSON({"/src", "/lib"}));
  // Files at the top level have an empty folder path, which is left out of the list.
  EXPECT_EQ(fileListReply("folder", {"/a.m", "/b.m"}, {}), JSON::array());
  for (const std::optional<std::string>& type :
       {std::optional<std::string>("currentFile"), std::optional<std::string>("repo"),
        std::optional<std::string>("knowledge"), std::optional<std::string>("x"),
        std::optional<std::string>()}) {
    EXPECT_EQ(fileListReply(type, open, selected), JSON::array());
  }
}

class AccountRepliesTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the bundle tree exists by now. The main bundle
  // and the platform are process-wide, which is why the destructor puts both back.
  AccountRepliesTest() { Bundle::setMainForTesting(bundles.bundle(testing::BundleKind::service)); }
  ~AccountRepliesTest() override {
    Bundle::setMainForTesting(std::nullopt);
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }
  void set(const char* key, const std::string& text) { sharedUserDefaults()->set(key, PropertyList(text)); }

  testing::TemporaryHome home;
  testing::BundleTree bundles;
};

TEST_F(AccountRepliesTest, ThePluginPageCarriesTheIdentityEncoded) {
  set("Username", "a b");
  set("License", "k&e y");
  AppConfig::setPlatform(AppConfig::PlatformType::saas);
  // On saas the licence is the identity. Its "&" must become %26, or the query would split there
  // and cut the value to "k"; the space becomes %20.
  EXPECT_EQ(pluginConfigurationPageURL(),
            AppConfig::productionServiceBase() + "/cop/configSet/list?client=xcode&username=k%26e%20y");
  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  // The same settings give the user name on the internal platform.
  EXPECT_EQ(pluginConfigurationPageURL(),
            AppConfig::internalServiceBase() + "/cop/configSet/list?client=xcode&username=a%20b");
}

TEST_F(AccountRepliesTest, LoginStatusAndUserName) {
  set("Username", "alice");
  EXPECT_EQ(usernameReply(), JSON({{"username", "alice"}}));
  EXPECT_EQ(loginStatusReply(), JSON(true));
  AppConfig::setPlatform(AppConfig::PlatformType::saas);
  // The user name is still set, but saas looks at the licence, so the user counts as logged out
  // until one is stored.
  EXPECT_EQ(loginStatusReply(), JSON(false));
  set("License", "k");
  EXPECT_EQ(loginStatusReply(), JSON(true));
  EXPECT_EQ(customizeUserReply(), JSON({{"customized", false}}));
}

}  // namespace
}  // namespace tarvix
