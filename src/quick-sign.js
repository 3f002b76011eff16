// Quick-sign page: documents, rendering, signature boxes, the signature image
// and the sign details. The last section wires the sign button.
const shell = window.__SHELL__;
const invoke = shell && shell.core
  ? shell.core.invoke
  : () => Promise.reject('The application bridge is not available');
const pdfjsLib = window.pdfjsLib;
if (pdfjsLib) pdfjsLib.GlobalWorkerOptions.workerSrc = 'lib/pdfjs/pdf.worker.min.js';

const RENDER_SCALE = 1.3;
const IMAGE_LIMIT = 5242880; // 5 MB
const SVG_NS = 'http://www.w3.org/2000/svg';

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------
const state = {
  selectedFiles: [],
  currentPdfIndex: 0,
  currentPdfFile: null,
  currentPdfPages: 0,
  pageDims: {},
  pageOverlays: {},
  signMethod: 'image',
  posMode: 'same',
  signImageBase64: null,
  userSettings: null,
  certList: [],
};

const boxState = {
  shared: { xPercent: 0.65, yPercent: 0.85, widthPercent: 0.25, heightPercent: 0.08 },
  perPage: {},
  boxElements: {},
  nextBoxId: 1,
};

// ---------------------------------------------------------------------------
// Small utilities
// ---------------------------------------------------------------------------
function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}
const escapeHtmlAttr = escapeHtml;

function formatBytes(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(2)} MB`;
}

// Each call hides the toast 3.5 s later; a second message within that time
// goes when the first one's time is up.
function showQuickToast(message) {
  let toast = $('quick-toast');
  if (!toast) {
    toast = document.createElement('div');
    toast.id = 'quick-toast';
    document.body.appendChild(toast);
  }
  toast.textContent = message;
  toast.classList.add('visible');
  setTimeout(() => toast.classList.remove('visible'), 3500);
}

function errorText(err) {
  if (err && typeof err === 'object' && 'message' in err) return String(err.message);
  return String(err);
}

function userId() {
  const id = parseInt(localStorage.getItem('user_id') ?? '', 10);
  return Number.isNaN(id) ? 0 : id;
}

function icon(id, cls = 'icon') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', cls);
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `#${id}`);
  svg.appendChild(use);
  return svg;
}

function show(el, visible, display = '') {
  el.style.display = visible ? display : 'none';
}

function isDscMethod(method = state.signMethod) {
  return method === 'dsc' || method === 'image_dsc';
}

// The leading decimal integer of a text (sign and digits), or NaN.
function leadingInt(text) {
  const m = /^[+-]?\d+/.exec(String(text).trim());
  return m ? parseInt(m[0], 10) : NaN;
}

// ---------------------------------------------------------------------------
// Page selection
// ---------------------------------------------------------------------------
function parsePageSelection(text, pageCount) {
  const t = String(text ?? '').trim();
  if (t === '' || t === '0') {
    return Array.from({ length: Math.max(0, pageCount) }, (_, i) => i + 1);
  }
  const pages = new Set();
  for (const piece of t.split(',')) {
    const n = leadingInt(piece);
    if (Number.isInteger(n) && n >= 1 && n <= pageCount) pages.add(n);
  }
  return Array.from(pages).sort((a, b) => a - b);
}

// The text-placement numbers: the leading integer, the default for 0 or none.
function readAnchorNumber(id, fallback) {
  const n = leadingInt($(id).value);
  return Number.isNaN(n) || n === 0 ? fallback : n;
}

// ---------------------------------------------------------------------------
// Cards: visibility and numbering
// ---------------------------------------------------------------------------
function renumberSteps() {
  let n = 0;
  for (const num of document.querySelectorAll('.qs-sidebar .qs-card .qs-step-num')) {
    const card = num.closest('.qs-card');
    if (card.style.display === 'none') continue;
    num.textContent = String(++n);
  }
}

function updateSectionVisibility() {
  const hasPdf = state.selectedFiles.length > 0;
  show($('image-section'), hasPdf && (state.signMethod === 'image' || state.signMethod === 'image_dsc'));
  show($('dsc-fields'), isDscMethod());
  renumberSteps();
}

function markOptions(groupName) {
  for (const radio of document.querySelectorAll(`input[name="${groupName}"]`)) {
    const opt = radio.closest('.qs-method-opt');
    if (opt) opt.classList.toggle('active', radio.checked);
  }
}

function onSignMethodChange(method) {
  state.signMethod = method;
  markOptions('sign-method');
  if (isDscMethod(method)) populateSavedCustomFields();
  applyImageForMethod(method);
  updateSectionVisibility();
}

function onPosModeChange(mode) {
  state.posMode = mode;
  markOptions('pos-mode');
  show($('text-mode-wrap'), mode === 'text');
  if (state.currentPdfPages > 0) addSignatureBoxes();
}

function updatePositionModeAvailability() {
  const multi = state.selectedFiles.length >= 2;
  const radios = document.querySelectorAll('input[name="pos-mode"]');
  for (const radio of radios) {
    const opt = radio.closest('.qs-method-opt');
    if (radio.value !== 'same') opt.classList.toggle('disabled-multi', multi);
  }
  if (multi) {
    const checked = document.querySelector('input[name="pos-mode"]:checked');
    if (checked && checked.value !== 'same') {
      document.querySelector('input[name="pos-mode"][value="same"]').checked = true;
      state.posMode = 'same';
      markOptions('pos-mode');
      show($('text-mode-wrap'), false);
    }
  }
  show($('multi-mode-note'), multi, 'flex');
}

// ---------------------------------------------------------------------------
// Choosing and listing documents
// ---------------------------------------------------------------------------
function handleFiles(files, fromFolder) {
  const list = state.selectedFiles.slice();
  for (const file of files) {
    if (!list.some((f) => f.name === file.name && f.size === file.size)) list.push(file);
  }
  state.selectedFiles = list;
  state.currentPdfIndex = 0;
  refreshFileDisplay(fromFolder);
  updateSectionVisibility();
  show($('sign-card'), true);
  show($('reset-btn'), true);
  updatePositionModeAvailability();
  state.currentPdfFile = state.selectedFiles[0];
  renderPdf(state.currentPdfFile);
}

function refreshFileDisplay(fromFolder = false) {
  const files = state.selectedFiles;
  const info = $('file-info');
  const panel = $('file-list-panel');
  if (files.length === 0) {
    show(info, false);
    show(panel, false);
    return;
  }
  if (files.length === 1) {
    const name = document.createElement('b');
    name.textContent = files[0].name;
    const size = document.createElement('small');
    size.textContent = formatBytes(files[0].size);
    info.replaceChildren(name, size);
    show(info, true);
    show(panel, false);
    return;
  }
  show(info, false);
  show(panel, true);
  const total = files.reduce((sum, f) => sum + f.size, 0);
  $('file-list-count').textContent =
    `${files.length} PDFs ${fromFolder ? 'from folder' : 'selected'} · ${formatBytes(total)} total`;
  const rows = files.map((file, i) => {
    const row = document.createElement('div');
    row.className = 'qs-file-list-item' + (i === state.currentPdfIndex ? ' active' : '');
    const main = document.createElement('span');
    main.className = 'qs-file-main';
    const emoji = document.createElement('span');
    emoji.textContent = '📄';
    const name = document.createElement('span');
    name.className = 'qs-file-name';
    name.textContent = file.name;
    name.title = file.name;
    const size = document.createElement('span');
    size.className = 'qs-file-size';
    size.textContent = formatBytes(file.size);
    main.append(emoji, name, size);
    main.addEventListener('click', () => switchToPdf(i));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'qs-file-remove';
    remove.title = 'Remove';
    remove.setAttribute('aria-label', 'Remove');
    remove.textContent = '×';
    remove.addEventListener('click', (e) => {
      e.stopPropagation();
      removePdf(i);
    });
    row.append(main, remove);
    return row;
  });
  $('file-list-items').replaceChildren(...rows);
}

