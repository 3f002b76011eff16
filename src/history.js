// History page: the signed-in user's signed documents, searched by title,
// opened, downloaded, zipped and deleted.
(function () {
  'use strict';

  const state = {
    documents: [],
    currentSearch: '',
    userId: null,
    selectedIds: new Set(),  // numeric row ids, in the order they were picked
    userSettings: null,
  };

  const SEARCH_DELAY_MS = 300;
  // Only the rows in and near the window are in the page: a history of
  // thousands of rows is drawn as quickly as one of ten. Every row is
  // ROW_HEIGHT pixels high (the style block holds it there).
  const ROW_HEIGHT = 73;
  const SPARE_ROWS = 10;

  let tableContainer;
  let statsLine;
  let searchTimer = null;
  let loadSerial = 0;
  let view = null;  // the drawn table: its records, row box and drawn range
  // Busy and feedback labels of the download buttons, by button key: rows and
  // the selection bar are drawn again at any time, and a drawn button takes
  // its label (and stays disabled) from here.
  const busyLabels = new Map();

  function invoke(cmd, args) {
    return window.__SHELL__.core.invoke(cmd, args);
  }

  function errorText(err) {
    return err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err);
  }

  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(value) {
    return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
  }

  function icon(id, size = '') {
    return `<svg class="icon${size}" aria-hidden="true"><use href="#${id}"></use></svg>`;
  }

  function plural(n, word) {
    return `${n} ${word}${n === 1 ? '' : 's'}`;
  }

  // ---------- dates ----------

  // RFC 3339 text as the back end stores it; the fraction is cut to
  // milliseconds, which every engine's date parser takes.
  function parseTimestamp(text) {
    const m = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})$/.exec(String(text));
    if (m) {
      const ms = m[2] ? '.' + (m[2] + '00').slice(0, 3) : '';
      return new Date(m[1] + ms + m[3]);
    }
    return new Date(String(text));
  }

  // Day, short month and year for the locale en-IN, put together from the
  // parts so every engine shows "05 Dec 2026" whatever its own pattern.
  const dateParts = new Intl.DateTimeFormat('en-IN', { day: '2-digit', month: 'short', year: 'numeric' });
  function formatDate(date) {
    const part = {};
    for (const p of dateParts.formatToParts(date)) part[p.type] = p.value;
    return `${part.day} ${part.month} ${part.year}`;
  }

  function relativeTime(createdAt) {
    const date = parseTimestamp(createdAt);
    const elapsed = Date.now() - date.getTime();
    if (Number.isNaN(elapsed)) return String(createdAt);
    const m = Math.floor(elapsed / 60000);
    const h = Math.floor(elapsed / 3600000);
    const d = Math.floor(elapsed / 86400000);
    if (m < 1) return 'Just now';
    if (m < 60) return `${m}m ago`;
    if (h < 24) return `${h}h ago`;
    if (d < 7) return `${d}d ago`;
    return formatDate(date);
  }

  function methodClass(method) {
    const lower = String(method).toLowerCase();
    if (lower.includes('image') && lower.includes('dsc')) return 'image-dsc';
    if (lower.includes('dsc')) return 'dsc';
    return 'image';
  }

  // ---------- states of the table area ----------

  function showLoading() {
    tableContainer.innerHTML = '<div class="hist-loading">⏳<br>Loading...</div>';
  }

  function showBlock(iconId, heading, line) {
    tableContainer.innerHTML =
      `<div class="hist-empty"><div class="hist-empty-icon">${icon(iconId, ' icon-2xl')}</div>` +
      `<h3>${esc(heading)}</h3><p>${esc(line)}</p></div>`;
  }

  // ---------- loading ----------

  async function loadHistory() {
    const serial = ++loadSerial;
    showLoading();
    try {
      const reply = await invoke('list_documents', {
        userId: state.userId,
        search: state.currentSearch === '' ? null : state.currentSearch,
      });
      if (serial !== loadSerial) return;  // a newer load owns the page
      if (!reply.success) {
        showBlock('i-alert-triangle', 'Failed to load history', reply.message);
        statsLine.textContent = '';
        return;
      }
      state.documents = reply.documents;
      if (reply.total_count === 0) {
        if (state.currentSearch) {
          showBlock('i-inbox', `No documents match "${state.currentSearch}"`, 'Try a different search term');
        } else {
          showBlock('i-inbox', "You haven't signed any documents yet", 'Head to Quick Sign to sign your first document');
        }
        statsLine.textContent = '0 documents';
        return;
      }
      renderTable();
      statsLine.textContent = plural(reply.total_count, 'document') +
        (state.currentSearch ? ` matching "${state.currentSearch}"` : '');
    } catch (err) {
      if (serial !== loadSerial) return;
      showBlock('i-alert-triangle', 'Error', errorText(err));
      statsLine.textContent = '';
    }
  }

  // ---------- the table ----------

  function rowHtml(doc, last) {
    const id = Number(doc.id);
    const selected = state.selectedIds.has(id);
    const missing = !doc.file_exists;
    const off = missing ? ' disabled' : '';
    const path = esc(doc.signed_path);
    const title = esc(doc.title);
    const pages = doc.is_batch
      ? plural(doc.file_count, 'file')
      : plural(doc.page_count || 1, 'page');
    return `<div class="hist-row${selected ? ' selected' : ''}${last ? ' last' : ''}" data-doc-id="${id}">` +
      `<div><input type="checkbox" class="hist-checkbox row-checkbox" data-doc-id="${id}" aria-label="Select"` +
      `${selected ? ' checked' : ''}${off}></div>` +
      `<div class="hist-cell-title" title="${title}"><span class="hist-title-icon">${icon(doc.is_batch ? 'i-package' : 'i-file')}</span>` +
      `<span class="hist-title-text">${title}</span>${missing ? '<span class="hist-missing">(file missing)</span>' : ''}</div>` +
      `<div><span class="hist-cell-method ${methodClass(doc.sign_method)}">${esc(doc.sign_method)}</span></div>` +
      `<div class="hist-cell-pages">${esc(pages)}</div>` +
      `<div class="hist-cell-date">${esc(relativeTime(doc.created_at))}</div>` +
      '<div class="hist-cell-actions">' +
      `<button type="button" class="hist-btn-icon" data-action="open" data-path="${path}"${off}>${icon('i-eye')}Open</button>` +
      `<button type="button" class="hist-btn-icon" data-action="download" data-doc-id="${id}" data-path="${path}" ` +
      `data-title="${title}" data-batch="${doc.is_batch ? '1' : '0'}"${busyLabels.has(rowKey(id)) ? ' disabled' : off}>` +
      `${labelOf(rowKey(id))}</button>` +
      `<button type="button" class="hist-btn-icon danger" data-action="delete" data-doc-id="${id}" data-path="${path}">` +
      `${icon('i-trash')}Delete</button></div></div>`;
  }

  function rowsHtml(docs, from, to) {
    let html = '';
    for (let i = from; i < to; i++) html += rowHtml(docs[i], i === docs.length - 1);
    return html;
  }

  function renderTable() {
    const focused = focusKey();
    const table = document.createElement('div');
    table.className = 'hist-table';
    // The selection bar lies over the header's column names while a
    // selection lasts: the rows never move when it starts or ends, and no
    // band stands empty above the table meanwhile.
    table.innerHTML =
      '<div class="hist-row header"><div><input type="checkbox" class="hist-checkbox" id="select-all-checkbox" aria-label="Select all"></div>' +
      '<div>Document</div><div>Method</div><div>Pages</div><div>Signed On</div><div>Actions</div>' +
      '<div class="hist-selection-bar" id="selection-bar" hidden>' +
      '<span id="selection-count"></span><div class="hist-selection-actions">' +
      `<button type="button" class="hist-btn-icon" id="download-zip-btn"${busyLabels.has(ZIP_KEY) ? ' disabled' : ''}>` +
      `${labelOf(ZIP_KEY)}</button>` +
      `<button type="button" class="hist-btn-icon danger" id="delete-selected-btn">${icon('i-trash')}Delete selected</button>` +
      `<button type="button" class="hist-btn-icon" id="clear-selection-btn">${icon('i-x')}Clear</button>` +
      '</div></div></div>' +
      '<div class="hist-rows"></div>';
    tableContainer.replaceChildren(table);
    const box = table.lastChild;
    box.style.height = `${state.documents.length * ROW_HEIGHT}px`;
    view = { docs: state.documents, box, from: -1, to: -1 };
    drawRows(true);
    updateSelectionUi();
    refocus(focused);
  }

  // Puts the rows that the window shows (and a few beyond) into the row box;
  // the box's top padding stands in for the rows above them.
  function drawRows(always) {
    if (!view || !view.box.isConnected) return;
    const top = view.box.getBoundingClientRect().top;
    const count = view.docs.length;
    const from = Math.min(count, Math.max(0, Math.floor(-top / ROW_HEIGHT) - SPARE_ROWS));
    const to = Math.min(count, Math.max(from, Math.ceil((window.innerHeight - top) / ROW_HEIGHT) + SPARE_ROWS));
    if (!always && from === view.from && to === view.to) return;
    view.from = from;
    view.to = to;
    const focused = focusKey();
    view.box.style.paddingTop = `${from * ROW_HEIGHT}px`;
    view.box.innerHTML = rowsHtml(view.docs, from, to);
    refocus(focused);
  }

  // The keyboard focus in the table, named so that it can be found again in
  // rows drawn anew: the element's id, or its row and role.
  function focusKey() {
    const active = document.activeElement;
    if (!active || !tableContainer.contains(active)) return null;
    if (active.id) return `#${active.id}`;
    const row = active.closest('.hist-row[data-doc-id]');
    if (!row) return null;
    const role = active.dataset.action ? `[data-action="${active.dataset.action}"]` : '.row-checkbox';
    return `.hist-row[data-doc-id="${row.dataset.docId}"] ${role}`;
  }

  function refocus(key) {
    if (key === null || tableContainer.contains(document.activeElement)) return;
    const target = tableContainer.querySelector(key);
    if (target) target.focus({ preventScroll: true });
  }

  let drawPending = false;
  function drawSoon() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => {
      drawPending = false;
      drawRows(false);
    });
  }

  // ---------- selection ----------

  function updateSelectionUi() {
    const bar = document.getElementById('selection-bar');
    const all = document.getElementById('select-all-checkbox');
    if (!bar || !all) return;
    const n = state.selectedIds.size;
    bar.hidden = n === 0;
    bar.parentElement.classList.toggle('selecting', n > 0);
    document.getElementById('selection-count').textContent = `${n} selected`;

    let withFile = 0;
    let picked = 0;
    for (const doc of state.documents) {
      if (!doc.file_exists) continue;
      withFile++;
      if (state.selectedIds.has(Number(doc.id))) picked++;
    }
    all.checked = withFile > 0 && picked === withFile;
    all.indeterminate = picked > 0 && picked < withFile;
  }

  function onRowCheckbox(box) {
    const id = Number(box.dataset.docId);
    if (box.checked) state.selectedIds.add(id);
    else state.selectedIds.delete(id);
    const row = box.closest('.hist-row');
    if (row) row.classList.toggle('selected', box.checked);
    updateSelectionUi();
  }

  function onSelectAll(box) {
    if (box.checked) {
      for (const doc of state.documents) {
        if (doc.file_exists) state.selectedIds.add(Number(doc.id));
      }
    } else {
      state.selectedIds.clear();
    }
    renderTable();
  }

  function clearSelection() {
    state.selectedIds.clear();
    renderTable();
  }

  // ---------- buttons ----------

  const ZIP_KEY = 'zip';
  const rowKey = (id) => `row:${id}`;
  const keyOf = (button) => (button.id === 'download-zip-btn' ? ZIP_KEY : rowKey(Number(button.dataset.docId)));

  // The drawn button of a key, if its row is drawn at all.
  function buttonOf(key) {
    if (key === ZIP_KEY) return document.getElementById('download-zip-btn');
    return tableContainer.querySelector(`[data-action="download"][data-doc-id="${key.slice(4)}"]`);
  }

  // The busy or feedback label of a key, else the button's own.
  function labelOf(key) {
    return busyLabels.get(key) ??
      icon('i-download') + (key === ZIP_KEY ? 'Download selected as ZIP' : 'Download');
  }

  function showLabel(key) {
    const button = buttonOf(key);
    if (!button) return;
    button.innerHTML = labelOf(key);
    if (busyLabels.has(key) || key === ZIP_KEY) {
      button.disabled = busyLabels.has(key);
    } else {
      const doc = state.documents.find((d) => rowKey(Number(d.id)) === key);
      button.disabled = !doc || !doc.file_exists;
    }
  }

  // Puts the busy label on the button's key; the returned function gives the
  // normal label back, to whichever button draws that key by then.
  function setBusy(button, html) {
    const key = keyOf(button);
    busyLabels.set(key, html);
    showLabel(key);
    return () => {
      busyLabels.delete(key);
      showLabel(key);
    };
  }

  function showQuickToast(message) {
    let toast = document.getElementById('quick-toast');
    if (!toast) {
      toast = document.createElement('div');
      toast.id = 'quick-toast';
      document.body.appendChild(toast);
    }
    toast.textContent = message;
    toast.classList.add('visible');
    clearTimeout(showQuickToast.timer);
    showQuickToast.timer = setTimeout(() => toast.classList.remove('visible'), 3500);
  }

  function defaultFolderMode() {
    const s = state.userSettings;
    return !!s && s.download_location_mode === 'default' &&
      typeof s.default_download_folder === 'string' && s.default_download_folder.trim() !== '';
  }

  // Shows the outcome on the button for a moment, then gives back its label.
  function feedback(button, restore, text, ms) {
    const key = keyOf(button);
    busyLabels.set(key, icon('i-check') + esc(text));
    showLabel(key);
    setTimeout(restore, ms);
  }

  async function smartSaveOrDownload(sourcePath, base64, filename, type, button, restore) {
    if (defaultFolderMode() && sourcePath) {
      try {
        const reply = await invoke('save_file_to_folder', {
          sourcePath,
          folderPath: state.userSettings.default_download_folder,
          filename,
        });
        if (reply.success) {
          feedback(button, restore, 'Saved', 2500);
          showQuickToast('Saved to ' + reply.saved_path);
        } else {
          window.alert('Save failed: ' + reply.message);
          restore();
        }
      } catch (err) {
        window.alert('Error: ' + errorText(err));
        console.error(err);
        restore();
      }
      return;
    }
    const link = document.createElement('a');
    link.href = `data:${type};base64,${base64}`;
    link.download = filename;
    link.style.display = 'none';
    document.body.appendChild(link);
    link.click();
    link.remove();
    feedback(button, restore, 'Downloaded', 2000);
  }

  async function openFile(path) {
    try {
      await invoke('open_file_in_default_app', { filePath: path });
    } catch (err) {
      window.alert('Could not open file: ' + errorText(err));
    }
  }

  async function downloadRow(button) {
    const { path, title, batch } = button.dataset;
    const restore = setBusy(button, '⏳ Reading...');
    try {
      const reply = await invoke('read_file_as_base64', { filePath: path });
      if (!reply.success) {
        window.alert('Download failed: ' + reply.message);
        restore();
        return;
      }
      const zip = batch === '1';
      await smartSaveOrDownload(path, reply.base64, title + (zip ? '.zip' : '.pdf'),
        zip ? 'application/zip' : 'application/pdf', button, restore);
    } catch (err) {
      window.alert('Error: ' + errorText(err));
      restore();
    }
  }

  async function downloadSelectedZip(button) {
    const docs = state.documents.filter((d) => d.file_exists && state.selectedIds.has(Number(d.id)));
    if (docs.length === 0) {
      window.alert('Select at least one document with a valid file.');
      return;
    }
    const restore = setBusy(button, icon('i-clock') + 'Creating ZIP...');
    try {
      const reply = await invoke('zip_files', { filePaths: docs.map((d) => d.signed_path) });
      if (!reply.success) {
        window.alert('ZIP creation failed: ' + reply.message);
        restore();
        return;
      }
      const day = new Date().toISOString().slice(0, 10);
      await smartSaveOrDownload(null, reply.zip_base64, `signed_pdfs_${day}.zip`, 'application/zip', button, restore);
    } catch (err) {
      window.alert('Error: ' + errorText(err));
      restore();
    }
  }

  function titleOf(id) {
    const doc = state.documents.find((d) => Number(d.id) === id);
    return doc ? doc.title : String(id);
  }

  async function deleteRow(id) {
    const doc = state.documents.find((d) => Number(d.id) === id);
    if (!doc) return;
    let deleteFile = await window.confirm(
      `Delete "${doc.title}"?\n\nThis will remove the record.\nAlso delete the signed PDF file from disk?`);
    if (!deleteFile) {
      if (!(await window.confirm('Delete record only? (Signed file will remain on disk)'))) return;
      deleteFile = false;
    }
    try {
      const reply = await invoke('delete_document', { documentId: id, deleteFile: deleteFile === true });
      if (reply.success) {
        state.selectedIds.delete(id);
        loadHistory();
        // The record went, but its file stayed: say why.
        if (reply.file_kept === true) window.alert(reply.message);
      } else {
        window.alert('Delete failed: ' + reply.message);
      }
    } catch (err) {
      window.alert('Error: ' + errorText(err));
    }
  }

  async function deleteSelected() {
    const ids = Array.from(state.selectedIds);
    const n = ids.length;
    if (n === 0) return;
    const ok = await window.confirm(`Delete ${n} selected document${n === 1 ? '' : 's'}?\n\n` +
      'This will remove the records and also delete the signed PDF files from disk.');
    if (!ok) return;
    let deleted = 0;
    let failed = 0;
    const kept = [];
    for (const id of ids) {
      try {
        const reply = await invoke('delete_document', { documentId: id, deleteFile: true });
        if (reply && reply.success) {
          deleted++;
          if (reply.file_kept === true) kept.push(`"${titleOf(id)}": its file was not deleted: ${reply.kept_why}`);
        } else failed++;
      } catch (err) {
        failed++;
      }
    }
    state.selectedIds.clear();
    await loadHistory();
    if (failed > 0 || kept.length > 0) {
      const summary = `Deleted ${deleted} documents.` + (failed > 0 ? ` ${failed} failed.` : '');
      window.alert([summary, ...kept].join('\n'));
    }
  }

  // One listener each for the whole table area: rows come and go in thousands.
  function wireTable() {
    tableContainer.addEventListener('change', (event) => {
      const box = event.target;
      if (box.id === 'select-all-checkbox') onSelectAll(box);
      else if (box.classList.contains('row-checkbox')) onRowCheckbox(box);
    });
    tableContainer.addEventListener('click', (event) => {
      const button = event.target.closest('button');
      if (!button || button.disabled) return;
      switch (button.id || button.dataset.action) {
        case 'download-zip-btn': downloadSelectedZip(button); break;
        case 'delete-selected-btn': deleteSelected(); break;
        case 'clear-selection-btn': clearSelection(); break;
        case 'open': openFile(button.dataset.path); break;
        case 'download': downloadRow(button); break;
        case 'delete': deleteRow(Number(button.dataset.docId)); break;
        default: break;
      }
    });
  }

  // ---------- start-up ----------

  window.addEventListener('DOMContentLoaded', async () => {
    const token = localStorage.getItem('session_token');
    const userIdText = localStorage.getItem('user_id');
    if (!token || !userIdText) {
      window.location.href = 'login.html';
      return;
    }
    state.userId = parseInt(userIdText, 10);
    tableContainer = document.getElementById('table-container');
    statsLine = document.getElementById('stats-line');

    try {
      const reply = await invoke('get_user_settings', { userId: state.userId });
      if (reply && reply.success) state.userSettings = reply.settings;
    } catch (err) {
      console.error('Settings load failed:', err);
    }

    const name = localStorage.getItem('user_name');
    const initial = Array.from((name === null ? 'User' : name).trim())[0];
    if (initial) document.getElementById('user-avatar').textContent = initial.toUpperCase();

    document.getElementById('back-btn').addEventListener('click', () => {
      window.location.href = 'dashboard.html';
    });
    const search = document.getElementById('search-input');
    search.addEventListener('input', () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => {
        state.currentSearch = search.value.trim();
        state.selectedIds.clear();
        loadHistory();
      }, SEARCH_DELAY_MS);
    });
    wireTable();
    window.addEventListener('scroll', drawSoon, { passive: true });
    window.addEventListener('resize', drawSoon);
    loadHistory();
  });
})();
