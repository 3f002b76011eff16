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

  function when(ready, report) {
    const timer = setInterval(() => {
      if (!ready()) return;
      clearInterval(timer);
      document.fonts.ready.then(() => setTimeout(report, 300));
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
        const started = Date.now();
        const timer = setInterval(() => {
          if (refused.length < 2 && Date.now() - started < 5000) return;
          clearInterval(timer);
          say('DASHBOARD', {
            stats: Array.from(document.querySelectorAll('.stat-value'), (e) => e.textContent),
            refused,
            history: centre(card('History')),
            settings: centre(card('Settings')),
          });
        }, 100);
      });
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
      });
    }
    if (page === 'settings.html') {
      when(() => document.querySelector('.st-radio-opt.active'), () => {
        say('SETTINGS', { pick: centre(document.getElementById('pick-folder-btn')) });
      });
    }
  });
})();
