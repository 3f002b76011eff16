// Signing from the quick-sign page through the real back end and the stand-in
// engine (in one test the real engine on a SoftHSM2 token), on a port of its own
// that the back end is told. What the page sent is read from the host's command
// log and the engine's request log; files, archives and rows are checked with
// qpdf, unzip, sqlite3 and pdfsig.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync, symlinkSync, lchownSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { openApp, sql, dialogShown } from './harness.mjs';
import { repoRoot } from './host.mjs';

// A PDF that nobody here wrote, and pieces of it made by qpdf.
const REAL_PDF = '/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf';
const fixtures = mkdtempSync(join(tmpdir(), 'sealdesk-signing-'));
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const REQUEST_KEYS = ['pdf_base64', 'image_base64', 'boxes', 'doc_title', 'mode', 'reason', 'location', 'placement_mode',
  'search_text', 'search_direction', 'search_gap', 'search_width', 'search_height', 'user_id', 'show_verified_badge',
  'appearance_style', 'custom_fields'];

before(() => {
  for (const [name, pages] of [['three.pdf', '1-3'], ['Contract.PDF', '4-5'], ['notes.pdf', '6'], ['small.pdf', '7']]) {
    execFileSync('qpdf', ['--empty', '--pages', REAL_PDF, pages, '--', join(fixtures, name)]);
  }
  writeFileSync(join(fixtures, 'broken.pdf'), 'this is not a PDF\n');
});

function pageSizes(file) {
  const out = execFileSync('pdfinfo', ['-f', '1', '-l', '99', file], { encoding: 'utf8' });
  return [...out.matchAll(/Page\s+\d+ size:\s+([\d.]+) x ([\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
}

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
const modalHeading = (page) => page.evaluate(() => [document.getElementById('modal-title').textContent,
  document.querySelector('#sign-result-modal .modal-icon use').getAttribute('href')]);

const qpdfCheck = (file) => execFileSync('qpdf', ['--check', file], { encoding: 'utf8' });

// The stand-in engine on a free port, with its request log and a script the test can rewrite.
async function startEngine(t, dir, script = {}) {
  const log = join(dir, 'engine.log');
  const scriptFile = join(dir, 'engine-script.json');
  writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn(join(repoRoot, 'build', 'standin-engine'), ['-Dsigner.port=0', `--log=${log}`, `--script=${scriptFile}`],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.once('exit', r));
  t.after(async () => {
    child.kill('SIGTERM');
    await exited;
  });
  const lines = () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
  let listening;
  for (const end = Date.now() + 30000; !(listening = lines().find((l) => l.event === 'listening'));) {
    if (child.exitCode !== null || Date.now() > end) throw new Error(`the stand-in engine is not listening: ${stderr}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url: `https://127.0.0.1:${listening.port}`,
    // The signing requests; the page's certificate listings are left out.
    requests: () => lines().filter((l) => l.event === 'request' && l.path !== '/certificates').map((l) => ({ ...l, meta: l.meta ? JSON.parse(l.meta) : null })),
    script: (s) => writeFileSync(scriptFile, JSON.stringify(s)),
  };
}

// The real signing engine on the SoftHSM2 token of the engine tests (signers
// "Alice Example", the one taken when none is named, and "Bob Müller"), stopped
// when the test ends: { url, pin, nssdir, pin_calls }.
async function startTokenEngine(t) {
  const binaries = join(repoRoot, 'app', 'binaries');
  const java = join(binaries, 'jre', 'bin', 'java');
  const env = { ...process.env, ENGINE_JAR: join(binaries, 'quillcore.jar'), JAVA: existsSync(java) ? java : 'java' };
  const child = spawn('python3', [join(repoRoot, 'tests', 'engine', 'engine_on_token.py')],
    { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.once('exit', r));
  t.after(async () => {
    child.stdin.end();
    await exited;
  });
  let timer;
  const line = await Promise.race([
    new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve)),
    exited.then(() => { throw new Error(`the engine on a token did not start: ${stderr}`); }),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`the engine on a token is not up after 180 s: ${stderr}`)), 180000); }),
  ]).finally(() => clearTimeout(timer));
  return JSON.parse(line);
}

