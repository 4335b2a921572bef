// Golden JSON of the records that cross between the service and its clients.
#include "XPCShared/EditorContent.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Pins the JSON form of EditorContent, UpdatedContent and Modification in both directions: a
// record must encode to a golden text, and that text must decode to the same record. Encoded
// output is compared as parsed JSON, so key order and spacing do not count. Refused input is
// checked by exception type and, for Modification, also by kind, message and path, through a
// helper that returns the caught error. If decoding succeeds, the helper records a failure and
// returns a placeholder so that the caller's checks can go on.
DecodingError decodingErrorOf(std::string_view json) {
  try {
    decodeJSON<Modification>(json);
  } catch (const DecodingError& error) {
    return error;
  }
  ADD_FAILURE() << "decoded " << json;
  return DecodingError(DecodingError::Kind::dataCorrupted, {}, "none");
}

TEST(EditorContentJSON, Golden) {
  const EditorContent editor{.content = "ab\ncd",
                             .lines = {"ab\n", "cd"},
                             .uti = "public.swift-source",
                             .cursorPosition = {1, 1},
                             .selections = {{{0, 1}, {1, 1}}},
                             .tabSize = 4,
                             .indentSize = 2,
                             .usesTabsForIndentation = true};
  const JSON golden = parseJSON(R"({"content":"ab\ncd","lines":["ab\n","cd"],"uti":"public.swift-source",
      "cursorPosition":{"line":1,"character":1},
      "selections":[{"start":{"line":0,"character":1},"end":{"line":1,"character":1}}],
      "tabSize":4,"indentSize":2,"usesTabsForIndentation":true})");
  EXPECT_EQ(editor.toJSON(), golden);

  // An unknown key must be ignored on reading and must not reappear on writing, so the result
  // equals the golden record without it.
  JSON withExtra = golden;
  withExtra["unknown"] = {1, 2};
  const EditorContent decoded = JSONDecoder(withExtra).decode<EditorContent>();
  EXPECT_EQ(decoded.toJSON(), golden);

  // Removes one of the eight keys at a time from a fresh copy: each is required, with no default
  // filled in. The checks after the loop do the same for a nested key and show that "4" is not
  // converted to a number.
  for (const auto& [key, unused] : golden.items()) {
    JSON missing = golden;
    missing.erase(key);
    EXPECT_THROW(JSONDecoder(missing).decode<EditorContent>(), DecodingError) << key;
  }
  JSON selectionWithoutEnd = golden;
  selectionWithoutEnd["selections"][0].erase("end");
  EXPECT_THROW(JSONDecoder(selectionWithoutEnd).decode<EditorContent>(), DecodingError);
  JSON stringTabSize = golden;
  stringTabSize["tabSize"] = "4";
  EXPECT_THROW(JSONDecoder(stringTabSize).decode<EditorContent>(), DecodingError);
  EXPECT_THROW(decodeJSON<EditorContent>("{not json"), DecodingError);
}

TEST(UpdatedContentJSON, Golden) {
  struct Case {
    UpdatedContent record;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"x", std::nullopt, {}}, R"({"content":"x","modifications":[]})"},
      {{"x\n", CursorRange::withPairs({0, 1}, {0, 1}), {Modification::deleted(0, 0)}},
       R"({"content":"x\n","newSelection":{"start":{"line":0,"character":1},"end":{"line":0,"character":1}},
           "modifications":[{"deleted":{"_0":[0,0]}}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.record.toJSON(), parseJSON(c.json)) << c.json;
    const UpdatedContent decoded = decodeJSON<UpdatedContent>(c.json);
    EXPECT_EQ(decoded.toJSON(), parseJSON(c.json)) << c.json;
  }

  // On reading, a missing newSelection and a null one mean the same, while content and
  // modifications must both be present.
  const UpdatedContent minimal = decodeJSON<UpdatedContent>(R"({"content":"","modifications":[]})");
  EXPECT_EQ(minimal.content, "");
  EXPECT_EQ(minimal.newSelection, std::nullopt);
  EXPECT_TRUE(minimal.modifications.empty());
  EXPECT_EQ(
      decodeJSON<UpdatedContent>(R"({"content":"","newSelection":null,"modifications":[]})").newSelection,
      std::nullopt);
  EXPECT_THROW(decodeJSON<UpdatedContent>(R"({"content":""})"), DecodingError);
  EXPECT_THROW(decodeJSON<UpdatedContent>(R"({"modifications":[]})"), DecodingError);
}

