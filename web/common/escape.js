// The one escaping point for text put into markup.

/**
 * The text with "&", "<", ">", the double quote and the apostrophe as entities, so that a
 * file name set into markup (attribute values in either quote included) stays text.
 * @param {unknown} text
 * @returns {string}
 */
export function escapeHtml(text) {
  return String(text ?? '')
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}
