// Everything below the conversation and above it: the question box with its agent, command and
// model pickers, the context the question carries (files, folders and knowledge picked in the
// picker, each removable), the plug-ins the engine offers with their configuration link, the
// account line with Settings and Log out, and the tools: code index, intent recognition, a link as
// knowledge and a request to the maker's service made by the app.
(function () {
  "use strict";

  var page = window.TarvixPage;
  var $ = page.element;
  var state = (page.state = page.state || {});
  state.context = [];  // [{type, id, name}] carried by the next questions
  state.inputHistory = [];
  state.plugins = [];

  // The chat models this page offers; the app stores the one chosen.
  var models = [
    { modelId: "tarvix-chat", name: "Tarvix Chat", isDefault: true },
    { modelId: "tarvix-chat-pro", name: "Tarvix Chat Pro", isDefault: false }
  ];
  models.forEach(function (model) {
    var option = document.createElement("option");
    option.value = model.modelId;
    option.textContent = model.name;
    $("model").appendChild(option);
  });
  $("model").value = "";

  // MARK: The question

  var recall = -1;  // where ArrowUp is in the input history

  function send() {
    var prompt = $("prompt");
    var text = prompt.value;
    if (!text.trim()) return;
    var question = { prompt: text };
    var agent = $("agent").value;
    var slash = $("slash").value;
    if (agent) question.agent = agent;
    if (slash) question.slash = slash;
    if (state.context.length) {
      question.knowledgeList = state.context.map(function (entry) {
        return { type: entry.type, id: entry.id, name: entry.name };
      });
    }
    if ($("intent").checked) question.chatIntentRecognition = true;
    page.request("querySendEvent", question);
    state.inputHistory.push(text);
    recall = -1;
    prompt.value = "";
  }

  page.onClick("send", send);
  $("prompt").addEventListener("keydown", function (event) {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      send();
      return;
    }
    // ArrowUp in an empty box, or while going back, brings earlier questions back.
    var history = state.inputHistory;
    if (event.key === "ArrowUp" && history.length && (this.value === "" || recall >= 0)) {
      event.preventDefault();
      recall = recall < 0 ? history.length - 1 : Math.max(0, recall - 1);
      this.value = history[recall];
    }
  });
  page.onClick("stop", function () { page.request("responseCancelEvent"); });
  page.onClick("clear", function () { page.request("clearSessionEvent"); });

  // MARK: Agents, plug-ins and models

  // The engine's start-up data: plug-ins as {name, icon, description} records somewhere in it.
  function pluginsIn(data) {
    var found = [];
    (function walk(value) {
      if (Array.isArray(value)) { value.forEach(walk); return; }
      if (value && typeof value === "object" && typeof value.name === "string" && !value.owner &&
          found.every(function (plugin) { return plugin.name !== value.name; })) {
        found.push(value);
      }
    })(data);
    return found;
  }

  page.showPlugins = function (data) {
    state.plugins = pluginsIn(data);
    var group = $("agent-plugins");
    var chosen = $("agent").value;
    while (group.firstChild) group.removeChild(group.firstChild);
    var list = $("plugin-list");
    list.textContent = "";
    state.plugins.forEach(function (plugin, index) {
      var option = document.createElement("option");
      option.value = plugin.name;
      option.textContent = plugin.name;
      group.appendChild(option);
      var entry = document.createElement("span");
      entry.className = "plugin";
      entry.title = plugin.description || "";
      entry.textContent = (index ? ", " : "") + plugin.name + (plugin.description ? " (" + plugin.description + ")" : "");
      list.appendChild(entry);
    });
    $("agent").value = chosen;
    $("plugins").hidden = state.plugins.length === 0;
  };
  page.onClick("plugin-configure", function () { page.request("pluginConfigurationButtonClickEvent"); });

  page.askDefaultModel = function () {
    var offered = models.map(function (model) { return { modelId: model.modelId, isDefault: model.isDefault }; });
    page.ask($("model-status"), "DefaultModelSelectEvent", offered, function (answer) {
      if (answer && typeof answer.chat === "string") $("model").value = answer.chat;
      return "";
    });
  };
  $("model").addEventListener("change", function () {
    var id = this.value;
    page.ask($("model-status"), "UpdateDefaultModelSelectEvent", { type: "CHAT", id: id }, function (answer) {
      return answer && answer.success ? "model saved" : "";
    });
  });

  // MARK: Context: files, folders and knowledge

  var contextTypes = { file: "FILE", folder: "FOLDER", currentFile: "CURRENT_FILE", repo: "REPO", knowledge: "NORMAL" };

  function showContext() {
    var chips = $("context-chips");
    chips.textContent = "";
    state.context.forEach(function (entry, index) {
      var chip = document.createElement("span");
      chip.className = "chip";
      chip.setAttribute("data-id", entry.id);
      chip.title = entry.id;
      chip.appendChild(document.createTextNode(entry.name));
      chip.appendChild(page.button("×", function () {
        state.context.splice(index, 1);
        showContext();
      }, "remove"));
      chips.appendChild(chip);
    });
  }

  page.addContext = function (entry) {
    if (state.context.some(function (known) { return known.type === entry.type && known.id === entry.id; })) return;
    state.context.push(entry);
    showContext();
  };

  function pick(kind, item) {
    if (kind === "knowledge" && typeof item === "object") {
      page.addContext({ type: item.type || contextTypes.knowledge, id: item.uuid || item.name, name: item.name });
      return;
    }
    var path = String(item);  // a path, or the name of a knowledge base the app listed
    page.addContext({ type: contextTypes[kind] || "FILE", id: path, name: page.baseName(path) });
    // The app remembers picked files and folders for this project.
    if (kind === "file" || kind === "folder") page.request("selectedFilesRecordEvent", path);
  }

  function showResults(kind, items) {
    var list = $("picker-results");
    list.textContent = "";
    items.forEach(function (item) {
      var entry = document.createElement("li");
      var label = typeof item === "string" ? item : item.name + (item.description ? " — " + item.description : "");
      entry.textContent = label;
      entry.setAttribute("data-value", typeof item === "string" ? item : item.name);
      entry.addEventListener("click", function () { pick(kind, item); });
      list.appendChild(entry);
    });
    $("picker-status").textContent = items.length ? "" : "nothing found";
  }

  // Lists by type when the keyword is empty, searches otherwise. The app answers a search only after
  // the typing stopped, and a search that a newer one replaced never; an answer that comes after the
  // type or the keyword changed again is dropped.
  var pickerGeneration = 0;
  function refreshPicker() {
    var kind = $("picker-type").value;
    var keyword = $("picker-keyword").value;
    var status = $("picker-status");
    var generation = ++pickerGeneration;
    var current = function () { return generation === pickerGeneration; };
    var shown = [];
    if (kind === "currentFile" && state.activeEditor && state.activeEditor.relativePath) {
      shown.push(state.activeEditor.relativePath);
      showResults(kind, shown);
    }
    // Knowledge: the app's list without a keyword, the agent's search with one.
    if (kind === "knowledge" && keyword.trim()) {
      page.ask(status, "TaskweaveAPIProxy", { api: "fetchKnowledgeList", params: { query: keyword } }, function (list) {
        if (!current()) return undefined;
        if (!Array.isArray(list)) return "no knowledge found";
        showResults(kind, list);
        return list.length ? "" : "nothing found";
      });
      return;
    }
    var query = { type: kind };
    if (keyword !== "") query.keyword = keyword;
    page.ask(status, "filesFetchEvent", query, function (list) {
      if (!current()) return undefined;
      if (!Array.isArray(list)) return "";
      showResults(kind, shown.concat(list.filter(function (path) { return shown.indexOf(path) < 0; })));
      return list.length || shown.length ? "" : "nothing found";
    });
  }

  page.onClick("add-context", function () {
    $("picker").hidden = !$("picker").hidden;
    if (!$("picker").hidden) refreshPicker();
  });
  page.onClick("picker-close", function () { $("picker").hidden = true; });
  $("picker-type").addEventListener("change", refreshPicker);
  $("picker-keyword").addEventListener("input", refreshPicker);

  // MARK: Editor, workspace and account

  page.showEditor = function (editor) {
    state.activeEditor = editor || null;
    var line = $("editor-context");
    if (!editor) { line.textContent = "No file in focus"; return; }
    var text = editor.name || editor.relativePath || "";
    if (Array.isArray(editor.selection)) text += " : " + editor.selection[0] + "-" + editor.selection[1];
    line.textContent = text;
    line.title = editor.relativePath || "";
  };
  page.onClick("editor-refresh", function () { page.request("editorChangedEvent"); });

  page.showAccount = function () {
    var parts = [];
    if (state.username) parts.push(state.username);
    if (state.loggedIn === true) parts.push("signed in");
    if (state.loggedIn === false) parts.push("not signed in");
    if (state.customized) parts.push("customized");
    if (state.featureFlags && state.featureFlags.tarvixPlus === false) parts.push("private deployment");
    if (state.deviceId) parts.push("device " + state.deviceId);
    $("account").textContent = parts.join(" · ");
  };
  page.onClick("settings", function () { page.request("settingButtonClickEvent"); });
  page.onClick("logout", function () { page.request("loginOutEvent"); });

  // MARK: Tools

  page.onClick("index-progress", function () {
    page.ask($("index-status"), "codeIndexEvent", { command: "inquire" }, function (answer) {
      return answer && typeof answer.progress === "number" ? "indexed " + answer.progress + "%" : "";
    });
  });
  page.onClick("index-rebuild", function () {
    page.ask($("index-status"), "codeIndexEvent", { command: "recreate" }, function () { return "rebuilding"; });
  });

  page.askIntentRecognition = function () {
    page.request("TaskweaveAPIProxy", { api: "getChatIntentRecognition" }, function (answer) {
      if (answer && typeof answer.status === "boolean") $("intent").checked = answer.status;
    });
  };
  $("intent").addEventListener("change", function () {
    page.request("TaskweaveAPIProxy", { api: "setChatIntentRecognition", params: { status: this.checked } });
  });

  page.onClick("link-add", function () {
    var link = $("link-input").value.trim();
    if (!link) return;
    page.ask($("link-status"), "TaskweaveAPIProxy", { api: "generateLinkToUuid", params: { link: link } }, function (answer) {
      if (!answer || typeof answer.uuid !== "string") return "not recognised";
      page.addContext({ type: "URL", id: answer.uuid || link, name: answer.title || link });
      $("link-input").value = "";
      return "added";
    });
  });

  page.onClick("request-send", function () {
    var method = $("request-method").value;
    var request = { method: method, url: $("request-path").value, useBaseUrl: true,
                    authorization: $("request-auth").checked, headers: { "Content-Type": "application/json" } };
    if (method === "POST" || method === "PUT") request.body = { question: $("prompt").value };
    page.ask($("request-result"), "PassthroughRequest", request, function (answer) {
      if (!answer) return "no answer";
      if (answer.error) return "error: " + answer.error;
      return answer.status + " " + JSON.stringify(answer.data);
    });
  });
})();
