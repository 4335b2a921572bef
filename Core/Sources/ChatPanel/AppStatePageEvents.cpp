// What only the app knows, answered and pushed to the page: theme, language, device, the focused
// editor, the user name and the account's state; and the page's log-out.
#include "Account/UserService.h"
#include "AppConfig/AppConfig.h"
#include "ChatPanel/ChatPageEvents.h"
#include "ChatPanel/WebViewEventListener.h"
#include "ChatService/GetEditorInformation.h"
#include "Foundation/FileURL.h"
#include "Foundation/PercentDecoding.h"
#include "Preferences/UserDefaultsStore.h"

#include <chrono>
#include <filesystem>

namespace tarvix {
namespace {

using Reply = WebViewEventListener::Reply;
using Weak = std::weak_ptr<WebViewEventListener>;

std::string accessKey() {
  return value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::license);
}

// JSON null stands for both cases, no provider and no focused editor.
JSON activeEditor(const WebViewEventListener& listener) {
  if (!listener.provider()) return nullptr;
  auto record = chatPageEditorContext();
  return record ? *record : JSON(nullptr);
}

// The actions hold the listener weakly: they are stored in observers reached through it, and a
// strong capture could keep it alive through its own callbacks.
void installObserverActions(WebViewEventListener& listener) {
  Weak weak = listener.weak_from_this();
  listener.usernameObserver().setOnChange([weak] {
    auto listener = weak.lock();
    if (!listener) return;
    listener->sendEvent(
        WebViewEvent::usernameChangeEvent,
        JSON{{"configUsername", value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::username)}});
  });
  listener.accessKeyObserver().setOnChange([weak] {
    // The account refreshes its key configuration after a key change; give it a moment first.
    auto clock = Clock::current();
    // The listener may go away during this second; onMain then drops the work. Two key changes
    // within the second cause two pushes, each reading the key as it is when the push runs.
    clock->schedule(clock->now() + std::chrono::seconds(1), [weak] {
      onMain(weak, [](WebViewEventListener& listener) { pushAccountState(listener); });
    });
  });
  listener.systemColorSchemeChangeObserver().setOnChange([weak] {
    onMain(weak, [](WebViewEventListener& listener) {
      listener.sendEvent(WebViewEvent::colorThemeChangeEvent, listener.theme());
    });
  });
}

}  // namespace

// The login state goes first and needs only the stored key, so the page learns it even when no
// account detail is available and the function stops there.
void pushAccountState(WebViewEventListener& listener) {
  if (!AppConfig::isSaaS()) return;
  listener.sendEvent(WebViewEvent::loginStatusChangeEvent, !accessKey().empty());
  auto detail = UserService::shared().licenseFullDetail();
  if (!detail) return;
  // Both levels are tested because the configuration and its status can each be absent. When the
  // status is off, no flags event is sent at all.
  if (detail->vpcConfig && detail->vpcConfig->status) {
    listener.sendEvent(WebViewEvent::featureFlagsChangeEvent,
                       JSON{{"enableUserGuide", false}, {"tarvixPlus", false}});
  }
  listener.sendEvent(WebViewEvent::customizeUserChangeEvent, JSON{{"customized", detail->customized}});
}

JSON chatPageEditorRecord(const EditorInformation& information) {
  const std::string document = pathWithoutTrailingSlashes(information.documentURL);
  // The name is cut out before decoding, so an encoded slash in it is not taken for a separator:
  // "/a/My%20File.m" gives "My File.m". Without any slash, find_last_of returns npos, npos + 1
  // wraps to 0 and the whole text is the name.
  const std::string name = text::percentDecode(document.substr(document.find_last_of('/') + 1));
  JSON selection = nullptr;
  const auto& content = information.editorContent;
  // The emptiness test comes before front(), which needs at least one selection. A bare caret
  // leaves the selection null.
  if (content && !content->selections.empty() && !content->isSelectedEmpty()) {
    const auto& first = content->selections.front();
    selection = JSON::array({first.start.line + 1, first.end.line + 1});
  }
  return JSON{
      {"relativePath", information.relativePath}, {"name", name}, {"selection", std::move(selection)}};
}

std::optional<JSON> chatPageEditorContext() {
  auto information = getEditorInformation();
  if (!information) return std::nullopt;
  return chatPageEditorRecord(*information);
}

void installAppStatePageEvents(WebViewEventListener& listener) {
  Weak weak = listener.weak_from_this();
  installObserverActions(listener);
  // The theme is read when the main executor runs the task, not when the message arrives, so the
  // page gets the value current at that moment.
  listener.setHandler(WebViewEvent::colorThemeFetchEvent, [weak](auto&, auto&, Reply reply) {
    onMain(weak, [reply = std::move(reply)](WebViewEventListener& listener) { reply(listener.theme()); });
  });
  // A constant answer needs no listener, so it is given at once.
  listener.setHandler(WebViewEvent::languageFetchEvent, [](auto&, auto&, Reply reply) { reply("zh"); });
  listener.setHandler(WebViewEvent::initFetchEvent, [weak](auto&, auto&, Reply reply) {
    onMain(weak, [reply = std::move(reply)](WebViewEventListener&) {
      try {
        reply(JSON{{"deviceId", UserService::shared().getMACUDID()}});
      } catch (const std::exception&) {
        // Without a device identifier the request stays unanswered.
      }
    });
  });
  // The page's message is only a prompt: its reply is left unused and the answer goes out as an
  // event of the same name, with a null "activeEditor" when there is nothing to report.
  listener.setHandler(WebViewEvent::editorChangedEvent, [weak](auto&, auto&, Reply) {
    auto listener = weak.lock();
    if (!listener) return;
    listener->sendEvent(WebViewEvent::editorChangedEvent, JSON{{"activeEditor", activeEditor(*listener)}});
  });
  // The key is emptied before the history is cleared, and that happens even without a provider.
  // From then on accessKey() is empty, so the next pushAccountState on saas reports false.
  listener.setHandler(WebViewEvent::loginOutEvent, [weak](auto&, auto&, Reply) {
    onMain(weak, [](WebViewEventListener& listener) {
      set(*sharedUserDefaults(), std::string(), &UserDefaultPreferenceKeys::license);
      if (auto provider = listener.provider()) provider->clearHistory();
    });
  });
}

}  // namespace tarvix
