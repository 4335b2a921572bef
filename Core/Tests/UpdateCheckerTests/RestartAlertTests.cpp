// The restart alert as the user sees it: a Qt message box, drawn offscreen, answered by a click.
#include "UpdateChecker/UpdateChecker.h"

#include "QtTesting/QtTestApplication.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace tarvix {
namespace {

struct SeenAlert {
  QString text;
  QString informativeText;
  QStringList buttons;
};

// Clicks the button named `choice` once the alert is up, and remembers what the alert showed.
void answerAlert(const QString& choice, SeenAlert& seen) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, choice, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    poll->stop();
    poll->deleteLater();
    seen.text = box->text();
    seen.informativeText = box->informativeText();
    for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == choice) button->click();
    }
  });
  poll->start(10);
}

TEST(RestartAlert, ShowsItsTextsAndAnswersTheFirstButtonForQuitXcode) {
  SeenAlert seen;
  answerAlert(QString::fromUtf8("退出Xcode"), seen);
  EXPECT_EQ(showRestartXcodeMessageBox(), UpdateChecker::firstButton);
  EXPECT_EQ(seen.text, QString::fromUtf8("Tarvix 提示"));
  EXPECT_EQ(seen.informativeText, QString::fromUtf8("升级后需要重启 Xcode 才生效！！！"));
  EXPECT_EQ(seen.buttons, (QStringList{QString::fromUtf8("退出Xcode"), QString::fromUtf8("取消")}));
}

TEST(RestartAlert, CancelIsTheSecondButton) {
  SeenAlert seen;
  answerAlert(QString::fromUtf8("取消"), seen);
  EXPECT_EQ(showRestartXcodeMessageBox(), UpdateChecker::secondButton);
}

}  // namespace
}  // namespace tarvix
