// The similar-image search overlay: what the page and the header call.

import { stillImagePaths } from '../app/image_store.js';
import { openSimilarOverlay } from './overlay.js';

export { openSimilarOverlay, thresholdFromSlider, sliderRestartMs } from './overlay.js';
export { renderSimilarGroup, similarKindLabel } from './group_card.js';
export { openSimilarPreview } from './preview.js';

export const similarSearchBuilt = true;

/** The paths the search accepts: still images in slash form, each file once. */
export const similarImagePaths = stillImagePaths;

/**
 * Opens the search overlay on `paths` (already chosen by the header for the tab's scope).
 * @param {string[]} paths
 * @param {import('./types.js').SimilarOptions} [options]
 */
export async function openSimilarSearch(paths, options) {
  await openSimilarOverlay(similarImagePaths(paths), options);
}
