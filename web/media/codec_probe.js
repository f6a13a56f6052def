// Whether the page's engine can decode a video's picture, read from its MP4 header before the
// video plays: an engine without the codec would play the sound over a black picture and
// report no error. The sample entries of the header's tracks name their codecs; each one the
// table knows is asked of the engine (canPlayType). A header not found, not fetched or not read
// says nothing: the video plays as it would have.

/** The codecs asked about: the sample entry's four characters, the type asked and the name shown. */
const CODECS = Object.freeze([
  { entry: 'hvc1', type: 'video/mp4; codecs="hvc1"', name: 'HEVC' },
  { entry: 'hev1', type: 'video/mp4; codecs="hev1"', name: 'HEVC' },
]);
/** A larger header is not read: it is not what a phone or camera writes. */
const MAX_HEADER_BYTES = 8 * 1024 * 1024;

/** @param {Uint8Array} bytes @param {string} word */
function contains(bytes, word) {
  const codes = [...word].map((c) => c.charCodeAt(0));
  outer: for (let i = 0; i + codes.length <= bytes.length; i++) {
    for (let k = 0; k < codes.length; k++) if (bytes[i + k] !== codes[k]) continue outer;
    return true;
  }
  return false;
}

/**
 * The name of a codec of the video that this engine cannot decode, or the empty text.
 * @param {string} url  the playback URL, which answers byte ranges
 * @param {unknown} layout  the preparation's MP4 layout report (moovOffset, moovSize)
 * @returns {Promise<string>}
 */
export async function undecodableVideoCodec(url, layout) {
  const rec = layout && typeof layout === 'object' ? /** @type {Record<string, unknown>} */ (layout) : {};
  const offset = Number(rec.moovOffset);
  const size = Number(rec.moovSize);
  if (!url || !Number.isSafeInteger(offset) || !Number.isSafeInteger(size) || offset < 0 || size <= 8) return '';
  let bytes;
  try {
    const end = offset + Math.min(size, MAX_HEADER_BYTES) - 1;
    const answer = await fetch(url, { headers: { Range: `bytes=${offset}-${end}` } });
    if (answer.status !== 206) return '';
    bytes = new Uint8Array(await answer.arrayBuffer());
  } catch {
    return '';
  }
  if (!contains(bytes.subarray(0, 8), 'moov')) return '';
  const probe = document.createElement('video');
  for (const codec of CODECS) {
    if (contains(bytes, codec.entry) && probe.canPlayType(codec.type) === '') return codec.name;
  }
  return '';
}
