/*
 * Shows a local page in a Qt WebEngine view and links its scripts to C++ handlers. The constructor
 * wires profile, request interceptor, page and web channel together; loadFileURL sets the readable
 * folder, rebuilds the injected script and only then starts the load. A posted message runs from
 * that script through the channel object to deliver, which picks the handler by name. Navigations
 * go through decide, either before they happen or from urlChanged afterwards, with approvedURL_ as
 * the shared record of the last page allowed.
 */
#include "WebKit/QtWebView.h"

#include "Concurrency/ExecutorCheck.h"

#include <QFile>
#include <QMutex>
#include <QObject>
#include <QPixmap>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>

namespace tarvix {
namespace {

// installShim finds the script installed before by this name and removes it.
constexpr const char* kShimName = "tarvix-message-handlers";
// Pasted bare after "channel.objects." in the shim, so it has to remain a valid JavaScript
// identifier.
constexpr const char* kChannelObjectName = "tarvixMessageHandlers";

// Both bounds of the distribution are inclusive, so each of the 32 characters is one of 16 hex
// digits, 4 bits each and 128 bits together.
std::string makeSecret() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string secret;
  for (int i = 0; i < 32; ++i) secret += "0123456789abcdef"[digit(device)];
  return secret;
}

// JSON text is a JavaScript expression too: strings become string literals, arrays array literals.
QString jsLiteral(const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on it.
  return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Typed addresses, redirects and whatever else has no case here become `other`; formResubmitted is
// never produced.
NavigationType navigationType(QWebEnginePage::NavigationType type) {
  switch (type) {
    case QWebEnginePage::NavigationTypeLinkClicked:
      return NavigationType::linkActivated;
    case QWebEnginePage::NavigationTypeFormSubmitted:
      return NavigationType::formSubmitted;
    case QWebEnginePage::NavigationTypeBackForward:
      return NavigationType::backForward;
    case QWebEnginePage::NavigationTypeReload:
      return NavigationType::reload;
    default:
      return NavigationType::other;
  }
}

// Lets the page read files below one folder; every other file request is refused.
class FileAccessInterceptor final : public QWebEngineUrlRequestInterceptor {
 public:
  // The mutex guards folder_ between this write and the read in interceptRequest, so the two may
  // run on different threads.
  void setFolder(const std::string& folder) {
    QMutexLocker lock(&mutex_);
    folder_ = folder;
  }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    // Requests that are not for local files pass through untouched.
    if (!url.isLocalFile()) return;
    QMutexLocker lock(&mutex_);
    // Until a folder is set, every file request is blocked.
    if (folder_.empty() || !isBelow(url.toLocalFile().toStdString(), folder_)) info.block(true);
  }

 private:
  // Resolves symlinks and ".." on both sides before comparing, so a link inside the folder that
  // points elsewhere is refused. The added slash makes the prefix end at a directory name: with
  // folder "/a/web" the root is "/a/web/", which "/a/web/x.js" starts with and "/a/website/x.js"
  // does not.
  static bool isBelow(const std::string& path, const std::string& folder) {
    auto resolved = std::filesystem::weakly_canonical(path).string();
    auto root = std::filesystem::weakly_canonical(folder).string();
    if (!root.empty() && root.back() != '/') root += '/';
    return resolved.rfind(root, 0) == 0;
  }
  QMutex mutex_;
  std::string folder_;
};

class Page final : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, QtWebView* owner, QObject* parent)
      : QWebEnginePage(profile, parent), owner_(owner) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    NavigationAction action{url.toString().toStdString(), navigationType(type), isMainFrame};
    const bool allowed = owner_->decide(action) == NavigationActionPolicy::allow;
    // Recorded before the engine changes the URL, so that urlChanged recognises the page and does
    // not ask the delegate a second time. Subframe URLs are left out because approvedURL_
    // describes the main frame only.
    if (allowed && isMainFrame) owner_->approved(action.url);
    return allowed;
  }
  // A null page refuses the new window.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  void javaScriptAlert(const QUrl& securityOrigin, const QString& message) override {
    owner_->alert(message.toStdString(), securityOrigin.toString().toStdString());
  }

 private:
  QtWebView* owner_;
};

}  // namespace

// The object the shim talks to over the channel.
class ScriptMessageChannel final : public QObject {
  Q_OBJECT
 public:
  explicit ScriptMessageChannel(QtWebView* owner) : owner_(owner) {}
  // Q_INVOKABLE makes the method callable from JavaScript through the channel; the shim passes its
  // arguments in this order.
  Q_INVOKABLE void postMessage(const QString& name, const QString& body, const QString& secret) {
    owner_->deliver(name.toStdString(), body.toStdString(), secret.toStdString());
  }

 private:
  QtWebView* owner_;
};

