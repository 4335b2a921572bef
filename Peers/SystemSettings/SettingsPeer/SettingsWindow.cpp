// The panes, their switches, and what a click on a switch writes.
#include "SettingsPeer/SettingsWindow.h"

#include "Accessibility/AXTrust.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <iostream>

namespace tarvix::settings {
namespace {

// The dynamic property that ties a switch to its program. findSwitch matches on it and not on the
// title, so two programs with the same title still get a switch each.
constexpr auto kIdentifierProperty = "bundleIdentifier";

QLabel* heading(const QString& text) {
  auto* label = new QLabel(text);
  auto font = label->font();
  font.setPointSize(font.pointSize() + 5);
  font.setBold(true);
  label->setFont(font);
  return label;
}

// `rows` is an out parameter: it is set to the layout inside the new frame, which owns it, so the
// pointer holds as long as the frame does.
QFrame* group(QVBoxLayout*& rows) {
  auto* frame = new QFrame;
  frame->setFrameShape(QFrame::StyledPanel);
  rows = new QVBoxLayout(frame);
  return frame;
}

// The layout also holds the label for the empty list, for which qobject_cast gives null; such
// items are passed over. A null result means the identifier has no switch yet.
QCheckBox* findSwitch(QVBoxLayout* layout, const QString& identifier) {
  for (int index = 0; index < layout->count(); ++index) {
    auto* box = qobject_cast<QCheckBox*>(layout->itemAt(index)->widget());
    if (box && box->property(kIdentifierProperty).toString() == identifier) return box;
  }
  return nullptr;
}

// Adds the switch for `identifier` if it is new, and shows `on` without running its click handler.
QCheckBox* placeSwitch(QVBoxLayout* layout, const std::string& identifier, const std::string& title,
                       bool on) {
  const auto key = QString::fromStdString(identifier);
  auto* box = findSwitch(layout, key);
  if (!box) {
    box = new QCheckBox(QString::fromStdString(title));
    box->setProperty(kIdentifierProperty, key);
    layout->addWidget(box);
  }
  if (box->isChecked() != on) {
    // Without the blocker setChecked would emit toggled, and the connected handler would write the
    // state that was just read and start another refresh from inside this one.
    const QSignalBlocker blocker(box);
    box->setChecked(on);
  }
  return box;
}

}  // namespace

SettingsWindow::SettingsWindow(std::filesystem::path applicationsFolder, QWidget* parent)
    : QWidget(parent), applicationsFolder_(std::move(applicationsFolder)) {
  setWindowTitle("系统设置");
  resize(720, 440);
  auto* layout = new QHBoxLayout(this);
  sidebar_ = new QListWidget;
  sidebar_->addItems({"辅助功能", "扩展"});
  sidebar_->setFixedWidth(160);
  panes_ = new QStackedWidget;
  // The order of the two panes matches the sidebar's rows: 0 is Accessibility, 1 is Extensions.
  // showPane and the row handler below both count on it.
  panes_->addWidget(makePane("辅助功能", "允许下面的应用程序控制您的电脑。", "没有应用程序请求访问。",
                             accessibilitySwitches_, noRequests_));
  panes_->addWidget(
      makePane("扩展", "Xcode Source Editor", "没有已安装的扩展。", extensionSwitches_, noExtensions_));
  layout->addWidget(sidebar_);
  layout->addWidget(panes_, 1);
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
    // Qt reports row -1 when no row is current; the shown pane then stays.
    if (row >= 0) showPane(row == 0 ? SettingsPane::accessibility : SettingsPane::extensions);
  });
  // Must come after both makePane calls: showPane refreshes, and that uses the layouts and labels
  // they filled in.
  showPane(SettingsPane::accessibility);

  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &SettingsWindow::refresh);
  timer->start(500);
}

// Hands back the pane, and through `switches` and `empty` the two parts a refresh needs later. The
// label is the first item of the same layout that the switches are added to.
QWidget* SettingsWindow::makePane(const QString& title, const QString& caption, const QString& emptyText,
                                  QVBoxLayout*& switches, QLabel*& empty) {
  auto* pane = new QWidget;
  auto* layout = new QVBoxLayout(pane);
  layout->addWidget(heading(title));
  layout->addWidget(new QLabel(caption));
  layout->addWidget(group(switches));
  empty = new QLabel(emptyText);
  switches->addWidget(empty);
  layout->addStretch(1);
  return pane;
}

