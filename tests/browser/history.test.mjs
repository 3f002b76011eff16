// History page through the real back end: search, table, selection, delete,
// downloads and the archive of a selection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openApp, sql, dialogShown } from './harness.mjs';
import { signedInUser, addRows, signedFile, sqlWrite, rfc3339, REAL_PDFS } from './signed-docs.mjs';

const NOW = new Date('2026-12-12T10:00:00Z');
const ago = (ms) => rfc3339(new Date(NOW.getTime() - ms));
const MIN = 60000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

async function openHistory(app) {
  await app.page.clock.setFixedTime(NOW);
  await app.page.goto(app.url('history.html'));
  await app.page.waitForFunction(() => !document.querySelector('#table-container .hist-loading'));
}

const rowTitles = (page) => page.$$eval('.hist-row:not(.header) .hist-title-text', (els) => els.map((e) => e.textContent));
const listCalls = (host) => host.backendLog().split('\n').filter((l) => l.includes('Fetching history for'))
  .map((l) => l.replace(/.*search=/, ''));
// The back end's log arrives on its own pipe: wait for the lines of the calls.
async function newListCalls(page, host, since, count = 1) {
  for (let i = 0; i < 1500 && listCalls(host).length < since + count; i++) await page.waitForTimeout(20);
  await page.waitForTimeout(350);  // and for any call that should not come
  return listCalls(host).slice(since);
}

test('search waits for typing to stop, sends the text trimmed, and shows every text literally', async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  const user = await signedInUser(app);
  const file = signedFile(app, 'a.pdf');
  addRows(host.dbPath, user, [
    { title: 'invoice <b>March</b> & "Q1"', path: file, createdAt: ago(2 * DAY) },
    { title: 'Invoice April', path: file, createdAt: ago(DAY) },
    { title: 'Contract 100%', path: file, createdAt: ago(HOUR) },
  ]);
  await openHistory(app);
  assert.equal(await page.textContent('#stats-line'), '3 documents');
  assert.deepEqual(await rowTitles(page), ['Contract 100%', 'Invoice April', 'invoice <b>March</b> & "Q1"']);
  assert.equal(await page.locator('.hist-row b').count(), 0, 'a title never becomes markup');
  assert.equal(await page.getAttribute('.hist-row[data-doc-id] .hist-cell-title >> nth=2', 'title'), 'invoice <b>March</b> & "Q1"');

  // Quick typing loads once, 300 ms after the last key, with the text trimmed.
  // The page's first load is logged too, on its own pipe: count from its line.
  for (let i = 0; i < 1500 && listCalls(host).length < 1; i++) await page.waitForTimeout(20);
  const before = listCalls(host).length;
  // The keys go in one task of the page, 40 ms apart: a loaded machine can
  // hold real key events apart for longer than the pause that ends typing.
  await page.evaluate(() => {
    const input = document.getElementById('search-input');
    input.focus();
    for (const text of [' ', '  ', '  i', '  in', '  inv', '  inv ']) {
      const until = performance.now() + 40;
      while (performance.now() < until) { /* typing */ }
      input.value = text;
      input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: text.at(-1) }));
    }
  });
  await page.waitForFunction(() => document.getElementById('stats-line').textContent.includes('matching'));
  assert.equal(await page.textContent('#stats-line'), '2 documents matching "inv"');
  assert.deepEqual(await newListCalls(page, host, before), ['Some("inv")']);

  // A search that finds nothing names the text as typed, never as markup; "%"
  // and "_" act as the back end's wildcards and still show as typed.
  const cases = [
    ['<i>x</i> & "y"', '0 documents', 'No documents match "<i>x</i> & "y""'],
    ['100%', '1 document matching "100%"', null],
    ['%', '3 documents matching "%"', null],
  ];
  for (const [text, stats, heading] of cases) {
    await page.fill('#search-input', text);
    await page.waitForFunction((s) => document.getElementById('stats-line').textContent === s, stats);
    if (heading) {
      assert.equal(await page.textContent('.hist-empty h3'), heading, text);
      assert.equal(await page.textContent('.hist-empty p'), 'Try a different search term');
      assert.equal(await page.locator('.hist-empty i').count(), 0);
    }
  }

  // Blanks only, and an emptied field, list everything with no search.
  for (const text of ['   ', '']) {
    const n = listCalls(host).length;
    await page.fill('#search-input', text);
    await page.waitForFunction(() => document.getElementById('stats-line').textContent === '3 documents');
    assert.deepEqual(await newListCalls(page, host, n), ['None'], JSON.stringify(text));
  }
});

