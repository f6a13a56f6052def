// The EXIF edit dialog and the two removals, each asked for first.
//
// get_exif_all answers display texts: a text inside quotation marks with its quotes and
// backslashes escaped, a date with hyphens. The dialog shows and compares the stored text each
// display text stands for, so that saving one changed field never writes another field's
// display form into the file.
import { invoke } from '../../shell/index.js';
import { t } from '../../i18n/index.js';
import { normalizePath } from '../../common/index.js';
import { fileExtension } from '../../media/index.js';
import { errorMessageText, showToast } from './toast.js';
import { refreshAfterMetadataChange, toastFailure } from './sheet_overlay.js';

const DIALOG_ID = 'exif-edit-dialog';

/** The fields of the dialog, in order: key, label key, placeholder key, a date field. */
export const EXIF_EDIT_FIELDS = Object.freeze([
  { key: 'dateTimeOriginal', label: 'exifEditFieldDateOrig', placeholder: 'exifEditPhDateOriginal', date: true },
  { key: 'dateTime', label: 'exifEditFieldDateTime', placeholder: 'exifEditPhDate', date: true },
  { key: 'imageDescription', label: 'exifEditFieldDesc', placeholder: 'exifEditPhDesc', date: false },
  { key: 'artist', label: 'exifEditFieldArtist', placeholder: 'exifEditPhArtist', date: false },
  { key: 'copyright', label: 'exifEditFieldCopyright', placeholder: 'exifEditPhCopyright', date: false },
]);

const EXIF_DATE_FORM = /^\d{4}:\d{2}:\d{2} \d{2}:\d{2}:\d{2}$/;
const DISPLAY_DATE = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}:\d{2}:\d{2})$/;

/**
 * The text inside one pair of quotation marks of the general form, its escapes undone (\" \\
 * and \xHH, the last ones bytes of UTF-8); null when `display` is not exactly one such text.
 * @param {string} display
 */
