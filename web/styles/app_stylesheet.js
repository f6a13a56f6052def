// The app stylesheet: the per-area files below, joined in a fixed order and installed as the
// last element of the document head, so it follows the linked base stylesheet and wins its ties.
import tokensBase from './app/tokens_base.css' with { type: 'text' };
import frame from './app/frame.css' with { type: 'text' };
import timeline from './app/timeline.css' with { type: 'text' };
import albums from './app/albums.css' with { type: 'text' };
import viewer from './app/viewer.css' with { type: 'text' };
import video from './app/video.css' with { type: 'text' };
import sheets from './app/sheets.css' with { type: 'text' };
import tools from './app/tools.css' with { type: 'text' };
import idphoto from './app/idphoto.css' with { type: 'text' };
import settingsConvert from './app/settings_convert.css' with { type: 'text' };
import linuxPanel from './app/linux_panel.css' with { type: 'text' };
import similar from './app/similar.css' with { type: 'text' };

// Later files may rely on earlier ones for ties (screen rules over the base element rules).
export const appStylesheet = [
  tokensBase,
  frame,
  timeline,
  albums,
  viewer,
  video,
  sheets,
  tools,
  idphoto,
  settingsConvert,
  linuxPanel,
  similar,
].join('\n');

/** Documents that already carry the app stylesheet. */
const installedIn = new WeakSet();

/**
 * Appends one `style` element holding `appStylesheet` as the last child of the head.
 * A second call for the same document does nothing; nothing removes the element later.
 * @param {Document} [doc]
 */
export function installAppStylesheet(doc = document) {
  if (installedIn.has(doc)) return;
  installedIn.add(doc);
  const style = doc.createElement('style');
  style.dataset.lxAppStylesheet = '';
  style.textContent = appStylesheet;
  (doc.head ?? doc.documentElement).append(style);
}
