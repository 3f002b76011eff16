// Shared set-up of the browser tests: Debian's chromium through playwright-core,
// a fresh profile and a fresh test host per test, sqlite3 for the database side.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, repoRoot } from './host.mjs';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const SHELL_INIT = readFileSync(new URL('./shell-init.js', import.meta.url), 'utf8');

export async function launch({ timezoneId, viewport } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'sealdesk-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: viewport ?? { width: 1280, height: 800 },
    locale: 'en-US',
    timezoneId,
  });
  // Actions wait up to a minute: with every test file running at once on a
  // two-core machine, handing a 5 MB file to the page took over 30 s.
  context.setDefaultTimeout(60000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the pages for one test: a fresh host (own back end, own HOME) and a
// fresh browser profile. Uncaught page errors and refusals of the pages'
// Content-Security-Policy fail the test.
// shellOptions reach the stand-in shell (shell-init.js); backendArgs go to
// the back end's command host; `env` adds to its environment.
export async function openApp(t, { shell = true, timezoneId, env, shellOptions, backendArgs, viewport } = {}) {
  const host = await startHost({ env, backendArgs });
  const browser = await launch({ timezoneId, viewport });
  const { context } = browser;
  if (shell && shellOptions) {
    await context.addInitScript({ content: `window.__SEALDESK_TEST_OPTIONS__ = ${JSON.stringify(shellOptions)};` });
  }
  if (shell) await context.addInitScript({ content: SHELL_INIT });
  const page = context.pages()[0] ?? await context.newPage();
  const pageErrors = [];
  const consoleLines = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('console', (msg) => {
    consoleLines.push(`${msg.type()}: ${msg.text()}`);
    // Anything the pages' Content-Security-Policy refuses is a fault of the page.
    if (msg.type() === 'error' && msg.text().includes('Content Security Policy')) pageErrors.push(msg.text());
  });
  t.after(async () => {
    await browser.close();
    await host.close();
    if (pageErrors.length) throw new Error(`uncaught page errors:\n${pageErrors.join('\n')}`);
  });
  return {
    host,
    context,
    page,
    consoleLines,
    url: (path = '') => host.url + path,
    // Puts the page session keys in place as a sign-in would, without the back end.
    async seedStorage(items) {
      if (!page.url().startsWith(host.url)) await page.goto(host.url + 'login.html');
      await page.evaluate((entries) => {
        localStorage.clear();
        for (const [k, v] of entries) localStorage.setItem(k, v);
      }, Object.entries(items));
    },
    storage: () => page.evaluate(() => Object.fromEntries(
      Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i))
        .map((k) => [k, localStorage.getItem(k)]))),
  };
}

// Runs SQL on the app database with the sqlite3 command-line tool.
export function sql(dbPath, query) {
  const out = execFileSync('sqlite3', ['-readonly', '-json', dbPath, query], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

export function projectVersion() {
  const cmake = readFileSync(join(repoRoot, 'CMakeLists.txt'), 'utf8');
  const m = cmake.match(/project\(\s*\S+\s+VERSION\s+([0-9.]+)/);
  if (!m) throw new Error('no project VERSION in CMakeLists.txt');
  return m[1];
}

// Resolves once the in-app dialog is up and returns its visible parts.
export async function dialogShown(page) {
  await page.locator('.tazu-dlg').last().waitFor();
  return {
    title: await page.locator('.tazu-dlg-title').last().textContent(),
    body: await page.locator('.tazu-dlg-body').last().textContent(),
  };
}
