// The shapes of the similar-image search, as the native side sends them.

/**
 * @typedef {object} SimilarGroup
 * @property {string[]} paths  member paths, sorted
 * @property {string} similarityType  "exact", "similar" or "loose"
 * @property {string} bestImage  the recommended path, one of `paths`
 * @property {string} bestReason  why it is recommended
 */

/**
 * @typedef {object} SimilarProgress
 * @property {number} current
 * @property {number} total
 * @property {string} phase
 */

/**
 * @typedef {object} SimilarOptions
 * @property {{getPaths: (includeSubfolders: boolean) => Promise<string[]>, defaultIncludeSubfolders: boolean}} [subfolderScope]
 */

export {};