function switchToPdf(i) {
  if (i < 0 || i >= state.selectedFiles.length || i === state.currentPdfIndex) return;
  state.currentPdfIndex = i;
  state.currentPdfFile = state.selectedFiles[i];
  refreshFileDisplay(false);
  renderPdf(state.currentPdfFile);
}

function removePdf(i) {
  if (i < 0 || i >= state.selectedFiles.length) return;
  state.selectedFiles.splice(i, 1);
  if (state.currentPdfIndex >= state.selectedFiles.length) state.currentPdfIndex = 0;
  state.currentPdfFile = state.selectedFiles[state.currentPdfIndex];
  refreshFileDisplay(false);
  updatePositionModeAvailability();
  renderPdf(state.currentPdfFile);
}

const isPdfName = (name) => /\.pdf$/i.test(name);

function handleFolderFiles(files) {
  if (!files.length) return;
  // Only the folder's own children: "folder/name.pdf".
  const pdfs = files.filter((f) => isPdfName(f.name) &&
    (f.webkitRelativePath || '').split('/').length === 2);
  if (!pdfs.length) {
    window.alert('No PDF files found in the top level of the selected folder.');
    return;
  }
  handleFiles(pdfs, true);
}

function handlePageDrop(event) {
  const files = Array.from(event.dataTransfer ? event.dataTransfer.files : []);
  if (!files.length) return;
  const pdfs = files.filter((f) => f.type === 'application/pdf' || isPdfName(f.name));
  if (!pdfs.length) {
    window.alert('Please drop PDF files only.');
    return;
  }
  handleFiles(pdfs, false);
}

function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function handleDesktopDrop(payload) {
  const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
  if (!paths.length) return;
  const pdfPaths = paths.filter((p) => isPdfName(String(p)));
  if (!pdfPaths.length) {
    window.alert('Please drop PDF files only.');
    return;
  }
  const files = [];
  try {
    for (const path of pdfPaths) {
      const reply = await invoke('read_file_as_base64', { filePath: path });
      if (!reply || reply.success !== true || !reply.base64) {
        console.warn('Dropped file could not be read:', path, reply && reply.message);
        continue;
      }
      let data = String(reply.base64);
      if (data.startsWith('data:')) data = data.slice(data.indexOf(',') + 1);
      const name = String(path).split(/[/\\]/).pop();
      files.push(new File([base64ToBytes(data)], name, { type: 'application/pdf' }));
    }
  } catch (err) {
    window.alert('Could not read dropped file: ' + errorText(err));
    return;
  }
  if (!files.length) {
    window.alert('Could not read the dropped PDF file(s).');
    return;
  }
  handleFiles(files, false);
}

async function subscribeDesktopDrops() {
  if (!shell || !shell.event || typeof shell.event.listen !== 'function') return;
  const zones = () => [$('dropzone'), $('preview-empty')];
  try {
    await shell.event.listen('drag-enter', () => zones().forEach((z) => z.classList.add('dragover')));
    await shell.event.listen('drag-leave', () => zones().forEach((z) => z.classList.remove('dragover')));
    await shell.event.listen('drag-drop', (e) => {
      zones().forEach((z) => z.classList.remove('dragover'));
      handleDesktopDrop(e && e.payload);
    });
  } catch (err) {
    console.error('File-drop events unavailable:', err);
  }
}

function wirePageDropTarget(el, onDrop) {
  el.addEventListener('dragover', (e) => {
    e.preventDefault();
    el.classList.add('dragover');
  });
  el.addEventListener('dragleave', () => el.classList.remove('dragover'));
  el.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    el.classList.remove('dragover');
    onDrop(e);
  });
}

// The web view's own folder input may deliver nothing, so the folder button
// goes through the shell: the folder dialog chooses, the back end lists the
// folder's own files, and they are read like dropped files.
async function chooseFolderThroughShell() {
  try {
    const picked = await invoke('pick_folder');
    if (!picked || picked.success !== true || !picked.folder_path) return;
    const listing = await invoke('list_folder_files', { folderPath: picked.folder_path });
    if (!listing || listing.success !== true) {
      window.alert('Could not read the folder: ' + ((listing && listing.message) || 'Unknown error'));
      return;
    }
    const folderName = String(picked.folder_path).replace(/\/+$/, '').split('/').pop();
    const files = [];
    for (const path of listing.paths) {
      const name = String(path).split('/').pop();
      if (!isPdfName(name)) continue;
      const read = await invoke('read_file_as_base64', { filePath: path });
      if (!read || read.success !== true) {
        console.warn('File in the folder could not be read:', path, read && read.message);
        continue;
      }
      const file = new File([base64ToBytes(read.base64 || '')], name, { type: 'application/pdf' });
      Object.defineProperty(file, 'webkitRelativePath', { value: `${folderName}/${name}` });
      files.push(file);
    }
    if (!files.length) {
      window.alert('No PDF files found in the top level of the selected folder.');
      return;
    }
    handleFolderFiles(files);
  } catch (err) {
    window.alert('Error: ' + errorText(err));
  }
}

function wireFileInputs() {
  const pdfInput = $('pdf-input');
  const openPicker = () => pdfInput.click();
  $('dropzone').addEventListener('click', openPicker);
  $('add-more-btn').addEventListener('click', openPicker);
  $('preview-empty').addEventListener('click', openPicker);
  pdfInput.addEventListener('change', () => {
    const files = Array.from(pdfInput.files || []);
    pdfInput.value = '';
    if (files.length) handleFiles(files, false);
  });

  const folderInput = $('folder-input');
  $('folder-btn').addEventListener('click', chooseFolderThroughShell);
  folderInput.addEventListener('change', () => {
    const files = Array.from(folderInput.files || []);
    folderInput.value = '';
    handleFolderFiles(files);
  });
}

function wireDrops() {
  wirePageDropTarget($('dropzone'), handlePageDrop);
  wirePageDropTarget($('preview-empty'), handlePageDrop);
  // A file let go anywhere else must not replace the page.
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => {
      if (e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files')) e.preventDefault();
    });
  }
  subscribeDesktopDrops();
}

// ---------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------
// Every page gets its wrapper, overlay, label and sizes at once; canvases are
// drawn while they are near the view and released when far from it, so a
// long document neither exhausts memory nor holds the page up. A newer render
// supersedes an older one: the older one's results are dropped.
let renderSeq = 0;
let sharedWorker = null; // one worker for the page's life, not one per document
let shownDoc = null;
let drawObserver = null;
const drawWanted = new Set();
let drawing = null; // { n, task }

function clearRenderedState() {
  state.currentPdfPages = 0;
  state.pageDims = {};
  state.pageOverlays = {};
  boxState.boxElements = {};
}

function stopDrawing() {
  if (drawObserver) drawObserver.disconnect();
  drawObserver = null;
  drawWanted.clear();
  if (drawing && drawing.task) drawing.task.cancel();
  drawing = null;
  if (shownDoc) shownDoc.destroy();
  shownDoc = null;
}

function loadingBlock() {
  const box = document.createElement('div');
  box.className = 'qs-loading';
  const spinner = document.createElement('div');
  spinner.className = 'qs-spinner';
  const text = document.createElement('div');
  text.textContent = 'Loading PDF...';
  box.append(spinner, text);
  return box;
}

