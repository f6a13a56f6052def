// The page's confirmations and alerts, answered by the test.

/**
 * Answers every confirmation (accepted, or dismissed with `accept` false) and alert from now on,
 * keeping their types and texts in order.
 * @param {import('@playwright/test').Page} page
 */
export function answerDialogs(page, accept = true) {
  const seen = [];
  page.on('dialog', (dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message() });
    if (accept) dialog.accept();
    else dialog.dismiss();
  });
  return seen;
}