test('rows: relative times, counts, method colours and a missing file', async (t) => {
  const app = await openApp(t, { timezoneId: 'Asia/Kolkata' });
  const { page, host } = app;
  const user = await signedInUser(app);
  const file = signedFile(app, 'a.pdf');
  const gone = join(host.dirs.home, 'moved-away.pdf');
  // [title, created, expected date cell, pages, batch, files, method, expected pages cell, colour class]
  const rows = [
    ['future', ago(-5 * MIN), 'Just now', 3, false, 1, 'Image + DSC', '3 pages', 'image-dsc'],
    ['59 s', ago(59 * 1000), 'Just now', 1, false, 1, 'DSC Token', '1 page', 'dsc'],
    ['90 min', ago(90 * MIN), '1h ago', null, false, 1, 'Image', '1 page', 'image'],
    ['6 d 23 h', ago(6 * DAY + 23 * HOUR), '6d ago', 0, false, 1, 'Unknown', '1 page', 'image'],
    ['7 d', ago(7 * DAY), '05 Dec 2026', 2, false, 1, 'Image', '2 pages', 'image'],
    ['micro', '2026-03-09T12:34:56.123456789+00:00', '09 Mar 2026', null, true, 1, 'DSC Token', '1 file', 'dsc'],
    ['batch', '2026-09-01T00:00:00+00:00', '01 Sept 2026', null, true, 4, 'Image + DSC', '4 files', 'image-dsc'],
    // A time that is no date (written by other means) is shown as stored, and the table still draws.
    ['odd', 'last tuesday', 'last tuesday', 1, false, 1, 'Image', '1 page', 'image'],
  ];
  const ids = addRows(host.dbPath, user, rows.map(([title, createdAt, , pages, batch, files, method]) => (
    { title, createdAt, pages, batch, files, method, path: title === 'micro' ? gone : file })));
  await openHistory(app);

  for (const [i, [title, , date, , batch, , method, pages, colour]] of rows.entries()) {
    const row = page.locator(`.hist-row[data-doc-id="${ids[i]}"]`);
    assert.equal(await row.locator('.hist-cell-date').textContent(), date, title);
    assert.equal(await row.locator('.hist-cell-pages').textContent(), pages, title);
    assert.equal(await row.locator('.hist-cell-method').textContent(), method, title);
    assert.equal(await row.locator('.hist-cell-method').getAttribute('class'), `hist-cell-method ${colour}`, title);
    assert.equal(await row.locator(`.hist-title-icon use`).getAttribute('href'), batch ? '#i-package' : '#i-file', title);
  }

  // The row whose file is gone says so; it can be deleted but not opened,
  // downloaded or selected.
  const missing = page.locator(`.hist-row[data-doc-id="${ids[5]}"]`);
  assert.equal(await missing.locator('.hist-missing').textContent(), '(file missing)');
  assert.equal(await missing.locator('.row-checkbox').isDisabled(), true);
  assert.equal(await missing.locator('[data-action="open"]').isDisabled(), true);
  assert.equal(await missing.locator('[data-action="download"]').isDisabled(), true);
  assert.equal(await missing.locator('[data-action="delete"]').isDisabled(), false);
  assert.equal(await page.locator('.hist-missing').count(), 1);
});

