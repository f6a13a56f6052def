// Copying text: the desktop clipboard through the window on Linux, else the web clipboard.
import { invoke } from '../shell/index.js';
import { isLinux } from './platform.js';

/**
 * Puts `text` on the clipboard. On Linux the window's clipboard first; when that fails (in
 * browser mode there is no window) the web clipboard. Rejects when neither takes it.
 * @param {string} text
 */
export async function copyTextToClipboard(text) {
  if (isLinux()) {
    try {
      await invoke('copy_text_to_clipboard', { text });
      return;
    } catch {
      /* the web clipboard below */
    }
  }
  if (!globalThis.navigator?.clipboard?.writeText) throw new Error('no clipboard in this page');
  await navigator.clipboard.writeText(text);
}
