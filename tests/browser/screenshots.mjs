// Not a test: writes screenshots of the sign-in page and the dashboard in both
// palettes for a person to look at.  node tests/browser/screenshots.mjs [outdir]
import { mkdirSync, readFileSync } from 'node:fs';
import { startHost } from './host.mjs';
import { launch } from './harness.mjs';

const out = process.argv[2] || '/tmp/shots';
mkdirSync(out, { recursive: true });
const host = await startHost();
const browser = await launch();
await browser.context.addInitScript({ content: readFileSync(new URL('./shell-init.js', import.meta.url), 'utf8') });
const page = browser.context.pages()[0];

const extra = process.argv.slice(3);
try {
  for (const theme of ['dark', 'light']) {
    await page.goto(host.url + 'login.html');
    await page.evaluate((t) => { localStorage.clear(); localStorage.setItem('corvane_theme', t); }, theme);
    await page.reload();
    await page.waitForTimeout(700);
    await page.screenshot({ path: `${out}/login-${theme}.png` });

    await page.evaluate(() => localStorage.setItem('remembered_email', 'Mira.Testwell@example.com'));
    await page.reload();
    await page.fill('#password', 'x');
    await page.click('#login-submit');
    await page.waitForTimeout(700);
    await page.screenshot({ path: `${out}/login-remembered-${theme}.png` });

    await page.goto(host.url + 'register.html');
    await page.waitForTimeout(700);
    await page.screenshot({ path: `${out}/register-${theme}.png`, fullPage: true });

    await page.evaluate(() => {
      localStorage.setItem('session_token', 'shot');
      localStorage.setItem('user_id', '1');
      localStorage.setItem('user_name', 'Mira Testwell');
    });
    await page.goto(host.url + 'dashboard.html');
    await page.waitForTimeout(700);
    await page.screenshot({ path: `${out}/dashboard-${theme}.png` });
    if (extra.includes('more')) {
      await page.hover('.action-card.primary');
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/dashboard-hover-${theme}.png` });
      page.evaluate(() => window.confirm('Sign out of Corvane Sealdesk?'));
      await page.waitForTimeout(400);
      await page.screenshot({ path: `${out}/dialog-${theme}.png` });
      await page.keyboard.press('Escape');
      await page.click('#lock-btn-nav');
      await page.waitForTimeout(600);
      await page.screenshot({ path: `${out}/lock-${theme}.png` });
      await page.evaluate(() => localStorage.removeItem('app_locked'));
    }
  }
  await browser.context.clearCookies();
  const plain = await launch();
  const p2 = plain.context.pages()[0];
  await p2.goto(host.url + 'index.html');
  await p2.waitForTimeout(800);
  await p2.screenshot({ path: `${out}/landing.png` });
  await plain.close();
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await host.close();
}