test('selection: three states of select-all, missing files skipped; Clear and a search empty it', async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  const user = await signedInUser(app);
  const file = signedFile(app, 'a.pdf');
  const ids = addRows(host.dbPath, user, [
    { title: 'one', path: file, createdAt: ago(3 * MIN) },
    { title: 'two', path: file, createdAt: ago(2 * MIN) },
    { title: 'gone', path: join(host.dirs.home, 'nowhere.pdf'), createdAt: ago(MIN) },
  ]);
  await openHistory(app);
  const all = page.locator('#select-all-checkbox');
  const allState = () => all.evaluate((e) => (e.indeterminate ? 'partly' : e.checked ? 'checked' : 'clear'));
  const barShown = () => page.locator('#selection-bar').isVisible();
  const selectedRows = () => page.$$eval('.hist-row.selected', (els) => els.map((e) => Number(e.dataset.docId)));

  assert.equal(await allState(), 'clear');
  assert.equal(await barShown(), false);

  await page.check(`.row-checkbox[data-doc-id="${ids[0]}"]`);
  assert.equal(await allState(), 'partly');
  assert.equal(await page.textContent('#selection-count'), '1 selected');
  assert.deepEqual(await selectedRows(), [ids[0]]);

  await all.check();
  assert.equal(await allState(), 'checked');
  assert.equal(await page.textContent('#selection-count'), '2 selected');
  assert.deepEqual((await selectedRows()).sort(), [ids[0], ids[1]].sort());
  assert.equal(await page.isChecked(`.row-checkbox[data-doc-id="${ids[2]}"]`), false);

  await page.uncheck(`.row-checkbox[data-doc-id="${ids[1]}"]`);
  assert.equal(await allState(), 'partly');
  await page.check(`.row-checkbox[data-doc-id="${ids[1]}"]`);
  assert.equal(await allState(), 'checked');

  await all.uncheck();
  assert.equal(await allState(), 'clear');
  assert.equal(await barShown(), false);

  // Clear empties the selection; a search empties it too.
  await all.check();
  await page.click('#clear-selection-btn');
  assert.equal(await barShown(), false);
  assert.deepEqual(await selectedRows(), []);
  await all.check();
  await page.fill('#search-input', 'o');
  await page.waitForFunction(() => document.getElementById('stats-line').textContent.includes('matching'));
  assert.equal(await barShown(), false);
  assert.equal(await allState(), 'clear');
});

test('delete: Cancel then OK keeps the file, OK removes it, nothing without a yes', async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  const user = await signedInUser(app);
  const keep = signedFile(app, 'keep.pdf');
  const drop = signedFile(app, 'drop.pdf');
  const stay = signedFile(app, 'stay.pdf');
  const [keepId, dropId, stayId] = addRows(host.dbPath, user, [
    { title: 'Keep "me"', path: keep, createdAt: ago(3 * MIN) },
    { title: 'Drop', path: drop, createdAt: ago(2 * MIN) },
    { title: 'Stay', path: stay, createdAt: ago(MIN) },
  ]);
  await openHistory(app);
  const rowsLeft = () => sql(host.dbPath, 'SELECT id FROM documents ORDER BY id').map((r) => r.id);
  const clickDelete = (id) => page.click(`.hist-row[data-doc-id="${id}"] [data-action="delete"]`);

  // Cancel twice: nothing deleted.
  await clickDelete(stayId);
  assert.equal((await dialogShown(page)).body,
    'Delete "Stay"?\n\nThis will remove the record.\nAlso delete the signed PDF file from disk?');
  await page.click('#tazu-dlg-cancel');
  assert.equal((await dialogShown(page)).body, 'Delete record only? (Signed file will remain on disk)');
  await page.keyboard.press('Escape');
  await page.waitForTimeout(100);
  assert.deepEqual(rowsLeft(), [keepId, dropId, stayId]);
  assert.ok(existsSync(stay));

  // Cancel, then OK: the row goes, the file stays.
  await clickDelete(keepId);
  assert.equal((await dialogShown(page)).body,
    'Delete "Keep "me""?\n\nThis will remove the record.\nAlso delete the signed PDF file from disk?');
  await page.click('#tazu-dlg-cancel');
  await dialogShown(page);
  await page.click('#tazu-dlg-ok');
  await page.waitForFunction(() => document.getElementById('stats-line').textContent === '2 documents');
  assert.deepEqual(rowsLeft(), [dropId, stayId]);
  assert.ok(existsSync(keep), 'the file stays on disk');

  // OK at once: the row and its file go.
  await clickDelete(dropId);
  await dialogShown(page);
  await page.click('#tazu-dlg-ok');
  await page.waitForFunction(() => document.getElementById('stats-line').textContent === '1 document');
  assert.deepEqual(rowsLeft(), [stayId]);
  assert.equal(existsSync(drop), false, 'the file is removed');
  assert.deepEqual(await rowTitles(page), ['Stay']);
});

