// The ground of the chat page's tests with a fake web view: a temporary home and bundle tree whose
// "bin" holds the page files, a fresh bridge, a provider in a view model, the chat web view built and
// its page load finished, an in-memory pasteboard, and helpers that play the page and read what the
// app evaluated in it.
#pragma once

#include "AppConfig/AppConfig.h"
#include "AppKit/Pasteboard.h"
#include "ChatPanel/ChatWebView.h"
#include "ChatPanel/WebViewEventListener.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "WebKitTesting/FakeWebView.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include <fstream>

namespace tarvix {

/// The account's key configuration: none, or with `customized` and a private deployment of that status.
void setKeyConfiguration(std::optional<bool> customized,
                         std::optional<bool> privateDeployment = std::nullopt);

class ChatPageTestCase : public XcodeTestCase {
 protected:
  ChatPageTestCase() {
    set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    for (const char* platform : {"internal", "saas", "poc"}) {
      auto folder = bundles.resourceBundle() / platform / "webview";
      std::filesystem::create_directories(folder);
      for (const char* page : {"index-light.html", "index-dark.html"})
        std::ofstream(folder / page) << "<html></html>";
    }
    Bundle::setMainForTesting(bundles.bundle(testing::BundleKind::service));
    listener = WebViewEventListener::resetSharedForTesting();
    load();
  }
  ~ChatPageTestCase() override {
    Bundle::setMainForTesting(std::nullopt);
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }

  /// Builds a chat web view for the view model and finishes its page load; returns its view.
  std::shared_ptr<FakeWebView> load() {
    chatWebView = std::make_shared<ChatWebView>(viewModel, provider, factory);
    view = std::static_pointer_cast<FakeWebView>(chatWebView->makeView());
    view->finishNavigation();
    return view;
  }

  /// The page posts `body` (JSON text) to "xcodeHandler"; the executors then run.
  void post(const std::string& body, std::optional<FrameInfo> frame = std::nullopt) {
    view->post(WebViewEventListener::handlerName, body, std::move(frame));
    clock->runDue();
  }
  void request(const std::string& event, std::int64_t id, std::optional<JSON> data = std::nullopt) {
    JSON message{{"event", event}, {"id", id}};
    if (data) message["data"] = *data;
    post(message.dump());
  }

  /// The replies and pushes evaluated in `target` so far, as {"reply"|"push", envelope's "data"}.
  std::vector<std::pair<std::string, JSON>> evaluated(const std::shared_ptr<FakeWebView>& target = nullptr) {
    clock->runDue();
    std::vector<std::pair<std::string, JSON>> calls;
    for (const auto& script : (target ? target : view)->scripts()) {
      for (auto [prefix, kind] : {std::pair{"window.executeXcodeCallbackFunction(", "reply"},
                                  std::pair{"window.executeJSFunction(", "push"}}) {
        const std::string start(prefix);
        if (script.rfind(start, 0) != 0) continue;
        auto envelope = JSON::parse(script.substr(start.size(), script.size() - start.size() - 1));
        calls.emplace_back(kind, envelope["data"]);
      }
    }
    return calls;
  }
  /// The replies so far, each {"event", "id", "data"}.
  std::vector<JSON> replies() {
    std::vector<JSON> found;
    for (auto& [kind, data] : evaluated()) {
      if (kind == "reply") found.push_back(data);
    }
    return found;
  }
  /// The pushes of `event` so far, each its data.
  std::vector<JSON> pushes(const std::string& event) {
    std::vector<JSON> found;
    for (auto& [kind, data] : evaluated()) {
      if (kind == "push" && data["event"] == event) found.push_back(data["data"]);
    }
    return found;
  }

  testing::BundleTree bundles;
  std::shared_ptr<InMemoryPasteboard> pasteboard = std::make_shared<InMemoryPasteboard>();
  ScopedPasteboard scopedPasteboard{pasteboard};
  std::shared_ptr<ChatWebProvider> provider = std::make_shared<ChatWebProvider>();
  std::shared_ptr<ChatWindowViewModel> viewModel =
      std::make_shared<ChatWindowViewModel>(provider, ColorScheme::dark);
  std::shared_ptr<FakeWebViewFactory> factory = std::make_shared<FakeWebViewFactory>();
  std::shared_ptr<WebViewEventListener> listener;
  std::shared_ptr<ChatWebView> chatWebView;
  std::shared_ptr<FakeWebView> view;
};

}  // namespace tarvix
