// Which files the player takes for videos, and playback URLs as the page may write them down.

/** The four kinds the native side plays. */
export const VIDEO_EXTENSIONS = Object.freeze(['mp4', 'mov', 'webm', 'm4v']);

const VIDEO_SET = new Set(VIDEO_EXTENSIONS);

/** How much of a playback token a log record may show. */
const TOKEN_SHOWN = 8;

/**
 * The lower-cased text after the last "." of the path's last segment, backslashes read as
 * "/"; the empty text when that segment has no ".".
 * @param {unknown} path
 */
export function fileExtension(path) {
  const p = String(path ?? '').trim().replaceAll('\\', '/');
  const name = p.slice(p.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/** The path names a video by its extension. @param {unknown} path */
export const isVideoPath = (path) => VIDEO_SET.has(fileExtension(path));

/** The media type a file of this extension most likely has; "" for no extension. @param {string} ext */
export function mimeGuess(ext) {
  if (!ext) return '';
  if (ext === 'mp4' || ext === 'm4v') return 'video/mp4';
  if (ext === 'webm') return 'video/webm';
  if (ext === 'mov') return 'video/quicktime';
  return `application/x-${ext}`;
}

const TOKEN_IN_URL = /\/play\/([0-9a-fA-F]+)/;

/** The first run of hexadecimal digits after "/play/" in the URL, or "" when none. @param {unknown} url */
export function playbackToken(url) {
  const m = TOKEN_IN_URL.exec(String(url ?? ''));
  return m ? m[1] : '';
}

/** The part of a token a log may show. @param {string} token */
const shortToken = (token) => String(token ?? '').slice(0, TOKEN_SHOWN);

/**
 * The URL as a log may show it: a playback token cut to its first 8 characters and "…".
 * A token is a key to the user's file for as long as it lives, so no record keeps it whole.
 * @param {unknown} url
 */
export function redactPlaybackUrl(url) {
  return String(url ?? '').replace(TOKEN_IN_URL, (all, token) =>
    token.length > TOKEN_SHOWN ? `/play/${shortToken(token)}…` : all,
  );
}
