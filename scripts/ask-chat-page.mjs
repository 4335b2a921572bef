// Asks a question in the chat panel's page of a running TarvixService as a person would, through
// Qt WebEngine's remote debugging (the Chrome DevTools protocol; the service runs with
// QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:<port>): it waits until the page has started, picks the
// agent and the command, clicks into the question box, types the question and presses Enter, then
// waits until the answer has finished streaming (the page shows no message in progress any more)
// and prints the question and the answer as the page shows them, with what its Markdown rendered.
// With --press it then presses the answer's first button of that label (such as Accept below its
// code) with the mouse and waits until the page has posted its request.
//
//   node scripts/ask-chat-page.mjs --port P --question TEXT [--agent NAME] [--slash NAME] [--press LABEL]
//                                  [--timeout S]
//
// Exit status 0 once a finished answer is shown, 1 when none came within the time-out (default 60 s),
// 2 for a wrong command line. Node 20 has WebSocket behind --experimental-websocket.

const usage = "usage: node ask-chat-page.mjs --port P --question TEXT [--agent NAME] [--slash NAME] " +
  "[--press LABEL] [--timeout S]";

function parseArguments(argv) {
  const options = { agent: "", slash: "", press: "", timeout: 60 };
  for (let index = 0; index < argv.length; index += 2) {
    const name = argv[index];
    const value = argv[index + 1];
    if (!["--port", "--question", "--agent", "--slash", "--press", "--timeout"].includes(name) || value === undefined) {
      return null;
    }
    options[name.slice(2)] = value;
  }
  options.port = Number(options.port);
  options.timeout = Number(options.timeout);
  if (!Number.isInteger(options.port) || options.port <= 0 || options.port > 65535) return null;
  if (!options.question || !(options.timeout > 0)) return null;
  return options;
}

class Failure extends Error {}

const pause = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

// Polls `probe` every 100 ms until it gives something other than undefined or false.
async function waitFor(what, deadline, probe) {
  for (;;) {
    let value;
    try {
      value = await probe();
    } catch (error) {
      if (error instanceof Failure) throw error;
      value = undefined;
    }
    if (value !== undefined && value !== false) return value;
    if (Date.now() > deadline) throw new Failure(`timed out waiting for ${what}`);
    await pause(100);
  }
}

