// The map tab; not part of this build yet.
import { unavailableScreen } from '../app/unavailable.js';

export const mapTabBuilt = false;

/** The root element of the map tab (id `gps-map-container`). */
export function buildMapTabRoot() {
  const root = document.createElement('div');
  root.id = 'gps-map-container';
  root.style.cssText = 'position:absolute;inset:0;display:flex;align-items:flex-start;justify-content:center';
  root.innerHTML = unavailableScreen();
  return root;
}
