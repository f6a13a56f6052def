// The settings screen's Linux compatibility panel: what video playback and HEIC display
// find on this desktop (ffmpeg, libheif, GStreamer, WebKitGTK) and how to install what lacks.
//
// Every value of the native reply is escaped before it enters the markup; the reply's shape
// is checked field by field, so a missing or odd field shows as "—" instead of breaking the panel.
import { t } from '../i18n/index.js';
import { invoke } from '../shell/index.js';
import { escapeHtml, showAppToast } from '../common/index.js';

const SECTION_ID = 'linux-compat-section';
const REFRESH_ID = 'btnLinuxCompatRefresh';
const DASH = '—';

const ISSUE_KEYS = {
  ffmpeg_missing: 'linuxCompatIssueFfmpegMissing',
  ffmpeg_heic_decode: 'linuxCompatIssueFfmpegHeic',
  ffmpeg_heic_convert_failed: 'linuxCompatIssueHeicConvertFailed',
  ffmpeg_heic_convert_sample_invalid: 'linuxCompatIssueHeicConvertSampleInvalid',
  ffmpeg_heic_convert_unverified: 'linuxCompatIssueHeicConvertUnverified',
  ffmpeg_heic_optional_libheif: 'linuxCompatIssueHeicOptionalLibheif',
  heic_libheif_fallback_active: 'linuxCompatIssueHeicLibheifFallbackActive',
  gst_inspect_missing: 'linuxCompatIssueGstInspect',
  gst_plugin_dirs_empty: 'linuxCompatIssueGstDirs',
  gst_autoaudiosink: 'linuxCompatIssueGstAutoaudiosink',
  gst_libav: 'linuxCompatIssueGstLibav',
  gst_plugins_good: 'linuxCompatIssueGstGood',
  gst_plugins_bad: 'linuxCompatIssueGstBad',
  gst_plugins_ugly: 'linuxCompatIssueGstUgly',
  gst_plugins_base: 'linuxCompatIssueGstBase',
  webkit_safe_page_black_video_risk: 'linuxCompatIssueWebkitSafe',
};

const FFMPEG_SOURCE_KEYS = {
  system: 'linuxCompatFfmpegSourceSystem',
  PATH: 'linuxCompatFfmpegSourcePathEnv',
  'bundled-sidecar': 'linuxCompatFfmpegSourceBundled',
  'ffmpeg-sibling': 'linuxCompatFfmpegSourceSibling',
  host: 'linuxCompatFfmpegSourceHost',
  sidecar: 'linuxCompatFfmpegSourceSidecar',
};

const FAILURE_KIND_KEYS = {
  sampleInvalid: 'linuxCompatHeicFailureSampleInvalid',
  codecUnavailable: 'linuxCompatHeicFailureCodecUnavailable',
  decodeFailed: 'linuxCompatHeicFailureDecodeFailed',
  emptyOutput: 'linuxCompatHeicFailureEmptyOutput',
  sampleMissing: 'linuxCompatHeicFailureSampleMissing',
};

const LIBHEIF_READ_KEYS = {
  success: 'linuxCompatHeicLibheifReadSuccess',
  failed: 'linuxCompatHeicLibheifReadFailed',
  skipped: 'linuxCompatHeicLibheifReadSkipped',
};

const POLICY_KEYS = {
  'safe-page': 'linuxCompatPolicySafePage',
  'video-accel': 'linuxCompatPolicyVideoAccel',
  'software-gl': 'linuxCompatPolicySoftwareGl',
};

/** The install-hint family that serves each detected distribution family. */
const HINT_FAMILY = { arch: 'arch', fedora: 'fedora', debianUbuntu: 'debian', linuxMint: 'mint' };

/** @param {unknown} v @returns {Record<string, any>} */
const record = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? /** @type {any} */ (v) : {});
/** @param {unknown} v */
const present = (v) => v !== undefined && v !== null && v !== '';
/** A value through a key map: its text when mapped, the value itself otherwise, "—" when absent. */
const mapped = (map, v) => (!present(v) ? DASH : Object.hasOwn(map, String(v)) ? t(map[String(v)]) : String(v));
/** The escaped text of a table key. */
const tx = (key, params) => escapeHtml(t(key, params));

/** A boolean entry: the mark, then yes, no or "—". */
function flag(value) {
  const mark = value === true ? '✅' : '⚠️';
  const word = value === true ? t('linuxCompatYes') : value === false ? t('linuxCompatNo') : DASH;
  return `${mark} ${escapeHtml(word)}`;
}

