// The restart alert: a modal Qt message box with the checker's texts and buttons.
#include "UpdateChecker/UpdateChecker.h"

#include <QMessageBox>
#include <QPushButton>

namespace tarvix {

int showRestartXcodeMessageBox() {
  QMessageBox alert;
  alert.setText(QString::fromUtf8("Tarvix 提示"));
  alert.setInformativeText(QString::fromUtf8("升级后需要重启 Xcode 才生效！！！"));
  QPushButton* quit = alert.addButton(QString::fromUtf8("退出Xcode"), QMessageBox::AcceptRole);
  alert.addButton(QString::fromUtf8("取消"), QMessageBox::RejectRole);
  alert.exec();
  return alert.clickedButton() == quit ? UpdateChecker::firstButton : UpdateChecker::secondButton;
}

}  // namespace tarvix