test('delete through a link of another user: the row goes, nothing is deleted, and the page says why',
  { skip: process.getuid() !== 0 && 'planting a link of another user needs root' }, async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  const user = await signedInUser(app);
  // The row names its file through a folder that another user has made a link of theirs, to a
  // folder of the user's that holds a file of the same name.
  const mine = signedFile(app, 'same.pdf');
  const other = join(host.dirs.home, 'other');
  mkdirSync(other);
  const elsewhere = join(other, 'same.pdf');
  writeFileSync(elsewhere, 'the user\'s other file');
  const link = join(host.dirs.home, 'shared');
  execFileSync('ln', ['-s', other, link]);
  execFileSync('chown', ['-h', 'daemon:daemon', link]);
  const [id] = addRows(host.dbPath, user, [{ title: 'Linked', path: join(link, 'same.pdf'), createdAt: ago(MIN) }]);
  await openHistory(app);

  await page.click(`.hist-row[data-doc-id="${id}"] [data-action="delete"]`);
  await dialogShown(page);
  await page.click('#tazu-dlg-ok');
  assert.equal((await dialogShown(page)).body,
    `Document deleted successfully; its file was not deleted: ${link} is a link of another user: not followed`);
  assert.deepEqual(sql(host.dbPath, 'SELECT id FROM documents'), []);
  assert.equal(readFileSync(elsewhere, 'utf8'), 'the user\'s other file');
  assert.ok(existsSync(mine));
});

test('delete of a row whose file is a FIFO or a folder: the row goes, the file stays, and the page says why', async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  const user = await signedInUser(app);
  const fifo = join(host.dirs.home, 'pipe.pdf');
  execFileSync('mkfifo', [fifo]);
  const folder = join(host.dirs.home, 'folder.pdf');
  mkdirSync(folder);
  const plain = signedFile(app, 'plain.pdf');
  const [pipeId, folderId, plainId] = addRows(host.dbPath, user, [
    { title: 'Pipe', path: fifo, createdAt: ago(3 * MIN) },
    { title: 'Folder', path: folder, createdAt: ago(2 * MIN) },
    { title: 'Plain', path: plain, createdAt: ago(MIN) },
  ]);
  await openHistory(app);

  // One row: the reply's own text in a dialog.
  await page.click(`.hist-row[data-doc-id="${pipeId}"] [data-action="delete"]`);
  await dialogShown(page);
  await page.click('#tazu-dlg-ok');
  assert.equal((await dialogShown(page)).body,
    `Document deleted successfully; its file was not deleted: ${fifo} is not a regular file`);
  await page.click('#tazu-dlg-ok');

  // Several: the count, then each file kept with its row's title and why.
  await page.waitForFunction(() => document.getElementById('stats-line').textContent === '2 documents');
  for (const id of [folderId, plainId]) await page.check(`.row-checkbox[data-doc-id="${id}"]`);
  await page.click('#delete-selected-btn');
  await dialogShown(page);
  await page.click('#tazu-dlg-ok');
  assert.equal((await dialogShown(page)).body,
    `Deleted 2 documents.\n"Folder": its file was not deleted: ${folder} is a folder`);
  assert.deepEqual(sql(host.dbPath, 'SELECT id FROM documents'), []);
  assert.deepEqual([execFileSync('stat', ['-c', '%F', fifo, folder], { encoding: 'utf8' }), existsSync(plain)],
    ['fifo\ndirectory\n', false]);
});

