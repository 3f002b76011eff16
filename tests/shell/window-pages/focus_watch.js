// Injected into the pages of the window checks (test builds only): after each
// Tab it reports where the keyboard focus went and whether the user can see
// it there, as console lines "FOCUS {json}".
(function () {
  'use strict';
  document.addEventListener('keyup', (event) => {
    if (event.key !== 'Tab') return;
    const el = document.activeElement;
    const onPage = !!el && el !== document.body && el !== document.documentElement;
    const r = onPage ? el.getBoundingClientRect() : null;
    const hit = r ? document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) : null;
    console.log('FOCUS ' + JSON.stringify({
      element: el ? el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') : null,
      box: r ? [r.left, r.top, r.width, r.height].map(Math.round) : null,
      visible: !!hit && (hit === el || el.contains(hit)),
    }));
  }, true);
})();