// The raw pointers belong to Qt parents: the page is a child of the view and the channel a child
// of the page, so resetting the view deletes both.
struct QtWebView::Parts {
  std::unique_ptr<QWebEngineProfile> profile;
  std::unique_ptr<FileAccessInterceptor> interceptor;
  std::unique_ptr<QWebEngineView> view;
  std::unique_ptr<ScriptMessageChannel> receiver;
  QWebChannel* channel = nullptr;
  Page* page = nullptr;
};

QtWebView::QtWebView() : parts_(std::make_unique<Parts>()), secret_(makeSecret()) {
  parts_->profile = std::make_unique<QWebEngineProfile>();  // off the record
  parts_->interceptor = std::make_unique<FileAccessInterceptor>();
  parts_->profile->setUrlRequestInterceptor(parts_->interceptor.get());
  parts_->view = std::make_unique<QWebEngineView>();
  // The view is the page's parent, which lets the destructor remove the page by resetting the
  // view.
  parts_->page = new Page(parts_->profile.get(), this, parts_->view.get());
  auto* settings = parts_->page->settings();
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  parts_->view->setPage(parts_->page);
  parts_->receiver = std::make_unique<ScriptMessageChannel>(this);
  parts_->channel = new QWebChannel(parts_->page);
  parts_->channel->registerObject(kChannelObjectName, parts_->receiver.get());
  // The main world is where the shim runs, so that is where it needs to find
  // qt.webChannelTransport.
  parts_->page->setWebChannel(parts_->channel, QWebEngineScript::MainWorld);
  // With the page as context object, the connection ends when the page is destroyed.
  QObject::connect(parts_->page, &QWebEnginePage::loadFinished, parts_->page,
                   [this](bool ok) { finished(ok); });
  QObject::connect(parts_->page, &QWebEnginePage::urlChanged, parts_->page,
                   [this](const QUrl& url) { urlChanged(url.toString().toStdString()); });
  // bridgeFolder_ is still empty, so this first shim stops at its inFolder test in any document.
  installShim();
}

QtWebView::~QtWebView() {
  // The page before its profile, as WebEngine requires.
  parts_->view.reset();
  parts_->receiver.reset();
  parts_->profile.reset();
}

void QtWebView::loadFileURL(const std::string& url, const std::string& readAccessURL) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  auto folder = QUrl(QString::fromStdString(readAccessURL)).toLocalFile().toStdString();
  parts_->interceptor->setFolder(folder);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  bridgeFolder_ = folder;
  installShim();
  parts_->page->load(QUrl(QString::fromStdString(url)));
}

// The script travels as a string literal to an indirect eval, so it runs in global scope and even
// its syntax errors reach the catch. "1+1" completes with "2" and no error, "undefined" with
// neither value nor error, and "throw 'x'" with the error "x".
void QtWebView::evaluateJavaScript(const std::string& script, EvaluationCompletion completion) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  const QString wrapped =
      QStringLiteral(
          "(function () { try { var value = (0, eval)(%1); var text = JSON.stringify(value);"
          " return {json: text === undefined ? null : text}; }"
          " catch (error) { return {error: String(error)}; } })()")
          .arg(jsLiteral(script));
  parts_->page->runJavaScript(wrapped, QWebEngineScript::MainWorld,
                              [completion = std::move(completion)](const QVariant& value) {
                                if (!completion) return;
                                const auto result = value.toMap();
                                // Tested first because an error result has no "json" entry, which
                                // would otherwise read as a value without a JSON form.
                                if (result.contains("error")) {
                                  completion(std::nullopt, result.value("error").toString().toStdString());
                                } else if (result.value("json").isNull()) {
                                  completion(std::nullopt, std::nullopt);
                                } else {
                                  completion(result.value("json").toString().toStdString(), std::nullopt);
                                }
                              });
}

void QtWebView::reload() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  parts_->page->triggerAction(QWebEnginePage::Reload);
}

std::string QtWebView::url() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return parts_->page->url().toString().toStdString();
}

void QtWebView::addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler,
                                        const std::string& name) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // A second handler under the same name replaces the first.
  handlers_[name] = std::move(handler);
  installShim();
}

void QtWebView::setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  navigationDelegate_ = std::move(delegate);
}

void QtWebView::setUIDelegate(std::weak_ptr<UIDelegate> delegate) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  uiDelegate_ = std::move(delegate);
}

QWidget* QtWebView::widget() const {
  return parts_->view.get();
}

bool QtWebView::writeScreenshot(const std::string& path) const {
  return parts_->view->grab().save(QString::fromStdString(path), "PNG");
}