function renderErrorBlock(message) {
  const box = document.createElement('div');
  box.className = 'qs-render-error';
  const h = document.createElement('h3');
  h.textContent = 'Failed to load PDF';
  const p = document.createElement('p');
  p.textContent = message;
  box.append(h, p);
  return box;
}

async function renderPdf(file) {
  const seq = ++renderSeq;
  stopDrawing();
  clearRenderedState();
  const container = $('preview-container');
  show($('preview-empty'), false);
  show(container, true);
  container.replaceChildren(loadingBlock());
  let doc = null;
  try {
    const data = new Uint8Array(await file.arrayBuffer());
    if (seq !== renderSeq) return;
    sharedWorker ||= new pdfjsLib.PDFWorker();
    doc = await pdfjsLib.getDocument({ data, isEvalSupported: false, worker: sharedWorker }).promise;
    if (seq !== renderSeq) {
      doc.destroy();
      return;
    }
    shownDoc = doc;
    state.currentPdfPages = doc.numPages;
    container.replaceChildren();
    drawObserver = new IntersectionObserver(onPagesSeen, { root: $('qs-preview'), rootMargin: '1200px 0px' });
    // Every page is asked for at once: the worker answers them back to back
    // instead of one round trip at a time, which a long document felt.
    const pages = [];
    for (let n = 1; n <= doc.numPages; n++) {
      const asked = doc.getPage(n);
      asked.catch(() => {}); // a superseded render stops awaiting the rest
      pages.push(asked);
    }
    for (let n = 1; n <= doc.numPages; n++) {
      const page = await pages[n - 1];
      if (seq !== renderSeq) return;
      const vp = page.getViewport({ scale: RENDER_SCALE });
      const vp1 = page.getViewport({ scale: 1 });
      const wrap = document.createElement('div');
      wrap.className = 'qs-page-wrap';
      wrap.dataset.page = String(n);
      wrap.style.width = `${vp.width}px`;
      wrap.style.height = `${vp.height}px`;
      const canvas = document.createElement('canvas');
      canvas.width = 0;
      canvas.height = 0;
      canvas.style.width = `${vp.width}px`;
      canvas.style.height = `${vp.height}px`;
      const overlay = document.createElement('div');
      overlay.className = 'qs-page-overlay';
      overlay.dataset.page = String(n);
      const label = document.createElement('div');
      label.className = 'qs-page-label';
      label.textContent = `Page ${n} of ${doc.numPages}`;
      wrap.append(canvas, overlay, label);
      container.appendChild(wrap);
      state.pageDims[n] = { cssW: vp.width, cssH: vp.height, pdfPtW: vp1.width, pdfPtH: vp1.height };
      state.pageOverlays[n] = overlay;
      page.cleanup();
      drawObserver.observe(wrap);
    }
    addSignatureBoxes();
  } catch (err) {
    if (seq !== renderSeq) return;
    stopDrawing();
    if (doc && doc !== shownDoc) doc.destroy();
    clearRenderedState();
    const message = err && err.message ? err.message : 'Unknown error';
    container.replaceChildren(renderErrorBlock(message));
  }
}

function onPagesSeen(entries) {
  for (const entry of entries) {
    const n = Number(entry.target.dataset.page);
    if (entry.isIntersecting) {
      drawWanted.add(n);
    } else {
      drawWanted.delete(n);
      releasePage(entry.target, n);
    }
  }
  drawNext();
}

function releasePage(wrap, n) {
  if (drawing && drawing.n === n && drawing.task) drawing.task.cancel();
  if (wrap.dataset.drawn) {
    const canvas = wrap.querySelector('canvas');
    canvas.width = 0;
    canvas.height = 0;
    delete wrap.dataset.drawn;
  }
}

async function drawNext() {
  if (drawing || !shownDoc) return;
  const doc = shownDoc;
  const container = $('preview-container');
  const next = Array.from(drawWanted).sort((a, b) => a - b)
    .find((n) => !container.querySelector(`.qs-page-wrap[data-page="${n}"][data-drawn]`));
  if (next === undefined) return;
  const wrap = container.querySelector(`.qs-page-wrap[data-page="${next}"]`);
  drawing = { n: next, task: null };
  try {
    const page = await doc.getPage(next);
    if (doc !== shownDoc || !drawWanted.has(next)) throw new Error('superseded');
    const vp = page.getViewport({ scale: RENDER_SCALE });
    // Drawn off the page and put in place when finished: the window repaints
    // once per page instead of after every slice of drawing.
    const canvas = document.createElement('canvas');
    canvas.width = Math.floor(vp.width);
    canvas.height = Math.floor(vp.height);
    canvas.style.width = `${vp.width}px`;
    canvas.style.height = `${vp.height}px`;
    // A page is drawn once and then only shown: a canvas kept in memory
    // rather than in GL spares the web process the GPU (or its software
    // stand-in) for every slice of drawing.
    const context = canvas.getContext('2d', { willReadFrequently: true });
    drawing.task = page.render({ canvasContext: context, viewport: vp });
    await drawing.task.promise;
    page.cleanup();
    if (doc !== shownDoc || !drawWanted.has(next)) {
      canvas.width = 0;
      throw new Error('superseded');
    }
    wrap.replaceChild(canvas, wrap.querySelector('canvas'));
    wrap.dataset.drawn = '1';
  } catch (err) {
    if (err && err.name !== 'RenderingCancelledException' && err.message !== 'superseded' && doc === shownDoc) {
      console.warn(`Page ${next} could not be drawn:`, errorText(err));
      wrap.dataset.drawn = 'failed';
    }
  }
  if (drawing && drawing.n === next) drawing = null;
  if (doc === shownDoc) drawNext();
}

// ---------------------------------------------------------------------------
// Signature boxes
// ---------------------------------------------------------------------------
function certCnByAlias(alias) {
  const cert = state.certList.find((c) => c.alias === alias);
  if (!cert) return '';
  return cert.cn || cert.alias;
}

function removeShownBoxes() {
  for (const list of Object.values(boxState.boxElements)) {
    for (const el of list) el.remove();
  }
  boxState.boxElements = {};
}

function addSignatureBoxes() {
  removeShownBoxes();
  if (state.posMode === 'text') {
    enableClickToAddBox(false);
    return;
  }
  if (state.posMode === 'same') {
    enableClickToAddBox(false);
    createBox(1, boxState.shared, false);
    return;
  }
  enableClickToAddBox(true);
  for (let n = 1; n <= state.currentPdfPages; n++) {
    if (!boxState.perPage[n]) {
      const { xPercent, yPercent, widthPercent, heightPercent } = boxState.shared;
      boxState.perPage[n] = [{ id: boxState.nextBoxId++, xPercent, yPercent, widthPercent, heightPercent, locked: false, certAlias: '' }];
    }
    for (const record of boxState.perPage[n]) createBox(n, record, true);
  }
}

function onOverlayClick(event) {
  const overlay = event.currentTarget;
  // A press that began on a box (a drag, or a try to drag a locked one) adds nothing.
  if (event.target.closest('.qs-sig-box') || pressBeganOnBox) return;
  const n = Number(overlay.dataset.page);
  const dims = state.pageDims[n];
  if (!dims) return;
  const rect = overlay.getBoundingClientRect();
  const record = {
    id: boxState.nextBoxId++,
    xPercent: Math.max(0, (event.clientX - rect.left) / dims.cssW - 0.125),
    yPercent: Math.max(0, (event.clientY - rect.top) / dims.cssH - 0.04),
    widthPercent: 0.25,
    heightPercent: 0.08,
    locked: false,
    certAlias: '',
  };
  (boxState.perPage[n] ||= []).push(record);
  createBox(n, record, true);
}