/** An environment text: "(unset)" in the reply reads as the table's "not set". */
const envText = (v) => (v === '(unset)' ? t('linuxCompatEnvUnset') : present(v) ? String(v) : DASH);

/** @param {string} termKey @param {string} valueHtml @param {boolean} [wrap] */
function entry(termKey, valueHtml, wrap = false) {
  return `<dt>${tx(termKey)}</dt><dd${wrap ? ' class="linux-compat-dd-wrap"' : ''}>${valueHtml}</dd>`;
}

const pre = (id, text, inline = false) =>
  `<pre class="linux-compat-pre${inline ? ' linux-compat-pre--inline' : ''}"${id ? ` id="${escapeHtml(id)}"` : ''}>` +
  `${escapeHtml(text)}</pre>`;

const subtitle = (key) => `<div class="settings-section-subtitle">${tx(key)}</div>`;

const refreshButton = () =>
  `<button type="button" id="${REFRESH_ID}" class="secondary" style="flex-shrink:0;padding:8px 14px">` +
  `${tx('linuxCompatRefresh')}</button>`;

const sectionTitle = () => `<div class="settings-section-title">🐧 ${tx('linuxCompatSectionTitle')}</div>`;

/** The text of the ffmpeg HEIC read test. */
function heicConvertText(test, kind) {
  if (test === 'success') return t('linuxCompatHeicConvertSuccess');
  if (test === 'failed') {
    if (kind === 'sampleInvalid') return t('linuxCompatHeicFailureSampleInvalid');
    if (kind === 'codecUnavailable') return t('linuxCompatHeicFailureCodecUnavailable');
    return t('linuxCompatHeicConvertFailed');
  }
  if (test === 'skipped') {
    return kind === 'sampleMissing' ? t('linuxCompatHeicFailureSampleMissing') : t('linuxCompatHeicConvertSkipped');
  }
  return t('linuxCompatHeicConvertNotRun');
}

const yesNo = (v) => (v === true ? 'yes' : 'no');

/** The ffmpeg HEIC read-test entry: result, hint or failure kind, and the collapsed details. */
function ffmpegHeicEntry(ffmpeg, fallback) {
  const test = ffmpeg.heicConvertTest;
  const kind = present(ffmpeg.heicConvertFailureKind) ? String(ffmpeg.heicConvertFailureKind) : '';
  const parts = [`<div>${test === 'success' ? '✅' : '⚠️'} ${escapeHtml(heicConvertText(test, kind))}</div>`];
  if (fallback.show === true) {
    parts.push(`<div class="linux-compat-heic-user-hint">${tx('linuxCompatHeicFailureLibheifFallback')}</div>`);
  } else if (kind && test !== 'success') {
    parts.push(`<div>${tx('linuxCompatHeicFailureKind', { kind: mapped(FAILURE_KIND_KEYS, kind) })}</div>`);
  }
  const debug = [];
  if (present(ffmpeg.heicConvertDetail)) {
    debug.push(`<div>${tx('linuxCompatHeicDebugDetail', { detail: ffmpeg.heicConvertDetail })}</div>`);
  }
  if (present(ffmpeg.heicConvertCommand)) debug.push(pre('', String(ffmpeg.heicConvertCommand), true));
  if (present(ffmpeg.heicProbeSample)) {
    debug.push(`<div>${tx('linuxCompatHeicProbeSample', { path: ffmpeg.heicProbeSample })}</div>`);
  }
  if (present(ffmpeg.heicProbeSampleFormat)) {
    debug.push(`<div>${tx('linuxCompatHeicDebugFormat', { format: ffmpeg.heicProbeSampleFormat })}</div>`);
  }
  if (kind) debug.push(`<div>failureKind: ${escapeHtml(kind)}</div>`);
  if (fallback.gates !== null && typeof fallback.gates === 'object') {
    const g = record(fallback.gates);
    const gates = t('linuxCompatHeicFallbackGates', {
      debian: yesNo(g.debianLike),
      failed: yesNo(g.testFailed),
      decoder: yesNo(g.decoderListed),
      sample: yesNo(g.sampleHeif),
      kind: present(g.failureKind) ? String(g.failureKind) : DASH,
    });
    debug.push(`<div>${escapeHtml(gates)}</div>`);
  }
  if (debug.length > 0) {
    parts.push(
      `<details class="linux-compat-heic-debug"><summary>${tx('linuxCompatHeicDebugSummary')}</summary>` +
        `${debug.join('')}</details>`,
    );
  }
  return parts.join('');
}

