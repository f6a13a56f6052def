// The window's drag-and-drop events: the GTK window turns its drag signals into the native event
// "window-drag-drop" {type: "enter" | "over" | "leave" | "drop", paths}. In browser mode no
// window exists, so none arrives; drops then reach the page as ordinary DOM drops.
import { listen } from './bridge.js';

export const WINDOW_DRAG_EVENT = 'window-drag-drop';

/**
 * @typedef {{ type: 'enter' | 'over' | 'leave' | 'drop', paths: string[] }} WindowDragEvent
 */

/**
 * Calls `handler` with every drag event of the window; resolves with the unlisten function.
 * @param {(event: WindowDragEvent) => void} handler
 * @returns {Promise<() => void>}
 */
export function onWindowDragDrop(handler) {
  return listen(WINDOW_DRAG_EVENT, (event) => {
    const payload = event && typeof event === 'object' ? /** @type {any} */ (event).payload : null;
    const type = payload && typeof payload.type === 'string' ? payload.type : '';
    if (!['enter', 'over', 'leave', 'drop'].includes(type)) return;
    const paths = Array.isArray(payload.paths) ? payload.paths.filter((p) => typeof p === 'string') : [];
    handler({ type: /** @type {WindowDragEvent['type']} */ (type), paths });
  });
}
