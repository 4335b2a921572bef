// The System Settings stand-in's window: a sidebar with the two panes it has, 辅助功能 (the programs
// that asked for the Accessibility API, a switch each) and 扩展 (the installed editor extensions under
// "Xcode Source Editor", a switch each). A switch grants or revokes at once, through the same files
// the Accessibility layer and the pluginkit stand-in read; the lists are read again twice a second,
// so a program that asks while the window is open shows up.
//
// Threading: a Qt widget; every method runs on the GUI thread.
#pragma once

#include "SettingsPeer/SettingsState.h"

#include <QWidget>

#include <filesystem>
#include <string>

class QCheckBox;
class QLabel;
class QListWidget;
class QStackedWidget;
class QVBoxLayout;

namespace tarvix::settings {

class SettingsWindow : public QWidget {
 public:
  /// `applicationsFolder` is where installed application bundles (and their extensions) lie.
  explicit SettingsWindow(std::filesystem::path applicationsFolder, QWidget* parent = nullptr);

  void showPane(SettingsPane pane);
  SettingsPane pane() const { return pane_; }
  /// Reads the lists again and updates the switches of both panes.
  void refresh();
  /// Clicks the switch titled `title` in the shown pane, as a person's click would; false when the
  /// shown pane has none.
  bool clickSwitch(const std::string& title);
  /// "pane <name>" and then "switch <title> on|off" for each switch of the shown pane, one a line.
  std::string describe() const;

 private:
  QWidget* makePane(const QString& title, const QString& caption, const QString& emptyText,
                    QVBoxLayout*& switches, QLabel*& empty);
  void refreshAccessibility();
  void refreshExtensions();
  QVBoxLayout* switchesOf(SettingsPane pane) const;

  std::filesystem::path applicationsFolder_;
  SettingsPane pane_ = SettingsPane::accessibility;
  QListWidget* sidebar_ = nullptr;
  QStackedWidget* panes_ = nullptr;
  QVBoxLayout* accessibilitySwitches_ = nullptr;
  QVBoxLayout* extensionSwitches_ = nullptr;
  QLabel* noExtensions_ = nullptr;
  QLabel* noRequests_ = nullptr;
};

}  // namespace tarvix::settings
