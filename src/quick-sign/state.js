// Quick-sign page, shared ground: the bridge, constants, the page state that
// every quick-sign script reads and writes, and small utilities.
'use strict';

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
  certMessage: '', // why the list of signers is empty, when it could not be read
  batchSummaryOpen: false, // the result modal shows a batch summary
  resultModalId: 0, // counts the result modal's openings and closings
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
