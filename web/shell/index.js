// What the screens may use of the shell: the bridge to the native side.
export {
  invoke,
  listen,
  once,
  emit,
  connect,
  convertFileSrc,
  setPageDialogHandler,
  inNativeWindow,
  CONNECTION_LOST,
} from './bridge.js';
export { onWindowDragDrop, WINDOW_DRAG_EVENT } from './window_drag.js';
export { encodePathComponent, decodePathComponent } from './path_url.js';
