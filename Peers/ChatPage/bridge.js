// The page's end of the app's bridge: requests posted to "xcodeHandler" with an id of the page's own,
// replies matched back to them by id, and pushes handed to the parts of the page that listen for
// them. Several requests are never answered, by design or because the app has nothing to say; a
// request therefore never blocks anything: its control says it is waiting and stays usable.
(function () {
  "use strict";

  var page = (window.TarvixPage = window.TarvixPage || {});
  var nextId = 1;
  var waiting = {};  // id -> callback of a request
  var listeners = {};  // push event -> callbacks
  page.received = [];  // every envelope the app sent, in order

  function handler() {
    return window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.xcodeHandler;
  }

  page.hasBridge = function () {
    return !!handler();
  };

  page.post = function (message) {
    var found = handler();
    if (found) found.postMessage(message);
  };

  /// Posts `event` with `data` (left out when undefined); `onReply` gets the reply's data if one comes.
  page.request = function (event, data, onReply) {
    var id = nextId++;
    if (onReply) waiting[id] = onReply;
    var message = { event: event, id: id };
    if (data !== undefined) message.data = data;
    page.post(message);
    return id;
  };

  page.nextRequestId = function () {
    return nextId;
  };

  page.onPush = function (event, callback) {
    (listeners[event] = listeners[event] || []).push(callback);
  };

  // A control's request: its status element says "waiting…" until the answer, which `show` turns
  // into what the element then says. A request that is never answered leaves "waiting…" behind.
  page.ask = function (status, event, data, show) {
    if (status) status.textContent = "waiting…";
    return page.request(event, data, function (value) {
      var text = show(value);
      if (status && typeof text === "string") status.textContent = text;
    });
  };

  // Pushes from the app: {"data": {"event", "data"}}.
  window.executeJSFunction = function (envelope) {
    page.received.push({ kind: "push", envelope: envelope });
    var data = envelope && envelope.data;
    if (!data) return;
    (listeners[data.event] || []).forEach(function (callback) {
      callback(data.data);
    });
  };

  // Replies: {"data": {"event", "id", "data"}}; each goes to the request with that id, once.
  window.executeXcodeCallbackFunction = function (envelope) {
    page.received.push({ kind: "reply", envelope: envelope });
    var data = envelope && envelope.data;
    if (!data) return;
    var callback = waiting[data.id];
    delete waiting[data.id];
    if (callback) callback(data.data);
  };

  // Helpers the other parts share.
  page.element = function (id) {
    return document.getElementById(id);
  };

  page.button = function (label, onClick, className) {
    var element = document.createElement("button");
    element.type = "button";
    element.textContent = label;
    if (className) element.className = className;
    element.addEventListener("click", onClick);
    return element;
  };

  page.onClick = function (id, onClick) {
    page.element(id).addEventListener("click", function (event) {
      event.preventDefault();
      onClick(event);
    });
  };

  page.baseName = function (path) {
    var parts = String(path).split("/").filter(function (part) { return part !== ""; });
    return parts.length ? parts[parts.length - 1] : String(path);
  };
})();
