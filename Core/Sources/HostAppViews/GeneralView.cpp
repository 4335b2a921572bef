// The settings tab's form: suggestions, the chat panel, and on internal the verbose-log checkbox.
#include "AppConfig/AppConfig.h"
#include "HostAppViews/HostAppViews.h"
#include "ViewParts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QSlider>
#include <QVBoxLayout>

namespace tarvix {

using views::systemFont;
using views::text;

namespace {

// Builds a heading row: the note sits right after the title, and the trailing stretch keeps both
// at the left edge. Widgets are made without a parent here and in the helpers below; adding them
// to the form's layout hands them to the page, which then deletes them.
QWidget* sectionHeader(const std::string& title, const std::string& note) {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 8, 0, 4);
  row->addWidget(text(title, 15), 0, Qt::AlignVCenter);
  row->addWidget(text(note, 12), 0, Qt::AlignVCenter);
  row->addStretch();
  return header;
}

// A switch's row: its title (and a description as a second line) on the left, the switch right.
QCheckBox* switchRow(QVBoxLayout* section, const char* name, const std::string& title,
                     const std::string& description = {}) {
  // The row can be filled before it belongs to a widget: addLayout on the section's layout at the
  // end gives the labels and the checkbox their parent.
  auto* row = new QHBoxLayout;
  auto* labels = new QVBoxLayout;
  labels->setSpacing(1);
  labels->addWidget(text(title));
  // Without a description the switch keeps a single line, with no empty label taking up height
  // under the title.
  if (!description.empty()) {
    auto* second = text(description, 11);
    second->setStyleSheet("color: gray;");
    labels->addWidget(second);
  }
  // Stretch 1 on the labels takes all the spare width, which pushes the checkbox to the right
  // edge.
  row->addLayout(labels, 1);
  auto* toggle = new QCheckBox;
  toggle->setObjectName(name);
  row->addWidget(toggle, 0, Qt::AlignVCenter);
  section->addLayout(row);
  return toggle;
}

// The picker is returned empty. The caller adds its items in table order, because the row index is
// later used to look the value up.
QComboBox* pickerRow(QVBoxLayout* section, const char* name, const std::string& title) {
  auto* row = new QHBoxLayout;
  row->addWidget(text(title), 1);
  auto* picker = new QComboBox;
  picker->setObjectName(name);
  row->addWidget(picker);
  section->addLayout(row);
  return picker;
}

// Adds an untitled group box to the form and returns the layout inside it. The box owns that
// layout, so callers only add rows to it.
QVBoxLayout* section(QVBoxLayout* form) {
  auto* box = new QGroupBox;
  auto* layout = new QVBoxLayout(box);
  form->addWidget(box);
  return layout;
}

}  // namespace

FeatureSettingsView::FeatureSettingsView(std::shared_ptr<GeneralSettingsModel> model, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new GeneralView(std::move(model), this));
}

