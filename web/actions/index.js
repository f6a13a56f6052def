// The image editor and the slideshow: the two full-window screens the page renders for the
// screens {type "editor", path} and {type "slideshow", images}.
import { openImageEditor } from './editor.js';
import { runSlideshow } from './slideshow.js';

export const editorBuilt = true;
export const slideshowBuilt = true;

export {
  applyCropFrame,
  buildEditorExportCanvas,
  drawOperation,
  EDITOR_FILTER_PRESETS,
  editorState,
  openImageEditor,
  renderEditorCanvas,
  saveEditedImage,
} from './editor.js';
export { drawState } from './editor_draw.js';
export { runSlideshow } from './slideshow.js';

/** @param {string} path */
export function renderEditor(path) {
  openImageEditor(path);
}

/** @param {string[]} paths */
export function renderSlideshow(paths) {
  runSlideshow(paths);
}
