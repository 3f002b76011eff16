// Quick-sign page up to the sign button: cards, documents, rendering, boxes,
// the signature image and the sign details, through the real back end. The
// PDFs are Debian's own documentation; pdfinfo tells their page sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, chmodSync, statSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:net';
import { openApp, sql, dialogShown } from './harness.mjs';
import { repoRoot } from './host.mjs';
import { signedInUser } from './signed-docs.mjs';

const MIME_SPEC = '/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf'; // 17 pages
const TASN_MANUAL = '/usr/share/doc/libtasn1-doc/libtasn1.pdf'; // 36 pages, letter

let dir;
const fx = {};
before(() => {
  dir = mkdtempSync(join(tmpdir(), 'quick-sign-'));
  fx.mime = join(dir, 'spec.pdf');
  copyFileSync(MIME_SPEC, fx.mime);
  fx.tasn = join(dir, 'manual.pdf');
  copyFileSync(TASN_MANUAL, fx.tasn);
  fx.five = join(dir, 'five.pdf');
  execFileSync('qpdf', ['--empty', '--pages', MIME_SPEC, '1-5', '--', fx.five]);
  fx.encrypted = join(dir, 'locked.pdf');
  execFileSync('qpdf', ['--encrypt', 'user-pw', 'owner-pw', '256', '--', fx.five, fx.encrypted]);
  fx.text = join(dir, 'notes.pdf');
  writeFileSync(fx.text, 'This is plain text, not a PDF.\n');
  fx.empty = join(dir, 'empty.pdf');
  writeFileSync(fx.empty, '');
  fx.png = join(dir, 'stamp.png');
  execFileSync('convert', ['-size', '40x20', 'xc:none', '-fill', 'navy', '-draw', 'line 2,10 38,10', fx.png]);
  // A folder picker answer for the stand-in dialog program.
  fx.bin = join(dir, 'bin');
  mkdirSync(fx.bin);
  fx.answer = join(dir, 'zenity-answer');
  writeFileSync(join(fx.bin, 'zenity'), `#!/bin/sh\ncat "${fx.answer}" 2>/dev/null\n`);
  chmodSync(join(fx.bin, 'zenity'), 0o755);
});
after(() => rmSync(dir, { recursive: true, force: true }));

// Page sizes in points, per page, as pdfinfo reads them.
function pdfinfoSizes(file, pages) {
  const out = execFileSync('pdfinfo', ['-f', '1', '-l', String(pages), file], { encoding: 'utf8' });
  return [...out.matchAll(/^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts/gm)].map((m) => [Number(m[1]), Number(m[2])]);
}

async function openQuickSign(t, { env, viewport } = {}) {
  const app = await openApp(t, { env, viewport });
  const reg = await app.host.invoke('register_user', {
    payload: { full_name: 'Mira Testwell', email: 'mira.testwell@example.org', password: 'correct horse 9' },
  });
  await app.seedStorage({ session_token: reg.token, user_id: String(reg.user_id), user_name: ' mira Testwell' });
  await app.page.goto(app.url('quick-sign.html'));
  await app.page.waitForFunction(() => document.getElementById('user-avatar').textContent === 'M');
  return { ...app, userId: reg.user_id };
}

// Waits until the previewed document's pages are all laid out.
async function pagesShown(page, count) {
  await page.waitForFunction((n) => {
    const labels = document.querySelectorAll('#preview-container .qs-page-label');
    return labels.length === n && labels[n - 1].textContent === `Page ${n} of ${n}`;
  }, count, { timeout: 90000 });
}

async function addPdfs(page, files, count) {
  await page.setInputFiles('#pdf-input', files);
  if (count) await pagesShown(page, count);
}

const choose = (page, group, value) => page.check(`input[name="${group}"][value="${value}"]`, { force: true });

const stepNumbers = (page) => page.$$eval('.qs-sidebar .qs-card', (cards) => cards
  .filter((c) => c.style.display !== 'none' && c.querySelector('.qs-step-num'))
  .map((c) => `${c.querySelector('.qs-step-num').textContent} ${c.querySelector('.qs-step-title').textContent}`));

// Box position and size in CSS pixels, with its page's size.
const boxGeometry = (page, selector) => page.$eval(selector, (el) => {
  const wrap = el.closest('.qs-page-wrap');
  return {
    left: parseFloat(el.style.left), top: parseFloat(el.style.top),
    width: parseFloat(el.style.width), height: parseFloat(el.style.height),
    pageW: parseFloat(wrap.style.width), pageH: parseFloat(wrap.style.height),
  };
});

async function drag(page, selector, dx, dy) {
  await page.locator(selector).scrollIntoViewIfNeeded();
  const b = await page.locator(selector).boundingBox();
  const x = b.x + b.width / 2;
  const y = b.y + b.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 3 });
  await page.mouse.move(x + dx, y + dy, { steps: 3 });
  await page.mouse.up();
}

// The shown controls of a box, and the pairs of them that lie over each other
// or reach out of the box's sides (the delete button and the grip sit on its corners).
const controlLayout = (page, box) => page.$eval(box, (el) => {
  const parts = ['.qs-sig-cert', '.qs-sig-label', '.qs-sig-lock-btn', '.qs-sig-copy-btn', '.qs-sig-delete', '.qs-sig-handle']
    .map((s) => [s.slice(8), el.querySelector(s)?.getBoundingClientRect()])
    .filter(([, r]) => r && r.width > 0);
  const outer = el.getBoundingClientRect();
  const faults = [];
  for (const [name, r] of parts) {
    if (!['delete', 'handle'].includes(name) && (r.left < outer.left || r.right > outer.right)) faults.push(`${name} out of the box`);
  }
  parts.forEach(([a, ra], i) => parts.slice(i + 1).forEach(([b, rb]) => {
    const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
    const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
    if (w > 0.5 && h > 0.5) faults.push(`${a} over ${b}`);
  }));
  return { shown: parts.map(([name]) => name), faults };
});

async function acceptDialog(page) {
  const shown = await dialogShown(page);
  await page.click('#tazu-dlg-ok');
  await page.locator('.tazu-dlg-overlay').waitFor({ state: 'detached' });
  return shown.body;
}