// The quick-sign page of a registered user, with stand-in xdg-open and zenity on
// the back end's PATH. zenity prints the content of `zenity-answer` (none: cancelled).
// tokenEngine: a real engine to talk to ({ url, pin }) in place of the stand-in.
async function openQuickSign(t, { engineScript, settings, viewport, tokenEngine } = {}) {
  const stubs = mkdtempSync(join(tmpdir(), 'sealdesk-stubs-'));
  writeFileSync(join(stubs, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${stubs}/opened"\n`);
  writeFileSync(join(stubs, 'zenity'),
    `#!/bin/sh\nprintf '%s\\n' "$@" >> "${stubs}/zenity-args"\n[ -f "${stubs}/zenity-answer" ] || exit 1\ncat "${stubs}/zenity-answer"\n`);
  chmodSync(join(stubs, 'xdg-open'), 0o755);
  chmodSync(join(stubs, 'zenity'), 0o755);
  const engine = tokenEngine ?? await startEngine(t, stubs, engineScript);
  const app = await openApp(t, { env: { PATH: `${stubs}:${process.env.PATH}` }, viewport,
    backendArgs: ['--engine-url', engine.url, ...(tokenEngine ? ['--engine-pin', tokenEngine.pin] : [])] });
  const reg = await app.host.invoke('register_user', {
    payload: { full_name: 'Tess Signer', email: 'tess.signer@example.com', password: 'long enough 1' },
  });
  const login = await app.host.invoke('login_user', { payload: { email: 'tess.signer@example.com', password: 'long enough 1' } });
  const userId = login.user_id ?? reg.user_id;
  await app.host.invoke('save_user_settings', {
    payload: { user_id: userId, settings: { download_location_mode: 'ask', default_download_folder: null,
      default_signature_image: PNG, show_verified_badge: true, ...settings } },
  });
  await app.seedStorage({ session_token: login.token, user_id: String(userId), user_name: 'Tess Signer' });
  await app.page.goto(app.url('quick-sign.html'));
  await app.page.waitForFunction(() => document.querySelector('#image-preview') && document.querySelector('#image-preview').src.startsWith('data:'));
  return { ...app, engine, stubs, userId };
}

const calls = (host, name) => host.commandCalls.filter((c) => c.cmd === name);

// Waits (bounded) for a file that a program started and not awaited writes.
async function fileWritten(path, timeout = 10000) {
  for (const end = Date.now() + timeout; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    if (existsSync(path) && readFileSync(path, 'utf8').endsWith('\n')) return readFileSync(path, 'utf8');
  }
  throw new Error(`${path} was not written within ${timeout} ms`);
}

// Waits for the result modal. When a dialog stays up instead, or nothing comes
// within the time, the failure says what the page showed and what the back end
// answered. A dialog that is closing as the wait starts is not counted.
async function modalShown(page, host) {
  const modal = page.locator('#sign-result-modal');
  const dialog = page.locator('.tazu-dlg-body').last();
  let dialogSince = null;
  let text = null;
  for (const end = Date.now() + 60000; Date.now() < end; await new Promise((r) => setTimeout(r, 200))) {
    if (await modal.isVisible()) return;
    text = await dialog.isVisible() ? await dialog.textContent().catch(() => null) : null;
    dialogSince = text === null ? null : dialogSince ?? Date.now();
    if (dialogSince !== null && Date.now() - dialogSince > 3000) break;
  }
  const last = host?.commandCalls.at(-1);
  const answer = last && (last.answer ? JSON.stringify(last.answer).slice(0, 400) : 'none yet');
  throw new Error(`the result modal did not open; dialog: ${JSON.stringify(text)}`
    + (last ? `; last command ${last.cmd}, answer: ${answer}` : '')
    + (host ? `\nback end:\n${host.backendLog().slice(-2000)}` : ''));
}

async function addPdfs(page, names) {
  await page.setInputFiles('#pdf-input', names.map((n) => join(fixtures, n)));
  await page.locator('.qs-page-wrap').first().waitFor();
}

// Picks an option the way a user does: by its label.
const choose = (page, group, value) => page.click(`label:has(> input[name="${group}"][value="${value}"])`);

// Records every label the result modal's Download button shows from now on: the
// 2.5 s "✓ Saved" can be over before a busy machine's test gets to look.
const recordLabels = (page) => page.evaluate(() => {
  const button = document.getElementById('modal-download-btn');
  window.__labels = [button.textContent.trim()];
  window.__labelWatch?.disconnect();
  window.__labelWatch = new MutationObserver(() => window.__labels.push(button.textContent.trim()));
  window.__labelWatch.observe(button, { childList: true, subtree: true, characterData: true });
});
const labelsShown = (page) => page.evaluate(() => [...new Set(window.__labels)]);

async function closeDialog(page) {
  await page.locator('.tazu-dlg button').last().click();
  await page.locator('.tazu-dlg').waitFor({ state: 'detached' });
}

test('one document: checks before sending, the page list, the request, Preview and every Download branch', async (t) => {
  const { page, host, engine, stubs, userId } = await openQuickSign(t);
  await addPdfs(page, ['three.pdf']);
  await page.fill('#page-select', '7');
  await page.click('#sign-btn');
  assert.equal((await dialogShown(page)).body, 'No signature positions defined. Please place at least one signature box.');
  await closeDialog(page);
  assert.equal(calls(host, 'sign_pdf_with_image').length, 0);

  await page.fill('#page-select', '2,2,9');
  // A reason typed under a certificate method is still sent after going back to the image.
  await choose(page, 'sign-method', 'dsc');
  await page.fill('#sign-reason', 'typed under another method');
  await choose(page, 'sign-method', 'image');
  await page.click('#sign-btn');
  await modalShown(page, host);
  assert.equal(await page.textContent('#modal-subtitle'), '"document" is ready. What would you like to do?');
  assert.equal(await page.textContent('#sign-btn'), '✨ Sign Now');

  const [{ args }] = calls(host, 'sign_pdf_with_image');
  const req = args.payload;
  assert.deepEqual(Object.keys(req), REQUEST_KEYS);
  assert.equal(req.pdf_base64, readFileSync(join(fixtures, 'three.pdf')).toString('base64'));
  const [w, h] = pageSizes(join(fixtures, 'three.pdf'))[1];
  assert.deepEqual(req.boxes, [{ page: 2, x_percent: 0.65, y_percent: 0.85, width_percent: 0.25, height_percent: 0.08, page_width: w, page_height: h }]);
  assert.equal(req.image_base64, PNG);
  assert.deepEqual([req.mode, req.placement_mode, req.doc_title, req.user_id, req.reason, req.location, req.search_text, req.search_gap],
    ['image_only', 'custom', 'document', userId, 'typed under another method', null, null, null]);
  assert.deepEqual([req.show_verified_badge, req.appearance_style, req.custom_fields], [true, 'corvane', {}]);
  const sent = engine.requests();
  assert.deepEqual(sent.map((r) => r.path), ['/sign']);
  const signedPath = calls(host, 'sign_pdf_with_image').length && sql(host.dbPath, 'SELECT signed_path FROM documents')[0].signed_path;
  qpdfCheck(signedPath);

  // Download: the save dialog copies the file where the user says.
  const saved = join(stubs, 'saved.pdf');
  writeFileSync(join(stubs, 'zenity-answer'), saved + '\n');
  await recordLabels(page);
  await page.click('#modal-download-btn');
  await page.waitForFunction(() => document.querySelector('#quick-toast')?.textContent.startsWith('Saved to '));
  assert.equal(await page.textContent('#quick-toast'), `Saved to ${saved}`);
  qpdfCheck(saved);
  assert.match(readFileSync(join(stubs, 'zenity-args'), 'utf8'), /document_signed\.pdf/);
  await page.waitForFunction(() => document.querySelector('#modal-download-btn').textContent.trim() === 'Download');
  assert.ok((await labelsShown(page)).includes('✓ Saved'), 'the button said the file was saved');

  // A cancelled dialog does nothing at all.
  execFileSync('rm', [join(stubs, 'zenity-answer')]);
  const before = calls(host, 'save_file_with_dialog').length;
  await page.click('#modal-download-btn');
  for (let i = 0; i < 300 && calls(host, 'save_file_with_dialog').length === before; i++) await new Promise((r) => setTimeout(r, 100));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(calls(host, 'save_file_with_dialog').length, before + 1);
  assert.equal((await page.textContent('#modal-download-btn')).trim(), 'Download');

  // A dialog whose copy the system refuses ends in a copy in the download
  // folder under the name it really gets there (a taken name is numbered);
  // the user reads why, for which path, and where the file is.
  const downloads = join(host.dirs.home, 'Downloads');
  mkdirSync(downloads, { recursive: true });
  writeFileSync(join(downloads, 'document_signed.pdf'), 'an earlier download\n');
  const missing = join(stubs, 'no-such-folder', 'x.pdf');
  const refusals = [[missing, `${missing}: No such file or directory`]];
  const kept = join(stubs, 'kept.txt');
  writeFileSync(kept, 'the user\'s own file\n');
  if (process.getuid() === 0) {
    // Another user's link in a sticky folder that everyone may write.
    const shared = mkdtempSync(join(stubs, 'shared-'));
    chmodSync(shared, 0o1777);
    const link = join(shared, 'report.pdf');
    symlinkSync(kept, link);
    const nobody = Number(execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' }));
    lchownSync(link, nobody, nobody);
    refusals.push([link, `${link}: a link of another user: not followed`]);
    // A folder that takes no file even from root.
    refusals.push(['/sys/report.pdf', '/sys/report.pdf: Permission denied']);
  } else {
    // A folder the user may not write to.
    const locked = mkdtempSync(join(stubs, 'locked-'));
    chmodSync(locked, 0o555);
    refusals.push([join(locked, 'report.pdf'), `${join(locked, 'report.pdf')}: Permission denied`]);
  }
  for (const [n, [chosen, reason]] of refusals.entries()) {
    writeFileSync(join(stubs, 'zenity-answer'), chosen + '\n');
    await page.click('#modal-download-btn');
    const { body } = await dialogShown(page);
    const landed = join(downloads, `document_signed (${n + 1}).pdf`);
    assert.equal(body, `Could not save the file: ${reason}; it was downloaded instead to ${landed}.`, chosen);
    execFileSync('cmp', [landed, signedPath]);
    qpdfCheck(landed);
    await closeDialog(page);
  }
  assert.equal(readFileSync(join(downloads, 'document_signed.pdf'), 'utf8'), 'an earlier download\n');
  assert.equal(readFileSync(kept, 'utf8'), 'the user\'s own file\n');

  // Preview hands the signed file to the system opener and closes the modal.
  await page.click('#modal-preview-btn');
  await page.locator('#sign-result-modal').waitFor({ state: 'hidden' });
  assert.equal((await fileWritten(join(stubs, 'opened'))).trim(), signedPath);
  assert.equal(await page.textContent('#modal-preview-btn'), '👁 Preview');
});

test('default-folder settings copy the file there; an engine refusal is reported, not shown as success', async (t) => {
  const folder = mkdtempSync(join(tmpdir(), 'sealdesk-default-'));
  const { page, host, engine } = await openQuickSign(t, {
    settings: { download_location_mode: 'default', default_download_folder: folder },
  });
  await addPdfs(page, ['three.pdf']);
  await page.fill('#doc-title', 'Lease 2026');
  await page.click('#sign-btn');
  await modalShown(page, host);
  await page.click('#modal-download-btn');
  await page.waitForFunction(() => document.querySelector('#quick-toast')?.textContent.startsWith('Saved to '));
  const target = join(folder, 'Lease 2026_signed.pdf');
  assert.equal(await page.textContent('#quick-toast'), `Saved to ${target}`);
  assert.deepEqual(calls(host, 'save_file_to_folder')[0].args.folderPath, folder);
  qpdfCheck(target);
  await page.click('#modal-close-btn');

  engine.script({ answers: { '/sign': { status: 500, body: 'Token not present' } } });
  await page.click('#sign-btn');
  const shown = await dialogShown(page);
  assert.match(shown.body, /^Signing failed: .*Token not present/s);
  await closeDialog(page);
  assert.equal(await page.locator('#sign-result-modal').isVisible(), false);
  assert.deepEqual(sql(host.dbPath, 'SELECT count(*) AS n FROM documents'), [{ n: 1 }]);
  assert.equal(await page.textContent('#sign-btn'), '✨ Sign Now');
});

// Words of an element's text that the layout broke across lines.
const brokenWords = (page, selector) => page.evaluate((sel) => {
  const broken = [];
  const walker = document.createTreeWalker(document.querySelector(sel), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const range = document.createRange();
    for (const m of node.nodeValue.matchAll(/\S+/g)) {
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (tops.size > 1) broken.push(m[0]);
    }
  }
  return broken;
}, selector);

// Pictures of the modal in both palettes for a person to look at, when asked for.
async function modalPictures(page, name) {
  const dir = process.env.SEALDESK_SHOT_DIR;
  if (!dir) return;
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await page.locator('.qs-modal-card').screenshot({ path: join(dir, `${name}-${theme}.png`), animations: 'disabled' });
  }
  await page.evaluate(() => { delete document.documentElement.dataset.theme; });
}

test('a document signed whose History row cannot be written: the modal and the batch summary warn with its name and a plain reason', async (t) => {
  const { page, host } = await openQuickSign(t);
  execFileSync('sqlite3', [host.dbPath,
    "CREATE TRIGGER refuse BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'refused by the test trigger'); END;"]);
  const note = (path) => `The document was signed and saved as ${basename(path)}, but it could not be recorded in History because the history database could not be written.`;

  await addPdfs(page, ['three.pdf']);
  await page.fill('#doc-title', 'Lease 2026');
  await page.click('#sign-btn');
  await modalShown(page, host);
  const signedPaths = () => calls(host, 'sign_pdf_with_image').map((c) => c.answer.value.signed_path);
  const [single] = signedPaths();
  // Still a success, with a warning of its own and the path on the path line.
  assert.deepEqual(await modalHeading(page), ['Document Signed Successfully!', '#i-check-circle']);
  assert.equal(await page.locator('#modal-notice').isVisible(), true);
  assert.equal(await page.getAttribute('#modal-notice', 'role'), 'status');
  assert.equal(await page.textContent('#modal-notice .modal-notice-title'), 'Not recorded in History');
  assert.equal(await page.textContent('#modal-notice-text'), note(single));
  assert.equal(await page.textContent('#modal-saved-path'), `Saved to ${single}`);
  assert.ok(!(await page.textContent('.qs-modal-card')).includes('refused by the test trigger'));
  assert.deepEqual(await brokenWords(page, '#modal-notice-text'), []);
  await modalPictures(page, 'not-recorded');
  qpdfCheck(single);
  await page.click('#modal-close-btn');

  // Added to the list: three.pdf is signed again in the batch, broken.pdf is refused.
  await page.setInputFiles('#pdf-input', [join(fixtures, 'broken.pdf')]);
  await page.waitForFunction(() => document.querySelectorAll('#file-list-items > *').length === 2);
  await choose(page, 'sign-method', 'image');
  await page.click('#sign-btn');
  await modalShown(page, host);
  const [, batched] = signedPaths();
  const signedItems = page.locator('.qs-batch-details ul').first().locator('li');
  assert.equal(await signedItems.count(), 1);
  assert.equal(await signedItems.first().evaluate((li) => li.firstChild.nodeValue), 'three.pdf');
  assert.equal(await signedItems.first().locator('.qs-batch-warning').textContent(), note(batched));
  assert.equal(await signedItems.first().locator('.qs-batch-warning use').getAttribute('href'), '#i-alert-triangle');
  assert.deepEqual(await brokenWords(page, '.qs-batch-warning span'), []);
  assert.ok((await page.textContent('#modal-subtitle')).includes('✗ Failed:broken.pdf'));
  assert.equal(await page.locator('#modal-notice').isVisible(), false);
  assert.equal(await page.textContent('#modal-saved-path'), '');
  await modalPictures(page, 'not-recorded-batch');
  assert.deepEqual(sql(host.dbPath, 'SELECT count(*) AS n FROM documents'), [{ n: 0 }]);
});

test('text placement sends the search values with their fallbacks and no boxes', async (t) => {
  const { page, host, engine } = await openQuickSign(t);
  await addPdfs(page, ['three.pdf']);
  await choose(page, 'pos-mode', 'text');
  await page.click('#sign-btn');
  assert.equal((await dialogShown(page)).body, "Please enter the text to search for (e.g. 'Authorised Signatory').");
  await closeDialog(page);

  await page.fill('#anchor-text', '  MIME  ');
  await page.selectOption('#anchor-direction', 'below');
  await page.fill('#anchor-gap', '0');
  await page.fill('#anchor-width', '');
  await page.fill('#anchor-height', '1000');
  await page.click('#sign-btn');
  await modalShown(page, host);
  const req = calls(host, 'sign_pdf_with_image')[0].args.payload;
  assert.deepEqual(
    [req.boxes, req.placement_mode, req.search_text, req.search_direction, req.search_gap, req.search_width, req.search_height],
    [[], 'text', 'MIME', 'below', 10, 150, 1000]);
  const [sent] = engine.requests();
  assert.equal(sent.meta.search_text, 'MIME');
  assert.equal(sent.meta.placement_mode, 'text');
});

test('signers per box: every box needs one, several are confirmed in order, then multi_sign', async (t) => {
  const { page, host, engine } = await openQuickSign(t);
  const certs = (await host.invoke('list_certificates')).certificates;
  const [A, B] = certs;
  await page.reload();
  await addPdfs(page, ['three.pdf']);
  await choose(page, 'sign-method', 'dsc');
  await choose(page, 'pos-mode', 'custom');
  const selects = page.locator('.qs-sig-cert');
  await selects.nth(2).waitFor();
  await selects.nth(0).selectOption(A.alias);
  await selects.nth(2).selectOption(A.alias);
  await page.click('#sign-btn');
  assert.equal((await dialogShown(page)).body, 'Please select a signer certificate for every signature box.');
  await closeDialog(page);
  assert.equal(await page.textContent('#sign-btn'), '✨ Sign Now');

  await selects.nth(1).selectOption(B.alias);
  await page.click('#sign-btn');
  const confirm = await dialogShown(page);
  assert.equal(confirm.body, ['This document will be signed by these tokens, in order:', '',
    `1. ${A.cn || A.alias}`, `2. ${B.cn || B.alias}`, '',
    "Keep all tokens connected. If a PIN is requested, enter that token's PIN."].join('\n'));
  await page.locator('.tazu-dlg button', { hasText: 'Cancel' }).click();
  await page.waitForFunction(() => !document.querySelector('#sign-btn').disabled);
  assert.equal(calls(host, 'multi_sign').length, 0);

  await page.click('#sign-btn');
  await dialogShown(page);
  await page.locator('.tazu-dlg button', { hasText: 'OK' }).click();
  await modalShown(page, host);
  const req = calls(host, 'multi_sign')[0].args.payload;
  assert.deepEqual(Object.keys(req), REQUEST_KEYS);
  assert.deepEqual([req.mode, req.image_base64, req.placement_mode], ['dsc', '', 'custom']);
  assert.deepEqual(req.boxes.map((b) => [b.page, b.cert_alias]), [[1, A.alias], [2, B.alias], [3, A.alias]]);
  assert.deepEqual(engine.requests().map((r) => r.path), ['/sign/multi']);
  assert.deepEqual(engine.requests()[0].meta.positions.map((p) => p.cert_alias), [A.alias, B.alias, A.alias]);

  // Image + DSC: the same signers, and the image goes with them to every stamp.
  await page.click('#modal-close-btn');
  await choose(page, 'sign-method', 'image_dsc');
  await page.click('#sign-btn');
  await dialogShown(page);
  await page.locator('.tazu-dlg button', { hasText: 'OK' }).click();
  await modalShown(page, host);
  const withImage = calls(host, 'multi_sign')[1].args.payload;
  assert.deepEqual([withImage.mode, withImage.image_base64], ['image_dsc', PNG]);
  assert.deepEqual(withImage.boxes.map((b) => b.cert_alias), [A.alias, B.alias, A.alias]);
  const meta = engine.requests()[1].meta;
  assert.deepEqual([meta.mode, meta.image_base64], ['image_dsc', PNG.slice(PNG.indexOf(',') + 1)]);
});

test('a picture the engine cannot read is sent as PNG; a file the browser cannot show is refused and not kept', async (t) => {
  const { page, host } = await openQuickSign(t);
  await addPdfs(page, ['notes.pdf']);
  await page.click('#image-remove-btn');
  const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 10" width="300" height="100">' +
    '<path d="M2 8 L28 2" stroke="navy"/></svg>');
  const webp = join(fixtures, 'stamp.webp');
  execFileSync('convert', ['-size', '90x30', 'xc:navy', webp]);
  // [file, the PNG's size in `file`'s words (null: refused)]
  const cases = [
    [{ name: 'sig.svg', mimeType: 'image/svg+xml', buffer: svg }, '1200 x 400'],
    [{ name: 'sig.webp', mimeType: 'image/webp', buffer: readFileSync(webp) }, '90 x 30'],
    [{ name: 'sig.png', mimeType: 'image/png', buffer: Buffer.from('<html>not a picture</html>') }, null],
  ];
  for (const [file, size] of cases) {
    await page.setInputFiles('#image-input', file);
    if (size === null) {
      assert.equal((await dialogShown(page)).body,
        'This file is not a picture that can be used. Please choose a PNG, JPEG, GIF, BMP, SVG or WebP image.');
      await closeDialog(page);
      assert.equal(await page.isVisible('#image-preview-wrap'), false, 'nothing kept');
      assert.equal(await page.inputValue('#image-input'), '');
      continue;
    }
    await page.locator('#image-preview-wrap').waitFor({ state: 'visible' });
    const before = calls(host, 'sign_pdf_with_image').length;
    await page.click('#sign-btn');
    await modalShown(page, host);
    await page.click('#modal-close-btn');
    const sent = calls(host, 'sign_pdf_with_image')[before].args.payload.image_base64;
    assert.ok(sent.startsWith('data:image/png;base64,'), file.name);
    const png = Buffer.from(sent.slice(sent.indexOf(',') + 1), 'base64');
    assert.match(execFileSync('file', ['-b', '-'], { input: png, encoding: 'utf8' }), new RegExp(`^PNG image data, ${size},`));
    await page.click('#image-remove-btn');
  }
});

test('a batch of three with certificates: one session, one archive, one history row', async (t) => {
  const { page, host, engine, userId } = await openQuickSign(t);
  // The archive is held until the panel's waiting line has been read.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/__shell/invoke', async (route) => {
    if (route.request().postDataJSON()?.cmd === 'finalize_batch_zip') await held;
    await route.continue();
  });
  await addPdfs(page, ['three.pdf', 'Contract.PDF', 'notes.pdf']);
  await choose(page, 'sign-method', 'dsc');
  await page.click('#sign-btn');
  await page.waitForFunction(() => document.getElementById('batch-progress-text')?.textContent === 'Please wait — Finalizing ZIP...');
  assert.equal(await page.textContent('#batch-progress-count'), '3 / 3');
  release();
  await modalShown(page, host);

  assert.deepEqual(engine.requests().map((r) => r.path), ['/session/start', '/session/sign', '/session/sign', '/session/end']);
  const start = calls(host, 'session_start')[0].args.payload;
  assert.deepEqual(Object.keys(start), ['pdf_base64', 'image_base64', 'boxes', 'doc_title', 'mode', 'reason', 'location',
    'user_id', 'show_verified_badge', 'appearance_style', 'custom_fields']);
  assert.deepEqual(start.boxes.map((b) => [b.page, b.page_width, b.page_height]),
    pageSizes(join(fixtures, 'three.pdf')).map(([w, h], i) => [i + 1, w, h]));
  const signs = calls(host, 'session_sign').map((c) => c.args.payload);
  assert.deepEqual(signs.map((s) => s.doc_title), ['Contract', 'notes']);
  const token = engine.requests()[0].session_token;
  assert.ok(token);
  assert.deepEqual(signs.map((s) => s.session_token), [token, token]);
  assert.deepEqual(calls(host, 'session_end').map((c) => c.args), [{ sessionToken: token }]);
  const fin = calls(host, 'finalize_batch_zip')[0].args.payload;
  assert.equal(fin.batch_title, 'Batch of 3 PDFs');
  assert.equal(fin.signed_paths.length, 3);
  assert.equal(fin.temp_document_ids.length, 3);

  // The run is over: the panel says so.
  assert.equal(await page.textContent('#batch-progress-text'), 'Done — 3 of 3 PDFs signed');
  assert.equal(await page.textContent('#batch-progress-count'), '3 / 3');
  assert.match(await page.textContent('#modal-subtitle'), /^3 of 3 PDFs signed successfully✓ Signed:three\.pdfContract\.PDFnotes\.pdf$/);
  assert.deepEqual(await modalHeading(page), ['Document Signed Successfully!', '#i-check-circle']);
  assert.equal(await page.textContent('#modal-saved-path'), 'Signed PDFs are available in your History.');
  assert.equal(await page.locator('#modal-preview-btn').isVisible(), false);
  assert.equal(await page.textContent('#modal-download-btn'), '⬇ Download ZIP (3 files)');

  const rows = sql(host.dbPath, 'SELECT user_id, title, signed_path, is_batch, file_count FROM documents');
  assert.equal(rows.length, 1);
  assert.deepEqual([rows[0].user_id, rows[0].title, rows[0].is_batch, rows[0].file_count], [userId, 'Batch of 3 PDFs', 1, 3]);
  execFileSync('unzip', ['-tq', rows[0].signed_path]);
  for (const p of fin.signed_paths) assert.equal(existsSync(p), false, `${p} is only in the archive now`);

  // Cancelling the save dialog leaves the button as it was.
  await page.click('#modal-download-btn');
  for (let i = 0; i < 300 && calls(host, 'save_file_with_dialog').length === 0; i++) await new Promise((r) => setTimeout(r, 100));
  await page.waitForFunction(() => document.querySelector('#modal-download-btn').textContent === '⬇ Download ZIP (3 files)'
    && !document.querySelector('#modal-download-btn').disabled);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(calls(host, 'read_file_as_base64').length, 1);
  assert.equal(await page.textContent('#modal-download-btn'), '⬇ Download ZIP (3 files)');

  // Closed, the modal is ready for a single document again.
  await page.click('#modal-close-btn');
  assert.equal(await page.locator('#batch-progress').isVisible(), false);
  assert.equal((await page.textContent('#modal-download-btn')).trim(), 'Download');
  assert.equal(await page.locator('#modal-preview-btn').evaluate((b) => b.style.display), '');
});