let pressBeganOnBox = false;
function notePress(event) {
  pressBeganOnBox = !!event.target.closest('.qs-sig-box');
}

function enableClickToAddBox(on) {
  for (const overlay of Object.values(state.pageOverlays)) {
    overlay.removeEventListener('click', onOverlayClick);
    overlay.removeEventListener('mousedown', notePress, true);
    overlay.classList.toggle('clickable', on);
    if (on) {
      overlay.addEventListener('click', onOverlayClick);
      overlay.addEventListener('mousedown', notePress, true);
    }
  }
}

function setBoxImage(el) {
  if (state.signImageBase64) {
    el.style.backgroundImage = `url(${JSON.stringify(String(state.signImageBase64).replace(/[\r\n]/g, ''))})`;
    el.classList.add('has-signature');
  } else {
    el.style.backgroundImage = '';
    el.classList.remove('has-signature');
  }
}

function placeBox(el, record, dims) {
  el.style.left = `${record.xPercent * dims.cssW}px`;
  el.style.top = `${record.yPercent * dims.cssH}px`;
  el.style.width = `${record.widthPercent * dims.cssW}px`;
  el.style.height = `${record.heightPercent * dims.cssH}px`;
}

function boxLabelText(record, dsc) {
  return dsc && record.certAlias ? certCnByAlias(record.certAlias) : 'Signature';
}

function createBox(page, record, withCustom) {
  const overlay = state.pageOverlays[page];
  const dims = state.pageDims[page];
  if (!overlay || !dims) return null;
  const dsc = isDscMethod();
  const el = document.createElement('div');
  el.className = 'qs-sig-box';
  if (record.id !== undefined) el.dataset.boxId = String(record.id);
  placeBox(el, record, dims);
  setBoxImage(el);

  const label = document.createElement('div');
  label.className = 'qs-sig-label';
  label.textContent = boxLabelText(record, dsc);

  if (dsc) {
    const select = document.createElement('select');
    select.className = 'qs-sig-cert';
    select.title = 'Signer certificate';
    select.add(new Option('Select signer…', ''));
    for (const cert of state.certList) {
      const opt = new Option(cert.cn || cert.alias, cert.alias);
      opt.selected = cert.alias === record.certAlias;
      select.add(opt);
    }
    for (const type of ['mousedown', 'click']) select.addEventListener(type, (e) => e.stopPropagation());
    select.addEventListener('change', () => {
      record.certAlias = select.value;
      label.textContent = select.value ? certCnByAlias(select.value) : 'Signature';
    });
    el.appendChild(select);
  }
  el.appendChild(label);

  const handle = document.createElement('div');
  handle.className = 'qs-sig-handle';
  el.appendChild(handle);

  if (withCustom) {
    const actions = document.createElement('div');
    actions.className = 'qs-sig-actions';
    const lockBtn = document.createElement('button');
    lockBtn.type = 'button';
    lockBtn.className = 'qs-sig-lock-btn';
    lockBtn.setAttribute('aria-label', 'Lock');
    const copyBtn = document.createElement('button');
    copyBtn.type = 'button';
    copyBtn.className = 'qs-sig-copy-btn';
    copyBtn.setAttribute('aria-label', 'Copy');
    copyBtn.title = 'Copy this position/size to boxes on the selected pages';
    copyBtn.appendChild(icon('i-copy'));
    actions.append(lockBtn, copyBtn);
    const del = document.createElement('button');
    del.type = 'button';
    del.className = 'qs-sig-delete';
    del.textContent = '×';
    del.title = 'Remove this signature box';
    del.setAttribute('aria-label', 'Delete');
    el.append(actions, del);

    lockBtn.addEventListener('click', (e) => {
      e.stopPropagation();
      record.locked = !record.locked;
      updateBoxLockUI(el, lockBtn, record.locked);
    });
    copyBtn.addEventListener('click', (e) => {
      e.stopPropagation();
      applyBoxToAllUnlocked(page, record);
    });
    del.addEventListener('click', (e) => {
      e.stopPropagation();
      if (record.locked) {
        showQuickToast('Box is locked. Unlock it first to delete.');
        return;
      }
      deleteBox(page, record.id, el);
    });
    updateBoxLockUI(el, lockBtn, !!record.locked);
  }

  el.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || record.locked) return;
    if (e.target.closest('.qs-sig-delete, .qs-sig-actions, .qs-sig-cert')) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.target === handle) startResize(e, el, record, dims);
    else startMove(e, el, record, dims);
  });

  overlay.appendChild(el);
  (boxState.boxElements[page] ||= []).push(el);
  return el;
}

// Follows the pointer over the whole document until the button is released.
function trackPointer(onMove) {
  const move = (e) => onMove(e);
  const up = () => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
  };
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
}

function startMove(e, el, record, dims) {
  const startX = e.clientX;
  const startY = e.clientY;
  const left0 = record.xPercent * dims.cssW;
  const top0 = record.yPercent * dims.cssH;
  trackPointer((ev) => {
    const w = record.widthPercent * dims.cssW;
    const h = record.heightPercent * dims.cssH;
    const left = Math.max(0, Math.min(left0 + ev.clientX - startX, dims.cssW - w));
    const top = Math.max(0, Math.min(top0 + ev.clientY - startY, dims.cssH - h));
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
    record.xPercent = left / dims.cssW;
    record.yPercent = top / dims.cssH;
  });
}

function startResize(e, el, record, dims) {
  const startX = e.clientX;
  const startY = e.clientY;
  const w0 = record.widthPercent * dims.cssW;
  const h0 = record.heightPercent * dims.cssH;
  const left = record.xPercent * dims.cssW;
  const top = record.yPercent * dims.cssH;
  trackPointer((ev) => {
    const w = Math.min(Math.max(60, w0 + ev.clientX - startX), dims.cssW - left);
    const h = Math.min(Math.max(30, h0 + ev.clientY - startY), dims.cssH - top);
    el.style.width = `${w}px`;
    el.style.height = `${h}px`;
    record.widthPercent = w / dims.cssW;
    record.heightPercent = h / dims.cssH;
  });
}

function updateBoxLockUI(box, button, locked) {
  box.classList.toggle('locked', locked);
  button.classList.toggle('locked', locked);
  button.replaceChildren(icon(locked ? 'i-lock' : 'i-unlock'));
  button.title = locked ? 'Unlock box' : 'Lock box';
  const handle = box.querySelector('.qs-sig-handle');
  if (handle) handle.style.display = locked ? 'none' : '';
}

function deleteBox(page, id, element) {
  if (element) element.remove();
  const shown = boxState.boxElements[page];
  if (shown) boxState.boxElements[page] = shown.filter((el) => el !== element);
  const list = boxState.perPage[page];
  if (list) boxState.perPage[page] = list.filter((r) => r.id !== id);
}

function applyBoxToAllUnlocked(sourcePage, source) {
  const text = $('page-select').value.trim() || '0';
  const allPages = text === '0';
  const selected = new Set(parsePageSelection(text, state.currentPdfPages));
  const applied = new Set();
  const removed = new Set();
  let skipped = 0;
  const pages = Object.keys(boxState.perPage).map(Number).sort((a, b) => a - b);
  for (const page of pages) {
    for (const record of boxState.perPage[page].slice()) {
      if (record === source) continue;
      if (record.locked) {
        skipped++;
        continue;
      }
      const element = (boxState.boxElements[page] || []).find((el) => el.dataset.boxId === String(record.id));
      if (allPages || selected.has(page)) {
        record.xPercent = source.xPercent;
        record.yPercent = source.yPercent;
        record.widthPercent = source.widthPercent;
        record.heightPercent = source.heightPercent;
        record.certAlias = source.certAlias || '';
        if (element && state.pageDims[page]) {
          placeBox(element, record, state.pageDims[page]);
          const select = element.querySelector('.qs-sig-cert');
          if (select) select.value = record.certAlias;
          element.querySelector('.qs-sig-label').textContent =
            record.certAlias ? certCnByAlias(record.certAlias) : 'Signature';
        }
        applied.add(page);
      } else {
        deleteBox(page, record.id, element);
        removed.add(page);
      }
    }
  }
  const parts = [];
  const plural = (n) => (n === 1 ? '' : 's');
  if (applied.size) parts.push(`Applied to ${applied.size} page${plural(applied.size)}`);
  if (removed.size) parts.push(`removed from ${removed.size} page${plural(removed.size)}`);
  if (skipped) parts.push(`skipped ${skipped} locked`);
  showQuickToast(parts.length ? parts.join(' · ') : 'No other boxes to update.');
}

