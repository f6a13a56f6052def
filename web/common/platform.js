// Which platform the page runs on, judged by the web view's user agent.

/** @returns {string} the user agent, or the empty text without a navigator */
function userAgent() {
  const nav = globalThis.navigator;
  return nav && typeof nav.userAgent === 'string' ? nav.userAgent : '';
}

/** A Linux user agent that is not Android's. */
export function isLinux() {
  const ua = userAgent().toLowerCase();
  return ua.includes('linux') && !ua.includes('android');
}

/** A Windows user agent that is none of the Apple or Android ones. */
export function isWindows() {
  const ua = userAgent();
  return /windows/i.test(ua) && !/mac|iphone|ipad|ipod|android/i.test(ua);
}

/** The platform's short name for diagnostics: "windows", "linux", "macos" or "other". */
export function platformName() {
  if (isWindows()) return 'windows';
  if (isLinux()) return 'linux';
  if (/mac os x|macintosh/i.test(userAgent()) && !/iphone|ipad|ipod/i.test(userAgent())) return 'macos';
  return 'other';
}
