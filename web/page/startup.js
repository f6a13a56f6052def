// Start-up: page-wide hooks, the first screen (or the emergency screen), the delayed scan and
// "webview-ready".
import { emit, invoke, setPageDialogHandler } from '../shell/index.js';
import { debugLog, loadDebugFlags } from '../debug.js';
import { installPathContextMenu } from '../common/index.js';
import { installLayoutHooks } from '../app/chrome_layout.js';
import { commitAllPendingTrashDeletes, installAppKeyboardGuards } from '../library/index.js';
import { convertOutputPathFor, installConvertDropHandling } from '../convert/index.js';
import { bindFrame, render } from './page.js';
import { renderAppHeader } from '../app/header.js';
import { renderBottomNav } from '../app/bottom_nav.js';
import { appState } from '../app/state.js';

const SCAN_START_DELAY_MS = 500;

/** The window hooks that save the window's geometry when the page goes away or is hidden. */
function installWindowStateHooks() {
  const save = () => {
    invoke('save_window_state_now').catch(() => {});
  };
  window.addEventListener('beforeunload', save);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') save();
  });
}

/**
 * The window asks the page before it closes: deletes still waiting for their undo window are
 * carried out first, so nothing the user deleted stays behind.
 */
function installBeforeCloseHook() {
  Object.defineProperty(window, '__lumoraBeforeClose', {
    value: () => commitAllPendingTrashDeletes(),
    configurable: false,
    writable: false,
  });
}

/** The screen shown when the first render failed: the frame with a red line. */
function emergencyScreen() {
  const app = document.getElementById('app');
  if (!app) throw new Error('#app is missing');
  app.classList.remove('app-bulk-rename-layout');
  app.innerHTML =
    renderAppHeader() +
    '<div id="screen" style="padding:24px;color:#f88;font-family:system-ui">' +
    'UI render failed. Check the developer console for details.</div>' +
    renderBottomNav(appState.tab);
  bindFrame();
}

function startScanLater() {
  setTimeout(() => {
    invoke('scan_all_images').catch((err) => debugLog('main', 'scan_all_images failed:', err));
    invoke('start_file_watcher').catch((err) => debugLog('main', 'start_file_watcher failed:', err));
  }, SCAN_START_DELAY_MS);
}

function emitWebviewReady() {
  const send = () => {
    emit('webview-ready').catch((err) => console.error('[main] emit webview-ready failed:', err));
  };
  if (document.readyState !== 'loading') send();
  else document.addEventListener('DOMContentLoaded', send, { once: true });
}

/**
 * In browser mode the bridge answers the dialog commands with the page's own dialogs, whose
 * module loads at the first dialog: most sessions never open one.
 */
function installPageDialogs() {
  setPageDialogHandler((cmd, args) => import('../common/file_dialog.js').then((m) => m.runPageDialog(cmd, args)));
}

/** Runs once per page load. */
export async function startApp() {
  installPageDialogs();
  installPathContextMenu(document);
  await loadDebugFlags();
  installAppKeyboardGuards();
  installBeforeCloseHook();
  installWindowStateHooks();
  installLayoutHooks();
  installConvertDropHandling(convertOutputPathFor);
  let state = 'ready';
  try {
    await render();
  } catch (err) {
    console.error('[main] initial render() failed:', err);
    state = 'emergency';
    try {
      emergencyScreen();
    } catch (err2) {
      console.error('[main] emergency UI failed:', err2);
    }
  }
  // Tells whoever watches the page (the window, a test) that the first screen is up.
  document.documentElement.dataset.app = state;
  startScanLater();
  emitWebviewReady();
}