// ---------------------------------------------------------------------------
// Signature image
// ---------------------------------------------------------------------------
function shownBoxes() {
  return Object.values(boxState.boxElements).flat();
}

function setSignatureImage(dataUrl) {
  state.signImageBase64 = dataUrl;
  $('image-preview').src = dataUrl;
  show($('image-preview-wrap'), true);
  show(document.querySelector('.qs-image-tabs'), false);
  for (const c of document.querySelectorAll('#image-section .qs-tab-content')) c.style.display = 'none';
  shownBoxes().forEach(setBoxImage);
}

function removeSignatureImage() {
  state.signImageBase64 = null;
  show($('image-preview-wrap'), false);
  $('image-preview').removeAttribute('src');
  $('image-input').value = '';
  show(document.querySelector('.qs-image-tabs'), true);
  for (const c of document.querySelectorAll('#image-section .qs-tab-content')) c.style.display = '';
  shownBoxes().forEach(setBoxImage);
}

function loadImageFile(file) {
  if (!file) return;
  if (file.size > IMAGE_LIMIT) {
    window.alert('Image too large. Please use one under 5 MB.');
    return;
  }
  const reader = new FileReader();
  reader.onload = () => setSignatureImage(String(reader.result));
  reader.onerror = () => window.alert('Failed to read image file.');
  reader.readAsDataURL(file);
}

function applyImageForMethod(method) {
  if (method === 'dsc') {
    removeSignatureImage();
    return;
  }
  const fallback = state.userSettings && state.userSettings.default_signature_image;
  if (!state.signImageBase64 && fallback) setSignatureImage(fallback);
}

function wireImageSection() {
  for (const tab of document.querySelectorAll('#image-section .qs-tab')) {
    tab.addEventListener('click', () => {
      const name = tab.dataset.tab;
      for (const t of document.querySelectorAll('#image-section .qs-tab')) t.classList.toggle('active', t === tab);
      for (const c of document.querySelectorAll('#image-section .qs-tab-content')) {
        c.classList.toggle('active', c.dataset.tabContent === name);
      }
    });
  }
  const input = $('image-input');
  const zone = $('image-dropzone');
  zone.addEventListener('click', () => input.click());
  input.addEventListener('change', () => loadImageFile(input.files && input.files[0]));
  wirePageDropTarget(zone, (e) => {
    const file = e.dataTransfer && e.dataTransfer.files[0];
    if (file && file.type.startsWith('image/')) loadImageFile(file);
  });
  $('image-remove-btn').addEventListener('click', removeSignatureImage);
  wireDrawingPad();
}

function wireDrawingPad() {
  const canvas = $('draw-canvas');
  const ctx = canvas.getContext('2d');
  let last = null;
  const point = (clientX, clientY) => {
    const r = canvas.getBoundingClientRect();
    return {
      x: ((clientX - r.left) / r.width) * canvas.width,
      y: ((clientY - r.top) / r.height) * canvas.height,
    };
  };
  const stroke = (p) => {
    ctx.strokeStyle = '#1a1a2e';
    ctx.lineWidth = 2.5;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    ctx.moveTo(last.x, last.y);
    ctx.lineTo(p.x, p.y);
    ctx.stroke();
    last = p;
  };
  canvas.addEventListener('mousedown', (e) => { last = point(e.clientX, e.clientY); });
  canvas.addEventListener('mousemove', (e) => { if (last) stroke(point(e.clientX, e.clientY)); });
  canvas.addEventListener('mouseup', () => { last = null; });
  canvas.addEventListener('mouseleave', () => { last = null; });
  canvas.addEventListener('touchstart', (e) => {
    e.preventDefault();
    const t = e.touches[0];
    last = point(t.clientX, t.clientY);
  }, { passive: false });
  canvas.addEventListener('touchmove', (e) => {
    e.preventDefault();
    const t = e.touches[0];
    if (last && t) stroke(point(t.clientX, t.clientY));
  }, { passive: false });
  canvas.addEventListener('touchend', (e) => { e.preventDefault(); last = null; }, { passive: false });

  $('draw-clear-btn').addEventListener('click', () => ctx.clearRect(0, 0, canvas.width, canvas.height));
  $('draw-use-btn').addEventListener('click', () => {
    const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let drawn = false;
    for (let i = 3; i < pixels.length; i += 4) {
      if (pixels[i] > 0) {
        drawn = true;
        break;
      }
    }
    if (!drawn) {
      window.alert('Please draw your signature first!');
      return;
    }
    setSignatureImage(canvas.toDataURL('image/png'));
  });
}

// ---------------------------------------------------------------------------
// Sign details: settings, additional fields, saved fields
// ---------------------------------------------------------------------------
async function loadUserSettingsIntoQuickSign() {
  const id = userId();
  if (!id) return;
  try {
    const reply = await invoke('get_user_settings', { userId: id });
    if (!reply || reply.success !== true || !reply.settings) return;
    state.userSettings = reply.settings;
    if (reply.settings.default_signature_image) setSignatureImage(reply.settings.default_signature_image);
    $('show-badge-checkbox').checked = reply.settings.show_verified_badge !== false;
  } catch (err) {
    console.error('Settings could not be loaded:', err);
  }
}

let nextCustomFieldRow = 1;

function setStar(row, savedId) {
  const star = row.querySelector('.cf-star');
  if (savedId) {
    row.dataset.savedId = String(savedId);
    star.textContent = '\u2605';
  } else {
    delete row.dataset.savedId;
    star.textContent = '\u2606';
  }
}

function addCustomFieldRow(label = '', value = '', savedId = null) {
  const row = document.createElement('div');
  row.className = 'cf-row';
  row.dataset.cf = String(nextCustomFieldRow++);
  const key = document.createElement('input');
  key.type = 'text';
  key.className = 'qs-input cf-key';
  key.placeholder = 'Label (e.g. Ref. No)';
  key.autocomplete = 'off';
  key.value = label;
  const val = document.createElement('input');
  val.type = 'text';
  val.className = 'qs-input cf-val';
  val.placeholder = 'Value (optional)';
  val.autocomplete = 'off';
  val.value = value;
  const star = document.createElement('button');
  star.type = 'button';
  star.className = 'cf-star';
  star.title = 'Save this field for next time';
  const del = document.createElement('button');
  del.type = 'button';
  del.className = 'cf-del';
  del.title = 'Remove';
  del.textContent = 'x';
  row.append(key, val, star, del);
  setStar(row, savedId);
  star.addEventListener('click', () => toggleSavedField(row));
  del.addEventListener('click', () => row.remove());
  $('custom-field-rows').appendChild(row);
  return row;
}