// The bottom toast reads the text (an earlier toast's time may already have hidden it again).
async function toastShows(page, text) {
  try {
    await page.waitForFunction((t) => document.getElementById('quick-toast')?.textContent === t, text, { timeout: 15000 });
  } catch {
    assert.equal(await page.evaluate(() => document.getElementById('quick-toast')?.textContent), text);
  }
}

test('start-up: guard, avatar, card numbering and visibility as the method and documents change', async (t) => {
  const app = await openQuickSign(t);
  const { page, url } = app;
  assert.deepEqual(await stepNumbers(page), ['1 Document', '2 Signing Method', '3 Signature Placement', '4 Upload PDF(s)']);
  for (const id of ['sign-card', 'reset-btn', 'preview-container']) assert.equal(await page.isVisible(`#${id}`), false, id);

  // [method, expected numbered cards] before and after a PDF is chosen.
  const cases = [
    ['dsc', ['4 Sign Details (Optional)', '5 Upload PDF(s)']],
    ['image_dsc', ['4 Sign Details (Optional)', '5 Upload PDF(s)']],
  ];
  for (const [method, tail] of cases) {
    await choose(page, 'sign-method', method);
    assert.deepEqual((await stepNumbers(page)).slice(3), tail, method);
  }
  await addPdfs(page, [fx.five], 5);
  assert.deepEqual((await stepNumbers(page)).slice(3), ['4 Signature Image', '5 Sign Details (Optional)', '6 Upload PDF(s)']);
  await choose(page, 'sign-method', 'image');
  assert.deepEqual((await stepNumbers(page)).slice(3), ['4 Signature Image', '5 Upload PDF(s)']);
  for (const id of ['sign-card', 'reset-btn', 'preview-container']) assert.equal(await page.isVisible(`#${id}`), true, id);
  assert.equal(await page.isVisible('#preview-empty'), false);
  assert.equal(await page.textContent('#file-info b'), 'five.pdf');

  // Text placement shows its parameters; the reset asks and Cancel keeps everything.
  await choose(page, 'pos-mode', 'text');
  assert.equal(await page.isVisible('#text-mode-wrap'), true);
  assert.equal(await page.locator('.qs-sig-box').count(), 0);
  await page.click('#reset-btn');
  assert.equal((await dialogShown(page)).body, 'Reset and start over? Your selections will be cleared.');
  await page.click('#tazu-dlg-cancel');
  assert.equal(await page.locator('.qs-page-wrap').count(), 5);
  await page.click('#reset-btn');
  await dialogShown(page);
  await Promise.all([page.waitForEvent('load'), page.click('#tazu-dlg-ok')]);
  await page.waitForFunction(() => document.getElementById('user-avatar').textContent === 'M');
  assert.equal(await page.isVisible('#preview-empty'), true);
  assert.equal(await page.isChecked('input[name="sign-method"][value="image"]'), true);
  assert.equal(await page.isChecked('input[name="pos-mode"][value="same"]'), true);

  // Without a user id the guard sends the visitor to sign-in.
  await page.evaluate(() => localStorage.removeItem('user_id'));
  await page.goto(url('quick-sign.html'));
  await page.waitForURL(/\/login\.html$/);
});

test('documents: duplicates, the list, removals, the multi-PDF restriction and page sizes against pdfinfo', async (t) => {
  const { page } = await openQuickSign(t);
  await choose(page, 'pos-mode', 'custom');
  await addPdfs(page, [fx.mime], 17);
  // The rendered size is the page size in points times 1.3.
  const sizes = pdfinfoSizes(fx.mime, 17);
  const shown = await page.$$eval('.qs-page-wrap', (ws) => ws.map((w) => [parseFloat(w.style.width), parseFloat(w.style.height)]));
  assert.equal(shown.length, 17);
  shown.forEach(([w, h], i) => {
    assert.ok(Math.abs(w - sizes[i][0] * 1.3) < 0.01 && Math.abs(h - sizes[i][1] * 1.3) < 0.01, `page ${i + 1}: ${w}x${h}`);
  });

  // A second PDF forces "same", dims the other two options and shows the note.
  const marked = `<img src=x onerror="window.__x=1">'q".pdf`;
  const asFile = (path, name = path.split('/').pop()) => ({ name, mimeType: 'application/pdf', buffer: readFileSync(path) });
  await page.setInputFiles('#pdf-input', [
    asFile(fx.tasn), asFile(fx.mime), // spec.pdf again: same name and size, kept once
    asFile(fx.five, marked),
  ]);
  await pagesShown(page, 17);
  assert.equal(await page.isChecked('input[name="pos-mode"][value="same"]'), true);
  assert.deepEqual(await page.$$eval('input[name="pos-mode"]', (rs) => rs.map((r) =>
    `${r.value}:${r.closest('.qs-method-opt').className}`)),
  ['same:qs-method-opt active', 'custom:qs-method-opt disabled-multi', 'text:qs-method-opt disabled-multi']);
  assert.equal(await page.isVisible('#multi-mode-note'), true);
  assert.equal(await page.locator('.qs-sig-box').count(), 1);
  const bytes = statSync(fx.mime).size + statSync(fx.tasn).size + statSync(fx.five).size;
  const fmt = (b) => (b < 1048576 ? `${(b / 1024).toFixed(1)} KB` : `${(b / 1048576).toFixed(2)} MB`);
  assert.equal(await page.textContent('#file-list-count'), `3 PDFs selected · ${fmt(bytes)} total`);
  assert.deepEqual(await page.$$eval('.qs-file-name', (ns) => ns.map((n) => n.textContent)), ['spec.pdf', 'manual.pdf', marked]);
  assert.equal(await page.evaluate(() => window.__x), undefined);
  assert.equal(await page.isVisible('#file-info'), false);

  const active = () => page.$eval('.qs-file-list-item.active .qs-file-name', (n) => n.textContent);
  // A, B, C with C previewed: removing A shows B (C's position is past the end).
  await page.click('.qs-file-list-item:nth-child(3) .qs-file-main');
  await pagesShown(page, 5);
  await page.click('.qs-file-list-item:nth-child(1) .qs-file-remove');
  await pagesShown(page, 36);
  assert.equal(await active(), 'manual.pdf');
  // B, C, A with C previewed: removing B keeps the position, so A is shown.
  await page.setInputFiles('#pdf-input', [fx.mime]);
  await pagesShown(page, 36);
  await page.click('.qs-file-list-item:nth-child(2) .qs-file-main');
  await pagesShown(page, 5);
  await page.click('.qs-file-list-item:nth-child(1) .qs-file-remove');
  await pagesShown(page, 17);
  assert.equal(await active(), 'spec.pdf');
  assert.match(await page.textContent('#file-list-count'), /^2 PDFs selected · /);

  // Down to one: every option is back, "same" stays, the single-file line shows.
  await page.click('.qs-file-list-item:nth-child(1) .qs-file-remove');
  await pagesShown(page, 17);
  assert.equal(await page.locator('.disabled-multi').count(), 0);
  assert.equal(await page.isChecked('input[name="pos-mode"][value="same"]'), true);
  assert.equal(await page.isVisible('#file-list-panel'), false);
  assert.equal(await page.isVisible('#multi-mode-note'), false);
  assert.equal(await page.textContent('#file-info b'), 'spec.pdf');
  assert.equal(await page.textContent('#file-info small'), fmt(statSync(fx.mime).size));
});

