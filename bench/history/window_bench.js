// Injected into the history page by window_bench.sh (test builds only).
// Each round, on a fresh load of the page:
//   first table: from the start of the page's navigation until the table has
//   been put in and a frame has gone by;
//   search: from the end of the page's 300 ms wait for typing to stop (when
//   it puts up its loading block) until the new table has been put in and a
//   frame has gone by; and from the input event, the wait included;
//   list_documents alone: the same calls sent straight through the bridge.
// Rounds are kept in session storage; the last round prints "BENCH {json}".
(function () {
  'use strict';
  // The shell may add this script before or after the page is parsed.
  const whenParsed = (fn) => (document.readyState === 'loading'
    ? document.addEventListener('DOMContentLoaded', fn) : fn());
  if (!location.pathname.endsWith('/history.html')) return;
  const ROUNDS = Number(sessionStorage.getItem('bench_rounds') || 5);
  const SEARCHES = ['Invoice_12', 'Invoice_345', 'Invoice_7', 'Invoice_99', 'Invoice_4321'];

  const afterFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

  let inserted = 0;  // when the last table went in, before its frame

  // Resolves when a table (not the loading block) is next put into the
  // container, with the time the loading block went up before it.
  function nextTable(container) {
    return new Promise((resolve) => {
      let loading = null;
      const obs = new MutationObserver(() => {
        if (loading === null && container.querySelector(':scope > .hist-loading')) loading = performance.now();
        if (container.querySelector(':scope > .hist-table, :scope > .hist-empty')) {
          obs.disconnect();
          inserted = performance.now();
          resolve(loading);
        }
      });
      obs.observe(container, { childList: true });
    });
  }

  async function timeInvoke(args) {
    const t0 = performance.now();
    await window.__SHELL__.core.invoke('list_documents', args);
    return performance.now() - t0;
  }

  whenParsed(async () => {
    const container = document.getElementById('table-container');
    await nextTable(container);
    await afterFrame();
    const firstTable = performance.now();
    const rows = container.querySelectorAll('.hist-row[data-doc-id]').length;

    const total = Number(document.getElementById('stats-line').textContent.replace(/\D/g, ''));

    const input = document.getElementById('search-input');
    const searches = [];
    const typed = [];
    const frames = [];
    for (const text of SEARCHES) {
      const shown = nextTable(container);
      const start = performance.now();
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      const loading = await shown;
      await afterFrame();
      const end = performance.now();
      frames.push(end - inserted);
      searches.push(end - loading);
      typed.push(end - start);
    }

    const userId = parseInt(localStorage.getItem('user_id'), 10);
    const listAll = [];
    const listSearch = [];
    for (const text of SEARCHES) {
      listAll.push(await timeInvoke({ userId, search: null }));
      listSearch.push(await timeInvoke({ userId, search: text }));
    }

    const done = JSON.parse(sessionStorage.getItem('bench') || '[]');
    done.push({ firstTable, firstRows: rows, total, search: median(searches), typed: median(typed), frame: median(frames),
      listAll: median(listAll), listSearch: median(listSearch) });
    sessionStorage.setItem('bench', JSON.stringify(done));
    if (done.length < ROUNDS) {
      location.reload();
      return;
    }
    console.log('BENCH ' + JSON.stringify(done));
  });
})();
