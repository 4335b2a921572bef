/*
 * Pins down the JSON form of the agent's records and requests without a connection or a process.
 * Decoding is tested for what it accepts and refuses, encoding against literal JSON, and a few
 * records by going out and back. The last table checks the method name and params that each
 * request type builds. A changed key, enum text or optional rule shows up here as a failing named
 * row.
 */
#include "TarvixLSPService/AgentRequests.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Reduces decoding to yes or no and throws the value away, so the table below tests acceptance and
// not the decoded contents. Only DecodingError counts as a refusal; another exception type leaves
// this function and fails the test.
template <class T>
bool decodes(const std::string& text) {
  try {
    decodeJSON<T>(text);
    return true;
  } catch (const DecodingError&) {
    return false;
  }
}

TEST(AgentRecords, DecodingTable) {
  struct Case {
    std::string name;
    // A plain function pointer lets rows for different record types share one vector, because each
    // instance of decodes has the same signature.
    bool (*decode)(const std::string&);
    std::string json;
    bool succeeds;
  };
  // The members of a document without the outer braces and without version, so that rows can add
  // their own ending: a number, null or nothing. Only the row with a number decodes, which makes
  // version required.
  const std::string doc =
      R"("source":"x","tabSize":4,"indentSize":4,"insertSpaces":true,"path":"/a.m","uri":"/a.m","relativePath":"/a.m","languageId":"objective-c","position":{"line":0,"character":1})";
  // Several rows differ in one point only. Code 0 without data is accepted for getCompletions but
  // refused for notifyShown and computeRepoId, so whether data may be missing depends on the reply
  // type. Code 7 is refused where the code is an enum, yet accepted for computeRepoId. The range
  // is text in a GenerationItem but a list of integers in a suggestion. Values are not converted:
  // 0 and "true" are both refused for the boolean running.
  const std::vector<Case> cases = {
      {"status code -99999 is UnKnown", decodes<TarvixRequest::GetCompletionsCycling::Response>,
       R"({"code":-99999})", true},
      {"status code 7 is outside the list", decodes<TarvixRequest::GetCompletionsCycling::Response>,
       R"({"code":7})", false},
      {"getCompletions reply without data", decodes<TarvixRequest::GetCompletionsCycling::Response>,
       R"({"code":0})", true},
      {"code as text", decodes<TarvixRequest::GetCompletionsCycling::Response>, R"({"code":"0"})", false},
      {"status running", decodes<GenerationNotificationItem>, R"({"status":"running"})", false},
      {"status data alone", decodes<GenerationNotificationItem>, R"({"status":"data"})", true},
      {"missing status", decodes<GenerationNotificationItem>, R"({"requestId":"r"})", false},
      {"GenerationItem range as numbers", decodes<GenerationItem>,
       R"({"uuid":"u","content":"c","range":[1,2]})", false},
      {"GenerationItem range as text", decodes<GenerationItem>, R"({"uuid":"u","content":"c","range":"1-2"})",
       true},
      {"suggestion range as text", decodes<TarvixSuggestionsData>,
       R"({"uuid":"u","completionText":"t","range":"1","uri":"f","resultType":0})", false},
      {"suggestion range of any length", decodes<TarvixSuggestionsData>,
       R"({"uuid":"u","completionText":"t","range":[1,2,3],"uri":"f","resultType":0})", true},
      {"suggestion range of fractions", decodes<TarvixSuggestionsData>,
       R"({"uuid":"u","completionText":"t","range":[1.5],"uri":"f","resultType":0})", false},
      {"running as 0", decodes<WorkspaceIndexResult>,
       R"({"repoId":"r","workspacePath":"/w","running":0,"progress":1,"scene":"s","version":"v"})", false},
      {"running as text", decodes<WorkspaceIndexResult>,
       R"({"repoId":"r","workspacePath":"/w","running":"true","progress":1,"scene":"s","version":"v"})",
       false},
      {"doc with extra keys", decodes<TarvixDoc>, "{" + doc + R"(,"version":0,"extra":[1]})", true},
      {"doc without version", decodes<TarvixDoc>, "{" + doc + "}", false},
      {"doc with null version", decodes<TarvixDoc>, "{" + doc + R"(,"version":null})", false},
      {"notifyShown reply without data", decodes<TarvixRequest::NotifyShown::Response>, R"({"code":0})",
       false},
      {"notifyShown reply with non-text data", decodes<TarvixRequest::NotifyShown::Response>,
       R"({"code":0,"data":{"a":1}})", false},
      {"modify reply without data", decodes<TarvixRequest::Modify::Response>, R"({"code":1004})", true},
      {"repo id reply without data", decodes<TarvixRequest::ComputeRepoId::Response>, R"({"code":0})", false},
      {"repo id reply with any integer code", decodes<TarvixRequest::ComputeRepoId::Response>,
       R"({"code":7,"data":{"repoId":"r"}})", true},
      {"index reply with boolean data", decodes<TarvixRequest::RecreateWorkspaceIndex::Response>,
       R"({"code":1,"data":true})", true},
      {"history role outside the list", decodes<GenerationHistory>, R"({"role":"system","content":"x"})",
       false},
      {"empty config reply", decodes<TarvixEmptyResponse>, "null", true},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(testCase.decode(testCase.json), testCase.succeeds) << testCase.name;
  }
}

