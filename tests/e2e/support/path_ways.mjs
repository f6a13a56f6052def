// The ways one file can be named besides its plain path: through a linked folder, with "./" and
// with "//". The program lists and keys a file by what it was given, or by the real path behind
// a link; every way must reach the same file.
import path from 'node:path';

/**
 * The file `name` of folder `dir` named through `linked` (a symbolic link to `dir`), through
 * "./", through "//" and through the link with both.
 * @param {string} dir
 * @param {string} linked
 * @param {string} name
 * @returns {string[]}
 */
export function linkedWays(dir, linked, name) {
  return [path.join(linked, name), `${dir}/./${name}`, `${dir}//${name}`, `${linked}/.//${name}`];
}