GeneralView::GeneralView(std::shared_ptr<GeneralSettingsModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(20, 0, 20, 0);
  // The raw pointer is what the lambdas below capture. It stays valid because model_ shares
  // ownership of the model for as long as this view and its controls exist.
  auto* m = model_.get();

  form->addWidget(sectionHeader("推荐配置", "(⇥ Tab采纳单行推荐，⌥⇥ 采纳全部，Esc 取消推荐)"));
  auto* suggestions = section(form);
  auto* delayRow = new QHBoxLayout;
  auto* delayTitle = text("实时推荐延时：");
  auto* delayNote = text("");
  delayNote->setObjectName("debounceLabel");
  delayNote->setStyleSheet("color: red;");
  delayRow->setSpacing(0);
  delayRow->addWidget(delayTitle);
  delayRow->addWidget(delayNote);
  delayRow->addSpacing(12);
  delayRow->addWidget(text("100", 11));
  // The slider moves in steps of 50 from 100 to 1000: its positions are the steps.
  auto* slider = new QSlider(Qt::Horizontal);
  slider->setObjectName("debounceSlider");
  // With the step of 50 the positions run from 100 / 50 = 2 to 1000 / 50 = 20, so a position must
  // be multiplied by the step before it is stored.
  slider->setRange(GeneralSettingsModel::kDebounceMinimum / GeneralSettingsModel::kDebounceStep,
                   GeneralSettingsModel::kDebounceMaximum / GeneralSettingsModel::kDebounceStep);
  delayRow->addWidget(slider, 1);
  delayRow->addWidget(text("1000", 11));
  suggestions->addLayout(delayRow);
  auto* realtime = switchRow(suggestions, "realtimeSwitch", "实时推荐：", "在键入文本时会触发推荐");
  auto* neighbours = switchRow(suggestions, "neighbourSwitch",
                               "开启跨文件依赖感知: ", "获取光标所在文件的依赖代码信息增强推荐质量");
  auto* popover =
      switchRow(suggestions, "popoverSwitch", "开启悬浮球气泡：", "选中代码时会弹出气泡，方便的调用扩展能力");
  auto* accessibility =
      switchRow(suggestions, "accessibilitySwitch", "总是使用 Accessibility API 采纳代码（采纳降级方案）：",
                "如果采纳使 Xcode 偶现崩溃，可以切换到此方案进行采纳");
  // Stays null when the model hides this switch, so each later use tests the pointer first.
  QCheckBox* update = nullptr;
  if (GeneralSettingsModel::showsAutomaticUpdateSwitch()) {
    update = switchRow(suggestions, "updateSwitch", "自动检查更新：");
  }

  form->addWidget(sectionHeader("对话配置", "(快捷键 ^⌘Y 唤起对话窗口)"));
  auto* chat = section(form);
  auto* location = pickerRow(chat, "locationPicker", "对话面板默认展示位置:");
  // Row i of the picker is entry i of the option table, and both reload_ and the change handler
  // depend on that. Sorting the picker or inserting a row would store the wrong value. The first
  // addItem also selects row 0, which writes nothing because no handler is connected yet.
  for (const auto& option : kChatPanelLocationOptions) location->addItem(option.title);
  auto* onTop = switchRow(chat, "onTopSwitch", "对话面板总是展示在前端:");
  auto* closeAfter = switchRow(chat, "closeAfterApplySwitch", "采纳后自动关闭对话面板:");
  auto* count = pickerRow(chat, "messageCountPicker", "对话中关注的最大消息条数:");
  for (const auto& option : kMessageCountOptions) count->addItem(option.title);

  QCheckBox* verbose = nullptr;
  if (GeneralSettingsModel::showsVerboseLog()) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    verbose = new QCheckBox("Verbose Log");
    verbose->setObjectName("verboseLog");
    row->addWidget(verbose);
    // The verbose checkbox gets a group box of its own, below the chat section.
    section(form)->addLayout(row);
  }
  form->addStretch();

  // Loading the controls must not count as the user's changes.
  auto guard = std::make_shared<bool>(false);
  // Copies the model into the controls. The setters emit the same signals as the user's input, so
  // the flag is up for the whole copy and the handlers return without writing. All handlers share
  // this one bool through the shared_ptr.
  reload_ = [=] {
    *guard = true;
    // The division drops any remainder: a stored 300 gives position 6, and so does 320. The slider
    // also clamps to its range, and under the guard neither adjustment is written back to the
    // model.
    slider->setValue(static_cast<int>(m->realtimeSuggestionDebounce / GeneralSettingsModel::kDebounceStep));
    delayNote->setText(QString::fromStdString(m->debounceLabel()));
    realtime->setChecked(m->realtimeSuggestionToggle);
    neighbours->setChecked(m->suggestionEnabledNeighborSnippets);
    popover->setChecked(m->enableWidgetMenuPopover);
    accessibility->setChecked(m->acceptSuggestionWithAccessibilityAPI);
    if (update) update->setChecked(m->automaticallyCheckForUpdate);
    // The model stores a value, not a row, so the row is found by comparing values.
    for (int i = 0; i < location->count(); ++i) {
      if (kChatPanelLocationOptions[i].value == m->settings.chatPanelDefaultLocationType.get())
        location->setCurrentIndex(i);
    }
    onTop->setChecked(m->settings.chatPanelAlwaysFloatOnTop.get());
    closeAfter->setChecked(m->closeChatPanelAfterApply);
    // Clears the old choice first, so a stored count that matches no option leaves the picker
    // blank instead of showing a stale row.
    count->setCurrentIndex(-1);
    for (int i = 0; i < count->count(); ++i) {
      if (kMessageCountOptions[i].value == m->settings.chatMaxMessageCount.get()) count->setCurrentIndex(i);
    }
    if (verbose) verbose->setChecked(m->tarvixVerboseLog);
    *guard = false;
  };
  // The setter's type is deduced, so each switch can pass its own lambda. The connection lasts as
  // long as the checkbox.
  auto onToggle = [guard](QCheckBox* box, auto setter) {
    QObject::connect(box, &QCheckBox::toggled, [guard, setter](bool on) {
      if (!*guard) setter(on);
    });
  };
  connect(slider, &QSlider::valueChanged, this, [=](int position) {
    if (*guard) return;
    // Turns the position back into a delay, for example 7 * 50 = 350. The label is read only after
    // this call, so that it describes the new value.
    m->setRealtimeSuggestionDebounce(position * GeneralSettingsModel::kDebounceStep);
    delayNote->setText(QString::fromStdString(m->debounceLabel()));
  });
  onToggle(realtime, [m](bool on) { m->setRealtimeSuggestionToggle(on); });
  onToggle(neighbours, [m](bool on) { m->setSuggestionEnabledNeighborSnippets(on); });
  onToggle(popover, [m](bool on) { m->setEnableWidgetMenuPopover(on); });
  onToggle(accessibility, [m](bool on) { m->setAcceptSuggestionWithAccessibilityAPI(on); });
  if (update) onToggle(update, [m](bool on) { m->setAutomaticallyCheckForUpdate(on); });
  onToggle(onTop, [m](bool on) { m->settings.chatPanelAlwaysFloatOnTop.set(on); });
  onToggle(closeAfter, [m](bool on) { m->setCloseChatPanelAfterApply(on); });
  if (verbose) onToggle(verbose, [m](bool on) { m->setTarvixVerboseLog(on); });
  // Qt reports index -1 when a picker has no selection, and the tables must not be read at -1.
  connect(location, &QComboBox::currentIndexChanged, this, [=](int index) {
    if (!*guard && index >= 0)
      m->settings.chatPanelDefaultLocationType.set(kChatPanelLocationOptions[index].value);
  });
  connect(count, &QComboBox::currentIndexChanged, this, [=](int index) {
    if (!*guard && index >= 0) m->settings.chatMaxMessageCount.set(kMessageCountOptions[index].value);
  });
  // Comes last, since it needs every control to exist. The handlers are already connected here,
  // and only the guard keeps this first fill from writing to the model.
  reload_();
}

void GeneralView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  load();
}

void GeneralView::load() {
  // Goes before reload_, so that whatever appear() changes in the model is already there when the
  // controls are filled.
  model_->appear();
  reload_();
}

}  // namespace tarvix
