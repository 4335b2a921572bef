// The main window's content: the tab bar, the selected page and the agent overlay over the page.
#include "HostAppViews/HostAppViews.h"

#include "ToastViews/SymbolView.h"
#include "ViewParts.h"

#include <QDesktopServices>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace tarvix {

using views::systemFont;

// MARK: TabbarButton

TabbarButton::TabbarButton(TabBarItem item, QWidget* parent)
    : QAbstractButton(parent), item_(std::move(item)) {
  // Builds the window from models and keeps it current by repainting from them. Clicks only write
  // to a model or call it; the models' change signals, delivered on the main executor, then lead
  // to a refresh that reads the values again, so no widget passes state to another directly. The
  // selected tag serves both as the tab highlight and as the index of the visible page. The
  // loading overlay is a child of the page area outside its layout, which is why its size and
  // stacking are maintained by hand.
  setObjectName(QString::fromStdString("tab-" + item_.title));
  setCursor(Qt::PointingHandCursor);
  setFont(systemFont(13));
  setAttribute(Qt::WA_Hover);
}

// Receives the window's selected tag, not this button's own; painting compares the two, so every
// button can be given the same value.
void TabbarButton::setCurrentTag(int tag) {
  currentTag_ = tag;
  update();
}

QSize TabbarButton::sizeHint() const {
  // A title 30 wide gives 54, while one of 10 is widened to the symbol's 18 and gives 42. The
  // paint code uses the same offsets, so a change here has to be made there too.
  const int textWidth = fontMetrics().horizontalAdvance(QString::fromStdString(item_.title));
  // The symbol 18 tall over the title, 2 apart; inset 12 left and right, 4 + 4 on top and 4 below.
  return {std::max(textWidth, 18) + 24, 4 + 4 + 18 + 2 + fontMetrics().height() + 4};
}

void TabbarButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor textColour = palette().color(QPalette::WindowText);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 8, 8);
  // Hover and selection are separate translucent fills, so a selected button under the pointer
  // shows both, one over the other.
  if (isHovered_) {
    QColor hover = textColour;
    hover.setAlphaF(0.05);
    painter.fillPath(shape, hover);
  }
  if (currentTag_ == item_.tag) {
    QColor selected = textColour;
    selected.setAlphaF(0.10);
    painter.fillPath(shape, selected);
  }
  // The pixmap is requested for the screen's pixel ratio to stay sharp on high-density displays.
  const QPixmap icon = symbolPixmap(item_.image, textColour, 18, devicePixelRatioF());
  painter.drawPixmap(QPointF((width() - 18) / 2.0, 8), icon);
  painter.setPen(textColour);
  // The text starts at 28: 8 above the symbol, its 18 and the gap of 2.
  painter.drawText(QRect(12, 8 + 18 + 2, width() - 24, fontMetrics().height()), Qt::AlignCenter,
                   QString::fromStdString(item_.title));
}

void TabbarButton::enterEvent(QEnterEvent*) {
  isHovered_ = true;
  update();
}

void TabbarButton::leaveEvent(QEvent*) {
  isHovered_ = false;
  update();
}

// MARK: TabbarView

namespace {

// A 10 by 10 circle in the current status colour; setting the colour schedules the repaint.
class StatusDot final : public QWidget {
 public:
  explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }
  void setColour(const QColor& colour) {
    colour_ = colour;
    update();
  }
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawEllipse(rect());
  }

 private:
  QColor colour_;
};

}  // namespace