test('the previewed file is marked in the list in both palettes (3:1 against its row)', async (t) => {
  const { page } = await openQuickSign(t);
  await addPdfs(page, [fx.five, fx.mime], 5);
  // Contrast of each row's border against its background, and of the previewed
  // row's background against the other's, with colours as drawn: alpha laid
  // over what is behind, from the page's canvas up.
  const measure = () => page.$$eval('.qs-file-list-item', (items) => {
    const parse = (c) => (c.match(/[\d.]+/g) || []).map(Number).concat([1]).slice(0, 4);
    const over = ([r, g, b, a], under) => [r * a + under[0] * (1 - a), g * a + under[1] * (1 - a), b * a + under[2] * (1 - a)];
    const behind = (el) => {
      const chain = [];
      for (let n = el; n; n = n.parentElement) chain.unshift(getComputedStyle(n).backgroundColor);
      return chain.reduce((under, c) => over(parse(c), under), [255, 255, 255]);
    };
    const lum = (rgb) => rgb.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    }).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (x, y) => (Math.max(lum(x), lum(y)) + 0.05) / (Math.min(lum(x), lum(y)) + 0.05);
    const rows = items.map((row) => {
      const bg = behind(row);
      return { active: row.classList.contains('active'), bg, border: ratio(over(parse(getComputedStyle(row).borderTopColor), bg), bg) };
    });
    const on = rows.filter((r) => r.active);
    const off = rows.filter((r) => !r.active);
    return { active: on.length, border: on[0].border, otherBorder: off[0].border, background: ratio(on[0].bg, off[0].bg) };
  });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((light) => {
      if (light) document.documentElement.setAttribute('data-theme', 'light');
      else document.documentElement.removeAttribute('data-theme');
    }, theme === 'light');
    for (const n of [2, 1]) {
      await page.click(`.qs-file-list-item:nth-child(${n}) .qs-file-main`);
      await page.waitForFunction((i) => document.querySelector(`.qs-file-list-item:nth-child(${i})`).classList.contains('active'), n);
      const m = await measure();
      const label = `${theme}, row ${n} previewed: border ${m.border.toFixed(2)}:1, the other's ${m.otherBorder.toFixed(2)}:1, backgrounds ${m.background.toFixed(2)}:1`;
      assert.equal(m.active, 1, label);
      // Marked by a border that stands out where the other's does not, or by its background.
      assert.ok((m.border >= 3 && m.otherBorder < 3) || m.background >= 3, label);
    }
  }
});

test('a failed render leaves no pages and no boxes; a fast switch shows only the last document', async (t) => {
  const { page } = await openQuickSign(t);
  // Bad input: the Part's block with pdf.js's own message, the file stays selected.
  const cases = [
    [fx.text, /Invalid PDF structure/],
    [fx.empty, /empty/i],
    [fx.encrypted, /password/i],
  ];
  for (const [file, message] of cases) {
    await page.reload();
    await page.waitForFunction(() => document.getElementById('user-avatar').textContent === 'M');
    await page.setInputFiles('#pdf-input', [file]);
    await page.locator('.qs-render-error').waitFor();
    assert.equal(await page.textContent('.qs-render-error h3'), 'Failed to load PDF', file);
    assert.match(await page.textContent('.qs-render-error p'), message, file);
    // A mode change afterwards finds no page to put boxes on.
    await choose(page, 'pos-mode', 'custom');
    await choose(page, 'pos-mode', 'same');
    assert.equal(await page.locator('.qs-page-wrap, .qs-sig-box').count(), 0, file);
    assert.equal(await page.isVisible('#sign-card'), true);
  }

  // The page stays usable; switching back and forth without waiting: the last choice wins.
  await page.reload();
  await page.waitForFunction(() => document.getElementById('user-avatar').textContent === 'M');
  await addPdfs(page, [fx.tasn, fx.five], 36);
  await page.click('.qs-file-list-item:nth-child(2) .qs-file-main');
  await page.click('.qs-file-list-item:nth-child(1) .qs-file-main');
  await page.click('.qs-file-list-item:nth-child(2) .qs-file-main');
  await pagesShown(page, 5);
  await page.waitForTimeout(1500);
  assert.equal(await page.locator('.qs-page-wrap').count(), 5);
  assert.deepEqual(await page.$$eval('.qs-page-label', (ls) => [...new Set(ls.map((l) => l.textContent.split(' of ')[1]))]), ['5']);
  assert.equal(await page.locator('.qs-page-overlay .qs-sig-box').count(), 1);
  assert.equal(await page.locator('.qs-render-error').count(), 0);
});

