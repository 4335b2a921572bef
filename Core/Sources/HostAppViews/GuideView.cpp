// The onboarding guide: account, Accessibility permission and service reset, the Xcode extension.
#include "HostAppViews/HostAppViews.h"

#include "ViewParts.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tarvix {

using views::systemFont;
using views::text;

namespace {

// Fill of the two buttons that open system settings; the reset and restart buttons use statusRed()
// instead.
const QColor kBlue(10, 132, 255);

QLineEdit* field(const char* name, const std::string& prompt) {
  auto* edit = new QLineEdit;
  edit->setObjectName(name);
  edit->setPlaceholderText(QString::fromStdString(prompt));
  edit->setMinimumWidth(360);
  return edit;
}

// The body of a step: its picture beside a column of texts and buttons.
QHBoxLayout* stepBody(QWidget* image, const std::vector<QWidget*>& column) {
  // Widgets appear from top to bottom in the order of the vector. They have no parent until the
  // caller adds the returned row to the page's layout.
  auto* row = new QHBoxLayout;
  row->addWidget(image, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  for (auto* widget : column) {
    // Labels and buttons are laid out differently: a button keeps its fixed size at the left,
    // while a label fills the width and wraps.
    auto* label = qobject_cast<QLabel*>(widget);
    if (!label) {
      texts->addWidget(widget, 0, Qt::AlignLeft);
      continue;
    }
    // The column's whole width, so that the wrapped text gets the height its lines need (aligned,
    // it would keep one line's height and draw the rest over its neighbours).
    label->setMinimumHeight(20);
    label->setWordWrap(true);
    texts->addWidget(label);
  }
  texts->addStretch();
  // The picture has stretch 0 and keeps its fixed size, so the texts get the rest of the width.
  row->addLayout(texts, 1);
  return row;
}

// Binds a text field to a published text of the model: typing writes it, Enter submits.
void bindField(QLineEdit* edit, Published<std::string>& value, std::function<void()> submit) {
  // textEdited fires only for the user's typing, not for setText, so a refresh that fills the
  // field does not write back to the model. The lambda holds a reference, so the published value
  // must outlive the field; the view's share of the model sees to that.
  QObject::connect(edit, &QLineEdit::textEdited,
                   [&value](const QString& typed) { value = typed.toStdString(); });
  QObject::connect(edit, &QLineEdit::returnPressed, std::move(submit));
}

void showText(QLineEdit* edit, const std::string& value) {
  const auto text = QString::fromStdString(value);
  // Typing changes the model, which leads to a refresh and back to this function. setText would
  // move the cursor to the end and drop the undo history, so equal text is left alone.
  if (edit->text() != text) edit->setText(text);
}

}  // namespace

GuideView::GuideView(std::shared_ptr<GuideModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  // The content follows the width of the viewport, which is what lets the step texts wrap instead
  // of running past the edge.
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* content = new QWidget;
  scroll->setWidget(content);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 10, 20, 10);

  column->addWidget(text("Tarvix for Xcode 配置引导", 15));
  column->addWidget(views::divider());

  auto* step1 = new QHBoxLayout;
  step1->addWidget(text("1. 账号配置"));
  auto* note = text("（修改后通过回车保存）");
  note->setStyleSheet("color: gray;");
  step1->addWidget(note);
  step1->addStretch();
  column->addLayout(step1);

  auto* form = new QFormLayout;
  username_ = field("usernameField", "点击输入用户名，回车保存");
  form->addRow(QString::fromStdString(GuideModel::usernameLabel()), username_);
  bindField(username_, model_->username, [this] { model_->submitUsername(); });
  // Without these fields license_ and endPoint_ keep their null defaults, and refresh() skips
  // them.
  if (GuideModel::showsAccountFields()) {
    license_ = field("licenseField", "点击输入License，回车保存");
    form->addRow("License：", license_);
    bindField(license_, model_->account->license, [this] { model_->submitLicense(); });
    endPoint_ = field("endPointField", GuideModel::endPointEditable() ? "点击输入服务地址，回车保存" : "");
    // A disabled field takes no typing and no Enter, so the binding below stays idle, while
    // refresh() still shows the current address.
    endPoint_->setEnabled(GuideModel::endPointEditable());
    form->addRow("服务地址：", endPoint_);
    bindField(endPoint_, model_->account->endPoint, [this] { model_->submitEndPoint(); });
  }
  column->addLayout(form);
  column->addWidget(views::divider());

