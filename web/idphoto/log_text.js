// How the screen's console arguments become one text for the native log. Pure.

/**
 * One value as text: texts as they are, an Error or DOMException as "name: message",
 * other values as JSON, and what JSON cannot write as its plain string form.
 * @param {unknown} value
 */
export function logValueText(value) {
  if (typeof value === 'string') return value;
  if (value instanceof Error || (typeof DOMException !== 'undefined' && value instanceof DOMException)) {
    return `${value.name}: ${value.message}`;
  }
  try {
    const json = JSON.stringify(value);
    if (typeof json === 'string') return json;
  } catch {
    /* circular or otherwise unwritable: the string form below */
  }
  return String(value);
}

/**
 * The line the bridge forwards for a console call, or null when the call is not the maker's
 * (its first argument is not a text containing "[idPhoto]").
 * @param {unknown[]} args
 */
export function bridgeLine(args) {
  const [first, ...rest] = args;
  if (typeof first !== 'string' || !first.includes('[idPhoto]')) return null;
  const tail = rest.map(logValueText).join(' ');
  return tail ? `${first} ${tail}` : first;
}