async function toggleSavedField(row) {
  const id = userId();
  if (!id) {
    showQuickToast('Please sign in to save fields');
    return;
  }
  const label = row.querySelector('.cf-key').value.trim();
  const value = row.querySelector('.cf-val').value.trim();
  try {
    if (row.dataset.savedId) {
      await invoke('delete_saved_custom_field', { id: Number(row.dataset.savedId) });
      setStar(row, null);
      showQuickToast('Removed from saved fields');
      return;
    }
    if (!label && !value) {
      showQuickToast('Enter a label or value first');
      return;
    }
    const reply = await invoke('save_custom_field', { userId: id, label, value });
    if (reply && reply.success === true && reply.id) {
      setStar(row, reply.id);
      showQuickToast('Saved for next time');
    } else {
      showQuickToast((reply && reply.message) || 'Could not save field');
    }
  } catch (err) {
    showQuickToast('Error: ' + errorText(err));
  }
}

// At most one load of the saved fields per page load; a rejected call lets
// the next change to a DSC method try again.
let savedFieldsLoad = 'idle'; // 'idle' | 'loading' | 'done'

async function populateSavedCustomFields() {
  if (savedFieldsLoad !== 'idle') return;
  const id = userId();
  if (!id) return;
  savedFieldsLoad = 'loading';
  try {
    const reply = await invoke('get_saved_custom_fields', { userId: id });
    savedFieldsLoad = 'done';
    if (reply && reply.success === true && Array.isArray(reply.fields)) {
      for (const f of reply.fields) addCustomFieldRow(f.label ?? '', f.value ?? '', f.id);
    }
  } catch (err) {
    savedFieldsLoad = 'idle';
    console.warn('Saved fields could not be loaded:', err);
  }
}

function collectCustomFields() {
  // A Map keeps a repeated label in its first place with the later value, and
  // any label (even "__proto__") stays an ordinary key of the result.
  const fields = new Map();
  for (const row of document.querySelectorAll('#custom-field-rows .cf-row')) {
    const label = row.querySelector('.cf-key').value.trim();
    const value = row.querySelector('.cf-val').value.trim();
    if (label) fields.set(label, value);
    else if (value) fields.set(value, '');
  }
  return Object.fromEntries(fields);
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------
async function loadCertificates() {
  try {
    const reply = await invoke('list_certificates');
    state.certList = reply && Array.isArray(reply.certificates) ? reply.certificates : [];
  } catch (err) {
    state.certList = [];
    console.warn('Certificates could not be listed:', err);
  }
}

async function signOut() {
  if (!(await window.confirm('Sign out of Corvane Sealdesk?'))) return;
  localStorage.removeItem('session_token');
  localStorage.removeItem('user_id');
  localStorage.removeItem('user_name');
  window.location.href = 'index.html';
}

async function resetPage() {
  if (await window.confirm('Reset and start over? Your selections will be cleared.')) window.location.reload();
}

$('add-custom-field-btn').addEventListener('click', () => addCustomFieldRow());
loadCertificates();
if (isDscMethod()) populateSavedCustomFields();

window.addEventListener('DOMContentLoaded', async () => {
  if (!localStorage.getItem('session_token') || !localStorage.getItem('user_id')) {
    window.location.href = 'login.html';
    return;
  }
  const initial = Array.from((localStorage.getItem('user_name') || '').trim())[0];
  $('user-avatar').textContent = initial ? initial.toUpperCase() : 'U';

  for (const radio of document.querySelectorAll('input[name="sign-method"]')) {
    radio.addEventListener('change', () => { if (radio.checked) onSignMethodChange(radio.value); });
  }
  for (const radio of document.querySelectorAll('input[name="pos-mode"]')) {
    radio.addEventListener('change', () => { if (radio.checked) onPosModeChange(radio.value); });
  }
  for (const radio of document.querySelectorAll('input[name="appearance-style"]')) {
    radio.addEventListener('change', () => markOptions('appearance-style'));
  }
  wireFileInputs();
  wireDrops();
  $('logout-btn').addEventListener('click', signOut);
  $('reset-btn').addEventListener('click', resetPage);
  wireImageSection();
  wireSignButton();
  updateSectionVisibility();
  await loadUserSettingsIntoQuickSign();
});

// ===========================================================================
// Signing: the sign button, the result modal and the batch run.
// ===========================================================================
const SIGN_IDLE_TEXT = '✨ Sign Now';

function wireSignButton() {
  $('sign-btn').addEventListener('click', () => handleSignClick());
  $('modal-close-btn').addEventListener('click', () => closeResultModal());
  $('sign-result-modal').addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeResultModal();
  });
}

// ---- values read at each press ------------------------------------------------
function engineMode(method) {
  return method === 'image' ? 'image_only' : method;
}

function needsStampImage(method) {
  return method === 'image' || method === 'image_dsc';
}

// A trimmed field text; null when empty or when the field does not exist.
function optionalField(id) {
  const el = $(id);
  const text = el ? el.value.trim() : '';
  return text === '' ? null : text;
}

// The signed-in user's id; null when missing, not a number, or 0.
function requestUserId() {
  const id = parseInt(localStorage.getItem('user_id') ?? '', 10);
  return Number.isNaN(id) || id === 0 ? null : id;
}

function showBadgeValue() {
  const box = $('show-badge-checkbox');
  return box ? box.checked : true;
}

function appearanceStyleValue() {
  const checked = document.querySelector('input[name="appearance-style"]:checked');
  return checked ? checked.value : 'corvane';
}

// Settings shared by every request of one press.
function commonSignValues(method) {
  return {
    mode: engineMode(method),
    reason: optionalField('sign-reason'),
    location: optionalField('sign-location'),
    userId: requestUserId(),
    showBadge: showBadgeValue(),
    appearanceStyle: appearanceStyleValue(),
  };
}

// The file as bare base64 (the text after the data-URL header).
function fileToBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error || new Error('The file could not be read'));
    reader.readAsDataURL(file);
  });
}

function pageSizeOf(n) {
  const d = state.pageDims[n];
  return {
    page_width: d && d.pdfPtW ? d.pdfPtW : 595,
    page_height: d && d.pdfPtH ? d.pdfPtH : 842,
  };
}

function boxFractions(b) {
  return { x_percent: b.xPercent, y_percent: b.yPercent, width_percent: b.widthPercent, height_percent: b.heightPercent };
}

// The boxes of the previewed PDF, pages ascending, each page's boxes in order.
function collectSignatureBoxes() {
  if (state.posMode === 'text') return [];
  const pages = parsePageSelection($('page-select').value.trim() || '0', state.currentPdfPages);
  const boxes = [];
  for (const n of pages) {
    if (state.posMode === 'same') {
      boxes.push({ page: n, ...boxFractions(boxState.shared), ...pageSizeOf(n) });
      continue;
    }
    for (const b of boxState.perPage[n] || []) {
      boxes.push({ page: n, ...boxFractions(b), ...pageSizeOf(n), cert_alias: b.certAlias ? b.certAlias : null });
    }
  }
  return boxes;
}

// ---- one document --------------------------------------------------------------
function setSignButtonBusy(dsc) {
  const btn = $('sign-btn');
  btn.disabled = true;
  const spinner = document.createElement('span');
  spinner.className = 'qs-spinner-small';
  btn.replaceChildren(spinner, document.createTextNode(dsc ? ' Waiting for DSC token...' : ' Signing...'));
}

function restoreSignButton() {
  const btn = $('sign-btn');
  btn.textContent = SIGN_IDLE_TEXT;
  btn.disabled = false;
}

function signerOrderText(aliases) {
  return [
    'This document will be signed by these tokens, in order:',
    '',
    ...aliases.map((alias, i) => `${i + 1}. ${certCnByAlias(alias)}`),
    '',
    "Keep all tokens connected. If a PIN is requested, enter that token's PIN.",
  ].join('\n');
}

