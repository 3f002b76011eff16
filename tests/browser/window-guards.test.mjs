// What the shared scripts guard on every page: an open dialog keeps the
// keyboard, and a page restored by Back after sign-out goes to sign-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, dialogShown } from './harness.mjs';

async function signIn(app) {
  const { page, url, host } = app;
  await host.invoke('register_user', {
    payload: { full_name: 'Eve Sample', email: 'eve.sample@example.com', password: 'long enough 2' },
  });
  await page.goto(url('login.html'));
  await page.fill('#email', 'eve.sample@example.com');
  await page.fill('#password', 'long enough 2');
  await page.click('#login-submit');
  await page.waitForURL(/\/dashboard\.html$/);
}

const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

test('an open confirm keeps Tab on its buttons, takes focus back, and returns it on close', async (t) => {
  const app = await openApp(t);
  const { page } = app;
  await signIn(app);

  await page.focus('#logout-btn');
  await page.keyboard.press('Enter');
  await dialogShown(page);
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'tazu-dlg-ok');
  const seen = [];
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    seen.push(await focusedId(page));
  }
  assert.deepEqual(seen, ['tazu-dlg-cancel', 'tazu-dlg-ok', 'tazu-dlg-cancel', 'tazu-dlg-ok', 'tazu-dlg-cancel']);

  // Focus moved behind the dialog by a script comes straight back.
  await page.evaluate(() => document.querySelector('.theme-toggle-btn').focus());
  assert.equal(await focusedId(page), 'tazu-dlg-ok');
  // A press on the overlay beside the box leaves the focus in the dialog.
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => !!document.activeElement.closest('.tazu-dlg-overlay')), true);

  // Space on Cancel answers the confirm; nothing behind it changed.
  await page.focus('#tazu-dlg-cancel');
  await page.keyboard.press('Space');
  await page.locator('.tazu-dlg-overlay').waitFor({ state: 'detached' });
  assert.equal((await app.storage()).corvane_theme, undefined);
  assert.match(page.url(), /\/dashboard\.html$/);
  assert.equal(await focusedId(page), 'logout-btn');
});

test('Back after sign-out never shows an application page', async (t) => {
  const app = await openApp(t);
  const { page } = app;
  await signIn(app);

  await page.click('#logout-btn');
  await dialogShown(page);
  await page.keyboard.press('Enter');
  await page.waitForURL(/\/login\.html$/);
  await page.goBack();
  await page.waitForURL(/\/login\.html$/);
  assert.equal(await page.locator('#login-form').isVisible(), true);
  assert.equal((await app.storage()).session_token, undefined);
});
