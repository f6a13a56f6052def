// The viewer's favorite button and the heart badge on timeline cells. (stub)

/** @param {string} _path @param {boolean} _isFavorite */
export function viewerFavoriteButtonMarkup(_path, _isFavorite) {
  return '';
}
export function bindViewerFavoriteButton() {}
/** @param {string} _path */
export async function refreshViewerFavoriteButton(_path) {}
/** @param {string} _path @param {boolean} _isFavorite */
export function setTimelineFavoriteBadge(_path, _isFavorite) {}