/** The libheif read-test entry. */
function libheifEntry(libheif) {
  const test = libheif.heicReadTest;
  const text = Object.hasOwn(LIBHEIF_READ_KEYS, String(test))
    ? t(LIBHEIF_READ_KEYS[String(test)])
    : t('linuxCompatHeicLibheifReadNotRun');
  const parts = [`<div>${test === 'success' ? '✅' : '⚠️'} ${escapeHtml(text)}</div>`];
  if (present(libheif.toolPath)) {
    parts.push(`<div>${tx('linuxCompatHeicLibheifTool')}: ${escapeHtml(libheif.toolPath)}</div>`);
  } else if (libheif.toolAvailable !== true) {
    parts.push(`<div>${tx('linuxCompatHeicLibheifReadSkipped')}</div>`);
  }
  if (test !== 'success' && present(libheif.heicReadDetail)) {
    parts.push(`<div>${escapeHtml(libheif.heicReadDetail)}</div>`);
  }
  return parts.join('');
}

function ffmpegList(ffmpeg, libheif, fallback) {
  return (
    '<dl class="linux-compat-dl">' +
    entry('linuxCompatFfmpegPath', escapeHtml(present(ffmpeg.path) ? ffmpeg.path : DASH), true) +
    entry('linuxCompatFfmpegSource', escapeHtml(mapped(FFMPEG_SOURCE_KEYS, ffmpeg.source))) +
    entry('linuxCompatFfmpegVersion', escapeHtml(present(ffmpeg.versionLine) ? ffmpeg.versionLine : DASH), true) +
    entry('linuxCompatFfmpegDecoderListed', flag(ffmpeg.hevcHeifDecoderListed)) +
    entry('linuxCompatHeicFfmpegReadTest', ffmpegHeicEntry(ffmpeg, fallback)) +
    entry('linuxCompatHeicLibheifReadTest', libheifEntry(libheif)) +
    entry('linuxCompatFfmpegDecoders', escapeHtml(present(ffmpeg.decodersSummary) ? ffmpeg.decodersSummary : DASH), true) +
    '</dl>'
  );
}

function gstreamerList(gst) {
  const dirs = Array.isArray(gst.discoveredDirs) ? gst.discoveredDirs.map(String) : [];
  return (
    '<dl class="linux-compat-dl">' +
    entry('linuxCompatGstInspectLabel', flag(gst.gstInspectAvailable)) +
    entry('linuxCompatGstPluginPath', escapeHtml(envText(gst.pluginPath)), true) +
    entry('linuxCompatGstPluginSystemPath', escapeHtml(envText(gst.pluginSystemPath)), true) +
    entry('linuxCompatGstDirs', dirs.length > 0 ? pre('', dirs.join('\n'), true) : tx('linuxCompatNone')) +
    entry('linuxCompatGstAutoaudiosink', flag(gst.autoaudiosink)) +
    entry('linuxCompatGstLibav', flag(gst.pluginLibav)) +
    entry('linuxCompatGstGood', flag(gst.pluginGood)) +
    entry('linuxCompatGstBad', flag(gst.pluginBad)) +
    entry('linuxCompatGstUgly', flag(gst.pluginUgly)) +
    entry('linuxCompatGstBase', flag(gst.pluginBase)) +
    '</dl>'
  );
}

function webkitVersionText(v) {
  if (!present(v)) return DASH;
  const text = String(v);
  const lower = text.toLowerCase();
  return lower.includes('pkg-config unavailable') || lower === '(unknown)' ? t('linuxCompatWebkitVersionUnavailable') : text;
}

function webkitList(webkit) {
  return (
    '<dl class="linux-compat-dl">' +
    entry('linuxCompatWebkitVersionLabel', escapeHtml(webkitVersionText(webkit.webkit2gtkVersion))) +
    entry('linuxCompatWebkitPolicy', escapeHtml(mapped(POLICY_KEYS, webkit.videoPolicy))) +
    entry('linuxCompatWebkitCompositing', flag(webkit.compositingEnabled)) +
    entry('linuxCompatWebkitDmabuf', flag(webkit.dmabufEnabled)) +
    entry('linuxCompatWebkitGdkBackend', escapeHtml(envText(webkit.gdkBackend))) +
    '</dl>'
  );
}

