// A promise raced against a time limit: the limited work goes on, its late answer ignored.

/**
 * Settles as `promise` does, or rejects with "{label} ({ms}ms timeout)" (`timeout` true) first.
 * @template T
 * @param {Promise<T>} promise
 * @param {string} label
 * @param {number} ms
 * @returns {Promise<T>}
 */
export function withTimeLimit(promise, label, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(Object.assign(new Error(`${label} (${ms}ms timeout)`), { timeout: true })), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}
