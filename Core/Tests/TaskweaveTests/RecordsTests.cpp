// The wire records: golden encodings, the one-key wrappers, tolerant analysis data, chunk identity,
// stream events that must fail whole, and the panel sections.
#include "Taskweave/DynamicSections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

namespace tarvix::Taskweave {
namespace {

// Lets a DecodingError escape, so bad text fails the calling test through an uncaught exception.
// Tests that expect a failure use decodingFailure instead.
template <class T>
T decode(const std::string& text) {
  return decodeJSON<T>(text);
}

// Turns a decoding attempt into text that a test can compare: the error's description, or the word
// "decoded" on success. EXPECT_NE against "decoded" therefore asks only that a DecodingError was
// thrown, while EXPECT_EQ against a message pins its wording. An exception of another type is not
// caught and fails the test.
template <class T>
std::string decodingFailure(const std::string& text) {
  try {
    decodeJSON<T>(text);
  } catch (const DecodingError& error) {
    return error.description();
  }
  return "decoded";
}

// Has no "detail" key. GoldenEncodings decodes this task and expects the very same object back, so
// a key added here must also be one that the record writes.
const JSON kTask = {
    {"id", 3}, {"messageId", 9}, {"taskType", "SEARCH"}, {"desc", "look"}, {"status", "INIT"}};

// Builds a fresh event that decodes as it stands, then lets `change` alter it in place. Each test
// can so name just the field it is about, and no alteration leaks into the next event.
JSON event(const std::function<void(JSON&)>& change = {}) {
  JSON value = {{"messageId", 9},
                {"conversationId", 4},
                {"tasks", JSON::array({kTask})},
                {"content",
                 {{"messageId", 9},
                  {"type", "text"},
                  {"append", false},
                  {"end", false},
                  {"mode", "m"},
                  {"interactionMode", "i"},
                  {"extra", 1},
                  {"detail",
                   {{"summary", "so far"},
                    {"end", false},
                    {"data", JSON::array()},
                    {"knowledge", JSON::array()},
                    {"web", JSON::array()}}}}},
                {"timestamp", 1700000000},
                {"cancelled", false},
                {"mode", "agent"}};
  // The default argument is an empty std::function, and calling that would throw
  // std::bad_function_call.
  if (change) change(value);
  return value;
}

TEST(Records, GoldenEncodings) {
  const FileContext file{"f1", "App.m", ContextType::file, {"a", "b"}, 1, "/App.m"};
  AnalyzeParams bare{.slash = "", .query = "q", .needQueryRewrite = true, .ide = "xcode", .device = "d"};
  // Copied from `bare` so that the two differ only in the optional fields set below. The expected
  // texts share their first five keys.
  AnalyzeParams full = bare;
  // One context of each of two kinds. They are written as plain payloads, though decoding wants
  // each one wrapped in a case key and "_0", so the written form is not the one the decoder reads.
  full.contexts =
      std::vector<AutoTarvixContext>{{Context{"r", "repo", ContextType::repo, std::nullopt}}, {file}};
  full.conversationId = 5;

  struct Case {
    const char* name;
    JSON encoded;
    JSON expected;
  };
  // The rows keep absent and empty apart: a nullopt writes no key, while an empty vector writes
  // []. All encodings run while the table is built, so an exception from one of them ends the test
  // before a row is compared.
  const Case cases[] = {
      {"optionals are left out, never null", bare.toJSON(),
       JSON::parse(R"({"slash":"","query":"q","needQueryRewrite":true,"ide":"xcode","device":"d"})")},
      {"contexts are bare payloads", full.toJSON(),
       JSON::parse(
           R"({"slash":"","query":"q","needQueryRewrite":true,"ide":"xcode","device":"d","conversationId":5,
         "contexts":[{"id":"r","name":"repo","type":"REPO"},
                     {"id":"f1","name":"App.m","type":"FILE","contents":["a","b"],"cursorLine":1,"path":"/App.m"}]})")},
      {"a web context", AutoTarvixContext{WebContext{"w", ContextType::web, "how"}}.toJSON(),
       JSON::parse(R"({"name":"w","type":"WEB","contextQuery":"how"})")},
      {"a task without detail", decode<AutoTarvixTask>(kTask.dump()).toJSON(), kTask},
      {"a task with an empty detail",
       AutoTarvixTask{1, 2, TaskType::codeGenerate, "d", TaskStatus::succeed, std::vector<std::string>{}}
           .toJSON(),
       JSON::parse(
           R"({"id":1,"messageId":2,"taskType":"CODE_GENERATE","desc":"d","status":"SUCCEED","detail":[]})")},
      {"a reminder is its record alone",
       DynamicSection{DynamicReminder{{"L", false, true, "reminder"}, "mind"}}.toJSON(),
       JSON::parse(R"({"label":"L","done":false,"collapsible":true,"type":"reminder","reminder":"mind"})")},
      {"code chunks without excerpts",
       DynamicSection{DynamicCodeChunks{{"C", true, true, "codeChunks"},
                                        std::nullopt,
                                        std::vector<KnowledgeChunk>{},
                                        std::vector<WebChunk>{}}}
           .toJSON(),
       JSON::parse(
           R"({"label":"C","done":true,"collapsible":true,"type":"codeChunks","knowledgeChunks":[],"webChunks":[]})")},
      {"no sections", toJSONValue(std::vector<DynamicSection>{}), JSON::array()},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row it was.
  for (const auto& [name, encoded, expected] : cases) EXPECT_EQ(encoded, expected) << name;
  const DynamicSection reminder{DynamicReminder{{"L", false, true, "reminder"}, "mind"}};
  // Four shared keys (label, done, collapsible, type) plus "reminder" make 5. A case key around
  // the record would give 1.
  EXPECT_EQ(reminder.toJSON().size(), 5u);
}

TEST(Records, OneKeyWrappersDecodeAndCountOnlyCaseKeys) {
  const auto context =
      decode<AutoTarvixContext>(R"({"context": {"_0": {"id": "1", "name": "n", "type": "REPO"}}})");
  ASSERT_TRUE(std::holds_alternative<Context>(context.value));
  EXPECT_FALSE(std::get<Context>(context.value).retrievalType);
  // Neither "other" beside the case key nor "x" beside "_0" matters: two keys at the top, but only
  // one names a case, so the count is one.
  const auto file = decode<AutoTarvixContext>(
      R"({"other": 1, "fileContext": {"_0": {"id": "1", "name": "n", "type": "FILE", "contents": [], "cursorLine": 0, "path": "p"}, "x": 2}})");
  EXPECT_TRUE(std::holds_alternative<FileContext>(file.value));

  // Zero case keys and two case keys give the same message, in both wrapper types.
  const std::string fixed = "Invalid number of keys found, expected one.";
  EXPECT_EQ(decodingFailure<AutoTarvixContext>("{}"), fixed);
  // Both payloads lack "_0", which is an error of its own, yet the message is about the number of
  // keys. The count is thus checked before a payload is read.
  EXPECT_EQ(decodingFailure<AutoTarvixContext>(R"({"context": {}, "fileContext": {}})"), fixed);
  EXPECT_NE(decodingFailure<AutoTarvixContext>(R"({"context": {"id": "1"}})"), "decoded") << "no \"_0\"";

  // A complete payload, shared by the good case and the last one. When the last one fails, the
  // cause is the missing "_0" and not the reminder itself.
  const std::string reminder =
      R"({"label": "L", "done": false, "collapsible": true, "type": "reminder", "reminder": "r"})";
  const auto section =
      decode<DynamicSection>(R"({"unrelated": true, "dynamicReminder": {"_0": )" + reminder + "}}");
  ASSERT_TRUE(std::holds_alternative<DynamicReminder>(section.value));
  EXPECT_EQ(std::get<DynamicReminder>(section.value).reminder, "r");
  EXPECT_EQ(decodingFailure<DynamicSection>("{}"), fixed);
  // "type" does not choose the case. Since toJSON writes a section without its case key, its
  // output counts zero keys here and cannot be decoded again.
  EXPECT_EQ(decodingFailure<DynamicSection>(R"({"type": "reminder"})"), fixed);
  EXPECT_EQ(decodingFailure<DynamicSection>(R"({"dynamicReminder": {}, "dynamicCodeChunks": {}})"), fixed);
  EXPECT_NE(decodingFailure<DynamicSection>(R"({"dynamicReminder": )" + reminder + "}"), "decoded");
}

TEST(Records, AnalyzeDataIsTolerantButNeedsItsIds) {
  // "queryType" holds text anyway, so "<null>" has to be recognised as a marker for no value; a
  // type check alone would keep it. The result equals a record built from the two ids.
  const auto nulls = decode<AnalyzeData>(
      R"({"conversationId": 1, "messageId": 2, "isTech": "<null>", "queryType": "<null>", "extend": {}})");
  EXPECT_EQ(nulls, AnalyzeData(1, 2));
  // Optional fields of the wrong shape are dropped without failing the record: text for a flag,
  // text for a list, a strategy with only its rule, a number among the "extend" values.
  const auto wrong = decode<AnalyzeData>(
      R"({"conversationId": 1, "messageId": 2, "isTech": "yes", "codeSearchQueries": "q",
          "searchStrategies": [{"rule": "r"}], "extend": {"a": 1}})");
  EXPECT_EQ(wrong, AnalyzeData(1, 2));
  // The counterpart to the cases above: well-formed optional fields must survive, so a decoder
  // that simply dropped them all would fail here.
  const auto full = decode<AnalyzeData>(
      R"({"conversationId": 1, "messageId": 2, "isTech": true, "queryType": "code", "codeSearchQueries": ["x"],
          "intentStrategies": [{"rule": "r", "context": {"id": "i", "name": "n", "type": "REPO"}, "query": "q"}],
          "extend": {"a": "b"}})");
  EXPECT_EQ(full.isTech, true);
  EXPECT_EQ(full.queryType, "code");
  EXPECT_EQ(full.codeSearchQueries, std::vector<std::string>{"x"});
  ASSERT_TRUE(full.intentStrategies);
  EXPECT_EQ(full.intentStrategies->at(0).context.id, "i");
  EXPECT_EQ(full.extend, (std::map<std::string, std::string>{{"a", "b"}}));
  // The tolerance ends at the ids: without "messageId" the whole record fails.
  EXPECT_NE(decodingFailure<AnalyzeData>(R"({"conversationId": 1})"), "decoded");

