// The viewer's favorite button and the heart badge it puts on timeline cells.
import { invoke } from '../../shell/index.js';
import { decodePathComponent, encodePathComponent, normalizePath, pathIdentityKey } from '../../common/index.js';

const BUTTON_ID = 'btn-viewer-fav';


/** @param {boolean} isFavorite */
const glyphOf = (isFavorite) => (isFavorite ? '❤' : '🤍');
/** @param {boolean} isFavorite */
const titleOf = (isFavorite) => (isFavorite ? 'お気に入りから削除' : 'お気に入りに追加');

/**
 * The button for the viewer's toolbar.
 * @param {string} path
 * @param {boolean} isFavorite
 */
export function viewerFavoriteButtonMarkup(path, isFavorite) {
  const fav = Boolean(isFavorite);
  const encoded = encodePathComponent(normalizePath(path));
  return (
    `<button type="button" id="${BUTTON_ID}" class="btn-viewer-fav" data-path="${encoded}" ` +
    `data-is-fav="${fav ? '1' : '0'}" title="${titleOf(fav)}" aria-label="${titleOf(fav)}">${glyphOf(fav)}</button>`
  );
}

/** @returns {HTMLButtonElement | null} */
function favButton() {
  return /** @type {HTMLButtonElement | null} */ (document.getElementById(BUTTON_ID));
}

/**
 * Shows the flag on the button.
 * @param {HTMLButtonElement} btn
 * @param {boolean} isFavorite
 */
function setLook(btn, isFavorite) {
  btn.dataset.isFav = isFavorite ? '1' : '0';
  btn.textContent = glyphOf(isFavorite);
  btn.title = titleOf(isFavorite);
  btn.setAttribute('aria-label', titleOf(isFavorite));
}

/** @param {HTMLButtonElement} btn */
async function toggleFromButton(btn) {
  const path = normalizePath(decodePathComponent(btn.dataset.path ?? ''));
  if (!path) return;
  let flag;
  try {
    flag = Boolean(await invoke('toggle_favorite', { path }));
  } catch (err) {
    console.error('[fav] toggle_favorite failed:', err);
    return;
  }
  // The viewer may have moved to another file while the toggle was on its way.
  if (btn.isConnected && pathIdentityKey(decodePathComponent(btn.dataset.path ?? '')) === pathIdentityKey(path)) {
    setLook(btn, flag);
  }
  setTimelineFavoriteBadge(path, flag);
}

/** Binds the viewer's favorite button, once per button. */
export function bindViewerFavoriteButton() {
  const btn = favButton();
  if (!btn || btn.dataset.favBound === '1') return;
  btn.dataset.favBound = '1';
  btn.addEventListener('click', (ev) => {
    ev.preventDefault();
    ev.stopPropagation();
    void toggleFromButton(btn);
  });
}

/** Numbers the refreshes, so that only the latest one's answer is shown. */
let refreshSeq = 0;

/**
 * The viewer shows another file: the button takes its path and whether it is a favorite.
 * @param {string} path
 */
export async function refreshViewerFavoriteButton(path) {
  const btn = favButton();
  if (!btn) return;
  const seq = ++refreshSeq;
  const p = normalizePath(path);
  let flag = false;
  try {
    flag = Boolean(await invoke('is_favorite', { path: p }));
  } catch {
    flag = false;
  }
  if (seq !== refreshSeq) return;
  const now = favButton();
  if (!now) return;
  now.dataset.path = encodePathComponent(p);
  setLook(now, flag);
}

/**
 * Adds or removes the heart badge on the timeline cell of `path`, when the timeline holds it.
 * @param {string} path
 * @param {boolean} isFavorite
 */
export function setTimelineFavoriteBadge(path, isFavorite) {
  const body = document.getElementById('timeline-body');
  if (!body) return;
  const key = pathIdentityKey(path);
  for (const el of body.querySelectorAll('.img-thumb-wrap[data-path]')) {
    const cell = /** @type {HTMLElement} */ (el);
    if (pathIdentityKey(cell.dataset.path) !== key) continue;
    const badge = cell.querySelector('.fav-corner-badge');
    if (isFavorite && !badge) {
      const span = document.createElement('span');
      span.className = 'fav-corner-badge';
      span.textContent = '❤';
      cell.append(span);
    } else if (!isFavorite && badge) {
      badge.remove();
    }
  }
}
