// The favorites tab. (stub: filled by the favorites owner)
import { unavailableScreen } from '../../app/unavailable.js';

export async function renderFavoritesScreen() {
  return unavailableScreen();
}
export function bindFavoritesScreen() {}
