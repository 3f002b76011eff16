// Settings page through the real back end: defaults, the folder dialog (a
// stand-in zenity on PATH), the image limit, Save and Back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openApp, sql, dialogShown } from './harness.mjs';
import { signedInUser, sqlWrite } from './signed-docs.mjs';

const PNG_1PX = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');
const GIF_1PX = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
const LIMIT = 5 * 1024 * 1024;
const SVG = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40"><rect width="120" height="40" fill="navy"/></svg>');

// A valid PNG padded after its end to the given size: decoders stop at the end chunk.
const pngOfSize = (size) => Buffer.concat([PNG_1PX, Buffer.alloc(size - PNG_1PX.length)]);

async function openSettings(app) {
  await app.page.goto(app.url('settings.html'));
  // The start-up handler has run once the avatar shows the user's initial.
  await app.page.waitForFunction(() => document.getElementById('user-avatar').textContent !== 'U');
}

const view = (page) => page.evaluate(() => ({
  mode: document.querySelector('input[name="download-mode"]:checked')?.value ?? null,
  active: Array.from(document.querySelectorAll('.st-radio-opt.active'), (e) => e.querySelector('input').value),
  folder: document.getElementById('default-folder-input').value,
  image: !document.getElementById('sig-preview-wrap').hidden,
  emptyNote: !document.getElementById('sig-empty').hidden && !document.getElementById('sig-upload-only').hidden,
  badge: document.getElementById('verified-badge-toggle').checked,
}));

const storedRow = (db, user) => sql(db, 'SELECT download_location_mode AS mode, default_download_folder AS folder, ' +
  'default_signature_image AS image, show_verified_badge AS badge FROM user_settings WHERE user_id = ' + user);

// The toast lasts 2.5 s: it is watched from before the click, so a slow
// machine cannot miss it.
async function saveAndWait(page) {
  await page.evaluate(() => {
    const toast = document.getElementById('toast');
    toast.classList.remove('show');
    window.__toastSeen = null;
    new MutationObserver((_, obs) => {
      if (!toast.classList.contains('show')) return;
      window.__toastSeen = toast.textContent;
      obs.disconnect();
    }).observe(toast, { attributes: true });
  });
  await page.click('#save-btn');
  await page.waitForFunction(() => !document.getElementById('save-btn').disabled);
  assert.equal(await page.locator('.tazu-dlg').count(), 0, 'no alert');
  assert.equal(await page.evaluate(() => window.__toastSeen), 'Settings saved');
}

test('a new user sees the defaults; Back leaves without saving', async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  const user = await signedInUser(app, 'zoë Example');
  await openSettings(app);
  assert.deepEqual(await view(page),
    { mode: 'ask', active: ['ask'], folder: '', image: false, emptyNote: true, badge: true });
  assert.equal(await page.getAttribute('#default-folder-input', 'placeholder'), 'No folder selected');
  assert.equal(await page.textContent('#user-avatar'), 'Z');
  assert.equal(await page.title(), 'Settings — Corvane Sealdesk');

  await page.click('#opt-default .st-radio-label');
  await page.click('.st-toggle');
  assert.deepEqual(await view(page),
    { mode: 'default', active: ['default'], folder: '', image: false, emptyNote: true, badge: false });
  await page.click('#back-btn');
  await page.waitForURL(/\/dashboard\.html$/);
  assert.deepEqual(storedRow(host.dbPath, user), []);

  await app.seedStorage({ user_id: String(user) });
  await page.goto(app.url('settings.html'));
  await page.waitForURL(/\/login\.html$/);
});