TEST(AgentRecords, EncodingTable) {
  struct Case {
    std::string name;
    JSON encoded;
    JSON expected;
  };
  GenerationParam typeOnly;
  typeOnly.type = GenerationType::codeExplain;
  // The trailing underscore avoids the keyword inline. The row below shows that the wire text is
  // CODE_INLINE_COMMENT, which cannot be derived from the enumerator's spelling.
  GenerationParam inline_;
  inline_.type = GenerationType::codeToInLineComment;
  // The type is left unset here and still encodes as CODE_EXPLAIN, so that is the default. An
  // empty list is a present value and goes out as [], whereas the rows above show that an unset
  // history leaves no key.
  GenerationParam emptyHistory;
  emptyHistory.history = std::vector<GenerationHistory>{};
  // The same rule holds for CodeLens: nullopt drops the key, while an empty string is written as
  // "fileContent": "". A status code encodes as its bare number, 1004, and not as a name.
  const std::vector<Case> cases = {
      {"param with only its type", typeOnly.toJSON(), JSON{{"type", "CODE_EXPLAIN"}}},
      {"inline comment", inline_.toJSON(), JSON{{"type", "CODE_INLINE_COMMENT"}}},
      {"empty history is written", emptyHistory.toJSON(),
       JSON{{"type", "CODE_EXPLAIN"}, {"history", JSON::array()}}},
      {"code lens without optionals", CodeLens{"r", "n", std::nullopt, std::nullopt}.toJSON(),
       JSON{{"repoId", "r"}, {"name", "n"}}},
      {"code lens with empty file content", CodeLens{"r", "n", std::nullopt, ""}.toJSON(),
       JSON{{"repoId", "r"}, {"name", "n"}, {"fileContent", ""}}},
      {"snippet from content and path", TarvixNeighborSnippet::make("c", "/p").toJSON(),
       JSON{{"content", "c"}, {"filePath", "/p"}, {"type", "IMPORT_SOURCE"}}},
      {"status code", toJSONValue(TarvixAgentStatusCode::CancellByServer), JSON(1004)},
  };
  for (const auto& testCase : cases) EXPECT_EQ(testCase.encoded, testCase.expected) << testCase.name;
}

TEST(AgentRecords, RoundTrips) {
  // The arguments are positional, so a reordering of the fields must be followed here. The check
  // compares two encodings: whatever toJSON wrote must survive decoding and come out the same.
  GenerationParam param{"r1",
                        GenerationType::codeTuning,
                        "q",
                        "c",
                        "/a.swift",
                        "m",
                        CodeLens{"repo", "a.swift", 3, "text"},
                        std::vector<GenerationHistory>{{GenerationHistoryRole::assistant, "earlier"}}};
  EXPECT_EQ(GenerationParam::fromJSON(JSONDecoder(param.toJSON())).toJSON(), param.toJSON());
  WorkspaceIndexResult result{"r", "/w", true, 40, "s", "v"};
  EXPECT_EQ(WorkspaceIndexResult::fromJSON(JSONDecoder(result.toJSON())).toJSON(), result.toJSON());
  // Walks the enum's own list of cases, so a code added to that list is tested without a change
  // here.
  for (auto code : allCases<TarvixAgentStatusCode>()) {
    EXPECT_EQ(JSONDecoder(toJSONValue(code)).decode<TarvixAgentStatusCode>(), code) << caseName(code);
  }
}

