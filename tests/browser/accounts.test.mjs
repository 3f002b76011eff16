// Registration, sign-in and sign-out through the pages, against the real back end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { openApp, sql, dialogShown } from './harness.mjs';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const RFC3339_UTC = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/;
const sha256 = (text) => createHash('sha256').update(text).digest('hex');

async function fillRegistration(page, { name, email, password, confirm = password }) {
  await page.fill('#full-name', name);
  await page.fill('#reg-email', email);
  await page.fill('#reg-password', password);
  await page.fill('#confirm-password', confirm);
  await page.check('#agree-terms');
}

async function signIn(app, email, password) {
  const { page, url } = app;
  await page.goto(url('login.html'));
  if (await page.locator('#email').getAttribute('readonly') === null) await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('#login-submit');
  await page.waitForURL(/\/dashboard\.html$/);
}

test('registration stores the session keys, leaves the remembered e-mail alone and lands on the dashboard', async (t) => {
  const app = await openApp(t);
  const { page, url, host } = app;
  await app.seedStorage({ remembered_email: 'earlier@example.com' });

  await page.goto(url('register.html'));
  // Seven letters and a blank: eight characters, never trimmed.
  await fillRegistration(page, { name: '  Mira Testwell  ', email: 'Mira.Testwell@Example.COM', password: 'abcdefg ' });
  // The confirmation shows only briefly before the page moves on: watch for it
  // from before the click, and check it in the same look.
  const confirmed = page.waitForFunction(() => {
    const b = document.getElementById('register-submit');
    return b && b.textContent === '✓ Account created!' && b.disabled;
  });
  await page.click('#register-submit');
  await confirmed;
  await page.waitForURL(/\/dashboard\.html$/);

  const stored = await app.storage();
  assert.match(stored.session_token, UUID_V4);
  assert.match(stored.user_id, /^\d+$/);
  assert.equal(stored.user_name, 'Mira Testwell');
  assert.equal(stored.remembered_email, 'earlier@example.com');
  assert.equal(stored.app_locked, undefined);
  assert.equal(await page.textContent('#user-name'), 'Mira Testwell');
  assert.match(await page.textContent('#greeting-text'), /, Mira!$/);

  const [user] = sql(host.dbPath, 'SELECT id, full_name, email, password_hash, last_login_at, is_active FROM users');
  assert.equal(String(user.id), stored.user_id);
  assert.equal(user.full_name, 'Mira Testwell');
  assert.equal(user.email, 'mira.testwell@example.com');
  assert.match(user.password_hash, /^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$/);
  assert.equal(user.last_login_at, null);
  assert.equal(user.is_active, 1);

  const sessions = sql(host.dbPath, `SELECT token, created_at, expires_at FROM sessions WHERE user_id = ${user.id}`);
  assert.equal(sessions.length, 1);
  // The table keeps only the token's digest; the page holds the token itself.
  assert.equal(sessions[0].token, sha256(stored.session_token));
  assert.match(sessions[0].created_at, RFC3339_UTC);

  // The untrimmed password is the one that signs in.
  const reply = await host.invoke('login_user', { payload: { email: 'mira.testwell@example.com', password: 'abcdefg' } });
  assert.equal(reply.success, false);
});

test('registration form shows its own checks and the back end refusal, then lets the user retry', async (t) => {
  const app = await openApp(t);
  const { page, url, host } = app;
  await host.invoke('register_user', {
    payload: { full_name: 'Jon Sample', email: 'jon.sample@example.com', password: 'long enough 1' },
  });

  const cases = [
    { name: 'blank full name', form: { name: '   ', email: 'new@example.com', password: 'password1' },
      error: 'Please fill in all fields' },
    { name: 'confirmation differs', form: { name: 'New User', email: 'new@example.com', password: 'password1', confirm: 'password2' },
      error: 'Passwords do not match' },
    { name: 'e-mail taken in another case', form: { name: 'Other', email: 'JON.SAMPLE@example.com', password: 'password1' },
      error: 'This email is already registered. Please sign in instead.' },
  ];
  for (const c of cases) {
    await page.goto(url('register.html'));
    await fillRegistration(page, c.form);
    await page.click('#register-submit');
    await page.locator('#register-error').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#register-error'), c.error, c.name);
    assert.equal(await page.textContent('#register-submit'), 'Create Account', c.name);
    assert.equal(await page.locator('#register-submit').isEnabled(), true, c.name);
    assert.equal(await page.inputValue('#reg-email'), c.form.email, c.name);
    assert.match(page.url(), /\/register\.html$/, c.name);
    // Typing hides the error box again.
    await page.locator('#full-name').press('End');
    await page.keyboard.type('x');
    assert.equal(await page.locator('#register-error').isVisible(), false, c.name);
  }
  assert.deepEqual(sql(host.dbPath, 'SELECT count(*) AS n FROM users'), [{ n: 1 }]);
  assert.equal((await app.storage()).session_token, undefined);
});