test('the folder dialog: a pick switches to the default folder, a cancel changes nothing; Save stores the whole record', async (t) => {
  const bin = join(process.env.TMPDIR || '/tmp', `sealdesk-zenity-${process.pid}-${Date.now()}`);
  mkdirSync(bin);
  t.after(() => rmSync(bin, { recursive: true, force: true }));
  const answer = join(bin, 'answer');
  // Prints the prepared answer, or nothing (and fails) as a cancelled dialog does.
  writeFileSync(join(bin, 'zenity'), `#!/bin/sh\n[ -s '${answer}' ] || exit 1\ncat '${answer}'\n`);
  chmodSync(join(bin, 'zenity'), 0o755);

  const app = await openApp(t, { env: { PATH: `${bin}:${process.env.PATH}` } });
  const { page, host } = app;
  const user = await signedInUser(app);
  await openSettings(app);

  writeFileSync(answer, '');
  await page.click('#pick-folder-btn');
  await page.waitForFunction(() => !document.getElementById('pick-folder-btn').disabled);
  assert.deepEqual(await view(page),
    { mode: 'ask', active: ['ask'], folder: '', image: false, emptyNote: true, badge: true });
  assert.equal(await page.locator('.tazu-dlg').count(), 0, 'a cancel shows nothing');

  const folder = '/home/someone/Signed "PDFs" & <more>';
  writeFileSync(answer, folder + '\n');
  await page.click('#pick-folder-btn');
  await page.waitForFunction(() => document.getElementById('default-folder-input').value !== '');
  assert.deepEqual(await view(page),
    { mode: 'default', active: ['default'], folder, image: false, emptyNote: true, badge: true });
  assert.equal((await page.textContent('#pick-folder-btn')).trim(), 'Choose folder');

  // Back to "ask": the folder stays in the record that is saved.
  await page.click('#opt-ask .st-radio-label');
  await saveAndWait(page);
  assert.deepEqual(storedRow(host.dbPath, user), [{ mode: 'ask', folder, image: null, badge: 1 }]);

  await page.click('#opt-default .st-radio-label');
  await page.click('.st-toggle');
  await saveAndWait(page);
  assert.deepEqual(storedRow(host.dbPath, user), [{ mode: 'default', folder, image: null, badge: 0 }]);
  // The toast goes after 2.5 s.
  await page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'), null, { timeout: 4000 });

  // A reload shows what was stored.
  await openSettings(app);
  await page.waitForFunction(() => document.getElementById('default-folder-input').value !== '');
  assert.deepEqual(await view(page),
    { mode: 'default', active: ['default'], folder, image: false, emptyNote: true, badge: false });
});

const UNUSABLE = 'This file is not a picture that can be used. Please choose a PNG, JPEG, GIF, BMP, SVG or WebP image.';

test('the signature image: 5,242,880 bytes accepted, one more refused, only images kept; Remove asks first', async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  const user = await signedInUser(app);
  await openSettings(app);
  // Chosen as files on disk: the browser reads them itself, where a 5 MB buffer
  // handed over the wire took over a minute on a loaded machine. The type
  // follows the name's extension.
  const picks = join(host.dirs.home, 'picks');
  mkdirSync(picks, { recursive: true });
  const choose = (name, buffer) => {
    writeFileSync(join(picks, name), buffer);
    return page.setInputFiles('#sig-file-input', join(picks, name));
  };
  const preview = () => page.evaluate(() => {
    const img = document.getElementById('sig-preview');
    return document.getElementById('sig-preview-wrap').hidden ? null : img.getAttribute('src');
  });

  // [file name, bytes, alert (null: accepted), preview prefix afterwards]
  const cases = [
    ['big.png', pngOfSize(LIMIT), null, 'data:image/png;base64,'],
    ['too-big.png', pngOfSize(LIMIT + 1), 'Image too large. Please use one under 5 MB.', 'data:image/png;base64,'],
    ['notes.png', Buffer.from('not an image at all'), UNUSABLE, 'data:image/png;base64,'],
    ['sig.gif', GIF_1PX, null, 'data:image/gif;base64,'],
  ];
  for (const [name, bytes, alert, prefix] of cases) {
    await choose(name, bytes);
    if (alert) {
      assert.equal((await dialogShown(page)).body, alert, name);
      await page.keyboard.press('Enter');
    } else {
      await page.waitForFunction((p) => (document.getElementById('sig-preview').getAttribute('src') || '').startsWith(p), prefix);
    }
    assert.ok((await preview()).startsWith(prefix), name);
    assert.equal(await page.inputValue('#sig-file-input'), '', `${name}: the chooser is cleared`);
  }
  // The exact limit was kept whole until the GIF replaced it.
  await saveAndWait(page);
  assert.deepEqual(storedRow(host.dbPath, user), [{ mode: 'ask', folder: null,
    image: `data:image/gif;base64,${GIF_1PX.toString('base64')}`, badge: 1 }]);

  // A drawing the engine cannot read is kept as a PNG of it, drawn large enough for a stamp.
  const gifShown = await preview();
  await choose('sig.svg', SVG);
  await page.waitForFunction((old) => document.getElementById('sig-preview').getAttribute('src') !== old, gifShown);
  await saveAndWait(page);
  const [{ image }] = storedRow(host.dbPath, user);
  const png = Buffer.from(image.slice(image.indexOf(',') + 1), 'base64');
  assert.match(execFileSync('file', ['-b', '-'], { input: png, encoding: 'utf8' }), /^PNG image data, 1200 x 400,/);

  await choose('big.png', pngOfSize(LIMIT));
  await page.waitForFunction(() => document.getElementById('sig-preview').getAttribute('src').length > 5000000);
  await saveAndWait(page);
  assert.deepEqual(sql(host.dbPath, `SELECT length(default_signature_image) AS n FROM user_settings WHERE user_id = ${user}`),
    [{ n: 'data:image/png;base64,'.length + 4 * Math.ceil(LIMIT / 3) }]);

  await page.click('#sig-remove-btn');
  assert.equal((await dialogShown(page)).body, 'Remove default signature image?');
  await page.click('#tazu-dlg-cancel');
  assert.notEqual(await preview(), null);
  await page.click('#sig-remove-btn');
  await dialogShown(page);
  await page.click('#tazu-dlg-ok');
  assert.equal((await view(page)).emptyNote, true);
  assert.equal(await preview(), null);
  await saveAndWait(page);
  assert.deepEqual(storedRow(host.dbPath, user), [{ mode: 'ask', folder: null, image: null, badge: 1 }]);
});

