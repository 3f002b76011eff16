// The opener's namespace, and its link handling: a link meant for a new
// window, or clicked with Ctrl or Shift, opens in the system's handler when it
// is http, https, mailto or tel. Alt and Meta clicks stay with the page.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || Object.isFrozen(shell)) return;
  const invoke = shell.core.invoke;
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

  const opener = Object.freeze({
    openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }),
    openPath: (path) => invoke('plugin:opener|open_path', { path: String(path) }),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }),
  });
  shell.opener = opener;

  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.altKey || e.metaKey) return;
    const start = e.composedPath ? e.composedPath()[0] : e.target;
    const link = start instanceof Element ? start.closest('a[href]') : null;
    if (!link) return;
    const newWindow = e.button === 0 && link.target === '_blank';
    if (!newWindow && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (!SCHEMES.includes(url.protocol)) return;
    e.preventDefault();
    opener.openUrl(url.href).catch((err) => console.error(err));
  });
})();