test('boxes: drag and resize stay on the page, click to add, lock, delete, copy with the exact toast', async (t) => {
  // Tall enough to show a whole page, so every drag stays inside the window.
  const { page } = await openQuickSign(t, { viewport: { width: 1500, height: 1300 } });
  await addPdfs(page, [fx.five], 5);
  const shared = '.qs-page-wrap[data-page="1"] .qs-sig-box';
  let g = await boxGeometry(page, shared);
  assert.ok(Math.abs(g.left - 0.65 * g.pageW) < 0.01 && Math.abs(g.top - 0.85 * g.pageH) < 0.01);
  assert.ok(Math.abs(g.width - 0.25 * g.pageW) < 0.01 && Math.abs(g.height - 0.08 * g.pageH) < 0.01);
  assert.equal(await page.locator(`${shared} .qs-sig-delete, ${shared} .qs-sig-actions`).count(), 0);
  assert.equal(await page.textContent(`${shared} .qs-sig-label`), 'Signature');

  // Dragged far past the bottom right, the box stops at the page's corner.
  await drag(page, shared, 200, 300);
  g = await boxGeometry(page, shared);
  assert.ok(Math.abs(g.left + g.width - g.pageW) < 0.01 && Math.abs(g.top + g.height - g.pageH) < 0.01, JSON.stringify(g));
  await drag(page, shared, -600, -950);
  g = await boxGeometry(page, shared);
  assert.deepEqual([g.left, g.top], [0, 0]);
  // Shrunk below the minimum it keeps 60 x 30; grown past the page it stops at the edges.
  await drag(page, `${shared} .qs-sig-handle`, -150, -150);
  g = await boxGeometry(page, shared);
  assert.deepEqual([g.width, g.height], [60, 30]);
  await drag(page, `${shared} .qs-sig-handle`, 800, 1150);
  g = await boxGeometry(page, shared);
  assert.deepEqual([g.width, g.height], [g.pageW, g.pageH]);
  await drag(page, `${shared} .qs-sig-handle`, -(g.pageW - 150), -(g.pageH - 80));
  await drag(page, shared, 100, 200);
  const moved = await boxGeometry(page, shared);

  // "Custom Per Page": every page gets a box where the shared one was moved to.
  await choose(page, 'pos-mode', 'custom');
  assert.equal(await page.locator('.qs-sig-box').count(), 5);
  for (let n = 1; n <= 5; n++) {
    const b = await boxGeometry(page, `.qs-page-wrap[data-page="${n}"] .qs-sig-box`);
    assert.ok(Math.abs(b.left / b.pageW - moved.left / moved.pageW) < 1e-9 && Math.abs(b.top / b.pageH - moved.top / moved.pageH) < 1e-9, `page ${n}`);
  }

  // A click 10 px from the right edge centres a new box there; it reaches past the page.
  const overlay = page.locator('.qs-page-wrap[data-page="2"] .qs-page-overlay');
  await overlay.scrollIntoViewIfNeeded();
  const ob = await overlay.boundingBox();
  await page.mouse.click(ob.x + ob.width - 10, ob.y + 40);
  const added = await boxGeometry(page, '.qs-page-wrap[data-page="2"] .qs-sig-box:last-child');
  assert.ok(Math.abs(added.left - (added.pageW - 10 - 0.125 * added.pageW)) < 0.6, JSON.stringify(added));
  assert.equal(added.top, 0);
  assert.ok(added.left + added.width > added.pageW);
  assert.equal(await page.locator('.qs-page-wrap[data-page="2"] .qs-sig-box').count(), 2);

  // Lock page 3's box: no handle, no move, no delete.
  const box3 = '.qs-page-wrap[data-page="3"] .qs-sig-box';
  await page.hover(box3);
  await page.click(`${box3} .qs-sig-lock-btn`);
  assert.equal(await page.getAttribute(`${box3} .qs-sig-lock-btn`, 'title'), 'Unlock box');
  assert.equal(await page.isVisible(`${box3} .qs-sig-handle`), false);
  const before3 = await boxGeometry(page, box3);
  await drag(page, box3, -120, -120);
  assert.deepEqual(await boxGeometry(page, box3), before3);
  await page.hover(box3);
  await page.click(`${box3} .qs-sig-delete`);
  await toastShows(page, 'Box is locked. Unlock it first to delete.');
  assert.equal(await page.locator(box3).count(), 1);

  // Copy from page 2's first box with the selection 2,4: page 4 takes it, pages 1 and 5 lose
  // theirs, page 2's clicked box is another box of a selected page, page 3 is locked.
  await page.fill('#page-select', ' 4,2 ');
  const src = '.qs-page-wrap[data-page="2"] .qs-sig-box:first-of-type';
  await page.hover(src);
  await page.click(`${src} .qs-sig-copy-btn`);
  await toastShows(page, 'Applied to 2 pages · removed from 2 pages · skipped 1 locked');
  const counts = await page.$$eval('.qs-page-wrap', (ws) => ws.map((w) => w.querySelectorAll('.qs-sig-box').length));
  assert.deepEqual(counts, [0, 2, 1, 1, 0]);
  const s2 = await boxGeometry(page, src);
  const s4 = await boxGeometry(page, '.qs-page-wrap[data-page="4"] .qs-sig-box');
  assert.deepEqual([s4.left, s4.top, s4.width, s4.height], [s2.left, s2.top, s2.width, s2.height]);

  // Emptied pages stay empty across a mode change; delete takes a box off.
  await choose(page, 'pos-mode', 'same');
  await choose(page, 'pos-mode', 'custom');
  assert.deepEqual(await page.$$eval('.qs-page-wrap', (ws) => ws.map((w) => w.querySelectorAll('.qs-sig-box').length)), [0, 2, 1, 1, 0]);
  await page.hover('.qs-page-wrap[data-page="4"] .qs-sig-box');
  await page.click('.qs-page-wrap[data-page="4"] .qs-sig-delete');
  assert.equal(await page.locator('.qs-page-wrap[data-page="4"] .qs-sig-box').count(), 0);
});