function unquote(display) {
  if (display.length < 2 || !display.startsWith('"') || !display.endsWith('"')) return null;
  /** @type {number[]} */
  const bytes = [];
  const inner = display.slice(1, -1);
  for (let i = 0; i < inner.length; i += 1) {
    const c = inner[i];
    if (c === '"') return null; // a second string: "a", "b"
    if (c !== '\\') {
      for (const b of new TextEncoder().encode(c)) bytes.push(b);
      continue;
    }
    const next = inner[i + 1];
    if (next === '"' || next === '\\') {
      bytes.push(next.charCodeAt(0));
      i += 1;
    } else if (next === 'x' && /^[0-9a-f]{2}$/.test(inner.slice(i + 2, i + 4))) {
      bytes.push(parseInt(inner.slice(i + 2, i + 4), 16));
      i += 3;
    } else {
      return null;
    }
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

/**
 * The stored text a display text stands for: a date back to colons, a quoted text unquoted;
 * anything else as it is.
 * @param {string} display
 * @param {boolean} date
 */
export function storedExifText(display, date) {
  if (date) {
    const m = DISPLAY_DATE.exec(display);
    if (m) return `${m[1]}:${m[2]}:${m[3]} ${m[4]}`;
  }
  return unquote(display) ?? display;
}

/**
 * @param {string} path
 * @returns {Promise<Record<string, unknown>>}
 */
async function exifOf(path) {
  try {
    const reply = await invoke('get_exif_all', { path });
    return reply && typeof reply === 'object' && !Array.isArray(reply) ? reply : {};
  } catch {
    return {};
  }
}

function closeDialog() {
  document.getElementById(DIALOG_ID)?.remove();
}

/**
 * @param {string} text
 * @param {string} background
 */
function dialogButton(text, background) {
  const b = document.createElement('button');
  b.type = 'button';
  b.style.cssText = `border:none;border-radius:8px;padding:8px 18px;font-size:14px;cursor:pointer;color:#fff;background:${background}`;
  b.textContent = text;
  return b;
}

/**
 * The "Edit EXIF" entry: five fields filled with their stored texts; Save writes only the
 * fields whose text changed, one after the other.
 * @param {string} heldPath
 */
export async function openExifEditDialog(heldPath) {
  const path = normalizePath(heldPath);
  const exif = await exifOf(path);
  closeDialog();
  const backdrop = document.createElement('div');
  backdrop.id = DIALOG_ID;
  backdrop.style.cssText =
    'position:fixed;inset:0;z-index:10060;background:rgba(0,0,0,0.6);display:flex;align-items:center;justify-content:center';
  const box = document.createElement('div');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.style.cssText =
    'background:#1e1e1e;color:#eee;border-radius:12px;padding:18px 20px;width:min(480px,92vw);max-height:80vh;box-sizing:border-box;display:flex;flex-direction:column';
  const title = document.createElement('div');
  title.style.cssText = 'font-size:16px;font-weight:600;margin-bottom:12px';
  title.textContent = t('exifEditTitle');
  box.appendChild(title);
  // The fields scroll; the refusal line and the buttons below them always stay in view.
  const fields = document.createElement('div');
  fields.style.cssText = 'flex:1 1 auto;min-height:0;overflow-y:auto';
  box.appendChild(fields);

  /** @type {{field: typeof EXIF_EDIT_FIELDS[number], input: HTMLInputElement, initial: string}[]} */
  const inputs = [];
  for (const field of EXIF_EDIT_FIELDS) {
    const shown = exif[field.key];
    const initial = typeof shown === 'string' ? storedExifText(shown, field.date) : '';
    const label = document.createElement('label');
    label.style.cssText = 'display:block;margin-bottom:12px;font-size:13px';
    const name = document.createElement('div');
    name.style.cssText = 'margin-bottom:4px;color:#bbb';
    name.textContent = t(field.label);
    const input = document.createElement('input');
    input.type = 'text';
    input.id = `exif-field-${field.key}`;
    input.value = initial;
    input.placeholder = t(field.placeholder);
    input.style.cssText = 'width:100%;box-sizing:border-box;padding:6px 8px;border-radius:6px;border:1px solid #444;background:#111;color:#eee';
    const note = document.createElement('div');
    note.style.cssText = 'margin-top:3px;font-size:11px;color:#888';
    note.textContent = t('exifEditAsciiNote');
    label.append(name, input, note);
    fields.appendChild(label);
    inputs.push({ field, input, initial });
  }

  // A refused save is told here, beside the buttons, where a toast would cover them.
  const failure = document.createElement('div');
  failure.id = 'exif-edit-error';
  failure.setAttribute('role', 'alert');
  failure.hidden = true;
  failure.style.cssText =
    'margin:4px 0 8px;padding:8px 10px;border-radius:6px;background:rgba(229,57,53,0.16);color:#ff8a80;' +
    'font-size:13px;line-height:1.5;white-space:pre-line;word-break:break-word';
  box.appendChild(failure);
  /** @param {string} text */
  const showFailure = (text) => {
    failure.textContent = text;
    failure.hidden = false;
  };

  const row = document.createElement('div');
  row.style.cssText = 'display:flex;gap:12px;justify-content:flex-end;margin-top:6px';
  const cancel = dialogButton(t('viewerCancel'), '#444');
  cancel.id = 'exif-edit-cancel';
  const save = dialogButton(t('exifEditSave'), '#1976d2');
  save.id = 'exif-edit-save';
  row.append(cancel, save);
  box.appendChild(row);
  backdrop.appendChild(box);

  cancel.addEventListener('click', closeDialog);
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop) closeDialog();
  });
  // Keys typed into the dialog are text, not the viewer's shortcuts.
  backdrop.addEventListener('keydown', (event) => event.stopPropagation());
  backdrop.addEventListener('keyup', (event) => event.stopPropagation());
  save.addEventListener('click', async () => {
    const changed = inputs.filter(({ input, initial }) => input.value !== initial);
    // Every date is checked before anything is written, so a wrong one writes nothing.
    if (changed.some(({ field, input }) => field.date && input.value !== '' && !EXIF_DATE_FORM.test(input.value))) {
      showFailure(`${t('toastExifEditFailed')}\n${t('exifEditDateFormError')}`);
      return;
    }
    save.disabled = true;
    failure.hidden = true;
    try {
      for (const { field, input } of changed) {
        await invoke('edit_exif_field', { path, field: field.key, value: input.value });
      }
    } catch (err) {
      save.disabled = false;
      showFailure(`${t('toastExifEditFailed')}\n${errorMessageText(err)}`);
      return;
    }
    closeDialog();
    await refreshAfterMetadataChange(path);
    showToast(t('toastExifUpdated'));
  });
  document.body.appendChild(backdrop);
  inputs[0]?.input.focus();
}

/**
 * Asks, runs one removal and reports it.
 * @param {{path: string, allowed: string[], unsupported: string, question: string,
 *   cmd: string, done: string, failed: string}} job
 */
async function removeWithConfirm(job) {
  if (!job.allowed.includes(fileExtension(job.path))) {
    showToast(t(job.unsupported));
    return;
  }
  if (!window.confirm(job.question)) return;
  try {
    await invoke(job.cmd, { path: job.path });
  } catch (err) {
    toastFailure(t(job.failed), err);
    return;
  }
  await refreshAfterMetadataChange(job.path);
  showToast(t(job.done));
}

/**
 * "Remove EXIF" of a JPEG or PNG; the question says which metadata stays.
 * @param {string} heldPath
 */
export function stripExifWithConfirm(heldPath) {
  const path = normalizePath(heldPath);
  const question = `${t('stripExifConfirmTitle')}\n\n${t('stripExifConfirmHint')}\n${t('stripExifConfirmKeeps')}\n\n${path}`;
  return removeWithConfirm({
    path,
    allowed: ['jpg', 'jpeg', 'png'],
    unsupported: 'toastStripExifUnsupported',
    question,
    cmd: 'strip_exif',
    done: 'toastStripExifDone',
    failed: 'toastStripExifFailed',
  });
}

/**
 * "Remove GPS" of a JPEG.
 * @param {string} heldPath
 */
export function stripGpsWithConfirm(heldPath) {
  const path = normalizePath(heldPath);
  return removeWithConfirm({
    path,
    allowed: ['jpg', 'jpeg'],
    unsupported: 'toastStripGpsUnsupported',
    question: `${t('stripGpsConfirmTitle')}\n\n${t('stripGpsConfirmHint')}`,
    cmd: 'strip_gps',
    done: 'toastStripGpsDone',
    failed: 'toastStripGpsFailed',
  });
}
