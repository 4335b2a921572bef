// Custom-command templates: each placeholder from the focused editor, the active document and the
// pasteboard; missing values; exact matching; values inserted verbatim.
#include "AppKit/Pasteboard.h"
#include "ChatService/CustomCommandTemplateProcessor.h"
#include "CollectorTestSupport.h"

namespace tarvix {
namespace {

// Expands templates with a real processor over a scripted Xcode and an in-memory pasteboard, and
// compares the whole resulting text. The model has to be started before process is called, because
// the editor values come from it. Each call makes a new processor, so a change of the pasteboard
// shows in the next result. The pasteboard member stands before the scope that installs it, as
// members are built in that order.
class TemplateTest : public ChatEditorTestCase {
 protected:
  std::string process(const std::string& text) const {
    return CustomCommandTemplateProcessor().process(text);
  }

  std::shared_ptr<InMemoryPasteboard> pasteboard = std::make_shared<InMemoryPasteboard>();
  ScopedPasteboard scopedPasteboard{pasteboard};
};

TEST_F(TemplateTest, FromTheEditorAndThePasteboard) {
  start({.workspacePath = "/Users/a/P",
         .documentPath = "/Users/a/P/View.swift",
         .text = "let a = 1\nlet b = 2\nlet c = 3\n",
         .selection = CFRange{14, 8}});
  // The copied text has a placeholder, a backslash reference and a dollar reference; all three
  // must come out unchanged.
  pasteboard->setString("copied {{selected_code}} \\1 $0");
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"No placeholders {{here}}.", "No placeholders {{here}}."},
      {"Explain {{active_editor_file_name}} ({{active_editor_language}})", "Explain View.swift (swift)"},
      {"{{active_editor_file_url}}", "/Users/a/P/View.swift"},
      {"[{{selected_code}}]", "[let b = 2\nlet c = 3\n]"},
      {"{{clipboard}}|{{clipboard}}", "copied {{selected_code}} \\1 $0|copied {{selected_code}} \\1 $0"},
      {"{{Clipboard}} {{ clipboard }} {clipboard}", "{{Clipboard}} {{ clipboard }} {clipboard}"},
      {"{{{{clipboard}}}}", "{{copied {{selected_code}} \\1 $0}}"},
  };
  for (const auto& entry : cases) EXPECT_EQ(process(entry.text), entry.result) << entry.text;

  pasteboard->clearContents();
  EXPECT_EQ(process("a{{clipboard}}b{{clipboard}}c"), "abc");
}

TEST_F(TemplateTest, WithoutADocumentOrAnEditor) {
  startWithoutXcode();
  pasteboard->setString("");
  EXPECT_EQ(process("{{active_editor_file_url}}|{{active_editor_file_name}}|{{active_editor_language}}"),
            "||plaintext");
  EXPECT_EQ(process("<{{selected_code}}{{clipboard}}>"), "<>");
}

TEST_F(TemplateTest, AnEarlierValueIsSearchedByTheLaterSteps) {
  // The file name itself contains a placeholder, and no editor is focused, so the selected code is
  // empty. The name is inserted before the clipboard step runs, which then turns "{{clipboard}}.m"
  // into "X.m".
  start({.workspacePath = "/Users/a/P", .documentPath = "/Users/a/P/{{clipboard}}.m"}, false);
  pasteboard->setString("X");
  EXPECT_EQ(process("{{selected_code}}{{active_editor_file_name}}"), "X.m");
}

}  // namespace
}  // namespace tarvix
