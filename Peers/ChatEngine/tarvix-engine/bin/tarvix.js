// The stand-in chat engine: JSON-RPC 2.0 in Content-Length framing on standard input and output.
// It answers "initialize", asks the app for USER_DETAIL after "initialized" and then reports
// TARVIX_PLUS_INITIALIZED; it answers TARVIX_PLUS_WEBVIEW_INIT_DATA with its plug-in list, and a
// TARVIX_PLUS_CHAT_QUERY as its plug-in would: an answer about the question and the editor's file and
// selection, streamed as TARVIX_PLUS_DRAW_CHAT_UPDATE pieces, one at a time, each carrying the answer
// so far, followed by TARVIX_PLUS_DRAW_CHAT_FINISH. See ../../README.md for the script that changes
// its behaviour. Node's standard library only.
import { appendFileSync, readFileSync } from 'node:fs';

const script = process.env.TARVIX_CHAT_ENGINE_SCRIPT
  ? JSON.parse(readFileSync(process.env.TARVIX_CHAT_ENGINE_SCRIPT, 'utf8'))
  : {};
const logFile = process.env.TARVIX_CHAT_ENGINE_LOG;
const rules = script.rules ?? [];

function log(entry) {
  if (logFile) appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

function write(message) {
  const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', ...message }), 'utf8');
  process.stdout.write(`Content-Length: ${body.length}\r\n\r\n`);
  process.stdout.write(body);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let nextId = 1;
const waiting = new Map();

// A request to the app; resolves with its answer, or never for a request the app leaves open.
function ask(method, params) {
  const id = `engine-${nextId++}`;
  write({ id, method, params });
  return new Promise((resolve) => waiting.set(id, resolve));
}

function ruleFor(method) {
  const index = rules.findIndex((rule) => rule.method === method);
  if (index < 0) return undefined;
  const rule = rules[index];
  if (rule.once) rules.splice(index, 1);
  return rule;
}

function plugins() {
  return [[
    [{ name: 'echo', icon: './icon.png', description: 'Answers about the question and the open file.' }],
    [{ id: 'echo-chat', owner: { name: 'echo', icon: 'icon.png' } }],
  ]];
}

// The plug-in's answer in Markdown, one block at a time: what it was asked, and the file the editor
// shows with its selection. Each update carries the answer so far, as a plug-in sends it.
function answerBlocks(params) {
  const context = params.context ?? {};
  const blocks = [`**${params.pluginName || 'echo'}** read your question: “${params.query ?? ''}”`];
  if (context.activeFileName) {
    const language = context.activeFileLanguage ? ` (${context.activeFileLanguage})` : '';
    blocks.push(`You are looking at \`${context.activeFileName}\`${language}.`);
  } else {
    blocks.push('No file is open in the editor.');
  }
  if (context.selectedCode) {
    blocks.push(`The selection:\n\n\`\`\`${context.activeFileLanguage ?? ''}\n${context.selectedCode}\n\`\`\``);
  }
  return blocks;
}

function pieces(params) {
  if (script.pieces) return script.pieces;
  const blocks = answerBlocks(params);
  return blocks.map((_, index) => blocks.slice(0, index + 1).join('\n\n'));
}

async function streamAnswer(params) {
  const messageId = params.messageId;
  const capabilityName = params.capability;
  if (script.askPermission) {
    const answer = await ask('REQUEST_PERMISSION', script.askPermission);
    log({ permissionAnswer: answer });
  }
  let taskId = 1;
  for (const content of pieces(params)) {
    if (script.pieceDelayMs) await sleep(script.pieceDelayMs);
    const answer = await ask('TARVIX_PLUS_DRAW_CHAT_UPDATE',
      { taskId: taskId++, messageId, chunk: { command: 'append', content }, capabilityName });
    log({ updateAnswer: answer });
  }
  if (script.failWith !== undefined) {
    await ask('TARVIX_PLUS_DRAW_CHAT_FAIL',
      { messageId, taskId, chunk: { command: 'fail', content: script.failWith }, capabilityName });
  } else if (script.finishWithoutId) {
    await ask('TARVIX_PLUS_DRAW_CHAT_FINISH', {});
  } else {
    await ask('TARVIX_PLUS_DRAW_CHAT_FINISH', { messageId });
  }
}

async function becomeReady() {
  const detail = await ask('USER_DETAIL', {});
  log({ userDetail: detail });
  if (script.neverReady) return;
  for (const raw of script.raw ?? []) process.stdout.write(Buffer.from(raw, 'base64'));
  if (script.oversizedBytes) {  // one whole message of that many bytes, far above any limit
    process.stdout.write(`Content-Length: ${script.oversizedBytes}\r\n\r\n`);
    process.stdout.write(Buffer.alloc(script.oversizedBytes, 0x20));
  }
  for (const message of script.send ?? []) write(message);
  ask('TARVIX_PLUS_INITIALIZED', {});
}

function resultFor(method, params) {
  switch (method) {
    case 'initialize': return { capabilities: { textDocumentSync: 0 }, serverInfo: { name: 'tarvix-engine' } };
    case 'TARVIX_PLUS_WEBVIEW_INIT_DATA': return { status: 'success', payload: plugins() };
    case 'TARVIX_PLUS_CHAT_QUERY': return { status: 'success', payload: 'accepted' };
    case 'shutdown': return null;
    default: return undefined;
  }
}

async function handle(message) {
  log(message);
  if (message.method === undefined) {  // an answer to one of ours
    const resolve = waiting.get(message.id);
    waiting.delete(message.id);
    if (resolve) resolve(message.error ? { error: message.error } : { result: message.result });
    return;
  }
  const rule = ruleFor(message.method) ?? {};
  if (rule.delayMs) await sleep(rule.delayMs);
  if (rule.exit !== undefined) process.exit(rule.exit);
  if (message.id === undefined) {
    if (message.method === 'initialized') becomeReady();
    if (message.method === 'exit') process.exit(0);
    return;
  }
  if (rule.noReply) return;
  if (rule.rawBytes !== undefined) {  // these bytes as they are, in place of the answer; it goes on
    process.stdout.write(rule.rawBytes);
    return;
  }
  if (rule.error) {
    write({ id: message.id, error: rule.error });
    return;
  }
  const result = rule.result !== undefined ? rule.result : resultFor(message.method, message.params);
  if (result === undefined) {
    write({ id: message.id, error: { code: -32601, message: `Unknown method ${message.method}` } });
    return;
  }
  write({ id: message.id, result });
  if (message.method === 'TARVIX_PLUS_CHAT_QUERY') streamAnswer(message.params ?? {});
}

let buffer = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (;;) {
    const end = buffer.indexOf('\r\n\r\n');
    if (end < 0) return;
    const match = /content-length:\s*(\d+)/i.exec(buffer.subarray(0, end).toString('latin1'));
    if (!match) {  // not a header: skip it
      buffer = buffer.subarray(end + 4);
      continue;
    }
    const length = Number(match[1]);
    if (buffer.length < end + 4 + length) return;
    const body = buffer.subarray(end + 4, end + 4 + length).toString('utf8');
    buffer = buffer.subarray(end + 4 + length);
    let message;
    try {
      message = JSON.parse(body);
    } catch {
      log({ unreadable: body });
      continue;
    }
    handle(message);
  }
});
process.stdin.on('end', () => process.exit(0));