test('a single file that another user made a link of theirs is left out of the archive, and the summary names it',
  { skip: process.getuid() !== 0 && 'planting a link of another user needs root' }, async (t) => {
  const { page, host } = await openQuickSign(t);
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/__shell/invoke', async (route) => {
    if (route.request().postDataJSON()?.cmd === 'finalize_batch_zip') await held;
    await route.continue();
  });
  await addPdfs(page, ['three.pdf', 'Contract.PDF', 'notes.pdf']);
  await choose(page, 'sign-method', 'image');
  await page.click('#sign-btn');
  await page.waitForFunction(() => document.getElementById('batch-progress-text')?.textContent === 'Please wait — Finalizing ZIP...');
  // Before the archive is made, daemon puts a link of theirs to the user's key in place of a single file.
  const key = join(host.dirs.home, 'key.pem');
  writeFileSync(key, 'the user\'s private key');
  chmodSync(key, 0o600);
  const paths = calls(host, 'sign_pdf_with_image').map((c) => c.answer.value.signed_path);
  assert.equal(paths.length, 3);
  execFileSync('rm', [paths[1]]);
  symlinkSync(key, paths[1]);
  lchownSync(paths[1], 1, 1);
  release();
  await modalShown(page, host);

  const reply = calls(host, 'finalize_batch_zip')[0].answer.value;
  const line = `${paths[1]} is a link of another user: not archived`;
  assert.deepEqual([reply.file_count, reply.not_archived, reply.single_files_kept], [2, [line], false]);
  assert.deepEqual(await page.locator('.qs-batch-details > .qs-batch-warning').allTextContents(), [line]);
  assert.equal(await page.locator('.qs-batch-details > .qs-batch-warning use').getAttribute('href'), '#i-alert-triangle');
  assert.equal(await page.textContent('#modal-download-btn'), '⬇ Download ZIP (2 files)');
  const listed = execFileSync('unzip', ['-Z1', reply.zip_path], { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(listed, [basename(paths[0]), basename(paths[2])]);
  const keySum = sha256(key);
  for (const entry of listed) {
    assert.notEqual(createHash('sha256').update(execFileSync('unzip', ['-p', reply.zip_path, entry])).digest('hex'), keySum);
  }
  // The link stays for its owner; the archived files are gone.
  assert.equal(readFileSync(paths[1], 'utf8'), 'the user\'s private key');
  assert.deepEqual(paths.map((p) => existsSync(p)), [false, true, false]);
});

