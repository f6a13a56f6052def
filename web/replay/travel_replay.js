// The travel replay page of an export folder: the route and the photos on a map, a marker that
// replays the trip at a chosen speed with the photos popping up, the photo strip, the elevation
// profile with six readouts, and the report panel (statistics, highlights, calories, equivalents).
// It runs from file:// with no network but the map tiles; every data text enters the page through
// escapeHtml or textContent.
(function () {
  'use strict';

  const TILES = {
    standard: { url: 'https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png', subdomains: 'abc', maxZoom: 19, attribution: '© OpenStreetMap' },
    terrain: { url: 'https://{s}.tile.opentopomap.org/{z}/{x}/{y}.png', subdomains: 'abc', maxZoom: 17, attribution: '© OpenTopoMap © OSM' },
    aerial: { url: 'https://server.arcgisonline.com/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}', maxZoom: 18, attribution: '© Esri' },
    dark: { url: 'https://{s}.basemaps.cartocdn.com/dark_all/{z}/{x}/{y}{r}.png', subdomains: 'abcd', maxZoom: 19, attribution: '© CARTO © OSM' },
  };
  const ALLOWED_LAYER_KEYS = ['standard', 'terrain', 'aerial', 'dark'];
  const SPEEDS = [1, 2, 5, 10, 20, 50, 100];
  const PHOTO_POPUP_RADIUS_M = 35;
  const HIGHLIGHT_PHOTO_RADIUS_M = 80;
  const PHOTO_CLUSTER_RADIUS_M = 50;
  const ELEVATION_TICK_STEP_M = 50;
  const MAP_CLICK_RADIUS_M = 200;

  const LS_KEYS = {
    age: 'lumora.travelReplay.age',
    gender: 'lumora.travelReplay.gender',
    weight: 'lumora.travelReplay.weight',
    activityType: 'lumora.travelReplay.activityType',
    foodRegion: 'lumora.travelReplay.foodRegion',
  };
  const ACTIVITY_MET = { walking: 3.5, hiking: 6.0, running: 9.8, cycling: 7.5, car: 0 };
  const FOOD_REGIONS = {
    global: [['🍔', 'Hamburger', 540], ['🍕', 'Pizza Slice', 270], ['🍩', 'Donut', 250], ['🍫', 'Chocolate Bar', 230], ['🍺', 'Beer', 150]],
    japan: [['🍙', 'Onigiri', 180], ['🍜', 'Ramen', 600], ['🍛', 'Curry Rice', 650], ['🍦', 'Soft Cream', 200], ['🍺', 'Beer', 150]],
    usa: [['🍔', 'Big Mac', 550], ['🍟', 'Fries', 320], ['🌭', 'Hot Dog', 290], ['🥤', 'Cola', 140]],
    europe: [['🥐', 'Croissant', 230], ['🍕', 'Margherita Pizza', 680], ['🍺', 'Pint Beer', 210], ['🧀', 'Cheese Plate', 350]],
    asia: [['🥟', 'Dumplings', 280], ['🍜', 'Pho', 450], ['🍚', 'Nasi Goreng', 520], ['🧋', 'Bubble Tea', 320]],
  };
  const ACTIVITY_EQUIV = [
    ['🚶', 'Walking', 4, 3.5, ' km'], ['🏃', 'Running', 10, 9.8, ' km'], ['🚴', 'Cycling', 20, 7.5, ' km'],
    ['🧹', 'Cleaning', 1, 3.5, ' h'], ['🎮', 'Gaming', 1, 1.2, ' h'],
  ];

  const replayState = {
    playing: false, speed: 1, currentDistM: 0, maxDistM: 0, startRealMs: 0, startDistM: 0,
    lastPhotoDist: -9999, lastSyncedDistM: 0, currentRouteIndex: 0, activePhotoIndex: -1, rafId: 0,
  };

  let data = {};
  let mode = 'gpsLog';
  let photos = [];
  let replayPath = [];
  let map = null;
  let tileLayer = null;
  let currentLayerKey = 'standard';
  const failedLayers = new Set();
  let currentMarker = null;
  let previewMarker = null;
  let photoMarkers = [];
  let chart = null;
  let series = [];
  let previewing = false;
  let chartSelecting = false;

  const byId = (id) => document.getElementById(id);

  // ---- texts ------------------------------------------------------------------------------

  function escapeHtml(value) {
    return String(value).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }

  /** Unsafe: empty, file:, a drive path, an absolute path, a backslash, or any scheme. */
  function isUnsafeImageSrc(src) {
    if (typeof src !== 'string' || src === '') return true;
    if (/^file:/i.test(src) || /^[a-zA-Z]:[\\/]/.test(src) || src.startsWith('/') || src.includes('\\')) return true;
    return /^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(src);
  }

  /**
   * A relative reference with each segment percent-encoded, so "#", "%" and "?" name files. A
   * byte of a name that is no UTF-8 comes as the lone surrogate U+DC80 + the byte and is encoded
   * as that byte; any other lone surrogate as U+FFFD (encodeURIComponent throws on both). The
   * page imports nothing, so this is web/shell/path_url.js's encodePathComponent in short.
   */
  function thumbUrl(thumb) {
    return thumb.split('/').map(encodeNamePart).join('/');
  }

  const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

  function encodeNamePart(part) {
    let out = '';
    let last = 0;
    for (const m of part.matchAll(LONE_SURROGATE)) {
      const c = m[0].charCodeAt(0);
      out += encodeURIComponent(part.slice(last, m.index));
      out += c >= 0xdc80 && c <= 0xdcff ? `%${(c - 0xdc00).toString(16).toUpperCase()}` : '%EF%BF%BD';
      last = m.index + 1;
    }
    return out + encodeURIComponent(part.slice(last));
  }

  const lastSegment = (text) => text.slice(text.lastIndexOf('/') + 1);
  const timeMs = (text) => {
    if (typeof text !== 'string' || text === '') return null;
    const t = Date.parse(text);
    return Number.isFinite(t) ? t : null;
  };
  const two = (n) => String(n).padStart(2, '0');
  function clockTime(ms) {
    const d = new Date(ms);
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  }
  function formatDistance(m) {
    return m >= 1000 ? `${(m / 1000).toFixed(2)} km` : `${Math.round(m)} m`;
  }
  function formatElapsed(sec) {
    if (!Number.isFinite(sec) || sec < 0) return '—';
    const s = Math.floor(sec);
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
    return h >= 1 ? `${h}:${two(m)}:${two(r)}` : `${m}:${two(r)}`;
  }
  function formatDuration(sec) {
    if (!Number.isFinite(sec) || sec <= 0) return '—';
    const s = Math.floor(sec);
    if (s >= 3600) return `${Math.floor(s / 3600)}時間${Math.floor((s % 3600) / 60)}分`;
    if (s >= 60) return `${Math.floor(s / 60)}分${s % 60}秒`;
    return `${s}秒`;
  }
  const formatSpeed = (v) => (Number.isFinite(v) && v > 0 ? `${v.toFixed(1)} km/h` : '—');
  const formatElevation = (v) => (Number.isFinite(v) ? `${Math.round(v)} m` : '—');
  function formatSteps(n) {
    if (!Number.isFinite(n)) return '—';
    return n >= 10000 ? `${(n / 1000).toFixed(1)}k 歩` : `${n.toLocaleString()} 歩`;
  }
  function formatStop(sec) {
    if (!Number.isFinite(sec) || sec < 60) return `${Math.floor(Number.isFinite(sec) ? sec : 0)} sec`;
    const m = Math.round(sec / 60);
    return m >= 60 ? `${Math.floor(m / 60)} h ${m % 60} min` : `${m} min`;
  }

  function haversine(lat1, lon1, lat2, lon2) {
    const k = Math.PI / 180;
    const a = Math.sin(((lat2 - lat1) * k) / 2) ** 2 + Math.cos(lat1 * k) * Math.cos(lat2 * k) * Math.sin(((lon2 - lon1) * k) / 2) ** 2;
    return 2 * 6371000 * Math.asin(Math.sqrt(a));
  }

  // ---- photos -----------------------------------------------------------------------------

  function sanitizePhotosForPublic(list) {
    const out = (Array.isArray(list) ? list : []).map((entry, i) => {
      const p = Object.assign({}, entry);
      delete p.path;
      if (isUnsafeImageSrc(p.thumb)) delete p.thumb;
      if (typeof p.fileName !== 'string' || p.fileName === '') p.fileName = p.thumb ? lastSegment(p.thumb) : `photo-${i + 1}`;
      p.displayName = p.fileName || (p.thumb ? lastSegment(p.thumb) : '') || 'Photo';
      p.key = p.thumb || `photo:${p.lat},${p.lon},${p.fileName}`;
      return p;
    });
    out.sort((a, b) => (timeMs(a.time) || 0) - (timeMs(b.time) || 0) || a.displayName.localeCompare(b.displayName) || a.key.localeCompare(b.key));
    return out;
  }

  function bindGpsLogPhotosToRoute(list, path) {
    const times = path.map((p) => timeMs(p.time));
    const routeHasTime = times.some((t) => t !== null);
    console.log('[TravelReplayRoute] route has time ' + routeHasTime);
    for (const p of list) {
      if (Number.isFinite(p.routeIndex)) {
        p.routeIdx = p.routeIndex;
      } else if (routeHasTime && timeMs(p.time) !== null) {
        const t = timeMs(p.time);
        let best = -1, bestDiff = Infinity;
        times.forEach((rt, i) => {
          if (rt !== null && Math.abs(rt - t) < bestDiff) bestDiff = Math.abs(rt - t), best = i;
        });
        p.routeIdx = best;
        if (!Number.isFinite(p.routeDistanceMeters)) p.routeDistanceMeters = path[best].distM;
        if (!Number.isFinite(p.routeTimeDiffSeconds)) p.routeTimeDiffSeconds = bestDiff / 1000;
      }
      console.log(`[TravelReplayExport] photo ${p.displayName} placement ${p.placement || 'unknown'} time ${p.time} routeIndex ${p.routeIdx} ` +
        `routeDistanceMeters ${p.routeDistanceMeters} routeTimeDiffSeconds ${p.routeTimeDiffSeconds} original (${p.originalLat},${p.originalLon}) placed (${p.lat},${p.lon})`);
    }
  }

  /** The route distance a photo belongs to, or null. */
  function photoRouteDist(p) {
    if (!replayPath.length) return null;
    if (mode === 'gpsLog') {
      if (Number.isFinite(p.routeDistanceMeters)) return p.routeDistanceMeters;
      return Number.isFinite(p.routeIdx) && replayPath[p.routeIdx] ? replayPath[p.routeIdx].distM : null;
    }
    return replayPath[nearestReplayIndex(p.lat, p.lon).index].distM;
  }

  function nearestReplayIndex(lat, lon) {
    let index = 0, distance = Infinity;
    replayPath.forEach((q, i) => {
      const d = haversine(lat, lon, q.lat, q.lon);
      if (d < distance) distance = d, index = i;
    });
    return { index, distance };
  }

  function nearestPhoto(lat, lon, radius) {
    let found = -1, best = Infinity;
    photos.forEach((p, i) => {
      const d = haversine(lat, lon, p.lat, p.lon);
      if (d <= radius && d < best) best = d, found = i;
    });
    return found;
  }

  function thumbMarkup(p, cls) {
    return p.thumb
      ? `<img class="${cls}" src="${escapeHtml(thumbUrl(p.thumb))}" alt="" loading="lazy">`
      : `<div class="${cls === 'popup-img' ? 'popup-placeholder' : 'thumb-placeholder'}">📷</div>`;
  }

  function placementLine(p) {
    if (p.placement === 'route_time') {
      return Number.isFinite(p.routeTimeDiffSeconds) ? `ルート時刻に合わせて配置 (±${Math.round(p.routeTimeDiffSeconds)}s)` : 'ルート時刻に合わせて配置';
    }
    return p.placement === 'exif_gps' ? 'EXIF GPS位置に配置' : '';
  }

  function popupHtml(p) {
    const six = (v) => (Number.isFinite(v) ? v.toFixed(6) : '—');
    const value = (v) => (v === undefined || v === null || v === '' ? '—' : v);
    const line = placementLine(p);
    let detail = '';
    if (mode === 'gpsLog') {
      detail = [
        `placement: ${value(p.placement)}`, `time: ${value(p.time)}`, `routeIndex: ${value(p.routeIdx)}`,
        `routeTimeDiffSeconds: ${value(p.routeTimeDiffSeconds)}`,
        `original: ${Number.isFinite(p.originalLat) && Number.isFinite(p.originalLon) ? `${six(p.originalLat)}, ${six(p.originalLon)}` : '—'}`,
        `placed: ${six(p.lat)}, ${six(p.lon)}`,
      ].join('\n');
    }
    return `<div class="photo-popup">${thumbMarkup(p, 'popup-img')}<div class="popup-name">${escapeHtml(p.displayName)}</div>` +
      (line ? `<div class="popup-placement">${escapeHtml(line)}</div>` : '') +
      (detail ? `<div class="popup-detail">${escapeHtml(detail)}</div>` : '') +
      `<div class="popup-pos">${six(p.lat)}, ${six(p.lon)}</div></div>`;
  }

  function openPhotoPopup(index, options = {}) {
    const p = photos[index];
    const marker = photoMarkers[index];
    if (!p || !marker) return;
    if (!options.noCenter) map.setView([p.lat, p.lon], Math.max(map.getZoom(), 15), { animate: true });
    if (!marker.isPopupOpen()) map.closePopup(), marker.openPopup();
    markStrip(index);
  }

  function markStrip(index) {
    const strip = byId('photo-timeline');
    strip.querySelectorAll('.timeline-thumb.active').forEach((b) => b.classList.remove('active'));
    replayState.activePhotoIndex = index;
    if (index < 0) return;
    const button = strip.children[index];
    if (!button) return;
    button.classList.add('active');
    if (button.scrollIntoView) button.scrollIntoView({ behavior: 'smooth', inline: 'center', block: 'nearest' });
  }

  function photoClicked(index, centre) {
    pause();
    openPhotoPopup(index, { noCenter: !centre });
    const d = photoRouteDist(photos[index]);
    if (d !== null) setPositionAtDist(d, 'manual', { pan: false, keepStrip: true, backward: true });
    markStrip(index);
  }

  function buildPhotoMarkers() {
    photoMarkers = photos.map((p, i) => {
      const icon = L.divIcon({ className: '', html: `<div class="photo-marker" style="background:${p.matched ? '#e74c3c' : '#3a9fd8'}"></div>`, iconSize: [10, 10], iconAnchor: [5, 5] });
      const marker = L.marker([p.lat, p.lon], { icon }).addTo(map);
      marker.bindPopup(() => popupHtml(p), { maxWidth: 260 });
      marker.on('click', () => photoClicked(i, false));
      return marker;
    });
  }

  function buildStrip() {
    const strip = byId('photo-timeline');
    const hint = byId('no-photos-hint');
    if (!photos.length) {
      strip.hidden = true;
      hint.hidden = false;
      return;
    }
    strip.innerHTML = photos.map((p) => {
      const t = timeMs(p.time);
      return `<button type="button" class="timeline-thumb" data-photo-key="${escapeHtml(p.key)}" title="${escapeHtml(p.displayName)}">` +
        `${p.thumb ? `<img src="${escapeHtml(thumbUrl(p.thumb))}" alt="" loading="lazy">` : '📷'}` +
        `${t !== null ? `<span class="timeline-badge">${clockTime(t)}</span>` : ''}</button>`;
    }).join('');
    strip.addEventListener('click', (event) => {
      const button = event.target.closest('.timeline-thumb');
      if (button) photoClicked(Array.prototype.indexOf.call(strip.children, button), true);
    });
  }

  // ---- position model ---------------------------------------------------------------------

  function indexAtDist(d) {
    let lo = 0, hi = replayPath.length - 1, found = 0;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (replayPath[mid].distM <= d) found = mid, lo = mid + 1;
      else hi = mid - 1;
    }
    return found;
  }

  function segmentAtDist(d) {
    const n = replayPath.length;
    if (n === 1) return { a: replayPath[0], b: replayPath[0], f: 0 };
    if (d <= replayPath[0].distM) return { a: replayPath[0], b: replayPath[1], f: 0 };
    if (d >= replayPath[n - 1].distM) return { a: replayPath[n - 2], b: replayPath[n - 1], f: 1 };
    const i = indexAtDist(d);
    const a = replayPath[i], b = replayPath[Math.min(i + 1, n - 1)];
    const span = b.distM - a.distM;
    return { a, b, f: span > 0 ? (d - a.distM) / span : 0 };
  }

  function pointAtDist(d) {
    const n = replayPath.length;
    if (d <= replayPath[0].distM) return Object.assign({}, replayPath[0]);
    if (d >= replayPath[n - 1].distM) return Object.assign({}, replayPath[n - 1]);
    const { a, b, f } = segmentAtDist(d);
    let ele;
    if (Number.isFinite(a.ele) && Number.isFinite(b.ele)) ele = a.ele + (b.ele - a.ele) * f;
    else ele = Number.isFinite(a.ele) ? a.ele : b.ele;
    return { lat: a.lat + (b.lat - a.lat) * f, lon: a.lon + (b.lon - a.lon) * f, ele, time: a.time, distM: d };
  }

  function timeAtDist(d) {
    const { a, b, f } = segmentAtDist(d);
    const ta = timeMs(a.time), tb = timeMs(b.time);
    if (ta === null) return null;
    if (tb === null || tb <= ta) return ta;
    return ta + (tb - ta) * f;
  }

  function speedOn(a, b) {
    const dist = b.distM - a.distM, ta = timeMs(a.time), tb = timeMs(b.time);
    if (!(dist > 0) || ta === null || tb === null || tb <= ta) return null;
    return dist / 1000 / ((tb - ta) / 3600000);
  }

  function gradeOn(a, b) {
    const dist = b.distM - a.distM;
    if (!(dist >= 1) || !Number.isFinite(a.ele) || !Number.isFinite(b.ele)) return null;
    return ((b.ele - a.ele) / dist) * 100;
  }

  function readoutsAt(d) {
    const p = pointAtDist(d);
    const { a, b } = segmentAtDist(d);
    const t = timeAtDist(d);
    const t0 = timeMs(replayPath[0].time);
    const grade = gradeOn(a, b);
    return {
      distance: formatDistance(d),
      elevation: formatElevation(p.ele),
      time: t !== null ? clockTime(t) : '—',
      speed: formatSpeed(speedOn(a, b)),
      grade: grade === null ? '—' : `${grade > 0 ? '+' : ''}${grade.toFixed(1)} %`,
      elapsed: t !== null && t0 !== null ? formatElapsed((t - t0) / 1000) : '—',
      point: p,
    };
  }

  function showReadouts(d, variant) {
    const r = readoutsAt(d);
    for (const key of ['distance', 'elevation', 'time', 'speed', 'grade', 'elapsed']) byId(`readout-${key}`).textContent = r[key];
    const box = byId('profile-readouts');
    box.classList.toggle('profile-readouts--live', variant === 'playing');
    box.classList.toggle('profile-readouts--preview', variant === 'preview');
    return r;
  }

  function syncIcon(variant) {
    return L.divIcon({ className: 'sync-marker-host', html: `<div class="sync-marker sync-marker--${variant}"><div class="sync-pulse"></div><div class="sync-core"></div></div>`, iconSize: [22, 22], iconAnchor: [11, 11] });
  }

  function endPreview() {
    if (!previewing) return;
    previewing = false;
    if (previewMarker) map.removeLayer(previewMarker), (previewMarker = null);
    if (currentMarker && currentMarker.getElement()) currentMarker.getElement().classList.remove('sync-marker-dimmed');
  }

  function syncGpsLogTimelineAtDist(d, source, options) {
    const routeIndex = indexAtDist(d);
    const forward = source === 'replay' && replayState.playing && d >= replayState.lastSyncedDistM - 0.5 && !options.backward;
    replayState.lastSyncedDistM = d;
    replayState.currentRouteIndex = routeIndex;
    const previous = replayState.activePhotoIndex;
    let found = -1;
    if (forward) {
      found = previous;
      for (let i = previous + 1; i < photos.length; i++) {
        if (!Number.isFinite(photos[i].routeIdx)) continue;
        if (photos[i].routeIdx > routeIndex) break;
        found = i;
      }
    } else {
      for (let i = photos.length - 1; i >= 0; i--) {
        if (Number.isFinite(photos[i].routeIdx) && photos[i].routeIdx <= routeIndex) { found = i; break; }
      }
    }
    if (found >= 0) markStrip(found);
    else if (!options.keepStrip) markStrip(-1);
    return found >= 0 && found !== previous ? found : -1;
  }

  function setPositionAtDist(d, source, options = {}) {
    if (source === 'chart-hover' && replayState.playing) return -1;
    if (!replayPath.length) return -1;
    d = Math.max(0, Math.min(d, replayState.maxDistM));
    if (source === 'chart-hover') {
      previewing = true;
      const r = showReadouts(d, 'preview');
      if (!previewMarker) previewMarker = L.marker([r.point.lat, r.point.lon], { icon: syncIcon('preview'), zIndexOffset: 1000 }).addTo(map);
      else previewMarker.setLatLng([r.point.lat, r.point.lon]);
      if (currentMarker && currentMarker.getElement()) currentMarker.getElement().classList.add('sync-marker-dimmed');
      drawOverlay(d, 'preview');
      markChart(d);
      return -1;
    }
    endPreview();
    replayState.currentDistM = d;
    const variant = source === 'replay' && replayState.playing ? 'playing' : 'current';
    const r = showReadouts(d, variant);
    currentMarker.setLatLng([r.point.lat, r.point.lon]);
    currentMarker.setIcon(syncIcon(variant));
    drawOverlay(d, variant);
    if (options.pan) map.panTo([r.point.lat, r.point.lon], { animate: true, duration: 0.25 });
    let changed = -1;
    if (mode === 'gpsLog') {
      changed = syncGpsLogTimelineAtDist(d, source, options);
    } else {
      const near = nearestPhoto(r.point.lat, r.point.lon, PHOTO_POPUP_RADIUS_M);
      if (near >= 0) markStrip(near);
      else if (!options.keepStrip) markStrip(-1);
    }
    markChart(d);
    return changed;
  }

  // ---- replay -----------------------------------------------------------------------------

  function replayDuration() {
    const t0 = timeMs(replayPath[0].time), t1 = timeMs(replayPath[replayPath.length - 1].time);
    return t0 !== null && t1 !== null && t1 > t0 ? t1 - t0 : 0;
  }

  function distanceAfter(elapsedMs) {
    const duration = replayDuration();
    const d = duration > 0
      ? replayState.startDistM + ((elapsedMs * replayState.speed) / duration) * replayState.maxDistM
      : replayState.startDistM + (elapsedMs / 60000) * replayState.maxDistM * replayState.speed;
    return Math.min(d, replayState.maxDistM);
  }

  function markButtons(playing, paused) {
    byId('btn-play').classList.toggle('active', playing);
    byId('btn-pause').classList.toggle('active', paused);
  }

  function step() {
    replayState.rafId = 0;
    if (!replayState.playing) return;
    const d = distanceAfter(performance.now() - replayState.startRealMs);
    const changed = setPositionAtDist(d, 'replay', { pan: true, keepStrip: true });
    if (mode === 'gpsLog') {
      if (changed >= 0 && d > replayState.lastPhotoDist + 5) openPhotoPopup(changed, { noCenter: true }), (replayState.lastPhotoDist = d);
    } else if (d > replayState.lastPhotoDist + 15) {
      const p = pointAtDist(d);
      const near = nearestPhoto(p.lat, p.lon, PHOTO_POPUP_RADIUS_M);
      if (near >= 0) openPhotoPopup(near, { noCenter: true }), (replayState.lastPhotoDist = d);
    }
    if (d >= replayState.maxDistM) {
      replayState.playing = false;
      markButtons(false, false);
      setPositionAtDist(d, 'sync', { keepStrip: true });
      return;
    }
    replayState.rafId = requestAnimationFrame(step);
  }

  function play() {
    if (!replayPath.length) return;
    endPreview();
    if (replayState.rafId) cancelAnimationFrame(replayState.rafId);
    replayState.playing = true;
    replayState.startDistM = replayState.currentDistM;
    replayState.startRealMs = performance.now();
    setPositionAtDist(replayState.currentDistM, 'replay', { pan: true, keepStrip: true });
    markButtons(true, false);
    replayState.rafId = requestAnimationFrame(step);
  }

  function pause() {
    if (replayState.rafId) cancelAnimationFrame(replayState.rafId);
    replayState.rafId = 0;
    const wasPlaying = replayState.playing;
    replayState.playing = false;
    if (wasPlaying) markButtons(false, true);
    endPreview();
    if (replayPath.length) setPositionAtDist(replayState.currentDistM, 'sync', { keepStrip: true });
  }

  function bindReplayControls() {
    byId('btn-play').addEventListener('click', play);
    byId('btn-pause').addEventListener('click', () => {
      pause();
      markButtons(false, true);
    });
    byId('btn-rewind').addEventListener('click', () => {
      pause();
      replayState.currentDistM = 0;
      replayState.lastPhotoDist = -9999;
      replayState.activePhotoIndex = -1;
      replayState.lastSyncedDistM = 0;
      setPositionAtDist(0, 'sync', { pan: true, backward: true });
    });
    byId('btn-forward').addEventListener('click', () => {
      pause();
      setPositionAtDist(replayState.maxDistM, 'sync', { pan: true });
    });
    byId('speed-select').addEventListener('change', (event) => {
      const speed = Number(event.target.value);
      replayState.speed = SPEEDS.includes(speed) ? speed : 1;
      if (replayState.playing) {
        replayState.startDistM = replayState.currentDistM;
        replayState.startRealMs = performance.now();
      }
    });
    map.on('click', (event) => {
      if (!replayPath.length) return;
      const { index, distance } = nearestReplayIndex(event.latlng.lat, event.latlng.lng);
      if (distance > MAP_CLICK_RADIUS_M) return;
      pause();
      setPositionAtDist(replayPath[index].distM, 'map-click', { pan: false });
    });
  }

  // ---- map and layers ---------------------------------------------------------------------

  function switchBasemap(key) {
    if (!ALLOWED_LAYER_KEYS.includes(key)) key = 'standard';
    if (tileLayer) map.removeLayer(tileLayer);
    const tile = TILES[key];
    tileLayer = L.tileLayer(tile.url, { attribution: tile.attribution, maxZoom: tile.maxZoom, subdomains: tile.subdomains || 'abc', detectRetina: key === 'dark' });
    const layerKey = key;
    tileLayer.on('tileerror', () => {
      if (layerKey === 'standard' || failedLayers.has(layerKey) || currentLayerKey !== layerKey) {
        if (layerKey === 'standard') console.warn('[LumoraTravelReplay] tile error', layerKey);
        return;
      }
      failedLayers.add(layerKey);
      console.warn('[LumoraTravelReplay] tile error', layerKey);
      console.warn('[LumoraTravelReplay] falling back to OpenStreetMap from', layerKey);
      byId('layer-error-hint').hidden = false;
      switchBasemap('standard');
    });
    tileLayer.addTo(map);
    currentLayerKey = key;
    byId('layer-select').value = key;
  }

  function buildRouteLines(bounds) {
    for (const track of Array.isArray(data.tracks) ? data.tracks : []) {
      const points = (Array.isArray(track.points) ? track.points : []).filter((p) => Number.isFinite(p.lat) && Number.isFinite(p.lon)).map((p) => [p.lat, p.lon]);
      points.forEach((p) => bounds.push(p));
      if (points.length < 2) continue;
      const estimated = mode === 'photoOnly' || track.estimated === true;
      L.polyline(points, estimated
        ? { color: '#f39c12', weight: 2.5, opacity: 0.85, dashArray: '8, 6' }
        : { color: '#5dade2', weight: 3, opacity: 0.75 }).addTo(map);
    }
  }

  // ---- elevation profile ------------------------------------------------------------------

  function buildSeries() {
    const out = [];
    let last = null;
    for (const p of replayPath) {
      if (Number.isFinite(p.ele)) last = p.ele;
      if (last !== null) out.push({ x: p.distM / 1000, y: last, distM: p.distM });
    }
    if (out.length && out[out.length - 1].distM < replayState.maxDistM - 0.5) {
      out.push({ x: replayState.maxDistM / 1000, y: out[out.length - 1].y, distM: replayState.maxDistM });
    }
    return out;
  }

  function xAxisFor(km) {
    if (km < 10) return { max: Math.ceil(Math.max(km, 0.5) / 0.5) * 0.5, step: 0.5, decimals: 1 };
    if (km < 30) return { max: Math.ceil(km), step: 1, decimals: 0 };
    if (km < 100) return { max: Math.ceil(km / 5) * 5, step: 5, decimals: 0 };
    return { max: Math.ceil(km / 10) * 10, step: 10, decimals: 0 };
  }

  function yBounds(values) {
    if (!values.length) return { min: 0, max: 100 };
    const min = Math.floor(Math.min(...values) / ELEVATION_TICK_STEP_M) * ELEVATION_TICK_STEP_M;
    const max = Math.max(Math.ceil(Math.max(...values) / ELEVATION_TICK_STEP_M) * ELEVATION_TICK_STEP_M, min + ELEVATION_TICK_STEP_M);
    return { min, max };
  }

  function nearestSeriesIndex(d) {
    let best = -1, distance = Infinity;
    series.forEach((s, i) => {
      if (Math.abs(s.distM - d) < distance) distance = Math.abs(s.distM - d), best = i;
    });
    return best;
  }

  function markChart(d) {
    if (!chart) return;
    const i = nearestSeriesIndex(d);
    if (i < 0) return;
    chartSelecting = true;
    const active = [{ datasetIndex: 0, index: i }];
    chart.setActiveElements(active);
    chart.tooltip.setActiveElements(active, { x: 0, y: 0 });
    chart.update('none');
    chartSelecting = false;
  }

  function drawOverlay(d, variant) {
    const overlay = byId('profile-sync-overlay');
    if (!chart || !series.length) {
      overlay.hidden = true;
      return;
    }
    const area = chart.chartArea;
    const i = nearestSeriesIndex(d);
    const x = chart.scales.x.getPixelForValue(d / 1000);
    const y = chart.scales.y.getPixelForValue(series[i].y);
    overlay.hidden = false;
    overlay.className = variant;
    const [fill, line, dot] = overlay.children;
    Object.assign(fill.style, { left: `${area.left}px`, top: `${area.top}px`, width: `${Math.max(0, x - area.left)}px`, height: `${area.bottom - area.top}px` });
    Object.assign(line.style, { left: `${x - 1}px`, top: `${area.top}px`, height: `${area.bottom - area.top}px` });
    Object.assign(dot.style, { left: `${x}px`, top: `${y}px` });
  }

  function tooltipLines(d) {
    const r = readoutsAt(d);
    const lines = [`距離 ${r.distance}`, `標高 ${r.elevation}`];
    if (r.time !== '—') lines.push(`時刻 ${r.time}`);
    if (r.speed !== '—') lines.push(`速度 ${r.speed}`);
    if (r.grade !== '—') lines.push(`勾配 ${r.grade}`);
    if (r.elapsed !== '—') lines.push(`経過 ${r.elapsed}`);
    return { title: `${r.distance} · ${r.time}`, lines };
  }

  function buildChart() {
    series = buildSeries();
    const hint = byId('no-elevation-hint');
    if (!series.length || typeof window.Chart !== 'function') {
      hint.hidden = false;
      byId('elevation-chart').hidden = true;
      return;
    }
    const axis = xAxisFor(replayState.maxDistM / 1000);
    const y = yBounds(series.map((s) => s.y));
    const grid = { color: 'rgba(255, 255, 255, 0.06)' };
    chart = new window.Chart(byId('elevation-chart'), {
      type: 'line',
      data: { datasets: [{ label: '標高 (m)', data: series, borderColor: '#52be80', borderWidth: 2, backgroundColor: 'rgba(46, 204, 113, 0.12)', fill: true, tension: 0.15, pointRadius: 0, pointHitRadius: 12, parsing: false }] },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false,
        interaction: { mode: 'index', axis: 'x', intersect: false },
        plugins: {
          legend: { display: false },
          tooltip: { callbacks: { title: (items) => (items.length ? tooltipLines(items[0].raw.distM).title : ''), label: (item) => tooltipLines(item.raw.distM).lines } },
        },
        scales: {
          x: { type: 'linear', min: 0, max: axis.max, ticks: { stepSize: axis.step, color: '#9aa0a6', callback: (v) => Number(v).toFixed(axis.decimals) }, title: { display: true, text: '距離 (km)', color: '#9aa0a6' }, grid },
          y: { min: y.min, max: y.max, ticks: { stepSize: ELEVATION_TICK_STEP_M, color: '#9aa0a6' }, title: { display: true, text: '標高 (m)', color: '#9aa0a6' }, grid },
        },
        onHover: (event) => {
          if (chartSelecting || replayState.playing) return;
          const hits = chart.getElementsAtEventForMode(event.native || event, 'index', { intersect: false }, false);
          if (hits.length) setPositionAtDist(series[hits[0].index].distM, 'chart-hover');
          else if (previewing) endPreview(), setPositionAtDist(replayState.currentDistM, 'sync', { keepStrip: true });
        },
        onClick: (event) => {
          const hits = chart.getElementsAtEventForMode(event.native || event, 'index', { intersect: false }, false);
          if (!hits.length) return;
          pause();
          setPositionAtDist(series[hits[0].index].distM, 'chart-click', { pan: true });
        },
      },
    });
    byId('elevation-chart').addEventListener('mouseleave', () => {
      if (previewing && !replayState.playing) endPreview(), setPositionAtDist(replayState.currentDistM, 'sync', { keepStrip: true });
    });
    if (typeof ResizeObserver === 'function') {
      const observer = new ResizeObserver(() => refreshLayout());
      observer.observe(byId('chart-panel'));
      observer.observe(byId('elevation-chart-wrap'));
    }
  }

  function refreshLayout() {
    if (map) map.invalidateSize();
    if (chart) chart.resize();
    requestAnimationFrame(() => {
      if (!previewing && replayPath.length) drawOverlay(replayState.currentDistM, replayState.playing ? 'playing' : 'current');
    });
  }

  // ---- report panel -----------------------------------------------------------------------

  function initTabPanel(onLayoutChange) {
    const buttons = document.querySelectorAll('.tab-btn');
    buttons.forEach((button) => button.addEventListener('click', () => {
      buttons.forEach((b) => b.classList.toggle('active', b === button));
      document.querySelectorAll('.tab-panel').forEach((panel) => { panel.hidden = panel.id !== `tab-${button.dataset.tab}`; });
      onLayoutChange();
    }));
  }

  function renderStats(stats) {
    const s = stats || {};
    const rows = [];
    const count = Number.isFinite(s.photoCount) ? s.photoCount : photos.length;
    if (mode === 'photoOnly') {
      rows.push(['モード', '写真だけ（推定ルート）']);
      if (Number.isFinite(s.photosScanned)) rows.push(['スキャン写真', String(s.photosScanned)]);
      if (Number.isFinite(s.gpsPhotoCount)) rows.push(['GPS付き写真', String(s.gpsPhotoCount)]);
      rows.push(['写真枚数', String(count)]);
      const first = replayPath.length ? timeMs(replayPath[0].time) : null;
      const last = replayPath.length ? timeMs(replayPath[replayPath.length - 1].time) : null;
      if (first !== null) rows.push(['撮影開始', clockTime(first)]);
      if (last !== null) rows.push(['撮影終了', clockTime(last)]);
      rows.push(['撮影時間', formatDuration(s.durationSec)]);
      rows.push(['撮影地点間距離（推定）', formatDistance(Number.isFinite(s.totalDistanceM) ? s.totalDistanceM : 0)]);
      if (Number.isFinite(s.maxElevationM)) rows.push(['最高地点標高', formatElevation(s.maxElevationM)]);
      if (Number.isFinite(s.minElevationM)) rows.push(['最低地点標高', formatElevation(s.minElevationM)]);
    } else {
      const metres = (v) => (Number.isFinite(v) ? `${Math.round(v)} m` : '—');
      rows.push([s.distanceKind === 'estimated' ? '総距離（推定）' : '総距離', formatDistance(Number.isFinite(s.totalDistanceM) ? s.totalDistanceM : 0)]);
      rows.push(['移動時間', formatDuration(s.durationSec)], ['平均速度', formatSpeed(s.avgSpeedKmh)]);
      rows.push(['最高標高', formatElevation(s.maxElevationM)], ['最低標高', formatElevation(s.minElevationM)]);
      rows.push(['累積上昇', metres(s.ascentM)], ['累積下降', metres(s.descentM)]);
      rows.push(['写真枚数', String(count)], ['歩数（推定）', formatSteps(s.estimatedSteps)]);
      if (Number.isFinite(s.maxGradePct)) rows.push(['最大勾配', `${s.maxGradePct.toFixed(1)} %`]);
      if (Number.isFinite(s.avgGradePct)) rows.push(['平均勾配', `${s.avgGradePct.toFixed(1)} %`]);
    }
    byId('stats-grid').innerHTML = rows.map(([label, value]) => `<dt>${escapeHtml(label)}</dt><dd>${escapeHtml(value)}</dd>`).join('');
  }

  function renderHighlightsTab(highlights, onFocus, pageMode, photoOnlyHighlights) {
    const cards = [];
    const clock = (t) => (timeMs(t) !== null ? clockTime(timeMs(t)) : '—');
    if (pageMode === 'photoOnly') {
      const h = photoOnlyHighlights || {};
      if (h.mostPhotographed) cards.push(['mostPhotographed', '📷', 'Most Photographed Spot', `${h.mostPhotographed.photoCount} photos`, h.mostPhotographed]);
      if (h.firstPhoto) cards.push(['firstPhoto', '🌅', 'First Photo', clock(h.firstPhoto.time), h.firstPhoto]);
      if (h.lastPhoto) cards.push(['lastPhoto', '🌇', 'Last Photo', clock(h.lastPhoto.time), h.lastPhoto]);
      if (h.highestPhotoSpot) cards.push(['highestPhotoSpot', '🏔', 'Highest Photo Spot', `${Math.round(h.highestPhotoSpot.elevationM)} m`, h.highestPhotoSpot]);
      if (h.longestPhotoGap) cards.push(['longestPhotoGap', '⏳', 'Longest Gap Between Photos', formatStop(h.longestPhotoGap.durationSec), h.longestPhotoGap]);
    } else {
      const h = highlights || {};
      if (h.highestPoint) cards.push(['highestPoint', '🏔', 'Highest Point', `${Math.round(h.highestPoint.elevationM)} m`, h.highestPoint]);
      if (h.mostPhotographed) cards.push(['mostPhotographed', '📷', 'Most Photographed Spot', `${h.mostPhotographed.photoCount} photos`, h.mostPhotographed]);
      if (h.steepestClimb) cards.push(['steepestClimb', '⛰', 'Steepest Climb', `${Math.round(h.steepestClimb.gradePct)}%`, h.steepestClimb]);
      if (h.longestStop) cards.push(['longestStop', '🛑', 'Longest Stop', formatStop(h.longestStop.durationSec), h.longestStop]);
      if (Number.isFinite(h.totalSteps)) cards.push(['totalSteps', '🚶', 'Total Steps', `${h.totalSteps.toLocaleString()} steps`, null]);
    }
    const box = byId('highlights-tab');
    box.innerHTML = cards.map(([kind, icon, label, value, spot]) =>
      `<div class="highlight-card" data-kind="${escapeHtml(kind)}" data-lat="${spot ? escapeHtml(spot.lat) : ''}" data-lon="${spot ? escapeHtml(spot.lon) : ''}">` +
      `<span class="highlight-icon">${icon}</span><span><span class="highlight-label">${escapeHtml(label.toUpperCase())}</span><br>` +
      `<span class="highlight-value">${escapeHtml(value)}</span></span></div>`).join('');
    box.addEventListener('click', (event) => {
      const card = event.target.closest('.highlight-card');
      if (!card || card.dataset.lat === '') return;
      onFocus(Number(card.dataset.lat), Number(card.dataset.lon), card.dataset.kind);
    });
  }

  function resolveHighlightPhoto(lat, lon, kind) {
    if (kind === 'mostPhotographed') {
      const first = photos.findIndex((p) => haversine(lat, lon, p.lat, p.lon) <= PHOTO_CLUSTER_RADIUS_M);
      if (first >= 0) return first;
    }
    return nearestPhoto(lat, lon, HIGHLIGHT_PHOTO_RADIUS_M);
  }

  function focusHighlight(lat, lon, kind) {
    pause();
    map.setView([lat, lon], Math.max(map.getZoom(), 15), { animate: true });
    const photo = resolveHighlightPhoto(lat, lon, kind);
    if (photo >= 0) openPhotoPopup(photo, { noCenter: true });
    if (replayPath.length) setPositionAtDist(replayPath[nearestReplayIndex(lat, lon).index].distM, 'highlight', { pan: false, keepStrip: true });
  }

  function calcCalories(stats, form) {
    const weight = Number(form.weight) || 65;
    const activity = form.activity || 'walking';
    if (activity === 'car') return { car: true };
    const met = ACTIVITY_MET[activity] || 0;
    const duration = stats && Number.isFinite(stats.durationSec) ? stats.durationSec : 0;
    if (met === 0 || duration <= 0) return { none: true };
    let kcal = met * weight * (duration / 3600);
    if (form.gender === 'female') kcal *= 0.95;
    return { kcal: Math.round(kcal), weight };
  }

  function renderActivityEquiv(result) {
    byId('activity-equiv').innerHTML = result.kcal === undefined ? '' : ACTIVITY_EQUIV.map(([icon, name, speed, met, unit]) =>
      `<li>${icon} ${escapeHtml(name)} ${((result.kcal * speed) / (met * result.weight)).toFixed(1)}${unit}</li>`).join('');
  }

  function renderFoodEquiv(result, region) {
    const items = FOOD_REGIONS[region] || FOOD_REGIONS.global;
    byId('food-equiv').innerHTML = result.kcal === undefined ? '' : items.map(([icon, name, kcal]) =>
      `<li>${icon} ${escapeHtml(name)} ${(result.kcal / kcal).toFixed(1)}</li>`).join('');
  }

  function initReportPanel(stats) {
    const fields = { age: byId('inp-age'), weight: byId('inp-weight'), gender: byId('inp-gender'), activityType: byId('inp-activity'), foodRegion: byId('food-region') };
    try {
      for (const [key, element] of Object.entries(fields)) {
        const stored = window.localStorage.getItem(LS_KEYS[key]);
        if (stored) element.value = stored;
      }
    } catch (_) { /* no storage: the defaults stay */ }
    const recompute = () => {
      const result = calcCalories(stats, { weight: fields.weight.value, gender: fields.gender.value || 'male', activity: fields.activityType.value || 'walking' });
      const box = byId('calorie-result');
      if (result.car) box.innerHTML = '<span class="muted">車移動 — カロリー非表示</span>';
      else if (result.none) box.innerHTML = '<span class="muted">移動時間データが不足しています</span>';
      else box.innerHTML = `${escapeHtml(result.kcal.toLocaleString())} kcal<div class="calorie-caption">Calories Burned（参考値）</div>`;
      renderActivityEquiv(result);
      renderFoodEquiv(result, fields.foodRegion.value || 'global');
    };
    const storeAndRecompute = () => {
      try {
        for (const [key, element] of Object.entries(fields)) if (element.value !== '') window.localStorage.setItem(LS_KEYS[key], element.value);
      } catch (_) { /* no storage: nothing is remembered */ }
      recompute();
    };
    for (const element of Object.values(fields)) {
      element.addEventListener('input', storeAndRecompute);
      element.addEventListener('change', storeAndRecompute);
    }
    recompute();
  }

  // ---- start ------------------------------------------------------------------------------

  function init(mapData) {
    if (typeof window.L === 'undefined') {
      document.body.className = 'leaflet-missing';
      document.body.textContent = 'Leaflet の読み込みに失敗しました。leaflet/ フォルダを確認してください。';
      return;
    }
    data = mapData && typeof mapData === 'object' ? mapData : {};
    mode = data.mode === 'photoOnly' ? 'photoOnly' : 'gpsLog';
    replayPath = (Array.isArray(data.replayPath) ? data.replayPath : []).filter((p) => p && Number.isFinite(p.lat) && Number.isFinite(p.lon) && Number.isFinite(p.distM));
    photos = sanitizePhotosForPublic(data.photos).filter((p) => Number.isFinite(p.lat) && Number.isFinite(p.lon));
    if (mode === 'gpsLog') bindGpsLogPhotosToRoute(photos, replayPath);
    const banner = byId('route-mode-banner');
    if (mode === 'photoOnly' && typeof data.routeNote === 'string' && data.routeNote !== '') {
      banner.textContent = data.routeNote;
      banner.hidden = false;
    }
    const stats = data.stats && typeof data.stats === 'object' ? data.stats : {};
    const lastDist = replayPath.length ? replayPath[replayPath.length - 1].distM : 0;
    replayState.maxDistM = Math.max(lastDist, Number.isFinite(stats.totalDistanceM) ? stats.totalDistanceM : 0);

    // Without the fade a closed pop-up leaves the page at once, so one pop-up shows at a time.
    map = L.map('map', { zoomControl: true, fadeAnimation: false }).setView([35.6762, 139.6503], 10);
    const select = byId('layer-select');
    Array.from(select.options).forEach((option) => { if (!ALLOWED_LAYER_KEYS.includes(option.value)) option.remove(); });
    select.addEventListener('change', () => switchBasemap(select.value));
    switchBasemap('standard');
    initTabPanel(refreshLayout);
    const bounds = [];
    buildRouteLines(bounds);
    buildPhotoMarkers();
    photos.forEach((p) => bounds.push([p.lat, p.lon]));
    if (bounds.length) map.fitBounds(bounds, { padding: [40, 40] });
    renderStats(stats);
    renderHighlightsTab(data.highlights, focusHighlight, mode, data.photoOnlyHighlights);
    initReportPanel(stats);
    buildStrip();
    if (replayPath.length) currentMarker = L.marker([replayPath[0].lat, replayPath[0].lon], { icon: syncIcon('current'), zIndexOffset: 500 }).addTo(map);
    buildChart();
    bindReplayControls();
    if (replayPath.length) setPositionAtDist(0, 'sync');
    window.addEventListener('resize', refreshLayout);
    refreshLayout();
  }

  window.TravelReplay = { init, replayState, escapeHtml, isUnsafeImageSrc, thumbUrl, calcCalories };
})();