test('sign-in with the e-mail in another letter case keeps the typed spelling as the remembered e-mail', async (t) => {
  const app = await openApp(t);
  const { page, url, host } = app;
  const reg = await host.invoke('register_user', {
    payload: { full_name: 'Jon Sample', email: 'jon.sample@example.com', password: 'long enough 1' },
  });

  await page.goto(url('login.html'));
  await page.fill('#email', '  JON.Sample@Example.com  ');
  await page.fill('#password', 'wrong password');
  await page.click('#login-submit');
  await page.locator('#login-error').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#login-error'), 'Invalid email or password');
  assert.equal(await page.textContent('#login-submit'), 'Sign In');
  assert.equal(await page.locator('#login-submit').isEnabled(), true);

  await page.fill('#password', 'long enough 1');
  assert.equal(await page.locator('#login-error').isVisible(), false);
  // The welcome label shows only until the dashboard opens: the page reports each
  // label, so a busy machine that looks late still sees it.
  const labels = [];
  page.on('console', (m) => { if (m.text().startsWith('submit label: ')) labels.push(m.text().slice(14)); });
  await page.evaluate(() => {
    const button = document.getElementById('login-submit');
    new MutationObserver(() => console.log('submit label: ' + button.textContent))
      .observe(button, { childList: true, subtree: true, characterData: true });
  });
  await page.click('#login-submit');
  await page.waitForURL(/\/dashboard\.html$/);
  assert.ok(labels.includes('✓ Welcome back!'), `labels shown: ${JSON.stringify(labels)}`);

  const stored = await app.storage();
  assert.equal(stored.remembered_email, 'JON.Sample@Example.com');
  assert.equal(stored.user_id, String(reg.user_id));
  assert.equal(stored.user_name, 'Jon Sample');
  assert.match(stored.session_token, UUID_V4);
  assert.notEqual(stored.session_token, reg.token);

  const [user] = sql(host.dbPath, `SELECT last_login_at FROM users WHERE id = ${reg.user_id}`);
  assert.match(user.last_login_at, RFC3339_UTC);
  const tokens = sql(host.dbPath, `SELECT token FROM sessions WHERE user_id = ${reg.user_id}`).map((r) => r.token);
  assert.equal(tokens.length, 2);
  assert.ok(tokens.includes(sha256(stored.session_token)));
});

test('sign-out keeps the remembered e-mail and theme; "Change account" forgets the e-mail', async (t) => {
  const app = await openApp(t);
  const { page, url, host } = app;
  await host.invoke('register_user', {
    payload: { full_name: 'Jon Sample', email: 'jon.sample@example.com', password: 'long enough 1' },
  });
  await app.seedStorage({ corvane_theme: 'light' });
  await signIn(app, 'Jon.Sample@example.com', 'long enough 1');

  // Cancel keeps everything.
  await page.click('#logout-btn');
  assert.equal((await dialogShown(page)).body, 'Sign out of Corvane Sealdesk?');
  await page.click('#tazu-dlg-cancel');
  assert.match(page.url(), /\/dashboard\.html$/);
  assert.ok((await app.storage()).session_token);

  await page.click('#logout-btn');
  await dialogShown(page);
  await page.click('#tazu-dlg-ok');
  // index.html goes straight on to the sign-in page.
  await page.waitForURL(/\/login\.html$/);
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'password');

  const stored = await app.storage();
  assert.deepEqual(stored, { remembered_email: 'Jon.Sample@example.com', corvane_theme: 'light' });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.inputValue('#email'), 'Jon.Sample@example.com');
  assert.notEqual(await page.getAttribute('#email', 'readonly'), null);
  assert.equal(await page.locator('#change-account-link').isVisible(), true);

  // "← Back" lands on the sign-in page again.
  await Promise.all([
    page.waitForEvent('framenavigated', (f) => f === page.mainFrame() && f.url().endsWith('/login.html')),
    page.click('.back-link'),
  ]);
  await page.locator('#change-account-link').waitFor({ state: 'visible' });

  const changeText = "Change to a different account?\n\nYou'll need to enter your email and password.";
  await page.click('#change-account-link');
  assert.equal((await dialogShown(page)).body, changeText);
  await page.click('#tazu-dlg-cancel');
  assert.equal((await app.storage()).remembered_email, 'Jon.Sample@example.com');
  assert.notEqual(await page.getAttribute('#email', 'readonly'), null);

  await page.click('#change-account-link');
  await dialogShown(page);
  await page.click('#tazu-dlg-ok');
  await page.locator('#change-account-link').waitFor({ state: 'hidden' });
  assert.equal((await app.storage()).remembered_email, undefined);
  assert.equal(await page.inputValue('#email'), '');
  assert.equal(await page.getAttribute('#email', 'readonly'), null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
});
