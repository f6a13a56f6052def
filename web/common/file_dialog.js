// The page's own open, save and message dialogs, for when no native window shows the page
// (browser mode). The bridge routes "plugin:dialog|open", "save" and "message" here, so a
// flow that asks for a path works the same in both modes. Folders are listed with the
// dialog plugin's "plugin:dialog|list_dir" (names, kinds and sizes only).
//
// Answers, as the native dialogs give them: null when cancelled, else a path text, or a
// list of paths for `multiple`; the message dialog answers true (OK / Yes) or false.
// The open-with list (runAppChooser) stands in for GTK's application chooser the same way.
import { invoke } from '../shell/bridge.js';
import { currentLang } from '../i18n/index.js';
import styles from './file_dialog.css' with { type: 'text' };

const LIST_CMD = 'plugin:dialog|list_dir';

const TEXTS = {
  ja: {
    openFile: 'ファイルを開く',
    openFolder: 'フォルダを選択',
    saveFile: '名前を付けて保存',
    message: 'Lumora',
    open: '開く',
    select: '選択',
    save: '保存',
    ok: 'OK',
    yes: 'はい',
    no: 'いいえ',
    cancel: 'キャンセル',
    up: '上へ',
    home: 'ホーム',
    go: '移動',
    fileName: 'ファイル名',
    empty: '（空のフォルダ）',
    allFiles: 'すべてのファイル',
    needName: 'ファイル名を入力してください',
    badName: 'ファイル名に "/" は使えません',
    needFile: 'ファイルを選んでください',
    replace: '{name} は既にあります。置き換えますか？',
    replaceOk: '置き換える',
    openWith: 'アプリで開く: {name}',
  },
  en: {
    openFile: 'Open File',
    openFolder: 'Select Folder',
    saveFile: 'Save File',
    message: 'Lumora',
    open: 'Open',
    select: 'Select',
    save: 'Save',
    ok: 'OK',
    yes: 'Yes',
    no: 'No',
    cancel: 'Cancel',
    up: 'Up',
    home: 'Home',
    go: 'Go',
    fileName: 'File name',
    empty: '(empty folder)',
    allFiles: 'All files',
    needName: 'Enter a file name',
    badName: 'A file name cannot contain "/"',
    needFile: 'Choose a file',
    replace: '{name} already exists. Replace it?',
    replaceOk: 'Replace',
    openWith: 'Open {name} with',
  },
};

/** @param {keyof typeof TEXTS.en} key */
function tx(key) {
  return (TEXTS[currentLang()] ?? TEXTS.en)[key];
}

let stylesInstalled = false;
function installStyles() {
  if (stylesInstalled) return;
  const style = document.createElement('style');
  style.id = 'file-dialog-styles';
  style.textContent = styles;
  document.head.appendChild(style);
  stylesInstalled = true;
}

// One dialog at a time: a second request waits until the first is answered.
let queue = Promise.resolve();

/**
 * Shows the page's dialog for one dialog command.
 * @param {string} cmd "plugin:dialog|open", "plugin:dialog|save" or "plugin:dialog|message"
 * @param {Record<string, any>} args the command's arguments, as the native command takes them
 * @returns {Promise<unknown>}
 */
export function runPageDialog(cmd, args) {
  const run = () => {
    installStyles();
    if (cmd === 'plugin:dialog|message') return messageDialog(args ?? {});
    const options = (args && typeof args.options === 'object' && args.options) || {};
    return pathDialog(cmd === 'plugin:dialog|save' ? 'save' : options.directory ? 'folder' : 'file', options);
  };
  const answer = queue.then(run, run);
  queue = answer.catch(() => undefined);
  return answer;
}

/**
 * The page's list of the applications that can open a file: resolves with the id of the one the
 * user picks, or null when the list is cancelled. Waits for an open dialog like the others.
 * @param {{ name: string, apps: { id: string, name: string }[] }} offer
 * @returns {Promise<string | null>}
 */
