// Baseline: pdf.js alone in headless Chromium, every page rendered up front at
// scale 1.3 into its own canvas, on the same file. Prints one line:
//   BASELINE pages=N first_ms=.. all_ms=.. peak_kib=.. longest_freeze_ms=..
// (peak: the largest VmHWM among the browser's renderer processes; freeze:
// the longest gap between two ticks of a 10 ms timer while the file loads,
// as the probe measures it in the window).
import { chromium } from 'playwright-core';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const pdf = readFileSync(process.argv[2]);
const page = `<!DOCTYPE html><html><body style="margin:0"><div id="pages"></div>
<script src="/pdf.min.js"></script><script>
pdfjsLib.GlobalWorkerOptions.workerSrc = '/pdf.worker.min.js';
let lastTick = 0, longest = 0, done = false;
setInterval(() => {
  const now = performance.now();
  if (lastTick && !done) longest = Math.max(longest, now - lastTick);
  lastTick = now;
}, 10);
(async () => {
  const t0 = performance.now();
  lastTick = t0;
  const data = new Uint8Array(await (await fetch('/doc.pdf')).arrayBuffer());
  const doc = await pdfjsLib.getDocument({ data, isEvalSupported: false }).promise;
  let first = 0;
  for (let n = 1; n <= doc.numPages; n++) {
    const p = await doc.getPage(n);
    const vp = p.getViewport({ scale: 1.3 });
    const c = document.createElement('canvas');
    c.width = vp.width; c.height = vp.height;
    document.getElementById('pages').appendChild(c);
    await p.render({ canvasContext: c.getContext('2d'), viewport: vp }).promise;
    if (n === 1) first = performance.now() - t0;
  }
  const all = performance.now() - t0;
  // One more second of ticks, as the probe keeps watching after the last page.
  await new Promise((r) => setTimeout(r, 1000));
  done = true;
  window.result = { pages: doc.numPages, first: Math.round(first), all: Math.round(all), freeze: Math.round(longest) };
})().catch((e) => { window.result = { error: String(e) }; });
</script></body></html>`;
const files = {
  '/': ['text/html', Buffer.from(page)],
  '/pdf.min.js': ['text/javascript', readFileSync(join(root, 'src/lib/pdfjs/pdf.min.js'))],
  '/pdf.worker.min.js': ['text/javascript', readFileSync(join(root, 'src/lib/pdfjs/pdf.worker.min.js'))],
  '/doc.pdf': ['application/pdf', pdf],
};
const server = createServer((req, res) => {
  const f = files[req.url];
  if (!f) return res.writeHead(404).end();
  res.writeHead(200, { 'content-type': f[0] }).end(f[1]);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

const profile = mkdtempSync(join(tmpdir(), 'pdfjs-baseline-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
// The largest VmHWM among this browser's own renderer processes.
const peak = () => {
  const parent = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try { parent.set(pid, readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[1]); } catch { /* gone */ }
  }
  // The browser process is the one started with this run's own profile folder.
  const root = [...parent.keys()].find((pid) => {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      return cmd.includes(profile) && !cmd.includes('--type=');
    } catch { return false; }
  });
  const ours = (pid) => { for (let p = pid; p && p !== '1'; p = parent.get(p)) if (p === root) return true; return false; };
  let best = 0;
  for (const pid of parent.keys()) {
    try {
      if (!ours(pid) || !readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      const m = /VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) best = Math.max(best, Number(m[1]));
    } catch { /* gone */ }
  }
  return best;
};
const tab = context.pages()[0] ?? await context.newPage();
await tab.goto(`http://127.0.0.1:${server.address().port}/`);
await tab.waitForFunction(() => window.result, null, { timeout: 600000 });
const r = await tab.evaluate(() => window.result);
console.log(r.error ? `BASELINE error=${r.error}` : `BASELINE pages=${r.pages} first_ms=${r.first} all_ms=${r.all} peak_kib=${peak()} longest_freeze_ms=${r.freeze}`);
await context.close();
rmSync(profile, { recursive: true, force: true });
server.close();
