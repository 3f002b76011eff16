// Quick-sign page: signature boxes on the pages (place, move, resize, lock, copy).
'use strict';

function certCnByAlias(alias) {
  const cert = state.certList.find((c) => c.alias === alias);
  if (!cert) return '';
  return cert.cn || cert.alias;
}

// An older engine does not say: its certificates count as usable.
function certUsable(cert) {
  return cert.can_sign !== false;
}

function issuerCn(issuer) {
  const m = /(?:^|,)\s*CN=([^,]+)/.exec(String(issuer || ''));
  return m ? m[1].trim() : String(issuer || '');
}

// What a signer list shows for a certificate: the name, then why it cannot sign,
// or, when another usable one has the same name, what tells the two apart
// (the issuer, else the last day of validity, else the alias).
function certOptionText(alias) {
  const cert = state.certList.find((c) => c.alias === alias);
  if (!cert) return '';
  const name = cert.cn || cert.alias;
  if (!certUsable(cert)) return `${name} — ${cert.why_not || 'cannot sign'}`;
  const twins = state.certList.filter((c) => c !== cert && certUsable(c) && (c.cn || c.alias) === name);
  if (twins.length === 0) return name;
  const issuer = issuerCn(cert.issuer);
  if (issuer && twins.every((c) => issuerCn(c.issuer) !== issuer)) return `${name} — ${issuer}`;
  const until = String(cert.valid_to || '').slice(0, 10);
  if (until && twins.every((c) => String(c.valid_to || '').slice(0, 10) !== until)) return `${name} — valid until ${until}`;
  return `${name} — ${cert.alias}`;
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

// The lock and copy strip goes above the box, or below it at the top of a
// page, where it would lie over the page above or out of view.
function placeActions(el, top) {
  el.classList.toggle('qs-actions-below', top < 24);
}

function placeBox(el, record, dims) {
  el.style.left = `${record.xPercent * dims.cssW}px`;
  el.style.top = `${record.yPercent * dims.cssH}px`;
  placeActions(el, record.yPercent * dims.cssH);
  el.style.width = `${record.widthPercent * dims.cssW}px`;
  el.style.height = `${record.heightPercent * dims.cssH}px`;
}

function boxLabelText(record, dsc) {
  return dsc && record.certAlias ? certCnByAlias(record.certAlias) : 'Signature';
}

// The signers a box can choose; none, with why, when the list could not be read.
function fillSignerList(select, record) {
  select.replaceChildren();
  select.dataset.noSigners = state.certMessage ? 'true' : '';
  select.title = state.certMessage || 'Signer certificate';
  select.add(new Option(state.certMessage ? `No signers: ${state.certMessage}` : 'Select signer…', ''));
  for (const cert of state.certList) {
    const opt = new Option(certOptionText(cert.alias), cert.alias);
    // A certificate that cannot sign is shown, marked, and never picked.
    opt.disabled = !certUsable(cert);
    opt.selected = !opt.disabled && cert.alias === record.certAlias;
    select.add(opt);
  }
}

// A press that opens a select's list: the main button, or Space, Enter, F4, Alt+arrow.
function opensList(event) {
  if (event.type === 'mousedown') return event.button === 0;
  if (event.type !== 'keydown') return false;
  return [' ', 'Enter', 'F4'].includes(event.key) || (event.altKey && (event.key === 'ArrowDown' || event.key === 'ArrowUp'));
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
    fillSignerList(select, record);
    if (select.value !== (record.certAlias || '')) {
      record.certAlias = select.value;
      label.textContent = boxLabelText(record, dsc);
    }
    for (const type of ['mousedown', 'click']) select.addEventListener(type, (e) => e.stopPropagation());
    // A list that could not be read is asked for again each time the user opens
    // it, also while it keeps the focus from an earlier try: why it was empty
    // (a pause that has since ended, say) is never shown again unasked. An open
    // list keeps the options it opened with, so a press that would open it
    // waits for the answer and opens the list that came.
    const askAgain = async (event) => {
      if (!select.dataset.noSigners) return;
      const opening = opensList(event);
      if (opening) {
        event.preventDefault();
        select.focus();
      }
      select.options[0].textContent = 'Listing signers…';
      await loadCertificates();
      fillSignerList(select, record);
      if (opening && !select.dataset.noSigners && document.activeElement === select) {
        try {
          select.showPicker();
        } catch {
          // Without the press still counting as the user's, the list opens at the next one.
        }
      }
    };
    for (const type of ['focus', 'mousedown', 'keydown']) select.addEventListener(type, askAgain);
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
    placeActions(el, top);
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

// ---- a size the engine named -----------------------------------------------------
// The engine refuses a box too small for its stamp with the smallest size that
// signs, in whole points of the page as shown: "The signature box on page N is
// too small for the signature details: make it at least W × H pt", or beside
// anchor text "... make Width (points) at least W and Height (points) at least H".
function namedBoxSize(message) {
  const m = /The signature box on page (\d+) is too small for the signature details: make it at least (\d+) × (\d+) pt/
    .exec(String(message || ''));
  return m ? { page: Number(m[1]), width: Number(m[2]), height: Number(m[3]) } : null;
}

function namedFieldSizes(message) {
  const text = String(message || '');
  if (!/The signature details do not fit the .* box beside /s.test(text)) return null;
  const sizes = {};
  for (const m of text.matchAll(/\b(Width|Height) \(points\) at least (\d+)/g)) sizes[m[1].toLowerCase()] = Number(m[2]);
  return 'width' in sizes || 'height' in sizes ? sizes : null;
}

// The fractions of a page of pageW × pageH points as shown that make a box
// width × height points there: the engine turns a fraction into points of that
// page (sizes against A4 scaled back to the page), so W / pageW is W points. A
// hundredth of a point more keeps float rounding on the way from landing just
// below the size named.
function fractionsFor(width, height, pageW, pageH) {
  return { width: (width + 0.01) / pageW, height: (height + 0.01) / pageH };
}

// A box grown (never shrunk) to at least the fractions `need`, its top-left
// kept where the larger box still fits on the page, else moved in just enough.
function grownFractions(record, need) {
  const w = Math.min(1, Math.max(record.widthPercent, need.width));
  const h = Math.min(1, Math.max(record.heightPercent, need.height));
  return {
    xPercent: Math.max(0, Math.min(record.xPercent, 1 - w)),
    yPercent: Math.max(0, Math.min(record.yPercent, 1 - h)),
    widthPercent: w,
    heightPercent: h,
  };
}

// What moved, in words, for the message: '' when the top-left stayed.
function movedWords(record, grown) {
  const ways = [];
  if (grown.xPercent < record.xPercent) ways.push('left');
  if (grown.yPercent < record.yPercent) ways.push('up');
  return ways.length ? `, moved ${ways.join(' and ')} to stay on the page` : '';
}

function pointsText(fraction, pagePt) {
  return String(Math.floor(fraction * pagePt + 1e-6));
}

// Applies a refusal that named a size to the previewed document: the box on
// that page (the shared box in "Same on All Pages") or the anchor fields take
// it. Answers what was done, in words, or '' when the text named no size.
function takeNamedSize(message) {
  const fields = state.posMode === 'text' ? namedFieldSizes(message) : null;
  if (fields) {
    const done = [];
    for (const [side, id, label] of [['width', 'anchor-width', 'Width'], ['height', 'anchor-height', 'Height']]) {
      if (!(side in fields)) continue;
      $(id).value = String(fields[side]);
      done.push(`${label} (points) is now ${fields[side]}`);
    }
    return `${done.join(' and ')}: press Sign Now to sign with it.`;
  }
  const named = state.posMode === 'text' ? null : namedBoxSize(message);
  const dims = named && state.pageDims[named.page];
  if (!dims || !dims.pdfPtW || !dims.pdfPtH) return '';
  const pageW = dims.pdfPtW;
  const pageH = dims.pdfPtH;
  let record;
  let shownOn;
  if (state.posMode === 'same') {
    record = boxState.shared;
    shownOn = 1;
  } else {
    const list = boxState.perPage[named.page] || [];
    // The engine names the page only: of its boxes, the first one smaller than the size named.
    record = list.find((r) => r.widthPercent * pageW < named.width || r.heightPercent * pageH < named.height) || list[0];
    shownOn = named.page;
  }
  if (!record) return '';
  const grown = grownFractions(record, fractionsFor(named.width, named.height, pageW, pageH));
  const moved = movedWords(record, grown);
  Object.assign(record, grown);
  const el = (boxState.boxElements[shownOn] || []).find((e) => state.posMode === 'same' || e.dataset.boxId === String(record.id));
  if (el && state.pageDims[shownOn]) {
    placeBox(el, record, state.pageDims[shownOn]);
    el.scrollIntoView({ block: 'nearest' });
  }
  const size = `${pointsText(grown.widthPercent, pageW)} × ${pointsText(grown.heightPercent, pageH)} pt`;
  const which = state.posMode === 'same' ? 'The signature box (the same on every page)' : 'The signature box';
  return `${which} is now ${size} on page ${named.page}${moved}: press Sign Now to sign with it.`;
}

// A batch's refusals that named a size, each with its file's page sizes
// [[w, h], ...]: the shared box grows to fit them all at once. Answers what
// was done, in words, or '' when none named a size.
function takeNamedSizesOfBatch(refusals) {
  const need = { width: 0, height: 0 };
  const named = [];
  for (const { name, message, pageSizes } of refusals) {
    const size = namedBoxSize(message);
    const page = size && pageSizes && pageSizes[size.page - 1];
    if (!page) continue;
    const f = fractionsFor(size.width, size.height, page[0], page[1]);
    need.width = Math.max(need.width, f.width);
    need.height = Math.max(need.height, f.height);
    named.push(`${size.width} × ${size.height} pt on page ${size.page} of ${name}`);
  }
  if (!named.length) return '';
  const record = boxState.shared;
  const grown = grownFractions(record, need);
  const moved = movedWords(record, grown);
  Object.assign(record, grown);
  const el = state.posMode === 'same' && (boxState.boxElements[1] || [])[0];
  if (el && state.pageDims[1]) placeBox(el, record, state.pageDims[1]);
  return `The shared signature box was made larger to the size named (${named.join('; ')})${moved}: press Sign Now to sign again.`;
}