export function runAppChooser(offer) {
  const run = () => {
    installStyles();
    return appChooser(offer);
  };
  const answer = queue.then(run, run);
  queue = answer.catch(() => undefined);
  return answer;
}

/** @param {{ name: string, apps: { id: string, name: string }[] }} offer */
function appChooser(offer) {
  return new Promise((resolve) => {
    const { box, close, overlay } = makeShell(tx('openWith').replace('{name}', offer.name));
    box.classList.add('file-dialog-apps-box');
    const list = el('ul', 'file-dialog-list file-dialog-apps');
    const finish = (value) => {
      close();
      resolve(value);
    };
    for (const app of offer.apps) {
      const row = el('li', 'file-dialog-row file-dialog-app');
      row.dataset.id = app.id;
      row.tabIndex = 0;
      row.appendChild(el('span', 'file-dialog-row-name', app.name || app.id));
      row.addEventListener('click', () => finish(app.id));
      row.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter') finish(app.id);
      });
      list.appendChild(row);
    }
    box.appendChild(list);
    const actions = el('div', 'file-dialog-actions');
    const cancel = el('button', 'file-dialog-cancel', tx('cancel'));
    cancel.type = 'button';
    cancel.addEventListener('click', () => finish(null));
    actions.appendChild(cancel);
    box.appendChild(actions);
    onEscape(overlay, () => finish(null));
    /** @type {HTMLElement | null} */ (list.firstElementChild ?? cancel).focus();
  });
}

/**
 * @param {string} tag
 * @param {string} [className]
 * @param {string} [text]
 */
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/**
 * Runs `fn` for the Escape key inside `target`, which goes no further.
 * @param {HTMLElement} target
 * @param {() => void} fn
 */
function onEscape(target, fn) {
  target.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    ev.preventDefault();
    ev.stopPropagation();
    fn();
  });
}

/** The overlay with its dialog box; `close` removes it and gives focus back. */
function makeShell(title) {
  const previousFocus = document.activeElement;
  const overlay = el('div', 'file-dialog-overlay');
  const box = el('div', 'file-dialog');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const heading = el('div', 'file-dialog-title', title);
  heading.id = 'file-dialog-title';
  box.setAttribute('aria-labelledby', heading.id);
  box.appendChild(heading);
  overlay.appendChild(box);
  document.body.appendChild(overlay);
  const close = () => {
    overlay.remove();
    if (previousFocus instanceof HTMLElement) previousFocus.focus();
  };
  return { overlay, box, close };
}

/** @param {Record<string, any>} args */
function messageDialog(args) {
  return new Promise((resolve) => {
    const { box, close, overlay } = makeShell(typeof args.title === 'string' && args.title ? args.title : tx('message'));
    box.classList.add('file-dialog-message-box');
    box.appendChild(el('div', 'file-dialog-message', String(args.message ?? '')));
    const actions = el('div', 'file-dialog-actions');
    const buttons = args.buttons === 'OkCancel' || args.buttons === 'YesNo' ? args.buttons : 'Ok';
    const finish = (value) => {
      close();
      resolve(value);
    };
    if (buttons !== 'Ok') {
      const cancel = el('button', 'file-dialog-cancel', buttons === 'YesNo' ? tx('no') : tx('cancel'));
      cancel.type = 'button';
      cancel.addEventListener('click', () => finish(false));
      actions.appendChild(cancel);
    }
    const ok = el('button', 'file-dialog-ok', buttons === 'YesNo' ? tx('yes') : tx('ok'));
    ok.type = 'button';
    ok.addEventListener('click', () => finish(true));
    actions.appendChild(ok);
    box.appendChild(actions);
    onEscape(overlay, () => finish(false));
    ok.focus();
  });
}

/**
 * The extensions a filter lets through, lower-cased; null lets everything through.
 * @param {{ name?: string, extensions?: string[] } | undefined} filter
 */
function filterExtensions(filter) {
  if (!filter || !Array.isArray(filter.extensions)) return null;
  const exts = filter.extensions.filter((e) => typeof e === 'string' && e !== '').map((e) => e.toLowerCase());
  return exts.length === 0 || exts.includes('*') ? null : exts;
}

