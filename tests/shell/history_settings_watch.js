// Injected by the window check of the history and settings pages (test builds
// only): prints what those pages show, and where their controls sit, as
// console lines "TAG {json}" that the check reads from the application's output.
(function () {
  'use strict';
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

  // Reports once the page is ready and its fonts are in, so the positions
  // are those the user sees.
  function when(ready, report) {
    const timer = setInterval(() => {
      if (!ready()) return;
      clearInterval(timer);
      document.fonts.ready.then(() => setTimeout(report, 300));
    }, 100);
  }

  document.addEventListener('DOMContentLoaded', () => {
    if (page === 'dashboard.html') {
      when(() => document.getElementById('user-email').textContent !== '', () => {
        const card = (name) => Array.from(document.querySelectorAll('.action-card'))
          .find((c) => c.querySelector('h3').textContent === name);
        say('DASHBOARD', { history: centre(card('History')), settings: centre(card('Settings')) });
      });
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
      });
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
      });
    }
  });
})();
