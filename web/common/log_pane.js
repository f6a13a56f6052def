// The convert tab's log pane: one coloured line per message.

/** @param {string} text */
function lineColour(text) {
  if (text.includes('完了') || text.includes('OK:') || text.includes('Skipped:')) return '#6cf';
  if (text.includes('エラー') || text.includes('Failed:')) return '#f66';
  if (text.includes('スキップ') || text.includes('Skipped')) return '#777';
  return '#0f0';
}

/**
 * Appends `text` to the pane with id "log" and scrolls it to the bottom; nothing when the
 * pane is not shown.
 * @param {unknown} text
 */
export function log(text) {
  const pane = document.getElementById('log');
  if (!pane) return;
  const line = document.createElement('div');
  const value = String(text ?? '');
  line.textContent = value;
  line.style.color = lineColour(value);
  pane.appendChild(line);
  pane.scrollTop = pane.scrollHeight;
}
