// Quick-sign page: drawing the chosen PDF's pages in the preview.
'use strict';

// Every page gets its wrapper, overlay, label and sizes at once; canvases are
// drawn while they are near the view and released when far from it, so a
// long document neither exhausts memory nor holds the page up. A newer render
// supersedes an older one: the older one's results are dropped.
let renderSeq = 0;
let sharedWorker = null;
let shownDoc = null;
let drawObserver = null;
const drawWanted = new Set();
let drawing = null; // { n, task }

// One worker for the page's life, not one per document.
function pdfWorker() {
  sharedWorker ||= new pdfjsLib.PDFWorker();
  return sharedWorker;
}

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
    doc = await pdfjsLib.getDocument({ data, isEvalSupported: false, worker: pdfWorker() }).promise;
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
