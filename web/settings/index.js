// The settings tab, its Linux panel and update check, and the support page the top bar opens.
export { backfillThreadsChoice, bindSettingsScreen, readViewerPrefControls, renderSettingsScreen } from './screen.js';
export { openSupportPage } from './update_check.js';

/** The settings screen is part of this build. */
export const settingsScreenBuilt = true;

/** The top bar's support button opens the support page in the user's browser. */
export const supportPageBuilt = true;
