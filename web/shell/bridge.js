// The page's one road to the native side: commands, events and file URLs over one WebSocket.
//
// The socket is opened at first use and reopened by itself when it drops. Calls
// made while it is closed wait in a queue and leave when it opens; calls already
// sent when it drops are rejected at once, because their answers can no longer come.

import { encodePathComponent } from './path_url.js';

/** @typedef {import('./types.js').LumoraEvent} LumoraEvent */
/** @typedef {import('./types.js').EventCallback} EventCallback */
/** @typedef {import('./types.js').UnlistenFn} UnlistenFn */

/** The rejection text of every call that was on its way when the socket dropped. */
export const CONNECTION_LOST = 'connection to Lumora lost';

const LISTEN_CMD = 'plugin:event|listen';
// The dialog commands the page answers itself when no native window shows it.
const PAGE_DIALOG_CMDS = new Set(['plugin:dialog|open', 'plugin:dialog|save', 'plugin:dialog|message']);
const UNLISTEN_CMD = 'plugin:event|unlisten';
const RECONNECT_FIRST_MS = 100;
const RECONNECT_MAX_MS = 2000;

/** @type {WebSocket | null} */
let socket = null;
let socketOpen = false;
let reconnectDelay = RECONNECT_FIRST_MS;
/** @type {ReturnType<typeof setTimeout> | null} */
let reconnectTimer = null;
let nextId = 1;

/**
 * Frames waiting for the socket to open, in call order. `sent` runs once the
 * frame is handed to the socket (emits resolve there, invokes start waiting).
 * @type {{ frame: string | Uint8Array, sent: () => void }[]}
 */
const outbox = [];
/** Calls sent and not answered yet, by id. @type {Map<number, {resolve: (v: unknown) => void, reject: (e: unknown) => void}>} */
const inFlight = new Map();
/** Waiters of `connect()`, resolved at the next open. @type {(() => void)[]} */
const openWaiters = [];

/**
 * One server subscription per event name, shared by all JS listeners of that name.
 * state: "idle" (the server does not know it), "subscribing" (the listen call is
 * queued or sent), "active" (the server answered with `eventId`).
 * @typedef {{ cb: EventCallback }} Entry
 * @typedef {{
 *   name: string,
 *   entries: Set<Entry>,
 *   state: 'idle' | 'subscribing' | 'active',
 *   eventId: number | null,
 *   attempt: number,
 *   waiters: { entry: Entry, resolve: () => void, reject: (e: unknown) => void }[],
 * }} Subscription
 */
/** @type {Map<string, Subscription>} */
const subscriptions = new Map();

function socketUrl() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  return scheme + location.host + '/ipc';
}

function ensureSocket() {
  if (socket || reconnectTimer) return;
  openSocket();
}

function openSocket() {
  reconnectTimer = null;
  const ws = new WebSocket(socketUrl());
  ws.binaryType = 'arraybuffer';
  socket = ws;
  ws.addEventListener('open', () => onOpen(ws));
  ws.addEventListener('message', (ev) => onMessage(ev.data));
  // 'error' is always followed by 'close', so only 'close' is handled.
  ws.addEventListener('close', () => onClose(ws));
}

/** @param {WebSocket} ws */
function onOpen(ws) {
  if (ws !== socket) return;
  socketOpen = true;
  reconnectDelay = RECONNECT_FIRST_MS;
  // Subscriptions go out before the queued calls, so events those calls cause are not missed.
  const queued = outbox.splice(0);
  for (const sub of subscriptions.values()) {
    if (sub.state === 'idle' && sub.entries.size > 0) subscribe(sub);
  }
  outbox.push(...queued);
  flushOutbox();
  for (const resolve of openWaiters.splice(0)) resolve();
}

/** @param {WebSocket} ws */
function onClose(ws) {
  if (ws !== socket) return;
  socket = null;
  socketOpen = false;
  // The native side forgets a socket's subscriptions with the socket.
  for (const sub of subscriptions.values()) {
    if (sub.state === 'active') {
      sub.state = 'idle';
      sub.eventId = null;
    }
  }
  const lost = [...inFlight.values()];
  inFlight.clear();
  for (const call of lost) call.reject(CONNECTION_LOST);
  reconnectTimer = setTimeout(openSocket, reconnectDelay);
  reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
}

function flushOutbox() {
  while (socketOpen && socket && outbox.length > 0) {
    const { frame, sent } = outbox[0];
    outbox.shift();
    socket.send(frame);
    sent();
  }
}

/**
 * @param {string | Uint8Array} frame
 * @param {() => void} sent
 */
function send(frame, sent) {
  ensureSocket();
  if (socketOpen && socket && outbox.length === 0) {
    socket.send(frame);
    sent();
  } else {
    outbox.push({ frame, sent });
  }
}

