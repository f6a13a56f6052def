// The map tab's markup: the control panel beside the map area. Texts are fixed, not translated.

/** The travel exports' four buttons show only once those commands exist in the program. */
export const TRAVEL_EXPORTS_ENABLED = true;

/** The number fields: id, label, default, min, max. */
export const MAP_INPUTS = [
  { id: 'gps-offset', label: '時刻補正（秒） ±86399', def: 0, min: -86399, max: 86399 },
  { id: 'gps-tolerance', label: '許容誤差（分）', def: 30, min: 1, max: 1440 },
  { id: 'gps-priv-start', label: 'プライバシー 始点（m）', def: 0, min: 0, max: 10000 },
  { id: 'gps-priv-end', label: 'プライバシー 終点（m）', def: 0, min: 0, max: 10000 },
  { id: 'gps-max-points', label: '間引き（目標ポイント数）', def: 1000, min: 100, max: 100000 },
];

/** The tile choices: value and label, `osm` first (the default). */
export const TILE_CHOICES = [
  ['osm', 'OpenStreetMap'],
  ['osm_jp', 'OpenStreetMap日本語'],
  ['gsi_std', '地理院地図（標準）'],
  ['gsi_pale', '地理院地図（淡色）'],
  ['gsi_photo', '空中写真'],
];

/** Shown over the map while its tiles cannot be loaded (no network, a server that refuses). */
export const TILE_NOTICE = '🌐 地図タイルを読み込めません（インターネット接続かマップタイルの選択を確認してください）。軌跡と写真の位置はこのまま表示されます。';

const BUTTON =
  'width:100%;padding:8px 10px;border-radius:6px;border:1px solid var(--lx-border);cursor:pointer;font-size:0.85rem;';
const plain = `${BUTTON}background:var(--lx-surface2);color:var(--lx-text);`;
const accent = `${BUTTON}background:var(--lx-accent);color:#fff;border-color:transparent;`;
const success = `${BUTTON}background:var(--lx-success);color:#fff;border-color:transparent;`;
const hiddenUnlessExports = TRAVEL_EXPORTS_ENABLED ? '' : 'display:none;';
const small = 'font-size:0.75rem;color:var(--lx-text-sub);word-break:break-all;white-space:pre-line;';
// The status line never shrinks (a scrolling item of the panel's column would be squeezed to
// nothing once the controls fill it) and sticks to the panel's bottom edge while they scroll.
const STATUS =
  'flex-shrink:0;font-size:0.8rem;white-space:pre-line;word-break:break-all;position:sticky;margin-top:auto;' +
  // It sticks over the panel's 16 px bottom padding too, so no control shows through beneath it.
  'bottom:-16px;padding:8px 0 16px;max-height:40vh;overflow-y:auto;background:var(--lx-surface);' +
  'border-top:1px solid var(--lx-border)';

function numberField({ id, label, def, min, max }) {
  return `<label style="display:flex;flex-direction:column;gap:2px;font-size:0.75rem;color:var(--lx-text-sub)">${label}
    <input id="${id}" type="number" value="${def}" min="${min}" max="${max}" step="1"
      style="padding:4px 6px;border-radius:4px;border:1px solid var(--lx-border);background:var(--lx-surface2);color:var(--lx-text)"></label>`;
}

/** The whole tab: `gps-map-container` with the panel and the map area. */
export function mapTabMarkup() {
  const tiles = TILE_CHOICES.map(([v, l]) => `<option value="${v}">${l}</option>`).join('');
  return `<div id="gps-map-container" style="display:flex;flex-direction:row;width:100%;height:100%;overflow:hidden">
  <div class="gps-panel" style="width:300px;flex-shrink:0;padding:16px;overflow-y:auto;background:var(--lx-surface);border-right:1px solid var(--lx-border);display:flex;flex-direction:column;gap:12px;box-sizing:border-box">
    <div style="font-size:1rem;font-weight:bold">🗺️ GPSマッピング</div>
    <div style="background:var(--lx-surface2);border:1px solid var(--lx-border);border-radius:8px;padding:10px;display:flex;flex-direction:column;gap:8px;${hiddenUnlessExports}">
      <div style="font-weight:bold">📷 写真だけで旅マップ</div>
      <div style="${small}">GPX不要。EXIF GPS付き写真から Travel Replay HTML を生成します。</div>
      <button id="gps-photo-travel-scan-btn" type="button" style="${accent}${hiddenUnlessExports}">写真フォルダから生成</button>
      <button id="gps-photo-travel-export-btn" type="button" style="${success}${hiddenUnlessExports}">旅マップ HTML を出力</button>
      <div id="gps-photo-travel-progress" style="${small}"></div>
    </div>
    <div style="text-align:center;font-size:0.8rem;color:var(--lx-text-sub)">— GPSログモード —</div>
    <button id="gps-photo-btn" type="button" style="${plain}">画像フォルダを選ぶ</button>
    <div id="gps-photo-display" style="${small}"></div>
    <button id="gps-json-btn" type="button" style="${plain}">GPSデータを読み込む</button>
    <div id="gps-json-display" style="${small}"></div>
    <button id="gps-load-btn" type="button" style="${accent}">照合する</button>
    <details>
      <summary style="cursor:pointer;font-size:0.85rem">⚙️ 詳細設定 ▸</summary>
      <div style="display:flex;flex-direction:column;gap:8px;margin-top:8px">
        ${MAP_INPUTS.map(numberField).join('\n        ')}
        <label style="display:flex;flex-direction:column;gap:2px;font-size:0.75rem;color:var(--lx-text-sub)">マップタイル
          <select id="gps-tile" style="padding:4px 6px;border-radius:4px;border:1px solid var(--lx-border);background:var(--lx-surface2);color:var(--lx-text)">${tiles}</select></label>
      </div>
    </details>
    <button id="gps-exif-btn" type="button" style="${plain}">EXIFに位置情報を書き込む</button>
    <button id="gps-kml-btn" type="button" style="${success}${hiddenUnlessExports}">KMLを出力</button>
    <button id="gps-export-btn" type="button" style="${accent}${hiddenUnlessExports}">出力フォルダに保存</button>
    <div id="gps-export-progress" style="${small}"></div>
    <div id="gps-status" style="${STATUS}"></div>
  </div>
  <div style="flex:1;position:relative;min-width:0">
    <div id="gps-map" style="position:absolute;inset:0"></div>
    <div id="gps-tile-notice" role="status" hidden style="position:absolute;z-index:1001;top:12px;left:50%;transform:translateX(-50%);max-width:80%;padding:8px 14px;border-radius:8px;background:rgba(0,0,0,0.78);color:#fff;font-size:0.8rem;text-align:center;pointer-events:none">${TILE_NOTICE}</div>
  </div>
</div>`;
}
