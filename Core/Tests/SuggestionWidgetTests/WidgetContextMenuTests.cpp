// The widget's menu: its rows with the restart flag off and on, the toggles flipping their settings
// and symbols, the custom commands each a row of their own, and the bubble with the commands only.
#include "Preferences/UserDefaultsStore.h"
#include "QtTesting/QtTestApplication.h"
#include "SuggestionWidget/SuggestionPanelContent/WidgetView.h"
#include "SuggestionWidget/WidgetContextMenu.h"
#include "WidgetTestCase.h"

#include <QMenu>

namespace tarvix {
namespace {

// Checks the menu's rows as plain data first, then as a QMenu and bubble drawn by the widget view.
// The rows are built from the shared user defaults, which hold the custom commands, the toggles
// and the restart flag, and from the view model and the actions of the fixture. Running a row's
// action either calls back into the fixture, which records it in calls, or changes a setting. Rows
// are a snapshot, so a changed setting shows only in rows built afterwards.
class WidgetContextMenuTest : public WidgetTestCase {
 protected:
  // Each callback leaves one entry in calls, in the order run. A custom command's entry includes
  // its slash text, since two commands may share a name.
  WidgetContextMenuTest() {
    actions.onTriggerSuggestionClicked = [this] { calls.push_back("trigger"); };
    actions.onAcceptSuggestionClicked = [this] { calls.push_back("accept"); };
    actions.onOpenChatClicked = [this] { calls.push_back("openChat"); };
    actions.onCustomCommandClicked = [this](const CustomCommand& command) {
      calls.push_back("command " + command.name + " " + command.slash);
    };
  }
  ~WidgetContextMenuTest() override {
    model.reset();
    settle();
  }

  // Builds a new menu on each call, so the result reflects the settings of that moment. True gives
  // the right-click menu, false the bubble.
  std::vector<WidgetMenuRow> rows(bool right) {
    return WidgetContextMenu(model, chat, right, actions).rows();
  }
  /// "image label" per row, "-" for a divider.
  std::vector<std::string> describe(const std::vector<WidgetMenuRow>& rows) {
    // Custom commands have no image, so their line begins with the space: " 解释代码".
    std::vector<std::string> lines;
    for (const auto& row : rows)
      lines.push_back(row.kind == WidgetMenuRow::Kind::divider ? "-" : row.image + " " + row.label);
    return lines;
  }
  void setCommands(std::vector<CustomCommand> commands) {
    set(*sharedUserDefaults(), commands, &UserDefaultPreferenceKeys::customCommands);
  }
  static CustomCommand command(std::string name, std::string slash) {
    return {std::nullopt, std::move(name), "agent", std::move(slash),
            CustomCommand::Feature::ChatWithSelection{}};
  }

