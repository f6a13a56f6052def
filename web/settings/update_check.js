// The About section's update check, the release page and the support page.
//
// The check runs only when the user presses its button: it asks the native side for the
// latest release, compares its tag with the running version and offers the release page.
import { t } from '../i18n/index.js';
import { invoke } from '../shell/index.js';
import { openExternalUrl } from '../common/opener.js';

/** The web page of the latest release, opened when a reply names no page of its own. */
export const releasePageUrl = 'https://github.com/lumora-app/lumora/releases/latest';
/** The project's support page, opened by the top bar's support button. */
export const supportPageUrl = 'https://github.com/sponsors/lumora-app';

/** The page the release button opens; null before a check and after a failed one. */
export let currentReleaseUrl = /** @type {string | null} */ (null);

const byId = (id) => document.getElementById(id);

/** The running version text, for example "1.4.0". */
export async function getAppVersion() {
  return String(await invoke('plugin:app|version'));
}

/** The latest release as the native side found it: { tag_name, html_url }. */
export function fetchLatestRelease() {
  return invoke('check_github_latest_release');
}

/**
 * The three leading numbers of a version text ("v1.4.0-beta.2" gives [1, 4, 0]); null when it
 * does not begin with three dot-separated numbers.
 * @param {unknown} text
 * @returns {[number, number, number] | null}
 */
export function parseVersionTriple(text) {
  const trimmed = String(text ?? '').trim();
  const bare = /^[vV]/.test(trimmed) ? trimmed.slice(1) : trimmed;
  const m = /^(\d+)\.(\d+)\.(\d+)/.exec(bare);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

/**
 * Whether `remote` names a later version than `local`, compared number by number; when either
 * cannot be read as a version, whether the two texts differ.
 * @param {unknown} remote
 * @param {unknown} local
 */
export function isNewerVersion(remote, local) {
  const r = parseVersionTriple(remote);
  const l = parseVersionTriple(local);
  if (!r || !l) return String(remote) !== String(local);
  for (let i = 0; i < 3; i++) {
    if (r[i] !== l[i]) return r[i] > l[i];
  }
  return false;
}

/** @param {string} text */
export function setUpdateStatus(text) {
  const status = byId('update-check-status');
  if (status) status.textContent = text;
}

/**
 * Shows the release button (as an inline block) or hides it; it is enabled only when shown
 * with a page to open.
 * @param {boolean} show
 */
export function showReleaseButton(show) {
  const btn = /** @type {HTMLButtonElement | null} */ (byId('btnOpenReleasePage'));
  if (!btn) return;
  btn.style.display = show ? 'inline-block' : 'none';
  btn.disabled = !(show && currentReleaseUrl);
}

/** @param {boolean} disabled */
function setCheckButtonDisabled(disabled) {
  const btn = /** @type {HTMLButtonElement | null} */ (byId('btnCheckUpdates'));
  if (btn) btn.disabled = disabled;
}

/** The click handler of the check button. Never rejects: a failure is a status text. */
export async function runUpdateCheck() {
  setCheckButtonDisabled(true);
  currentReleaseUrl = null;
  showReleaseButton(false);
  setUpdateStatus(t('updateChecking'));
  try {
    const local = await getAppVersion();
    const reply = await fetchLatestRelease();
    const rawTag = reply && typeof reply.tag_name === 'string' ? reply.tag_name : '';
    const tag = /^[vV]/.test(rawTag) ? rawTag.slice(1) : rawTag;
    const page = reply && typeof reply.html_url === 'string' && reply.html_url !== '' ? reply.html_url : null;
    currentReleaseUrl = page ?? releasePageUrl;
    if (!tag) throw new Error('the release has no tag');
    if (isNewerVersion(tag, local)) {
      setUpdateStatus(t('updateAvailable', { version: tag }));
      showReleaseButton(true);
    } else {
      setUpdateStatus(t('updateLatest', { version: local }));
      showReleaseButton(false);
    }
  } catch {
    // The reason is the native side's text; the user sees only that the check failed.
    currentReleaseUrl = null;
    setUpdateStatus(t('updateCheckFailed'));
    showReleaseButton(false);
  } finally {
    setCheckButtonDisabled(false);
  }
}

/** The click handler of the release button. */
export async function openReleasePage() {
  try {
    await openExternalUrl(currentReleaseUrl ?? releasePageUrl);
  } catch (err) {
    console.warn('[update] open release page:', err);
  }
}

/** Opens the support page; the top bar's handler stops the click and logs a failure. */
export function openSupportPage() {
  return openExternalUrl(supportPageUrl);
}