test('a load that fails keeps the start values, and the next save replaces the stored record whole', async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  const user = await signedInUser(app);
  // A mode that is not text: the back end cannot read the record.
  sqlWrite(host.dbPath, 'INSERT INTO user_settings VALUES ' +
    `(${user}, X'00ff', '/old/folder', 'data:image/png;base64,AAAA', 1, '2026-01-01T00:00:00+00:00')`);
  await openSettings(app);
  await page.waitForTimeout(200);
  assert.deepEqual(await view(page),
    { mode: 'ask', active: [], folder: '', image: false, emptyNote: true, badge: true });
  assert.equal(await page.locator('.tazu-dlg').count(), 0, 'no message');

  await page.click('.st-toggle');
  await saveAndWait(page);
  assert.deepEqual(storedRow(host.dbPath, user), [{ mode: 'ask', folder: null, image: null, badge: 0 }]);

  // A save the database refuses says so.
  sqlWrite(host.dbPath, 'DROP TABLE user_settings; CREATE TABLE user_settings (user_id INTEGER PRIMARY KEY, x TEXT)');
  await page.click('#save-btn');
  assert.match((await dialogShown(page)).body, /^Save failed: Save failed: table user_settings has no column named/);
  await page.keyboard.press('Enter');
  assert.equal(await page.isDisabled('#save-btn'), false);
});

// Every button whose centre lies in the window at the first scroll position:
// the ones that something else lies over there, with what took the point.
const coveredButtons = (page) => page.evaluate(() => {
  const covered = [];
  for (const button of document.querySelectorAll('button')) {
    const r = button.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || getComputedStyle(button).visibility === 'hidden') continue;
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
    const hit = document.elementFromPoint(x, y);
    if (!hit || !button.contains(hit)) covered.push(`${button.id || button.className} under ${hit && (hit.id || hit.className)}`);
  }
  return covered;
});

test('every button in view takes its click, the floating save row does not hide Change and Remove', async (t) => {
  for (const viewport of [{ width: 1024, height: 700 }, { width: 1280, height: 800 }]) {
    await t.test(`${viewport.width} x ${viewport.height}`, async (t) => {
      const app = await openApp(t, { viewport });
      const { page, host } = app;
      const user = await signedInUser(app);
      await host.invoke('save_user_settings', { payload: { user_id: user, settings: {
        download_location_mode: 'default', default_download_folder: '/tmp',
        default_signature_image: `data:image/png;base64,${PNG_1PX.toString('base64')}`, show_verified_badge: true } } });
      await openSettings(app);
      await page.locator('#sig-remove-btn').waitFor({ state: 'visible' });
      assert.equal(await page.evaluate(() => scrollY), 0);
      assert.deepEqual(await coveredButtons(page), []);
      // The click reaches the button: Change opens the picture chooser.
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#sig-change-btn')]);
      assert.ok(chooser);
      await page.click('#sig-remove-btn');
      assert.equal((await dialogShown(page)).body, 'Remove default signature image?');
      await page.click('#tazu-dlg-ok');
      await page.locator('#sig-preview-wrap').waitFor({ state: 'hidden' });
    });
  }
});
