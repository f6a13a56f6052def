// The shell's opener and the clipboard: what a screen uses to hand an address or a text to the
// desktop.
import { invoke } from '../shell/index.js';
import { isLinux } from './platform.js';

/**
 * Asks the shell to open `url` with the system handler.
 * @param {string} url
 * @param {string} [withProgram] a program to open it with instead of the default handler
 */
export function openExternalUrl(url, withProgram) {
  const args = withProgram === undefined ? { url } : { url, with: withProgram };
  return invoke('plugin:opener|open_url', args);
}

/**
 * Puts `text` on the clipboard: on Linux through the program (the window's clipboard), falling
 * back to the web clipboard, which is all a browser page has. Rejects when neither takes it.
 * @param {string} text
 */
export async function copyTextToClipboard(text) {
  if (isLinux()) {
    try {
      await invoke('copy_text_to_clipboard', { text });
      return;
    } catch (err) {
      if (!navigator.clipboard) throw err;
    }
  }
  if (!navigator.clipboard) throw new Error('no clipboard');
  await navigator.clipboard.writeText(text);
}