test('copy reads the page selection as the Part says', async (t) => {
  const { page } = await openQuickSign(t);
  // [selection, toast, boxes per page after a copy from page 1], each from a fresh page.
  const cases = [
    ['', 'Applied to 4 pages', [1, 1, 1, 1, 1]],
    ['3,3,1', 'Applied to 1 page · removed from 3 pages', [1, 0, 1, 0, 0]],
    ['2-4', 'Applied to 1 page · removed from 3 pages', [1, 1, 0, 0, 0]],
    ['0,5', 'Applied to 1 page · removed from 3 pages', [1, 0, 0, 0, 1]],
    ['00', 'removed from 4 pages', [1, 0, 0, 0, 0]],
  ];
  const copyFromPage1 = async (toast) => {
    await page.hover('.qs-page-wrap[data-page="1"] .qs-sig-box');
    await page.click('.qs-page-wrap[data-page="1"] .qs-sig-copy-btn');
    await toastShows(page, toast);
  };
  for (const [selection, toast, counts] of cases) {
    await page.reload();
    await page.waitForFunction(() => document.getElementById('user-avatar').textContent === 'M');
    await choose(page, 'pos-mode', 'custom');
    await addPdfs(page, [fx.five], 5);
    await page.fill('#page-select', selection);
    await copyFromPage1(toast);
    assert.deepEqual(await page.$$eval('.qs-page-wrap', (ws) => ws.map((w) => w.querySelectorAll('.qs-sig-box').length)), counts, selection);
  }
  await copyFromPage1('No other boxes to update.');
});

test('folder button: top-level PDFs only, through the folder dialog and the back end', async (t) => {
  const { page } = await openQuickSign(t, { env: { PATH: `${fx.bin}:${process.env.PATH}` } });
  const folder = join(dir, 'papers');
  mkdirSync(join(folder, 'sub'), { recursive: true });
  copyFileSync(fx.five, join(folder, 'a.pdf'));
  copyFileSync(fx.mime, join(folder, 'B.PDF'));
  copyFileSync(fx.tasn, join(folder, 'sub', 'c.pdf'));
  writeFileSync(join(folder, 'readme.txt'), 'not a PDF');
  const only = join(dir, 'nested');
  mkdirSync(join(only, 'deeper'), { recursive: true });
  copyFileSync(fx.five, join(only, 'deeper', 'x.pdf'));

  writeFileSync(fx.answer, `${only}\n`);
  await page.click('#folder-btn');
  assert.equal(await acceptDialog(page), 'No PDF files found in the top level of the selected folder.');

  writeFileSync(fx.answer, ''); // cancelled: nothing happens
  await page.click('#folder-btn');
  await page.waitForTimeout(500);
  assert.equal(await page.locator('.tazu-dlg').count(), 0);

  writeFileSync(fx.answer, `${folder}\n`);
  await page.click('#folder-btn');
  // In name order, B.PDF (17 pages) first, and the preview shows the first file.
  await pagesShown(page, 17);
  assert.deepEqual(await page.$$eval('.qs-file-name', (ns) => ns.map((n) => n.textContent)), ['B.PDF', 'a.pdf']);
  assert.match(await page.textContent('#file-list-count'), /^2 PDFs from folder · /);
});

test('desktop drops arrive as shell events and are read through the back end', async (t) => {
  const { page } = await openQuickSign(t);
  const shellEvent = (name, payload) => page.evaluate(([n, p]) => window.dispatchEvent(
    new CustomEvent('sealdesk-test-shell-event', { detail: { name: n, payload: p } })), [name, payload]);
  const upper = join(dir, 'X.PDF');
  copyFileSync(fx.five, upper);

  await shellEvent('drag-enter', { paths: [upper] });
  assert.deepEqual(await page.$$eval('#dropzone.dragover, #preview-empty.dragover', (es) => es.length), 2);
  await shellEvent('drag-leave', null);
  assert.equal(await page.locator('.dragover').count(), 0);

  await shellEvent('drag-drop', { paths: [fx.png] });
  assert.equal(await acceptDialog(page), 'Please drop PDF files only.');
  await shellEvent('drag-drop', { paths: [join(dir, 'gone.pdf'), fx.empty] });
  assert.equal(await acceptDialog(page), 'Could not read the dropped PDF file(s).');
  await shellEvent('drag-drop', { paths: [] });
  await shellEvent('drag-drop', { paths: [fx.png, upper] });
  await pagesShown(page, 5);
  assert.equal(await page.textContent('#file-info b'), 'X.PDF');
  assert.equal(await page.locator('.tazu-dlg').count(), 0);
});

