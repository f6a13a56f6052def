// Start page: asks the native side for its version and processor count and shows them.

import { invoke } from './shell/index.js';
import { loadDebugFlags } from './debug.js';

// Module exports, not globals: a second import of this chunk returns the same
// module without running it again, which is how browser tests reach the bridge.
export { invoke, listen, once, emit, convertFileSrc } from './shell/index.js';
export { isDebugOn, debugLog } from './debug.js';

/**
 * @param {HTMLElement} root
 * @param {string} tag
 * @param {string} className
 * @param {string} text
 */
function addLine(root, tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  el.textContent = text;
  root.append(el);
}

async function start() {
  const root = document.getElementById('app');
  if (!root) return;
  try {
    await loadDebugFlags();
    const [version, cpus] = await Promise.all([invoke('plugin:app|version'), invoke('get_cpu_info')]);
    root.replaceChildren();
    addLine(root, 'h1', 'app-title', `Lumora ${version}`);
    addLine(root, 'p', 'app-cpus', `${cpus} processors`);
    root.dataset.state = 'ready';
  } catch (err) {
    root.replaceChildren();
    addLine(root, 'p', 'app-error', String(err));
    root.dataset.state = 'error';
  }
}

start();