const failingBatches = [
  {
    name: 'PIN refused at the first file',
    method: 'dsc',
    files: ['three.pdf', 'Contract.PDF', 'notes.pdf'],
    script: { answers: { '/session/start': { status: 500, body: 'PIN dialog cancelled' } } },
    paths: ['/session/start'],
    line: /^0 of 3 PDFs signed successfully3 failed✗ Failed:three\.pdf: .*PIN dialog cancelledContract\.PDF: Session lost after 1st PDFnotes\.pdf: Session lost after 1st PDF$/s,
    footer: '',
    panel: '3 of 3 failed — three.pdf, Contract.PDF, notes.pdf',
    heading: 'No PDF was signed',
  },
  {
    name: 'an empty session token',
    method: 'dsc',
    files: ['three.pdf', 'Contract.PDF', 'notes.pdf'],
    script: { answers: { '/session/start': { token_header: [''] } } },
    paths: ['/session/start'],
    line: /^1 of 3 PDFs signed successfully2 failed✓ Signed:three\.pdf✗ Failed:Contract\.PDF: Session lost after 1st PDFnotes\.pdf: Session lost after 1st PDF$/,
    footer: 'Signed PDFs are available in your History.',
    panel: '2 of 3 failed — Contract.PDF, notes.pdf',
    heading: 'Some PDFs were not signed',
  },
  {
    name: 'an image batch with a file that is not a PDF',
    method: 'image',
    files: ['three.pdf', 'broken.pdf'],
    script: {},
    paths: ['/sign'],
    line: /^1 of 2 PDFs signed successfully1 failed✓ Signed:three\.pdf✗ Failed:broken\.pdf: .+$/,
    footer: 'Signed PDFs are available in your History.',
    panel: '1 of 2 failed — broken.pdf',
    heading: 'Some PDFs were not signed',
  },
];