const copyButton = (targetId) =>
  `<button type="button" class="secondary linux-compat-copy-btn" data-copy-target="${escapeHtml(targetId)}">` +
  `${tx('linuxCompatCopyCommand')}</button>`;

/** One install hint: its label, its command and the button that copies it. */
function hintBlock(hint) {
  const id = `linux-compat-cmd-${String(hint.family ?? '')}`;
  return (
    '<div class="linux-compat-install-block">' +
    `<div class="linux-compat-install-label">${escapeHtml(hint.label ?? '')}</div>` +
    `${pre(id, String(hint.command ?? ''))}${copyButton(id)}</div>`
  );
}

/** The install section; the empty text when there is nothing to install. */
function installSection(status, libheif, fallback) {
  const hints = (Array.isArray(status.installHints) ? status.installHints : []).map(record);
  const fallbackCommand = present(fallback.command) ? String(fallback.command) : '';
  const showFallback = fallback.show === true && fallbackCommand !== '';
  if (hints.length === 0 && !showFallback) return '';

  const family = String(status.distroFamily ?? '');
  const note =
    (family === 'debianUbuntu' || family === 'linuxMint') && libheif.toolAvailable === false
      ? `<div class="hint linux-compat-heic-user-hint">${tx('linuxCompatHeicFailureLibheifFallback')}</div>`
      : '';
  const fallbackBlock = showFallback
    ? '<div class="linux-compat-heic-fallback">' +
      `<div class="hint">${tx('linuxCompatHeicFallbackIntro')}</div>` +
      `${pre('linux-compat-cmd-heic-fallback', fallbackCommand)}${copyButton('linux-compat-cmd-heic-fallback')}</div>`
    : '';

  const wanted = Object.hasOwn(HINT_FAMILY, family) ? HINT_FAMILY[family] : null;
  const primary = wanted === null ? undefined : hints.find((h) => h.family === wanted);
  const blocks = [];
  if (primary) {
    const distro = present(status.distroLabel) ? status.distroLabel : DASH;
    blocks.push(
      '<div class="linux-compat-install-primary">' +
        `<div class="linux-compat-install-primary-title">✔ ${tx('linuxCompatInstallThisEnvironment', { distro })}</div>` +
        `${note}${hintBlock(primary)}${fallbackBlock}</div>`,
    );
  } else {
    if (hints.length > 0) {
      blocks.push(`<div class="hint linux-compat-install-unknown">${tx('linuxCompatInstallUnknownDistro')}</div>`);
    }
    blocks.push(note, fallbackBlock);
  }
  const others = hints.filter((h) => h !== primary);
  if (others.length > 0) {
    blocks.push(
      '<details class="linux-compat-install-others">' +
        `<summary class="linux-compat-install-others-summary">${tx('linuxCompatInstallOtherDistros')}</summary>` +
        `<div class="linux-compat-install-others-body">${others.map(hintBlock).join('')}</div></details>`,
    );
  }
  return (
    `<div class="linux-compat-install-section">${subtitle('linuxCompatInstallTitle')}` +
    `<p class="hint">${tx('linuxCompatInstallHint')}</p>${blocks.join('')}</div>`
  );
}

function probedLine(status) {
  const ms = Number(status.probedAtMs);
  const time = typeof status.probedAtMs === 'number' && Number.isFinite(ms) ? new Date(ms).toLocaleString() : DASH;
  let line = t('linuxCompatProbedAt', { time });
  if (present(status.distroLabel)) line += ` · ${status.distroLabel}`;
  if (status.appimage === true) line += ' · AppImage';
  return `<div class="hint linux-compat-probed">${escapeHtml(line)}</div>`;
}

function issuesList(status) {
  const issues = Array.isArray(status.issues) ? status.issues : [];
  if (issues.length === 0) return `<div class="linux-compat-ok-line">${tx('linuxCompatNoIssues')}</div>`;
  const items = issues.map((code) => `<li>${escapeHtml(mapped(ISSUE_KEYS, code))}</li>`);
  return `<ul class="linux-compat-issues">${items.join('')}</ul>`;
}

/**
 * The panel's markup for one status reply.
 * @param {unknown} reply a LinuxCompatStatus
 */