  std::shared_ptr<WidgetViewModel> model = WidgetViewModel::make(false);
  std::shared_ptr<ChatWindowViewModel> chat =
      std::make_shared<ChatWindowViewModel>(nullptr, ColorScheme::dark);
  WidgetActions actions;
  std::vector<std::string> calls;
};

TEST_F(WidgetContextMenuTest, TheRightClickMenuListsCommandsCustomCommandsAndSwitches) {
  setCommands({command("解释代码", "/explain")});
  // The expected rows are split after the third, the place where the restart row goes: 3 + 6 = 9
  // rows without it, 10 with it.
  const std::vector<std::string> head{"wand.and.rays 获取推荐", "checkmark.square 采纳推荐",
                                      "bubble.left 打开聊天"};
  const std::vector<std::string> tail{"-",
                                      " 解释代码",
                                      "-",
                                      "checkmark.square.fill 开启实时推荐",
                                      "checkmark.square.fill 触摸悬浮球触发推荐",
                                      "checkmark.square.fill 开启悬浮球气泡"};
  auto expected = head;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(describe(rows(true)), expected) << "the restart flag off";

  sharedUserDefaults()->set("FeatureFlag-ReactivateObservationsToXcodeButton", PropertyList(true));
  expected = head;
  expected.push_back("arrow.clockwise 重置Xcode监听");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(describe(rows(true)), expected) << "the restart row follows the third";
}

TEST_F(WidgetContextMenuTest, TogglesFlipTheirSettingsAndTheNextMenuShowsTheOtherSymbol) {
  setCommands({});
  struct Case {
    std::size_t row;
    const char* key;
  };
  // With no custom commands, rows 0 to 2 are the built-in buttons, 3 and 4 the dividers and 5 to 7
  // the toggles. A new row above them shifts these indexes.
  for (auto c : std::vector<Case>{{5, "RealtimeSuggestionToggle"},
                                  {6, "HoverWidgetViewTriggerSuggestionToggle"},
                                  {7, "EnableWidgetMenuPopover"}}) {
    auto before = rows(true);
    ASSERT_EQ(before.size(), 8u) << "no custom commands: two dividers side by side";
    EXPECT_EQ(before[c.row].kind, WidgetMenuRow::Kind::toggle);
    EXPECT_EQ(before[c.row].image, "checkmark.square.fill") << c.key;
    before[c.row].action();
    EXPECT_EQ(sharedUserDefaults()->object(c.key), PropertyList(false)) << c.key;
    // Asks for new rows, because those in before still carry the symbol from when they were built.
    EXPECT_EQ(rows(true)[c.row].image, "square") << c.key;
    // The action of the new row turns the setting back on, so each case ends with its setting
    // true.
    rows(true)[c.row].action();
    EXPECT_EQ(sharedUserDefaults()->object(c.key), PropertyList(true)) << c.key;
  }
}

TEST_F(WidgetContextMenuTest, EveryCustomCommandIsItsOwnRowAndPassesItself) {
  setCommands({command("重构", "/one"), command("重构", "/two"), command("注释", "/three")});
  for (bool right : {true, false}) {
    calls.clear();
    // Set again in each round, since the first command chosen closes the bubble and the check
    // below would otherwise start from false.
    model->isPopoverPresented().set(true);
    auto list = rows(right);
    std::vector<WidgetMenuRow> commands;
    // Built-in buttons have an image, and dividers and toggles are of other kinds, so a button
    // without an image can only be a custom command.
    for (auto& row : list)
      if (row.kind == WidgetMenuRow::Kind::button && row.image.empty()) commands.push_back(row);
    ASSERT_EQ(commands.size(), 3u) << "two commands of one name are two rows";
    for (auto& row : commands) row.action();
    EXPECT_EQ(calls,
              (std::vector<std::string>{"command 重构 /one", "command 重构 /two", "command 注释 /three"}));
    EXPECT_FALSE(model->isPopoverPresented().get()) << "choosing a command closes the bubble";
  }
}

TEST_F(WidgetContextMenuTest, BuiltInRowsRunTheirActionsAndLeaveTheBubbleAlone) {
  setCommands({});
  model->isPopoverPresented().set(true);
  auto list = rows(true);
  for (std::size_t index = 0; index < 3; ++index) list[index].action();
  EXPECT_EQ(calls, (std::vector<std::string>{"trigger", "accept", "openChat"}));
  // Unlike a custom command, a built-in row leaves the presented flag as it was.
  EXPECT_TRUE(model->isPopoverPresented().get());
}

TEST_F(WidgetContextMenuTest, TheBubbleListsOnlyTheCommandsAndNothingWithoutThem) {
  setCommands({command("解释代码", "/explain")});
  EXPECT_EQ(describe(rows(false)), (std::vector<std::string>{" 解释代码"}));
  setCommands({});
  // Without commands the bubble has no rows at all, not even the dividers that the right-click
  // menu keeps.
  EXPECT_TRUE(rows(false).empty());
}

TEST_F(WidgetContextMenuTest, TheWidgetViewDrawsTheRowsAsItsMenuAndBubble) {
  setCommands({command("解释代码", "/explain")});
  auto panel = std::make_shared<SuggestionPanelViewModel>(std::nullopt, false, ColorScheme::dark);
  WidgetView view(model, panel, chat, actions, [] { return true; });
  std::unique_ptr<QMenu> menu(view.makeContextMenu());
  QStringList texts;
  // Separators are written as "-", as describe() does, but the texts carry no image name, so a
  // custom command has no leading space here.
  for (auto* action : menu->actions()) texts << (action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(texts, (QStringList{"获取推荐", "采纳推荐", "打开聊天", "-", "解释代码", "-", "开启实时推荐",
                                "触摸悬浮球触发推荐", "开启悬浮球气泡"}));
  EXPECT_TRUE(menu->actions().last()->isChecked());
  // Index 4 is the custom command: three built-in rows and a divider come before it. Triggering
  // the action stands for a click and must reach the row's own callback.
  menu->actions()[4]->trigger();
  EXPECT_EQ(calls, (std::vector<std::string>{"command 解释代码 /explain"}));

  EXPECT_FALSE(view.popover());
  model->isPopoverPresented().set(true);
  // The view follows the flag only after a settle, both when the bubble opens and when it closes.
  settle();
  ASSERT_TRUE(view.popover());
  model->isPopoverPresented().set(false);
  settle();
  EXPECT_FALSE(view.popover());
}

}  // namespace
}  // namespace tarvix
