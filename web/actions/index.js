// The image editor and the slideshow; not part of this build yet.

export const editorBuilt = false;
export const slideshowBuilt = false;

/** @param {string} _path */
export function renderEditor(_path) {}
/** @param {string[]} _paths */
export function renderSlideshow(_paths) {}
