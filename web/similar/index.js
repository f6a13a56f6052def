// The similar-image search overlay; not part of this build yet.

export const similarSearchBuilt = false;

/**
 * @param {string[]} _paths
 * @param {{subfolderScope?: {getPaths: (sub: boolean) => Promise<string[]>, defaultIncludeSubfolders: boolean}}} [_options]
 */
export async function openSimilarSearch(_paths, _options) {}
