// The layer over the viewer's main area while a video is prepared.

const OVERLAY_ID = 'viewer-video-loading-overlay';
const PREPARE_CLASS = 'viewer-main--video-prepare';
const LAYER_STYLE =
  'position:absolute;inset:0;z-index:25;background:rgba(0,0,0,0.55);display:flex;align-items:center;justify-content:center';
const BOX_STYLE = 'background:rgba(0,0,0,0.82);color:#ddd;font-size:15px;padding:12px 20px;border-radius:10px';

/** Shows the layer with `text`, making it inside viewer-main on first use. @param {string} text */
export function showLoadingOverlay(text) {
  const main = document.getElementById('viewer-main');
  if (!main) return;
  let layer = document.getElementById(OVERLAY_ID);
  if (!layer || !main.contains(layer)) {
    layer = document.createElement('div');
    layer.id = OVERLAY_ID;
    layer.style.cssText = LAYER_STYLE;
    const box = document.createElement('div');
    box.className = 'viewer-video-loading-text';
    box.style.cssText = BOX_STYLE;
    layer.appendChild(box);
    main.appendChild(layer);
  }
  const box = layer.firstElementChild;
  if (box) box.textContent = text;
  layer.style.display = 'flex';
  main.classList.add(PREPARE_CLASS);
}

/** Hides the layer and ends the preparing state of the main area. */
export function hideLoadingOverlay() {
  const layer = document.getElementById(OVERLAY_ID);
  if (layer) layer.style.display = 'none';
  document.getElementById('viewer-main')?.classList.remove(PREPARE_CLASS);
}

/** A video is being prepared: the main area carries the preparing class. */
export function isPreparing() {
  return !!document.getElementById('viewer-main')?.classList.contains(PREPARE_CLASS);
}