/** @param {unknown} data */
function onMessage(data) {
  if (typeof data !== 'string') return; // the native side sends only text frames
  let msg;
  try {
    msg = JSON.parse(data);
  } catch (err) {
    console.error('[bridge] unreadable message from Lumora:', err);
    return;
  }
  if (msg === null || typeof msg !== 'object') return;
  if (typeof msg.id === 'number') {
    const call = inFlight.get(msg.id);
    if (!call) return;
    inFlight.delete(msg.id);
    if (Object.hasOwn(msg, 'ok')) call.resolve(msg.ok);
    else if (Object.hasOwn(msg, 'packed')) settlePacked(call, msg.packed);
    else call.reject(msg.err);
  } else if (typeof msg.event === 'string') {
    deliver(msg.event, msg.payload);
  }
}

/**
 * Resolves a call with the value of its packed answer, or rejects it when the form is unreadable.
 * @param {{resolve: (v: unknown) => void, reject: (e: unknown) => void}} call
 * @param {unknown} form
 */
function settlePacked(call, form) {
  let value;
  try {
    value = unpackRecords(form);
  } catch (err) {
    console.error('[bridge] unreadable packed answer from Lumora:', err);
    call.reject(`unreadable answer: ${err instanceof Error ? err.message : String(err)}`);
    return;
  }
  call.resolve(value);
}

/**
 * The value of a packed answer. Every call asks for one (`packed: true`), and the native side
 * packs the few answers that are long lists of records of one shape: the list has `count`
 * objects with the same `keys` in the same order, whose fields follow one another in `values`,
 * each written as its letter in `codes` says: "v" one value as it stands; "p" a text as the
 * index of its prefix in `prefixes` and its rest; "n" one value, 0 standing for the rest of the
 * record's first "p" text; "l" a list of texts, their number and then each as "p" writes it.
 * Throws on a form that does not read so.
 * @param {unknown} form
 * @returns {Record<string, unknown>[]}
 */
export function unpackRecords(form) {
  const rec = form && typeof form === 'object' ? /** @type {Record<string, unknown>} */ (form) : {};
  const { keys, codes, count, prefixes, values } = rec;
  if (!Array.isArray(keys) || typeof codes !== 'string' || codes.length !== keys.length || !Array.isArray(prefixes) ||
      !Array.isArray(values) || !Number.isSafeInteger(count) || /** @type {number} */ (count) < 0) {
    throw new Error('not a packed list');
  }
  const n = /** @type {number} */ (count);
  const width = keys.length;
  // Every record takes at least one value: a count the values cannot hold is refused at once.
  if (n > 0 && (width === 0 || n > values.length)) throw new Error(`${n} records in ${values.length} values`);
  const out = new Array(n);
  let at = 0;
  const text = () => {
    const index = values[at];
    const prefix = typeof index === 'number' ? prefixes[index] : undefined;
    const rest = values[at + 1];
    at += 2;
    if (typeof prefix !== 'string' || typeof rest !== 'string') throw new Error(`no text at ${at - 2}`);
    return prefix + rest;
  };
  for (let i = 0; i < n; i++) {
    /** @type {Record<string, unknown>} */
    const record = {};
    /** @type {string | null} */
    let firstRest = null;
    for (let k = 0; k < width; k++) {
      const code = codes.charCodeAt(k);
      if (code === 118 /* v */) {
        record[keys[k]] = values[at++];
      } else if (code === 112 /* p */) {
        const rest = values[at + 1];
        record[keys[k]] = text();
        if (firstRest === null) firstRest = /** @type {string} */ (rest);
      } else if (code === 110 /* n */) {
        const value = values[at++];
        if (value === 0 && firstRest === null) throw new Error(`no text to repeat at ${at - 1}`);
        record[keys[k]] = value === 0 ? firstRest : value;
      } else if (code === 108 /* l */) {
        const length = values[at++];
        if (!Number.isSafeInteger(length) || length < 0) throw new Error(`no list length at ${at - 1}`);
        const list = new Array(length);
        for (let j = 0; j < length; j++) list[j] = text();
        record[keys[k]] = list;
      } else {
        throw new Error(`unknown code ${codes[k]}`);
      }
    }
    out[i] = record;
  }
  if (at !== values.length) throw new Error(`${values.length - at} values left over`);
  return out;
}

/**
 * @param {string} name
 * @param {unknown} payload
 */
