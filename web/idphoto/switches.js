// The maker's browser-storage switches and what they turn on. Pure.

export const SWITCH_KEYS = Object.freeze({
  debug: 'LUMORA_IDPHOTO_DEBUG',
  traceOff: 'LUMORA_IDPHOTO_TRACE_OFF',
  flowLog: 'LUMORA_IDPHOTO_FLOW_LOG',
  autoRotateLog: 'LUMORA_IDPHOTO_AUTO_ROTATE_LOG',
  tfjsSegmenter: 'LUMORA_IDPHOTO_TFJS_SEGMENTER',
});

/**
 * The derived switches from the raw values and the platform. Pure.
 * @param {(key: string) => string | null} read
 * @param {boolean} linux
 */
export function deriveSwitches(read, linux) {
  const traceOff = read(SWITCH_KEYS.traceOff) === '1';
  const debug = !traceOff && read(SWITCH_KEYS.debug) === '1';
  const flow = traceOff ? false : read(SWITCH_KEYS.flowLog) === '1' ? true : linux;
  const rotateValue = read(SWITCH_KEYS.autoRotateLog);
  const autoRotate = rotateValue === '0' ? false : rotateValue === '1' ? true : linux ? true : debug;
  const tfjsSegmenter = linux && read(SWITCH_KEYS.tfjsSegmenter) === '1';
  return { debug, flow, autoRotate, tfjsSegmenter };
}
