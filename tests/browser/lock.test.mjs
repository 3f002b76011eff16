// The lock screen: kept across reloads, opened only by the password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { openApp, sql, dialogShown } from './harness.mjs';

const sha256 = (text) => createHash('sha256').update(text).digest('hex');
const overlayShown = (page) => page.locator('#lock-overlay').isVisible();

test('a lock survives reloads and page changes and opens only with the right password', async (t) => {
  const app = await openApp(t);
  const { page, url, host } = app;
  const reg = await host.invoke('register_user', {
    payload: { full_name: 'Jon Sample', email: 'jon.sample@example.com', password: 'long enough 1' },
  });
  await page.goto(url('login.html'));
  await page.fill('#email', 'Jon.Sample@example.com');
  await page.fill('#password', 'long enough 1');
  await page.click('#login-submit');
  await page.waitForURL(/\/dashboard\.html$/);
  const before = await app.storage();

  await page.click('#lock-btn-nav');
  await page.locator('#lock-overlay').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#lock-username'), 'Jon Sample');
  assert.equal((await app.storage()).app_locked, '1');

  for (const reopen of [() => page.reload(), () => page.goto(url('dashboard.html'))]) {
    await reopen();
    assert.equal(await overlayShown(page), true);
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'lock-password');
  }

  // The page beneath cannot take the keyboard focus while locked.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => !!document.activeElement.closest('#lock-overlay')), true);

  await page.fill('#lock-password', 'wrong password');
  await page.click('#lock-btn');
  await page.locator('#lock-error').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#lock-error'), 'Invalid email or password');
  assert.equal(await page.inputValue('#lock-password'), '');
  assert.equal(await page.textContent('#lock-btn'), 'Unlock');
  assert.equal(await page.locator('#lock-btn').isEnabled(), true);
  assert.equal(await overlayShown(page), true);
  assert.equal((await app.storage()).app_locked, '1');

  await page.fill('#lock-password', 'long enough 1');
  await page.click('#lock-btn');
  await page.locator('#lock-overlay').waitFor({ state: 'hidden' });
  const after = await app.storage();
  assert.equal(after.app_locked, undefined);
  assert.equal(after.user_id, String(reg.user_id));
  assert.notEqual(after.session_token, before.session_token);
  // Unlocking is a sign-in: register, sign-in and unlock each made a session.
  const tokens = sql(host.dbPath, `SELECT token FROM sessions WHERE user_id = ${reg.user_id}`).map((r) => r.token);
  assert.equal(tokens.length, 3);
  assert.ok(tokens.includes(sha256(after.session_token)));
  // The lock came with the page load: focus goes to the page's first control.
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el === document.body ? 'body' : el.closest('#lock-overlay') ? 'lock card' : el.id || el.className;
  });
  assert.equal(await focused(), 'theme-toggle-btn');
  // Locked from the keyboard: focus goes back where it was.
  await page.focus('#about-link');
  await page.keyboard.press('Control+l');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'lock-password');
  await page.keyboard.type('long enough 1');
  await page.keyboard.press('Enter');
  await page.locator('#lock-overlay').waitFor({ state: 'hidden' });
  assert.equal(await focused(), 'about-link');

  // A second lock reuses the one overlay.
  await page.click('#lock-btn-nav');
  await page.locator('#lock-overlay').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#lock-overlay').count(), 1);
  await page.reload();
  assert.equal(await overlayShown(page), true);
});

test('lock without a remembered e-mail, a dialog above the lock, and a stale lock without a session', async (t) => {
  const app = await openApp(t);
  const { page, url } = app;
  // As after a registration: session keys but no remembered e-mail.
  await app.seedStorage({ session_token: 'tok', user_id: '7', user_name: 'Sam Example', app_locked: '1' });
  await page.goto(url('dashboard.html'));
  assert.equal(await overlayShown(page), true);
  await page.fill('#lock-password', 'anything at all');
  await page.click('#lock-btn');
  await page.locator('#lock-error').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#lock-error'), 'Session data missing. Please log out and log in again.');

  // A dialog opened while locked is on top and answers clicks.
  const answer = page.evaluate(() => window.alert('Still here'));
  await dialogShown(page);
  const topmost = await page.evaluate(() => {
    const r = document.getElementById('tazu-dlg-ok').getBoundingClientRect();
    return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).id;
  });
  assert.equal(topmost, 'tazu-dlg-ok');
  await page.click('#tazu-dlg-ok');
  assert.equal(await answer, true);

  // A lock flag without a session token is dropped and the guard sends the visitor to sign in.
  await app.seedStorage({ app_locked: '1', user_id: '7' });
  await page.goto(url('dashboard.html'));
  await page.waitForURL(/\/login\.html$/);
  assert.deepEqual(await app.storage(), { user_id: '7' });
});

