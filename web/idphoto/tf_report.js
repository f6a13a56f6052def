// The one-line text of a TensorFlow.js bring-up report. Pure.

/**
 * @typedef {object} TfRegistry
 * @property {string[]} registryFactoryKeys
 * @property {{cpu: boolean, webgl: boolean, wasm: boolean}} findBackendFactory
 * @property {string | null} getBackendBefore
 */
/**
 * @typedef {object} TfAttempt
 * @property {string} name
 * @property {string} phase
 * @property {unknown} setBackendReturn
 * @property {string | null} getBackendAfterReady
 * @property {boolean} probeOk
 * @property {string | null} error
 */
/**
 * @typedef {object} TfInitReport
 * @property {string} tfVersion
 * @property {string[]} attempted
 * @property {string | null} activeBackend
 * @property {string} wasmBaseUrl
 * @property {Record<string, string>} wasmFiles
 * @property {{url: string, ok: boolean, status: number}[]} wasmFetch
 * @property {TfRegistry | null} registryAfterSetup
 * @property {TfRegistry | null} registryAfterAttempts
 * @property {string} segmenterRuntime
 * @property {boolean} probeOk
 * @property {TfAttempt[]} setBackendResults
 * @property {string | null} error
 */

/**
 * @param {TfInitReport | null | undefined} report
 * @returns {string}
 */
export function formatTfInitReportLine(report) {
  if (!report) return 'tf: (not initialized)';
  const registry = report.registryAfterAttempts ?? report.registryAfterSetup;
  const names = registry?.registryFactoryKeys ?? [];
  const find = registry?.findBackendFactory ?? { cpu: false, webgl: false, wasm: false };
  const found = [find.cpu && 'cpu', find.webgl && 'gl', find.wasm && 'wasm'].filter(Boolean);
  const parts = [
    `tf@${report.tfVersion}`,
    `backend=${report.activeBackend ?? 'null'}`,
    `probe=${report.probeOk ? 'OK' : 'FAIL'}`,
    `runtime=${report.segmenterRuntime}`,
    `registry=[${names.length ? names.join(',') : 'empty'}]`,
    `find=${found.length ? found.join('+') : 'none'}`,
    report.attempted?.length ? `tried=[${report.attempted.join('→')}]` : '',
    report.wasmFetch?.length ? `wasmFetch=${report.wasmFetch.map((f) => `${f.status}${f.ok ? 'ok' : 'fail'}`).join(',')}` : '',
    report.error ? `err=${report.error}` : '',
  ];
  return parts.filter((p) => p !== '').join(' ');
}