test('signature image: size limit, drops, drawing pad, settings image and method switches', async (t) => {
  const app = await openQuickSign(t);
  const { page, host, userId } = app;
  await addPdfs(page, [fx.five], 5);
  const ready = () => page.isVisible('#image-preview-wrap');

  // The limit is 5,242,880 bytes: exactly that is taken, one byte more is refused.
  const big = Buffer.alloc(5242881, 0x41);
  // Five megabytes go through the browser's debugging pipe: give them time on a busy machine.
  await page.setInputFiles('#image-input', { name: 'big.png', mimeType: 'image/png', buffer: big }, { timeout: 120000 });
  assert.equal(await acceptDialog(page), 'Image too large. Please use one under 5 MB.');
  assert.equal(await ready(), false);
  // A real PNG padded after its end: only pictures the browser can show are taken.
  const png = readFileSync(fx.png);
  const edge = Buffer.concat([png, Buffer.alloc(5242880 - png.length)]);
  await page.setInputFiles('#image-input', { name: 'edge.png', mimeType: 'image/png', buffer: edge }, { timeout: 120000 });
  await page.waitForFunction(() => document.getElementById('image-preview-wrap').style.display !== 'none');
  assert.equal(await page.isVisible('.qs-image-tabs'), false);
  assert.equal(await page.locator('.qs-sig-box.has-signature').count(), 1);
  await page.click('#image-remove-btn');
  assert.equal(await ready(), false);
  assert.equal(await page.isVisible('.qs-image-tabs'), true);
  assert.equal(await page.isVisible('#image-dropzone'), true);
  assert.equal(await page.locator('.qs-sig-box.has-signature').count(), 0);

  // In-page drops: a text file is ignored, a GIF is taken.
  const dropOn = (selector, name, type, bytes) => page.evaluate(([sel, n, ty, b]) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(b)], n, { type: ty }));
    document.querySelector(sel).dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, [selector, name, type, [...bytes]]);
  await dropOn('#image-dropzone', 'notes.txt', 'text/plain', Buffer.from('hello'));
  await page.waitForTimeout(300);
  assert.equal(await ready(), false);
  const gif = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
  await dropOn('#image-dropzone', 'sig.gif', 'image/gif', gif);
  await page.waitForFunction(() => document.getElementById('image-preview').src.startsWith('data:image/gif;base64,'));
  await page.click('#image-remove-btn');

  // Drawing pad: a press without moving draws nothing; a stroke becomes the image.
  await page.click('.qs-tab[data-tab="draw"]');
  assert.equal(await page.isVisible('#draw-canvas'), true);
  const pad = await page.locator('#draw-canvas').boundingBox();
  await page.mouse.click(pad.x + 50, pad.y + 50);
  await page.click('#draw-use-btn');
  assert.equal(await acceptDialog(page), 'Please draw your signature first!');
  await page.mouse.move(pad.x + 30, pad.y + 70);
  await page.mouse.down();
  await page.mouse.move(pad.x + 150, pad.y + 40, { steps: 5 });
  await page.mouse.move(pad.x + 250, pad.y + 90, { steps: 5 });
  await page.mouse.up();
  await page.click('#draw-use-btn');
  await page.waitForFunction(() => document.getElementById('image-preview').src.startsWith('data:image/png;base64,'));
  assert.equal(await page.locator('.qs-sig-box.has-signature').count(), 1);
  await page.click('#image-remove-btn');
  // The remove hands the contents back to the tab bar: Draw stays the active tab.
  assert.equal(await page.isVisible('#draw-canvas'), true);
  assert.equal(await page.isVisible('#image-dropzone'), false);

  // With a settings image and the badge off, the page opens ready and unticked.
  const stamp = 'data:image/png;base64,' + execFileSync('base64', ['-w0', fx.png], { encoding: 'utf8' });
  const saved = await host.invoke('save_user_settings', { payload: {
    user_id: userId,
    settings: { download_location_mode: 'ask', default_download_folder: null, default_signature_image: stamp, show_verified_badge: false },
  } });
  assert.equal(saved.success, true, saved.message);
  await page.reload();
  await addPdfs(page, [fx.five], 5);
  assert.equal(await ready(), true);
  assert.equal(await page.getAttribute('#image-preview', 'src'), stamp);
  assert.equal(await page.isChecked('#show-badge-checkbox'), false);
  // In both palettes the box shows the image once, fitted and centred.
  for (const theme of ['dark', 'light']) {
    await page.evaluate((th) => (th === 'light' ? document.documentElement.setAttribute('data-theme', 'light')
      : document.documentElement.removeAttribute('data-theme')), theme);
    assert.deepEqual(await page.$eval('.qs-sig-box', (b) => {
      const cs = getComputedStyle(b);
      return [cs.backgroundRepeat, cs.backgroundSize, b.classList.contains('has-signature')];
    }), ['no-repeat', 'contain', true], theme);
  }
  // "DSC Token" removes even the settings image; back on "Draw / Image" it returns.
  await choose(page, 'sign-method', 'dsc');
  assert.equal(await page.isVisible('#image-section'), false);
  assert.equal(await page.getAttribute('#image-preview', 'src'), null);
  await choose(page, 'sign-method', 'image');
  assert.equal(await page.getAttribute('#image-preview', 'src'), stamp);
});

test('sign details: saved fields starred and un-starred in the database, loaded once per page', async (t) => {
  const app = await openQuickSign(t);
  const { page, host, userId } = app;
  const rows = () => sql(host.dbPath, `SELECT label, value FROM saved_custom_fields WHERE user_id = ${userId} ORDER BY id`);
  await host.invoke('save_custom_field', { userId, label: 'Ref. No', value: '<b>12</b>' });

  // DSC, image, DSC: the saved field is added once.
  await choose(page, 'sign-method', 'dsc');
  await page.locator('.cf-row').first().waitFor();
  await choose(page, 'sign-method', 'image');
  await choose(page, 'sign-method', 'dsc');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.cf-row').count(), 1);
  assert.equal(await page.inputValue('.cf-row .cf-val'), '<b>12</b>');
  assert.equal(await page.textContent('.cf-row .cf-star'), '\u2605');

  await page.click('#add-custom-field-btn');
  const row2 = '.cf-row:nth-child(2)';
  await page.click(`${row2} .cf-star`);
  await toastShows(page, 'Enter a label or value first');
  await page.fill(`${row2} .cf-key`, '  Dept ');
  await page.fill(`${row2} .cf-val`, ' Accounts ');
  await page.click(`${row2} .cf-star`);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === '\u2605', `${row2} .cf-star`);
  assert.deepEqual(rows(), [{ label: 'Ref. No', value: '<b>12</b>' }, { label: 'Dept', value: 'Accounts' }]);

  // Un-starring an edited row deletes the field that was starred, by id.
  await page.fill(`${row2} .cf-key`, 'Something else');
  await page.click(`${row2} .cf-star`);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === '\u2606', `${row2} .cf-star`);
  assert.deepEqual(rows(), [{ label: 'Ref. No', value: '<b>12</b>' }]);
  // Removing a row keeps its saved field.
  await page.click('.cf-row:nth-child(1) .cf-del');
  assert.equal(await page.locator('.cf-row').count(), 1);
  assert.deepEqual(rows(), [{ label: 'Ref. No', value: '<b>12</b>' }]);

  // Without a user id nothing is saved.
  await page.evaluate(() => localStorage.setItem('user_id', 'x'));
  await page.click('.cf-row:nth-child(1) .cf-star');
  await toastShows(page, 'Please sign in to save fields');
});