test('unlock signs in with the session\'s own e-mail, never another account\'s', async (t) => {
  const app = await openApp(t);
  const { page, url, host } = app;
  // Two accounts with one password: signing in with the wrong address succeeds too.
  const password = 'shared secret 1';
  const users = {};
  for (const [key, email] of [['anna', 'anna@example.com'], ['ben', 'ben@example.com']]) {
    users[key] = { email, ...(await host.invoke('register_user', { payload: { full_name: key, email, password } })) };
  }
  const lockAndType = async (typed) => {
    await page.click('#lock-btn-nav');
    await page.locator('#lock-overlay').waitFor({ state: 'visible' });
    await page.fill('#lock-password', typed);
    await page.click('#lock-btn');
  };

  // Registration, lock, unlock with the new password: back on the page, as
  // the new user, while an earlier user's address stays remembered.
  await app.seedStorage({ remembered_email: users.ben.email });
  await page.goto(url('register.html'));
  await page.fill('#full-name', 'Cleo New');
  await page.fill('#reg-email', 'Cleo@Example.com');
  await page.fill('#reg-password', password);
  await page.fill('#confirm-password', password);
  await page.check('#agree-terms');
  await page.click('#register-submit');
  await page.waitForURL(/\/dashboard\.html$/);
  const registered = await app.storage();
  assert.equal(registered.user_email, 'Cleo@Example.com');
  await lockAndType(password);
  await page.locator('#lock-overlay').waitFor({ state: 'hidden' });
  const unlocked = await app.storage();
  assert.equal(unlocked.user_id, registered.user_id);
  assert.notEqual(unlocked.session_token, registered.session_token);
  assert.equal(unlocked.remembered_email, users.ben.email);
  assert.equal(unlocked.app_locked, undefined);
  assert.match(page.url(), /\/dashboard\.html$/);

  // Sessions kept before the address was stored with them.
  const sessionOf = async (user) => {
    const r = await host.invoke('login_user', { payload: { email: user.email, password } });
    return { session_token: r.token, user_id: String(r.user_id), user_name: r.full_name };
  };
  // [case, storage besides the session, unlocks, user_email afterwards]
  const cases = [
    ['remembered address is the session\'s own', { remembered_email: users.anna.email }, true, users.anna.email],
    ['remembered address is another account\'s', { remembered_email: users.ben.email }, false, undefined],
    ['own address kept, another remembered', { user_email: users.anna.email, remembered_email: users.ben.email }, true,
      users.anna.email],
    ['no address at all', {}, false, undefined],
  ];
  for (const [label, extra, unlocks, email] of cases) {
    const session = await sessionOf(users.anna);
    await app.seedStorage({ ...session, ...extra });
    await page.goto(url('dashboard.html'));
    await lockAndType(password);
    if (unlocks) {
      await page.locator('#lock-overlay').waitFor({ state: 'hidden' });
      const after = await app.storage();
      assert.equal(after.user_id, session.user_id, label);
      assert.notEqual(after.session_token, session.session_token, label);
      assert.equal(await page.locator('#lock-signout').isVisible(), false, label);
    } else {
      await page.locator('#lock-error').waitFor({ state: 'visible' });
      assert.equal(await page.textContent('#lock-error'), 'Session data missing. Please log out and log in again.', label);
      const after = await app.storage();
      assert.equal(after.session_token, session.session_token, label);
      assert.equal(after.user_id, session.user_id, label);
      assert.equal(after.app_locked, '1', label);
      assert.equal(await page.locator('#lock-signout').isVisible(), true, label);
    }
    assert.equal((await app.storage()).user_email, email, label);
  }

  // The way out that the message names: signing out from the lock screen.
  await page.click('#lock-signout');
  await page.waitForURL(/\/login\.html$/);
  assert.deepEqual(await app.storage(), {});
});