export function renderLinuxCompatSection(reply) {
  const status = record(reply);
  const ffmpeg = record(status.ffmpeg);
  const libheif = record(status.libheif);
  const fallback = record(status.heicFallbackHint);
  const ok = status.ok === true;
  const overall = ok ? `✅ ${tx('linuxCompatOverallOk')}` : `⚠️ ${tx('linuxCompatOverallWarn')}`;
  return (
    `<div class="settings-section" id="${SECTION_ID}">${sectionTitle()}<div class="settings-section-body">` +
    `<p class="hint">${tx('linuxCompatSectionHint')}</p>` +
    '<div class="settings-row" style="padding:12px 0">' +
    `<div class="settings-row-left"><label>${tx('linuxCompatOverallLabel')}</label>` +
    `<div class="linux-compat-overall--${ok ? 'ok' : 'warn'}">${overall}</div></div>${refreshButton()}</div>` +
    probedLine(status) +
    issuesList(status) +
    subtitle('linuxCompatFfmpegTitle') +
    ffmpegList(ffmpeg, libheif, fallback) +
    subtitle('linuxCompatGstTitle') +
    gstreamerList(record(status.gstreamer)) +
    subtitle('linuxCompatWebkitTitle') +
    webkitList(record(status.webkit)) +
    installSection(status, libheif, fallback) +
    '</div></div>'
  );
}

/** The short form shown when the probe could not run: title, notice and the refresh button. */
function probeFailedSection() {
  return (
    `<div class="settings-section" id="${SECTION_ID}">${sectionTitle()}<div class="settings-section-body">` +
    `<p class="hint" style="margin-bottom:10px">${tx('linuxCompatProbeFailed')}</p>${refreshButton()}</div></div>`
  );
}

/** @param {boolean} refresh true to probe again instead of taking the last result */
export function fetchLinuxCompatStatus(refresh) {
  return invoke('get_linux_compat_status', { refresh });
}

/** The panel's markup from the last probe, or its probe-failed form. Never rejects. */
export async function loadLinuxCompatSection() {
  try {
    return renderLinuxCompatSection(await fetchLinuxCompatStatus(false));
  } catch (err) {
    console.warn('[linux-compat] probe failed', err);
    return probeFailedSection();
  }
}

/**
 * The panel while its status is on the way: the first probe of a run looks at ffmpeg,
 * libheif, GStreamer and WebKitGTK and takes seconds, and the settings screen must not wait
 * for it. `fillLinuxCompatSection` puts the panel in its place.
 */
export function renderLinuxCompatPlaceholder() {
  return (
    `<div class="settings-section" id="${SECTION_ID}">${sectionTitle()}` +
    `<div class="settings-section-body"><p class="hint">${tx('linuxCompatRefreshing')}</p></div></div>`
  );
}

/**
 * Replaces the pending panel with the panel from the last probe (or its probe-failed form)
 * and binds it; nothing when the screen was left or redrawn in the meantime.
 */
export async function fillLinuxCompatSection() {
  const pending = document.getElementById(SECTION_ID);
  if (!pending) return;
  const html = await loadLinuxCompatSection();
  if (!pending.isConnected) return;
  pending.outerHTML = html;
  bindLinuxCompatSection();
}

/** @param {HTMLButtonElement} btn */
async function refreshSection(btn) {
  btn.disabled = true;
  btn.textContent = t('linuxCompatRefreshing');
  try {
    const html = renderLinuxCompatSection(await fetchLinuxCompatStatus(true));
    const section = document.getElementById(SECTION_ID);
    if (section) {
      section.outerHTML = html;
      bindLinuxCompatSection();
    }
  } catch (err) {
    console.warn('[linux-compat] refresh failed', err);
    showAppToast(t('linuxCompatProbeFailed'));
  } finally {
    btn.disabled = false;
    btn.textContent = t('linuxCompatRefresh');
  }
}

/** @param {HTMLElement} btn */
async function copyCommand(btn) {
  const target = document.getElementById(btn.dataset.copyTarget ?? '');
  const text = (target?.textContent ?? '').trim();
  if (!text) return;
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    showAppToast(t('linuxCompatCopied'));
  } catch {
    showAppToast(t('linuxCompatCopyFailed'));
  }
}

/** Binds the panel's refresh and copy buttons, in the panel as it now stands. */
export function bindLinuxCompatSection() {
  const section = document.getElementById(SECTION_ID);
  if (!section) return;
  const refresh = /** @type {HTMLButtonElement | null} */ (section.querySelector(`#${REFRESH_ID}`));
  refresh?.addEventListener('click', () => void refreshSection(refresh));
  for (const btn of section.querySelectorAll('.linux-compat-copy-btn')) {
    btn.addEventListener('click', () => void copyCommand(/** @type {HTMLElement} */ (btn)));
  }
}
