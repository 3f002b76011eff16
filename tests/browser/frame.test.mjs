// Shared page frame: dialogs, theme, icon sprite, landing page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, dialogShown, projectVersion } from './harness.mjs';

test('dialogs answer Enter, Escape and their buttons; text stays text', async (t) => {
  const { page, url } = await openApp(t);
  await page.goto(url('login.html'));

  // [call, how it is answered, expected result]
  const cases = [
    ['alert', 'Escape', true],
    ['alert', 'Enter', true],
    ['alert', 'ok', true],
    ['confirm', 'Escape', false],
    ['confirm', 'Enter', true],
    ['confirm', 'Enter on Cancel', true],
    ['confirm', 'cancel', false],
    ['confirm', 'ok', true],
    ['prompt', 'Escape', null],
    ['prompt', 'type and Enter', 'typed <b>text</b>'],
    ['prompt', 'cancel', null],
    ['prompt', 'ok', 'start'],
  ];
  for (const [fn, how, expected] of cases) {
    const name = `${fn} / ${how}`;
    const result = page.evaluate((f) => window[f]('Question?', 'start'), fn);
    await dialogShown(page);
    // Focus lands on the input (prompt) or on OK after a short delay.
    const focusId = fn === 'prompt' ? 'tazu-dlg-input' : 'tazu-dlg-ok';
    await page.waitForFunction((id) => document.activeElement && document.activeElement.id === id, focusId);
    if (how === 'Escape' || how === 'Enter') await page.keyboard.press(how);
    if (how === 'Enter on Cancel') {
      await page.focus('#tazu-dlg-cancel');
      await page.keyboard.press('Enter');
    }
    if (how === 'type and Enter') {
      await page.fill('#tazu-dlg-input', 'typed <b>text</b>');
      await page.keyboard.press('Enter');
    }
    if (how === 'ok') await page.click('#tazu-dlg-ok');
    if (how === 'cancel') await page.click('#tazu-dlg-cancel');
    assert.deepEqual(await result, expected, name);
    assert.equal(await page.locator('.tazu-dlg-overlay').count(), 0, name);
  }

  // Markup characters show literally, line breaks start new lines, default values keep their quotes.
  const shown = page.evaluate(() => window.prompt('a < b & <i>c</i>\nsecond line', 'say "hi" & <go>'));
  const { title, body } = await dialogShown(page);
  assert.equal(title, 'Corvane Sealdesk');
  assert.equal(body, 'a < b & <i>c</i>\nsecond line');
  assert.equal(await page.locator('.tazu-dlg-body i').count(), 0);
  assert.equal(await page.locator('.tazu-dlg-body').evaluate((e) => e.innerText), 'a < b & <i>c</i>\nsecond line');
  assert.equal(await page.inputValue('#tazu-dlg-input'), 'say "hi" & <go>');
  await page.click('#tazu-dlg-ok');
  assert.equal(await shown, 'say "hi" & <go>');

  // A missing message is empty; other values show as text.
  for (const [arg, text] of [[undefined, ''], [42, '42'], [null, 'null']]) {
    const p = page.evaluate((a) => window.alert(a === 'undef' ? undefined : a), arg === undefined ? 'undef' : arg);
    assert.equal((await dialogShown(page)).body, text);
    await page.keyboard.press('Escape');
    await p;
  }

  // One Escape answers every open dialog.
  const both = page.evaluate(() => Promise.all([window.confirm('one'), window.prompt('two')]));
  await page.locator('.tazu-dlg').nth(1).waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(await both, [false, null]);

  // Loading the script twice keeps the first set of replacements.
  await page.evaluate(() => { window.__firstAlert = window.alert; });
  await page.addScriptTag({ url: 'dialog.js' });
  assert.equal(await page.evaluate(() => window.alert === window.__firstAlert), true);
});