// The chat page among the debugging targets: the service's bundle serves it as index-light.html or
// index-dark.html under webview/.
async function findPage(port, deadline) {
  return waitFor("the chat page among the debugging targets", deadline, async () => {
    const response = await fetch(`http://127.0.0.1:${port}/json/list`);
    const targets = await response.json();
    const isChatPage = (url) => /\/webview\/index-(light|dark)\.html$/.test(url.split(/[?#]/)[0]);
    return targets.find((target) => target.type === "page" && isChatPage(target.url));
  });
}

// One DevTools session over the target's WebSocket.
class DevTools {
  static open(url) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url);
      socket.addEventListener("open", () => resolve(new DevTools(socket)));
      socket.addEventListener("error", () => reject(new Failure(`cannot connect to ${url}`)));
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    socket.addEventListener("message", (event) => {
      const message = JSON.parse(event.data);
      const waiting = this.pending.get(message.id);
      if (!waiting) return;
      this.pending.delete(message.id);
      if (message.error) waiting.reject(new Failure(`${waiting.method}: ${message.error.message}`));
      else waiting.resolve(message.result);
    });
    socket.addEventListener("close", () => {
      const closed = new Failure("the page's debugging link closed");
      for (const waiting of this.pending.values()) waiting.reject(closed);
      this.pending.clear();
    });
  }

  call(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { method, resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  // The value of an expression evaluated in the page; what it throws becomes a Failure.
  async evaluate(expression) {
    const options = { expression, returnByValue: true, awaitPromise: true };
    const result = await this.call("Runtime.evaluate", options);
    if (result.exceptionDetails) {
      const details = result.exceptionDetails;
      const description = (details.exception && details.exception.description) || details.text;
      throw new Failure(`the page threw: ${description}`);
    }
    return result.result.value;
  }

  close() {
    this.socket.close();
  }
}

// What the page shows of the conversation: each message's role, its text blocks and code blocks in
// order (inline code in backticks, a code block fenced), whether it is still in progress (the page's
// receiving state), and how its Markdown was rendered: the inline code and highlighted code blocks.
const readConversation = `Array.from(document.querySelectorAll("#history .message")).map((item) => {
  const body = item.querySelector(".body");
  const blocks = Array.from(body ? body.children : []).filter((child) => !child.classList.contains("code-actions"));
  return {
    role: item.classList.contains("user") ? "user" : "assistant",
    receiving: !!item.querySelector(".status"),
    text: blocks.map((block) => {
      if (block.tagName === "PRE") return "\`\`\`\\n" + block.textContent + "\\n\`\`\`";
      const copy = block.cloneNode(true);
      copy.querySelectorAll("code").forEach((code) => { code.textContent = "\`" + code.textContent + "\`"; });
      return copy.textContent;
    }).join("\\n"),
    inlineCode: body ? body.querySelectorAll(":not(pre) > code").length : 0,
    highlightedBlocks: body ? Array.from(body.querySelectorAll("pre > code")).filter((code) =>
      code.querySelector("span[class^='hljs-']")).length : 0,
    codeBlocks: body ? body.querySelectorAll("pre > code").length : 0
  };
})`;

// A mouse click in the middle of the element the expression gives, scrolled into view first.
async function clickAt(page, element) {
  const box = await page.evaluate(`(() => {
    const element = ${element};
    if (!element) return null;
    element.scrollIntoView({ block: "center" });
    const frame = element.getBoundingClientRect();
    return { x: frame.left + frame.width / 2, y: frame.top + frame.height / 2 };
  })()`);
  if (!box) throw new Failure(`the page shows no ${element}`);
  for (const type of ["mousePressed", "mouseReleased"]) {
    const click = { type, x: box.x, y: box.y, button: "left", clickCount: 1 };
    await page.call("Input.dispatchMouseEvent", click);
  }
}

// The last answer's first button labelled `label`, pressed; done once its request has gone out (the
// button's row says it is waiting for, or has, the app's answer).
async function press(page, label, deadline) {
  const button = `Array.from(document.querySelectorAll("#history .message.assistant")).slice(-1)
    .flatMap((item) => Array.from(item.querySelectorAll("button")))
    .find((button) => button.textContent === ${JSON.stringify(label)})`;
  await clickAt(page, button);
  await waitFor(`the page to send what ${label} asks`, deadline, () =>
    page.evaluate(`(() => { const button = ${button};
      const status = button && button.parentNode.querySelector(".action-status");
      return !button || (!!status && status.textContent !== ""); })()`));
  console.log(`=== pressed ${label} ===`);
}

async function ask(options) {
  const deadline = Date.now() + options.timeout * 1000;
  const target = await findPage(options.port, deadline);
  const page = await DevTools.open(target.webSocketDebuggerUrl);
  try {
    // Started: the app's bridge is there and it has answered the page's first request.
    await waitFor("the chat page to start", deadline, () =>
      page.evaluate(`!!window.chatPageTest && chatPageTest.shown().bridge &&
        chatPageTest.received().some((entry) => entry.kind === "reply")`),
    );
    const before = (await page.evaluate(readConversation)).length;

    for (const [id, value] of [["agent", options.agent], ["slash", options.slash]]) {
      const chosen = await page.evaluate(`(() => {
        const picker = document.getElementById(${JSON.stringify(id)});
        picker.value = ${JSON.stringify(value)};
        picker.dispatchEvent(new Event("change", { bubbles: true }));
        return picker.value === ${JSON.stringify(value)};
      })()`);
      if (!chosen) throw new Failure(`the page offers no ${id} "${value}"`);
    }

    // A click into the question box, the question typed, Enter.
    await clickAt(page, `document.getElementById("prompt")`);
    await page.call("Input.insertText", { text: options.question });
    const typed = await page.evaluate(`document.getElementById("prompt").value`);
    if (typed !== options.question) throw new Failure(`the question box holds "${typed}" after typing`);
    const enter = { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13 };
    await page.call("Input.dispatchKeyEvent", { type: "keyDown", text: "\r", ...enter });
    await page.call("Input.dispatchKeyEvent", { type: "keyUp", ...enter });
    await waitFor("the page to send the question", deadline, () =>
      page.evaluate(`document.getElementById("prompt").value === ""`),
    );

    // The answer after the question, once no message is in progress any more.
    const conversation = await waitFor("a finished answer", deadline, async () => {
      const shown = await page.evaluate(readConversation);
      const added = shown.slice(before);
      const question = added.findIndex((message) => message.role === "user");
      const answer = question < 0 ? undefined : added.slice(question + 1).find((m) => m.role === "assistant");
      if (!answer || !answer.text || shown.some((message) => message.receiving)) return undefined;
      return { question: added[question], answer };
    });
    // Two frames later the page has painted the finished answer.
    await page.evaluate(`new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() =>
      resolve(true))))`);

    console.log("=== the question as the page shows it ===");
    console.log(conversation.question.text);
    console.log("=== the answer as the page shows it ===");
    console.log(conversation.answer.text);
    const answer = conversation.answer;
    console.log(`=== rendered as Markdown: ${answer.inlineCode} inline code spans shown as code, ` +
      `${answer.highlightedBlocks} of ${answer.codeBlocks} code blocks highlighted ===`);
    console.log("=== the answer has finished streaming: the page shows no message in progress ===");
    if (options.press) await press(page, options.press, deadline);
  } finally {
    page.close();
  }
}

const options = parseArguments(process.argv.slice(2));
if (!options) {
  console.error(usage);
  process.exit(2);
}
if (typeof WebSocket === "undefined") {
  console.error("ask-chat-page: this Node.js has no WebSocket; run it with --experimental-websocket");
  process.exit(2);
}
try {
  await ask(options);
  process.exit(0);
} catch (error) {
  console.error(`ask-chat-page: ${error instanceof Failure ? error.message : error.stack}`);
  process.exit(1);
}
