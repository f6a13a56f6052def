// Loads Leaflet once per page from the front end's own files, and the tile table the program
// generated ("map/tile_sources.json").

/** @type {Promise<boolean> | null} */
let leafletLoading = null;
/** @type {Promise<any[]> | null} */
let tileTableLoading = null;

/** Adds one element for `url` unless one is there already; resolves when it has loaded. */
function addOnce(tag, url) {
  const attr = tag === 'link' ? 'href' : 'src';
  const present = [...document.querySelectorAll(`${tag}[${attr}]`)].find((el) => el[attr] === url);
  if (present) return Promise.resolve(true);
  return new Promise((resolve) => {
    const el = document.createElement(tag);
    if (tag === 'link') el.rel = 'stylesheet';
    el[attr] = url;
    el.addEventListener('load', () => resolve(true), { once: true });
    el.addEventListener('error', () => resolve(false), { once: true });
    document.head.appendChild(el);
  });
}

/**
 * True when Leaflet is on the page. The first attempt's outcome stands for the page's life.
 * @returns {Promise<boolean>}
 */
export function loadLeaflet() {
  if (!leafletLoading) {
    leafletLoading = (async () => {
      const base = document.baseURI;
      const css = await addOnce('link', new URL('leaflet/leaflet.css', base).href);
      const js = css && (await addOnce('script', new URL('leaflet/leaflet.js', base).href));
      return Boolean(js && /** @type {any} */ (globalThis).L);
    })();
  }
  return leafletLoading;
}

/**
 * The five tile sources: { id, label, url, attribution, tileSize, zoomOffset, maxZoom, subdomains? }.
 * @returns {Promise<any[]>}
 */
export function loadTileTable() {
  if (!tileTableLoading) {
    tileTableLoading = fetch(new URL('map/tile_sources.json', document.baseURI).href)
      .then((r) => (r.ok ? r.json() : []))
      .catch(() => []);
  }
  return tileTableLoading;
}
