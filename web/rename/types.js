// The shapes of bulk rename, as the native side sends and takes them.

/**
 * One row of a preview: sent back unchanged to execute_bulk_rename.
 * @typedef {object} RenamePreviewItem
 * @property {string} original  the file's full path in slash form
 * @property {string} newName  the new file name (a name only)
 * @property {boolean} conflict  true when the row must not be renamed
 */

/**
 * The arguments of preview_bulk_rename.
 * @typedef {object} RenamePreviewArgs
 * @property {string} folder
 * @property {string} pattern
 * @property {number} startIndex  an integer of at least 1
 * @property {'name' | 'modified' | 'exif_date'} sortBy
 */

export {};
