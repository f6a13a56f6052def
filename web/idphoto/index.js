// The ID photo maker: what the viewer's sheet and the tests reach of it.
export { openIdPhotoScreen, openIdPhotoTool } from './screen.js';
export { closeIdPhotoScreen } from './close.js';
export { idPhotoToast } from './toast.js';
export { drawPreview, scheduleDrawPreview, setRotation } from './preview.js';
export { current as idPhotoCurrent } from './state.js';
export { buildIdPhotoCompositeSource, getEffectiveSegmentMask, setBgSegmentMask } from './composite.js';
export { saveIdPhoto } from './save.js';
export { ensureFaceModelsLoaded, eyeLineAngle, loadFaceApiModule, modelBaseCandidates } from './auto_rotate.js';
export { deriveSwitches, hudLines } from './diagnostics.js';
export { describeGlobalTf } from './tf_global.js';
export * as sizes from './sizes.js';
export * as crop from './crop.js';
export * as pixels from './pixels.js';
export * as logText from './log_text.js';
export * as tfReport from './tf_report.js';