async function handleSignClick() {
  if (state.selectedFiles.length === 0 || !state.currentPdfFile) {
    window.alert('Please upload a PDF first.');
    return;
  }
  if (state.selectedFiles.length >= 2) {
    await handleBatchSign();
    return;
  }
  const method = state.signMethod;
  if (needsStampImage(method) && !state.signImageBase64) {
    window.alert('Please upload or draw a signature image.');
    return;
  }
  const textPlacement = state.posMode === 'text';
  if (textPlacement && $('anchor-text').value.trim() === '') {
    window.alert("Please enter the text to search for (e.g. 'Authorised Signatory').");
    return;
  }
  const boxes = collectSignatureBoxes();
  if (!textPlacement && boxes.length === 0) {
    window.alert('No signature positions defined. Please place at least one signature box.');
    return;
  }
  const title = $('doc-title').value.trim() || 'document';
  const dsc = isDscMethod(method);
  setSignButtonBusy(dsc);
  try {
    const pdfBase64 = await fileToBase64(state.currentPdfFile);
    const v = commonSignValues(method);
    const request = {
      pdf_base64: pdfBase64,
      image_base64: state.signImageBase64 || '',
      boxes,
      doc_title: title,
      mode: v.mode,
      reason: v.reason,
      location: v.location,
      placement_mode: textPlacement ? 'text' : 'custom',
      search_text: textPlacement ? $('anchor-text').value.trim() : null,
      search_direction: textPlacement ? $('anchor-direction').value : null,
      search_gap: textPlacement ? readAnchorNumber('anchor-gap', 10) : null,
      search_width: textPlacement ? readAnchorNumber('anchor-width', 150) : null,
      search_height: textPlacement ? readAnchorNumber('anchor-height', 50) : null,
      user_id: v.userId,
      show_verified_badge: v.showBadge,
      appearance_style: v.appearanceStyle,
      custom_fields: collectCustomFields(),
    };
    let reply;
    if (dsc && state.posMode === 'custom' && boxes.some((b) => b.cert_alias)) {
      if (boxes.some((b) => !b.cert_alias)) {
        window.alert('Please select a signer certificate for every signature box.');
        return;
      }
      const aliases = [...new Set(boxes.map((b) => b.cert_alias))];
      if (aliases.length >= 2 && !(await window.confirm(signerOrderText(aliases)))) return;
      reply = await invoke('multi_sign', { payload: { ...request, image_base64: '', mode: 'dsc' } });
    } else {
      reply = await invoke('sign_pdf_with_image', { payload: request });
    }
    if (reply && reply.success === true) {
      showSignResultModal(reply.signed_pdf_base64, reply.signed_path, title);
    } else {
      window.alert('Signing failed: ' + (reply ? reply.message : ''));
    }
  } catch (err) {
    window.alert('Unexpected error: ' + errorText(err));
  } finally {
    restoreSignButton();
  }
}

// ---- result modal ------------------------------------------------------------------
let batchSummaryOpen = false;

function hideResultModal() {
  $('sign-result-modal').style.display = 'none';
}

function showSignResultModal(signedBase64, signedPath, title) {
  $('modal-subtitle').textContent = `"${title}" is ready. What would you like to do?`;
  $('modal-saved-path').textContent = '';
  const preview = $('modal-preview-btn');
  const download = $('modal-download-btn');
  preview.onclick = async () => {
    preview.disabled = true;
    preview.textContent = 'Opening...';
    try {
      await invoke('open_file_in_default_app', { filePath: signedPath });
      hideResultModal();
    } catch (err) {
      window.alert('Could not open preview: ' + errorText(err));
    }
    preview.disabled = false;
    preview.textContent = '👁 Preview';
  };
  download.onclick = () => smartSaveOrDownload({
    sourcePath: signedPath,
    data: signedBase64,
    fileName: `${title}_signed.pdf`,
    mimeType: 'application/pdf',
    button: download,
  });
  $('sign-result-modal').style.display = 'flex';
}

function closeResultModal() {
  hideResultModal();
  if (!batchSummaryOpen) return;
  batchSummaryOpen = false;
  const preview = $('modal-preview-btn');
  const download = $('modal-download-btn');
  show(preview, true);
  show(download, true);
  const content = document.createElement('span');
  content.className = 'icon-btn-content';
  content.append(icon('i-download'), 'Download');
  download.replaceChildren(content);
  download.disabled = false;
  download.onclick = null;
  const panel = $('batch-progress');
  if (panel) show(panel, false);
}

// Shows a short text on a button, then puts its content back.
function buttonFeedback(button, text, ms) {
  if (!button) return;
  const saved = Array.from(button.childNodes);
  button.textContent = text;
  button.disabled = true;
  setTimeout(() => {
    button.replaceChildren(...saved);
    button.disabled = false;
  }, ms);
}

// Saves a file where the user's settings say: the default folder, the save
// dialog, or a download into the download folder when the dialog cannot help.
async function smartSaveOrDownload({ sourcePath, data, fileName, mimeType, button }) {
  const settings = state.userSettings || {};
  const folder = settings.default_download_folder;
  const defaultFolder = settings.download_location_mode === 'default' && typeof folder === 'string' && folder.trim() !== '';
  if (defaultFolder && sourcePath) {
    try {
      const reply = await invoke('save_file_to_folder', { sourcePath, folderPath: folder, filename: fileName });
      if (reply && reply.success === true) {
        buttonFeedback(button, '✓ Saved', 2500);
        showQuickToast('Saved to ' + reply.saved_path);
      } else {
        window.alert('Save failed: ' + (reply ? reply.message : ''));
      }
    } catch (err) {
      window.alert('Error saving file: ' + errorText(err));
    }
    return;
  }
  if (sourcePath) {
    try {
      const reply = await invoke('save_file_with_dialog', { sourcePath, suggestedName: fileName });
      if (reply && reply.success === true) {
        buttonFeedback(button, '✓ Saved', 2500);
        showQuickToast('Saved to ' + reply.saved_path);
        return;
      }
      if (reply && reply.cancelled === true) return;
      console.warn('The save dialog failed; downloading instead:', reply && reply.message);
    } catch (err) {
      console.warn('The save dialog failed; downloading instead:', err);
    }
  }
  const link = document.createElement('a');
  link.href = `data:${mimeType};base64,${data}`;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  buttonFeedback(button, '✓ Downloaded', 2000);
}

// ---- batch ---------------------------------------------------------------------------
function showBatchProgress() {
  let panel = $('batch-progress');
  if (!panel) {
    panel = $('batch-progress-template').content.firstElementChild.cloneNode(true);
    $('sign-card').appendChild(panel);
  }
  show(panel, true);
  return panel;
}

function updateBatchProgress(done, total, name, status) {
  $('batch-progress-text').textContent = `${status} — ${name}`;
  $('batch-progress-count').textContent = `${done} / ${total}`;
  $('batch-progress-fill').style.width = `${total ? Math.round((done / total) * 100) : 0}%`;
}

function batchDocTitle(name) {
  return name.replace(/\.pdf$/i, '') || 'document';
}

// Base64, page sizes and one box per page of one file of the batch.
async function prepareBatchFile(file, common) {
  const pdfBase64 = await fileToBase64(file);
  const bytes = new Uint8Array(await file.arrayBuffer());
  sharedWorker ||= new pdfjsLib.PDFWorker();
  const doc = await pdfjsLib.getDocument({ data: bytes, isEvalSupported: false, worker: sharedWorker }).promise;
  try {
    const boxes = [];
    for (let n = 1; n <= doc.numPages; n++) {
      const page = await doc.getPage(n);
      const vp = page.getViewport({ scale: 1 });
      boxes.push({ page: n, ...common, page_width: vp.width, page_height: vp.height });
      page.cleanup();
    }
    return { pdfBase64, boxes, title: batchDocTitle(file.name) };
  } finally {
    doc.destroy();
  }
}

