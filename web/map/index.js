// The map tab: a GPX file or a location history drawn over the chosen tiles, a folder's photos
// matched to it by capture time, the positions written into the photos, and the exports.
//
// The loaded segments and the match results outlive a build of the tab (the exports use them
// after a switch of tabs); everything else is made anew on every build. Nothing is stored in
// browser storage.
import { invoke } from '../shell/index.js';
import { pathIdentityKey } from '../common/index.js';
import { fileExtension } from '../media/index.js';
import { separatorsToSlash } from '../common/paths.js';
import { loadLeaflet, loadTileTable } from './leaflet_loader.js';
import { MAP_INPUTS, mapTabMarkup } from './panel.js';
import {
  clearOverlays,
  clearTrackLayers,
  drawSegments,
  addPhotoMarker,
  popupFileName,
  relevantSegments,
  segmentsHiddenByPrivacy,
  setTileSource,
  showGpsLog,
} from './map_view.js';

export { distanceMeters, popupFileName, timeMillis, trimmedPoints } from './map_view.js';

export const mapTabBuilt = true;

const LIBRARY_FAILED = '❌ 地図ライブラリを読み込めませんでした（アプリを再インストールしてください）';
const NO_TRACK = '❌ 先にGPSデータ（GPX等）を読み込んでください';

/** Kept across builds; `timeMatch` is the offset and tolerance the results were matched with. */
const kept = {
  segments: /** @type {any[]} */ ([]),
  results: /** @type {any[]} */ ([]),
  timeMatch: { offsetSeconds: 0, toleranceMinutes: MAP_INPUTS.find((f) => f.id === 'gps-tolerance').def },
};

/** Made anew on every build. */
let build = freshBuild();

function freshBuild() {
  return {
    shown: /** @type {any[]} */ ([]),
    photoPaths: /** @type {string[]} */ ([]),
    photoFolder: '',
    travelScan: /** @type {any} */ (null),
    gpxPath: '',
    jsonPath: '',
    map: /** @type {any} */ (null),
    tiles: /** @type {any[]} */ ([]),
    generation: 0,
  };
}
let generation = 0;

const byId = (id) => document.getElementById(id);
const errorText = (e) => String(e?.message ?? e);

function setStatus(text) {
  const el = byId('gps-status');
  if (el) el.textContent = text;
}

/** A number field as a base-10 integer prefix; empty, unreadable or 0 gives the default. */
function readNumber(id) {
  const field = MAP_INPUTS.find((f) => f.id === id);
  const value = Number.parseInt(/** @type {HTMLInputElement | null} */ (byId(id))?.value ?? '', 10);
  return Number.isNaN(value) || value === 0 ? field.def : value;
}
const privacy = () => [readNumber('gps-priv-start'), readNumber('gps-priv-end')];

async function pickFolder() {
  const picked = await invoke('plugin:dialog|open', { options: { directory: true, multiple: false } });
  const first = Array.isArray(picked) ? picked[0] : picked;
  return first ? String(first) : null;
}

/** The map, made once per build when Leaflet is there; null (with the status) when it is not. */
async function ensureMap() {
  const mine = build;
  if (mine.map) return mine.map;
  const ok = await loadLeaflet();
  if (!ok) {
    setStatus(LIBRARY_FAILED);
    return null;
  }
  mine.tiles = await loadTileTable();
  if (mine !== build) return null;
  if (mine.map) return mine.map;
  const el = byId('gps-map');
  if (!el) return null;
  const L = /** @type {any} */ (globalThis).L;
  mine.map = L.map(el).setView([35.6762, 139.6503], 10);
  setTileSource(mine.map, mine.tiles, /** @type {HTMLSelectElement} */ (byId('gps-tile'))?.value ?? 'osm', byId('gps-tile-notice'));
  requestAnimationFrame(() => {
    try {
      mine.map?.invalidateSize();
    } catch {
      // a map removed meanwhile
    }
  });
  return mine.map;
}

const countPoints = (segments) => segments.reduce((n, s) => n + (s.points?.length ?? 0), 0);