for (const c of failingBatches) {
  test(`batch failures stay per file: ${c.name}`, async (t) => {
    const { page, host, engine } = await openQuickSign(t, { engineScript: c.script });
    await page.setInputFiles('#pdf-input', c.files.map((n) => join(fixtures, n)));
    await page.waitForFunction((n) => document.querySelectorAll('#file-list-items > *').length === n, c.files.length);
    await choose(page, 'sign-method', `${c.method}`);
    await page.click('#sign-btn');
    await modalShown(page, host);
    assert.deepEqual(engine.requests().map((r) => r.path), c.paths);
    assert.match(await page.textContent('#modal-subtitle'), c.line);
    assert.equal(await page.textContent('#modal-saved-path'), c.footer);
    assert.equal(await page.textContent('#batch-progress-text'), c.panel);
    assert.deepEqual(await modalHeading(page), [c.heading, '#i-alert-triangle']);
    assert.equal(await page.locator('#modal-download-btn').isVisible(), false);
    assert.equal(calls(host, 'finalize_batch_zip').length, 0);
    assert.equal(calls(host, 'session_end').length, 0);
    assert.equal(await page.locator('#sign-btn').isEnabled(), true);
  });
}

test('a certificate batch goes on past a file the engine refuses before the PIN: one session, the rest signed and zipped', async (t) => {
  const refusal = 'The signature box on page 1 is too small';
  const { page, host, engine } = await openQuickSign(t, {
    engineScript: { refuse_pdf: { [sha256(join(fixtures, 'small.pdf'))]: refusal } },
  });
  const files = ['small.pdf', 'three.pdf', 'notes.pdf'];
  await page.setInputFiles('#pdf-input', files.map((n) => join(fixtures, n)));
  await page.waitForFunction(() => document.querySelectorAll('#file-list-items > *').length === 3);
  await choose(page, 'sign-method', 'dsc');
  await page.click('#sign-btn');
  await modalShown(page, host);

  // The refused file opened nothing; the next one opened the only session.
  assert.deepEqual(engine.requests().map((r) => [r.path, r.status]),
    [['/session/start', 422], ['/session/start', 200], ['/session/sign', 200], ['/session/end', 200]]);
  assert.equal(engine.requests().filter((r) => r.session_token).length, 1);
  assert.match(await page.textContent('#modal-subtitle'),
    new RegExp(`^2 of 3 PDFs signed successfully1 failed✓ Signed:three\\.pdfnotes\\.pdf✗ Failed:small\\.pdf: Java error 422 [A-Za-z ]+: ${refusal}$`));
  assert.deepEqual(await modalHeading(page), ['Some PDFs were not signed', '#i-alert-triangle']);
  assert.equal(await page.textContent('#modal-download-btn'), '⬇ Download ZIP (2 files)');
  const [row] = sql(host.dbPath, 'SELECT signed_path, is_batch, file_count FROM documents');
  assert.deepEqual([row.is_batch, row.file_count], [1, 2]);
  execFileSync('unzip', ['-tq', row.signed_path]);
  assert.deepEqual(execFileSync('zipinfo', ['-1', row.signed_path], { encoding: 'utf8' }).trim().split('\n').length, 2);
});

