// The albums tab's markup: the waiting view, the cards of the album roots and the folder view
// with its subfolder tiles and the grid of the files directly in the folder.
import { t } from '../../i18n/index.js';
import { escapeHtml, normalizePath } from '../../common/index.js';
import { childrenOf } from './tree.js';

/** @typedef {import('./tree.js').FolderNode} FolderNode */

const count = (n) => escapeHtml(t('albumCount', { n: Number(n) || 0 }));

/** The view while no album root is known yet. */
export function waitingMarkup() {
  return (
    '<div class="album-wait"><div class="album-wait-icon">🔍</div>' +
    `<div class="album-wait-text">${escapeHtml(t('albumsScanWait'))}</div></div>`
  );
}

/** @param {FolderNode} node */
function cardMarkup(node) {
  const path = escapeHtml(normalizePath(node.path));
  const cover = normalizePath(node.latest_image);
  const face = cover
    ? `<img class="lazy-thumb" data-src="${escapeHtml(cover)}" alt="" decoding="async" loading="lazy" draggable="false">`
    : '<div class="album-card-empty">📁</div>';
  return (
    `<div class="album-card" data-path="${path}">${face}` +
    `<div class="album-info"><div class="album-name">${escapeHtml(node.name ?? '')}</div>` +
    `<div class="album-count">${count(node.image_count)}</div></div></div>`
  );
}

/** One card per album root under the title bar. @param {FolderNode[]} roots */
export function cardsMarkup(roots) {
  return (
    `<div class="album-title-bar">${escapeHtml(t('albums'))}</div>` +
    `<div id="album-screen-root" class="album-root-wrap"><div class="album-grid">${roots.map(cardMarkup).join('')}</div></div>`
  );
}

/** @param {FolderNode} child */
function subfolderTile(child) {
  const path = escapeHtml(normalizePath(child.path));
  return (
    `<button type="button" class="album-subfolder-tile" data-album-subfolder="${path}" title="${path}">` +
    '<span class="album-subfolder-ico">📁</span>' +
    `<span class="album-subfolder-name">${escapeHtml(child.name ?? '')}</span>` +
    `<span class="album-subfolder-count">${count(child.image_count)}</span></button>`
  );
}

/** @param {string} path slash form */
function thumbMarkup(path) {
  const p = escapeHtml(path);
  return (
    `<div class="img-thumb-wrap album-explorer-thumb" role="button" tabindex="0" data-album-explorer-img="${p}">` +
    `<img class="lazy-thumb" data-src="${p}" alt="" decoding="async" loading="lazy" draggable="false"></div>`
  );
}

/** The text shown in place of an empty files grid. */
export function noFilesMarkup() {
  return `<div class="album-explorer-empty">${escapeHtml(t('albumNoDirectFiles'))}</div>`;
}

/** @param {string} title @param {string} body */
const section = (title, body) =>
  `<section class="album-explorer-section"><div class="album-explorer-section-title">${escapeHtml(title)}</div>${body}</section>`;

/**
 * The open folder: toolbar, subfolder tiles in the tree's order, and the files directly in
 * it in the order given.
 * @param {FolderNode} node
 * @param {string[]} files slash-form paths
 */
export function folderMarkup(node, files) {
  const folder = escapeHtml(normalizePath(node.path));
  const back = escapeHtml(t('albumBack'));
  const kids = childrenOf(node);
  const tiles = kids.length
    ? `<div class="album-subfolder-row">${kids.map(subfolderTile).join('')}</div>`
    : `<div class="album-explorer-empty">${escapeHtml(t('albumNoSubfolders'))}</div>`;
  const grid = files.length
    ? `<div class="img-grid album-explorer-img-grid" data-album-explorer-browse-root="${folder}">${files.map(thumbMarkup).join('')}</div>`
    : noFilesMarkup();
  return (
    '<div id="album-screen-root" class="album-root-wrap">' +
    '<div id="album-screen-explorer" class="album-explorer"><div class="album-explorer-toolbar">' +
    `<button type="button" class="album-explorer-back" data-album-back aria-label="${back}" title="${back}">←</button>` +
    `<div class="album-explorer-path" title="${folder}">${folder}</div></div>` +
    section(t('albumSectionFolders'), tiles) +
    section(t('albumSectionFiles'), grid) +
    '</div></div>'
  );
}