// Secret, handler names and folder are written into the script's text, so a change to the names or
// the folder needs a new call.
void QtWebView::installShim() {
  QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!library.open(QIODevice::ReadOnly)) return;
  auto names = nlohmann::json::array();
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  // The four-argument arg() fills all places in one pass, so a "%2" inside a name or folder is not
  // expanded again. Messages posted before the channel is ready wait in `waiting` and are sent in
  // order once it connects.
  const QString shim =
      QStringLiteral(
          "\n(function () {\n"
          "  var secret = %1, names = %2, folder = %4, bridge = null, waiting = [];\n"
          // Run as the document is created, before any of its own scripts: only a document of the
          // page's folder gets the bridge (a page that replaced itself with about:blank does not).
          "  function inFolder() {\n"
          "    try { return folder !== '' && location.protocol === 'file:' &&\n"
          "                 decodeURIComponent(location.pathname).indexOf(folder) === 0; }\n"
          "    catch (error) { return false; }\n"
          "  }\n"
          "  if (!inFolder()) return;\n"
          "  function send(name, text) { bridge.postMessage(name, text, secret); }\n"
          "  new QWebChannel(qt.webChannelTransport, function (channel) {\n"
          "    bridge = channel.objects.%3;\n"
          "    waiting.forEach(function (entry) { send(entry[0], entry[1]); });\n"
          "    waiting = [];\n"
          "  });\n"
          "  var handlers = {};\n"
          "  names.forEach(function (name) {\n"
          "    handlers[name] = Object.freeze({postMessage: function (body) {\n"
          "      var text = JSON.stringify(body);\n"
          "      if (text === undefined) text = 'null';\n"
          "      if (bridge) send(name, text); else waiting.push([name, text]);\n"
          "    }});\n"
          "  });\n"
          "  Object.defineProperty(window, 'webkit', {value: Object.freeze({messageHandlers:"
          " Object.freeze(handlers)}), enumerable: false, configurable: false, writable: false});\n"
          "})();\n")
          .arg(jsLiteral(secret_), jsLiteral(names), QString::fromLatin1(kChannelObjectName),
               jsLiteral(bridgeFolder_));
  auto& scripts = parts_->page->scripts();
  // Only one copy may remain: a second would throw when it tried to redefine window.webkit, which
  // is neither configurable nor writable.
  for (const auto& old : scripts.find(QString::fromLatin1(kShimName))) scripts.remove(old);
  QWebEngineScript script;
  script.setName(QString::fromLatin1(kShimName));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  // The library comes first because the shim calls QWebChannel as soon as it runs.
  script.setSourceCode(QString::fromUtf8(library.readAll()) + shim);
  scripts.insert(script);
}

// The sender's document is what the engine shows in the main frame now: the page's own word on where
// it is (its `location`, its `String`) is never asked.
void QtWebView::deliver(const std::string& name, const std::string& body, const std::string& secret) {
  // Messages for an unknown name, or for a handler that no longer exists, are dropped.
  auto entry = handlers_.find(name);
  if (entry == handlers_.end()) return;
  auto handler = entry->second.lock();
  if (!handler) return;
  // weak_from_this gives an empty pointer unless a shared_ptr owns the view, as it does when the
  // factory makes it.
  handler->didReceiveScriptMessage(
      ScriptMessage{name, body, FrameInfo{secret == secret_, url()}, weak_from_this()});
}

void QtWebView::approved(const std::string& url) {
  approvedURL_ = url;
}

// The engine performs some main-frame navigations without asking (about:blank by location or by a
// link): such a change is put to the delegate now, and a refused one is undone by loading the page
// that was approved last.
void QtWebView::urlChanged(const std::string& url) {
  if (url.empty() || urlWithoutFragment(url) == urlWithoutFragment(approvedURL_)) return;
  if (decide(NavigationAction{url, NavigationType::other, true}) == NavigationActionPolicy::allow) {
    approvedURL_ = url;
    return;
  }
  // With no page approved yet there is nothing to go back to.
  if (approvedURL_.empty()) return;
  const QUrl back(QString::fromStdString(approvedURL_));
  // Queued so that the load starts after the engine's URL change signal has returned; with the
  // page as context, the call is dropped if the page goes first.
  QMetaObject::invokeMethod(
      parts_->page, [page = parts_->page, back] { page->load(back); }, Qt::QueuedConnection);
}

// Without a living delegate every navigation is allowed.
NavigationActionPolicy QtWebView::decide(const NavigationAction& action) {
  auto delegate = navigationDelegate_.lock();
  return delegate ? delegate->decidePolicy(*this, action) : NavigationActionPolicy::allow;
}

void QtWebView::alert(const std::string& message, const std::string& origin) {
  auto delegate = uiDelegate_.lock();
  if (!delegate) return;
  // WebEngine waits for this call to return; the completion has nothing left to release.
  delegate->runJavaScriptAlert(*this, message, FrameInfo{true, origin}, [] {});
}

void QtWebView::finished(bool ok) {
  // Failed loads are not reported to the delegate.
  if (!ok) return;
  if (auto delegate = navigationDelegate_.lock()) delegate->didFinishNavigation(*this);
}

}  // namespace tarvix

#include "QtWebView.moc"