test('"Same on All Pages" with a certificate: the signer chosen on the shared box signs every box as one signing, after Custom and back', async (t) => {
  const { page, host, engine, userId } = await openQuickSign(t);
  const [, B] = (await host.invoke('list_certificates')).certificates;
  await page.reload();
  await addPdfs(page, ['three.pdf']);
  await page.fill('#doc-title', 'Lease B');
  await choose(page, 'sign-method', 'dsc');
  await choose(page, 'pos-mode', 'custom');
  await choose(page, 'pos-mode', 'same');
  await page.locator('.qs-sig-cert').selectOption(B.alias);
  assert.equal(await page.textContent('.qs-sig-label'), B.cn);
  await page.click('#sign-btn');
  await modalShown(page, host);
  assert.equal(await page.locator('.tazu-dlg').count(), 0, 'one signer: no order to confirm');
  assert.equal(calls(host, 'multi_sign').length, 0);
  const [sent] = engine.requests();
  assert.equal(sent.path, '/sign');
  assert.deepEqual(sent.meta.positions.map((p) => [p.page, p.cert_alias]), [[1, B.alias], [2, B.alias], [3, B.alias]]);
  // Named by its title and kept in the History as any single signing.
  const reply = calls(host, 'sign_pdf_with_image')[0].answer.value;
  assert.match(reply.signed_path, /\/Lease_B_\d{8}_\d{6}_signed\.pdf$/);
  assert.deepEqual(sql(host.dbPath, 'SELECT id, user_id, title, signed_path FROM documents'),
    [{ id: reply.document_id, user_id: userId, title: 'Lease B', signed_path: reply.signed_path }]);

  // In Custom, one signer chosen for every box is one signing too.
  await page.click('#modal-close-btn');
  await choose(page, 'pos-mode', 'custom');
  const selects = page.locator('.qs-sig-cert');
  await selects.nth(2).waitFor();
  for (let i = 0; i < 3; i++) await selects.nth(i).selectOption(B.alias);
  await page.click('#sign-btn');
  await modalShown(page, host);
  assert.equal(engine.requests()[1].path, '/sign');
  assert.deepEqual(engine.requests()[1].meta.positions.map((p) => p.cert_alias), [B.alias, B.alias, B.alias]);

  // With none chosen nothing is named: the engine's first signing certificate signs.
  await page.click('#modal-close-btn');
  await choose(page, 'pos-mode', 'same');
  await page.locator('.qs-sig-cert').selectOption('');
  await page.click('#sign-btn');
  await modalShown(page, host);
  const again = engine.requests()[2];
  assert.equal(again.path, '/sign');
  assert.equal(again.meta.positions.some((p) => 'cert_alias' in p), false);
  assert.equal(sql(host.dbPath, 'SELECT id FROM documents').length, 3);
});

