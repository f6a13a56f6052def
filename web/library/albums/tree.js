// The albums tab's folder tree and its stack of open folders.
//
// The tree is the last get_folder_tree answer; the stack holds slash-form folder paths, the
// last one being the open folder. The stack is pruned against the tree before every use, so
// a folder that vanished after a scan gives way to its nearest listed ancestor.
import { invoke } from '../../shell/index.js';
import { normalizePath, pathIdentityKey } from '../../common/index.js';
import { applyModeForScreen, forgetSentMode, setGenerationMode } from '../../thumbs/index.js';

/**
 * @typedef {object} FolderNode
 * @property {string} name
 * @property {string} path
 * @property {FolderNode[]} children
 * @property {number} image_count
 * @property {string | null} [latest_image]
 */

/** Roots of the last tree answer. @type {FolderNode[]} */
let roots = [];
/** Open folders, outermost first. @type {string[]} */
const stack = [];

/** @param {unknown} value @returns {FolderNode[]} */
function nodeList(value) {
  return Array.isArray(value) ? value.filter((n) => n && typeof n === 'object' && typeof n.path === 'string') : [];
}

/** Children of a node as a list of nodes (a malformed field gives none). @param {FolderNode} node */
export function childrenOf(node) {
  return nodeList(node.children);
}

/**
 * Reads the tree with thumbnail generation paused for the call; the mode of the screen is
 * restored afterwards, also when the call fails (the failure is passed on).
 * @returns {Promise<FolderNode[]>}
 */
export async function loadFolderTree() {
  setGenerationMode('paused');
  try {
    roots = nodeList(await invoke('get_folder_tree'));
  } finally {
    forgetSentMode();
    applyModeForScreen();
  }
  return roots;
}

/**
 * The node of a folder, depth-first through the tree by identity key; null when absent.
 * @param {string} folder
 * @returns {FolderNode | null}
 */
export function findFolderNode(folder) {
  const key = pathIdentityKey(folder);
  if (!key) return null;
  /** @type {FolderNode[]} */
  const todo = [...roots].reverse();
  while (todo.length > 0) {
    const node = /** @type {FolderNode} */ (todo.pop());
    if (pathIdentityKey(node.path) === key) return node;
    const kids = childrenOf(node);
    for (let i = kids.length - 1; i >= 0; i--) todo.push(kids[i]);
  }
  return null;
}

/** Drops entries from the end of the stack until the last one names a listed folder. */
export function pruneStack() {
  while (stack.length > 0 && findFolderNode(stack[stack.length - 1]) === null) stack.pop();
}

/** The open folder's node after pruning, or null for the cards view. */
export function openFolderNode() {
  pruneStack();
  return stack.length > 0 ? findFolderNode(stack[stack.length - 1]) : null;
}

/** @param {string} folder */
export function pushFolder(folder) {
  const p = normalizePath(folder);
  if (p) stack.push(p);
}

/** Leaves the open folder for its parent on the stack (or the cards view). */
export function popFolder() {
  pruneStack();
  stack.pop();
}

/** Makes `folder` the whole stack. @param {string} folder */
export function openRootFolder(folder) {
  stack.length = 0;
  pushFolder(folder);
}

export function clearStack() {
  stack.length = 0;
}

/** A copy of the stack. */
export function albumStack() {
  return [...stack];
}
