// The open screen's state (one screen at a time; opening a new one discards the old) and the
// mask copy that outlives a screen object until the next opening or closing.
import { ID_PHOTO_SIZES } from './sizes.js';

/**
 * @typedef {object} IdPhotoScreen
 * @property {string} path
 * @property {import('./sizes.js').IdPhotoSize} size
 * @property {number} rotationDeg
 * @property {number} cropX
 * @property {number} cropY
 * @property {number} cropW
 * @property {number} cropH
 * @property {number} dx
 * @property {number} dy
 * @property {number} dw
 * @property {number} dh
 * @property {string} selectedBackgroundColor
 * @property {number} skin
 * @property {number} offsetMm
 * @property {ImageData | null} segmentMask
 * @property {number} maskRotationDeg
 * @property {import('./pixels.js').MaskStats | null} maskStats
 * @property {number} maskStoredAt
 * @property {number} drawSeq
 * @property {number} renderToken
 * @property {string | null} fallbackUrl
 * @property {string | null} mirrorUrl
 * @property {boolean} removeBgInFlight
 * @property {boolean} autoRotateInFlight
 * @property {number} removeBgOp
 * @property {number} lastRemoveBgStart
 * @property {boolean} drawScheduled
 * @property {boolean} closed
 * @property {HTMLImageElement} img
 * @property {HTMLElement | null} overlay
 * @property {HTMLCanvasElement | null} canvas
 * @property {HTMLImageElement | null} mirror
 * @property {Record<string, HTMLElement>} ui
 * @property {(() => void)[]} cleanups
 */

/**
 * A fresh state for a path.
 * @param {string} path
 * @returns {IdPhotoScreen}
 */
export function newScreenState(path) {
  return {
    path,
    size: ID_PHOTO_SIZES[0],
    rotationDeg: 0,
    cropX: 0.1,
    cropY: 0.05,
    cropW: 0.8,
    cropH: 0.9,
    dx: 0,
    dy: 0,
    dw: 0,
    dh: 0,
    selectedBackgroundColor: '#ffffff',
    skin: 0,
    offsetMm: 0,
    segmentMask: null,
    maskRotationDeg: 0,
    maskStats: null,
    maskStoredAt: 0,
    drawSeq: 0,
    renderToken: 0,
    fallbackUrl: null,
    mirrorUrl: null,
    removeBgInFlight: false,
    autoRotateInFlight: false,
    removeBgOp: 0,
    lastRemoveBgStart: -Infinity,
    drawScheduled: false,
    closed: false,
    img: new Image(),
    overlay: null,
    canvas: null,
    mirror: null,
    ui: {},
    cleanups: [],
  };
}

/** @type {{screen: IdPhotoScreen | null}} */
export const current = { screen: null };

/**
 * `persistedIdPhotoMask`: {path, mask, stats, storedAt, removeBgOpId}, or null.
 * @type {{value: null | {path: string, mask: ImageData, stats: import('./pixels.js').MaskStats, storedAt: number, removeBgOpId: number}}}
 */
export const persistedIdPhotoMask = { value: null };