/** Loads the chosen GPX file and shows it without photos. */
async function loadGpxForDisplay() {
  setStatus('📂 GPXを読み込み中...');
  const segments = await invoke('load_gpx_file', { gpxPath: build.gpxPath });
  kept.segments = segments;
  kept.results = [];
  const map = await ensureMap();
  if (map) {
    build.shown = segments;
    showGpsLog(map, segments, [], [], ...privacy());
  }
  const lines = [`✅ GPX表示: ${segments.length}セグメント / ${countPoints(segments)}ポイント`];
  if (build.photoPaths.length === 0) lines.push('（画像なし。写真フォルダを選んで「照合する」で位置を付与できます）');
  setStatus(lines.join('\n'));
}

// --- flows -------------------------------------------------------------------------------------

async function choosePhotoFolder() {
  const folder = await pickFolder();
  if (folder === null) return;
  const display = byId('gps-photo-display');
  build.photoPaths = [];
  build.photoFolder = folder;
  build.travelScan = null;
  if (display) display.textContent = folder;
  try {
    const paths = await invoke('get_image_paths_in_folder', { folder: separatorsToSlash(folder) });
    build.photoPaths = paths.map((p) => separatorsToSlash(String(p)));
    if (display)
      display.textContent = `${folder}\n${build.photoPaths.length > 0 ? `${build.photoPaths.length}枚（フォルダ直下）` : '画像が見つかりません（直下のみ対応）'}`;
  } catch (e) {
    if (display) display.textContent = `${folder}\n${errorText(e)}`;
  }
}

async function chooseTrackFile() {
  const picked = await invoke('plugin:dialog|open', {
    options: { multiple: false, filters: [{ name: 'GPS Data', extensions: ['json', 'gpx'] }] },
  });
  const first = Array.isArray(picked) ? picked[0] : picked;
  if (!first) return;
  const path = String(first);
  const display = byId('gps-json-display');
  if (display) display.textContent = path.slice(path.lastIndexOf('/') + 1);
  const dot = path.lastIndexOf('.');
  const ext = dot >= 0 ? path.slice(dot + 1).toLowerCase() : '';
  if (ext === 'gpx') {
    build.gpxPath = separatorsToSlash(path);
    build.jsonPath = '';
    try {
      await loadGpxForDisplay();
    } catch (e) {
      setStatus(`❌ GPX読み込み: ${errorText(e)}`);
    }
  } else {
    build.jsonPath = separatorsToSlash(path);
    build.gpxPath = '';
  }
}

