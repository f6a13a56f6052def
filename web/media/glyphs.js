// The glyphs of the player's buttons, as markup of fixed text (nothing from outside goes in).

const svg = (path) =>
  `<span class="viewer-cc-glyph" aria-hidden="true"><svg viewBox="0 0 24 24"><path fill="currentColor" d="${path}"/></svg></span>`;

export const PLAY_GLYPH = svg('M8 5v14l11-7z');
export const PAUSE_GLYPH = svg('M6 5h4v14H6zM14 5h4v14h-4z');
export const VOLUME_GLYPH = svg(
  'M3 9v6h4l5 5V4L7 9H3zm13.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4zM14 3.2v2.1a7 7 0 0 1 0 13.4v2.1a9 9 0 0 0 0-17.6z',
);
export const MUTED_GLYPH = svg(
  'M3 9v6h4l5 5V4L7 9H3zm13.6 3 2.7-2.7-1.4-1.4-2.7 2.7-2.7-2.7-1.4 1.4 2.7 2.7-2.7 2.7 1.4 1.4 2.7-2.7 2.7 2.7 1.4-1.4z',
);
export const LOOP_GLYPH = svg('M7 7h10v3l4-4-4-4v3H5v6h2V7zm10 10H7v-3l-4 4 4 4v-3h12v-6h-2v4z');
export const FULLSCREEN_GLYPH = svg('M7 14H5v5h5v-2H7v-3zm-2-4h2V7h3V5H5v5zm12 7h-3v2h5v-5h-2v3zM14 5v2h3v3h2V5h-5z');