// Lays out header, optional help link and tab row from top to bottom, and connects to the models
// only after all widgets that refresh touches exist.
TabbarView::TabbarView(std::shared_ptr<ContentModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(25, 0, 25, 0);
  title_ = new QLabel(this);
  title_->setObjectName("versionTitle");
  title_->setFont(systemFont(18, true));
  title_->setMinimumHeight(40);
  title_->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  title_->setText(QString::fromStdString(ContentModel::versionTitle()));
  statusDot_ = new StatusDot(this);
  statusText_ = new QLabel(this);
  statusText_->setObjectName("statusText");
  auto* status = new QHBoxLayout;
  status->setSpacing(3);
  status->addWidget(statusDot_, 0, Qt::AlignVCenter);
  status->addWidget(statusText_);
  auto* statusBox = new QWidget(this);
  statusBox->setLayout(status);
  status->setContentsMargins(0, 0, 0, 0);
  // The title is centred over the whole row; the status sits at its right edge.
  auto* spacer = new QWidget(this);
  spacer->setFixedWidth(statusBox->sizeHint().width() + 40);
  header->addWidget(spacer, 0, Qt::AlignBottom);
  header->addStretch();
  header->addWidget(title_, 0, Qt::AlignBottom);
  header->addStretch();
  header->addWidget(statusBox, 0, Qt::AlignBottom);
  column->addLayout(header);

  if (ContentModel::showsHelpLink()) {
    auto* help = new QLabel(this);
    help->setObjectName("helpLink");
    help->setFont(systemFont(13, true));
    help->setText(QString("<a href=\"%1\" style=\"color: #0a84ff; text-decoration: none;\">使用帮助</a>")
                      .arg(TARVIX_HELP_URL));
    // Lets the label open the address itself, so no click handler is needed.
    help->setOpenExternalLinks(true);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 25, 0);
    row->addStretch();
    row->addWidget(help);
    column->addLayout(row);
  }

  auto* tabs = new QHBoxLayout;
  tabs->setContentsMargins(25, 0, 25, 8);
  tabs->setSpacing(40);
  tabs->addStretch();
  for (const auto& item : tabBarItems()) {
    auto* button = new TabbarButton(item, this);
    // Copied so that the click handler owns its tag and does not refer to the loop's item.
    const int tag = item.tag;
    // The highlight is not set here; it follows from the model's change through refresh.
    connect(button, &QAbstractButton::clicked, this, [this, tag] { model_->tag = tag; });
    buttons_.push_back(button);
    tabs->addWidget(button);
  }
  tabs->addStretch();
  if (ContentModel::showsUpdateButton()) {
    auto* update = new QPushButton("检查更新", this);
    update->setObjectName("updateButton");
    update->setFlat(true);
    update->setIcon(QIcon(symbolPixmap("arrow.up.circle.fill", QColor(10, 132, 255), 16)));
    connect(update, &QPushButton::clicked, this, [this] { model_->checkForUpdates(); });
    tabs->addWidget(update, 0, Qt::AlignVCenter);
  }
  column->addLayout(tabs);
  column->addWidget(views::divider(this));

  // Two sources feed this view: the content model for the selected tag and the service checker for
  // the status. The subscriptions are kept in a member because their callbacks capture this.
  subscriptions_.push_back(
      model_->objectWillChange.subscribe(MainExecutor::shared(), [this](auto&) { refresh(); }));
  subscriptions_.push_back(model_->serviceChecker->objectWillChange.subscribe(MainExecutor::shared(),
                                                                              [this](auto&) { refresh(); }));
  // The subscriptions react to changes, so the starting values have to be put in by hand.
  refresh();
}

void TabbarView::refresh() {
  // The cast holds because the constructor puts a StatusDot, a type private to this source, into
  // the member.
  static_cast<StatusDot*>(statusDot_)->setColour(views::qColor(model_->serviceChecker->statusColor.get()));
  statusText_->setText(QString::fromStdString(model_->serviceChecker->statusPromt.get()));
  for (auto* button : buttons_) button->setCurrentTag(model_->tag.get());
}

// MARK: ContentView

ContentView::ContentView(std::shared_ptr<ContentModel> model, std::shared_ptr<GuideModel> guide,
                         std::shared_ptr<GeneralSettingsModel> settings, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new TabbarView(model_, this));

  pageArea_ = new QWidget(this);
  pageArea_->setObjectName("pageArea");
  pageArea_->setMinimumSize(700, 550);
  pages_ = new QStackedLayout(pageArea_);
  // The order of insertion is the meaning of the tag: 0 shows the guide, 1 the settings. A new
  // page must be added at the position of its tab's tag.
  pages_->addWidget(new GuideView(std::move(guide), pageArea_));
  pages_->addWidget(new FeatureSettingsView(std::move(settings), pageArea_));
  auto* pageRow = new QVBoxLayout;
  pageRow->setContentsMargins(0, 8, 0, 8);
  pageRow->addWidget(pageArea_);
  column->addLayout(pageRow);

  // The overlay covers exactly the page area; the tab bar stays usable.
  loading_ = new LoadingView(model_->loading, pageArea_);
  // The overlay belongs to no layout, so the filter is how it learns that the page area was
  // resized or shown.
  pageArea_->installEventFilter(this);

  subscriptions_.push_back(
      model_->objectWillChange.subscribe(MainExecutor::shared(), [this](auto&) { refresh(); }));
  subscriptions_.push_back(
      model_->loading->objectWillChange.subscribe(MainExecutor::shared(), [this](auto&) { refresh(); }));
  refresh();
}

