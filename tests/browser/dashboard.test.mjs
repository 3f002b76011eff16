// Dashboard: greeting by local hour and first name, guard, About.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, dialogShown, projectVersion } from './harness.mjs';
import { signedInUser, addRows, sqlWrite } from './signed-docs.mjs';

// India is UTC+5:30 without summer time, so a greeting taken from UTC hours shows up wrong.
const TZ = 'Asia/Kolkata';
const at = (localTime) => new Date(`2024-03-11T${localTime}:00+05:30`);

test('greeting by the local hour and first name', async (t) => {
  const app = await openApp(t, { timezoneId: TZ });
  const { page, url } = app;

  // [local time, user_name (undefined: key absent), greeting, name element, avatar]
  const cases = [
    ['04:59', 'Mira Testwell', 'Hi there 🌙, Mira!', 'Mira Testwell', 'M'],
    ['05:00', 'Mira Testwell', 'Good morning ☀️, Mira!'],
    ['09:30', 'Mira Testwell', 'Good morning ☀️, Mira!'],
    ['11:59', 'Mira Testwell', 'Good morning ☀️, Mira!'],
    ['12:00', 'Mira Testwell', 'Good afternoon 👋, Mira!'],
    ['16:59', 'Mira Testwell', 'Good afternoon 👋, Mira!'],
    ['17:00', 'Mira Testwell', 'Good evening 🌆, Mira!'],
    ['20:59', 'Mira Testwell', 'Good evening 🌆, Mira!'],
    ['21:00', 'Mira Testwell', 'Good night 🌙, Mira!'],
    ['23:59', 'Mira Testwell', 'Good night 🌙, Mira!'],
    ['00:00', undefined, 'Hi there 🌙, there!', 'Loading...', 'U'],
    ['10:00', ' leading blank', 'Good morning ☀️, !', ' leading blank', 'L'],
    ['10:00', 'zed', 'Good morning ☀️, zed!', 'zed', 'Z'],
    ['10:00', 'Ève Dupont Smith', 'Good morning ☀️, Ève!', 'Ève Dupont Smith', 'È'],
    ['10:00', '<b>Bold</b> name', 'Good morning ☀️, <b>Bold</b>!', '<b>Bold</b> name', '<'],
  ];
  for (const [time, name, greeting, shownName, avatar] of cases) {
    const label = `${time} ${name}`;
    const keys = { session_token: 'tok', user_id: '3' };
    if (name !== undefined) keys.user_name = name;
    await app.seedStorage(keys);
    await page.clock.setFixedTime(at(time));
    await page.goto(url('dashboard.html'));
    await page.waitForFunction(() => document.getElementById('user-email').textContent === 'Offline mode');
    assert.equal(await page.textContent('#greeting-text'), greeting, label);
    if (shownName !== undefined) {
      assert.equal(await page.textContent('#user-name'), shownName, label);
      assert.equal(await page.textContent('#user-avatar'), avatar, label);
    }
  }
  // User text never turns into markup.
  assert.equal(await page.locator('#greeting-text b, #user-name b').count(), 0);
});

test('the guard sends a visitor without token or user id to sign-in', async (t) => {
  const app = await openApp(t);
  const { page, url } = app;
  for (const keys of [{ session_token: 'tok' }, { session_token: 'tok', user_id: '' }, { user_id: '3', user_name: 'X' }, {}]) {
    await app.seedStorage(keys);
    await page.goto(url('dashboard.html'));
    await page.waitForURL(/\/login\.html$/);
  }
  // A token of "null" (a reply without a session row) still counts as present.
  await app.seedStorage({ session_token: 'null', user_id: '3', user_name: 'Sam Example' });
  await page.goto(url('dashboard.html'));
  await page.waitForFunction(() => document.getElementById('user-email').textContent === 'Offline mode');
  assert.match(page.url(), /\/dashboard\.html$/);
});

test('About shows the version without leaving; the statistics read 0', async (t) => {
  const app = await openApp(t);
  const { page, url } = app;
  await app.seedStorage({ session_token: 'tok', user_id: '3', user_name: 'Sam Example' });
  await page.goto(url('dashboard.html'));
  await page.waitForFunction(() => document.getElementById('user-email').textContent === 'Offline mode');

  for (const id of ['stat-total', 'stat-this-month', 'stat-dsc', 'stat-image']) {
    assert.equal(await page.textContent(`#${id}`), '0', id);
  }
  await page.click('#about-link');
  const { body } = await dialogShown(page);
  assert.equal(body, `Corvane Sealdesk — Offline Edition\n\nVersion: ${projectVersion()}`);
  await page.keyboard.press('Enter');
  assert.match(page.url(), /\/dashboard\.html$/);
  assert.equal(await page.locator('.tazu-dlg-overlay').count(), 0);
});

test('every figure counts documents: batches by their files, the month in local time', async (t) => {
  // 00:30 on 1 December in India is still 30 November in UTC.
  const app = await openApp(t, { timezoneId: TZ });
  const { page, url, host } = app;
  const user = await signedInUser(app);
  const other = await host.invoke('register_user', {
    payload: { full_name: 'Other', email: 'other@example.org', password: 'correct horse 9' } });
  const row = (method, createdAt, extra = {}) => ({ title: 't', path: '/nowhere.pdf', method, createdAt, ...extra });
  addRows(host.dbPath, user, [
    row('Image', '2026-11-30T19:00:00+00:00'),                      // 1 Dec 00:30 local: this month
    row('DSC Token', '2026-11-30T18:31:00.123456789+00:00'),        // 1 Dec 00:01 local: this month
    row('Image + DSC', '2026-11-30T18:29:00+00:00'),                // 30 Nov 23:59 local: last month
    row('DSC Token', '2026-11-30T19:10:00+00:00', { batch: true, files: 4, pages: null }),  // four files this month
    row('Image', '2026-11-30T19:20:00+00:00', { batch: true, files: 3, pages: null }),      // three image files this month
    row('Image + DSC', '2025-12-10T08:00:00+00:00', { batch: true, files: 2, pages: null }),  // December a year ago
    row('Unknown', '2026-11-30T20:00:00+00:00'),                    // counted, but by neither method
  ]);
  addRows(host.dbPath, other.user_id, [row('Image', '2026-11-30T19:00:00+00:00')]);
  await page.clock.setFixedTime(new Date('2026-12-01T00:30:00+05:30'));

  const shown = () => page.$$eval('.stat-value', (els) => els.map((e) => e.textContent));
  const figuresIn = () => page.waitForFunction(() => !document.querySelector('.stats-grid[aria-busy]'));
  await page.goto(url('dashboard.html'));
  await figuresIn();
  // Documents Signed, This Month, DSC Signs (Image + DSC among them), Image Signs:
  // the method figures add up to the total but for the unknown method's one.
  assert.deepEqual(await shown(), ['13', '10', '8', '4']);

  // A listing that fails shows zeros.
  sqlWrite(host.dbPath, 'DROP TABLE documents; CREATE TABLE documents (id INTEGER PRIMARY KEY, user_id INTEGER)');
  await page.reload();
  await figuresIn();
  assert.deepEqual(await shown(), ['0', '0', '0', '0']);
});