async function matchPhotos() {
  const offset = readNumber('gps-offset');
  const tolerance = readNumber('gps-tolerance');
  if (!build.gpxPath && !build.jsonPath) return setStatus('❌ タイムラインJSONまたはGPXファイルを選択してください');
  if (build.gpxPath && build.photoPaths.length === 0) {
    try {
      await loadGpxForDisplay();
    } catch (e) {
      setStatus(`❌ エラー: ${errorText(e)}`);
    }
    return;
  }
  if (build.photoPaths.length === 0)
    return setStatus('❌ 写真フォルダを選ぶか、GPXだけ表示する場合はGPXを読み込んでください');
  const mine = build;
  try {
    mine.shown = [];
    const n = mine.photoPaths.length;
    let segments;
    let matching;
    if (mine.gpxPath) {
      setStatus(`📂 GPXを読み込み中... (${n}枚)`);
      segments = await invoke('load_gpx_file', { gpxPath: mine.gpxPath });
      matching = `✅ GPX読み込み: ${segments.length}セグメント / ${countPoints(segments)}ポイント\n🔍 照合中...`;
    } else {
      setStatus(`📡 タイムラインを読み込み中... (${n}枚)`);
      segments = await invoke('load_timeline_json', { jsonPath: mine.jsonPath, photoDates: [] });
      matching = `🔍 照合中... (セグメント${segments.length}件)`;
    }
    setStatus(matching);
    kept.segments = segments;
    const results = await invoke('match_photos_to_gps', {
      photoPaths: mine.photoPaths,
      segments,
      offsetSeconds: offset,
      toleranceMinutes: tolerance,
    });
    kept.results = results;
    kept.timeMatch = { offsetSeconds: offset, toleranceMinutes: tolerance };
    const matched = results.filter((r) => r.matched);
    const skipped = results.filter((r) => r.skipped);
    const neither = results.length - matched.length - skipped.length;
    const lines = ['✅ 照合完了', `📍 付与: ${matched.length}枚`, `⏭️ スキップ(既存GPS): ${skipped.length}枚`, `❌ 照合できず: ${neither}枚`];
    if (neither > 0)
      lines.push('', '💡 照合できない場合: DateTimeOriginal が無い・タイムゾーンずれ・許容誤差（分）不足の可能性があります。');
    setStatus(lines.join('\n'));
    const own = skipped.length > 0 ? await invoke('get_photo_gps_list', { photoPaths: skipped.map((r) => r.path) }) : [];
    const relevant = relevantSegments(segments, [...matched, ...own]);
    if (matched.length === 0 && own.length === 0 && !relevant.some((s) => (s.points?.length ?? 0) > 0)) return;
    if (mine !== build) return;
    const map = await ensureMap();
    if (!map) return;
    mine.shown = relevant;
    showGpsLog(map, relevant, own, matched, ...privacy());
  } catch (e) {
    setStatus(`❌ エラー: ${errorText(e)}`);
  }
}

/** How many names of unwritten photos the status lists before it counts the rest. */
const UNWRITTEN_LISTED = 20;

/**
 * The status after write_gps_to_exif: the written count, then each placed photo the answer
 * leaves out, with why: the program writes JPEGs only, and a JPEG it left out could not be
 * read or written (gone, unreadable, no EXIF block it can decode).
 * @param {{path: string}[]} placed
 * @param {unknown[]} written
 */
export function writeOutcomeText(placed, written) {
  const done = new Set(written.map((p) => pathIdentityKey(p)));
  const missed = placed.filter((r) => !done.has(pathIdentityKey(r.path)));
  if (missed.length === 0) return `✅ ${written.length}枚のEXIFに位置情報を書き込みました`;
  const lines = [`⚠️ ${written.length}枚のEXIFに位置情報を書き込みました`, `❌ 書き込めなかった写真: ${missed.length}枚`];
  for (const r of missed.slice(0, UNWRITTEN_LISTED)) {
    const ext = fileExtension(r.path);
    const why = ext === 'jpg' || ext === 'jpeg' ? 'EXIFを読み書きできませんでした（ファイルがない・読めない・EXIFがない）' : `GPS 書き込みは JPEG のみ: ${ext}`;
    lines.push(`  - ${popupFileName(r.path)}: ${why}`);
  }
  if (missed.length > UNWRITTEN_LISTED) lines.push(`  …ほか${missed.length - UNWRITTEN_LISTED}枚`);
  return lines.join('\n');
}

async function writeExif() {
  if (kept.results.length === 0) return setStatus('❌ 先に照合を実行してください');
  const placed = kept.results.filter((r) => r.matched && !r.skipped);
  if (placed.length === 0) return setStatus('❌ 照合できた写真がありません');
  setStatus(`✍️ EXIFに書き込み中... (${placed.length}枚)`);
  try {
    const written = await invoke('write_gps_to_exif', { results: kept.results });
    setStatus(writeOutcomeText(placed, Array.isArray(written) ? written : []));
  } catch (e) {
    setStatus(`❌ エラー: ${errorText(e)}`);
  }
}

