// Drawing on the Leaflet map: tile layers, the two clearing strengths, track lines with their
// privacy circles, photo markers with their thumbnail popups, and the GPS-log view.
import { invoke } from '../shell/index.js';
import { escapeHtml } from '../common/index.js';

const L = () => /** @type {any} */ (globalThis).L;

/** Great-circle distance in metres. */
export function distanceMeters(lat1, lon1, lat2, lon2) {
  const r = Math.PI / 180;
  const dPhi = (lat2 - lat1) * r;
  const dLambda = (lon2 - lon1) * r;
  const a =
    Math.sin(dPhi / 2) ** 2 + Math.cos(lat1 * r) * Math.cos(lat2 * r) * Math.sin(dLambda / 2) ** 2;
  return 6371000 * 2 * Math.atan2(Math.sqrt(a), Math.sqrt(Math.max(0, 1 - a)));
}

/** The tile layer of a source of the program's table; `osm` for an unknown id. */
export function tileLayerFor(table, id) {
  const source = table.find((s) => s.id === id) ?? table.find((s) => s.id === 'osm');
  if (!source) return null;
  const options = { maxZoom: 18, attribution: escapeHtml(source.attribution) };
  if (source.subdomains) options.subdomains = source.subdomains;
  if (source.tileSize && source.tileSize !== 256) options.tileSize = source.tileSize;
  if (source.zoomOffset) options.zoomOffset = source.zoomOffset;
  return L().tileLayer(source.url, options);
}

/**
 * Replaces every tile layer of the map by the source `id`. While none of the new layer's tiles
 * has loaded and one has failed, `notice` (when given) is shown over the map, so that a grey map
 * says why it is grey.
 */
export function setTileSource(map, table, id, notice = null) {
  if (!map) return;
  map.eachLayer((layer) => {
    if (layer instanceof L().TileLayer) map.removeLayer(layer);
  });
  if (notice) notice.hidden = true;
  const layer = tileLayerFor(table, id);
  if (!layer) return;
  if (notice) {
    let loaded = false;
    layer.on('tileload', () => {
      loaded = true;
      notice.hidden = true;
    });
    layer.on('tileerror', () => {
      if (!loaded && map.hasLayer(layer)) notice.hidden = false;
    });
  }
  layer.addTo(map);
}

/** Removes lines, circles and markers (every layer but the tiles). */
export function clearOverlays(map) {
  map.eachLayer((layer) => {
    if (!(layer instanceof L().TileLayer)) map.removeLayer(layer);
  });
}

/** Removes only the lines and circles; tiles and markers stay. */
export function clearTrackLayers(map) {
  map.eachLayer((layer) => {
    if (layer instanceof L().Polyline || layer instanceof L().Circle) map.removeLayer(layer);
  });
}

/** The points outside the privacy distances (metres) around the segment's first and last point. */
function outsidePrivacy(points, start, end) {
  if (points.length === 0) return [];
  const first = points[0];
  const last = points[points.length - 1];
  let kept = points;
  if (start > 0) kept = kept.filter((p) => distanceMeters(first.lat, first.lon, p.lat, p.lon) > start);
  if (end > 0) kept = kept.filter((p) => distanceMeters(last.lat, last.lon, p.lat, p.lon) > end);
  return kept;
}

/** The points of a segment to draw with the privacy distances (metres) trimmed off. */
export function trimmedPoints(points, start, end) {
  const kept = outsidePrivacy(points, start, end);
  if (kept.length < 2 && points.length >= 2) return points;
  return kept;
}

/** Every step-th point and the last one, as the exports thin a segment to about `maxPoints` (0: all). */
function thinned(points, maxPoints) {
  if (maxPoints <= 0 || points.length <= maxPoints) return points;
  const step = Math.floor(points.length / maxPoints);
  const kept = points.filter((_, i) => i % step === 0);
  const last = points[points.length - 1];
  const tail = kept[kept.length - 1];
  if (tail.lat !== last.lat || tail.lon !== last.lon || tail.time !== last.time) kept.push(last);
  return kept;
}

/**
 * How many segments of two or more points the exports leave out whole: fewer than two of their
 * thinned points lie outside the privacy distances around the segment's own first and last point.
 */
export function segmentsHiddenByPrivacy(segments, start, end, maxPoints) {
  // Thinning keeps a segment's first and last point, so the distances are measured from them.
  return segments.filter((s) => (s.points ?? []).length >= 2 && outsidePrivacy(thinned(s.points, maxPoints), start, end).length < 2).length;
}

function privacyCircle(map, point, radius, colour, label) {
  L()
    .circle([point.lat, point.lon], {
      radius,
      color: colour,
      fillColor: colour,
      fillOpacity: 0.1,
      dashArray: '5,5',
      weight: 1,
    })
    .bindPopup(`${label}: ${radius}m<br>${point.lat.toFixed(6)}, ${point.lon.toFixed(6)}`)
    .addTo(map);
}

