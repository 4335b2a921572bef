// The standard user driver: Qt message boxes shown on the main executor.
#include "Updater/UserDriver.h"

#include "Concurrency/Executor.h"
#include "Foundation/LogSink.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace tarvix {
namespace {

// A program without a Qt application (a command-line tool, a test) has no one to ask: the message
// goes to the log.
bool canShowMessages() {
  // The cast also gives null when there is no application object at all, or when it is a plain
  // QCoreApplication.
  return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

void showMessage(const std::string& title, const std::string& text, QMessageBox::Icon icon) {
  // The caller does not wait for the message to be closed, so the task captures copies of the
  // texts.
  MainExecutor::shared()->post([title, text, icon] {
    if (!canShowMessages()) {
      const LogLevel level = icon == QMessageBox::Warning ? LogLevel::error : LogLevel::info;
      logToSink(level, "Updater", title + ": " + text);
      return;
    }
    QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(text));
    box.exec();
  });
}

}  // namespace

StandardUserDriver::StandardUserDriver(std::shared_ptr<const Bundle> hostBundle,
                                       std::weak_ptr<StandardUserDriverDelegate> delegate)
    : hostBundle_(std::move(hostBundle)), delegate_(std::move(delegate)) {}

std::string StandardUserDriver::applicationName() const {
  // Falls back from the display name to the bundle name, then to the file name without its
  // extension: "Tarvix_for_Xcode.app" gives "Tarvix_for_Xcode".
  if (auto name = hostBundle_->string("CFBundleDisplayName")) return *name;
  if (auto name = hostBundle_->string("CFBundleName")) return *name;
  return hostBundle_->bundlePath().stem().string();
}

// Every path has to end in `reply`: the updater stays busy, and turns down further checks, until
// it gets an answer.
void StandardUserDriver::showUpdateFound(const UpdateItem& item, bool userInitiated,
                                         std::function<void(Choice)> reply) {
  if (!userInitiated) {
    auto delegate = delegate_.lock();
    // Only a scheduled check can be put off here. Without a living delegate the question is shown.
    if (delegate && !delegate->shouldHandleScheduledUpdateInImmediateFocus(item)) return reply(Choice::later);
  }
  // Both texts are read before posting, so the task uses copies and never touches this driver,
  // which may be gone when it runs.
  const std::string name = applicationName();
  const std::string current = hostBundle_->string("CFBundleShortVersionString").value_or("?");
  MainExecutor::shared()->post([name, current, item, reply] {
    if (!canShowMessages()) return reply(Choice::later);
    QMessageBox box(QMessageBox::Information, QString::fromStdString(name),
                    QString::fromStdString("A new version of " + name + " is available."));
    std::string details = "Version " + item.version + " is available; you have " + current + ".";
    if (!item.notes.empty()) details += "\n\n" + item.notes;
    box.setInformativeText(QString::fromStdString(details + "\n\nInstall it now?"));
    QPushButton* install = box.addButton(QStringLiteral("Install"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box.setDefaultButton(install);
    // Runs a nested event loop, so the reply is sent only once the user has closed the box.
    box.exec();
    // Whatever closes the box other than the Install button, such as the Escape key, counts as
    // later.
    reply(box.clickedButton() == install ? Choice::install : Choice::later);
  });
}

void StandardUserDriver::showUpdateNotFound() {
  showMessage(applicationName(), "You have the newest version of " + applicationName() + ".",
              QMessageBox::Information);
}

void StandardUserDriver::showUpdaterError(const std::string& message) {
  showMessage(applicationName(), "The update failed. " + message, QMessageBox::Warning);
}

void StandardUserDriver::showUpdateInstalled(bool relaunching) {
  if (!relaunching) {
    showMessage(applicationName(),
                "The update is installed; it takes effect when " + applicationName() + " starts again.",
                QMessageBox::Information);
    return;
  }
  // The updater reports a relaunch only after it has started the new version, so what is left is
  // to end this process. Without a Qt application nothing happens.
  MainExecutor::shared()->post([] {
    if (QCoreApplication::instance()) QCoreApplication::quit();
  });
}

}  // namespace tarvix