test('signer list: an engine that does not answer is named in the list, which asks again each time it is opened', async (t) => {
  // A port that nothing listens on yet.
  const port = await new Promise((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => { const p = probe.address().port; probe.close(() => resolve(p)); });
  });
  const app = await openApp(t, { backendArgs: ['--engine-url', `https://127.0.0.1:${port}`] });
  const { page } = app;
  await signedInUser(app);
  const certsListed = page.waitForResponse((r) => r.url().endsWith('/__shell/invoke') &&
    r.request().postDataJSON()?.cmd === 'list_certificates');
  await page.goto(app.url('quick-sign.html'));
  await choose(page, 'sign-method', 'dsc');
  await choose(page, 'pos-mode', 'custom');
  await (await certsListed).finished();
  await addPdfs(page, [fx.five], 5);

  const select = '.qs-page-wrap[data-page="1"] .qs-sig-cert';
  const options = () => page.$$eval(`${select} option`, (os) => os.map((o) => o.textContent));
  const shown = await options();
  assert.equal(shown.length, 1, 'no signers');
  assert.match(shown[0], /^No signers: Could not reach signing engine: /);
  assert.equal(await page.getAttribute(select, 'title'), shown[0].slice('No signers: '.length));

  // Turned to while the engine still does not answer: asked again, it keeps the focus and the reason.
  const asked = () => page.waitForResponse((r) => r.url().endsWith('/__shell/invoke') &&
    r.request().postDataJSON()?.cmd === 'list_certificates');
  const askedOnFocus = asked();
  await page.focus(select);
  await (await askedOnFocus).finished();
  await page.waitForFunction((sel) => !document.querySelector(sel).options[0].textContent.startsWith('Listing'), select);
  assert.match((await options())[0], /^No signers: Could not reach signing engine: /);
  assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), select), true);

  // The engine answers now: opening the list, which still has the focus, asks again.
  const log = join(dir, 'late-engine.log');
  const engine = spawn(join(repoRoot, 'build', 'standin-engine'), [`-Dsigner.port=${port}`, `--log=${log}`], { stdio: 'ignore' });
  t.after(() => engine.kill('SIGTERM'));
  for (let i = 0; i < 100; i++) {
    await new Promise((r) => setTimeout(r, 100));
    try { if (JSON.parse(readFileSync(log, 'utf8').split('\n')[0]).port === port) break; } catch { /* not yet */ }
  }
  await page.click(select);
  await page.waitForFunction((sel) => document.querySelector(sel).options.length > 1, select);
  const listed = await options();
  assert.equal(listed[0], 'Select signer…');
  assert.ok(listed.includes('Stand-in Signer One'), String(listed));
  assert.equal(await page.getAttribute(select, 'title'), 'Signer certificate');
});

test('signer list: an engine that cannot list its tokens is heard in its own words', async (t) => {
  const log = join(dir, 'engine-503.log');
  const script = join(dir, 'engine-503-script.json');
  const reason = 'The token module /opt/p11/gone.so cannot be loaded: cannot open shared object file: No such file or directory';
  writeFileSync(script, JSON.stringify({ answers: { '/certificates': { status: 503, body: reason } } }));
  const engine = spawn(join(repoRoot, 'build', 'standin-engine'), ['-Dsigner.port=0', `--log=${log}`, `--script=${script}`],
    { stdio: 'ignore' });
  t.after(() => engine.kill('SIGTERM'));
  let port;
  for (let i = 0; i < 300 && !port; i++) {
    await new Promise((r) => setTimeout(r, 100));
    try { port = JSON.parse(readFileSync(log, 'utf8').split('\n')[0]).port; } catch { /* not yet */ }
  }
  assert.ok(port, 'the stand-in engine is listening');
  const app = await openApp(t, { backendArgs: ['--engine-url', `https://127.0.0.1:${port}`] });
  const { page } = app;
  await signedInUser(app);
  const certsListed = page.waitForResponse((r) => r.url().endsWith('/__shell/invoke') &&
    r.request().postDataJSON()?.cmd === 'list_certificates');
  await page.goto(app.url('quick-sign.html'));
  await choose(page, 'sign-method', 'dsc');
  await choose(page, 'pos-mode', 'custom');
  await (await certsListed).finished();
  await addPdfs(page, [fx.five], 5);
  const select = '.qs-page-wrap[data-page="1"] .qs-sig-cert';
  assert.deepEqual(await page.$$eval(`${select} option`, (os) => os.map((o) => o.textContent)),
    [`No signers: Java error 503 Service Unavailable: ${reason}`]);
});

