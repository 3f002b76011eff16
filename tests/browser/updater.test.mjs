// The dashboard's update prompt: the probe through the real back end against
// the stand-in update server, the shell's updater scripted on the test host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { openApp } from './harness.mjs';
import { repoRoot } from './host.mjs';

let server;
let serverDir;
let online; // sealdesk-cmd arguments that reach the stand-in server

before(async () => {
  serverDir = mkdtempSync(join(tmpdir(), 'sealdesk-update-server-'));
  server = spawn('python3', [join(repoRoot, 'tests/updater/update_server.py'), serverDir],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once('line', (l) => resolve(Number(l)));
    server.once('exit', (code) => reject(new Error(`update server exited (${code})`)));
  });
  online = ['--update-api', `https://127.0.0.1:${port}/fernway/api`, '--ca-file', join(serverDir, 'tls/ca.pem')];
});

after(() => {
  server?.kill('SIGKILL');
  rmSync(serverDir, { recursive: true, force: true });
});

const SESSION = { session_token: 'tok', user_id: '1', user_name: 'Mira Testwell' };
const OFFER = { available: true, version: '0.2.5', body: 'Faster signing', date: '2026-12-01T00:00:00+00:00' };

async function dashboard(app) {
  await app.seedStorage(SESSION);
  await app.page.goto(app.url('dashboard.html'));
  await app.page.waitForFunction(() => window.CorvaneUpdater);
}

const check = (page, arg) => page.evaluate((a) => window.CorvaneUpdater.check(a), arg);
const text = (page, id) => page.textContent(`#${id}`);
const updaterCalls = (app, fn) => app.host.shellCalls.filter((c) => c.ns === 'updater' && c.fn === fn);

test('offline: nothing shown and the updater is never asked', async (t) => {
  // Nothing listens on port 1: the probe answers online false at once.
  const app = await openApp(t, { backendArgs: ['--update-api', 'https://127.0.0.1:1/fernway/api'] });
  await dashboard(app);
  app.host.updater.check = { update: OFFER };
  assert.deepEqual(await check(app.page), { available: false, reason: 'offline' });
  assert.deepEqual(await check(app.page, true), {
    available: false, reason: 'offline',
    message: 'No internet connection. Please check your network and try again.',
  });
  assert.equal(updaterCalls(app, 'check').length, 0);
  assert.equal(await app.page.locator('#upd-modal-overlay').count(), 0);
});

test('the check result by situation; only true makes a check verbose', async (t) => {
  const app = await openApp(t, { backendArgs: online });
  await dashboard(app);
  const { page } = app;
  // [scripted check, argument, result]
  const cases = [
    [{ update: null }, undefined, { available: false, reason: 'up_to_date' }],
    [{ update: { ...OFFER, available: false } }, true, { available: false, reason: 'up_to_date' }],
    [{ error: 'bad release data' }, undefined, { available: false, reason: 'error' }],
    [{ error: 'bad release data' }, 'yes', { available: false, reason: 'error' }],
    [{ error: 'bad release data' }, 1, { available: false, reason: 'error' }],
    [{ error: 'bad release data' }, true,
      { available: false, reason: 'error', message: 'Update check failed: bad release data' }],
  ];
  for (const [scripted, arg, expected] of cases) {
    app.host.updater.check = scripted;
    assert.deepEqual(await check(page, arg), expected, JSON.stringify([scripted, arg]));
  }
  assert.equal(await page.locator('#upd-modal-overlay.show').count(), 0);

  // Later sets the session flag: silent checks stop, a verbose one still runs.
  app.host.updater.check = { update: OFFER };
  assert.deepEqual(await check(page), { available: true, version: '0.2.5' });
  await page.click('#upd-btn-later');
  assert.equal(await page.locator('#upd-modal-overlay.show').count(), 0);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('upd_dismissed_this_session')), '1');
  const asked = updaterCalls(app, 'check').length;
  assert.deepEqual(await check(page), { available: false, reason: 'dismissed' });
  assert.equal(updaterCalls(app, 'check').length, asked);
  assert.deepEqual(await check(page, true), { available: true, version: '0.2.5' });
});