void SettingsWindow::showPane(SettingsPane pane) {
  pane_ = pane;
  const int row = pane == SettingsPane::accessibility ? 0 : 1;
  // After a person's click the row is already current. When the call comes from code, the blocker
  // keeps currentRowChanged from calling showPane a second time.
  if (sidebar_->currentRow() != row) {
    const QSignalBlocker blocker(sidebar_);
    sidebar_->setCurrentRow(row);
  }
  panes_->setCurrentIndex(row);
  refresh();
}

void SettingsWindow::refresh() {
  refreshAccessibility();
  refreshExtensions();
}

void SettingsWindow::refreshAccessibility() {
  const auto requests = AXTrustList::requests();
  noRequests_->setVisible(requests.empty());
  for (const auto& request : requests) {
    const bool granted = AXTrustList::isGranted(request.bundleIdentifier);
    auto* box = placeSwitch(accessibilitySwitches_, request.bundleIdentifier, request.name, granted);
    // A refresh runs every 500 ms and meets the same switches again. The "wired" mark keeps it to
    // one connection per switch; otherwise one click would write once for every refresh so far.
    if (box->property("wired").toBool()) continue;
    box->setProperty("wired", true);
    // The identifier is captured by value because `request` ends with the loop, long before a
    // click.
    connect(box, &QCheckBox::toggled, this, [this, identifier = request.bundleIdentifier](bool on) {
      try {
        if (on) {
          AXTrustList::grant(identifier);
        } else {
          AXTrustList::revoke(identifier);
        }
      } catch (const std::exception& error) {
        std::cerr << "SystemSettings: " << error.what() << "\n";
      }
      // Reads the stored state back. If the grant threw and the program is still not granted, the
      // switch a person just turned on goes off again.
      refreshAccessibility();
    });
  }
}

void SettingsWindow::refreshExtensions() {
  const auto extensions = installedExtensions(applicationsFolder_);
  noExtensions_->setVisible(extensions.empty());
  for (const auto& extension : extensions) {
    const bool enabled = ExtensionStates::isEnabled(extension.bundleIdentifier);
    auto* box = placeSwitch(extensionSwitches_, extension.bundleIdentifier, extension.name, enabled);
    if (box->property("wired").toBool()) continue;
    box->setProperty("wired", true);
    // Keeps a copy of the whole extension, since setEnabled takes the version along with the
    // identifier.
    connect(box, &QCheckBox::toggled, this, [this, extension](bool on) {
      try {
        ExtensionStates::setEnabled(extension, on);
      } catch (const std::exception& error) {
        std::cerr << "SystemSettings: " << error.what() << "\n";
      }
      refreshExtensions();
    });
  }
}

QVBoxLayout* SettingsWindow::switchesOf(SettingsPane pane) const {
  return pane == SettingsPane::accessibility ? accessibilitySwitches_ : extensionSwitches_;
}

// Takes the first switch with that title in the shown pane only. click() emits toggled before it
// returns, so the write has been tried by the time this answers true.
bool SettingsWindow::clickSwitch(const std::string& title) {
  auto* layout = switchesOf(pane_);
  for (int index = 0; index < layout->count(); ++index) {
    auto* box = qobject_cast<QCheckBox*>(layout->itemAt(index)->widget());
    if (!box || box->text() != QString::fromStdString(title)) continue;
    box->click();
    return true;
  }
  return false;
}

// Reports what the widgets show, not what the files hold, so a change made elsewhere appears only
// after the next refresh. Switches come in the order they were first placed.
std::string SettingsWindow::describe() const {
  std::string text = std::string("pane ") + paneName(pane_) + "\n";
  auto* layout = switchesOf(pane_);
  for (int index = 0; index < layout->count(); ++index) {
    auto* box = qobject_cast<QCheckBox*>(layout->itemAt(index)->widget());
    if (!box) continue;
    text += "switch " + box->text().toStdString() + (box->isChecked() ? " on\n" : " off\n");
  }
  return text;
}

}  // namespace tarvix::settings
