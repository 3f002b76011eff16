// Injected by the window check of the pages' policy (test builds only):
// reports what the dashboard, lock screen, history and settings show and
// where their controls sit, as console lines "TAG {json}"; on the dashboard
// it puts a data: and a blob: frame into the page, which the page's
// Content-Security-Policy must refuse.
(function () {
  'use strict';
  const whenParsed = (fn) => (document.readyState === 'loading'
    ? document.addEventListener('DOMContentLoaded', fn) : fn());
  const say = (tag, value) => console.log(tag + ' ' + JSON.stringify(value));
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  const page = location.pathname.replace(/^\//, '');
  const refused = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    refused.push(`${e.effectiveDirective} ${String(e.blockedURI).split(':')[0]}`);
  });

  // Reports once the page is ready, its fonts are in and where its controls
  // are (`seen`) has held still for a second; after 20 s it reports as it is.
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
      when(() => !document.querySelector('.stats-grid[aria-busy]'), () => {
        const pdf = '%PDF-1.4\n%%EOF\n';
        for (const src of ['data:application/octet-stream;base64,' + btoa(pdf),
          URL.createObjectURL(new Blob([pdf], { type: 'application/octet-stream' }))]) {
          const frame = document.createElement('iframe');
          frame.src = src;
          frame.style.display = 'none';
          document.body.appendChild(frame);
        }
        const card = (name) => Array.from(document.querySelectorAll('.action-card'))
          .find((c) => c.querySelector('h3').textContent === name);
        // Both refusals, or what came within 30 s.
        const started = Date.now();
        const timer = setInterval(() => {
          if (refused.length < 2 && Date.now() - started < 30000) return;
          clearInterval(timer);
          say('DASHBOARD', {
            stats: Array.from(document.querySelectorAll('.stat-value'), (e) => e.textContent),
            refused,
            history: centre(card('History')),
            settings: centre(card('Settings')),
          });
        }, 100);
      }, () => [Array.from(document.querySelectorAll('.stat-value'), (e) => e.textContent),
        Array.from(document.querySelectorAll('.action-card'), centre)]);
      // The lock screen, as it comes and goes.
      let shown = false;
      setInterval(() => {
        const overlay = document.getElementById('lock-overlay');
        const now = !!overlay && overlay.style.display === 'flex';
        if (now && !shown) say('LOCKED', { user: document.getElementById('lock-username').textContent });
        if (!now && shown) say('UNLOCKED', { user_id: localStorage.getItem('user_id') });
        shown = now;
      }, 100);
    }
    if (page === 'history.html') {
      when(() => document.querySelector('.hist-row[data-doc-id]'), () => {
        say('HISTORY', {
          stats: document.getElementById('stats-line').textContent,
          back: centre(document.getElementById('back-btn')),
        });
      }, () => [document.getElementById('stats-line').textContent, centre(document.getElementById('back-btn'))]);
    }
    if (page === 'settings.html') {
      when(() => document.querySelector('.st-radio-opt.active'), () => {
        say('SETTINGS', { pick: centre(document.getElementById('pick-folder-btn')) });
      }, () => centre(document.getElementById('pick-folder-btn')));
    }
  });
})();
