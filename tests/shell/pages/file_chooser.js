// Injected by the file-dialog window check (test builds only): reports the
// settings and quick-sign pages' state as console lines "FC STATE {json}"
// whenever it changes, with where their buttons sit and the signature image's
// and PDFs' state that the page's own file inputs change, and whether it has
// held still ("steady"). The clicks and keys come
// from outside; the page script only moves on from settings to quick-sign
// once a folder has been chosen, and presses Sign once the PDF is loaded.
(function () {
  'use strict';
  if (window.__fileChooserWatch) return;
  window.__fileChooserWatch = true;
  const $ = (id) => document.getElementById(id);
  const centre = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  const shown = (el) => !!el && getComputedStyle(el).display !== 'none';
  const page = location.pathname.replace(/^\//, '');

  function settingsState() {
    if (!document.querySelector('.st-radio-opt.active')) return null;
    const mode = document.querySelector('input[name="download-mode"]:checked');
    return {
      page: 'settings',
      pick: centre($('pick-folder-btn')),
      button: $('pick-folder-btn').textContent.trim(),
      mode: mode ? mode.value : null,
      folder: $('default-folder-input').value,
      sig_change: centre($('sig-change-btn')),
      sig_size: $('sig-preview').naturalWidth + 'x' + $('sig-preview').naturalHeight,
      sig_complete: $('sig-preview').complete,
    };
  }

  let signed = false;
  let scrolled = false;
  let modalSince = 0;
  function quickState() {
    if (!$('image-preview') || !$('image-preview').src.startsWith('data:')) return null;
    if (!scrolled) {
      scrolled = true;
      $('folder-btn').scrollIntoView({ block: 'center' });
    }
    const loaded = !!document.querySelector('.qs-page-wrap canvas');
    if (loaded && !signed) {
      signed = true;
      $('doc-title').value = 'Chooser Spec';
      $('sign-btn').click();
    }
    const toast = $('quick-toast');
    // The result modal counts as open once it has finished moving in.
    const open = shown($('sign-result-modal'));
    if (!open) modalSince = 0;
    else if (!modalSince) modalSince = Date.now();
    const settled = open && Date.now() - modalSince > 1000;
    return {
      page: 'quick',
      folder_btn: centre($('folder-btn')),
      loaded,
      modal: settled,
      download: settled ? centre($('modal-download-btn')) : null,
      close: settled ? centre($('modal-close-btn')) : null,
      dropzone: centre($('dropzone')),
      pdfs: pdfNames(),
      toast: toast && toast.classList.contains('visible') ? toast.textContent : '',
    };
  }

  // The names of the PDFs the page holds, as its file list shows them.
  function pdfNames() {
    const rows = Array.from(document.querySelectorAll('.qs-file-name'), (n) => n.textContent);
    if (!rows.length && shown($('file-info'))) rows.push($('file-info').querySelector('b').textContent);
    return rows;
  }

  // Whether the page has held still: what it shows (button places among it)
  // the same for a second, its fonts in. Places read before then may move.
  let lastSeen = '';
  let seenSince = 0;
  function steady(state) {
    const seen = JSON.stringify(state);
    if (seen !== lastSeen) {
      lastSeen = seen;
      seenSince = Date.now();
    }
    return document.fonts.status === 'loaded' && Date.now() - seenSince >= 1000;
  }

  let last = '';
  let moving = false;
  setInterval(() => {
    const state = page === 'settings.html' ? settingsState() : page === 'quick-sign.html' ? quickState() : null;
    if (!state) return;
    state.steady = steady(state);
    const text = JSON.stringify(state);
    if (text !== last) console.log('FC STATE ' + text);
    last = text;
    if (state.page === 'settings' && state.mode === 'default' && !moving) {
      moving = true;
      setTimeout(() => { location.href = 'quick-sign.html'; }, 500);
    }
  }, 100);
})();