/** Shows the base text and one more step every 1400 ms while `work` runs, the button disabled. */
async function withTicker(progressId, button, base, steps, work) {
  const line = byId(progressId);
  const shown = [steps[0]];
  const paint = () => {
    if (line) line.textContent = [base, ...shown].join('\n');
  };
  const saved = button ? [button.style.opacity, button.style.pointerEvents, button.style.cursor] : [];
  if (button) {
    button.disabled = true;
    Object.assign(button.style, { opacity: '0.65', pointerEvents: 'none', cursor: 'wait' });
  }
  paint();
  const timer = setInterval(() => {
    if (shown.length < steps.length) {
      shown.push(steps[shown.length]);
      paint();
    }
  }, 1400);
  try {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return await work();
  } finally {
    clearInterval(timer);
    if (line) line.textContent = '';
    if (button) {
      button.disabled = false;
      [button.style.opacity, button.style.pointerEvents, button.style.cursor] = saved;
    }
  }
}

async function scanTravelFolder() {
  if (!build.photoFolder) {
    const folder = await pickFolder();
    if (folder === null) return;
    build.photoFolder = folder;
    const display = byId('gps-photo-display');
    if (display) display.textContent = folder;
  }
  setStatus('📷 GPS付き写真をスキャン中...');
  try {
    const scan = await invoke('scan_photo_travel_folder', { folder: separatorsToSlash(build.photoFolder) });
    build.travelScan = scan;
    if (scan.gpsPhotoCount === 0) {
      setStatus(['❌ GPS付き写真がありません', `スキャン: ${scan.totalScanned}枚`, '', 'EXIF に位置情報がある写真が必要です。'].join('\n'));
      return;
    }
    const map = await ensureMap();
    if (map) {
      clearOverlays(map);
      const L = /** @type {any} */ (globalThis).L;
      const points = (scan.segment?.points ?? []).map((p) => [p.lat, p.lon]);
      if (points.length >= 2) L.polyline(points, { color: '#f39c12', weight: 2.5, opacity: 0.85, dashArray: '8, 6' }).addTo(map);
      for (const photo of scan.photos ?? []) addPhotoMarker(map, photo, '#e74c3c');
      if (points.length > 0) map.fitBounds(L.latLngBounds(points), { padding: [40, 40] });
    }
    setStatus(
      ['✅ 写真だけモード（推定ルート）', `📷 GPS付き: ${scan.gpsPhotoCount}枚 / スキャン: ${scan.totalScanned}枚`, '💡 撮影地点を時系列で直線結合したルートです。'].join('\n'),
    );
  } catch (e) {
    setStatus(`❌ エラー: ${errorText(e)}`);
  }
}

async function exportTravelMap() {
  if (!build.photoFolder && !build.travelScan) {
    const folder = await pickFolder();
    if (folder !== null) build.photoFolder = folder;
  }
  if (!build.photoFolder) return setStatus('❌ 写真フォルダを選んでください');
  const out = await pickFolder();
  if (out === null) return;
  const button = byId('gps-photo-travel-export-btn');
  try {
    const written = await withTicker(
      'gps-photo-travel-progress',
      button,
      '💾 保存中...（写真解析・サムネイル生成中）',
      ['📷 GPS付き写真を解析中...', '🗺 旅マップを生成中...', '💾 HTMLを書き出し中...'],
      () => invoke('export_photo_travel_map', { outputDir: separatorsToSlash(out), folder: separatorsToSlash(build.photoFolder) }),
    );
    setStatus(['✅ 写真だけ旅マップ出力完了!', `📁 ${written}`, '  - index.html（Travel Replay）', '  - map_data.json', '  - thumbs/', '  - track.kml'].join('\n'));
    invoke('open_in_explorer', { path: written }).catch(() => {});
  } catch (e) {
    setStatus(`❌ エラー: ${errorText(e)}`);
  }
}

const exportNumbers = () => ({
  privacyStartMeters: readNumber('gps-priv-start'),
  privacyEndMeters: readNumber('gps-priv-end'),
  maxPoints: readNumber('gps-max-points'),
});

/** The status line that counts the segments the privacy distances kept out of an export; none when there are none. */
function privacyLines(numbers) {
  const hidden = segmentsHiddenByPrivacy(kept.segments, numbers.privacyStartMeters, numbers.privacyEndMeters, numbers.maxPoints);
  return hidden > 0 ? [`🔒 プライバシー範囲内のため出力しなかったセグメント: ${hidden}件`] : [];
}