test('bulk delete: one of three fails; the list is reloaded before the count is shown', async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  const user = await signedInUser(app);
  const files = ['a.pdf', 'b.pdf', 'c.pdf', 'd.pdf'].map((n) => signedFile(app, n));
  const ids = addRows(host.dbPath, user, files.map((path, i) => ({ title: `doc ${i}`, path, createdAt: ago((i + 1) * MIN) })));
  await openHistory(app);
  for (const id of ids.slice(0, 3)) await page.check(`.row-checkbox[data-doc-id="${id}"]`);

  // The second row disappears behind the page's back: its delete fails.
  sqlWrite(host.dbPath, `DELETE FROM documents WHERE id = ${ids[1]}`);
  await page.click('#delete-selected-btn');
  assert.equal((await dialogShown(page)).body,
    'Delete 3 selected documents?\n\nThis will remove the records and also delete the signed PDF files from disk.');
  await page.click('#tazu-dlg-ok');
  const { body } = await dialogShown(page);
  assert.equal(body, 'Deleted 2 documents. 1 failed.');
  // When the alert shows, the table already holds what is left.
  assert.deepEqual(await rowTitles(page), ['doc 3']);
  assert.equal(await page.textContent('#stats-line'), '1 document');
  assert.equal(await page.locator('#selection-bar').isVisible(), false);
  assert.deepEqual(sql(host.dbPath, 'SELECT id FROM documents').map((r) => r.id), [ids[3]]);
  assert.deepEqual(files.map((f) => existsSync(f)), [false, true, false, true]);
});