bool ContentView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pageArea_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    loading_->setGeometry(pageArea_->rect());
    loading_->raise();
  }
  // The event is only observed; the base class decides on filtering, so the page area still
  // handles its own resize.
  return QWidget::eventFilter(watched, event);
}

void ContentView::refresh() {
  const int tag = model_->tag.get();
  // A tag without a page is tolerated: with two pages, tag 2 or -1 hides the current page and
  // leaves the area empty.
  if (tag >= 0 && tag < pages_->count()) {
    pages_->setCurrentIndex(tag);
    // Needed when coming back from such a tag, because selecting the index that is already current
    // would not show the hidden page again.
    pages_->currentWidget()->show();
  } else if (pages_->currentWidget()) {
    pages_->currentWidget()->hide();
  }
  loading_->setVisible(!model_->loading->agentReady.get());
  loading_->setGeometry(pageArea_->rect());
  // Showing a page can bring it to the front, so the overlay is put back on top after the switch.
  loading_->raise();
  // Progress and message are read while painting, so a change of text alone needs an explicit
  // repaint.
  loading_->update();
}

void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shows that come from the window system, such as restoring a minimised window, do not count as
  // appearing again.
  if (event->spontaneous()) return;
  // The optional hook runs before the model's own appearance step, and the refresh after both
  // picks up what they changed.
  if (onAppear_) onAppear_();
  model_->appear();
  refresh();
}

// MARK: LoadingView

LoadingView::LoadingView(std::shared_ptr<AgentLoadingModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), turning_(new QTimer(this)) {
  setObjectName("loadingView");
  setCursor(Qt::PointingHandCursor);
  // A linear turn at a tenth of the normal speed: one full turn every 3.5 s.
  turning_->setInterval(50);
  connect(turning_, &QTimer::timeout, this, [this] {
    // Each tick adds about 5.14 degrees, so 70 ticks of 50 ms make one turn. The remainder keeps
    // the angle below 360 however long the overlay stays.
    rotationDegrees_ = std::fmod(rotationDegrees_ + 360.0 * 0.05 / 3.5, 360.0);
    update();
  });
}

bool LoadingView::isTurning() const {
  return turning_->isActive();
}

void LoadingView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The retry text gets a still icon, every other text a turning one. A timer that is already
  // active is left alone, since starting it again would restart its interval.
  if (model_->loadProgress.get() == kAgentRetryText) {
    turning_->stop();
  } else if (!turning_->isActive()) {
    turning_->start();
  }
}

void LoadingView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), QColor(0, 0, 0, qRound(255 * 0.7)));
  const auto title = model_->loadProgress.get();
  const QPointF centre = rect().center();
  // Icon, title and message are three bands of 35, centred as a block: with the centre at 300 they
  // start at 247.5, 282.5 and 317.5.
  const qreal top = centre.y() - (35 + 35 + 35) / 2.0;

  // The icon, mirrored top to bottom and turned around its centre, in a 50 × 35 frame.
  const QRectF iconFrame(centre.x() - 25, top, 50, 35);
  painter.save();
  // The origin moves to the icon's centre first, so that both mirroring and turning happen around
  // it. Because the mirroring is applied after the rotation, a growing angle appears as a
  // counterclockwise turn.
  painter.translate(iconFrame.center());
  painter.scale(1, -1);
  painter.rotate(rotationDegrees_);
  const QPixmap icon = symbolPixmap(AgentLoadingModel::iconName(title), Qt::white, 35, devicePixelRatioF());
  // Half of 35 in each direction puts the pixmap's middle on the moved origin.
  painter.drawPixmap(QPointF(-17.5, -17.5), icon);
  // Without this the texts below would be drawn mirrored and rotated too.
  painter.restore();

  painter.setPen(Qt::white);
  painter.setFont(systemFont(30));
  painter.drawText(QRectF(centre.x() - 150, top + 35, 300, 35), Qt::AlignCenter,
                   QString::fromStdString(title));
  painter.setFont(systemFont(15));
  painter.drawText(QRectF(centre.x() - 150, top + 70, 300, 35), Qt::AlignCenter,
                   QString::fromStdString(model_->message.get()));
}

// The whole overlay acts as one button, whatever the progress; the model decides what a tap does.
// Handling the press here also keeps it from reaching the page area underneath.
void LoadingView::mousePressEvent(QMouseEvent*) {
  model_->tap();
}

}  // namespace tarvix