test('signer certificates: names from the engine are shown as text, marked when they cannot sign, told apart when alike', async (t) => {
  // A stand-in engine whose token lists names with markup and quotes.
  const log = join(dir, 'engine.log');
  const script = join(dir, 'engine-script.json');
  const certificates = [
    { alias: 'alias "one" <1>', cn: '<img src=x onerror="window.__x=1">Signer & Co', name: '', issuer: '', valid_to: '' },
    { alias: 'plain-two', cn: '', name: '', issuer: '', valid_to: '' },
    { alias: 'login', cn: '<img src=x onerror="window.__x=1">Signer & Co', issuer: '', valid_to: '', can_sign: false, why_not: 'login only' },
    { alias: 'old', cn: 'Tomasz Brennan', issuer: '', valid_to: '2021-01-01T00:00:00Z', can_sign: false, why_not: 'expired 2021-01-01' },
    { alias: 'k1', cn: 'Kenji Watanabe', issuer: 'CN=Alpha CA,O=Test', valid_to: '2030-05-01T00:00:00Z', can_sign: true, why_not: '' },
    { alias: 'k2', cn: 'Kenji Watanabe', issuer: 'O=Test,CN=Beta CA', valid_to: '2030-05-01T00:00:00Z', can_sign: true, why_not: '' },
    { alias: 'l1', cn: 'Lena Ortiz', issuer: 'CN=Alpha CA', valid_to: '2027-02-03T00:00:00Z', can_sign: true, why_not: '' },
    { alias: 'l2', cn: 'Lena Ortiz', issuer: 'CN=Alpha CA', valid_to: '2029-12-31T23:59:59Z', can_sign: true, why_not: '' },
  ];
  writeFileSync(script, JSON.stringify({ answers: { '/certificates': { status: 200, body: JSON.stringify({ certificates }) } } }));
  const engine = spawn(join(repoRoot, 'build', 'standin-engine'), ['-Dsigner.port=0', `--log=${log}`, `--script=${script}`],
    { stdio: 'ignore' });
  t.after(() => engine.kill('SIGTERM'));
  let port;
  for (let i = 0; i < 300 && !port; i++) {
    await new Promise((r) => setTimeout(r, 100));
    try { port = JSON.parse(readFileSync(log, 'utf8').split('\n')[0]).port; } catch { /* not yet */ }
  }
  assert.ok(port, 'the stand-in engine is listening');

  const app = await openApp(t, { backendArgs: ['--engine-url', `https://127.0.0.1:${port}`] });
  const { page } = app;
  await signedInUser(app);
  // The certificate list arrives in the background, once, at start-up.
  const certsListed = page.waitForResponse((r) => r.url().endsWith('/__shell/invoke') &&
    r.request().postDataJSON()?.cmd === 'list_certificates');
  await page.goto(app.url('quick-sign.html'));
  await choose(page, 'sign-method', 'dsc');
  await choose(page, 'pos-mode', 'custom');
  await (await certsListed).finished();
  await addPdfs(page, [fx.five], 5);

  const select = '.qs-page-wrap[data-page="1"] .qs-sig-cert';
  assert.deepEqual(await page.$$eval(`${select} option`, (os) => os.map((o) => [o.value, o.textContent, o.disabled])), [
    ['', 'Select signer…', false],
    [certificates[0].alias, certificates[0].cn, false],
    ['plain-two', 'plain-two', false],
    ['login', `${certificates[0].cn} — login only`, true],
    ['old', 'Tomasz Brennan — expired 2021-01-01', true],
    ['k1', 'Kenji Watanabe — Alpha CA', false],
    ['k2', 'Kenji Watanabe — Beta CA', false],
    ['l1', 'Lena Ortiz — valid until 2027-02-03', false],
    ['l2', 'Lena Ortiz — valid until 2029-12-31', false],
  ]);
  await page.selectOption(select, certificates[0].alias);
  const label = '.qs-page-wrap[data-page="1"] .qs-sig-label';
  assert.equal(await page.textContent(label), certificates[0].cn);
  await page.selectOption(select, 'plain-two');
  assert.equal(await page.textContent(label), 'plain-two');
  await page.selectOption(select, '');
  assert.equal(await page.textContent(label), 'Signature');
  assert.equal(await page.locator('.qs-sig-box img').count(), 0);
  assert.equal(await page.evaluate(() => window.__x), undefined);

  // A copy carries the certificate to the other boxes, shown by name.
  await page.selectOption(select, certificates[0].alias);
  await page.hover('.qs-page-wrap[data-page="1"] .qs-sig-box');
  await page.click('.qs-page-wrap[data-page="1"] .qs-sig-copy-btn');
  await toastShows(page, 'Applied to 4 pages');
  assert.equal(await page.inputValue('.qs-page-wrap[data-page="5"] .qs-sig-cert'), certificates[0].alias);
  assert.equal(await page.textContent('.qs-page-wrap[data-page="5"] .qs-sig-label'), certificates[0].cn);

  // A box's controls lie side by side, under the pointer, locked, and without a select.
  const box = '.qs-page-wrap[data-page="1"] .qs-sig-box';
  await page.hover(box);
  assert.deepEqual(await controlLayout(page, box),
    { shown: ['cert', 'label', 'lock-btn', 'copy-btn', 'delete', 'handle'], faults: [] });
  await page.click(`${box} .qs-sig-lock-btn`);
  await page.mouse.move(0, 0);
  assert.deepEqual(await controlLayout(page, box), { shown: ['cert', 'label', 'lock-btn', 'copy-btn'], faults: [] });
  await choose(page, 'sign-method', 'image');
  await choose(page, 'pos-mode', 'same');
  await choose(page, 'pos-mode', 'custom');
  await page.hover(box);
  assert.deepEqual(await controlLayout(page, box), { shown: ['label', 'lock-btn', 'copy-btn', 'delete'], faults: [] });

  // The smallest box the page allows, its strip of buttons above it and, at the
  // page's top edge, below it: the signer select's centre and corners take the
  // pointer, and a click on it copies nothing to the other boxes.
  await choose(page, 'sign-method', 'dsc');
  await choose(page, 'pos-mode', 'same');
  await choose(page, 'pos-mode', 'custom');
  const small = '.qs-page-wrap[data-page="2"] .qs-sig-box';
  await drag(page, `${small} .qs-sig-handle`, -1000, -1000);
  const { width, height } = await boxGeometry(page, small);
  assert.deepEqual([width, height], [60, 30]);
  const other = await boxGeometry(page, '.qs-page-wrap[data-page="3"] .qs-sig-box');
  const selectHits = (sel) => page.$eval(sel, (el) => {
    const select = el.querySelector('.qs-sig-cert');
    const r = select.getBoundingClientRect();
    const points = { centre: [r.left + r.width / 2, r.top + r.height / 2], 'top left': [r.left + 1, r.top + 1],
      'top right': [r.right - 1, r.top + 1], 'bottom left': [r.left + 1, r.bottom - 1], 'bottom right': [r.right - 1, r.bottom - 1] };
    return Object.entries(points).map(([name, [x, y]]) => {
      const hit = document.elementFromPoint(x, y);
      return `${name}: ${hit === select ? 'select' : hit?.className}`;
    });
  });
  for (const [where, dy, strip] of [['low on the page', 0, 'above'], ['at the top edge', -2000, 'below']]) {
    if (dy) {
      // Taken by the strip of the box below the select.
      await page.locator(small).scrollIntoViewIfNeeded();
      const b = await page.locator(small).boundingBox();
      const y = b.y + b.height - 3;
      await page.mouse.move(b.x + 10, y);
      await page.mouse.down();
      await page.mouse.move(b.x + 10, y + dy / 2, { steps: 3 });
      await page.mouse.move(b.x + 10, y + dy, { steps: 3 });
      await page.mouse.up();
    }
    await page.hover(small);
    const strips = await page.$eval(small, (el) => {
      const [b, s] = [el.getBoundingClientRect(), el.querySelector('.qs-sig-lock-btn').getBoundingClientRect()];
      return s.bottom <= b.top ? 'above' : s.top >= b.bottom ? 'below' : 'inside';
    });
    assert.equal(strips, strip, where);
    assert.deepEqual(await controlLayout(page, small),
      { shown: ['cert', 'lock-btn', 'copy-btn', 'delete', 'handle'], faults: [] }, where);
    assert.deepEqual(await selectHits(small),
      ['centre: select', 'top left: select', 'top right: select', 'bottom left: select', 'bottom right: select'], where);
    const r = await page.locator(`${small} .qs-sig-cert`).boundingBox();
    await page.mouse.click(r.x + r.width - 2, r.y + 2);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(`${sel} .qs-sig-cert`), small), true, where);
    assert.deepEqual(await boxGeometry(page, '.qs-page-wrap[data-page="3"] .qs-sig-box'), other, where);
  }
});
