// Fills export_assets/ of the source tree with the libraries every travel export copies into its
// folder: Leaflet's dist/ whole as leaflet/, and Chart.js's single-file browser build as
// chartjs/chart.umd.js, both from node_modules (npm ci first). A program run from the build folder
// has its own copy beside it; this folder serves a program that has none.
//
// Usage: node scripts/vendor-export-assets.mjs   (npm run vendor:export-assets)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const out = path.join(root, 'export_assets');
const leaflet = path.join(root, 'node_modules', 'leaflet', 'dist');
const chart = path.join(root, 'node_modules', 'chart.js', 'dist', 'chart.umd.js');

for (const needed of [path.join(leaflet, 'leaflet.js'), chart]) {
  if (!fs.existsSync(needed)) {
    console.error(`vendor-export-assets: ${path.relative(root, needed)} is missing (run npm ci)`);
    process.exit(1);
  }
}
// Built beside the target and renamed over it, so a run cut short never leaves half a folder.
const staging = fs.mkdtempSync(path.join(root, '.export_assets-'));
fs.cpSync(leaflet, path.join(staging, 'leaflet'), { recursive: true, dereference: true });
fs.mkdirSync(path.join(staging, 'chartjs'));
fs.copyFileSync(chart, path.join(staging, 'chartjs', 'chart.umd.js'));
fs.rmSync(out, { recursive: true, force: true });
fs.renameSync(staging, out);
console.log(`vendor-export-assets: ${path.relative(root, out)}/leaflet and chartjs/chart.umd.js written`);
