// Injected into the real quick-sign page by the window test (test build only).
// It never acts on the page: it reports what the page shows, and where the
// elements the test clicks are, on the console whenever that changes.
(() => {
  if (!location.pathname.endsWith('/quick-sign.html')) return;
  const q = (s) => document.querySelector(s);
  const visible = (el) => !!el && el.getClientRects().length > 0;
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    return `${Math.round(r.left + r.width / 2)},${Math.round(r.top + r.height / 2)}`;
  };
  const targets = {
    'folder-btn': '#folder-btn',
    'image-dropzone': '#image-dropzone',
    'theme-toggle': '.theme-toggle-btn',
    'preview': '#qs-preview',
    'box': '.qs-sig-box',
  };
  let last = '';
  const lastRect = {};
  function report() {
    const files = Array.from(document.querySelectorAll('.qs-file-name'), (n) => n.textContent);
    if (!files.length && visible(q('#file-info'))) files.push(q('#file-info b').textContent);
    const line = [
      'QS',
      'files=' + JSON.stringify(files),
      'pages=' + document.querySelectorAll('.qs-page-wrap').length,
      'drawn=' + document.querySelectorAll('.qs-page-wrap[data-drawn="1"]').length,
      'boxes=' + document.querySelectorAll('.qs-sig-box').length,
      'image=' + (visible(q('#image-preview-wrap')) ? 'ready' : 'none'),
      'dialog=' + JSON.stringify(q('.tazu-dlg-body') ? q('.tazu-dlg-body').textContent : ''),
      'theme=' + (document.documentElement.getAttribute('data-theme') || 'dark'),
      'url=' + location.pathname,
    ].join(' ');
    if (line !== last) console.log((last = line));
    for (const [name, sel] of Object.entries(targets)) {
      const el = q(sel);
      const at = visible(el) ? centre(el) : 'hidden';
      if (lastRect[name] !== at) console.log(`QSRECT ${name} ${(lastRect[name] = at)}`);
    }
  }
  setInterval(report, 150);
})();
