// The similar-search overlay: its frame, the runs of find_similar_images with their progress,
// the strictness slider and the subfolder choice. Only the current run may change the overlay:
// an answer of a run that a restart replaced is dropped, and the search events count only while
// the current run is on its way. The events name no run, so a restart stops listening before it
// sends its cancel and starts the new run once the cancel has answered: the program sends no
// event of a cancelled search after that answer, so what arrives between belongs to the old one.
// For the same reason a page's first overlay cancels first: a search an earlier page started
// (before a reload, in another tab) may still be running.

import { invoke, listen } from '../shell/index.js';
import { t } from '../i18n/index.js';
import { escapeHtml } from '../common/index.js';
import { coverAppChrome } from '../app/chrome_layout.js';
import { renderSimilarGroup } from './group_card.js';

/** @typedef {import('./types.js').SimilarGroup} SimilarGroup */
/** @typedef {import('./types.js').SimilarOptions} SimilarOptions */

/** Quiet time after the last slider movement before the search restarts. */
export const sliderRestartMs = 250;

/**
 * The cancel the last closed overlay sent. The next overlay waits for its answer before its
 * first run: until then the old run's events can still arrive, and they are not the new one's.
 * Before the page's first overlay it is null: the program may still run a search of an earlier
 * page (a reload, another tab), so that overlay sends a cancel of its own first.
 * @type {Promise<void> | null}
 */
let closingCancel = null;

/** Asks the program to cancel its running searches; resolves once it has answered, either way. */
const cancelRunningSearches = () =>
  invoke('cancel_similar_images').then(
    () => {},
    () => {},
  );
const DEFAULT_THRESHOLD = 6;

/**
 * The threshold the slider stands for: a decimal integer above 0 (else 6), clamped to 1..15.
 * @param {unknown} value
 */
export function thresholdFromSlider(value) {
  const n = Number.parseInt(String(value ?? ''), 10);
  const v = Number.isFinite(n) && n > 0 ? n : DEFAULT_THRESHOLD;
  return Math.min(15, Math.max(1, v));
}

/** @param {string} id */
const byId = (id) => /** @type {HTMLElement | null} */ (document.getElementById(id));

/** @param {boolean} withSubfolders @param {boolean} checked */
function overlayMarkup(withSubfolders, checked) {
  const subfolder = withSubfolders
    ? `<label id="similar-subfolder-wrap" class="similar-subfolder-wrap"><input type="checkbox" id="similar-include-subfolders"${
        checked ? ' checked' : ''
      }> ${escapeHtml(t('similarIncludeSubfolders'))}</label>`
    : '';
  return `<div class="similar-head">
  <div class="similar-head-main">
    <div id="similar-title" class="similar-title">${escapeHtml(t('similarSearching'))}</div>
    <div id="similar-progress" class="similar-progress-text">${escapeHtml(t('similarPreparing'))}</div>
    <div class="similar-progress-row">
      <div class="similar-progress-track"><div id="similar-progress-bar" class="similar-progress-bar"></div></div>
      <span id="similar-progress-pct" class="similar-progress-pct">0%</span>
    </div>
    <div class="threshold-control">
      <label for="similar-threshold">類似度の厳しさ</label>
      <input type="range" id="similar-threshold" min="1" max="15" step="1" value="${DEFAULT_THRESHOLD}">
      <span id="threshold-value">${DEFAULT_THRESHOLD}</span>
      <span class="threshold-hint">← 厳しい　　ざっくり →</span>
    </div>
    ${subfolder}
  </div>
  <button type="button" id="similar-close" class="similar-close">✕</button>
</div>
<div id="similar-results" class="similar-results"></div>`;
}

/**
 * Builds the overlay over the current screen, subscribes to the search events and runs the
 * first search; resolves when that search ends.
 * @param {string[]} paths
 * @param {SimilarOptions} [options]
 */
