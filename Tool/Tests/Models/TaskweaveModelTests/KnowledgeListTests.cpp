// Knowledge sources from the chat page's dictionaries and in JSON.
#include "TaskweaveModel/KnowledgeList.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Raw values are matched case-sensitively, so "department" is not accepted for "DEPARTMENT".
TEST(ContextType, RawValues) {
  EXPECT_EQ(allCases<ContextType>().size(), 12u);
  EXPECT_EQ(rawValue(ContextType::currentFile), "CURRENT_FILE");
  EXPECT_EQ(rawValue(ContextType::apiProject), "API_PROJECT");
  EXPECT_EQ(fromRawValue<ContextType>("DEPARTMENT"), ContextType::department);
  EXPECT_EQ(fromRawValue<ContextType>("department"), std::nullopt);
}

// This route is lenient: only `type` has to be present and known. A missing or wrongly typed id or
// name becomes "", and such a retrieval type becomes "TEXT".
TEST(KnowledgeList, FromDictionary) {
  const auto folder = KnowledgeList::fromDictionary({{"type", "FOLDER"}});
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, ContextType::folder);
  EXPECT_EQ(folder->id, "");
  EXPECT_EQ(folder->name, "");
  EXPECT_EQ(folder->retrievalType, "TEXT");
  EXPECT_EQ(folder->content, std::nullopt);
  EXPECT_EQ(folder->path, std::nullopt);

  const auto full = KnowledgeList::fromDictionary({{"type", "WEB"},
                                                   {"id", 7},
                                                   {"name", "Docs"},
                                                   {"retrievalType", "VECTOR"},
                                                   {"content", "c"},
                                                   {"path", "/p"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "");  // not a string
  EXPECT_EQ(full->name, "Docs");
  EXPECT_EQ(full->retrievalType, "VECTOR");
  // Content and path stay empty although the dictionary supplies strings for both; this route does
  // not carry them over.
  EXPECT_EQ(full->content, std::nullopt);
  EXPECT_EQ(full->path, std::nullopt);
  EXPECT_EQ(KnowledgeList::fromDictionary({{"type", "URL"}, {"retrievalType", 1}})->retrievalType, "TEXT");

  // The input is refused as a whole if the type is missing, unknown, in the wrong case or not a
  // string, or if the value is not an object.
  for (const JSON& bad : {JSON::object(), JSON{{"type", "folder"}}, JSON{{"type", 3}}, JSON{{"id", "x"}},
                          JSON::array({"type", "FILE"}), JSON("FILE")}) {
    EXPECT_EQ(KnowledgeList::fromDictionary(bad), std::nullopt) << dumpJSON(bad);
  }
}

// The JSON route is stricter than the dictionary one: a bad field throws instead of falling back
// to a default.
TEST(KnowledgeList, JSON) {
  const KnowledgeList bare{.id = "1", .name = "n", .type = ContextType::repo};
  // Optional fields without a value are left out of the output and not written as null.
  EXPECT_EQ(bare.toJSON(), parseJSON(R"({"id":"1","name":"n","type":"REPO"})"));

  const KnowledgeList full{.id = "1",
                           .name = "n",
                           .content = "c",
                           .retrievalType = "TEXT",
                           .path = "/p",
                           .type = ContextType::code};
  const JSON golden =
      parseJSON(R"({"id":"1","name":"n","content":"c","retrievalType":"TEXT","path":"/p","type":"CODE"})");
  EXPECT_EQ(full.toJSON(), golden);
  const KnowledgeList decoded = JSONDecoder(golden).decode<KnowledgeList>();
  EXPECT_EQ(decoded.toJSON(), golden);

  // A null counts as absent and unknown keys are ignored. A missing retrieval type stays empty
  // here and does not become "TEXT".
  const KnowledgeList department =
      decodeJSON<KnowledgeList>(R"({"id":"d","name":"D","type":"DEPARTMENT","content":null,"other":1})");
  EXPECT_EQ(department.type, ContextType::department);
  EXPECT_EQ(department.content, std::nullopt);
  EXPECT_EQ(department.retrievalType, std::nullopt);

  // Covers an unknown type, each required field missing in turn, and a wrong kind, which is an
  // error even for the optional path.
  for (const char* bad :
       {R"({"id":"d","name":"D","type":"department"})", R"({"name":"D","type":"FILE"})",
        R"({"id":"d","type":"FILE"})", R"({"id":"d","name":"D"})", R"({"id":1,"name":"D","type":"FILE"})",
        R"({"id":"d","name":"D","type":"FILE","path":2})"}) {
    EXPECT_THROW(decodeJSON<KnowledgeList>(bad), DecodingError) << bad;
  }
}

}  // namespace
}  // namespace tarvix
