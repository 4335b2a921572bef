// The chat page's handlers that this module registers on the bridge, by group: the page's own state
// (start-up, theme, language, device, editor, user name and access key, log-out), the conversation
// (questions, stop, clear, the workspace and its code index) and the message actions (copy, accept,
// feedback, regenerate). `WebViewEventListener::registerEventHandlers()` runs them on every finished
// page load. And the editor record that editorChangedEvent carries.
#pragma once

#include "EditorModel/EditorInformation.h"
#include "JSONCoding/JSONCoding.h"

#include <functional>
#include <memory>
#include <optional>

namespace tarvix {

class WebViewEventListener;

void installAppStatePageEvents(WebViewEventListener& listener);
void installConversationPageEvents(WebViewEventListener& listener);
void installMessageActions(WebViewEventListener& listener);
/// The agent, file, model, account, plug-in, link and passthrough events (ChatPageServiceEvents.cpp).
void installChatPageServiceEvents(WebViewEventListener& listener);

/// Pushes the account state to the page on saas: the login state, then, with a key configuration,
/// the feature flags (private deployment only) and whether the account is customized.
void pushAccountState(WebViewEventListener& listener);

/// {"relativePath", "name", "selection": [first, last] one-based lines of the first selection, or
/// null without a selection that spans something}.
JSON chatPageEditorRecord(const EditorInformation& information);
/// The record of Xcode's focused editor; none without one.
std::optional<JSON> chatPageEditorContext();

/// Runs `work` with the listener in a task of its own on the main executor, unless the listener is gone.
void onMain(std::weak_ptr<WebViewEventListener> listener, std::function<void(WebViewEventListener&)> work);

/// The page message's "data", or null when there is none.
const JSON& pageData(const JSON& message);

}  // namespace tarvix
