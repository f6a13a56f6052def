// The bottom navigation: six tabs, each an icon pill and a label, and the slideshow badge.
import { t } from '../i18n/index.js';
import { TABS } from './state.js';

// Outline icons on a 24 x 24 grid, each a single path filled with the current colour.
const ICONS = {
  // a picture in a rounded frame: mountain and sun
  timeline:
    'M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2zm0 2v11.6l3.8-3.8a1 1 0 0 1 1.4 0l2.3 2.3 3.8-4.3a1 1 0 0 1 1.5 0L19 12.3V5H5zm0 14h14v-3.7l-2.8-3.1-3.8 4.3a1 1 0 0 1-1.5.1L9.5 14.9 5 19.4V19zM8.5 6.5a2 2 0 1 1 0 4 2 2 0 0 1 0-4z',
  // a folder
  albums:
    'M3 6a2 2 0 0 1 2-2h4.6a2 2 0 0 1 1.4.6L12.4 6H19a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6zm2 0v12h14V8h-7a1 1 0 0 1-.7-.3L9.6 6H5z',
  // a heart
  favorites:
    'M12 20.6l-1.2-1.1C6.4 15.6 3.5 13 3.5 9.7 3.5 7 5.6 5 8.2 5c1.5 0 2.9.7 3.8 1.8C12.9 5.7 14.3 5 15.8 5c2.6 0 4.7 2 4.7 4.7 0 3.3-2.9 5.9-7.3 9.8L12 20.6zm0-2.7c4-3.6 6.5-5.8 6.5-8.2C18.5 8.1 17.3 7 15.8 7c-1.1 0-2.2.7-2.7 1.7h-2.2C10.4 7.7 9.3 7 8.2 7 6.7 7 5.5 8.1 5.5 9.7c0 2.4 2.5 4.6 6.5 8.2z',
  // two arrows turning in a circle
  convert:
    'M12 4a8 8 0 0 1 7.4 5H21l-3 4-3-4h2.2A6 6 0 0 0 6.4 8.6L4.9 7.3A8 8 0 0 1 12 4zm-6 7l3 4H6.8a6 6 0 0 0 10.8.4l1.5 1.3A8 8 0 0 1 4.6 15H3l3-4z',
  // a folded map of three panels
  map:
    'M9 3.9l6 2 5.6-1.9A1 1 0 0 1 22 5v13.3a1 1 0 0 1-.7 1L15 21.1l-6-2-5.7 1.9A1 1 0 0 1 2 20V6.7a1 1 0 0 1 .7-1L9 3.9zM10 6.4v10.9l4 1.3V7.7l-4-1.3zM8 6.4L4 7.4v11.2l4-1.3V6.4zm8 1.3v10.9l4-1.3V6.4l-4 1.3z',
  // a cogwheel
  settings:
    'M10.3 2h3.4l.5 2.6c.6.2 1.2.6 1.8 1l2.5-.9 1.7 3-2 1.7a7 7 0 0 1 0 2.1l2 1.7-1.7 3-2.5-.9c-.6.4-1.2.8-1.8 1l-.5 2.7h-3.4l-.5-2.7a7 7 0 0 1-1.8-1l-2.5.9-1.7-3 2-1.7a7 7 0 0 1 0-2.1l-2-1.7 1.7-3 2.5.9c.6-.4 1.2-.8 1.8-1L10.3 2zm1.7 6.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7z',
};

/** @param {string} tab */
function iconSvg(tab) {
  const extra = tab === 'albums' ? ' nav-svg-folder' : '';
  return (
    `<svg class="nav-svg${extra}" viewBox="0 0 24 24" width="22" height="22" aria-hidden="true">` +
    `<path fill="currentColor" fill-rule="evenodd" d="${ICONS[tab]}"/></svg>`
  );
}

/** @param {string} tab */
function labelOf(tab) {
  switch (tab) {
    case 'timeline':
      return t('navTimeline');
    case 'albums':
      return t('navAlbums');
    case 'favorites':
      return t('navFavorites');
    case 'convert':
      return t('navConvert');
    case 'map':
      return t('navMap');
    default:
      return t('navSettings');
  }
}

/**
 * The bottom navigation's markup with `activeTab` marked.
 * @param {string} activeTab
 */
export function renderBottomNav(activeTab) {
  const items = TABS.map((tab) => {
    const active = tab === activeTab ? ' active' : '';
    return (
      `<div class="navItem${active}" data-tab="${tab}">` +
      `<span class="nav-icon-slot nav-icon-slot--pill">${iconSvg(tab)}</span>` +
      `<span class="nav-label">${labelOf(tab)}</span></div>`
    );
  });
  return `<div id="bottomNav">${items.join('')}</div>`;
}

/**
 * The count badge of the slideshow navigation button.
 * @param {number} count
 */
export function updateSsBadge(count) {
  const btn = document.getElementById('btnNavSlideshow');
  if (!btn) return;
  const slot = btn.querySelector('.nav-icon-slot--orbit') ?? btn;
  let badge = slot.querySelector('.nav-ss-badge');
  if (count > 0) {
    if (!badge) {
      badge = document.createElement('div');
      badge.className = 'nav-ss-badge';
      slot.append(badge);
    }
    badge.textContent = String(count);
    btn.classList.add('active');
  } else {
    badge?.remove();
    btn.classList.remove('active');
  }
}