test('downloads: a row as the browser\'s download, a selection as one archive', async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  const user = await signedInUser(app);
  const a = signedFile(app, 'a.pdf', REAL_PDFS[0]);
  const b = join(host.dirs.home, 'other', 'a.pdf');
  mkdirSync(join(host.dirs.home, 'other'));
  execFileSync('cp', [REAL_PDFS[1], b]);
  const [idA, idB, idGone] = addRows(host.dbPath, user, [
    { title: 'Report Q1', path: a, createdAt: ago(3 * MIN) },
    { title: 'Report Q2', path: b, createdAt: ago(2 * MIN) },
    { title: 'gone', path: join(host.dirs.home, 'gone.pdf'), createdAt: ago(MIN) },
  ]);
  await openHistory(app);
  const out = join(host.dirs.root, 'downloads');
  mkdirSync(out);

  // "ask" mode (a new user): the row's file goes to the browser's download.
  const button = page.locator(`.hist-row[data-doc-id="${idA}"] [data-action="download"]`);
  const [download] = await Promise.all([page.waitForEvent('download'), button.click()]);
  assert.equal(download.suggestedFilename(), 'Report Q1.pdf');
  await download.saveAs(join(out, 'row.pdf'));
  execFileSync('cmp', [a, join(out, 'row.pdf')]);
  await page.waitForFunction((id) => document.querySelector(`.hist-row[data-doc-id="${id}"] [data-action="download"]`)
    .textContent === 'Downloaded', idA);
  await page.waitForFunction((id) => {
    const b = document.querySelector(`.hist-row[data-doc-id="${id}"] [data-action="download"]`);
    return b.textContent === 'Download' && !b.disabled;
  }, idA, { timeout: 30000 });

  // A selection: one archive with both files under distinct names, in list
  // order (newest first).
  await page.check('#select-all-checkbox');
  const [zip] = await Promise.all([page.waitForEvent('download'), page.click('#download-zip-btn')]);
  assert.equal(zip.suggestedFilename(), 'signed_pdfs_2026-12-12.zip');
  const zipPath = join(out, 'sel.zip');
  await zip.saveAs(zipPath);
  execFileSync('unzip', ['-tq', zipPath]);
  const names = execFileSync('unzip', ['-Z1', zipPath], { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(names, ['a.pdf', 'a-1.pdf']);
  execFileSync('unzip', ['-q', zipPath, '-d', join(out, 'x')]);
  execFileSync('cmp', [b, join(out, 'x', 'a.pdf')]);
  execFileSync('cmp', [a, join(out, 'x', 'a-1.pdf')]);
  // The selection is kept after the download.
  assert.equal(await page.textContent('#selection-count'), '2 selected');

  // A file removed after the listing: the read fails and says why.
  rmSync(b);
  await page.click(`.hist-row[data-doc-id="${idB}"] [data-action="download"]`);
  assert.equal((await dialogShown(page)).body, 'Download failed: File not found on disk');
  await page.keyboard.press('Enter');
  assert.equal(await page.isDisabled(`.hist-row[data-doc-id="${idB}"] [data-action="download"]`), false);

  // The selected row's file is gone by the next listing (deleting another row
  // reloads it): the selection then holds no file, and no archive is made.
  await page.click('#clear-selection-btn');
  await page.check(`.row-checkbox[data-doc-id="${idB}"]`);
  await page.click(`.hist-row[data-doc-id="${idGone}"] [data-action="delete"]`);
  await dialogShown(page);
  await page.click('#tazu-dlg-ok');
  await page.waitForFunction(() => document.getElementById('stats-line').textContent === '2 documents');
  assert.equal(await page.textContent('#selection-count'), '1 selected');
  await page.click('#download-zip-btn');
  assert.equal((await dialogShown(page)).body, 'Select at least one document with a valid file.');
  await page.keyboard.press('Enter');
});

test('default-folder mode copies the row\'s file into the folder; Open hands the path to the system', async (t) => {
  const bin = join(process.env.TMPDIR || '/tmp', `sealdesk-opener-${process.pid}-${Date.now()}`);
  mkdirSync(bin);
  t.after(() => rmSync(bin, { recursive: true, force: true }));
  const opened = join(bin, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);

  const app = await openApp(t, { env: { PATH: `${bin}:${process.env.PATH}` } });
  const { page, host } = app;
  const user = await signedInUser(app);
  const pdf = signedFile(app, 'contract.pdf');
  const zip = signedFile(app, 'batch_1.zip', REAL_PDFS[1]);
  const folder = join(host.dirs.home, 'Saved here');
  mkdirSync(folder);
  writeFileSync(join(folder, 'Batch June.zip'), 'taken');
  await host.invoke('save_user_settings', { payload: { user_id: user, settings: {
    download_location_mode: 'default', default_download_folder: folder,
    default_signature_image: null, show_verified_badge: true } } });
  const [pdfId, zipId] = addRows(host.dbPath, user, [
    { title: 'Contract', path: pdf, createdAt: ago(2 * MIN) },
    { title: 'Batch June', path: zip, createdAt: ago(MIN), batch: true, files: 3, pages: null },
  ]);
  await openHistory(app);

  let downloads = 0;
  page.on('download', () => { downloads++; });
  await page.click(`.hist-row[data-doc-id="${pdfId}"] [data-action="download"]`);
  await page.waitForFunction(() => document.getElementById('quick-toast')?.classList.contains('visible'));
  assert.equal(await page.textContent('#quick-toast'), `Saved to ${join(folder, 'Contract.pdf')}`);
  execFileSync('cmp', [pdf, join(folder, 'Contract.pdf')]);

  // A batch row is copied as its title and ".zip", under a free name.
  await page.click(`.hist-row[data-doc-id="${zipId}"] [data-action="download"]`);
  await page.waitForFunction((p) => document.getElementById('quick-toast').textContent === `Saved to ${p}`,
    join(folder, 'Batch June (1).zip'));
  execFileSync('cmp', [zip, join(folder, 'Batch June (1).zip')]);
  assert.equal(readFileSync(join(folder, 'Batch June.zip'), 'utf8'), 'taken');
  assert.equal(downloads, 0);

  await page.click(`.hist-row[data-doc-id="${pdfId}"] [data-action="open"]`);
  for (let i = 0; i < 300 && !existsSync(opened); i++) await page.waitForTimeout(100);
  assert.deepEqual(readFileSync(opened, 'utf8').trim().split('\n'), [pdf]);
});

test('a listing that fails shows the back end\'s message and an empty stats line', async (t) => {
  const app = await openApp(t);
  const { page, host } = app;
  await signedInUser(app);
  // A table that lost its columns: the query cannot be prepared.
  sqlWrite(host.dbPath, 'DROP TABLE documents; CREATE TABLE documents (id INTEGER PRIMARY KEY, user_id INTEGER)');
  await openHistory(app);
  assert.equal(await page.textContent('.hist-empty h3'), 'Failed to load history');
  assert.match(await page.textContent('.hist-empty p'), /^Query prepare failed: no such column: title/);
  assert.equal(await page.textContent('#stats-line'), '');
});

test('the dashboard leads to both pages; a new user sees the empty history; the guard and Back lead away', async (t) => {
  const app = await openApp(t);
  const { page, url } = app;
  await signedInUser(app, 'émile <b>Zola</b>');
  await page.clock.setFixedTime(NOW);
  for (const [card, title] of [['Settings', 'Settings — Corvane Sealdesk'], ['History', 'History — Corvane Sealdesk']]) {
    await page.goto(url('dashboard.html'));
    await page.click(`.action-card:has(h3:text-is("${card}"))`);
    await page.waitForURL(new RegExp(`/${card.toLowerCase()}\\.html$`));
    assert.equal(await page.title(), title);
  }
  await page.waitForFunction(() => !document.querySelector('#table-container .hist-loading'));
  assert.equal(await page.textContent('.hist-empty h3'), "You haven't signed any documents yet");
  assert.equal(await page.textContent('.hist-empty p'), 'Head to Quick Sign to sign your first document');
  assert.equal(await page.textContent('#stats-line'), '0 documents');
  assert.equal(await page.textContent('#user-avatar'), 'É');
  // The theme toggle sits before the avatar.
  assert.equal(await page.evaluate(() => document.getElementById('user-avatar').previousElementSibling.className),
    'theme-toggle-btn');
  await page.click('#back-btn');
  await page.waitForURL(/\/dashboard\.html$/);

  await app.seedStorage({ session_token: 'tok' });
  await page.goto(url('history.html'));
  await page.waitForURL(/\/login\.html$/);
});

test('redraws keep the keyboard focus and busy labels; selecting moves no row', async (t) => {
  const app = await openApp(t, { viewport: { width: 1024, height: 700 } });
  const { page, host } = app;
  const user = await signedInUser(app);
  const ids = addRows(host.dbPath, user, Array.from({ length: 60 }, (_, i) => (
    { title: `doc ${i}`, path: signedFile(app, `doc ${i}.pdf`), createdAt: ago((i + 1) * MIN) })));
  // Timers run only when the test says: the feedback labels stay for as long as it needs.
  await page.clock.install({ time: NOW });
  await page.goto(app.url('history.html'));
  await page.waitForFunction(() => !document.querySelector('#table-container .hist-loading'));
  const frames = () => page.clock.runFor(50);  // lets drawing after a scroll happen
  // The browser tells of a scroll at its next real frame: wait for that, so that the frames
  // the test runs next find the drawing it asks for.
  const scrollTo = (y) => page.evaluate((to) => new Promise((done) => {
    const end = Math.max(0, document.documentElement.scrollHeight - window.innerHeight);
    if (Math.round(window.scrollY) === Math.min(to ?? end, end)) return done();
    window.addEventListener('scroll', () => done(), { once: true });
    window.scrollTo(0, to ?? end);
  }), y);

  // Tab from select-all (whose Space draws the table anew) through every
  // row in order: check box, Open, Download, Delete.
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    const row = a.closest('.hist-row[data-doc-id]');
    return row ? `${row.dataset.docId} ${a.dataset.action ?? 'box'}` : a.id || a.tagName;
  });
  await page.focus('#select-all-checkbox');
  await page.keyboard.press('Space');
  await frames();
  assert.equal(await focused(), 'select-all-checkbox');
  await page.keyboard.press('Space');
  await frames();
  const seen = [];
  for (let i = 0; i < ids.length * 4; i++) {
    await page.keyboard.press('Tab');
    await frames();
    seen.push(await focused());
  }
  const newestFirst = ids;  // the newest row was written first
  assert.deepEqual(seen, newestFirst.flatMap((id) => ['box', 'open', 'download', 'delete'].map((r) => `${id} ${r}`)));

  // A feedback label stays on its button (disabled) through redraws of every kind.
  await scrollTo(0);
  await frames();
  const first = newestFirst[0];
  const button = () => page.locator(`.hist-row[data-doc-id="${first}"] [data-action="download"]`);
  await Promise.all([page.waitForEvent('download'), button().click()]);
  const redraws = [
    ['scrolled out of view and back', async () => {
      await scrollTo(null);
      await frames();
      assert.equal(await button().count(), 0, 'the row is no longer drawn');
      await scrollTo(0);
      await frames();
    }],
    ['select-all draws the table anew', async () => { await page.check('#select-all-checkbox'); }],
    ['Clear draws it again', async () => { await page.click('#clear-selection-btn'); }],
  ];
  for (const [label, redraw] of redraws) {
    await redraw();
    assert.equal(await button().textContent(), 'Downloaded', label);
    assert.equal(await button().isDisabled(), true, label);
  }
  await page.clock.runFor(2000);
  assert.equal(await button().textContent(), 'Download');
  assert.equal(await button().isDisabled(), false);

  // The selection bar shows without moving the rows: a quick second click
  // lands on the row that was under the pointer.
  const box = (id) => page.locator(`.row-checkbox[data-doc-id="${id}"]`);
  const centre = async (id) => {
    const r = await box(id).boundingBox();
    return [r.x + r.width / 2, r.y + r.height / 2];
  };
  const [second, third] = [newestFirst[1], newestFirst[2]];
  const before = await centre(third);
  await page.mouse.click(...(await centre(second)));
  await page.mouse.click(...before);
  assert.equal(await page.locator('#selection-bar').isVisible(), true);
  assert.deepEqual(await centre(third), before);
  assert.deepEqual(await page.$$eval('.row-checkbox:checked', (els) => els.map((e) => Number(e.dataset.docId))),
    [second, third]);
  // The bar lies over the header's names, within the header, and leaves select-all in view and pressable.
  const layout = () => page.evaluate(() => {
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
    const [table, header, bar, all] = ['.hist-table', '.hist-row.header', '#selection-bar', '#select-all-checkbox'].map(rect);
    const hit = document.elementFromPoint(all.x + all.width / 2, all.y + all.height / 2);
    return { band: header.top - table.top, barInHeader: bar.top >= header.top && bar.bottom <= header.bottom,
      allPressable: hit && hit.id === 'select-all-checkbox', names: getComputedStyle(document.querySelector('.hist-row.header > div:nth-child(2)')).visibility };
  });
  const shown = await layout();
  assert.deepEqual([shown.barInHeader, shown.allPressable, shown.names], [true, true, 'hidden']);
  await page.click('#clear-selection-btn');
  assert.deepEqual(await centre(third), before);
  // Hidden, the bar leaves no band: the header is the table's first line (below its 1 px border).
  const hidden = await layout();
  assert.equal(await page.locator('#selection-bar').isVisible(), false);
  assert.ok(hidden.band <= 1, `a band of ${hidden.band} px above the header`);
  assert.equal(hidden.names, 'visible');
});
