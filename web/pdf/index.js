// The viewer's PDF pages: what the viewer may use of web/pdf/. The viewer lends its staleness
// check, chrome refresh and toast as hooks (setPdfViewerHooks); nothing here imports a screen.
export { disconnectPdfPageObserver, openPdfViewer, setPdfViewerHooks } from './viewer.js';
export { formatPdfSize, pdfNoticeBox, pdfOpenErrorText } from './notices.js';
