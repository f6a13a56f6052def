// The shell's opener: what a screen uses to hand an address to the desktop (the clipboard is
// clipboard.js).
import { invoke } from '../shell/index.js';

/**
 * Asks the shell to open `url` with the system handler.
 * @param {string} url
 * @param {string} [withProgram] a program to open it with instead of the default handler
 */
export function openExternalUrl(url, withProgram) {
  const args = withProgram === undefined ? { url } : { url, with: withProgram };
  return invoke('plugin:opener|open_url', args);
}
