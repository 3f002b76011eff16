// Injected into the real quick-sign page by the signer list window test (test
// build only). It sets the page up as a user would (certificate method, a box
// per page, the folder of PDFs) and then only reports, as console lines
// "SL {json}" whenever that changes: the first page's signer list, where the
// box, its select and grip are, what lies under the select's centre and
// corners, and the other boxes' sizes.
(() => {
  if (!location.pathname.endsWith('/quick-sign.html') || window.__signerListProbe) return;
  window.__signerListProbe = true;
  const q = (s) => document.querySelector(s);
  const rect = (el) => {
    if (!el || !el.getClientRects().length) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  };
  let setUp = false;
  function setUpPage() {
    if (setUp || !q('#folder-btn')) return;
    setUp = true;
    q('input[name="sign-method"][value="dsc"]').click();
    q('input[name="pos-mode"][value="custom"]').click();
    q('#folder-btn').click();
  }
  function hits(box, select) {
    const r = select.getBoundingClientRect();
    const points = [[r.left + r.width / 2, r.top + r.height / 2], [r.left + 1, r.top + 1], [r.right - 1, r.top + 1],
      [r.left + 1, r.bottom - 1], [r.right - 1, r.bottom - 1]];
    return points.map(([x, y]) => {
      const hit = document.elementFromPoint(x, y);
      return hit === select ? 'select' : hit ? hit.className || hit.tagName : 'nothing';
    });
  }
  // The box is kept in view, as a user would scroll to it, except while a
  // button is held (a drag).
  let pressed = false;
  let pressedOn = '';
  document.addEventListener('mousedown', (e) => {
    pressed = true;
    pressedOn = e.target.className || e.target.tagName;
  }, true);
  document.addEventListener('mouseup', () => { pressed = false; }, true);
  function keepInView(box) {
    if (!box || pressed) return;
    const r = box.getBoundingClientRect();
    const view = q('#preview-container').closest('.qs-preview') || document.documentElement;
    const v = view.getBoundingClientRect();
    if (r.top < v.top + 60 || r.bottom > v.bottom - 60) box.scrollIntoView({ block: 'center' });
  }
  let last = '';
  setInterval(() => {
    setUpPage();
    const box = q('.qs-page-wrap[data-page="1"] .qs-sig-box');
    keepInView(box);
    const select = box && box.querySelector('.qs-sig-cert');
    const strip = box && box.querySelector('.qs-sig-actions');
    const state = {
      options: select ? Array.from(select.options, (o) => o.textContent) : [],
      focused: !!select && document.activeElement === select,
      box: rect(box),
      top_on_page: box ? Math.round(parseFloat(box.style.top)) : null,
      select: rect(select),
      handle: rect(box && box.querySelector('.qs-sig-handle')),
      strip: rect(strip),
      hits: select ? hits(box, select) : [],
      others: Array.from(document.querySelectorAll('.qs-page-wrap:not([data-page="1"]) .qs-sig-box'),
        (b) => `${b.style.width}x${b.style.height}`),
      pressed_on: pressedOn,
      toast: q('#quick-toast') && q('#quick-toast').classList.contains('visible') ? q('#quick-toast').textContent : '',
    };
    const line = JSON.stringify(state);
    if (line !== last) console.log('SL ' + (last = line));
  }, 150);
})();
