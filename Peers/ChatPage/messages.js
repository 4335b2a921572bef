// The conversation as the app pushes it: each message rendered from Markdown, its code blocks with
// the buttons the message's actions allow, and below an answer its own buttons: copy all,
// regenerate, like, dislike and a feedback form. Every button posts messageActionTriggerEvent with
// the message's page id.
(function () {
  "use strict";

  var page = window.TarvixPage;
  page.messages = [];

  // Buttons of a code block, by the action each one posts.
  var codeActions = [
    ["copy", "Copy"], ["accept", "Accept"], ["diff", "Diff"],
    ["insertIntoTerminal", "Insert into terminal"], ["newFile", "New file"]
  ];

  function contentText(message) {
    if (typeof message.content === "string") return message.content;
    return JSON.stringify(message.content);
  }

  function actionStatus(row) {
    var status = row.querySelector(".action-status");
    if (!status) {
      status = document.createElement("span");
      status.className = "action-status";
      row.appendChild(status);
    }
    return status;
  }

  // One action request; the row says "done" once the app answered (unknown actions never are).
  function act(message, row, name, content) {
    var data = { messageId: message.id, action: name };
    if (content !== undefined) data.content = content;
    page.ask(actionStatus(row), "messageActionTriggerEvent", data, function () { return name + ": done"; });
  }

  function feedbackForm(message, row) {
    var form = document.createElement("div");
    form.className = "feedback-form";
    var flags = [["incompleteContent", "Incomplete"], ["incorrectFormat", "Wrong format"],
                 ["irrelevantAnswer", "Off the point"], ["notHelpful", "Not helpful"]];
    var boxes = {};
    var line = document.createElement("div");
    line.className = "row";
    flags.forEach(function (flag) {
      var label = document.createElement("label");
      var box = document.createElement("input");
      box.type = "checkbox";
      box.name = flag[0];
      boxes[flag[0]] = box;
      label.appendChild(box);
      label.appendChild(document.createTextNode(" " + flag[1]));
      line.appendChild(label);
    });
    form.appendChild(line);
    var second = document.createElement("div");
    second.className = "row";
    var other = document.createElement("input");
    other.type = "text";
    other.name = "otherFeedback";
    other.placeholder = "What else?";
    second.appendChild(other);
    second.appendChild(page.button("Send feedback", function () {
      var userFeedback = {};
      flags.forEach(function (flag) { userFeedback[flag[0]] = boxes[flag[0]].checked; });
      if (other.value.trim()) userFeedback.otherFeedback = other.value.trim();
      act(message, row, "feedback", { userFeedback: userFeedback });
      form.remove();
    }, "feedback-send"));
    form.appendChild(second);
    return form;
  }

  function answerActions(message, actions, item) {
    var row = document.createElement("div");
    row.className = "actions";
    if (actions.indexOf("copyAll") >= 0) {
      row.appendChild(page.button("Copy all", function () { act(message, row, "copyAll", message.id); }, "copy-all"));
    }
    if (actions.indexOf("regenerate") >= 0) {
      row.appendChild(page.button("Regenerate", function () { act(message, row, "regenerate"); }, "regenerate"));
    }
    if (actions.indexOf("feedback") >= 0) {
      row.appendChild(page.button("👍", function () { act(message, row, "feedback", { isLike: "true" }); }, "like"));
      row.appendChild(page.button("👎", function () { act(message, row, "feedback", { isLike: "false" }); }, "dislike"));
      row.appendChild(page.button("Feedback…", function () {
        if (!item.querySelector(".feedback-form")) item.appendChild(feedbackForm(message, row));
      }, "feedback-open"));
    }
    return row;
  }

  function renderMessage(message) {
    var item = document.createElement("section");
    var isUser = message.role === "user";
    item.className = "message " + (isUser ? "user" : "assistant");
    item.setAttribute("data-id", String(message.id));
    var role = document.createElement("div");
    role.className = "role";
    role.textContent = isUser ? "You" : message.agent && message.agent !== "Tarvix" && message.agent !== "Taskweave"
      ? "Tarvix · " + message.agent : "Tarvix";
    item.appendChild(role);
    var actions = Array.isArray(message.actions) ? message.actions : [];
    var body = document.createElement("div");
    body.className = "body";
    item.appendChild(body);
    page.renderMarkdown(contentText(message), body, isUser ? null : function (code) {
      var bar = document.createElement("div");
      bar.className = "code-actions";
      codeActions.forEach(function (entry) {
        if (actions.indexOf(entry[0]) < 0) return;
        bar.appendChild(page.button(entry[1], function () { act(message, bar, entry[0], code); }, "code-" + entry[0]));
      });
      return bar.childNodes.length ? bar : null;
    }, isUser);
    if (message.status === "inProgress" && !isUser) {
      var status = document.createElement("div");
      status.className = "status";
      status.textContent = "…";
      item.appendChild(status);
    } else if ((message.status === "failed" || message.status === "canceled") && !isUser) {
      var ended = document.createElement("div");
      ended.className = "ended muted";
      ended.textContent = message.status === "failed" ? "The answer failed." : "Stopped.";
      item.appendChild(ended);
    }
    if (!isUser) item.appendChild(answerActions(message, actions, item));
    return item;
  }

  page.renderMessages = function (messages) {
    if (!Array.isArray(messages)) messages = [];
    page.messages = messages;
    var history = page.element("history");
    var atEnd = history.scrollTop + history.clientHeight >= history.scrollHeight - 20;
    while (history.firstChild) history.removeChild(history.firstChild);
    messages.forEach(function (message) { history.appendChild(renderMessage(message)); });
    if (atEnd || messages.length <= 2) history.scrollTop = history.scrollHeight;
  };

  // What a message shows, for tests and the demo: its text blocks (not its code blocks) joined by
  // blank lines, its code blocks, and its links.
  page.describeMessage = function (item) {
    var body = item.querySelector(".body");
    var blocks = body ? Array.prototype.filter.call(body.children, function (child) {
      return child.tagName !== "PRE" && !child.classList.contains("code-actions");
    }) : [];
    return {
      id: Number(item.getAttribute("data-id")),
      role: item.classList.contains("user") ? "user" : "assistant",
      text: blocks.map(function (block) { return block.textContent.replace(/\n+$/, ""); }).join("\n\n"),
      code: Array.prototype.map.call(item.querySelectorAll(".body pre code"), function (code) { return code.textContent; }),
      inlineCode: Array.prototype.map.call(item.querySelectorAll(".body :not(pre) > code"), function (code) { return code.textContent; }),
      highlighted: item.querySelectorAll(".body pre code span[class^='hljs-']").length,
      links: Array.prototype.map.call(item.querySelectorAll(".body a"), function (a) { return a.getAttribute("data-link"); })
    };
  };

  page.onPush("messagesRefreshEvent", page.renderMessages);
})();
