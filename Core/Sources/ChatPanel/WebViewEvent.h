// The names of the chat page's events, one vocabulary for both directions: what the page asks
// ("request", answered by a reply for its id), what the app tells it ("push"), and the two names that
// are only declared. Each case's raw value is the name on the wire, spelled exactly.
#pragma once

#include "JSONCoding/RawValue.h"

#include <string>
#include <string_view>

namespace tarvix {

// The enumerator is what app code writes; the name the page sees comes from the RawValueCases
// table below. A new case therefore needs a row there too, and the compiler does not check for a
// missing one. Cases may be reordered freely, since the name and not the position goes into the
// JSON.
enum class WebViewEvent {
  usernameFetchEvent,
  webViewInitEvent,
  messagesFetchEvent,
  inputHistoryFetchEvent,
  colorThemeFetchEvent,
  languageFetchEvent,
  loginStatusFetchEvent,
  loginStatusChangeEvent,
  loginOutEvent,
  customizeUserFetchEvent,
  customizeUserChangeEvent,
  initFetchEvent,
  editorChangedEvent,
  querySendEvent,
  clearSessionEvent,
  responseCancelEvent,
  messageActionTriggerEvent,
  linkClickEvent,
  pluginConfigurationButtonClickEvent,
  settingButtonClickEvent,
  // The wire name of this case and the next starts with a capital, "DefaultModelSelectEvent" and
  // "UpdateDefaultModelSelectEvent". The listener looks up handlers by exact string, so a message
  // spelled "defaultModelSelectEvent" finds no handler.
  defaultModelSelectEvent,
  updateDefaultModelSelectEvent,
  userGuideFetchEvent,
  // Also capitalised on the wire, as "TaskweaveAPIProxy"; passthroughRequest is the fourth such
  // case.
  taskweaveAPIProxy,
  workspaceStatusEvent,
  filesFetchEvent,
  selectedFilesRecordEvent,
  showCodeBlockEvent,
  usernameChangeEvent,
  colorThemeChangeEvent,
  messagesRefreshEvent,
  engineInitEvent,
  updateChatCompletionEvent,
  featureFlagsChangeEvent,
  inputFocusEvent,
  passthroughRequest,
  codeIndexEvent,
};

// Pairs each case with its wire name for the raw value helpers. Renaming an enumerator is harmless
// as long as its string stays, while changing a string breaks the exchange with the page.
template <>
struct RawValueCases<WebViewEvent> {
  using E = WebViewEvent;
  static constexpr std::string_view typeName = "WebViewEvent";
  // The array takes its length from the rows, so adding one needs no count to be updated. Names
  // must stay distinct, because handlers are stored by name and a second event with the same name
  // would replace the first one's handler.
  static constexpr auto cases = std::to_array<std::pair<E, std::string_view>>({
      {E::usernameFetchEvent, "usernameFetchEvent"},
      {E::webViewInitEvent, "webViewInitEvent"},
      {E::messagesFetchEvent, "messagesFetchEvent"},
      {E::inputHistoryFetchEvent, "inputHistoryFetchEvent"},
      {E::colorThemeFetchEvent, "colorThemeFetchEvent"},
      {E::languageFetchEvent, "languageFetchEvent"},
      {E::loginStatusFetchEvent, "loginStatusFetchEvent"},
      {E::loginStatusChangeEvent, "loginStatusChangeEvent"},
      {E::loginOutEvent, "loginOutEvent"},
      {E::customizeUserFetchEvent, "customizeUserFetchEvent"},
      {E::customizeUserChangeEvent, "customizeUserChangeEvent"},
      {E::initFetchEvent, "initFetchEvent"},
      {E::editorChangedEvent, "editorChangedEvent"},
      {E::querySendEvent, "querySendEvent"},
      {E::clearSessionEvent, "clearSessionEvent"},
      {E::responseCancelEvent, "responseCancelEvent"},
      {E::messageActionTriggerEvent, "messageActionTriggerEvent"},
      {E::linkClickEvent, "linkClickEvent"},
      {E::pluginConfigurationButtonClickEvent, "pluginConfigurationButtonClickEvent"},
      {E::settingButtonClickEvent, "settingButtonClickEvent"},
      {E::defaultModelSelectEvent, "DefaultModelSelectEvent"},
      {E::updateDefaultModelSelectEvent, "UpdateDefaultModelSelectEvent"},
      {E::userGuideFetchEvent, "userGuideFetchEvent"},
      {E::taskweaveAPIProxy, "TaskweaveAPIProxy"},
      {E::workspaceStatusEvent, "workspaceStatusEvent"},
      {E::filesFetchEvent, "filesFetchEvent"},
      {E::selectedFilesRecordEvent, "selectedFilesRecordEvent"},
      {E::showCodeBlockEvent, "showCodeBlockEvent"},
      {E::usernameChangeEvent, "usernameChangeEvent"},
      {E::colorThemeChangeEvent, "colorThemeChangeEvent"},
      {E::messagesRefreshEvent, "messagesRefreshEvent"},
      {E::engineInitEvent, "engineInitEvent"},
      {E::updateChatCompletionEvent, "updateChatCompletionEvent"},
      {E::featureFlagsChangeEvent, "featureFlagsChangeEvent"},
      {E::inputFocusEvent, "inputFocusEvent"},
      {E::passthroughRequest, "PassthroughRequest"},
      {E::codeIndexEvent, "codeIndexEvent"},
  });
};

/// The event's name on the wire.
inline std::string eventName(WebViewEvent event) {
  // Returns an owned string, because the listener uses it both as a map key and as a JSON value.
  return std::string(rawValue(event));
}

}  // namespace tarvix
