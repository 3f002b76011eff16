// Injected into the real quick-sign page by the render benchmark (test build
// only). From the moment the page starts loading a PDF it measures the time
// to the first page drawn, the time until every page is laid out with its
// box, and the longest gap between two timer ticks (the longest freeze).
(() => {
  if (!location.pathname.endsWith('/quick-sign.html')) return;
  let start = null, first = null, all = null, lastTick = 0, longest = 0, done = false;
  const tick = () => {
    const now = performance.now();
    if (start !== null && !done && lastTick) longest = Math.max(longest, now - lastTick);
    lastTick = now;
    if (start === null && document.querySelector('#preview-container .qs-loading')) start = now;
    if (start === null) return;
    if (first === null && document.querySelector('.qs-page-wrap[data-page="1"][data-drawn="1"]')) first = now;
    const labels = document.querySelectorAll('.qs-page-label');
    const n = labels.length;
    if (all === null && n && labels[n - 1].textContent === `Page ${n} of ${n}` && document.querySelector('.qs-sig-box')) all = now;
    if (first !== null && all !== null && !done && now - Math.max(first, all) > 1000) {
      done = true;
      console.log(`BENCH pages=${n} first_ms=${Math.round(first - start)} all_ms=${Math.round(all - start)} longest_freeze_ms=${Math.round(longest)}`);
    }
  };
  setInterval(tick, 10);
  window.addEventListener('load', () => console.log('BENCH ready'));
})();
