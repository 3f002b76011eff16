// Injected by the window check of the history and settings pages (test builds
// only): prints what those pages show, and where their controls sit, as
// console lines "TAG {json}" that the check reads from the application's output.
(function () {
  'use strict';
  // The shell may add this script before or after the page is parsed.
  const whenParsed = (fn) => (document.readyState === 'loading'
    ? document.addEventListener('DOMContentLoaded', fn) : fn());
  const say = (tag, value) => console.log(tag + ' ' + JSON.stringify(value));
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  const texts = (selector) => Array.from(document.querySelectorAll(selector), (e) => e.textContent);
  const page = location.pathname.replace(/^\//, '');

  // Prints where the controls are whenever that changes (layout settling,
  // scrolling), as "WHERE {json}"; the last such line is the current one.
  function track(positions) {
    let last = '';
    setInterval(() => {
      const now = JSON.stringify(positions());
      if (now !== last) console.log('WHERE ' + now);
      last = now;
    }, 200);
  }

  // Reports once the page is ready, its fonts are in and what `seen` gives
  // (what it shows, where its controls are) has held still for a second, so
  // the positions are those the user sees; after 20 s it reports as it is.
  function when(ready, report, seen = () => '') {
    const started = Date.now();
    let last = null;
    let since = 0;
    const timer = setInterval(() => {
      if (!ready()) return;
      const now = JSON.stringify(seen());
      if (now !== last) {
        last = now;
        since = Date.now();
      }
      const still = document.fonts.status === 'loaded' && Date.now() - since >= 1000;
      if (!still && Date.now() - started < 20000) return;
      clearInterval(timer);
      report();
    }, 100);
  }

  whenParsed(() => {
    if (page === 'dashboard.html') {
      when(() => document.getElementById('user-email').textContent !== '', () => {
        const card = (name) => Array.from(document.querySelectorAll('.action-card'))
          .find((c) => c.querySelector('h3').textContent === name);
        say('DASHBOARD', { history: centre(card('History')), settings: centre(card('Settings')) });
      }, () => Array.from(document.querySelectorAll('.action-card'), centre));
    }
    if (page === 'history.html') {
      const stats = document.getElementById('stats-line');
      when(() => !document.querySelector('#table-container .hist-loading') && stats.textContent !== 'Loading history...', () => {
        const rows = Array.from(document.querySelectorAll('.hist-row[data-doc-id]'));
        say('HISTORY', {
          stats: stats.textContent,
          titles: texts('.hist-row .hist-title-text'),
          dates: texts('.hist-row .hist-cell-date'),
          pages: texts('.hist-row .hist-cell-pages'),
          missing: rows.filter((r) => r.querySelector('.hist-missing')).map((r) => r.querySelector('.hist-title-text').textContent),
          theme: document.documentElement.getAttribute('data-theme') || 'dark',
        });
        track(() => ({
          back: centre(document.getElementById('back-btn')),
          search: centre(document.getElementById('search-input')),
          delete: Array.from(document.querySelectorAll('.hist-row [data-action="delete"]'), centre),
        }));
        new MutationObserver(() => say('STATS', stats.textContent)).observe(stats, { childList: true, characterData: true, subtree: true });
      }, () => [stats.textContent, document.querySelectorAll('.hist-row').length,
        centre(document.getElementById('back-btn')), centre(document.getElementById('search-input'))]);
      // An in-app dialog, as it opens.
      new MutationObserver(() => {
        const body = document.querySelector('.tazu-dlg-body');
        if (body && !body.dataset.told) {
          body.dataset.told = '1';
          say('DIALOG', body.textContent);
        }
      }).observe(document.body, { childList: true, subtree: true });
    }
    if (page === 'settings.html') {
      when(() => document.querySelector('.st-radio-opt.active'), () => {
        say('SETTINGS', {
          mode: document.querySelector('input[name="download-mode"]:checked').value,
          folder: document.getElementById('default-folder-input').value,
          image: !document.getElementById('sig-preview-wrap').hidden,
          badge: document.getElementById('verified-badge-toggle').checked,
        });
        track(() => ({
          toggle: centre(document.querySelector('.st-toggle')),
          save: centre(document.getElementById('save-btn')),
          back: centre(document.getElementById('back-btn')),
        }));
        const toast = document.getElementById('toast');
        new MutationObserver(() => {
          if (toast.classList.contains('show')) say('TOAST', toast.textContent);
        }).observe(toast, { attributes: true, attributeFilter: ['class'] });
      }, () => [document.querySelector('input[name="download-mode"]:checked')?.value,
        document.getElementById('default-folder-input').value, document.getElementById('sig-preview-wrap').hidden,
        document.getElementById('verified-badge-toggle').checked, centre(document.getElementById('save-btn'))]);
    }
  });
})();