  // Encodes the record that was read from "<null>" markers. Only the two ids come out, so the
  // markers are not passed on.
  SearchParams search{.messageId = 2, .slash = "", .query = "q", .analyze = nulls, .device = "d"};
  EXPECT_EQ(search.toJSON()["analyze"], JSON::parse(R"({"conversationId": 1, "messageId": 2})"));
  // This text and the next differ only in "contexts": the key must be there, but an empty list is
  // enough. "analyze" is missing from both, so it may be left out.
  EXPECT_NE(decodingFailure<SearchParams>(R"({"messageId": 2, "slash": "", "query": "q", "device": "d"})"),
            "decoded");
  EXPECT_EQ(decodingFailure<SearchParams>(
                R"({"messageId": 2, "slash": "", "query": "q", "device": "d", "contexts": []})"),
            "decoded");
}

TEST(Records, CodeChunksCompareByPathAndLines) {
  // Fixes the repo and the start at 12, leaving path, end and content to vary. The identity key
  // joins the path with the first number of the start and of the end, as in "Sources/App.m-12-30".
  const auto chunk = [](std::string path, std::int64_t end, std::string content) {
    return CodeChunk{.repo = "r",
                     .path = std::move(path),
                     .content = std::move(content),
                     .contentStart = {12, 0, 0},
                     .contentEnd = {end, 4, 0}};
  };
  // One leading "./" or "/" is cut from the path, and no more: "//x.m" keeps its second slash and
  // becomes "/x.m", while "../x.m" begins with neither and stays whole.
  EXPECT_EQ(chunk("./Sources/App.m", 30, "").identityKey(), "Sources/App.m-12-30");
  EXPECT_EQ(chunk("/Sources/App.m", 30, "").identityKey(), "Sources/App.m-12-30");
  EXPECT_EQ(chunk("../x.m", 30, "").identityKey(), "../x.m-12-30");
  EXPECT_EQ(chunk("//x.m", 30, "").identityKey(), "/x.m-12-30");
  EXPECT_EQ(chunk("./a/b.m", 9, "one"), chunk("a/b.m", 9, "two"));
  // Equal chunks must hash alike, or an unordered_set could hold both. A hash over the raw path or
  // the content would break this.
  EXPECT_EQ(std::hash<CodeChunk>()(chunk("./a/b.m", 9, "one")),
            std::hash<CodeChunk>()(chunk("a/b.m", 9, "two")));
  EXPECT_FALSE(chunk("a/b.m", 9, "") == chunk("a/b.m", 10, ""));
  // The paths differ only in their prefix and both chunks span 12 to 9, so the second insertion
  // finds the first and is dropped, although the content differs.
  const std::unordered_set<CodeChunk> set{chunk("./a/b.m", 9, "one"), chunk("/a/b.m", 9, "two")};
  EXPECT_EQ(set.size(), 1u);

  CodeChunk infinite = chunk("a", 1, "");
  // JSON has no number for NaN, so encoding has to fail with an EncodingError instead of writing
  // something in its place.
  infinite.distance = std::nan("");
  EXPECT_THROW(infinite.toJSON(), EncodingError);
}

// A web chunk's id is a number and a knowledge chunk's id is text. Neither decoder converts: "3"
// is refused for the one and 3 for the other.
TEST(Records, ChunkIdsHaveTheirOwnTypes) {
  EXPECT_EQ(decode<WebChunk>(R"({"id": 3, "title": "t", "url": "u"})").id, 3);
  EXPECT_NE(decodingFailure<WebChunk>(R"({"id": "3", "title": "t", "url": "u"})"), "decoded");
  EXPECT_EQ(decode<KnowledgeChunk>(R"({"id": "k", "content": "c", "title": "t"})").id, "k");
  EXPECT_NE(decodingFailure<KnowledgeChunk>(R"({"id": 3, "content": "c", "title": "t"})"), "decoded");
}

TEST(Records, StreamEventsFailWhole) {
  // The unaltered event must decode first, or the failures below could pass for a reason other
  // than the field they alter.
  const auto decoded = decode<AutoTarvixResponse>(event().dump());
  EXPECT_EQ(decoded.content.detail.summary, "so far");
  EXPECT_FALSE(decoded.content.detail.adoptionUuid);
  EXPECT_EQ(decoded.tasks.at(0).id, 3);
  // An empty task list is valid, whereas a missing "tasks" key, tried below, fails the event.
  EXPECT_EQ(
      decode<AutoTarvixResponse>(event([](JSON& e) { e["tasks"] = JSON::array(); }).dump()).tasks.size(), 0u);
  // An explicit null counts as absent for this optional field. The same null in "timestamp" is an
  // error, as the last failure row shows.
  EXPECT_FALSE(decode<AutoTarvixResponse>(
                   event([](JSON& e) { e["content"]["detail"]["adoptionUuid"] = nullptr; }).dump())
                   .content.detail.adoptionUuid);

  struct Case {
    const char* name;
    std::function<void(JSON&)> change;
  };
  // Each row spoils one place in a fresh event, some of them deep inside it, and the whole event
  // must fail. Enum texts are matched exactly, including case, and 3.5 is refused as an id, not
  // cut to 3.
  const Case failures[] = {
      {"no tasks", [](JSON& e) { e.erase("tasks"); }},
      {"no knowledge", [](JSON& e) { e["content"]["detail"].erase("knowledge"); }},
      {"a lower-case task type", [](JSON& e) { e["tasks"][0]["taskType"] = "code_generate"; }},
      {"a camel-case task type", [](JSON& e) { e["tasks"][0]["taskType"] = "codeGenerate"; }},
      {"a past-tense status", [](JSON& e) { e["tasks"][0]["status"] = "SUCCEEDED"; }},
      {"a fractional task id", [](JSON& e) { e["tasks"][0]["id"] = 3.5; }},
      {"a null timestamp", [](JSON& e) { e["timestamp"] = nullptr; }},
  };
  for (const auto& [name, change] : failures) {
    EXPECT_NE(decodingFailure<AutoTarvixResponse>(event(change).dump()), "decoded") << name;
  }
  // Uses the exact spellings that the failure rows miss, which shows that those rows fail on the
  // spelling and not on the kind of task or status.
  const auto generate = decode<AutoTarvixResponse>(event([](JSON& e) {
                                                     e["tasks"][0]["taskType"] = "CODE_GENERATE";
                                                     e["tasks"][0]["status"] = "SUCCEED";
                                                   }).dump());
  EXPECT_EQ(generate.tasks[0].taskType, TaskType::codeGenerate);
  EXPECT_EQ(generate.tasks[0].status, TaskStatus::succeed);
}

TEST(Records, SectionPartsDecodeByTheirRules) {
  // Operation types are lower case on the wire, unlike task types and statuses. The enumerator
  // ends in an underscore because `delete` is a C++ keyword.
  EXPECT_EQ(decode<File>(R"({"filepath": "a", "operateType": "delete", "steps": []})").operateType,
            OperateType::delete_);
  EXPECT_NE(decodingFailure<File>(R"({"filepath": "a", "operateType": "DELETE", "steps": []})"), "decoded");
  // "task" is required even when there is nothing in it: leaving it out fails the step, an empty
  // list does not.
  EXPECT_NE(decodingFailure<Step>(R"({"id": 1, "desc": "d", "status": "INIT"})"), "decoded");
  EXPECT_TRUE(decode<Step>(R"({"id": 1, "desc": "d", "status": "INIT", "task": []})").task.empty());
  EXPECT_EQ(fromRawValue<TaskType>("ANSWER"), TaskType::answer);
  // An unknown text gives an empty result here, not an exception.
  EXPECT_FALSE(fromRawValue<TaskStatus>("Fail"));
}

TEST(Records, KnowledgeSetsAndTheirPageForm) {
  // Leaves out "fileContentType", the creator's email and everything about the updater, so the
  // page form below has gaps to fill.
  const std::string item = R"({"name": "n", "type": "t", "uuid": "u", "origin": "o", "description": "d",
      "status": "s", "permission": "p", "vrabCount": 1, "localCount": 2, "zelkCount": 3,
      "creator": {"name": "c", "chineseName": "中"}, "createAt": "ca", "updater": {}, "updateAt": "ua"})";
  const auto response = decode<KnowledgeSetDataResponse>(R"({"code": 0, "data": {"list": [)" + item + "]}}");
  ASSERT_TRUE(response.data);
  const auto pages = KnowledgeSetItem::pageDictionaries(response.data->list);
  ASSERT_EQ(pages.size(), 1u);
  // The item carries 14 keys, and the page form adds the absent "fileContentType", which makes 15.
  EXPECT_EQ(pages[0].size(), 15u);
  // In the page form missing text becomes "", also inside creator and updater, where the wire
  // encodings leave such keys out. Counts stay numbers.
  EXPECT_EQ(pages[0]["fileContentType"], "");
  EXPECT_EQ(pages[0]["creator"], JSON::parse(R"({"name": "c", "chineseName": "中", "email": ""})"));
  EXPECT_EQ(pages[0]["updater"], JSON::parse(R"({"name": "", "chineseName": "", "email": ""})"));
  EXPECT_EQ(pages[0]["zelkCount"], 3);
  EXPECT_TRUE(KnowledgeSetItem::pageDictionaries({}).empty());

  // "code" is required and "data" is not, so a reply with only a code decodes without data.
  EXPECT_FALSE(decode<KnowledgeSetDataResponse>(R"({"code": 7})").data);
  EXPECT_NE(decodingFailure<KnowledgeSetDataResponse>(R"({"data": {"list": []}})"), "decoded");
}

}  // namespace
}  // namespace tarvix::Taskweave