async function exportKml() {
  if (kept.segments.length === 0) return setStatus(NO_TRACK);
  const picked = await invoke('plugin:dialog|save', {
    options: { filters: [{ name: 'KML', extensions: ['kml'] }], defaultPath: 'track.kml' },
  });
  if (!picked) return;
  const numbers = exportNumbers();
  setStatus('📄 KML出力中...');
  try {
    await invoke('export_kml', { outputPath: String(picked), segments: kept.segments, photoResults: kept.results, ...numbers });
    setStatus([`✅ KML出力完了: ${picked}`, ...privacyLines(numbers)].join('\n'));
  } catch (e) {
    setStatus(`❌ エラー: ${errorText(e)}`);
  }
}

async function exportMapFolder() {
  if (kept.segments.length === 0) return setStatus(NO_TRACK);
  const out = await pickFolder();
  if (out === null) return;
  const numbers = exportNumbers();
  try {
    const written = await withTicker(
      'gps-export-progress',
      byId('gps-export-btn'),
      '💾 保存中... (サムネイル生成に少し時間がかかります)',
      ['📷 写真・軌跡データを処理中...', '🗺 旅マップを生成中...', '💾 HTMLを書き出し中...'],
      () =>
        invoke('export_map_data', {
          outputDir: separatorsToSlash(out),
          photoResults: kept.results,
          segments: kept.segments,
          ...numbers,
          ...kept.timeMatch,
        }),
    );
    const lines = ['✅ 保存完了!', `📁 ${written}`, '  - index.html（ブラウザで開けます）', '  - map_data.json'];
    if (kept.results.some((r) => r.matched || r.skipped)) lines.push('  - thumbs/（縮小写真 長辺800px）');
    lines.push('  - track.kml（Google Earth用）', ...privacyLines(numbers));
    setStatus(lines.join('\n'));
    invoke('open_in_explorer', { path: written }).catch(() => {});
  } catch (e) {
    setStatus(`❌ エラー: ${errorText(e)}`);
  }
}

function redrawPrivacy() {
  const { map, shown } = build;
  if (!map || shown.length === 0) return;
  clearTrackLayers(map);
  drawSegments(map, shown, ...privacy());
}

// --- building ----------------------------------------------------------------------------------

function wire() {
  const on = (id, handler) => byId(id)?.addEventListener('click', () => void handler());
  on('gps-photo-travel-scan-btn', scanTravelFolder);
  on('gps-photo-travel-export-btn', exportTravelMap);
  on('gps-photo-btn', choosePhotoFolder);
  on('gps-json-btn', chooseTrackFile);
  on('gps-load-btn', matchPhotos);
  on('gps-exif-btn', writeExif);
  on('gps-kml-btn', exportKml);
  on('gps-export-btn', exportMapFolder);
  for (const id of ['gps-priv-start', 'gps-priv-end']) {
    for (const type of ['input', 'change']) byId(id)?.addEventListener(type, redrawPrivacy);
  }
  byId('gps-tile')?.addEventListener('change', (e) => {
    setTileSource(build.map, build.tiles, /** @type {HTMLSelectElement} */ (e.target).value, byId('gps-tile-notice'));
  });
}

/** The root element of the map tab (id `gps-map-container`), built anew with its map. */
export function buildMapTabRoot() {
  try {
    build.map?.remove();
  } catch {
    // an old map whose element is gone
  }
  build = freshBuild();
  build.generation = ++generation;
  const holder = document.createElement('div');
  holder.innerHTML = mapTabMarkup();
  const root = /** @type {HTMLElement} */ (holder.firstElementChild);
  // Wired once it is in the page; the map is asked for right after, without waiting for the user.
  queueMicrotask(() => {
    wire();
    void ensureMap();
  });
  return root;
}

/** What the tests read of the tab's state. */
export function mapTabState() {
  return { segments: kept.segments, results: kept.results, photoPaths: build.photoPaths, map: build.map };
}
