// In-app replacements for alert, confirm and prompt. Each returns a promise,
// so callers must await it: the promise object itself is always truthy.
(function () {
  'use strict';
  if (window._tazuDialogReady) return;
  window._tazuDialogReady = true;

  var TITLE = 'Corvane Sealdesk';
  var STYLE_ID = 'tazu-dialog-styles';
  var CSS = [
    '@keyframes tazuDlgFade { from { opacity: 0; } to { opacity: 1; } }',
    '.tazu-dlg-overlay { position: fixed; inset: 0; z-index: 2147483647; display: flex;',
    '  align-items: center; justify-content: center; padding: 20px; background: rgba(0, 0, 0, 0.5);',
    "  font-family: 'Segoe UI', -apple-system, sans-serif; animation: tazuDlgFade 0.15s ease; }",
    '.tazu-dlg { background: #ffffff; color: #202020; border-radius: 8px; min-width: 340px;',
    '  max-width: 500px; box-shadow: 0 12px 40px rgba(0, 0, 0, 0.3); overflow: hidden; text-align: left; }',
    '.tazu-dlg-title { background: #f3f3f3; padding: 10px 16px; font-size: 13px; font-weight: 600;',
    '  color: #333; border-bottom: 1px solid #e5e5e5; }',
    '.tazu-dlg-body { padding: 20px 20px 16px; font-size: 14px; line-height: 1.5; color: #222;',
    '  max-height: 300px; overflow-y: auto; white-space: pre-wrap; overflow-wrap: anywhere; }',
    '.tazu-dlg-input { display: block; width: calc(100% - 40px); margin: 0 20px 12px; padding: 8px 10px;',
    '  border: 1px solid #ccc; border-radius: 4px; font-size: 14px; font-family: inherit; color: #202020;',
    '  background: #ffffff; outline: none; box-sizing: border-box; }',
    '.tazu-dlg-input:focus { border-color: #4BF000; box-shadow: 0 0 0 2px rgba(75, 240, 0, 0.15); }',
    '.tazu-dlg-actions { display: flex; justify-content: flex-end; gap: 8px; padding: 12px 16px;',
    '  background: #fafafa; border-top: 1px solid #e5e5e5; }',
    '.tazu-dlg-btn { min-width: 76px; padding: 6px 20px; border-radius: 4px; font-size: 13px;',
    '  font-weight: 500; font-family: inherit; cursor: pointer; border: 1px solid; }',
    '.tazu-dlg-btn-ok { background: #4BF000; color: #0a1a05; border-color: #3DC400; }',
    '.tazu-dlg-btn-ok:hover { background: #3DC400; }',
    '.tazu-dlg-btn-cancel { background: #ffffff; color: #333; border-color: #ccc; }',
    '.tazu-dlg-btn-cancel:hover { background: #f0f0f0; }',
    '.tazu-dlg-btn:focus-visible { outline: 2px solid #3DC400; outline-offset: 2px; }',
    '.tazu-dlg:focus { outline: none; }'
  ].join('\n');

  function ensureStyles() {
    if (document.getElementById(STYLE_ID)) return;
    var style = document.createElement('style');
    style.id = STYLE_ID;
    style.textContent = CSS;
    (document.head || document.documentElement).appendChild(style);
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function asText(value) {
    return value === undefined ? '' : String(value);
  }

  // Open dialogs, the newest last. While any is open the page behind takes no
  // focus: Tab cycles inside the newest dialog, and focus that lands anywhere
  // else is taken back. The overlay already covers the page for the pointer.
  var openDialogs = [];

  function topDialog() {
    return openDialogs.length ? openDialogs[openDialogs.length - 1] : null;
  }

  function insideAnyDialog(node) {
    for (var i = 0; i < openDialogs.length; i++) {
      if (openDialogs[i].overlay.contains(node)) return true;
    }
    return false;
  }

  document.addEventListener('focusin', function (event) {
    var top = topDialog();
    if (top && !insideAnyDialog(event.target)) top.focusDefault();
  }, true);

  document.addEventListener('keydown', function (event) {
    var top = topDialog();
    if (!top || event.key !== 'Tab') return;
    event.preventDefault();
    var stops = top.stops();
    var at = stops.indexOf(document.activeElement);
    var next = at < 0 ? 0 : (at + (event.shiftKey ? stops.length - 1 : 1)) % stops.length;
    stops[next].focus();
  }, true);

  function createDialog(message, options) {
    var opts = options || {};
    return new Promise(function (resolve) {
      ensureStyles();

      var overlay = el('div', 'tazu-dlg-overlay');
      var box = el('div', 'tazu-dlg');
      box.setAttribute('role', opts.showCancel ? 'alertdialog' : 'dialog');
      box.setAttribute('aria-modal', 'true');
      var title = el('div', 'tazu-dlg-title', TITLE);
      var body = el('div', 'tazu-dlg-body', asText(message));
      box.appendChild(title);
      box.appendChild(body);

      var input = null;
      if (opts.showInput) {
        input = el('input', 'tazu-dlg-input');
        input.type = 'text';
        input.id = 'tazu-dlg-input';
        input.value = opts.defaultValue === undefined || opts.defaultValue === null
          ? '' : String(opts.defaultValue);
        box.appendChild(input);
      }

      var actions = el('div', 'tazu-dlg-actions');
      var cancel = null;
      if (opts.showCancel) {
        cancel = el('button', 'tazu-dlg-btn tazu-dlg-btn-cancel', 'Cancel');
        cancel.type = 'button';
        cancel.id = 'tazu-dlg-cancel';
        cancel.addEventListener('click', function () { close(input ? null : false); });
        actions.appendChild(cancel);
      }
      var ok = el('button', 'tazu-dlg-btn tazu-dlg-btn-ok', 'OK');
      ok.type = 'button';
      ok.id = 'tazu-dlg-ok';
      ok.addEventListener('click', function () { close(input ? input.value : true); });
      actions.appendChild(ok);
      box.appendChild(actions);
      overlay.appendChild(box);

      // A press on the overlay outside the box must not move the focus behind it.
      overlay.addEventListener('mousedown', function (event) {
        if (!box.contains(event.target)) event.preventDefault();
      });
      // The box holds the focus until OK or the input takes it, so no key
      // reaches the control that opened the dialog in between.
      box.tabIndex = -1;

      var entry = {
        overlay: overlay,
        stops: function () {
          var list = [];
          if (input) list.push(input);
          if (cancel) list.push(cancel);
          list.push(ok);
          return list;
        },
        focusDefault: function () { (input || ok).focus(); }
      };
      var opener = document.activeElement;

      var closed = false;
      function close(result) {
        if (closed) return;
        closed = true;
        document.removeEventListener('keydown', onKey);
        var index = openDialogs.indexOf(entry);
        if (index >= 0) openDialogs.splice(index, 1);
        var hadFocus = overlay.contains(document.activeElement);
        if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
        // Back to where the user was, unless another dialog is still up.
        if (hadFocus && !openDialogs.length && opener && opener.isConnected && opener.focus) opener.focus();
        resolve(result);
      }

      function onKey(event) {
        if (event.key === 'Escape') {
          event.preventDefault();
          close(input ? null : (opts.showCancel ? false : true));
        } else if (event.key === 'Enter') {
          if (input) {
            if (document.activeElement !== input) return;
            event.preventDefault();
            close(input.value);
          } else {
            event.preventDefault();
            close(true);
          }
        }
      }

      document.body.appendChild(overlay);
      openDialogs.push(entry);
      box.focus();
      document.addEventListener('keydown', onKey);
      setTimeout(function () {
        if (closed) return;
        if (input) { input.focus(); input.select(); } else { ok.focus(); }
      }, 50);
    });
  }

  window.alert = function (message) {
    return createDialog(message, { showCancel: false, showInput: false });
  };
  window.confirm = function (message) {
    return createDialog(message, { showCancel: true, showInput: false });
  };
  window.prompt = function (message, defaultValue) {
    return createDialog(message, { showCancel: true, showInput: true, defaultValue: defaultValue });
  };
})();