/**
 * Draws the segments as lines with the privacy circles; adds the drawn positions to `bounds`.
 * @param {any} map
 * @param {any[]} segments
 * @param {number} start
 * @param {number} end
 * @param {any} [bounds]
 */
export function drawSegments(map, segments, start, end, bounds) {
  for (const segment of segments) {
    const points = segment.points ?? [];
    const drawn = trimmedPoints(points, start, end);
    if (drawn.length > 1) {
      const latLngs = drawn.map((p) => [p.lat, p.lon]);
      L().polyline(latLngs, { color: '#4FC3F7', weight: 5, opacity: 0.8 }).addTo(map);
      for (const ll of latLngs) bounds?.extend(ll);
    }
    if (points.length === 0) continue;
    if (start > 0) privacyCircle(map, points[0], start, 'var(--lx-danger)', '始点プライバシー');
    if (end > 0) privacyCircle(map, points[points.length - 1], end, 'var(--lx-accent)', '終点プライバシー');
  }
}

/** The name a popup shows: the text after the last "/" (a backslash is part of a Linux name). */
export function popupFileName(path) {
  const text = String(path ?? '');
  return text.slice(text.lastIndexOf('/') + 1);
}

/** A round marker for a photo with its thumbnail popup. */
export function addPhotoMarker(map, result, colour) {
  const icon = L().divIcon({
    className: 'gps-photo-marker',
    html: `<div style="width:12px;height:12px;box-sizing:border-box;border-radius:50%;background:${colour};border:2px solid white;box-shadow:0 1px 4px rgba(0,0,0,0.5)"></div>`,
    iconSize: [12, 12],
    iconAnchor: [6, 6],
  });
  const marker = L().marker([result.lat, result.lon], { icon }).addTo(map);
  const name = escapeHtml(popupFileName(result.path));
  const coords = `${Number(result.lat).toFixed(8)}, ${Number(result.lon).toFixed(8)}`;
  marker.bindPopup('読み込み中...', { maxWidth: 180 });
  marker.on('click', () => {
    marker.setPopupContent('読み込み中...');
    invoke('get_thumbnail_binary', { path: result.path, size: 160 })
      .then((thumb) => {
        const src = `data:${escapeHtml(thumb.mime)};base64,${escapeHtml(thumb.base64)}`;
        marker.setPopupContent(
          `<div style="max-width:180px"><img src="${src}" style="width:150px;height:150px;object-fit:cover;border-radius:4px;display:block">` +
            `<div class="gps-popup-name" style="font-size:0.75rem;word-break:break-all">${name}</div>` +
            `<div style="font-size:0.7rem">${coords}</div></div>`,
        );
      })
      .catch(() => {
        marker.setPopupContent(`<b class="gps-popup-name">${name}</b><br>${coords}`);
      });
  });
  return marker;
}

/**
 * The GPS-log view: the segments with the privacy distances, then the own-GPS markers and the
 * matched markers; the map fitted to what was drawn.
 */
export function showGpsLog(map, segments, own, matched, start, end) {
  clearOverlays(map);
  const bounds = L().latLngBounds([]);
  drawSegments(map, segments, start, end, bounds);
  for (const r of own) {
    addPhotoMarker(map, r, 'var(--lx-accent)');
    bounds.extend([r.lat, r.lon]);
  }
  for (const r of matched) {
    addPhotoMarker(map, r, 'var(--lx-danger)');
    bounds.extend([r.lat, r.lon]);
  }
  if (bounds.isValid()) {
    map.fitBounds(bounds, { padding: [30, 30] });
    requestAnimationFrame(() => {
      try {
        map.invalidateSize();
      } catch {
        // a map removed meanwhile
      }
    });
  }
}

/**
 * Milliseconds since 1970 of a time text: the web view's reading, else an EXIF-style date with
 * dashes and a "T" read again (a time without a zone is local time); 0 when unreadable.
 */
export function timeMillis(text) {
  const t = String(text ?? '').trim();
  if (t === '') return 0;
  const direct = Date.parse(t);
  if (direct > 0) return direct;
  const fixed = t.replace(/^(\d{4}):(\d{2}):(\d{2})/, '$1-$2-$3').replace(' ', 'T');
  const again = Date.parse(fixed);
  return Number.isFinite(again) && again > 0 ? again : 0;
}

/** The segments whose span overlaps the photos' times; all segments when no photo has a time. */
export function relevantSegments(segments, photos) {
  const times = photos.map((p) => timeMillis(p.time)).filter((t) => t > 0);
  if (times.length === 0) return segments;
  const earliest = Math.min(...times);
  const latest = Math.max(...times);
  return segments.filter((s) => {
    const start = Date.parse(s.startTime);
    const end = Date.parse(s.endTime);
    return Number.isFinite(start) && Number.isFinite(end) && end >= earliest && start <= latest;
  });
}
