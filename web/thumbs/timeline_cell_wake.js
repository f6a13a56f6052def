// The coalesced request for a pass over the near cells: any number of asks within one task
// make one pass, run after the task's microtasks by the runner the passes install.

/** @type {() => void} */
let runner = () => {};
let queued = false;
let cancels = 0;

/** Sets what one pass runs. @param {() => void} fn */
export function setNearLoadRunner(fn) {
  runner = fn;
}

/** Asks for one run of the near-cell loads after the current task's microtasks. */
export function requestLoadNearCells() {
  if (queued) return;
  queued = true;
  const ticket = cancels;
  queueMicrotask(() => {
    if (ticket !== cancels) return;
    queued = false;
    runner();
  });
}

/** Drops the pass asked for and not run yet. */
export function cancelPendingNearLoads() {
  cancels += 1;
  queued = false;
}
