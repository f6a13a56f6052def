// The wait of an off-screen cell's answer for the visible cells: while a visible cell's
// thumbnail is still on its way, the answers of the cells below it wait (briefly), so the
// frame that shows the visible cells is not held back by turning other answers into pictures.
import { coreFlaggedCells } from './timeline_cell_bands.js';
import { currentScreen } from './timeline_cell_dom.js';

/** The longest an answer of an off-screen cell waits for the visible cells to show. */
const NEAR_HOLD_MAX_MS = 400;

/** The wait of off-screen cells' answers for the visible cells. @type {Promise<void> | null} */
let nearHold = null;

/** The cells whose answers wait in `nearHold`. @type {Set<HTMLImageElement>} */
const heldCells = new Set();

/**
 * True while a visible cell's thumbnail is on its way: loading, or set and not yet complete. A
 * cell whose own answer waits does not count: scrolled into view, it is what is to be shown.
 * @param {Element} screen
 */
function visibleCellsComing(screen) {
  for (const img of coreFlaggedCells(screen)) {
    if (heldCells.has(img)) continue;
    const state = img.dataset.thumbState;
    if (state === 'loading' || (state === 'ready' && !img.complete)) return true;
  }
  return false;
}

/** True when a cell whose answer waits has come onto the screen meanwhile. */
function heldCellOnScreen() {
  for (const img of heldCells) if (img.dataset.thumbVpCore === '1') return true;
  return false;
}

/**
 * The wait of an off-screen cell's answer while visible cells are still on their way, or null
 * when it may be painted at once. Turning an answer into a picture costs the page a few
 * milliseconds, so the frame that shows the visible cells is not held back by the cells
 * below them; the wait ends on the frame after the visible ones are shown, and after
 * NEAR_HOLD_MAX_MS in any case.
 * @param {HTMLImageElement} img
 * @returns {Promise<void> | null}
 */
export function holdForVisibleCells(img) {
  if (img.dataset.thumbVpCore === '1') return null;
  const screen = currentScreen();
  if (!screen || !visibleCellsComing(screen)) return null;
  if (!nearHold) {
    const started = performance.now();
    nearHold = new Promise((resolve) => {
      let done = false;
      const finish = () => {
        if (done) return;
        done = true;
        nearHold = null;
        heldCells.clear();
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(finish, NEAR_HOLD_MAX_MS);
      const check = () => {
        if (done) return;
        const now = currentScreen();
        if (heldCellOnScreen()) {
          finish();
        } else if (!now || !visibleCellsComing(now) || performance.now() - started >= NEAR_HOLD_MAX_MS) {
          requestAnimationFrame(finish);
        } else {
          requestAnimationFrame(check);
        }
      };
      requestAnimationFrame(check);
    });
  }
  heldCells.add(img);
  return nearHold;
}
