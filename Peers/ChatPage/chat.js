// The stand-in chat page's start-up and the pushes that change what it shows (theme, focus, editor,
// account, plug-ins). `window.chatPageTest` lets a test read what the page shows and received, use
// its controls and post raw messages.
(function () {
  "use strict";

  var page = window.TarvixPage;
  var $ = page.element;
  var state = page.state;
  // One page serves both themes: the app opens it as index-dark.html or index-light.html.
  state.theme = /index-dark\.html$/.test(location.pathname) ? "dark" : "light";
  state.focused = 0;
  state.activeEditor = null;
  state.loggedIn = null;
  state.username = null;
  state.language = null;
  state.engineReady = false;

  function applyTheme(theme) {
    state.theme = theme === "dark" ? "dark" : "light";
    document.documentElement.setAttribute("data-theme", state.theme);
    $("code-theme").setAttribute("href", "highlight-" + state.theme + ".css");
  }
  applyTheme(state.theme);

  function account(key) {
    return function (value) {
      state[key] = value;
      page.showAccount();
    };
  }

  page.onPush("colorThemeChangeEvent", applyTheme);
  page.onPush("inputFocusEvent", function () { state.focused += 1; $("prompt").focus(); });
  page.onPush("editorChangedEvent", function (data) { page.showEditor(data && data.activeEditor); });
  page.onPush("loginStatusChangeEvent", account("loggedIn"));
  page.onPush("usernameChangeEvent", function (data) { account("username")(data && data.configUsername); });
  page.onPush("customizeUserChangeEvent", function (data) { account("customized")(!!(data && data.customized)); });
  page.onPush("featureFlagsChangeEvent", account("featureFlags"));
  page.onPush("engineInitEvent", function () { state.engineReady = true; });
  page.onPush("updateChatCompletionEvent", page.showPlugins);

  // Start-up. The app registers its handlers once the page has loaded, so requests made earlier go
  // unanswered: ask for the theme until an answer comes, then say the page has started and ask for
  // what it shows.
  var started = false;
  function startUp() {
    page.request("webViewInitEvent");
    page.request("languageFetchEvent", undefined, function (language) {
      state.language = language;
      if (typeof language === "string") document.documentElement.setAttribute("lang", language);
    });
    page.request("messagesFetchEvent", undefined, function (messages) { if (messages) page.renderMessages(messages); });
    page.request("editorChangedEvent");
    page.request("usernameFetchEvent", undefined, function (data) { account("username")(data && data.username); });
    page.request("loginStatusFetchEvent", undefined, account("loggedIn"));
    page.request("customizeUserFetchEvent", undefined, function (data) { account("customized")(!!(data && data.customized)); });
    page.request("initFetchEvent", undefined, function (data) { account("deviceId")(data && data.deviceId); });
    page.request("inputHistoryFetchEvent", undefined, function (list) {
      if (Array.isArray(list)) state.inputHistory = list.concat(state.inputHistory);
    });
    page.request("workspaceStatusEvent", undefined, function (status) {
      $("workspace-status").textContent = status && status.workspaceOpened ? "· workspace open" : "· no workspace";
    });
    page.askDefaultModel();
    page.askIntentRecognition();
  }
  function start() {
    page.request("colorThemeFetchEvent", undefined, function (theme) {
      applyTheme(theme);
      if (started) return;
      started = true;
      clearInterval(retry);
      startUp();
    });
  }
  var retry = setInterval(function () { if (!started) start(); }, 250);
  start();

  function setValue(element, value) {
    if (element.type === "checkbox") element.checked = !!value;
    else element.value = value;
    element.dispatchEvent(new Event(element.tagName === "SELECT" || element.type === "checkbox" ? "change" : "input",
                                    { bubbles: true }));
  }

  // What a test reads and does.
  window.chatPageTest = {
    shown: function () {
      var messages = Array.prototype.map.call(document.querySelectorAll("#history .message"), page.describeMessage);
      var text = function (id) { return $(id).textContent; };
      return {
        messages: messages, theme: state.theme, focused: state.focused, activeEditor: state.activeEditor,
        loggedIn: state.loggedIn, username: state.username, language: state.language, bridge: page.hasBridge(),
        url: String(location.href), account: text("account"), editor: text("editor-context"),
        workspace: text("workspace-status"), engineReady: state.engineReady,
        plugins: state.plugins.map(function (plugin) { return plugin.name; }),
        agents: Array.prototype.map.call($("agent").options, function (option) { return option.value; }),
        model: $("model").value, modelStatus: text("model-status"),
        context: state.context.map(function (entry) { return { type: entry.type, id: entry.id, name: entry.name }; }),
        pickerResults: Array.prototype.map.call(document.querySelectorAll("#picker-results li"), function (li) {
          return li.getAttribute("data-value");
        }),
        pickerStatus: text("picker-status"), indexStatus: text("index-status"), intent: $("intent").checked,
        linkStatus: text("link-status"), requestResult: text("request-result"),
        actionStatus: Array.prototype.map.call(document.querySelectorAll(".action-status"), function (s) { return s.textContent; })
      };
    },
    received: function () { return page.received; },
    post: function (raw) { page.post(raw); },
    request: function (event, data) {
      var id = page.nextRequestId();
      page.request(event, data, function (value) { page.received.push({ kind: "answered", id: id, value: value }); });
      return id;
    },
    ask: function (text, agent, slash) {
      $("prompt").value = text;
      $("agent").value = agent || "";
      $("slash").value = slash || "";
      $("send").click();
    },
    click: function (selector, index) {
      var found = document.querySelectorAll(selector)[index || 0];
      if (found) found.click();
      return !!found;
    },
    /// Sets a box, picker or checkbox as a person would and lets the page hear of it.
    set: function (selector, value) {
      var found = document.querySelector(selector);
      if (found) setValue(found, value);
      return !!found;
    }
  };
})();
