// Request slots and shared requests of the timeline cells.
//
// A slot bounds how many generating requests wait on the native side at once, one counter
// per kind (videos, everything else) with a first-in-first-out line. Requests of the same
// path and size share one native call.
import { invoke } from '../shell/index.js';
import { isLinux } from '../common/platform.js';

const VIDEO_EXTENSIONS = new Set(['mp4', 'mov', 'webm', 'm4v']);
const FIRST_SECONDS_MS = 3000;

/** @typedef {'image' | 'video'} SlotKind */

/** The file is a video by its lower-cased extension. @param {string} path */
export function isVideoPath(path) {
  const name = String(path ?? '').split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot > 0 && VIDEO_EXTENSIONS.has(name.slice(dot + 1).toLowerCase());
}

/** @param {string} path @returns {SlotKind} */
export function slotKindOf(path) {
  return isVideoPath(path) ? 'video' : 'image';
}

let boundAt = Number.NEGATIVE_INFINITY;
let scrolling = false;

/** @type {Record<SlotKind, {active: number, waiting: ((release: () => void) => void)[]}>} */
const slots = { image: { active: 0, waiting: [] }, video: { active: 0, waiting: [] } };

/** The limit of a kind at this moment. @param {SlotKind} kind */
export function slotLimit(kind) {
  if (kind === 'video') return isLinux() ? 2 : 3;
  if (performance.now() - boundAt < FIRST_SECONDS_MS) return 16;
  return scrolling ? 14 : 12;
}

/** @param {SlotKind} kind */
function pump(kind) {
  const s = slots[kind];
  while (s.waiting.length > 0 && s.active < slotLimit(kind)) {
    s.active += 1;
    const grant = /** @type {(release: () => void) => void} */ (s.waiting.shift());
    grant(releaser(kind));
  }
}

/** A release function that gives the slot back once, however often it is called. @param {SlotKind} kind */
function releaser(kind) {
  let done = false;
  return () => {
    if (done) return;
    done = true;
    slots[kind].active -= 1;
    pump(kind);
  };
}

/**
 * Waits for a slot of `kind`; resolves with the function that gives it back.
 * @param {SlotKind} kind
 * @returns {Promise<() => void>}
 */
export function acquireSlot(kind) {
  return new Promise((resolve) => {
    slots[kind].waiting.push(resolve);
    pump(kind);
  });
}

/** The timeline was bound now: the first seconds' limit applies from here. */
export function noteCellsBound() {
  boundAt = performance.now();
  pump('image');
}

/** The user scrolls (or stopped): the limit of image slots follows. @param {boolean} flag */
export function setSlotScrolling(flag) {
  scrolling = flag;
  if (flag) pump('image');
}

/** Slots in use and loads waiting, per kind. */
export function slotCounts() {
  return {
    image: { active: slots.image.active, waiting: slots.image.waiting.length, limit: slotLimit('image') },
    video: { active: slots.video.active, waiting: slots.video.waiting.length, limit: slotLimit('video') },
  };
}

/** Path NUL size → the pending get_thumbnail_binary. @type {Map<string, Promise<any>>} */
const inFlight = new Map();

/**
 * get_thumbnail_binary {path, size}, shared with any load of the same path and size whose
 * call has not settled yet.
 * @param {string} path  slash form
 * @param {number} size
 * @returns {Promise<any>}
 */
export function sharedThumbnailBinary(path, size) {
  const key = `${path}\u0000${size}`;
  const pending = inFlight.get(key);
  if (pending) return pending;
  const call = invoke('get_thumbnail_binary', { path, size });
  inFlight.set(key, call);
  const forget = () => {
    if (inFlight.get(key) === call) inFlight.delete(key);
  };
  call.then(forget, forget);
  return call;
}

/** Shared calls not settled yet. */
export function inFlightCount() {
  return inFlight.size;
}
