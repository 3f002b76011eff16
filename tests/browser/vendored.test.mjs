// The pdf.js files the pages load are the pinned package's own build.
import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { repoRoot } from './host.mjs';

test('src/lib/pdfjs holds the pinned pdfjs-dist build and licence', () => {
  execFileSync(join(repoRoot, 'scripts', 'vendor-pdfjs.sh'), ['--check'], { stdio: 'inherit' });
});
