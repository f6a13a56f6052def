// The settings screen; not part of this build yet.
import { unavailableScreen } from '../app/unavailable.js';

export const settingsScreenBuilt = false;

export async function renderSettingsScreen() {
  return unavailableScreen();
}
export function bindSettingsScreen() {}

/** False while the support page's opener is not part of the build. */
export const supportPageBuilt = false;

/** Opens the developer support page in the user's browser. */
export async function openSupportPage() {
  throw new Error('the support page is not part of this build');
}
