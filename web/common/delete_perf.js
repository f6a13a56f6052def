// The delete timing switch: console timers around the steps of a delete when the web view's
// storage key "lumora_delete_perf" is "1".
const DELETE_PERF_PREFIX = '[delete-perf] ';

function deletePerfOn() {
  try {
    return globalThis.localStorage?.getItem('lumora_delete_perf') === '1';
  } catch {
    return false;
  }
}

/** Starts the console timer `label` of the delete timing switch. @param {string} label */
export function deletePerfStart(label) {
  if (deletePerfOn()) console.time(DELETE_PERF_PREFIX + label);
}

/** Ends the console timer `label` of the delete timing switch. @param {string} label */
export function deletePerfEnd(label) {
  if (deletePerfOn()) console.timeEnd(DELETE_PERF_PREFIX + label);
}
