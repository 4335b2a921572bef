// The host app's views: Qt widgets that draw the HostApp models and hand the user's actions to them.
// Each view subscribes to its model's will-change signal on the main executor and redraws from the
// model's current values; no view keeps state of its own beyond hover and animation.
//
//   auto content = new ContentView(contentModel, guideModel, settingsModel);
//   content->setOnAppear(runStartUpAction);     // each time the window's content comes on screen
#pragma once

#include "HostApp/ContentModel.h"
#include "HostApp/GuideModel.h"
#include "HostApp/UserSettings.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QStackedLayout;
class QTimer;
class QMessageBox;

namespace tarvix {

class TabbarButton final : public QAbstractButton {
 public:
  TabbarButton(TabBarItem item, QWidget* parent = nullptr);
  void setCurrentTag(int tag);
  const TabBarItem& item() const { return item_; }
  bool isHovered() const { return isHovered_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  TabBarItem item_;
  int currentTag_ = 0;
  bool isHovered_ = false;
};

class TabbarView final : public QWidget {
 public:
  TabbarView(std::shared_ptr<ContentModel> model, QWidget* parent = nullptr);

 private:
  void refresh();
  std::shared_ptr<ContentModel> model_;
  QLabel* title_;
  QWidget* statusDot_;
  QLabel* statusText_;
  std::vector<TabbarButton*> buttons_;
  std::vector<Subscription> subscriptions_;
};

class LoadingView final : public QWidget {
 public:
  LoadingView(std::shared_ptr<AgentLoadingModel> model, QWidget* parent = nullptr);
  double rotationDegrees() const { return rotationDegrees_; }
  /// Whether the icon keeps turning (it stands still after a failure).
  bool isTurning() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  std::shared_ptr<AgentLoadingModel> model_;
  double rotationDegrees_ = 0;
  QTimer* turning_;
};

class GuideView final : public QWidget {
 public:
  GuideView(std::shared_ptr<GuideModel> model, QWidget* parent = nullptr);
  /// The alert while the model shows one.
  QMessageBox* alert() const { return alert_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  std::shared_ptr<GuideModel> model_;
  QLineEdit* username_;
  QLineEdit* license_ = nullptr;
  QLineEdit* endPoint_ = nullptr;
  QWidget* permission_;
  QWidget* running_;
  QWidget* extension_;
  QMessageBox* alert_ = nullptr;
  std::vector<Subscription> subscriptions_;
};

class GeneralView final : public QWidget {
 public:
  explicit GeneralView(std::shared_ptr<GeneralSettingsModel> model, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void load();
  std::shared_ptr<GeneralSettingsModel> model_;
  std::function<void()> reload_;
};

/// The settings tab's page: the general form with no margin around it.
class FeatureSettingsView final : public QWidget {
 public:
  explicit FeatureSettingsView(std::shared_ptr<GeneralSettingsModel> model, QWidget* parent = nullptr);
};

class ContentView final : public QWidget {
 public:
  ContentView(std::shared_ptr<ContentModel> model, std::shared_ptr<GuideModel> guide,
              std::shared_ptr<GeneralSettingsModel> settings, QWidget* parent = nullptr);
  /// Runs each time the content comes on screen (the host app's start-up action).
  void setOnAppear(std::function<void()> onAppear) { onAppear_ = std::move(onAppear); }
  LoadingView* loadingView() const { return loading_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  std::shared_ptr<ContentModel> model_;
  QWidget* pageArea_;
  QStackedLayout* pages_;
  LoadingView* loading_;
  std::function<void()> onAppear_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace tarvix
