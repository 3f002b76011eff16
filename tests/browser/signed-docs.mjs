// Fixtures of the history and settings tests: a registered user signed in to
// the pages, history rows written with sqlite3, signed files on disk.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

// Real PDFs that nobody here wrote, from Debian documentation packages.
export const REAL_PDFS = [
  '/usr/share/doc/libtasn1-doc/libtasn1.pdf',
  '/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf',
];

// Registers through the back end and puts the page session keys in place.
export async function signedInUser(app, name = 'Mira Testwell') {
  const reply = await app.host.invoke('register_user', {
    payload: { full_name: name, email: 'mira.testwell@example.org', password: 'correct horse 9' },
  });
  if (!reply.success) throw new Error(`registration failed: ${reply.message}`);
  await app.seedStorage({ session_token: reply.token, user_id: String(reply.user_id), user_name: name });
  return reply.user_id;
}

const literal = (v) => (v === null || v === undefined ? 'NULL'
  : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`);

export function sqlWrite(dbPath, query) {
  execFileSync('sqlite3', [dbPath, query], { encoding: 'utf8' });
}

// Writes history rows as the signing commands would; returns their ids in order.
// Each row: { title, path, method, pages, createdAt, batch, files }.
export function addRows(dbPath, userId, rows) {
  const values = rows.map((r) => `(${[userId, r.title, r.path, r.method ?? 'Image', r.pages === undefined ? 1 : r.pages,
    r.createdAt, r.batch ? 1 : 0, r.files ?? 1].map(literal).join(', ')})`);
  const out = execFileSync('sqlite3', [dbPath,
    'INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at, is_batch, file_count) ' +
    `VALUES ${values.join(', ')} RETURNING id;`], { encoding: 'utf8' });
  return out.trim().split('\n').map(Number);
}

// Copies a real PDF into the signed-output folder of the test's home.
export function signedFile(app, name, source = REAL_PDFS[0]) {
  const dir = join(app.host.dirs.home, 'Documents', 'CorvaneSealdesk', 'Signed');
  mkdirSync(dir, { recursive: true });
  const path = join(dir, name);
  copyFileSync(source, path);
  return path;
}

// RFC 3339 text of a UTC time, as the back end stores it.
export const rfc3339 = (date) => date.toISOString().replace('Z', '+00:00');