TEST(ModificationJSON, Golden) {
  struct Case {
    Modification modification;
    std::string json;
  };
  // The single outer key names the case and the inner keys number its values: a deletion holds its
  // two bounds as one array, an insertion its line and its texts. Negative and equal bounds are
  // accepted, as [-2,-2] shows.
  const std::vector<Case> cases = {
      {Modification::deleted(3, 5), R"({"deleted":{"_0":[3,5]}})"},
      {Modification::inserted(4, {"a\n", "b\n"}), R"({"inserted":{"_0":4,"_1":["a\n","b\n"]}})"},
      {Modification::inserted(0, {}), R"({"inserted":{"_0":0,"_1":[]}})"},
      {Modification::deleted(-2, -2), R"({"deleted":{"_0":[-2,-2]}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.modification.toJSON(), parseJSON(c.json)) << c.json;
    EXPECT_EQ(decodeJSON<Modification>(c.json), c.modification) << c.json;
  }
  // A key that names no case, beside exactly one case key, is ignored; so are unknown inner keys.
  EXPECT_EQ(decodeJSON<Modification>(R"({"moved":1,"deleted":{"_0":[1,2],"x":0}})"),
            Modification::deleted(1, 2));
}

TEST(ModificationJSON, Failures) {
  struct Case {
    std::string json;
    DecodingError::Kind kind;
    std::string description;
  };
  // Only keys that name a case are counted: two cases give 2, while an empty object and "moved"
  // alone give 0, and all three get this message. "moved" beside "deleted" counts 1 and is
  // accepted in the test above.
  const std::string keyCount = "Invalid number of keys found, expected one.";
  // The kinds tell the failures apart: [5,3] has both bounds but in the wrong order, [5] lacks a
  // value, and a missing "_0" or "_1" is a missing key.
  const std::vector<Case> cases = {
      {R"({"deleted":{"_0":[1,1]},"inserted":{"_0":0,"_1":[]}})", DecodingError::Kind::typeMismatch,
       keyCount},
      {R"({})", DecodingError::Kind::typeMismatch, keyCount},
      {R"({"moved":{"_0":1}})", DecodingError::Kind::typeMismatch, keyCount},
      {R"({"deleted":{"_0":[5,3]}})", DecodingError::Kind::dataCorrupted,
       "Cannot initialize ClosedRange with a lowerBound (5) greater than upperBound (3)"},
      {R"({"deleted":{"_0":[5]}})", DecodingError::Kind::valueNotFound,
       "Expected a lower and an upper bound."},
      {R"({"deleted":{}})", DecodingError::Kind::keyNotFound, "No value associated with key \"_0\"."},
      {R"({"inserted":{"_0":1}})", DecodingError::Kind::keyNotFound, "No value associated with key \"_1\"."},
      {R"({"inserted":{"_0":"1","_1":[]}})", DecodingError::Kind::typeMismatch,
       "Expected a number but found a string instead."},
      {R"({"inserted":{"_0":1,"_1":[2]}})", DecodingError::Kind::typeMismatch,
       "Expected a string but found a number instead."},
  };
  for (const Case& c : cases) {
    const DecodingError error = decodingErrorOf(c.json);
    EXPECT_EQ(error.kind(), c.kind) << c.json;
    EXPECT_EQ(error.description(), c.description) << c.json;
  }
  // The path leads to the exact element: index 0 of the array under "_1" in the "inserted" case.
  EXPECT_EQ(describeCodingPath(decodingErrorOf(R"({"inserted":{"_0":1,"_1":[2]}})").codingPath()),
            "inserted._1[0]");
}

TEST(WireRecordsJSON, IllFormedTextIsReplacedNotThrown) {
  // The byte C3 opens a two-byte sequence, but "(" cannot continue it, and FF never occurs in
  // valid UTF-8. Each bad byte comes back as U+FFFD, the bytes EF BF BD, and the "(" after C3 is
  // kept.
  const UpdatedContent record{"bad \xC3(", std::nullopt, {Modification::inserted(0, {"\xFF\n"})}};
  const std::string json = encodeJSON(record);
  const UpdatedContent decoded = decodeJSON<UpdatedContent>(json);
  EXPECT_EQ(decoded.content, "bad \xEF\xBF\xBD(");
  EXPECT_EQ(decoded.modifications.front(), Modification::inserted(0, {"\xEF\xBF\xBD\n"}));
}

}  // namespace
}  // namespace tarvix
