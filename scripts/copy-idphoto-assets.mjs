// Copies the ID photo maker's library files from node_modules into the bundled front end:
//   models/            the face detector and 68-point landmark weights, one shard each, with
//                      each manifest's `paths` naming its shard
//   mediapipe-selfie/  the selfie segmentation solution (script, graph, models, wasm, data)
//   tfjs-wasm/         the three WebAssembly binaries of the TensorFlow.js wasm backend
// The versions are those of package-lock.json; nothing is fetched.
//
// Usage: node scripts/copy-idphoto-assets.mjs --out DIST_DIR
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const projectRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modules = path.join(projectRoot, 'node_modules');

function fail(message) {
  console.error(`copy-idphoto-assets: ${message}`);
  process.exit(1);
}

const outIndex = process.argv.indexOf('--out');
if (outIndex < 0 || !process.argv[outIndex + 1]) fail('--out DIST_DIR is required');
const out = path.resolve(process.argv[outIndex + 1]);

function copy(from, toDir, name = path.basename(from)) {
  if (!fs.existsSync(from)) fail(`${path.relative(projectRoot, from)} is missing (run npm ci)`);
  fs.mkdirSync(toDir, { recursive: true });
  fs.copyFileSync(from, path.join(toDir, name));
}

// face-api's weights ship as NAME.bin; the page asks for NAME-shard1, as the manifests say.
const modelsDir = path.join(out, 'models');
for (const model of ['tiny_face_detector_model', 'face_landmark_68_model']) {
  const src = path.join(modules, '@vladmandic/face-api/model');
  const shard = `${model}-shard1`;
  copy(path.join(src, `${model}.bin`), modelsDir, shard);
  const manifestFile = path.join(src, `${model}-weights_manifest.json`);
  if (!fs.existsSync(manifestFile)) fail(`${path.relative(projectRoot, manifestFile)} is missing (run npm ci)`);
  const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  if (!Array.isArray(manifest) || manifest.length !== 1) fail(`${model}: expected one weight group`);
  manifest[0].paths = [shard];
  fs.writeFileSync(path.join(modelsDir, `${model}-weights_manifest.json`), JSON.stringify(manifest));
}

const mediapipe = path.join(modules, '@mediapipe/selfie_segmentation');
for (const file of [
  'selfie_segmentation.js',
  'selfie_segmentation.binarypb',
  'selfie_segmentation.tflite',
  'selfie_segmentation_landscape.tflite',
  'selfie_segmentation_solution_wasm_bin.js',
  'selfie_segmentation_solution_wasm_bin.wasm',
  'selfie_segmentation_solution_simd_wasm_bin.js',
  'selfie_segmentation_solution_simd_wasm_bin.wasm',
  'selfie_segmentation_solution_simd_wasm_bin.data',
]) {
  copy(path.join(mediapipe, file), path.join(out, 'mediapipe-selfie'));
}

const tfWasm = path.join(modules, '@tensorflow/tfjs-backend-wasm/dist');
for (const file of ['tfjs-backend-wasm.wasm', 'tfjs-backend-wasm-simd.wasm', 'tfjs-backend-wasm-threaded-simd.wasm']) {
  copy(path.join(tfWasm, file), path.join(out, 'tfjs-wasm'));
}
