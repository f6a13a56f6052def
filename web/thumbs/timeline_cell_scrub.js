// The scrub flags of the timeline cells, driven by the timeline's scrub rail: scrubbing (the
// pointer drives the rail) and settled (the pointer has rested on it for 72 ms).
import { pauseBackfillForScroll } from './generation.js';

const SCRUB_SETTLE_MS = 72;

let scrubbing = false;
let settled = true;
/** @type {ReturnType<typeof setTimeout> | null} */
let settleTimer = null;

/** What the cells do when the pointer has rested, and to drop loads asked for but not run. */
const hooks = { onSettled: () => {}, cancelPendingLoads: () => {} };

/** @param {{onSettled: () => void, cancelPendingLoads: () => void}} fns */
export function setScrubHooks(fns) {
  hooks.onSettled = fns.onSettled;
  hooks.cancelPendingLoads = fns.cancelPendingLoads;
}

export function isTimelineScrubbing() {
  return scrubbing;
}

/** Scrubbing and the pointer has not rested yet: no cell starts loading. */
export function isScrubUnsettled() {
  return scrubbing && !settled;
}

/** Scrubbing and the pointer rests: only visible cells load. */
export function isScrubSettled() {
  return scrubbing && settled;
}

function clearSettleTimer() {
  if (settleTimer !== null) clearTimeout(settleTimer);
  settleTimer = null;
}

/** (Re)starts the 72 ms rest: the pointer moved, so it has not rested yet. */
export function restartScrubSettleTimer() {
  clearSettleTimer();
  settled = false;
  settleTimer = setTimeout(() => {
    settleTimer = null;
    settled = true;
    hooks.onSettled();
  }, SCRUB_SETTLE_MS);
}

/** The pointer starts driving the scrub rail. */
export function beginTimelineScrub() {
  scrubbing = true;
  settled = false;
  hooks.cancelPendingLoads();
  pauseBackfillForScroll();
  restartScrubSettleTimer();
}

/** The pointer stopped driving the rail. */
export function endTimelineScrub() {
  scrubbing = false;
  settled = true;
  clearSettleTimer();
  hooks.cancelPendingLoads();
}