  auto* step2 = new QHBoxLayout;
  step2->addWidget(text("2. 辅助功能授权、启动服务"));
  // The indicators start in their negative state and take their real one from the refresh() at the
  // end of the constructor.
  permission_ = new views::Indicator("已授权", "未授权");
  permission_->setObjectName("permissionIndicator");
  running_ = new views::Indicator("已启动", "未启动");
  running_->setObjectName("runningIndicator");
  step2->addWidget(permission_);
  step2->addWidget(running_);
  step2->addStretch();
  column->addLayout(step2);
  auto* openAccessibility = views::filledButton("打开辅助功能设置", 120, kBlue);
  connect(openAccessibility, &QPushButton::clicked, this, [this] { model_->openAccessibilitySettings(); });
  auto* reset =
      views::filledButton("重置环境", 90, views::qColor(statusRed()), "arrow.clockwise.circle.fill");
  reset->setObjectName("resetButton");
  connect(reset, &QPushButton::clicked, this, [this] { model_->resetService(); });
  // The picture's width is 1400 / 3 = 466.67, which assetImage rounds to 467, beside a height of
  // 105.
  column->addLayout(
      stepBody(views::assetImage("request_privacy", 1400.0 / 3, 105),
               {text("TarvixService 服务用于实时代码提示，请点击“打开辅助功能设置” "
                     "进入辅助功能打开TarvixService开关，确保服务启动"),
                openAccessibility, text("如果服务未启动，尝试重置环境，然后重启 Xcode"), reset}));
  column->addWidget(views::divider());

  auto* step3 = new QHBoxLayout;
  step3->addWidget(text("3. 添加 Xcode 扩展"));
  extension_ = new views::Indicator("已添加", "未添加");
  extension_->setObjectName("extensionIndicator");
  step3->addWidget(extension_);
  step3->addStretch();
  column->addLayout(step3);
  auto* openExtensions = views::filledButton("打开扩展设置", 100, kBlue);
  connect(openExtensions, &QPushButton::clicked, this, [this] { model_->openExtensionsSettings(); });
  auto* restart = views::filledButton("重启 Xcode", 80, views::qColor(statusRed()));
  restart->setObjectName("restartButton");
  connect(restart, &QPushButton::clicked, this, [this] { model_->restartXcode(); });
  // The same 467 width as in step 2 lines up the two text columns; the height 365 / 3 = 121.67
  // becomes 122.
  column->addLayout(
      stepBody(views::assetImage("xcode_sourte_editor", 1400.0 / 3, 365.0 / 3),
               {text("Xcode 扩展提供代码采纳功能，请点击“打开扩展设置” "
                     "进入/扩展/Xcode Source Editor进行设置"),
                openExtensions, text("！！！设置 Xcode 扩展后，需要重启 Xcode 使扩展生效"), restart}));
  column->addWidget(views::divider());
  column->addStretch();

  // The argument is ignored, since refresh() rereads everything. It touches widgets, hence the
  // main executor. Three subscriptions are needed because the values live in three objects: user
  // name and alert in the model, license and address in the account, the indicators in the service
  // checker.
  auto redraw = [this](auto&) { refresh(); };
  subscriptions_.push_back(model_->objectWillChange.subscribe(MainExecutor::shared(), redraw));
  subscriptions_.push_back(model_->account->objectWillChange.subscribe(MainExecutor::shared(), redraw));
  subscriptions_.push_back(
      model_->serviceChecker->objectWillChange.subscribe(MainExecutor::shared(), redraw));
  // Fills the page once without waiting for a signal. It must follow the creation of the fields
  // and indicators, because refresh() uses most of them without a null test.
  refresh();
}

void GuideView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The model is told first, so the refresh that follows picks up anything appear() has already
  // changed.
  model_->appear();
  refresh();
}

// Copies the model's current values into the widgets. It may run often, even once per keystroke,
// so repeating it has to be harmless: unchanged text is not set again and an open alert is reused.
void GuideView::refresh() {
  showText(username_, model_->username.get());
  if (license_) showText(license_, model_->account->license.get());
  if (endPoint_) showText(endPoint_, model_->account->endPoint.get());
  const auto& checker = *model_->serviceChecker;
  // The members are plain QWidget pointers and this cast is unchecked, so only a views::Indicator
  // may be assigned to them. Any status other than granted shows as negative.
  static_cast<views::Indicator*>(permission_)
      ->set(checker.isAccessibilityPermissionGranted.get() == ObservedAXStatus::granted);
  static_cast<views::Indicator*>(running_)->set(checker.isRunning.get());
  static_cast<views::Indicator*>(extension_)
      ->set(checker.isExtensionPermissionGranted.get() == ExtensionPermissionStatus::granted);

  // alert_ doubles as the sign that a box is open. A refresh during that time only updates its
  // title and message instead of stacking a second box.
  if (model_->showAlert.get() && !alert_) {
    alert_ = new QMessageBox(QMessageBox::NoIcon, QString::fromStdString(model_->alertTitle.get()),
                             QString::fromStdString(model_->alertMsg.get()), QMessageBox::NoButton, this);
    alert_->setObjectName("guideAlert");
    alert_->addButton("确定", QMessageBox::AcceptRole);
    connect(alert_, &QMessageBox::finished, this, [this] {
      // The box is still emitting finished here, so deleting it at once would destroy it inside
      // its own signal; deleteLater waits for the event loop. Clearing alert_ lets a later alert
      // build a new box.
      alert_->deleteLater();
      alert_ = nullptr;
      model_->showAlert = false;
    });
    // open() returns at once, unlike exec(), so this refresh finishes and later ones can still
    // update the box.
    alert_->open();
  } else if (alert_) {
    alert_->setWindowTitle(QString::fromStdString(model_->alertTitle.get()));
    alert_->setText(QString::fromStdString(model_->alertMsg.get()));
  }
}

}  // namespace tarvix
