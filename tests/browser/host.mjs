// Test host: serves src/ over http on 127.0.0.1 and answers the pages' bridge
// calls through the real back end (build/sealdesk-cmd), one child per host,
// with its own HOME and XDG folders so nothing touches the real home.
import { createServer } from 'node:http';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, mkdirSync, rmSync, existsSync, readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve, extname, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const srcRoot = join(repoRoot, 'src');

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
};

// The pages' Content-Security-Policy as the application's scheme sends it,
// taken from the one place that states it.
function pagePolicy() {
  const text = readFileSync(join(repoRoot, 'app', 'src', 'shell', 'page_policy.hpp'), 'utf8');
  const body = text.match(/kPagePolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/);
  if (!body) throw new Error('no kPagePolicy in page_policy.hpp');
  return Array.from(body[1].matchAll(/"([^"]*)"/g), (m) => m[1]).join('');
}
export const PAGE_POLICY = pagePolicy();

export function backendPath() {
  if (process.env.SEALDESK_CMD) return process.env.SEALDESK_CMD;
  const candidates = [
    join(repoRoot, 'build', 'sealdesk-cmd'),
    join(repoRoot, 'build', 'tools', 'sealdesk-cmd', 'sealdesk-cmd'),
  ];
  return candidates.find((p) => existsSync(p)) ?? candidates[0];
}

// One back-end child speaking one JSON object per line each way.
class Backend {
  constructor(env, args = []) {
    this.env = env;
    this.args = args;
    this.child = null;
    this.pending = new Map();
    this.nextId = 1;
    this.stderr = '';
    this.exited = null;
  }

  start() {
    const bin = backendPath();
    if (!existsSync(bin)) {
      throw new Error(`back end not built: ${bin} (build sealdesk-cmd or set SEALDESK_CMD)`);
    }
    this.child = spawn(bin, this.args, { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line));
    this.child.on('exit', (code, signal) => {
      this.exited = `sealdesk-cmd exited (${signal ?? code})`;
      for (const { reject } of this.pending.values()) reject(new Error(`${this.exited}: ${this.stderr}`));
      this.pending.clear();
    });
    this.child.stdin.on('error', () => {});
  }

  onLine(line) {
    if (!line.trim()) return;
    let answer;
    try { answer = JSON.parse(line); } catch { return; }
    const waiter = this.pending.get(answer.id);
    if (!waiter) return;
    this.pending.delete(answer.id);
    waiter.resolve(answer);
  }

  // Resolves with the wire answer: {ok: true, value} or {ok: false, error}.
  call(cmd, args) {
    if (!this.child) this.start();
    if (this.exited) return Promise.reject(new Error(`${this.exited}: ${this.stderr}`));
    const id = this.nextId++;
    return new Promise((resolvePromise, reject) => {
      this.pending.set(id, { resolve: resolvePromise, reject });
      this.child.stdin.write(JSON.stringify({ id, cmd, args: args ?? {} }) + '\n');
    });
  }

  async stop() {
    if (!this.child || this.exited) return;
    const done = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await done;
    clearTimeout(timer);
  }
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

// `env` adds to (or overrides) the back end's environment, e.g. a PATH with
// stand-in programs first; backendArgs: extra arguments of sealdesk-cmd (e.g.
// a stand-in update server).
export async function startHost({ env: extraEnv = {}, backendArgs = [] } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'sealdesk-pages-'));
  const dirs = {
    root,
    home: join(root, 'home'),
    data: join(root, 'data'),
    config: join(root, 'config'),
  };
  for (const d of [dirs.home, dirs.data, dirs.config]) mkdirSync(d, { recursive: true });

  const env = { ...process.env, HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: dirs.config, ...extraEnv };
  const backend = new Backend(env, backendArgs);
  // Calls of the shell's process and opener namespaces, for tests to inspect.
  const shellCalls = [];
  // What the stand-in shell updater answers; tests replace these.
  const updater = { check: { update: null }, downloadAndInstall: { events: [] } };
  // What the stand-in restart answers: {} succeeds, { error } fails.
  const relaunch = {};
  // Every command a page sent, in order, with its arguments as sent and, once
  // it came, the back end's answer.
  const commandCalls = [];

  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (req.method === 'POST' && url.pathname === '/__shell/invoke') {
        const { cmd, args } = JSON.parse(await readBody(req));
        const call = { cmd, args };
        commandCalls.push(call);
        let answer;
        try {
          answer = await backend.call(cmd, args);
        } catch (err) {
          answer = { ok: false, error: String(err.message ?? err) };
        }
        call.answer = answer;
        res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
        res.end(JSON.stringify({ ok: answer.ok, value: answer.value, error: answer.error }));
        return;
      }
      if (req.method === 'POST' && url.pathname === '/__shell/updater') {
        const call = JSON.parse(await readBody(req));
        shellCalls.push({ ns: 'updater', fn: call.fn, args: call.args });
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(updater[call.fn] ?? { error: `no such updater call ${call.fn}` }));
        return;
      }
      if (req.method === 'POST' && url.pathname === '/__shell/record') {
        const call = JSON.parse(await readBody(req));
        shellCalls.push(call);
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(call.fn === 'relaunch' ? JSON.stringify(relaunch) : 'null');
        return;
      }
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        res.writeHead(405).end();
        return;
      }
      const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
      const file = resolve(srcRoot, rel);
      if (!file.startsWith(srcRoot + sep)) {
        res.writeHead(404).end();
        return;
      }
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': MIME[extname(file)] ?? 'application/octet-stream',
        'cache-control': 'no-store',
        'content-security-policy': PAGE_POLICY,
      });
      res.end(req.method === 'HEAD' ? undefined : body);
    } catch {
      if (!res.headersSent) res.writeHead(404);
      res.end();
    }
  });

  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}/`,
    dirs,
    dbPath: join(dirs.data, 'CorvaneOfflineSigner', 'app.db'),
    shellCalls,
    updater,
    relaunch,
    commandCalls,
    // Calls the back end directly, as a page would, resolving with the reply
    // value or rejecting with the plain error text.
    async invoke(cmd, args) {
      const answer = await backend.call(cmd, args);
      if (!answer.ok) throw answer.error;
      return answer.value;
    },
    backendLog: () => backend.stderr,
    async close() {
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
      await backend.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}
