// Message text as the page shows it: Markdown rendered by markdown-it with raw HTML off (what a
// message holds is text, so any tag in it is shown, never run), code blocks highlighted by
// highlight.js, and every link, web, mail, project path or "//command:" link, handed to the app
// with linkClickEvent, which decides what it opens; the page itself never navigates. Without the two
// libraries (a page copied without them) the text shows as paragraphs and fenced code blocks.
(function () {
  "use strict";

  var page = window.TarvixPage;
  var parser = null;
  if (window.markdownit) {
    parser = window.markdownit({ html: false, linkify: true, typographer: false });
    // Links stay as written, so that a project path reaches the app as the answer names it; the
    // renderer escapes them. Only links that would run something are refused.
    parser.normalizeLink = function (url) { return url; };
    parser.validateLink = function (url) { return !/^\s*(javascript|vbscript|data):/i.test(url); };
  }

  var commandLink = /\/\/command:[\w.]+/g;

  function linkAnchor(target, text) {
    var anchor = document.createElement("a");
    anchor.href = "#";
    anchor.textContent = text;
    anchor.setAttribute("data-link", target);
    return anchor;
  }

  // "//command:..." written as plain text becomes a link too (not inside code or another link).
  function linkCommands(root) {
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    var found = [];
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement && node.parentElement.closest("code, a, pre")) continue;
      commandLink.lastIndex = 0;
      if (commandLink.test(node.nodeValue)) found.push(node);
    }
    found.forEach(function (textNode) {
      var text = textNode.nodeValue;
      var fragment = document.createDocumentFragment();
      var last = 0;
      var match;
      commandLink.lastIndex = 0;
      while ((match = commandLink.exec(text)) !== null) {
        var target = match[0].replace(/\.+$/, "");  // a sentence's full stop is not part of it
        commandLink.lastIndex = match.index + target.length;
        if (match.index > last) fragment.appendChild(document.createTextNode(text.slice(last, match.index)));
        fragment.appendChild(linkAnchor(target, target));
        last = commandLink.lastIndex;
      }
      if (last < text.length) fragment.appendChild(document.createTextNode(text.slice(last)));
      textNode.parentNode.replaceChild(fragment, textNode);
    });
  }

  function highlight(code) {
    if (!window.hljs) return;
    var language = (/(?:^|\s)language-([\w+#-]+)/.exec(code.className) || [])[1];
    if (language && !window.hljs.getLanguage(language)) language = undefined;
    var text = code.textContent;
    var result = language ? window.hljs.highlight(text, { language: language, ignoreIllegals: true })
                          : window.hljs.highlightAuto(text);
    code.innerHTML = result.value;  // highlight.js escapes the text it wraps
    code.classList.add("hljs");
    if (result.language) code.setAttribute("data-language", result.language);
  }

  // The fallback: paragraphs and fenced code blocks, every piece a text node.
  function renderPlain(text, container) {
    container.classList.add("plain");
    var fence = /```([^\n`]*)\n([\s\S]*?)(?:\n```|$)/g;
    var last = 0;
    var match;
    function paragraph(piece) {
      if (!piece.trim()) return;
      var p = document.createElement("p");
      p.textContent = piece.replace(/^\n+|\n+$/g, "");
      container.appendChild(p);
    }
    while ((match = fence.exec(text)) !== null) {
      paragraph(text.slice(last, match.index));
      var pre = document.createElement("pre");
      var code = document.createElement("code");
      if (match[1].trim()) code.className = "language-" + match[1].trim();
      code.textContent = match[2];
      pre.appendChild(code);
      container.appendChild(pre);
      last = fence.lastIndex;
    }
    paragraph(text.slice(last));
    // Bare web and mail links become links in the fallback too.
    var walker = document.createTreeWalker(container, NodeFilter.SHOW_TEXT);
    var nodes = [];
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.parentElement.closest("pre")) nodes.push(node);
    }
    var web = /(https?:\/\/[^\s<>"')\]]+|mailto:[^\s<>"')\]]+)/g;
    nodes.forEach(function (textNode) {
      var value = textNode.nodeValue;
      if (!web.test(value)) return;
      web.lastIndex = 0;
      var fragment = document.createDocumentFragment();
      var end = 0;
      var found;
      while ((found = web.exec(value)) !== null) {
        var target = found[0].replace(/[.,;:!?]+$/, "");
        web.lastIndex = found.index + target.length;
        fragment.appendChild(document.createTextNode(value.slice(end, found.index)));
        fragment.appendChild(linkAnchor(target, target));
        end = web.lastIndex;
      }
      fragment.appendChild(document.createTextNode(value.slice(end)));
      textNode.parentNode.replaceChild(fragment, textNode);
    });
  }

  /// Fills `container` with `text` rendered; `codeBar(code text, language)` may give an element
  /// that goes below each code block. `plain` keeps the text's own lines (a question as typed).
  page.renderMarkdown = function (text, container, codeBar, plain) {
    if (parser && !plain) {
      container.innerHTML = parser.render(text);
    } else {
      renderPlain(text, container);
    }
    container.querySelectorAll("a").forEach(function (anchor) {
      if (!anchor.hasAttribute("data-link")) anchor.setAttribute("data-link", anchor.getAttribute("href") || "");
      anchor.setAttribute("href", "#");
    });
    linkCommands(container);
    container.querySelectorAll("pre > code").forEach(function (code) {
      var source = code.textContent.replace(/\n$/, "");
      code.textContent = source;
      highlight(code);
      var bar = codeBar ? codeBar(source, code.getAttribute("data-language") || "") : null;
      if (bar) code.parentNode.parentNode.insertBefore(bar, code.parentNode.nextSibling);
    });
  };

  // One listener for every link the page shows.
  document.addEventListener("click", function (event) {
    var anchor = event.target.closest && event.target.closest("a[data-link]");
    if (!anchor) return;
    event.preventDefault();
    page.request("linkClickEvent", anchor.getAttribute("data-link"));
  });
})();
