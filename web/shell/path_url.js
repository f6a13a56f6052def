// Path texts inside URLs and encoded attributes, kept byte for byte.
//
// A Linux file name is bytes. The native side hands a path over as text: valid UTF-8 as it
// stands, each byte that is not part of valid UTF-8 as the lone surrogate U+DC80 + the byte.
// encodeURIComponent throws on such a surrogate and decodeURIComponent on the "%E9" of such a
// byte; these two turn the form into the percent-encoded bytes of the name (which the server's
// percent decoding gives back exactly) and back again.

const BYTE_SURROGATE_LOW = 0xdc80;
const BYTE_SURROGATE_HIGH = 0xdcff;
/** What any other lone surrogate becomes: the encoding of U+FFFD. */
const REPLACEMENT_ENCODED = '%EF%BF%BD';

const isHigh = (/** @type {number} */ c) => c >= 0xd800 && c <= 0xdbff;
const isLow = (/** @type {number} */ c) => c >= 0xdc00 && c <= 0xdfff;

/**
 * The text as a URI component: each lone surrogate U+DC80..U+DCFF as "%XX" of its byte, every
 * other lone surrogate as the encoding of U+FFFD, everything else as encodeURIComponent writes it.
 * @param {unknown} text
 * @returns {string}
 */
export function encodePathComponent(text) {
  const s = String(text ?? '');
  try {
    return encodeURIComponent(s);
  } catch {
    // A lone surrogate: below, run by run.
  }
  let out = '';
  let start = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (isHigh(c) && i + 1 < s.length && isLow(s.charCodeAt(i + 1))) {
      i++;
      continue;
    }
    if (!isHigh(c) && !isLow(c)) continue;
    out += encodeURIComponent(s.slice(start, i));
    out +=
      c >= BYTE_SURROGATE_LOW && c <= BYTE_SURROGATE_HIGH
        ? `%${(c - 0xdc00).toString(16).toUpperCase()}`
        : REPLACEMENT_ENCODED;
    start = i + 1;
  }
  return out + encodeURIComponent(s.slice(start));
}

/**
 * The length of the valid UTF-8 sequence at `bytes[i]` (a byte of at least 0x80), or 0 when the
 * bytes there are no valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF are
 * not), as the native side reads it.
 * @param {number[]} bytes
 * @param {number} i
 */
function utf8SequenceLength(bytes, i) {
  const b = bytes[i];
  let length;
  let low = 0x80;
  let high = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) length = 2;
  else if (b >= 0xe0 && b <= 0xef) {
    length = 3;
    if (b === 0xe0) low = 0xa0;
    if (b === 0xed) high = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    length = 4;
    if (b === 0xf0) low = 0x90;
    if (b === 0xf4) high = 0x8f;
  } else return 0;
  if (i + length > bytes.length) return 0;
  if (bytes[i + 1] < low || bytes[i + 1] > high) return 0;
  for (let k = 2; k < length; k++) if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf) return 0;
  return length;
}

/**
 * Bytes as text: valid UTF-8 read as it is, each other byte as U+DC80 + the byte.
 * @param {number[]} bytes
 */
function bytesText(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; ) {
    const b = bytes[i];
    if (b < 0x80) {
      out += String.fromCharCode(b);
      i++;
      continue;
    }
    const length = utf8SequenceLength(bytes, i);
    if (length === 0) {
      out += String.fromCharCode(0xdc00 + b);
      i++;
      continue;
    }
    let code = b & (0xff >> (length + 1));
    for (let k = 1; k < length; k++) code = (code << 6) | (bytes[i + k] & 0x3f);
    out += String.fromCodePoint(code);
    i += length;
  }
  return out;
}

const hexValue = (/** @type {string} */ c) => (/^[0-9A-Fa-f]$/.test(c) ? parseInt(c, 16) : -1);

/**
 * The text of a URI component: each run of "%XX" escapes read as bytes (valid UTF-8 as its
 * characters, each other byte as U+DC80 + the byte), every other character as it stands, and a
 * "%" without two hex digits after it kept, as the server's percent decoding keeps it.
 * @param {unknown} encoded
 * @returns {string}
 */
export function decodePathComponent(encoded) {
  const s = String(encoded ?? '');
  if (!s.includes('%')) return s;
  let out = '';
  /** @type {number[]} */
  let bytes = [];
  for (let i = 0; i < s.length; i++) {
    if (s[i] === '%' && i + 2 < s.length && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      bytes.push(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (bytes.length > 0) {
      out += bytesText(bytes);
      bytes = [];
    }
    out += s[i];
  }
  return out + bytesText(bytes);
}
