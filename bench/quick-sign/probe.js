// Injected into the real quick-sign page by the render benchmark (test build
// only). From the moment the file is dropped on the window (the shell's drop
// event, so reading the file through the shell counts) it measures the time
// to the first page drawn, the time until every page is laid out with its
// box, and the longest gap between two timer ticks (the longest freeze).
(() => {
  if (!location.pathname.endsWith('/quick-sign.html')) return;
  let start = null, loading = null, first = null, all = null, lastTick = 0, longest = 0, done = false;
  let scroll = null; // { began, longest, lastStep, end }
  const tick = () => {
    const now = performance.now();
    if (scroll) scrollStep(now);
    if (start !== null && !done && lastTick) {
      longest = Math.max(longest, now - lastTick);
      // Where the time goes: every stall long enough to notice, with when it ended.
      if (now - lastTick > 250) console.log(`BENCH stall ms=${Math.round(now - lastTick)} ended_at_ms=${Math.round(now - start)} drawn=${document.querySelectorAll('[data-drawn="1"]').length} laid_out=${document.querySelectorAll('.qs-page-wrap').length}`);
    }
    lastTick = now;
    if (start === null && document.querySelector('#preview-container .qs-loading')) start = now;
    if (start !== null && loading === null && document.querySelector('#preview-container .qs-loading')) {
      loading = now;
      console.log(`BENCH phase loading_shown_at_ms=${Math.round(now - start)}`);
    }
    if (start === null) return;
    if (first === null && document.querySelector('.qs-page-wrap[data-page="1"][data-drawn="1"]')) first = now;
    const labels = document.querySelectorAll('.qs-page-label');
    const n = labels.length;
    if (all === null && n && labels[n - 1].textContent === `Page ${n} of ${n}` && document.querySelector('.qs-sig-box')) all = now;
    if (first !== null && all !== null && !done && now - Math.max(first, all) > 1000) {
      done = true;
      console.log(`BENCH pages=${n} first_ms=${Math.round(first - start)} all_ms=${Math.round(all - start)} longest_freeze_ms=${Math.round(longest)}`);
      scroll = { began: now, longest: 0, lastStep: now, end: null };
    }
  };
  // Then a reader's pass through the whole document: a screen every 100 ms
  // to the end, to see that pages are drawn on the way and memory stays put.
  const scrollStep = (now) => {
    scroll.longest = Math.max(scroll.longest, now - lastTick);
    const view = document.getElementById('qs-preview');
    if (scroll.end === null && now - scroll.lastStep >= 100) {
      scroll.lastStep = now;
      view.scrollTop += view.clientHeight;
      if (view.scrollTop + view.clientHeight >= view.scrollHeight - 1) scroll.end = now;
    }
    if (scroll.end !== null && now - scroll.end > 1500) {
      const held = document.querySelectorAll('.qs-page-wrap[data-drawn="1"]').length;
      const last = document.querySelector('.qs-page-wrap:last-child');
      console.log(`BENCH scrolled ms=${Math.round(scroll.end - scroll.began)} longest_freeze_ms=${Math.round(scroll.longest)} drawn_now=${held} last_drawn=${last && last.dataset.drawn === '1' ? 1 : 0}`);
      scroll = null;
    }
  };
  setInterval(tick, 10);
  window.addEventListener('load', async () => {
    const shell = window.__SHELL__;
    if (shell && shell.event) {
      await shell.event.listen('drag-drop', () => {
        if (start === null) { start = performance.now(); lastTick = start; }
        console.log('BENCH dropped');
      });
    }
    console.log('BENCH ready');
  });
})();