test('with the real engine and a token of two signers, the second signer chosen on the shared box signs: one signature, the title\'s name, a History row', async (t) => {
  const token = await startTokenEngine(t);
  const { page, host, userId } = await openQuickSign(t, { tokenEngine: token });
  const certs = (await host.invoke('list_certificates')).certificates;
  const bob = certs.find((c) => c.cn === 'Bob Müller');
  assert.ok(bob && bob.can_sign, JSON.stringify(certs));
  await page.reload();
  await choose(page, 'sign-method', 'dsc');
  await addPdfs(page, ['three.pdf']);
  await page.fill('#doc-title', 'Token Lease');
  await page.locator('.qs-sig-cert').selectOption(bob.alias);
  await page.click('#sign-btn');
  await modalShown(page, host);

  assert.equal(calls(host, 'multi_sign').length, 0);
  const reply = calls(host, 'sign_pdf_with_image')[0].answer.value;
  assert.match(basename(reply.signed_path), /^Token_Lease_\d{8}_\d{6}_signed\.pdf$/);
  const sig = execFileSync('pdfsig', ['-nssdir', token.nssdir, reply.signed_path], { encoding: 'utf8' });
  assert.equal(sig.match(/Signature #\d+:/g).length, 1, sig);
  assert.match(sig, /Signer Certificate Common Name: Bob Müller\n/);
  assert.match(sig, /Signature Validation: Signature is Valid\./);
  qpdfCheck(reply.signed_path);
  assert.deepEqual(sql(host.dbPath, 'SELECT id, user_id, title, signed_path, sign_method FROM documents'),
    [{ id: reply.document_id, user_id: userId, title: 'Token Lease', signed_path: reply.signed_path, sign_method: 'DSC Token' }]);
  assert.equal(readFileSync(token.pin_calls, 'utf8').match(/--hide-text/g).length, 1, 'one PIN');
});

test('a certificate batch with a signer chosen on the shared box names it on every session call', async (t) => {
  const { page, host, engine } = await openQuickSign(t);
  const [, B] = (await host.invoke('list_certificates')).certificates;
  await page.reload();
  // The method first: the previewed file's boxes are then drawn with their signer list.
  await choose(page, 'sign-method', 'dsc');
  await addPdfs(page, ['three.pdf', 'notes.pdf']);
  await page.waitForFunction(() => document.querySelectorAll('#file-list-items > *').length === 2);
  await page.locator('.qs-sig-cert').first().selectOption(B.alias);
  await page.click('#sign-btn');
  await modalShown(page, host);

  assert.deepEqual(engine.requests().map((r) => [r.path, r.status]),
    [['/session/start', 200], ['/session/sign', 200], ['/session/end', 200]]);
  for (const r of engine.requests().slice(0, 2)) assert.deepEqual(new Set(r.meta.positions.map((p) => p.cert_alias)), new Set([B.alias]));
  assert.equal(engine.requests()[0].meta.positions.length, 3);
});

// Each case leaves something pending in one result modal (the 2.5 s "✓ Saved"
// feedback, or a ZIP still being read), closes it and opens the next: that
// modal's Download button shows its own label until pressed, and saves its own file.
const laterModals = [
  { name: 'a batch summary\'s "✓ Saved", then one document', first: 2, pending: 'saved', next: 1, label: 'Download', saves: /\/document_signed[^/]*\.pdf$/ },
  { name: 'one document\'s "✓ Saved", then a batch summary', first: 1, pending: 'saved', next: 2, label: '⬇ Download ZIP (2 files)', saves: /\/Batch of 2 PDFs[^/]*\.zip$/ },
  { name: 'a ZIP still being read, then one document', first: 2, pending: 'reading', next: 1, label: 'Download', saves: /\/document_signed[^/]*\.pdf$/ },
];

test('the result modal\'s Download label and action are its own, whatever an earlier modal left pending', async (t) => {
  const folder = mkdtempSync(join(tmpdir(), 'sealdesk-default-'));
  const { page } = await openQuickSign(t, { settings: { download_location_mode: 'default', default_download_folder: folder } });
  // The ZIP's read is held while `held` is set.
  let held = null;
  await page.route('**/__shell/invoke', async (route) => {
    if (held && route.request().postDataJSON()?.cmd === 'read_file_as_base64') await held;
    await route.continue();
  });
  const label = () => page.evaluate(() => document.getElementById('modal-download-btn').textContent.trim());
  const toastGone = () => page.waitForFunction(() => !document.getElementById('quick-toast')?.classList.contains('visible'), null, { timeout: 15000 });
  const toastSays = async (pattern) => {
    await page.waitForFunction(() => document.getElementById('quick-toast')?.classList.contains('visible'));
    assert.match(await page.textContent('#quick-toast'), pattern);
  };
  const selected = [];
  async function signFiles(n) {
    while (selected.length < n) {
      const name = ['three.pdf', 'notes.pdf'].find((f) => !selected.includes(f));
      await page.setInputFiles('#pdf-input', join(fixtures, name));
      selected.push(name);
    }
    while (selected.length > n) {
      await page.click('#file-list-items > :nth-child(2) .qs-file-remove');
      selected.splice(1, 1);
    }
    // three.pdf is previewed: its pages are laid out before a single document can be signed.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.qs-page-label')).pop()?.textContent === 'Page 3 of 3');
    await page.click('#sign-btn');
    await modalShown(page);
  }

  for (const c of laterModals) {
    await t.test(c.name, async () => {
      // An earlier case that failed may have left its modal up.
      if (await page.locator('#sign-result-modal').isVisible()) await page.click('#modal-close-btn');
      await signFiles(c.first);
      let release = null;
      if (c.pending === 'reading') held = new Promise((r) => { release = r; });
      await recordLabels(page);
      await page.click('#modal-download-btn');
      if (c.pending === 'saved') await page.waitForFunction(() => window.__labels.includes('✓ Saved'));
      else await page.waitForFunction(() => document.getElementById('modal-download-btn').textContent === '⏳ Reading ZIP...');
      await page.click('#modal-close-btn');

      await signFiles(c.next);
      // Every label the button shows from here until it is pressed.
      await recordLabels(page);
      if (release) {
        held = null;
        release();
        await toastSays(/\.zip$/); // the earlier press still saves what it asked for
      }
      // The toast goes 3.5 s after the earlier save, so its 2.5 s feedback is over.
      await toastGone();
      assert.deepEqual(await labelsShown(page), [c.label]);

      await page.click('#modal-download-btn');
      await toastSays(c.saves);
      await toastGone();
      assert.ok((await labelsShown(page)).includes('✓ Saved'), 'the button said the file was saved');
      assert.equal(await label(), c.label);
      await page.click('#modal-close-btn');
    });
  }
});

test('the batch progress panel comes into view on a small window and is brought back at each file', async (t) => {
  const { page, engine } = await openQuickSign(t, {
    viewport: { width: 1024, height: 700 },
    engineScript: { answers: { '/session/start': { delay_ms: 2000 }, '/session/sign': { delay_ms: 2000 } } },
  });
  await addPdfs(page, ['three.pdf', 'Contract.PDF']);
  await choose(page, 'sign-method', 'dsc');
  const inView = () => page.$eval('#batch-progress', (panel) => {
    const r = panel.getBoundingClientRect();
    const bar = panel.closest('.qs-sidebar').getBoundingClientRect();
    return r.height > 0 && r.top >= Math.max(0, bar.top) && r.bottom <= Math.min(window.innerHeight, bar.bottom);
  });
  const arrived = async (path) => {
    for (let i = 0; i < 600 && !engine.requests().some((r) => r.path === path); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(engine.requests().some((r) => r.path === path), `${path} reached the engine`);
  };

  await page.click('#sign-btn');
  await arrived('/session/start');
  assert.equal(await inView(), true, 'in view while the first file waits for the token');
  await page.$eval('.qs-sidebar', (bar) => { bar.scrollTop = 0; });
  assert.equal(await inView(), false, 'the side bar is taller than the window');
  await arrived('/session/sign');
  assert.equal(await inView(), true, 'back in view for the next file');
  await modalShown(page);
});

// A box refused as too small takes the size the engine named, in points of the
// page as shown: the page grows the box, says so with the engine's text, and
// the next press sends the grown box. The engine turns a position's width
// (against A4) back into points of the real page as width / 595 × page width.
const tooSmall = (page, w, h) => `The signature box on page ${page} is too small for the signature details: make it at least ${w} × ${h} pt`;
const onPage = (position, [pageW, pageH]) => [position.width / 595 * pageW, position.height / 842 * pageH];
// Pictures of the whole window in both palettes for a person to look at, when asked for.
async function windowPictures(page, name) {
  const dir = process.env.SEALDESK_SHOT_DIR;
  if (!dir) return;
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await page.screenshot({ path: join(dir, `${name}-${theme}.png`), animations: 'disabled' });
  }
  await page.evaluate(() => { delete document.documentElement.dataset.theme; });
}
const nearly = (actual, wanted, label) => assert.ok(actual >= wanted && actual < wanted + 0.05, `${label}: ${actual} for ${wanted}`);

test('a box refused as too small grows to the size named, kept on its page, and the next press signs with it', async (t) => {
  const { page, host, engine } = await openQuickSign(t, {
    viewport: { width: 1024, height: 700 },
    engineScript: { answers: { '/sign': { status: 422, body: tooSmall(3, 170, 64) } } },
  });
  const sizes = pageSizes(join(fixtures, 'three.pdf'));
  await addPdfs(page, ['three.pdf']);
  await choose(page, 'sign-method', 'dsc');
  const box = () => page.locator('.qs-sig-box').first().evaluate((el) => [el.offsetLeft, el.offsetTop, el.offsetWidth, el.offsetHeight]);

  // Custom: the box of the page named grows where it is; the others stay.
  await choose(page, 'pos-mode', 'custom');
  await page.locator('.qs-sig-box').nth(2).waitFor();
  const [, , w0, h0] = await box();
  await page.click('#sign-btn');
  assert.match((await dialogShown(page)).body,
    /\n\nThe signature box is now 170 × 64 pt on page 3: press Sign Now to sign with it\.$/);
  await closeDialog(page);
  engine.script({});
  await page.click('#sign-btn');
  await modalShown(page, host);
  const custom = engine.requests().at(-1).meta.positions;
  assert.equal(engine.requests().at(-2).status, 422);
  const [cw, ch] = onPage(custom[2], sizes[2]);
  nearly(cw, 170, 'width on page 3');
  nearly(ch, 64, 'height on page 3');
  assert.deepEqual(custom.map((p) => [p.x_percent, p.y_percent]), [[0.65, 0.85], [0.65, 0.85], [0.65, 0.85]]);
  assert.deepEqual(custom.slice(0, 2).map((p) => [p.width, p.height]), [[148.75, 67.36], [148.75, 67.36]], 'the other pages keep their boxes');
  await page.click('#modal-close-btn');

  await choose(page, 'pos-mode', 'same');
  engine.script({ answers: { '/sign': { status: 422, body: tooSmall(2, 250, 90) } } });
  // Same on All Pages: the shared box, 0.65 from the left, cannot grow in place: it moves left.
  await page.click('#sign-btn');
  const { body } = await dialogShown(page);
  assert.match(body, new RegExp(`^Signing failed: Java error 422 [A-Za-z ]+: ${tooSmall(2, 250, 90)}\n\n`
    + 'The signature box \\(the same on every page\\) is now 250 × 90 pt on page 2, moved left to stay on the page: '
    + 'press Sign Now to sign with it\\.$'));
  await closeDialog(page);
  await windowPictures(page, 'box-grown');
  // Shown as it will be signed: 1.3 px a point, its right edge on the page's.
  const [x, , w, h] = await box();
  const [cssW] = await page.locator('.qs-page-wrap').first().evaluate((el) => [el.offsetWidth]);
  assert.ok(Math.abs(w - 250 * 1.3 * sizes[0][0] / sizes[1][0]) <= 1 && w > w0, `shown ${w} px wide`);
  assert.ok(Math.abs(h - 90 * 1.3 * sizes[0][1] / sizes[1][1]) <= 1 && h > h0, `shown ${h} px high`);
  assert.ok(Math.abs(x + w - cssW) <= 1, 'moved in to the right edge');

  engine.script({});
  await page.click('#sign-btn');
  await modalShown(page, host);
  assert.equal(engine.requests().at(-2).status, 422);
  for (const p of engine.requests().at(-1).meta.positions) {
    const [pw, ph] = onPage(p, sizes[p.page - 1]);
    if (p.page === 2) {
      nearly(pw, 250, 'width on page 2');
      nearly(ph, 90, 'height on page 2');
    }
    // Top-left kept where it fits: only the left moved, and the box is on the page.
    assert.ok(p.x_percent + p.width / 595 <= 1 + 1e-6, `page ${p.page} box inside the page`);
    assert.equal(p.y_percent, 0.85);
  }
  await page.click('#modal-close-btn');

  // Beside anchor text the fields take the sizes named, and only those.
  await choose(page, 'pos-mode', 'text');
  await page.fill('#anchor-text', 'MIME');
  engine.script({ answers: { '/sign': { status: 422,
    body: 'The signature details do not fit the 150.0 × 50.0 pt box beside "MIME": make Height (points) at least 77' } } });
  await page.click('#sign-btn');
  assert.match((await dialogShown(page)).body,
    /make Height \(points\) at least 77\n\nHeight \(points\) is now 77: press Sign Now to sign with it\.$/);
  await closeDialog(page);
  assert.deepEqual([await page.inputValue('#anchor-width'), await page.inputValue('#anchor-height')], ['150', '77']);
  engine.script({});
  await page.click('#sign-btn');
  await modalShown(page, host);
  const req = calls(host, 'sign_pdf_with_image').at(-1).args.payload;
  assert.deepEqual([req.search_width, req.search_height], [150, 77]);

  // Any other refusal is told as it was, and no box changes.
  await page.click('#modal-close-btn');
  await choose(page, 'pos-mode', 'custom');
  engine.script({ answers: { '/sign': { status: 422, body: 'The signature box on page 1 is too small for the signature details: make the box larger or leave out some details' } } });
  const before = await box();
  await page.click('#sign-btn');
  assert.match((await dialogShown(page)).body, /leave out some details$/);
  await closeDialog(page);
  assert.deepEqual(await box(), before);
});

test('a batch whose file is refused for a box too small grows the shared box for it, says so, and the next run signs every file', async (t) => {
  const small = join(fixtures, 'small.pdf');
  const { page, host, engine } = await openQuickSign(t, {
    engineScript: { refuse_pdf: { [sha256(small)]: tooSmall(1, 260, 120) } },
  });
  const [size] = pageSizes(small);
  await page.setInputFiles('#pdf-input', ['three.pdf', 'small.pdf'].map((n) => join(fixtures, n)));
  await page.waitForFunction(() => document.querySelectorAll('#file-list-items > *').length === 2);
  await choose(page, 'sign-method', 'image_dsc');
  await page.click('#sign-btn');
  await modalShown(page, host);
  const note = await page.textContent('.qs-batch-grown');
  assert.equal(note, 'The shared signature box was made larger to the size named (260 × 120 pt on page 1 of small.pdf), '
    + 'moved left and up to stay on the page: press Sign Now to sign again.');
  // The engine's own text stays on the failed file's line.
  assert.match(await page.textContent('#modal-subtitle'), new RegExp(`small\\.pdf: Java error 422 [A-Za-z ]+: ${tooSmall(1, 260, 120)}`));
  await modalPictures(page, 'batch-box-grown');
  await page.click('#modal-close-btn');

  engine.script({});
  await page.click('#sign-btn');
  await modalShown(page, host);
  assert.match(await page.textContent('#modal-subtitle'), /^2 of 2 PDFs signed successfully/);
  const smallBoxes = calls(host, 'session_sign').concat(calls(host, 'session_start')).map((c) => c.args.payload)
    .filter((p) => p.doc_title === 'small').at(-1).boxes;
  nearly(smallBoxes[0].width_percent * size[0], 260, 'width on small.pdf');
  nearly(smallBoxes[0].height_percent * size[1], 120, 'height on small.pdf');
  assert.ok(smallBoxes[0].x_percent + smallBoxes[0].width_percent <= 1 + 1e-9);
});

test('a save refused for its source names the source, and the page downloads the signed data it holds', async (t) => {
  const { page, host, stubs } = await openQuickSign(t);
  await addPdfs(page, ['three.pdf']);
  await page.click('#sign-btn');
  await modalShown(page, host);
  const signedPath = calls(host, 'sign_pdf_with_image')[0].answer.value.signed_path;
  const kept = join(stubs, 'signed-copy.pdf');
  execFileSync('cp', [signedPath, kept]);
  writeFileSync(join(stubs, 'zenity-answer'), join(stubs, 'chosen.pdf') + '\n');
  // [what the signed file became, why]
  const cases = [
    [() => execFileSync('mkfifo', [signedPath]), 'not a regular file'],
    [() => mkdirSync(signedPath), 'Is a directory'],
  ];
  for (const [make, why] of cases) {
    execFileSync('rm', ['-rf', signedPath]);
    make();
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#modal-download-btn')]);
    const { body } = await dialogShown(page);
    assert.equal(body, `Could not save the file: ${signedPath}: ${why}; it was downloaded instead as document_signed.pdf.`);
    assert.equal(download.suggestedFilename(), 'document_signed.pdf');
    execFileSync('cmp', [await download.path(), kept]);
    await closeDialog(page);
  }
  assert.equal(existsSync(join(stubs, 'chosen.pdf')), false, 'nothing written where the user chose');
  assert.equal(calls(host, 'save_to_downloads').length, 2);
});

// The signature widgets of a signed file as qpdf reads them: [width, height] of each /Rect.
function signatureRects(file) {
  const { qpdf } = JSON.parse(execFileSync('qpdf', ['--json=2', '--json-key=qpdf', file], { encoding: 'utf8', maxBuffer: 1 << 28 }));
  return Object.values(qpdf[1]).map((o) => o.value).filter((v) => v && v['/Subtype'] === '/Widget' && v['/FT'] === '/Sig')
    .map((v) => [v['/Rect'][2] - v['/Rect'][0], v['/Rect'][3] - v['/Rect'][1]]);
}

test('with the real engine, a box made too small is refused with a size, grown to it by the page, and then signs at that size', async (t) => {
  const token = await startTokenEngine(t);
  const { page, host } = await openQuickSign(t, { tokenEngine: token });
  await page.reload();
  await choose(page, 'sign-method', 'dsc');
  await addPdfs(page, ['three.pdf']);
  await page.fill('#page-select', '2');
  // The shared box dragged down to its least size by its handle.
  await page.locator('.qs-sig-handle').first().scrollIntoViewIfNeeded();
  const handle = await page.locator('.qs-sig-handle').first().boundingBox();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(handle.x - 300, handle.y - 200, { steps: 5 });
  await page.mouse.up();
  await page.click('#sign-btn');
  const { body } = await dialogShown(page);
  const named = / on page 2 is too small for the signature details: make it at least (\d+) × (\d+) pt\n\n/.exec(body);
  assert.ok(named, body);
  const [w, h] = [Number(named[1]), Number(named[2])];
  assert.match(body, new RegExp(`The signature box \\(the same on every page\\) is now ${w} × ${h} pt on page 2`));
  await closeDialog(page);
  await page.click('#sign-btn');
  await modalShown(page, host);
  const reply = calls(host, 'sign_pdf_with_image').at(-1).answer.value;
  const sig = execFileSync('pdfsig', ['-nssdir', token.nssdir, reply.signed_path], { encoding: 'utf8' });
  assert.match(sig, /Signature Validation: Signature is Valid\./);
  const [[rw, rh]] = signatureRects(reply.signed_path);
  nearly(rw, w, 'the widget\'s width');
  nearly(rh, h, 'the widget\'s height');
  t.diagnostic(`named ${w} × ${h} pt; signed widget ${rw.toFixed(3)} × ${rh.toFixed(3)} pt`);
});
