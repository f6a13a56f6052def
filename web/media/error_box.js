// The box over the viewer's main area that says a video cannot be shown: its lines of text and,
// where the program can hand the file to another player (Linux), the button that does.
import { invoke } from '../shell/index.js';
import { isLinux } from '../common/platform.js';
import { t } from '../i18n/index.js';

const BOX_ID = 'viewer-video-error';
const LAYER_STYLE =
  'position:absolute;inset:0;z-index:26;display:flex;align-items:center;justify-content:center;pointer-events:none';
const BOX_STYLE =
  'max-width:min(420px,80%);background:rgba(0,0,0,0.82);color:#ddd;font-size:15px;line-height:1.45;padding:14px 20px;' +
  'border-radius:10px;text-align:center;pointer-events:auto';
const BUTTON_STYLE =
  'margin-top:12px;padding:6px 14px;border-radius:8px;border:1px solid #666;background:#2a2a2a;color:#eee;font-size:14px;cursor:pointer';

/**
 * Shows the box with `lines` for the video at `path`, made inside viewer-main on first use.
 * @param {string[]} lines
 * @param {string} path
 * @param {(text: string) => void} showToast
 */
export function showVideoErrorBox(lines, path, showToast) {
  const main = document.getElementById('viewer-main');
  if (!main) return;
  hideVideoErrorBox();
  const layer = document.createElement('div');
  layer.id = BOX_ID;
  layer.style.cssText = LAYER_STYLE;
  const box = document.createElement('div');
  box.className = 'viewer-video-error__box';
  box.setAttribute('role', 'alert');
  box.style.cssText = BOX_STYLE;
  for (const line of lines) {
    const p = document.createElement('p');
    p.className = 'viewer-video-error__text';
    p.style.margin = '0';
    p.textContent = line;
    box.appendChild(p);
  }
  if (isLinux() && path) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'viewer-video-error__external';
    button.style.cssText = BUTTON_STYLE;
    button.textContent = t('viewerOpenExternalVideo');
    button.addEventListener('click', () => {
      invoke('open_video_external', { path }).then(
        () => showToast(t('toastExternalVideoOpened')),
        (err) => {
          console.error('[linux-video] open_video_external failed:', err);
          showToast(t('toastExternalVideoFailed'));
        },
      );
    });
    box.appendChild(button);
  }
  layer.appendChild(box);
  main.appendChild(layer);
}

/** Removes the box. */
export function hideVideoErrorBox() {
  document.getElementById(BOX_ID)?.remove();
}
