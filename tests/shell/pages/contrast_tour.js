// Walks the real pages through their states for the contrast check (injected
// into every page by the test build). At each state it prints
// "SHOT {name, items}" with the boxes of every visible text and control, then
// waits for F9 from the test script, which has taken the window's picture by
// then. The step reached lives in local storage, as pages change on the way.
(async () => {
  const shell = window.__SHELL__;
  if (!shell || window.__contrastTour) return;
  window.__contrastTour = true;
  const invoke = shell.core.invoke;
  const $ = (id) => document.getElementById(id);
  const page = location.pathname.replace(/^\//, '');
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, fn, ms = 60000) => {
    for (const end = Date.now() + ms; Date.now() < end; await wait(100)) {
      const v = fn();
      if (v) return v;
    }
    throw new Error('timed out waiting for ' + what);
  };
  const shown = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const pdfs = JSON.parse(localStorage.getItem('tour_pdfs') || '[]');
  const who = { email: 'tess.contrast@example.org', password: 'long enough 7' };
  const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

  // ---- what is on the screen --------------------------------------------------
  const skip = (el) => el.closest('[aria-hidden="true"], :disabled, .disabled-multi, #icon-lib-container, script, style, template, option');
  const large = (cs) => {
    const size = parseFloat(cs.fontSize);
    return size >= 24 || (size >= 18.5 && Number(cs.fontWeight) >= 700);
  };
  const visibleRect = (r) => {
    const x0 = Math.max(0, r.left), y0 = Math.max(0, r.top);
    const x1 = Math.min(innerWidth, r.right), y1 = Math.min(innerHeight, r.bottom);
    return x1 - x0 >= 3 && y1 - y0 >= 6 ? [x0, y0, x1 - x0, y1 - y0].map(Math.round) : null;
  };
  // Only what is on top where it is drawn: not under a dialog or an overlay.
  const onTop = (el, r) => {
    const hit = document.elementFromPoint(r[0] + r[2] / 2, r[1] + r[3] / 2);
    return !!hit && (hit === el || el.contains(hit) || hit.contains(el));
  };
  const label = (el, text) => {
    const id = el.id ? '#' + el.id : '';
    const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
    return `${el.tagName.toLowerCase()}${id}${cls} "${text.trim().replace(/\s+/g, ' ').slice(0, 40)}"`;
  };
  const measureText = (() => {
    const ctx = document.createElement('canvas').getContext('2d');
    return (cs, text) => {
      ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      return ctx.measureText(text).width;
    };
  })();

  function collect() {
    // Hit tests look through nothing: labels that let clicks pass count too.
    const all = document.createElement('style');
    all.textContent = '* { pointer-events: auto !important; }';
    document.head.appendChild(all);
    const items = [];
    const byElement = new Map();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!el || !node.nodeValue.trim() || skip(el)) continue;
      // Emoji and symbol glyphs draw in their own colours.
      if (!/[A-Za-z0-9]/.test(node.nodeValue)) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility !== 'visible' || Number(cs.opacity) === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        const v = visibleRect(r);
        if (!v || !onTop(el, v)) continue;
        let item = byElement.get(el);
        if (!item) {
          item = { kind: 'text', name: label(el, el.textContent), large: large(cs), rects: [] };
          byElement.set(el, item);
          items.push(item);
        }
        item.rects.push(v);
      }
    }
    // Text in fields (their value, or the placeholder), and the fields' edges.
    for (const el of document.querySelectorAll('input, select, textarea')) {
      if (!shown(el) || skip(el)) continue;
      const type = (el.type || '').toLowerCase();
      if (['hidden', 'file', 'radio'].includes(type) && !(type === 'radio' && getComputedStyle(el).opacity !== '0')) continue;
      const box = el.getBoundingClientRect();
      const outer = visibleRect(box);
      if (!outer || !onTop(el, outer)) continue;
      const cs = getComputedStyle(el);
      if (Number(cs.opacity) === 0) continue;
      items.push({ kind: 'edge', name: label(el, el.id || el.name || type), rects: [outer] });
      if (type === 'checkbox' || type === 'radio') continue;
      let text = el.tagName === 'SELECT' ? (el.selectedOptions[0] ? el.selectedOptions[0].textContent : '') : el.value;
      if (type === 'password' && text) text = '•'.repeat(text.length);
      if (!text && el.placeholder) text = el.placeholder;
      if (!text || !/[A-Za-z0-9•]/.test(text)) continue;
      const px = (p) => parseFloat(cs[p]) || 0;
      const left = box.left + px('borderLeftWidth') + px('paddingLeft');
      const width = Math.min(measureText(cs, text) + 2, box.right - px('borderRightWidth') - px('paddingRight') - left);
      const size = parseFloat(cs.fontSize);
      const top = box.top + box.height / 2 - size * 0.65;
      const inner = visibleRect({ left, top, right: left + width, bottom: top + size * 1.3 });
      if (inner) items.push({ kind: 'text', name: label(el, text), large: large(cs), rects: [inner] });
    }
    all.remove();
    return items;
  }

  // Reports a state once its layout holds still, waits for the picture, and
  // says whether the page still matched it (else the state is taken again:
  // a batch moves on by itself).
  async function shot(name) {
    await document.fonts.ready;
    for (;;) {
      await wait(400);  // transitions of the state just set
      let items = JSON.stringify(collect());
      for (;;) {
        await wait(500);
        const again = JSON.stringify(collect());
        if (again === items) break;
        items = again;
      }
      const n = Number(localStorage.getItem('tour_shots') || 0) + 1;
      localStorage.setItem('tour_shots', String(n));
      const next = new Promise((resolve) => {
        const onKey = (e) => {
          if (e.key !== 'F9') return;
          e.preventDefault();
          e.stopPropagation();
          window.removeEventListener('keydown', onKey, true);
          resolve();
        };
        window.addEventListener('keydown', onKey, true);
      });
      console.log('SHOT ' + JSON.stringify({ n, name, items: JSON.parse(items) }));
      await next;
      const kept = JSON.stringify(collect()) === items;
      console.log(`${kept ? 'KEPT' : 'MOVED'} ${n}`);
      if (kept) return;
    }
  }

  // ---- the tour -----------------------------------------------------------------
  const step = localStorage.getItem('tour_step') || 'sign-in';
  const go = (next, href) => {
    localStorage.setItem('tour_step', next);
    location.href = href;
  };

  if (step === 'sign-in' && page === 'login.html') {
    await until('the sign-in form', () => shown($('email')));
    await shot('sign-in');
    // A wrong password shows the error line.
    $('email').value = 'nobody@example.org';
    $('password').value = 'not the password';
    $('login-form').requestSubmit();
    await until('the error', () => $('login-error').classList.contains('show') && shown($('login-error')), 15000);
    await shot('sign-in-error');
    go('register', 'register.html');
    return;
  }
  if (step === 'register' && page === 'register.html') {
    await until('the registration form', () => shown(document.querySelector('form')));
    await shot('registration');
    // Run 2 finds the user from run 1.
    await invoke('register_user', { payload: { full_name: 'Tess Contrast', ...who } }).catch(() => {});
    const login = await invoke('login_user', { payload: who });
    await invoke('save_user_settings', { payload: { user_id: login.user_id, settings: {
      download_location_mode: 'ask', default_download_folder: null, default_signature_image: png, show_verified_badge: true } } });
    localStorage.setItem('session_token', login.token);
    localStorage.setItem('user_id', String(login.user_id));
    localStorage.setItem('user_name', 'Tess Contrast');
    localStorage.setItem('remembered_email', who.email);
    go('dashboard', 'dashboard.html');
    return;
  }
  if (step === 'dashboard' && page === 'dashboard.html') {
    await until('the dashboard', () => $('user-email') && $('user-email').textContent !== '');
    await shot('dashboard');
    $('logout-btn').click();
    const dialog = await until('the confirm', () => document.querySelector('.tazu-dlg'));
    await shot('dialog');
    dialog.querySelector('.tazu-dlg-btn-cancel').click();
    await until('the confirm to close', () => !document.querySelector('.tazu-dlg'));
    window.CorvaneLock.lock();
    await until('the lock screen', () => shown(document.querySelector('.lock-overlay')));
    await shot('lock');
    window.CorvaneLock.unlock();
    go('quick-sign', 'quick-sign.html');
    return;
  }
  const radio = (name, value) => document.querySelector(`input[name="${name}"][value="${value}"]`).click();
  const modalOpen = () => shown($('sign-result-modal'));
  const drop = async (paths) => {
    const files = [];
    for (const path of paths) {
      const reply = await invoke('read_file_as_base64', { filePath: path });
      const bytes = Uint8Array.from(atob(reply.base64), (c) => c.charCodeAt(0));
      files.push(new File([bytes], path.split('/').pop(), { type: 'application/pdf' }));
    }
    const data = new DataTransfer();
    for (const f of files) data.items.add(f);
    $('dropzone').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  };
  if (step === 'quick-sign' && page === 'quick-sign.html') {
    await until('the settings image', () => $('image-preview') && $('image-preview').src.startsWith('data:'));
    await shot('quick-sign-empty');

    await drop([pdfs[0]]);
    await until('the rendered pages', () => document.querySelector('.qs-page-wrap canvas'));
    $('doc-title').value = 'Contrast Check';
    await shot('quick-sign-pdf');

    radio('pos-mode', 'text');
    $('anchor-text').value = 'Introduction';
    await until('the text placement fields', () => shown($('text-mode-wrap')));
    $('text-mode-wrap').scrollIntoView({ block: 'center' });
    await shot('text-placement');

    radio('sign-method', 'dsc');
    radio('pos-mode', 'custom');
    await until('the signer choice on the boxes', () => document.querySelector('.qs-sig-box .qs-sig-cert'));
    document.querySelector('.qs-sig-box').scrollIntoView({ block: 'center' });
    $('dsc-fields').scrollIntoView({ block: 'start' });
    await shot('boxes');

    radio('sign-method', 'image');
    radio('pos-mode', 'same');
    $('sign-btn').click();
    await until('the result', modalOpen, 120000);
    await shot('result');
    $('modal-close-btn').click();
    await until('the result to close', () => !modalOpen());

    // Signed for a user that is gone: the document has no History row, and
    // the result warns of it.
    const user = localStorage.getItem('user_id');
    localStorage.setItem('user_id', '2147483000');
    $('sign-btn').click();
    await until('the result without its History row', () => modalOpen() && shown($('modal-notice')), 120000);
    localStorage.setItem('user_id', user);
    await shot('result-not-recorded');
    $('modal-close-btn').click();
    await until('the result to close', () => !modalOpen());

    go('batch', 'quick-sign.html');
    return;
  }
  if (step === 'batch' && page === 'quick-sign.html') {
    await until('the settings image', () => $('image-preview') && $('image-preview').src.startsWith('data:'));
    await drop(pdfs);
    await until('the file list', () => document.querySelectorAll('#file-list-items > *').length === pdfs.length);
    $('file-list-panel').scrollIntoView({ block: 'center' });
    await shot('batch-files');

    radio('sign-method', 'dsc');
    $('sign-btn').click();
    const panel = await until('the progress', () => shown($('batch-progress')) && $('batch-progress'));
    panel.scrollIntoView({ block: 'center' });
    await shot('batch-progress');
    await until('the batch summary', modalOpen, 180000);
    await shot('batch-summary');
    $('modal-close-btn').click();
    go('history', 'history.html');
    return;
  }
  if (step === 'history' && page === 'history.html') {
    const box = await until('the rows', () => document.querySelector('.hist-row[data-doc-id] .row-checkbox'));
    box.click();
    await until('the selection bar', () => shown($('selection-bar')));
    await shot('history-selection');
    go('settings', 'settings.html');
    return;
  }
  if (step === 'settings' && page === 'settings.html') {
    await until('the settings', () => document.querySelector('.st-radio-opt.active'));
    await shot('settings');
    window.scrollTo(0, document.body.scrollHeight);
    await shot('settings-end');
    localStorage.setItem('tour_step', 'done');
    console.log('TOUR DONE');
  }
})().catch((e) => console.log('TOUR FAILED ' + e));
