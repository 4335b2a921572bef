// The stand-in chat page: a question box with agent and slash pickers, the conversation as the app
// pushes it (text only, never HTML; fenced code as preformatted blocks), each message's action
// buttons, links, the theme, focus and editor pushes, and replies matched to requests by id.
// `window.chatPageTest` lets a test read what the page shows and received, and post raw messages.
(function () {
  "use strict";

  var nextId = 1;
  var waiting = {};  // id -> callback of a request
  var received = [];  // every envelope the app sent, in order
  var state = { messages: [], theme: document.documentElement.getAttribute("data-theme"), focused: 0,
                activeEditor: null, loggedIn: null, username: null, language: null };

  function bridge() {
    return window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.xcodeHandler;
  }

  function post(message) {
    var handler = bridge();
    if (handler) handler.postMessage(message);
  }

  function request(event, data, callback) {
    var id = nextId++;
    if (callback) waiting[id] = callback;
    var message = { event: event, id: id };
    if (data !== undefined) message.data = data;
    post(message);
    return id;
  }

  // Pushes from the app: {"data": {"event", "data"}}.
  window.executeJSFunction = function (envelope) {
    received.push({ kind: "push", envelope: envelope });
    var data = envelope && envelope.data;
    if (!data) return;
    var handle = pushes[data.event];
    if (handle) handle(data.data);
  };

  // Replies: {"data": {"event", "id", "data"}}; each goes to the request with that id, once.
  window.executeXcodeCallbackFunction = function (envelope) {
    received.push({ kind: "reply", envelope: envelope });
    var data = envelope && envelope.data;
    if (!data) return;
    var callback = waiting[data.id];
    delete waiting[data.id];
    if (callback) callback(data.data);
  };

  var pushes = {
    messagesRefreshEvent: function (messages) { render(messages); },
    colorThemeChangeEvent: function (theme) { applyTheme(theme); },
    inputFocusEvent: function () { state.focused += 1; document.getElementById("prompt").focus(); },
    editorChangedEvent: function (data) { showEditor(data && data.activeEditor); },
    loginStatusChangeEvent: function (loggedIn) { state.loggedIn = loggedIn; },
    usernameChangeEvent: function (data) { state.username = data && data.configUsername; }
  };

  function applyTheme(theme) {
    state.theme = theme === "dark" ? "dark" : "light";
    document.documentElement.setAttribute("data-theme", state.theme);
  }

  function showEditor(editor) {
    state.activeEditor = editor || null;
    var line = document.getElementById("editor-context");
    if (!editor) { line.textContent = ""; return; }
    var text = editor.name || editor.relativePath || "";
    if (editor.selection) text += " : " + editor.selection[0] + "-" + editor.selection[1];
    line.textContent = text;
  }

  // Splits a message's text into paragraphs and fenced code blocks.
  function pieces(text) {
    var result = [];
    var fence = /```([^\n`]*)\n([\s\S]*?)(?:\n```|$)/g;
    var last = 0;
    var match;
    while ((match = fence.exec(text)) !== null) {
      if (match.index > last) result.push({ kind: "text", text: text.slice(last, match.index) });
      result.push({ kind: "code", language: match[1].trim(), text: match[2] });
      last = fence.lastIndex;
    }
    if (last < text.length) result.push({ kind: "text", text: text.slice(last) });
    return result;
  }

  var link = /(https?:\/\/[^\s<>"')\]]+|mailto:[^\s<>"')\]]+|\/\/command:[\w.]+)/g;

  // Text with its links as anchors; every piece is a text node, nothing is parsed as HTML.
  function paragraph(text) {
    var p = document.createElement("p");
    var last = 0;
    var match;
    link.lastIndex = 0;
    while ((match = link.exec(text)) !== null) {
      var target = match[0].replace(/[.,;:!?]+$/, "");  // a sentence's full stop is not part of it
      link.lastIndex = match.index + target.length;
      if (match.index > last) p.appendChild(document.createTextNode(text.slice(last, match.index)));
      var anchor = document.createElement("a");
      anchor.href = "#";
      anchor.textContent = target;
      anchor.setAttribute("data-link", target);
      anchor.addEventListener("click", function (event) {
        event.preventDefault();
        request("linkClickEvent", this.getAttribute("data-link"));
      });
      p.appendChild(anchor);
      last = link.lastIndex;
    }
    if (last < text.length) p.appendChild(document.createTextNode(text.slice(last)));
    return p;
  }

  function button(label, onClick) {
    var element = document.createElement("button");
    element.type = "button";
    element.textContent = label;
    element.addEventListener("click", onClick);
    return element;
  }

  function action(message, name, content) {
    request("messageActionTriggerEvent", { messageId: message.id, action: name, content: content }, function () {});
  }

  function contentText(message) {
    if (typeof message.content === "string") return message.content;
    return JSON.stringify(message.content);
  }

  function render(messages) {
    if (!Array.isArray(messages)) messages = [];
    state.messages = messages;
    var history = document.getElementById("history");
    while (history.firstChild) history.removeChild(history.firstChild);
    messages.forEach(function (message) {
      var item = document.createElement("section");
      item.className = "message " + (message.role === "user" ? "user" : "assistant");
      item.setAttribute("data-id", String(message.id));
      var role = document.createElement("div");
      role.className = "role";
      role.textContent = message.role === "user" ? "You" : "Tarvix";
      item.appendChild(role);
      var actions = Array.isArray(message.actions) ? message.actions : [];
      pieces(contentText(message)).forEach(function (piece) {
        if (piece.kind === "text") {
          item.appendChild(paragraph(piece.text));
          return;
        }
        var pre = document.createElement("pre");
        var code = document.createElement("code");
        code.textContent = piece.text;
        pre.appendChild(code);
        item.appendChild(pre);
        if (message.role === "user") return;
        var bar = document.createElement("div");
        bar.className = "code-actions";
        if (actions.indexOf("copy") >= 0) bar.appendChild(button("Copy", function () { action(message, "copy", piece.text); }));
        if (actions.indexOf("accept") >= 0) bar.appendChild(button("Accept", function () { action(message, "accept", piece.text); }));
        item.appendChild(bar);
      });
      if (message.status === "inProgress" && message.role !== "user") {
        var status = document.createElement("div");
        status.className = "status";
        status.textContent = "…";
        item.appendChild(status);
      }
      if (message.role !== "user") {
        var row = document.createElement("div");
        row.className = "actions";
        if (actions.indexOf("copyAll") >= 0) row.appendChild(button("Copy all", function () { action(message, "copyAll", message.id); }));
        if (actions.indexOf("regenerate") >= 0) row.appendChild(button("Regenerate", function () { action(message, "regenerate"); }));
        if (actions.indexOf("feedback") >= 0) {
          row.appendChild(button("👍", function () { action(message, "feedback", { isLike: "true" }); }));
          row.appendChild(button("👎", function () { action(message, "feedback", { isLike: "false" }); }));
        }
        item.appendChild(row);
      }
      history.appendChild(item);
    });
    history.scrollTop = history.scrollHeight;
  }

  function send() {
    var prompt = document.getElementById("prompt");
    var text = prompt.value;
    if (!text.trim()) return;
    var question = { prompt: text };
    var agent = document.getElementById("agent").value;
    var slash = document.getElementById("slash").value;
    if (agent) question.agent = agent;
    if (slash) question.slash = slash;
    request("querySendEvent", question);
    prompt.value = "";
  }

  document.getElementById("send").addEventListener("click", send);
  document.getElementById("prompt").addEventListener("keydown", function (event) {
    if (event.key === "Enter" && !event.shiftKey) { event.preventDefault(); send(); }
  });
  document.getElementById("stop").addEventListener("click", function () { request("responseCancelEvent"); });
  document.getElementById("clear").addEventListener("click", function () { request("clearSessionEvent"); });

  // What a test reads and does.
  window.chatPageTest = {
    shown: function () {
      var shownMessages = [];
      document.querySelectorAll("#history .message").forEach(function (item) {
        shownMessages.push({
          id: Number(item.getAttribute("data-id")),
          role: item.classList.contains("user") ? "user" : "assistant",
          text: Array.prototype.map.call(item.querySelectorAll("p"), function (p) { return p.textContent; }).join(""),
          code: Array.prototype.map.call(item.querySelectorAll("pre code"), function (code) { return code.textContent; }),
          links: Array.prototype.map.call(item.querySelectorAll("a"), function (a) { return a.getAttribute("data-link"); })
        });
      });
      return { messages: shownMessages, theme: state.theme, focused: state.focused, activeEditor: state.activeEditor,
               loggedIn: state.loggedIn, username: state.username, language: state.language,
               bridge: !!bridge(), url: String(location.href) };
    },
    received: function () { return received; },
    post: function (raw) { post(raw); },
    request: function (event, data) {
      var id = nextId;
      request(event, data, function (value) { received.push({ kind: "answered", id: id, value: value }); });
      return id;
    },
    ask: function (text, agent, slash) {
      document.getElementById("prompt").value = text;
      document.getElementById("agent").value = agent || "";
      document.getElementById("slash").value = slash || "";
      document.getElementById("send").click();
    },
    click: function (selector, index) {
      var found = document.querySelectorAll(selector)[index || 0];
      if (found) found.click();
      return !!found;
    }
  };

  // Start-up. The app registers its handlers once the page has loaded, so requests made earlier go
  // unanswered: ask for the theme until an answer comes, then say the page has started and ask for
  // what it shows.
  var started = false;
  function start() {
    request("colorThemeFetchEvent", undefined, function (theme) {
      applyTheme(theme);
      if (started) return;
      started = true;
      clearInterval(retry);
      request("webViewInitEvent");
      request("languageFetchEvent", undefined, function (language) { state.language = language; });
      request("messagesFetchEvent", undefined, function (messages) { if (messages) render(messages); });
      request("editorChangedEvent");
    });
  }
  var retry = setInterval(function () { if (!started) start(); }, 250);
  start();
})();