export async function openSimilarOverlay(paths, options = {}) {
  const scope = options?.subfolderScope ?? null;
  const overlay = document.createElement('div');
  overlay.id = 'similar-overlay';
  overlay.className = 'similar-overlay';
  overlay.innerHTML = overlayMarkup(Boolean(scope), Boolean(scope?.defaultIncludeSubfolders));
  // The overlay covers the whole window, the top bar included: its buttons must not act
  // under the overlay.
  const releaseChrome = coverAppChrome();
  document.body.appendChild(overlay);

  /** The cancel of the overlay closed before this one opened, or of an earlier page's search. */
  const previousCancel = closingCancel ?? (closingCancel = cancelRunningSearches());
  const state = {
    paths: [...paths],
    groups: 0,
    run: 0,
    /** True while the current run waits for its answer: the only time its events arrive. */
    listening: false,
    closed: false,
    /** @type {ReturnType<typeof setTimeout> | null} */
    timer: null,
    /** @type {Array<() => void>} */
    unlisten: [],
  };
  const results = /** @type {HTMLElement} */ (byId('similar-results'));
  const slider = /** @type {HTMLInputElement} */ (byId('similar-threshold'));

  /** @param {number} percent */
  const setBar = (percent) => {
    const bar = byId('similar-progress-bar');
    const pct = byId('similar-progress-pct');
    if (bar) bar.style.width = `${percent}%`;
    if (pct) pct.textContent = `${percent}%`;
  };
  /** @param {string} text */
  const setProgressText = (text) => {
    const el = byId('similar-progress');
    if (el) el.textContent = text;
  };

  const close = () => {
    if (state.closed) return;
    state.closed = true;
    if (state.timer) clearTimeout(state.timer);
    closingCancel = cancelRunningSearches();
    for (const stop of state.unlisten) stop();
    state.unlisten = [];
    overlay.remove();
    releaseChrome();
  };

  const onProgress = (/** @type {any} */ event) => {
    const payload = event?.payload;
    if (state.closed || !state.listening) return;
    const total = Math.max(1, Number(payload?.total) || 0);
    const current = Math.min(Number(payload?.current) || 0, total);
    const percent = Math.min(100, Math.round((current / total) * 100));
    setProgressText(`${payload?.phase ?? ''}... ${current}/${total}`);
    setBar(percent);
  };
  const onGroup = (/** @type {any} */ event) => {
    const group = /** @type {SimilarGroup} */ (event?.payload ?? {});
    if (state.closed || !state.listening) return;
    state.groups += 1;
    const title = byId('similar-title');
    if (title) title.textContent = t('similarGroupsFound', { n: state.groups });
    renderSimilarGroup(results, group);
  };
  const subscriptions = await Promise.all([listen('similar-progress', onProgress), listen('similar-group-found', onGroup)]);
  if (state.closed) subscriptions.forEach((stop) => stop());
  else state.unlisten.push(...subscriptions);

  /**
   * One run; resolves to the error text of a failure, or null. A run replaced by a later one
   * resolves to undefined and has touched nothing after its start.
   * @param {number} threshold
   */
  const runSimilarSearch = async (threshold) => {
    const run = ++state.run;
    results.replaceChildren();
    state.groups = 0;
    const title = byId('similar-title');
    if (title) title.textContent = t('similarSearching');
    setBar(0);
    setProgressText(t('similarPreparing'));
    state.listening = true;
    try {
      await invoke('find_similar_images', { paths: state.paths, threshold });
    } catch (err) {
      if (run !== state.run || state.closed) return undefined;
      state.listening = false;
      return String(err instanceof Error ? err.message : err);
    }
    if (run !== state.run || state.closed) return undefined;
    // Every event of the run came before its answer.
    state.listening = false;
    setBar(100);
    setProgressText(state.groups === 0 ? t('similarNoneFound') : `完了！ ${state.groups}グループ見つかりました`);
    return null;
  };

  /**
   * A restart after the slider or the checkbox: stop hearing the old run, cancel it, wait for
   * the cancel's answer, run again. A later restart takes over from one still waiting.
   */
  const restart = async () => {
    const run = ++state.run;
    state.listening = false;
    try {
      await invoke('cancel_similar_images');
    } catch {
      /* the new run goes ahead */
    }
    // The closed overlay's search may still be answering its own cancel.
    await previousCancel;
    if (state.closed || run !== state.run) return;
    const failure = await runSimilarSearch(thresholdFromSlider(slider.value));
    if (failure && failure !== 'SEARCH_CANCELLED') window.alert(`エラー: ${failure}`);
  };

  slider.addEventListener('input', () => {
    const value = byId('threshold-value');
    if (value) value.textContent = String(thresholdFromSlider(slider.value));
    if (state.timer) clearTimeout(state.timer);
    state.timer = setTimeout(() => {
      state.timer = null;
      restart();
    }, sliderRestartMs);
  });

  const checkbox = /** @type {HTMLInputElement | null} */ (byId('similar-include-subfolders'));
  if (checkbox && scope) {
    checkbox.addEventListener('change', async () => {
      const include = checkbox.checked;
      let next = [];
      try {
        next = await scope.getPaths(include);
      } catch {
        next = [];
      }
      if (state.closed) return;
      if (!Array.isArray(next) || next.length < 2) {
        window.alert(t('similarSearchNeedImages'));
        checkbox.checked = !include;
        return;
      }
      state.paths = next;
      await restart();
    });
  }

  byId('similar-close')?.addEventListener('click', close);
  overlay.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });

  const firstRun = state.run;
  await previousCancel;
  // A restart while the wait lasted (the slider, the checkbox) runs the search itself.
  if (state.closed || state.run !== firstRun) return;
  const failure = await runSimilarSearch(thresholdFromSlider(slider.value));
  if (failure === 'SEARCH_CANCELLED') {
    close();
  } else if (failure) {
    window.alert(`エラー: ${failure}`);
    close();
  }
}
