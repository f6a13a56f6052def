// The front end's one state record: which tab is chosen and which screen is shown.
//
// Shared by reference with every module; modules read and assign its fields directly.

/**
 * @typedef {'timeline' | 'albums' | 'favorites' | 'convert' | 'map' | 'settings'} Tab
 * @typedef {{type: 'nav'}
 *   | {type: 'viewer', images: string[], index: number, path?: string, browseRoot?: string, fastDeleteMode?: true}
 *   | {type: 'editor', path: string}
 *   | {type: 'slideshow', images: string[]}} Screen
 */

/** @type {{tab: Tab, screen: Screen}} */
export const appState = { tab: 'timeline', screen: { type: 'nav' } };

/** The tabs in the order of the bottom navigation. */
export const TABS = /** @type {const} */ (['timeline', 'albums', 'favorites', 'convert', 'map', 'settings']);
