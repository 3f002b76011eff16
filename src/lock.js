// Lock screen of the application pages. The lock flag lives in local storage,
// so a lock follows the user across pages, reloads and restarts; unlocking is
// a full sign-in with the e-mail address of the session on screen.
(function () {
  'use strict';
  var shell = window.__SHELL__;
  var invoke = shell && shell.core ? shell.core.invoke : null;
  var SVG_NS = 'http://www.w3.org/2000/svg';

  var overlay = null;
  var passwordInput = null;
  var errorLine = null;
  var button = null;
  var signOutButton = null;
  var focusBefore = null;
  var SESSION_MISSING = 'Session data missing. Please log out and log in again.';

  var CSS = [
    '@keyframes lockCardIn { from { opacity: 0; transform: translateY(20px); } to { opacity: 1; transform: translateY(0); } }',
    '@keyframes lockSpin { to { transform: rotate(360deg); } }',
    '.lock-overlay { position: fixed; inset: 0; z-index: 999999; display: none; align-items: center;',
    '  justify-content: center; background: rgba(10, 15, 10, 0.98); -webkit-backdrop-filter: blur(12px);',
    "  backdrop-filter: blur(12px); font-family: 'Inter', -apple-system, sans-serif; }",
    '.lock-card { width: 90%; max-width: 380px; padding: 40px; text-align: center;',
    '  background: rgba(20, 40, 20, 0.6); border: 1px solid rgba(75, 240, 0, 0.3); border-radius: 16px;',
    '  box-shadow: 0 20px 60px rgba(75, 240, 0, 0.15); animation: lockCardIn 0.4s ease; }',
    '.lock-icon { width: 88px; height: 88px; margin: 0 auto 20px; display: flex; align-items: center;',
    '  justify-content: center; border-radius: 50%; background: rgba(75, 240, 0, 0.15);',
    '  border: 3px solid #4BF000; color: #4BF000; }',
    '.lock-icon svg { width: 48px; height: 48px; fill: none; stroke: currentColor; stroke-width: 2;',
    '  stroke-linecap: round; stroke-linejoin: round; }',
    '.lock-overlay .lock-title { font-size: 22px; font-weight: 800; color: #ffffff !important; margin: 0 0 6px; }',
    '.lock-username { font-size: 16px; font-weight: 600; color: #4BF000; margin-bottom: 24px;',
    '  overflow-wrap: anywhere; }',
    '.lock-form { display: flex; flex-direction: column; gap: 12px; }',
    '.lock-label { font-size: 13px; color: #a8b5a8; text-align: left; }',
    '.lock-overlay .lock-input { width: 100%; padding: 12px 14px; background: #0a1a0a !important;',
    '  border: 1px solid rgba(75, 240, 0, 0.3) !important; border-radius: 8px; color: #ffffff !important;',
    '  font-size: 14px; text-align: center; letter-spacing: 2px; outline: none;',
    '  transition: border-color 0.2s, box-shadow 0.2s; }',
    '.lock-overlay .lock-input:focus { border-color: #4BF000 !important; box-shadow: 0 0 0 3px rgba(75, 240, 0, 0.1); }',
    '.lock-error { display: none; padding: 10px; border-radius: 6px; font-size: 13px;',
    '  background: rgba(255, 107, 107, 0.1); border: 1px solid rgba(255, 107, 107, 0.3); color: #ff9999;',
    '  overflow-wrap: anywhere; }',
    '.lock-btn { display: flex; align-items: center; justify-content: center; padding: 12px 20px;',
    '  border: none; border-radius: 8px; background: #4BF000; color: #0a1a05; font-size: 15px;',
    '  font-weight: 700; font-family: inherit; cursor: pointer; transition: transform 0.2s, background 0.2s, box-shadow 0.2s; }',
    '.lock-btn:hover:not(:disabled) { transform: translateY(-1px); background: #3DC400;',
    '  box-shadow: 0 6px 18px rgba(75, 240, 0, 0.35); }',
    '.lock-btn:disabled { opacity: 0.5; cursor: wait; }',
    '.lock-signout { margin-top: 16px; padding: 4px 8px; border: none; background: none; color: #a8b5a8;',
    '  font-size: 13px; font-family: inherit; text-decoration: underline; cursor: pointer; }',
    '.lock-signout:hover { color: #ffffff; }',
    '.lock-spinner { width: 14px; height: 14px; margin-right: 8px; border-radius: 50%;',
    '  border: 2px solid rgba(10, 26, 5, 0.3); border-top-color: #0a1a05; animation: lockSpin 0.7s linear infinite; }'
  ].join('\n');

  function get(key) {
    try { return localStorage.getItem(key); } catch (e) { return null; }
  }
  function set(key, value) {
    try { localStorage.setItem(key, value); } catch (e) { /* storage off */ }
  }
  function remove(key) {
    try { localStorage.removeItem(key); } catch (e) { /* storage off */ }
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Drawn inline so the lock screen never waits for the icon sprite.
  function padlock() {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    var rect = document.createElementNS(SVG_NS, 'rect');
    rect.setAttribute('x', '3');
    rect.setAttribute('y', '11');
    rect.setAttribute('width', '18');
    rect.setAttribute('height', '11');
    rect.setAttribute('rx', '2');
    rect.setAttribute('ry', '2');
    var path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', 'M7 11V7a5 5 0 0 1 10 0v4');
    svg.appendChild(rect);
    svg.appendChild(path);
    return svg;
  }

  function addStyles() {
    if (document.getElementById('lock-styles')) return;
    var style = document.createElement('style');
    style.id = 'lock-styles';
    style.textContent = CSS;
    (document.head || document.documentElement).appendChild(style);
  }

  function setButtonIdle() {
    var text = el('span', null, 'Unlock');
    text.id = 'lock-btn-text';
    button.replaceChildren(text);
    button.disabled = false;
  }

  function setButtonBusy() {
    var text = el('span', null, 'Unlocking...');
    text.id = 'lock-btn-text';
    button.replaceChildren(el('span', 'lock-spinner'), text);
    button.disabled = true;
  }

  function showError(text) {
    errorLine.textContent = text;
    errorLine.style.display = 'block';
  }

  function buildOverlay() {
    var name = get('user_name');
    if (name === null) name = 'User';

    overlay = el('div', 'lock-overlay');
    overlay.id = 'lock-overlay';
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    overlay.setAttribute('aria-labelledby', 'lock-title');

    var card = el('div', 'lock-card');
    var icon = el('div', 'lock-icon');
    icon.appendChild(padlock());
    var title = el('h2', 'lock-title', 'Application Locked');
    title.id = 'lock-title';
    var user = el('div', 'lock-username', name);
    user.id = 'lock-username';

    var form = el('form', 'lock-form');
    form.id = 'lock-form';
    var label = el('label', 'lock-label', 'Enter password to unlock');
    label.htmlFor = 'lock-password';
    passwordInput = el('input', 'lock-input');
    passwordInput.type = 'password';
    passwordInput.id = 'lock-password';
    passwordInput.placeholder = 'Your password';
    passwordInput.autocomplete = 'current-password';
    passwordInput.required = true;
    errorLine = el('div', 'lock-error');
    errorLine.id = 'lock-error';
    errorLine.setAttribute('role', 'alert');
    button = el('button', 'lock-btn');
    button.type = 'submit';
    button.id = 'lock-btn';
    setButtonIdle();

    form.appendChild(label);
    form.appendChild(passwordInput);
    form.appendChild(errorLine);
    form.appendChild(button);
    card.appendChild(icon);
    card.appendChild(title);
    card.appendChild(user);
    card.appendChild(form);
    // Only offered when the unlock cannot work: the way out the error names.
    signOutButton = el('button', 'lock-signout', 'Sign out');
    signOutButton.type = 'button';
    signOutButton.id = 'lock-signout';
    signOutButton.hidden = true;
    signOutButton.addEventListener('click', signOut);
    card.appendChild(signOutButton);
    overlay.appendChild(card);

    addStyles();
    form.addEventListener('submit', onSubmit);
    document.body.appendChild(overlay);
  }

  function showSessionMissing() {
    showError(SESSION_MISSING);
    signOutButton.hidden = false;
  }

  function signOut() {
    ['session_token', 'user_id', 'user_name', 'user_email', 'app_locked'].forEach(remove);
    window.location.href = 'index.html';
  }

  async function onSubmit(event) {
    event.preventDefault();
    var password = passwordInput.value;
    // Sessions from before the address was kept with them fall back to the
    // remembered one; the user id check below keeps that to the same account.
    var email = get('user_email') || get('remembered_email');
    if (!password) { showError('Please enter your password'); return; }
    if (!email) { showSessionMissing(); return; }

    setButtonBusy();
    errorLine.style.display = 'none';
    try {
      var reply = await invoke('login_user', { payload: { email: email, password: password } });
      if (reply && reply.success && String(reply.user_id) !== get('user_id')) {
        // Another account's address: its session must not replace this one.
        showSessionMissing();
      } else if (reply && reply.success) {
        set('session_token', String(reply.token));
        set('user_id', String(reply.user_id));
        set('user_name', String(reply.full_name));
        set('user_email', email);
        remove('app_locked');
        hideLockScreen();
      } else {
        showError((reply && reply.message) || 'Invalid password');
      }
    } catch (err) {
      showError('Error: ' + (err && err.message ? err.message : err));
    }
    setButtonIdle();
    passwordInput.value = '';
    if (isShown()) passwordInput.focus();
  }

  function isShown() {
    return overlay !== null && overlay.style.display === 'flex';
  }

  // The page's controls stay under the overlay; keep keyboard focus on the lock
  // card while it is up (in-app dialogs above it may still take focus).
  document.addEventListener('focusin', function (event) {
    if (!isShown()) return;
    var target = event.target;
    if (overlay.contains(target)) return;
    if (target && target.closest && target.closest('.tazu-dlg-overlay')) return;
    passwordInput.focus();
  });

  // Tab and Shift+Tab cycle between the password field and the button.
  document.addEventListener('keydown', function (event) {
    if (event.key !== 'Tab' || !isShown()) return;
    if (document.querySelector('.tazu-dlg-overlay')) return;
    var first = passwordInput;
    var last = !signOutButton.hidden ? signOutButton : button.disabled ? passwordInput : button;
    var active = document.activeElement;
    if (event.shiftKey ? (active === first || !overlay.contains(active))
                       : (active === last || !overlay.contains(active))) {
      event.preventDefault();
      (event.shiftKey ? last : first).focus();
    }
  });

  // A control the keyboard can reach and the user can see, outside the lock card.
  function reachable(node) {
    if (!node || node === document.body || !node.isConnected || node.disabled || node.tabIndex < 0) return false;
    if (overlay && overlay.contains(node)) return false;
    if (node.closest('[inert], [aria-hidden="true"]')) return false;
    return node.getClientRects().length > 0 && getComputedStyle(node).visibility === 'visible';
  }

  // Focus goes back where it was before the lock, else to the page's first
  // control: left on the hidden card, Tab in the window's web view found
  // nothing visible to move to.
  function restoreFocus() {
    var target = focusBefore;
    focusBefore = null;
    if (reachable(target)) {
      target.focus();
      if (document.activeElement === target) return;
    }
    var controls = document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]');
    for (var i = 0; i < controls.length; i++) {
      if (!reachable(controls[i])) continue;
      controls[i].focus();
      if (document.activeElement === controls[i]) return;
    }
    if (document.activeElement && overlay && overlay.contains(document.activeElement)) document.activeElement.blur();
  }

  function showLockScreen() {
    if (!overlay) buildOverlay();
    if (!isShown()) {
      var active = document.activeElement;
      focusBefore = active && !overlay.contains(active) ? active : null;
    }
    set('app_locked', '1');
    overlay.style.display = 'flex';
    setTimeout(function () { if (isShown()) passwordInput.focus(); }, 100);
  }

  function hideLockScreen() {
    var wasShown = isShown();
    if (overlay) overlay.style.display = 'none';
    remove('app_locked');
    if (wasShown) restoreFocus();
  }

  window.CorvaneLock = {
    lock: showLockScreen,
    unlock: hideLockScreen,
    isLocked: function () { return get('app_locked') === '1'; }
  };

  function loadCheck() {
    var token = get('session_token');
    if (token && get('app_locked') === '1') {
      showLockScreen();
    } else if (!token) {
      remove('app_locked');
      remove('user_email');
    }
  }

  document.addEventListener('DOMContentLoaded', loadCheck);

  // A page that the web view restores from its back/forward cache runs no load
  // handlers, so the checks of a fresh load run here again: without a session
  // the page goes to sign-in, and a lock set meanwhile shows.
  window.addEventListener('pageshow', function (event) {
    if (!event.persisted) return;
    if (!get('session_token') || !get('user_id')) {
      window.location.replace('login.html');
      return;
    }
    loadCheck();
  });
})();