test('theme: unknown value reads dark, the toggle cycles and persists, sign-in pages follow without a toggle', async (t) => {
  const app = await openApp(t);
  const { page, url } = app;
  await app.seedStorage({ session_token: 't', user_id: '1', user_name: 'Sam Example', corvane_theme: 'purple' });
  await page.goto(url('dashboard.html'));

  const toggle = page.locator('.theme-toggle-btn');
  const state = () => page.evaluate(() => ({
    attr: document.documentElement.getAttribute('data-theme'),
    stored: localStorage.getItem('corvane_theme'),
    bg: getComputedStyle(document.body).backgroundColor,
    title: document.querySelector('.theme-toggle-btn').title,
    label: document.querySelector('.theme-toggle-btn').getAttribute('aria-label'),
    icon: document.querySelector('.theme-toggle-btn use').getAttribute('href'),
  }));
  const dark = { attr: null, bg: 'rgb(10, 15, 10)', title: 'Switch to light mode', label: 'Switch to light mode', icon: '#i-sun' };
  const light = { attr: 'light', bg: 'rgb(245, 250, 245)', title: 'Switch to dark mode', label: 'Switch to dark mode', icon: '#i-moon' };

  assert.equal(await toggle.count(), 1);
  assert.equal(await page.evaluate(() => document.querySelector('.theme-toggle-btn').nextElementSibling.id), 'user-avatar');
  assert.deepEqual(await state(), { ...dark, stored: 'purple' });
  await toggle.click();
  assert.deepEqual(await state(), { ...dark, stored: 'dark' });
  await toggle.click();
  // The background fades over 0.25 s.
  await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(245, 250, 245)');
  assert.deepEqual(await state(), { ...light, stored: 'light' });
  await page.reload();
  assert.deepEqual(await state(), { ...light, stored: 'light' });

  for (const p of ['login.html', 'register.html']) {
    await page.goto(url(p));
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light', p);
    assert.equal(await page.locator('.theme-toggle-btn').count(), 0, p);
  }
});

test('the landing page without the shell stays, dark, with the version; with the shell it gives way to sign-in', async (t) => {
  const plain = await openApp(t, { shell: false });
  await plain.seedStorage({ corvane_theme: 'light' });
  await plain.page.goto(plain.url('index.html'));
  await plain.page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
  assert.match(plain.page.url(), /\/index\.html$/);
  assert.equal(await plain.page.getAttribute('html', 'data-theme'), null);
  assert.equal(await plain.page.textContent('#app-version'), `v${projectVersion()}`);
  assert.ok(plain.consoleLines.some((l) => l.startsWith('warning:')));
  await plain.page.click('#get-started-btn');
  await plain.page.waitForURL(/\/login\.html$/);

  const app = await openApp(t);
  const before = await app.page.evaluate(() => history.length);
  await app.page.goto(app.url(''));
  await app.page.waitForURL(/\/login\.html$/);
  // Replaced, not pushed: the landing page is not in the history.
  assert.equal(await app.page.evaluate(() => history.length), before + 1);
});

test('the icon sprite holds every symbol the pages use, stroke-only on a 24 grid', async (t) => {
  const app = await openApp(t);
  const { page, url } = app;
  await app.seedStorage({ session_token: 't', user_id: '1', user_name: 'Sam Example' });
  await page.goto(url('dashboard.html'));
  await page.waitForSelector('#icon-lib-container symbol', { state: 'attached' });

  const ids = [
    'file', 'edit', 'folder', 'settings', 'history', 'home', 'eye', 'download', 'upload', 'trash', 'copy',
    'lock', 'unlock', 'refresh', 'plus', 'x', 'check', 'arrow-left', 'save', 'check-circle', 'alert-triangle',
    'info', 'clock', 'signature', 'shield', 'key', 'image', 'pen', 'user', 'log-out', 'mail', 'sun', 'moon',
    'search', 'package', 'inbox', 'arrow-right',
  ].map((n) => `i-${n}`);
  const sprite = await page.evaluate(() => {
    const container = document.getElementById('icon-lib-container');
    return {
      svgs: container.querySelectorAll(':scope > svg').length,
      symbols: Array.from(container.querySelectorAll('symbol')).map((s) => ({
        id: s.id,
        viewBox: s.getAttribute('viewBox'),
        filled: Array.from(s.querySelectorAll('*')).some((e) => e.getAttribute('fill')),
        shapes: s.children.length,
      })),
      used: Array.from(document.querySelectorAll('use')).map((u) => u.getAttribute('href')),
    };
  });
  assert.equal(sprite.svgs, 1);
  assert.deepEqual(sprite.symbols.map((s) => s.id).sort(), [...ids].sort());
  for (const s of sprite.symbols) {
    assert.equal(s.viewBox, '0 0 24 24', s.id);
    assert.equal(s.filled, false, s.id);
    assert.ok(s.shapes > 0, s.id);
  }
  for (const href of sprite.used) assert.ok(ids.includes(href.slice(1)), href);
  // Icons draw with the current text colour and no fill.
  const look = await page.locator('#logout-btn .icon').evaluate((e) => {
    const cs = getComputedStyle(e);
    return { fill: cs.fill, stroke: cs.stroke, color: cs.color, width: cs.width };
  });
  assert.equal(look.fill, 'none');
  assert.equal(look.stroke, look.color);
  assert.equal(look.width, '20px');
});
