// Open-with when no native window shows the page (browser mode). open_with_default then offers
// the applications of the file's type as the event "open_with_choices" {path, apps: [{id, name}]};
// the page lists them, and sends the one the user picks back as "open_with_chosen" {path, id},
// which the native side starts with the file. A start that fails comes back as
// "open_with_failed" {path, error} and is shown as a toast. In window mode GTK's own chooser
// does all of this and the page hears nothing.
import { emit, inNativeWindow, listen } from '../shell/bridge.js';
import { showAppToast } from './toast.js';

/** @type {Promise<void> | null} */
let installed = null;

/**
 * Subscribes the page to the offers once; resolves when it hears them. Nothing in window mode.
 * @returns {Promise<void>}
 */
export function installOpenWithChooser() {
  if (inNativeWindow()) return Promise.resolve();
  if (!installed) {
    installed = Promise.all([
      listen('open_with_choices', (event) => void chooseApplication(event.payload)),
      listen('open_with_failed', (event) => {
        const failure = /** @type {{ error?: unknown } | null} */ (event.payload);
        showAppToast(String(failure?.error ?? ''));
      }),
    ]).then(
      () => undefined,
      (err) => {
        installed = null;
        throw err;
      },
    );
  }
  return installed;
}

/** @param {unknown} payload */
async function chooseApplication(payload) {
  const offer = /** @type {{ path?: unknown, apps?: unknown } | null} */ (payload);
  const path = typeof offer?.path === 'string' ? offer.path : '';
  const apps = (Array.isArray(offer?.apps) ? offer.apps : [])
    .filter((app) => app && typeof app.id === 'string' && app.id !== '')
    .map((app) => ({ id: app.id, name: typeof app.name === 'string' ? app.name : '' }));
  if (path === '' || apps.length === 0) return;
  const name = path.split('/').pop() || path;
  // The dialogs' module loads with its first use, as the page's other dialogs do.
  const { runAppChooser } = await import('./file_dialog.js');
  const id = await runAppChooser({ name, apps });
  if (id !== null) await emit('open_with_chosen', { path, id });
}