/**
 * @param {string} name
 * @param {string[] | null} exts
 */
function passesFilter(name, exts) {
  if (!exts) return true;
  const dot = name.lastIndexOf('.');
  return dot > 0 && exts.includes(name.slice(dot + 1).toLowerCase());
}

/** @param {string} folder @param {string} name */
function joinPath(folder, name) {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

/** @param {number} bytes */
function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

/** The folder to start in and, for a file path, its name. @param {unknown} defaultPath */
function splitDefault(defaultPath) {
  if (typeof defaultPath !== 'string' || defaultPath.trim() === '') return { folder: '', name: '' };
  const text = defaultPath.trim();
  if (!text.startsWith('/')) return { folder: '', name: text.includes('/') ? '' : text };
  return { folder: text, name: '' };
}

/**
 * The open-file, select-folder and save dialog.
 * @param {'file' | 'folder' | 'save'} mode
 * @param {Record<string, any>} options
 */
function pathDialog(mode, options) {
  return new Promise((resolve) => {
    const multiple = mode !== 'save' && options.multiple === true;
    const filters = Array.isArray(options.filters) ? options.filters.filter((f) => f && typeof f === 'object') : [];
    const title =
      typeof options.title === 'string' && options.title
        ? options.title
        : tx(mode === 'save' ? 'saveFile' : mode === 'folder' ? 'openFolder' : 'openFile');
    const { box, close } = makeShell(title);
    box.classList.add(`file-dialog-${mode}`);

    const bar = el('div', 'file-dialog-bar');
    const upButton = el('button', 'file-dialog-up', '↑');
    upButton.type = 'button';
    upButton.title = tx('up');
    upButton.setAttribute('aria-label', tx('up'));
    const homeButton = el('button', 'file-dialog-home', tx('home'));
    homeButton.type = 'button';
    const pathInput = /** @type {HTMLInputElement} */ (el('input', 'file-dialog-path'));
    pathInput.type = 'text';
    pathInput.spellcheck = false;
    pathInput.setAttribute('aria-label', 'path');
    bar.append(upButton, homeButton, pathInput);
    box.appendChild(bar);

    const list = el('ul', 'file-dialog-list');
    list.setAttribute('role', 'listbox');
    list.tabIndex = 0;
    if (multiple) list.setAttribute('aria-multiselectable', 'true');
    box.appendChild(list);

    /** @type {HTMLInputElement | null} */
    let nameInput = null;
    if (mode === 'save') {
      const row = el('label', 'file-dialog-name-row');
      row.appendChild(el('span', '', tx('fileName')));
      nameInput = /** @type {HTMLInputElement} */ (el('input', 'file-dialog-name'));
      nameInput.type = 'text';
      nameInput.spellcheck = false;
      row.appendChild(nameInput);
      box.appendChild(row);
    }
    /** @type {HTMLSelectElement | null} */
    let filterSelect = null;
    if (mode !== 'folder' && filters.length > 0) {
      filterSelect = /** @type {HTMLSelectElement} */ (el('select', 'file-dialog-filter'));
      filters.forEach((f, i) => {
        const exts = Array.isArray(f.extensions) ? f.extensions.join(', ') : '';
        const option = el('option', '', `${String(f.name ?? '')}${exts ? ` (${exts})` : ''}`);
        option.value = String(i);
        filterSelect?.appendChild(option);
      });
      const all = el('option', '', tx('allFiles'));
      all.value = 'all';
      filterSelect.appendChild(all);
      box.appendChild(filterSelect);
    }

    const errorLine = el('div', 'file-dialog-error');
    errorLine.setAttribute('role', 'alert');
    box.appendChild(errorLine);

    const actions = el('div', 'file-dialog-actions');
    const cancelButton = el('button', 'file-dialog-cancel', tx('cancel'));
    cancelButton.type = 'button';
    const okButton = el('button', 'file-dialog-ok', tx(mode === 'save' ? 'save' : mode === 'folder' ? 'select' : 'open'));
    okButton.type = 'button';
    actions.append(cancelButton, okButton);
    box.appendChild(actions);

    /** @type {{ path: string, parent: string | null, home: string | null, entries: {name: string, kind: string, size: number}[] } | null} */
    let current = null;
    /** Names selected in the current folder, in the order chosen. @type {string[]} */
    let selected = [];
    /** The save target waiting for the user's yes to replacing it. @type {string | null} */
    let confirmReplace = null;
    let loadSeq = 0;
    let done = false;

    const finish = (value) => {
      if (done) return;
      done = true;
      close();
      resolve(value);
    };
    const showError = (text) => {
      errorLine.textContent = text ? String(text) : '';
    };
    const resetReplace = () => {
      confirmReplace = null;
      okButton.textContent = tx(mode === 'save' ? 'save' : mode === 'folder' ? 'select' : 'open');
    };

    const activeExtensions = () => {
      if (!filterSelect || filterSelect.value === 'all') return null;
      return filterExtensions(filters[Number(filterSelect.value)]);
    };
    const visibleEntries = () => {
      if (!current) return [];
      const exts = activeExtensions();
      return current.entries.filter(
        (e) => !e.name.startsWith('.') && (e.kind === 'dir' || (mode !== 'folder' && passesFilter(e.name, exts))),
      );
    };

    const draw = () => {
      list.replaceChildren();
      const entries = visibleEntries();
      if (entries.length === 0) list.appendChild(el('li', 'file-dialog-empty', tx('empty')));
      for (const entry of entries) {
        const row = el('li', `file-dialog-row ${entry.kind === 'dir' ? 'is-dir' : 'is-file'}`);
        row.setAttribute('role', 'option');
        row.dataset.name = entry.name;
        row.dataset.kind = entry.kind;
        const isSelected = selected.includes(entry.name);
        row.setAttribute('aria-selected', String(isSelected));
        if (isSelected) row.classList.add('is-selected');
        row.appendChild(el('span', 'file-dialog-row-icon', entry.kind === 'dir' ? '📁' : '📄'));
        row.appendChild(el('span', 'file-dialog-row-name', entry.name));
        if (entry.kind === 'file') row.appendChild(el('span', 'file-dialog-row-size', formatSize(entry.size)));
        list.appendChild(row);
      }
      upButton.disabled = !current || current.parent == null;
    };

    // Selection changes mark the rows in place: redrawing them between the two clicks of a
    // double click would leave the second click on a row that no longer exists.
    const markSelection = () => {
      for (const node of list.querySelectorAll('.file-dialog-row')) {
        const on = selected.includes(/** @type {HTMLElement} */ (node).dataset.name ?? '');
        node.classList.toggle('is-selected', on);
        node.setAttribute('aria-selected', String(on));
      }
    };

    /** @param {string} path an absolute folder, or '' for the home folder */
    const load = async (path) => {
      const seq = ++loadSeq;
      try {
        const listing = await invoke(LIST_CMD, path ? { path } : {});
        if (seq !== loadSeq || done) return false;
        current = listing;
        selected = [];
        resetReplace();
        pathInput.value = listing.path;
        showError('');
        draw();
        return true;
      } catch (err) {
        if (seq !== loadSeq || done) return false;
        showError(err);
        if (current) pathInput.value = current.path;
        return false;
      }
    };

    const entryOf = (name) => current?.entries.find((e) => e.name === name);

    const choose = () => {
      if (!current) return;
      if (mode === 'folder') {
        const dirs = selected.filter((n) => entryOf(n)?.kind === 'dir').map((n) => joinPath(current.path, n));
        const picked = dirs.length > 0 ? dirs : [current.path];
        finish(multiple ? picked : picked[0]);
        return;
      }
      if (mode === 'file') {
        const files = selected.filter((n) => entryOf(n)?.kind === 'file').map((n) => joinPath(current.path, n));
        if (files.length === 0) {
          const dir = selected.find((n) => entryOf(n)?.kind === 'dir');
          if (dir) void load(joinPath(current.path, dir));
          else showError(tx('needFile'));
          return;
        }
        finish(multiple ? files : files[0]);
        return;
      }
      const name = (nameInput?.value ?? '').trim();
      if (!name) return showError(tx('needName'));
      if (name.includes('/')) return showError(tx('badName'));
      const existing = entryOf(name);
      if (existing?.kind === 'dir') {
        void load(joinPath(current.path, name));
        return;
      }
      const target = joinPath(current.path, name);
      if (existing && confirmReplace !== target) {
        confirmReplace = target;
        showError(tx('replace').replace('{name}', name));
        okButton.textContent = tx('replaceOk');
        return;
      }
      finish(target);
    };

    const select = (name, extend) => {
      const entry = entryOf(name);
      if (!entry) return;
      if (multiple && extend) {
        selected = selected.includes(name) ? selected.filter((n) => n !== name) : [...selected, name];
      } else {
        selected = [name];
      }
      if (mode === 'save' && entry.kind === 'file' && nameInput) nameInput.value = name;
      resetReplace();
      showError('');
      markSelection();
    };

    const moveSelection = (step) => {
      const entries = visibleEntries();
      if (entries.length === 0) return;
      const at = entries.findIndex((e) => e.name === selected[selected.length - 1]);
      const next = Math.min(entries.length - 1, Math.max(0, at < 0 ? 0 : at + step));
      select(entries[next].name, false);
      list.querySelector(`.file-dialog-row[aria-selected="true"]`)?.scrollIntoView({ block: 'nearest' });
    };

    list.addEventListener('click', (ev) => {
      const row = /** @type {HTMLElement | null} */ (ev.target instanceof Element ? ev.target.closest('.file-dialog-row') : null);
      if (row?.dataset.name) select(row.dataset.name, ev.ctrlKey || ev.metaKey);
    });
    list.addEventListener('dblclick', (ev) => {
      const row = /** @type {HTMLElement | null} */ (ev.target instanceof Element ? ev.target.closest('.file-dialog-row') : null);
      if (!row?.dataset.name || !current) return;
      if (row.dataset.kind === 'dir') void load(joinPath(current.path, row.dataset.name));
      else {
        selected = [row.dataset.name];
        choose();
      }
    });
    list.addEventListener('keydown', (ev) => {
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        moveSelection(ev.key === 'ArrowDown' ? 1 : -1);
      } else if (ev.key === 'Enter') {
        ev.preventDefault();
        // Enter walks into a selected folder; otherwise it chooses.
        const name = selected[selected.length - 1];
        if (current && name && entryOf(name)?.kind === 'dir') void load(joinPath(current.path, name));
        else choose();
      } else if (ev.key === 'Backspace') {
        ev.preventDefault();
        if (current?.parent != null) void load(current.parent);
      }
    });
    upButton.addEventListener('click', () => {
      if (current?.parent != null) void load(current.parent);
    });
    homeButton.addEventListener('click', () => void load(''));
    pathInput.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      void load(pathInput.value.trim());
    });
    nameInput?.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      choose();
    });
    nameInput?.addEventListener('input', () => resetReplace());
    filterSelect?.addEventListener('change', () => {
      selected = [];
      draw();
    });
    okButton.addEventListener('click', choose);
    cancelButton.addEventListener('click', () => finish(null));
    box.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        finish(null);
      }
    });

    // Start in the default path's folder (or, for a file path, its folder with its
    // name); an unreadable default falls back to the home folder.
    const start = splitDefault(options.defaultPath);
    if (nameInput && start.name) nameInput.value = start.name;
    (async () => {
      if (start.folder) {
        if (await load(start.folder)) return;
        const slash = start.folder.lastIndexOf('/');
        const parent = slash > 0 ? start.folder.slice(0, slash) : '/';
        if (await load(parent)) {
          const base = start.folder.slice(slash + 1);
          if (nameInput && base) nameInput.value = base;
          else if (base && entryOf(base)) select(base, false);
          showError('');
          return;
        }
      }
      await load('');
    })();
    (nameInput ?? list).focus();
  });
}