function deliver(name, payload) {
  const sub = subscriptions.get(name);
  if (!sub) return;
  /** @type {LumoraEvent} */
  const event = { event: name, id: sub.eventId ?? -1, payload };
  // A snapshot: listeners may add or remove listeners while running.
  for (const entry of [...sub.entries]) {
    if (!sub.entries.has(entry)) continue;
    try {
      const result = entry.cb(event);
      // An async listener fails through its promise, not by throwing.
      if (result instanceof Promise) result.catch((err) => reportListenerError(name, err));
    } catch (err) {
      reportListenerError(name, err);
    }
  }
}

/**
 * @param {string} name
 * @param {unknown} err
 */
function reportListenerError(name, err) {
  console.error(`[bridge] listener of "${name}" failed:`, err);
}

/** @param {unknown} value */
function isBytes(value) {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

/**
 * A binary frame: 4-byte big-endian header length, the UTF-8 JSON header, the raw body.
 * @param {object} header
 * @param {ArrayBuffer | ArrayBufferView} body
 */
function binaryFrame(header, body) {
  const head = new TextEncoder().encode(JSON.stringify(header));
  const bytes =
    body instanceof ArrayBuffer
      ? new Uint8Array(body)
      : new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  const frame = new Uint8Array(4 + head.length + bytes.length);
  new DataView(frame.buffer).setUint32(0, head.length, false);
  frame.set(head, 4);
  frame.set(bytes, 4 + head.length);
  return frame;
}

/**
 * Draws the dialog commands in the page when no window of Lumora's own shows it. Set once at
 * start-up; the bridge knows no dialog itself.
 * @type {((cmd: string, args: object) => Promise<any>) | null}
 */
let pageDialogHandler = null;

/**
 * Sets what answers the dialog commands in browser mode.
 * @param {(cmd: string, args: object) => Promise<any>} handler
 */
export function setPageDialogHandler(handler) {
  pageDialogHandler = typeof handler === 'function' ? handler : null;
}

/**
 * True when the page is shown by Lumora's own window. The window marks its pages before
 * their scripts run (a read-only `__LUMORA_NATIVE_WINDOW__`); a page in any browser has no
 * such mark, and its dialogs are drawn by the page itself.
 */
export function inNativeWindow() {
  return /** @type {any} */ (globalThis).__LUMORA_NATIVE_WINDOW__ === true;
}

/**
 * Calls a native command. Resolves with its value; rejects with its error text
 * exactly as the native side wrote it, or with CONNECTION_LOST.
 * @param {string} cmd
 * @param {Record<string, unknown> | ArrayBuffer | ArrayBufferView} [args] an object, or raw bytes
 * @returns {Promise<any>}
 */
export function invoke(cmd, args) {
  if (typeof cmd !== 'string') {
    return Promise.reject(new TypeError('invoke: the command name must be a string'));
  }
  if (PAGE_DIALOG_CMDS.has(cmd) && !inNativeWindow()) {
    if (!pageDialogHandler) return Promise.reject(new Error(`invoke ${cmd}: no page dialog is set up`));
    return pageDialogHandler(cmd, args ?? {});
  }
  const bytes = isBytes(args);
  if (!bytes && args != null && (typeof args !== 'object' || Array.isArray(args))) {
    return Promise.reject(new TypeError(`invoke ${cmd}: the arguments must be an object or bytes`));
  }
  const id = nextId++;
  let frame;
  try {
    frame = bytes
      ? binaryFrame({ id, cmd }, /** @type {ArrayBuffer | ArrayBufferView} */ (args))
      : JSON.stringify({ id, cmd, args: args ?? {}, packed: true });
  } catch (err) {
    // A cyclic or BigInt argument: the caller's mistake, reported to the caller.
    return Promise.reject(err);
  }
  return new Promise((resolve, reject) => {
    send(frame, () => inFlight.set(id, { resolve, reject }));
  });
}

/**
 * Sends an event to the native side, which hands it to its own listeners and to
 * every page that listens to it (this one included). Resolves once sent.
 * @param {string} name
 * @param {unknown} [payload]
 * @returns {Promise<void>}
 */
export function emit(name, payload) {
  if (typeof name !== 'string') {
    return Promise.reject(new TypeError('emit: the event name must be a string'));
  }
  let frame;
  try {
    frame = JSON.stringify({ emit: name, payload: payload ?? null });
  } catch (err) {
    return Promise.reject(err);
  }
  return new Promise((resolve) => send(frame, () => resolve()));
}

/** @param {Subscription} sub */
function subscribe(sub) {
  sub.state = 'subscribing';
  const attempt = ++sub.attempt;
  invoke(LISTEN_CMD, { event: sub.name }).then(
    (eventId) => {
      if (subscriptions.get(sub.name) !== sub) {
        // Every listener left while the server was subscribing.
        sendUnlisten(sub.name, eventId);
        return;
      }
      if (attempt !== sub.attempt) return;
      sub.state = 'active';
      sub.eventId = eventId;
      for (const waiter of sub.waiters.splice(0)) waiter.resolve();
    },
    (err) => {
      if (attempt !== sub.attempt || subscriptions.get(sub.name) !== sub) return;
      sub.state = 'idle';
      // A drop is not the listeners' failure: the next open subscribes again.
      if (err === CONNECTION_LOST) return;
      if (sub.waiters.length === 0) {
        console.error(`[bridge] subscribing to "${sub.name}" again failed:`, err);
        return;
      }
      // The listeners that were waiting for this answer never start.
      for (const waiter of sub.waiters.splice(0)) {
        sub.entries.delete(waiter.entry);
        waiter.reject(err);
      }
      if (sub.entries.size === 0) subscriptions.delete(sub.name);
    },
  );
}

/**
 * @param {string} name
 * @param {unknown} eventId
 */
function sendUnlisten(name, eventId) {
  // Only a live socket holds the subscription; after a drop there is nothing to undo.
  if (!socketOpen) return Promise.resolve();
  return invoke(UNLISTEN_CMD, { event: name, eventId }).then(
    () => undefined,
    (err) => {
      if (err !== CONNECTION_LOST) console.error(`[bridge] unsubscribing from "${name}" failed:`, err);
    },
  );
}

/**
 * @param {Subscription} sub
 * @param {Entry} entry
 * @returns {Promise<void>}
 */
function removeEntry(sub, entry) {
  if (!sub.entries.delete(entry)) return Promise.resolve();
  sub.waiters = sub.waiters.filter((w) => w.entry !== entry);
  if (sub.entries.size > 0 || subscriptions.get(sub.name) !== sub) return Promise.resolve();
  subscriptions.delete(sub.name);
  // A pending listen call finds the subscription gone and undoes itself.
  if (sub.state === 'active') return sendUnlisten(sub.name, sub.eventId);
  return Promise.resolve();
}

/**
 * @param {string} name
 * @param {EventCallback} cb
 * @returns {{ sub: Subscription, entry: Entry, ready: Promise<void> }}
 */
function addEntry(name, cb) {
  let sub = subscriptions.get(name);
  if (!sub) {
    sub = { name, entries: new Set(), state: 'idle', eventId: null, attempt: 0, waiters: [] };
    subscriptions.set(name, sub);
  }
  const entry = { cb };
  sub.entries.add(entry);
  const current = sub;
  const ready =
    sub.state === 'active'
      ? Promise.resolve()
      : new Promise((resolve, reject) => current.waiters.push({ entry, resolve, reject }));
  if (sub.state === 'idle') subscribe(sub);
  else ensureSocket();
  return { sub, entry, ready };
}

/**
 * @param {string} name
 * @param {unknown} cb
 */
function checkListenArgs(name, cb) {
  if (typeof name !== 'string') return new TypeError('listen: the event name must be a string');
  if (typeof cb !== 'function') return new TypeError(`listen ${name}: the callback must be a function`);
  return null;
}

/**
 * Calls `cb` with every event `name` from the native side. Resolves, once the
 * native side has subscribed, with the function that stops listening; rejects
 * with the native side's error text when it refuses the subscription.
 * @param {string} name
 * @param {EventCallback} cb
 * @returns {Promise<UnlistenFn>}
 */
export function listen(name, cb) {
  const bad = checkListenArgs(name, cb);
  if (bad) return Promise.reject(bad);
  const { sub, entry, ready } = addEntry(name, cb);
  return ready.then(() => () => removeEntry(sub, entry));
}

/**
 * Like `listen`, but `cb` runs for the first event only and the listener then removes itself.
 * @param {string} name
 * @param {EventCallback} cb
 * @returns {Promise<UnlistenFn>}
 */
export function once(name, cb) {
  const bad = checkListenArgs(name, cb);
  if (bad) return Promise.reject(bad);
  let fired = false;
  const handle = addEntry(name, (event) => {
    // Two events can arrive before the server has dropped the subscription.
    if (fired) return undefined;
    fired = true;
    void removeEntry(handle.sub, handle.entry);
    return cb(event);
  });
  return handle.ready.then(() => () => removeEntry(handle.sub, handle.entry));
}

/**
 * Opens the socket now rather than at the first call. Resolves when it is open
 * (it keeps retrying, so it does not reject).
 * @returns {Promise<void>}
 */
export function connect() {
  ensureSocket();
  if (socketOpen) return Promise.resolve();
  return new Promise((resolve) => openWaiters.push(resolve));
}

/**
 * The page-usable URL of a local file, served by the native side; a byte of the name that is no
 * UTF-8 reaches the server as that byte.
 * @param {string} path
 * @returns {string}
 */
export function convertFileSrc(path) {
  return location.origin + '/asset?path=' + encodePathComponent(path);
}
