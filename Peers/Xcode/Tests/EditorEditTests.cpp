// The window applies a command's edit in place: the text becomes the new one, and one undo brings
// the old one back, whatever the edit and wherever it meets a surrogate pair.
#include "QtTesting/QtTestApplication.h"
#include "XcodePeer/EditorWindow.h"

#include <QPlainTextEdit>

namespace tarvix::xcode {
namespace {

TEST(EditorEditTest, OnlyTheChangedRunIsReplacedAndOneUndoTakesItBack) {
  struct Case {
    QString before;
    QString after;
  };
  const std::vector<Case> cases{
      {"", "let a = 1\n"},
      {"let a = 1\n", ""},
      {"let gre\n", "let greeter = Greeter()\n"},
      {"a\nb\nc\n", "a\nc\n"},
      {"same", "same"},
      {"x", "y"},
      // Two emoji that share their first UTF-16 unit, and a pair that a shorter text ends inside.
      {"let s = \"\U0001F600\"", "let s = \"\U0001F601\""},
      {"\U0001F600\U0001F600", "\U0001F600\U0001F601\U0001F600"},
      {"a\U0001F600b", "a\U0001F601b"},
  };
  for (const auto& [before, after] : cases) {
    QPlainTextEdit editor;
    editor.setPlainText(before);
    replaceChangedRun(editor, after);
    EXPECT_EQ(editor.toPlainText(), after) << before.toStdString();
    if (before == after) continue;
    editor.document()->undo();
    EXPECT_EQ(editor.toPlainText(), before) << before.toStdString();
  }
}

}  // namespace
}  // namespace tarvix::xcode