function batchFileFields(prepared, v) {
  return {
    pdf_base64: prepared.pdfBase64,
    image_base64: state.signImageBase64 || '',
    boxes: prepared.boxes,
    doc_title: prepared.title,
    mode: v.mode,
    reason: v.reason,
    location: v.location,
    user_id: v.userId,
    show_verified_badge: v.showBadge,
    appearance_style: v.appearanceStyle,
    custom_fields: collectCustomFields(),
  };
}

function batchImageRequest(prepared, v) {
  const f = batchFileFields(prepared, v);
  return {
    pdf_base64: f.pdf_base64,
    image_base64: f.image_base64,
    boxes: f.boxes,
    doc_title: f.doc_title,
    mode: 'image_only',
    reason: null,
    location: null,
    placement_mode: 'custom',
    search_text: null,
    search_direction: null,
    search_gap: null,
    search_width: null,
    search_height: null,
    user_id: f.user_id,
    show_verified_badge: f.show_verified_badge,
    appearance_style: f.appearance_style,
    custom_fields: f.custom_fields,
  };
}

async function handleBatchSign() {
  const method = state.signMethod;
  if (needsStampImage(method)) {
    if (!state.signImageBase64) {
      window.alert('Please upload or draw a signature image.');
      return;
    }
  }
  const dsc = isDscMethod(method);
  const v = commonSignValues(method);
  const common = boxFractions(boxState.shared);
  const files = state.selectedFiles.slice();
  const total = files.length;
  const btn = $('sign-btn');
  const savedContent = Array.from(btn.childNodes);
  btn.disabled = true;
  showBatchProgress();

  // A token that comes with a failed first file is kept all the same, so the
  // other files are signed in the session and the session is ended.
  let token = null;
  const results = [];
  for (let i = 0; i < total; i++) {
    const file = files[i];
    const result = { name: file.name, success: false, error: '', signedPath: '', documentId: null };
    updateBatchProgress(i, total, file.name, dsc && i === 0 ? 'Waiting for DSC PIN...' : 'Signing...');
    try {
      if (dsc && i > 0 && !token) throw new Error('Session lost after 1st PDF');
      const prepared = await prepareBatchFile(file, common);
      let reply;
      if (dsc && i === 0) {
        reply = await invoke('session_start', { payload: batchFileFields(prepared, v) });
        if (reply && typeof reply.session_token === 'string' && reply.session_token !== '') token = reply.session_token;
      } else if (dsc) {
        reply = await invoke('session_sign', { payload: { session_token: token, ...batchFileFields(prepared, v) } });
      } else {
        reply = await invoke('sign_pdf_with_image', { payload: batchImageRequest(prepared, v) });
      }
      if (reply && reply.success === true) {
        result.success = true;
        result.signedPath = reply.signed_path || '';
        result.documentId = reply.document_id ?? null;
      } else {
        result.error = reply ? String(reply.message) : 'No reply';
      }
    } catch (err) {
      result.error = errorText(err);
    }
    results.push(result);
  }
  updateBatchProgress(total, total, 'Finalizing ZIP...', 'Please wait');

  if (token) {
    try {
      await invoke('session_end', { sessionToken: token });
    } catch (err) {
      console.warn('The signing session could not be ended:', err);
    }
  }

  const signed = results.filter((r) => r.success);
  let zip = null;
  if (signed.length >= 2) {
    const batchTitle = $('doc-title').value.trim() || `Batch of ${signed.length} PDFs`;
    try {
      const reply = await invoke('finalize_batch_zip', {
        payload: {
          batch_title: batchTitle,
          signed_paths: signed.map((r) => r.signedPath).filter((p) => p),
          sign_method: v.mode,
          user_id: v.userId,
          temp_document_ids: signed.map((r) => r.documentId).filter((id) => id !== null && id !== undefined),
        },
      });
      if (reply && reply.success === true) zip = { path: reply.zip_path, count: reply.file_count, title: batchTitle };
      else console.warn('The batch archive was not made:', reply && reply.message);
    } catch (err) {
      console.warn('The batch archive was not made:', err);
    }
  }

  btn.replaceChildren(...savedContent);
  btn.disabled = false;
  showBatchSummary(results, zip);
}

function summaryLine(text, color, size) {
  const line = document.createElement('div');
  line.style.color = color;
  line.style.fontSize = size;
  line.textContent = text;
  return line;
}

function summaryList(heading, color, items) {
  const head = document.createElement('div');
  head.style.color = color;
  head.style.fontWeight = '600';
  head.textContent = heading;
  const list = document.createElement('ul');
  list.style.margin = '4px 0 8px 18px';
  list.style.padding = '0';
  for (const fill of items) {
    const li = document.createElement('li');
    fill(li);
    list.appendChild(li);
  }
  return [head, list];
}

function showBatchSummary(results, zip) {
  const signed = results.filter((r) => r.success);
  const failed = results.filter((r) => !r.success);
  const n = results.length;
  const subtitle = $('modal-subtitle');
  const parts = [summaryLine(`${signed.length} of ${n} PDF${n === 1 ? '' : 's'} signed successfully`, 'var(--success-text)', '16px')];
  if (failed.length) parts.push(summaryLine(`${failed.length} failed`, 'var(--danger-text)', '13px'));
  const details = document.createElement('div');
  details.className = 'qs-batch-details';
  Object.assign(details.style, {
    maxHeight: '200px', overflowY: 'auto', textAlign: 'left', fontSize: '12px', color: 'var(--text-secondary)',
    background: 'var(--summary-bg)', padding: '10px', borderRadius: '6px', marginTop: '10px',
  });
  if (signed.length) {
    details.append(...summaryList('✓ Signed:', 'var(--success-text)', signed.map((r) => (li) => { li.textContent = r.name; })));
  }
  if (failed.length) {
    details.append(...summaryList('✗ Failed:', 'var(--danger-text)', failed.map((r) => (li) => {
      const name = document.createElement('b');
      name.textContent = r.name;
      li.append(name, `: ${r.error}`);
    })));
  }
  parts.push(details);
  subtitle.replaceChildren(...parts);
  $('modal-saved-path').textContent = signed.length ? 'Signed PDFs are available in your History.' : '';

  const preview = $('modal-preview-btn');
  const download = $('modal-download-btn');
  show(preview, false);
  if (signed.length && zip) {
    download.textContent = `⬇ Download ZIP (${zip.count} files)`;
    download.disabled = false;
    download.onclick = () => downloadZip(download, zip);
    show(download, true);
  } else {
    show(download, false);
  }
  batchSummaryOpen = true;
  $('sign-result-modal').style.display = 'flex';
}

async function downloadZip(button, zip) {
  const saved = Array.from(button.childNodes);
  const restore = () => {
    button.replaceChildren(...saved);
    button.disabled = false;
  };
  button.disabled = true;
  button.textContent = '⏳ Reading ZIP...';
  let reply;
  try {
    reply = await invoke('read_file_as_base64', { filePath: zip.path });
  } catch (err) {
    window.alert('Error: ' + errorText(err));
    restore();
    return;
  }
  restore();
  if (!reply || reply.success !== true) {
    window.alert('Download failed: ' + (reply ? reply.message : ''));
    return;
  }
  await smartSaveOrDownload({
    sourcePath: zip.path, data: reply.base64, fileName: `${zip.title}.zip`, mimeType: 'application/zip', button,
  });
}
