// The update prompt of the dashboard: a silent check 3 s after the page is
// ready, and when the shell's updater offers a newer version, a popup that
// downloads and installs it and restarts the application.
(function () {
  'use strict';

  const DISMISS_KEY = 'upd_dismissed_this_session';
  const SVG_NS = 'http://www.w3.org/2000/svg';
  // Feather's download and check icons, drawn here so the popup needs no sprite.
  const DOWNLOAD_ICON = [
    ['path', { d: 'M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4' }],
    ['polyline', { points: '7 10 12 15 17 10' }],
    ['line', { x1: '12', y1: '15', x2: '12', y2: '3' }],
  ];
  const CHECK_ICON = [['polyline', { points: '20 6 9 17 4 12' }]];

  const STYLES = `
#upd-modal-overlay { position: fixed; inset: 0; background: rgba(0, 0, 0, 0.75);
  backdrop-filter: blur(4px); -webkit-backdrop-filter: blur(4px); display: none;
  align-items: center; justify-content: center; z-index: 10000; }
#upd-modal-overlay.show { display: flex; }
#upd-modal-overlay .upd-card { background: #12241a; border: 1px solid rgba(75, 240, 0, 0.3);
  border-radius: 16px; padding: 28px; width: 90%; max-width: 480px; box-sizing: border-box;
  box-shadow: 0 20px 60px rgba(75, 240, 0, 0.2); animation: updSlideIn 0.3s ease-out;
  font-family: inherit; }
@keyframes updSlideIn { from { opacity: 0; transform: translateY(20px); } to { opacity: 1; transform: translateY(0); } }
#upd-modal-overlay .upd-header { display: flex; align-items: center; gap: 16px; margin-bottom: 20px; }
#upd-modal-overlay .upd-icon { width: 56px; height: 56px; border-radius: 14px; background: #4BF000;
  color: #0a1a05; display: flex; align-items: center; justify-content: center; flex-shrink: 0; }
#upd-modal-overlay .upd-icon svg { width: 32px; height: 32px; }
#upd-modal-overlay .upd-title { margin: 0; font-size: 20px; font-weight: 700; color: #fff; }
#upd-modal-overlay .upd-subtitle { margin: 4px 0 0; font-size: 14px; font-weight: 600; color: #4BF000; }
#upd-modal-overlay .upd-section-label { font-size: 12px; text-transform: uppercase; color: #a8b5a8;
  margin-bottom: 8px; letter-spacing: 0.5px; }
#upd-modal-overlay .upd-notes { background: rgba(75, 240, 0, 0.05); border: 1px solid rgba(75, 240, 0, 0.15);
  border-radius: 8px; padding: 14px; font-size: 13px; color: #c5d5c5; line-height: 1.6; max-height: 200px;
  overflow-y: auto; white-space: pre-line; word-wrap: break-word; }
#upd-modal-overlay .upd-size-row { margin-top: 14px; font-size: 13px; color: #a8b5a8; }
#upd-modal-overlay .upd-size-row strong { color: #fff; font-weight: 600; }
#upd-modal-overlay .upd-progress { margin-top: 16px; display: none; }
#upd-modal-overlay .upd-progress-label { font-size: 13px; font-weight: 600; color: #4BF000; margin-bottom: 8px; }
#upd-modal-overlay .upd-bar { height: 8px; border-radius: 8px; background: rgba(255, 255, 255, 0.08); overflow: hidden; }
#upd-modal-overlay .upd-fill { height: 100%; width: 0%; background: #4BF000; border-radius: 8px;
  transition: width 0.3s ease; }
#upd-modal-overlay .upd-progress-text { margin-top: 6px; font-size: 12px; color: #a8b5a8; text-align: right; }
#upd-modal-overlay .upd-error { display: none; margin-top: 16px; background: rgba(255, 80, 80, 0.1);
  border: 1px solid rgba(255, 80, 80, 0.3); color: #ff9999; padding: 12px; border-radius: 8px; font-size: 13px; }
#upd-modal-overlay .upd-buttons { display: flex; justify-content: flex-end; gap: 10px; margin-top: 24px; }
#upd-modal-overlay .upd-btn { padding: 10px 20px; border-radius: 8px; font-weight: 700; font-size: 14px;
  cursor: pointer; font-family: inherit; display: inline-flex; align-items: center; gap: 6px; }
#upd-modal-overlay .upd-btn svg { width: 16px; height: 16px; }
#upd-modal-overlay .upd-btn-primary { background: #4BF000; color: #0a1a05; border: none; }
#upd-modal-overlay .upd-btn-primary:hover { background: #3DC400; }
#upd-modal-overlay .upd-btn-primary:disabled { opacity: 0.5; cursor: wait; }
#upd-modal-overlay .upd-btn-secondary { background: transparent; color: #a8b5a8;
  border: 1px solid rgba(75, 240, 0, 0.3); }
#upd-modal-overlay .upd-btn-secondary:hover { color: #fff; }
`;

  function shell() {
    return window.__SHELL__;
  }

  function errorText(e) {
    return e && e.message ? e.message : String(e);
  }

  function icon(shapes, strokeWidth) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', String(strokeWidth));
    svg.setAttribute('stroke-linecap', 'round');
    svg.setAttribute('stroke-linejoin', 'round');
    svg.setAttribute('aria-hidden', 'true');
    for (const [tag, attrs] of shapes) {
      const el = document.createElementNS(SVG_NS, tag);
      for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
      svg.appendChild(el);
    }
    return svg;
  }

  function el(tag, props, children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'text') node.textContent = v;
      else node.setAttribute(k, v);
    }
    for (const c of children || []) node.appendChild(c);
    return node;
  }

  function setInstallLabel(button) {
    button.replaceChildren(icon(CHECK_ICON, 3), document.createTextNode('Install Now'));
  }

  function ensurePopup() {
    if (!document.getElementById('upd-modal-styles')) {
      const style = el('style', { id: 'upd-modal-styles' });
      style.textContent = STYLES;
      document.head.appendChild(style);
    }
    let overlay = document.getElementById('upd-modal-overlay');
    if (overlay) return overlay;
    const install = el('button', { id: 'upd-btn-install', class: 'upd-btn upd-btn-primary', type: 'button' });
    setInstallLabel(install);
    overlay = el('div', { id: 'upd-modal-overlay', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'upd-title' }, [
      el('div', { class: 'upd-card' }, [
        el('div', { class: 'upd-header' }, [
          el('div', { class: 'upd-icon' }, [icon(DOWNLOAD_ICON, 2.5)]),
          el('div', {}, [
            el('h2', { id: 'upd-title', class: 'upd-title', text: 'Update Available!' }),
            el('p', { id: 'upd-version-text', class: 'upd-subtitle', text: 'Version \u2014 loading...' }),
          ]),
        ]),
        el('div', { class: 'upd-section-label', text: "What's new:" }),
        el('div', { id: 'upd-notes', class: 'upd-notes', text: 'Loading release notes...' }),
        el('div', { class: 'upd-size-row' }, [
          document.createTextNode('Download size: '),
          el('strong', { id: 'upd-size', text: '\u2014' }),
        ]),
        el('div', { id: 'upd-progress-wrap', class: 'upd-progress' }, [
          el('div', { id: 'upd-progress-label', class: 'upd-progress-label', text: 'Downloading...' }),
          el('div', { class: 'upd-bar' }, [el('div', { id: 'upd-progress-fill', class: 'upd-fill', style: 'width: 0%' })]),
          el('div', { id: 'upd-progress-text', class: 'upd-progress-text', text: '0%' }),
        ]),
        el('div', { id: 'upd-error', class: 'upd-error' }),
        el('div', { class: 'upd-buttons' }, [
          el('button', { id: 'upd-btn-later', class: 'upd-btn upd-btn-secondary', type: 'button', text: 'Later' }),
          install,
        ]),
      ]),
    ]);
    document.body.appendChild(overlay);
    return overlay;
  }

  const byId = (id) => document.getElementById(id);
  const mb = (bytes) => (bytes / 1024 / 1024).toFixed(1);

  function showPopup(update) {
    const overlay = ensurePopup();
    byId('upd-version-text').textContent = 'Version ' + update.version + ' is ready';
    // Plain text; the style block keeps its line breaks.
    byId('upd-notes').textContent = update.body ? String(update.body) : 'Bug fixes and improvements';
    byId('upd-size').textContent = update.contentLength
      ? (update.contentLength / 1048576).toFixed(1) + ' MB'
      : '~25 MB';
    overlay.classList.add('show');
    byId('upd-btn-later').onclick = () => {
      sessionStorage.setItem(DISMISS_KEY, '1');
      overlay.classList.remove('show');
    };
    byId('upd-btn-install').onclick = () => installUpdate(update);
  }

  async function installUpdate(update) {
    const later = byId('upd-btn-later');
    const install = byId('upd-btn-install');
    const label = byId('upd-progress-label');
    const fill = byId('upd-progress-fill');
    const text = byId('upd-progress-text');
    const errorBox = byId('upd-error');
    later.disabled = true;
    install.disabled = true;
    install.textContent = 'Downloading...';
    byId('upd-progress-wrap').style.display = 'block';
    errorBox.style.display = 'none';

    let received = 0;
    let total = update.contentLength || 0;
    const failed = (e) => {
      console.error('Update install failed:', e);
      errorBox.textContent = 'Update failed: ' + errorText(e);
      errorBox.style.display = 'block';
      later.disabled = false;
      install.disabled = false;
      install.textContent = 'Try Again';
      install.onclick = () => installUpdate(update);
    };
    try {
      await update.downloadAndInstall((event) => {
        switch (event.event) {
          case 'Started':
            if (event.data && event.data.contentLength) total = event.data.contentLength;
            label.textContent = 'Downloading update...';
            break;
          case 'Progress': {
            received += (event.data && event.data.chunkLength) || 0;
            if (total > 0) {
              const pct = Math.min(100, Math.round((received / total) * 100));
              fill.style.width = pct + '%';
              text.textContent = pct + '%  (' + mb(received) + ' MB / ' + mb(total) + ' MB)';
            }
            break;
          }
          case 'Finished':
            fill.style.width = '100%';
            text.textContent = 'Download complete';
            label.textContent = 'Installing... App will restart shortly.';
            break;
          default:
            break;
        }
      });
      label.textContent = 'Restarting app...';
      const proc = shell() && shell().process;
      if (proc && typeof proc.relaunch === 'function') {
        // A restart that fails has put the running version back: say so.
        setTimeout(() => Promise.resolve().then(() => proc.relaunch()).catch(failed), 1500);
      } else {
        label.textContent = 'Update installed! Please restart the app manually.';
      }
    } catch (e) {
      failed(e);
    }
  }

  async function checkForUpdate(showErrors = false) {
    if (!showErrors && sessionStorage.getItem(DISMISS_KEY) === '1') {
      console.log('[Updater] Dismissed this session \u2014 skipping');
      return { available: false, reason: 'dismissed' };
    }
    console.log('[Updater] Pre-flight internet check...');
    let online = false;
    try {
      const reply = await shell().core.invoke('check_internet');
      online = !!reply && reply.online === true;
    } catch (_) {
      online = false;
    }
    if (!online) {
      console.log('[Updater] Offline \u2014 skipping update check silently');
      const r = { available: false, reason: 'offline' };
      if (showErrors) r.message = 'No internet connection. Please check your network and try again.';
      return r;
    }
    const updater = shell() && shell().updater;
    if (!updater || typeof updater.check !== 'function') {
      console.warn('[Updater] Plugin not available');
      const r = { available: false, reason: 'plugin_missing' };
      if (showErrors) r.message = 'Updater plugin not available.';
      return r;
    }
    try {
      console.log('[Updater] Checking for updates...');
      const update = await updater.check();
      if (update && update.available) {
        console.log('[Updater] Update available: ' + update.version);
        showPopup(update);
        return { available: true, version: update.version };
      }
      console.log('[Updater] Up to date');
      return { available: false, reason: 'up_to_date' };
    } catch (e) {
      console.warn('[Updater] Check failed:', e);
      const r = { available: false, reason: 'error' };
      if (showErrors) r.message = 'Update check failed: ' + errorText(e);
      return r;
    }
  }

  window.CorvaneUpdater = {
    check: (showErrors) => checkForUpdate(showErrors === true),
  };

  function schedule() {
    setTimeout(() => checkForUpdate(), 3000);
  }

  if (shell() && document.readyState !== 'loading') {
    schedule();
  } else {
    document.addEventListener('DOMContentLoaded', () => {
      if (shell()) schedule();
      else setTimeout(schedule, 500);
    });
  }
})();