test('without the shell updater the check reports plugin_missing', async (t) => {
  const app = await openApp(t, { backendArgs: online, shellOptions: { noUpdater: true } });
  await dashboard(app);
  assert.deepEqual(await check(app.page), { available: false, reason: 'plugin_missing' });
  assert.deepEqual(await check(app.page, true),
    { available: false, reason: 'plugin_missing', message: 'Updater plugin not available.' });
});

test('the automatic check runs 3 s after load and offers the update', async (t) => {
  const app = await openApp(t, { backendArgs: online });
  const { page } = app;
  app.host.updater.check = { update: { ...OFFER, body: '<img src=x onerror="window.__pwned=1">Line one\nLine two' } };
  await app.seedStorage(SESSION);
  // Time stands still from before the load, so that only the test moves it, however slow the machine.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await page.goto(app.url('dashboard.html'));
  await page.clock.runFor(2900);
  assert.equal(updaterCalls(app, 'check').length, 0);
  await page.clock.runFor(200);
  await page.locator('#upd-modal-overlay.show').waitFor();
  assert.equal(await text(page, 'upd-version-text'), 'Version 0.2.5 is ready');
  // Markup in the notes is text; line breaks stay.
  assert.equal(await text(page, 'upd-notes'), '<img src=x onerror="window.__pwned=1">Line one\nLine two');
  assert.equal(await page.locator('#upd-notes img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.ok((await page.innerText('#upd-notes')).endsWith('Line one\nLine two'));
  assert.equal(await text(page, 'upd-size'), '~25 MB');
  assert.equal(await text(page, 'upd-btn-install'), 'Install Now');
  assert.equal(await page.locator('#upd-btn-install svg').count(), 1);
  assert.equal(await page.locator('#upd-progress-wrap').isVisible(), false);
  assert.equal(await page.locator('#upd-error').isVisible(), false);
  const look = await page.$eval('#upd-modal-overlay .upd-card', (c) => getComputedStyle(c).backgroundColor);
  assert.equal(look, 'rgb(18, 36, 26)');

  // Empty notes and a known size; the same popup is reused.
  app.host.updater.check = { update: { ...OFFER, body: '', contentLength: 5 * 1048576 + 104858 } };
  await check(page);
  assert.equal(await text(page, 'upd-notes'), 'Bug fixes and improvements');
  assert.equal(await text(page, 'upd-size'), '5.1 MB');
  assert.equal(await page.locator('#upd-modal-overlay').count(), 1);
  assert.equal(await page.locator('#upd-modal-styles').count(), 1);
});

test('install: progress, the 100 % cap, failure, Try Again and the restart', async (t) => {
  const app = await openApp(t, { backendArgs: online });
  await dashboard(app);
  const { page } = app;
  const total = Math.round(2.2 * 1048576);
  const started = (contentLength) => ({ event: 'Started', data: { contentLength } });
  const chunk = (chunkLength) => ({ event: 'Progress', data: { chunkLength } });
  app.host.updater.check = { update: OFFER };
  await check(page);

  // [scripted download, progress text, fill width, label, error box]
  const cases = [
    // No total: the bar and the text stay as they were.
    [{ events: [started(0), chunk(500)], error: 'x' }, '0%', '0%', 'Downloading update...', 'Update failed: x'],
    [{ events: [started(total), chunk(1048576)], error: 'connection reset' },
      '45%  (1.0 MB / 2.2 MB)', '45%', 'Downloading update...', 'Update failed: connection reset'],
    // Try Again counts from 0 again; more than announced stays at 100 %.
    [{ events: [started(1048576), chunk(1048576), chunk(1048576)], error: 'disk full' },
      '100%  (2.0 MB / 1.0 MB)', '100%', 'Downloading update...', 'Update failed: disk full'],
    // A bad signature fails after Finished: the text still reads "Download complete".
    [{ events: [started(undefined), chunk(500), { event: 'Finished' }], error: 'signature verification failed' },
      'Download complete', '100%', 'Installing... App will restart shortly.',
      'Update failed: signature verification failed'],
  ];
  let first = true;
  for (const [scripted, progress, width, label, error] of cases) {
    app.host.updater.downloadAndInstall = scripted;
    await page.click('#upd-btn-install');
    await page.waitForFunction((e) => document.getElementById('upd-error').textContent === e, error);
    assert.equal(await text(page, 'upd-progress-text'), progress, JSON.stringify(scripted));
    assert.equal(await page.$eval('#upd-progress-fill', (f) => f.style.width), width);
    assert.equal(await text(page, 'upd-progress-label'), label);
    assert.equal(await text(page, 'upd-btn-install'), 'Try Again');
    assert.equal(await page.locator('#upd-btn-install svg').count(), 0);
    assert.equal(await page.isEnabled('#upd-btn-later'), true);
    if (first) {
      assert.ok(app.consoleLines.some((l) => l.startsWith('error: Update install failed:')), app.consoleLines.join('\n'));
      first = false;
    }
  }
  assert.equal(updaterCalls(app, 'downloadAndInstall').length, cases.length);

  // Once installed, the app restarts 1.5 s later.
  app.host.updater.downloadAndInstall = { events: [started(total), chunk(524288), chunk(524288), { event: 'Finished' }] };
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await page.click('#upd-btn-install');
  await page.waitForFunction(() => document.getElementById('upd-progress-label').textContent === 'Restarting app...');
  assert.equal(await page.locator('#upd-error').isVisible(), false);
  assert.equal(await page.isDisabled('#upd-btn-install'), true);
  assert.equal(await page.isDisabled('#upd-btn-later'), true);
  assert.equal(app.host.shellCalls.filter((c) => c.ns === 'process').length, 0);
  await page.clock.runFor(1500);
  const deadline = Date.now() + 5000;
  while (!app.host.shellCalls.some((c) => c.ns === 'process' && c.fn === 'relaunch') && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(app.host.shellCalls.some((c) => c.ns === 'process' && c.fn === 'relaunch'));
});

test('a restart that fails after the install is said, with Try Again', async (t) => {
  const app = await openApp(t, { backendArgs: online });
  await dashboard(app);
  const { page } = app;
  app.host.updater.check = { update: OFFER };
  app.host.updater.downloadAndInstall = { events: [{ event: 'Finished' }] };
  // The back end has switched back to the running version when it answers so.
  app.host.relaunch.error = 'Failed to restart: Exec format error; version 0.2.5 was removed and version 0.2.4 stays in use';
  await check(page);
  await page.click('#upd-btn-install');
  await page.waitForFunction((e) => document.getElementById('upd-error').textContent === e,
    'Update failed: ' + app.host.relaunch.error, { timeout: 10000 });
  assert.equal(await text(page, 'upd-btn-install'), 'Try Again');
  assert.equal(await page.isEnabled('#upd-btn-install'), true);
  assert.equal(await page.isEnabled('#upd-btn-later'), true);
});

test('an installed update without a restart facility asks for a manual restart', async (t) => {
  const app = await openApp(t, { backendArgs: online, shellOptions: { noProcess: true } });
  await dashboard(app);
  const { page } = app;
  app.host.updater.check = { update: OFFER };
  app.host.updater.downloadAndInstall = { events: [{ event: 'Finished' }] };
  await check(page);
  await page.click('#upd-btn-install');
  await page.waitForFunction(() => document.getElementById('upd-progress-label').textContent
    === 'Update installed! Please restart the app manually.');
});