TEST(AgentRequests, ParamsTable) {
  // One config serves both initConfig rows. With true as the second argument, licence and
  // serverEndpointPrefix are sent, even though the prefix is empty; with false both keys are left
  // out although the licence is set.
  TarvixInitConfig config{"xcode", "me", "1.0", "secret", ""};
  // Feedback that is present but has no field set is dropped from the params altogether, unlike an
  // empty history, which is written.
  TarvixRequest::Modify emptyFeedback{"u", std::nullopt, "1", TarvixRequest::Modify::UserFeedback{}};
  // Of the five feedback fields, the two nullopt ones vanish and three are sent. The false one is
  // among them, so false is an answer and differs from unset.
  TarvixRequest::Modify feedback{
      "u", "c", std::nullopt,
      TarvixRequest::Modify::UserFeedback{"o", true, std::nullopt, false, std::nullopt}};
  struct Case {
    std::string name;
    TarvixRPCRequest request;
    std::string method;
    JSON params;
  };
  // request() only builds the method and params; nothing is sent. generateStream puts the param's
  // own members at the top level, with no wrapping key. The getCompletions row calls TarvixDoc's
  // toJSON on both sides, so it checks how the document and snippets are nested and not the
  // document's own keys.
  const std::vector<Case> cases = {
      {"initConfig on saas and poc", TarvixRequest::InitConfig{config, true}.request(), "initConfig",
       JSON{{"ide", "xcode"},
            {"username", "me"},
            {"version", "1.0"},
            {"licence", "secret"},
            {"serverEndpointPrefix", ""}}},
      {"initConfig on internal", TarvixRequest::InitConfig{config, false}.request(), "initConfig",
       JSON{{"ide", "xcode"}, {"username", "me"}, {"version", "1.0"}}},
      {"updateConfig", TarvixRequest::UpdateConfig{"extremeFast"}.request(), "updateConfig",
       JSON{{"delayMilliSecondsMode", "extremeFast"}}},
      {"notifyShown", TarvixRequest::NotifyShown{"u"}.request(), "notifyShown", JSON{{"uuid", "u"}}},
      {"notifyAccepted without content", TarvixRequest::NotifyAccepted{"u", std::nullopt}.request(),
       "notifyAccepted", JSON{{"uuid", "u"}}},
      {"notifyAccepted with content", TarvixRequest::NotifyAccepted{"u", "x"}.request(), "notifyAccepted",
       JSON{{"uuid", "u"}, {"generatedContent", "x"}}},
      {"modify with empty feedback", emptyFeedback.request(), "modify", JSON{{"uuid", "u"}, {"isLike", "1"}}},
      {"modify with feedback", feedback.request(), "modify",
       JSON{{"uuid", "u"},
            {"chatId", "c"},
            {"userFeedback",
             {{"otherFeedback", "o"}, {"incompleteContent", true}, {"irrelevantAnswer", false}}}}},
      {"computeRepoId", TarvixRequest::ComputeRepoId{"/w"}.request(), "computeRepoId",
       JSON{{"rootPath", "/w"}}},
      {"recreateWorkspaceIndex", TarvixRequest::RecreateWorkspaceIndex{"/w"}.request(),
       "recreateWorkspaceIndex", JSON{{"rootPath", "/w"}}},
      {"getWorkspaceIndexProgress", TarvixRequest::GetWorkspaceIndexProgress{"/w"}.request(),
       "getWorkspaceIndexProgress", JSON{{"rootPath", "/w"}}},
      {"generateStream is the param itself", TarvixRequest::GenerationStream{GenerationParam{}}.request(),
       "generateStream", JSON{{"type", "CODE_EXPLAIN"}}},
      {"getCompletions",
       TarvixRequest::GetCompletionsCycling{TarvixDoc{}, {TarvixNeighborSnippet::make("c", "/p")}}.request(),
       "getCompletions",
       JSON{{"doc", TarvixDoc{}.toJSON()},
            {"neighborSnippets", {{{"content", "c"}, {"filePath", "/p"}, {"type", "IMPORT_SOURCE"}}}}}},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(testCase.request.method, testCase.method) << testCase.name;
    EXPECT_EQ(testCase.request.params, testCase.params) << testCase.name;
  }
}

}  // namespace
}  // namespace tarvix
