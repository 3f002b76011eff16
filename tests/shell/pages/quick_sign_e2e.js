// Drives the real pages in the real window, run at the end of every page load
// (SEALDESK_TEST_SCRIPT of the test build). Phases live in local storage:
// sign-up, one document with its Download and Preview, then a batch of three.
// The test script drags the PDFs onto the window when a DROP line appears.
(async () => {
  const shell = window.__SHELL__;
  // The test build may inject this script more than once per page.
  if (!shell || window.__e2eDriving) return;
  window.__e2eDriving = true;
  const invoke = shell.core.invoke;
  const log = (m) => console.log('E2E ' + m);
  const $ = (id) => document.getElementById(id);
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, fn, ms = 60000) => {
    for (const end = Date.now() + ms; Date.now() < end; await wait(100)) {
      const v = fn();
      if (v) return v;
    }
    throw new Error('timed out waiting for ' + what);
  };
  const modalOpen = () => $('sign-result-modal') && getComputedStyle($('sign-result-modal')).display !== 'none';
  const toast = () => ($('quick-toast') && $('quick-toast').classList.contains('visible') ? $('quick-toast').textContent : '');
  const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

  const phase = localStorage.getItem('e2e_phase');
  if (!phase) {
    // The start page moves on to sign-in at once, and a page that is being
    // left gets no answers: the sign-up runs on the sign-in page.
    if (!location.pathname.endsWith('/login.html')) return;
    const who = { email: 'ella.window@example.com', password: 'long enough 1' };
    await invoke('register_user', { payload: { full_name: 'Ella Window', ...who } });
    const login = await invoke('login_user', { payload: who });
    await invoke('save_user_settings', { payload: { user_id: login.user_id, settings: {
      download_location_mode: 'ask', default_download_folder: null, default_signature_image: png, show_verified_badge: true } } });
    localStorage.setItem('session_token', login.token);
    localStorage.setItem('user_id', String(login.user_id));
    localStorage.setItem('user_name', 'Ella Window');
    localStorage.setItem('e2e_phase', 'single');
    location.href = 'quick-sign.html';
    return;
  }
  if (!location.pathname.endsWith('/quick-sign.html')) return;

  if (phase === 'single') {
    await until('the settings image', () => $('image-preview') && $('image-preview').src.startsWith('data:'));
    log('DROP 1');
    await until('the rendered pages', () => document.querySelector('.qs-page-wrap canvas'));
    $('doc-title').value = 'Window Spec';
    $('sign-btn').click();
    await until('the result modal', modalOpen, 120000);
    log('SIGNED ' + $('modal-subtitle').textContent);
    await wait(3000);  // screenshot
    // The first save dialog fails: the page downloads the file instead.
    $('modal-download-btn').click();
    await until('the download feedback', () => $('modal-download-btn').textContent.includes('Downloaded'));
    log('DOWNLOADED');
    await wait(2500);
    $('modal-download-btn').click();
    log('SAVED ' + await until('the saved toast', toast));
    await wait(3000);
    $('modal-preview-btn').click();
    await until('the modal to close', () => !modalOpen());
    log('PREVIEWED');
    localStorage.setItem('e2e_phase', 'batch');
    location.reload();
    return;
  }
  if (phase === 'batch') {
    await until('the settings image', () => $('image-preview') && $('image-preview').src.startsWith('data:'));
    log('DROP 3');
    await until('three files', () => document.querySelectorAll('#file-list-items > *').length === 3);
    document.querySelector('input[name="sign-method"][value="dsc"]').click();
    $('sign-btn').click();
    await until('the batch summary', modalOpen, 180000);
    log('BATCH ' + $('modal-subtitle').textContent);
    await wait(3000);  // screenshot
    $('modal-download-btn').click();
    log('ZIP ' + await until('the saved toast', toast));
    localStorage.setItem('e2e_phase', 'done');
    log('DONE');
  }
})().catch((e) => console.log('E2E FAILED ' + e));
