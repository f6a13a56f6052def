// The content shown for a tab whose screen this build does not carry yet.
import { t } from '../i18n/index.js';

/** Markup of the notice that fills `#screen` in place of a missing screen. */
export function unavailableScreen() {
  return `<div class="screen-unavailable" data-unavailable="1">${t('screenNotInBuild')}</div>`;
}
