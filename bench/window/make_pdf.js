// A one-page PDF of about `size` bytes whose bulk is one stream of
// pseudo-random bytes (xorshift32 from `seed`), so the same call gives the
// same bytes in node and in the page. Used by the window signing benchmark.
function makePdf(size, seed) {
  const enc = new TextEncoder();
  const parts = [];
  let length = 0;
  const offsets = [];
  const push = (bytes) => { parts.push(bytes); length += bytes.length; };
  const text = (s) => push(enc.encode(s));
  const object = (head, body, tail) => {
    offsets.push(length);
    text(`${offsets.length} 0 obj\n${head}`);
    if (body) push(body);
    text(`${tail}\nendobj\n`);
  };
  text('%PDF-1.4\n');
  object('<< /Type /Catalog /Pages 2 0 R >>', null, '');
  object('<< /Type /Pages /Kids [4 0 R] /Count 1 >>', null, '');
  const padding = size > 600 ? size - 600 : 0;
  const filler = new Uint8Array(padding);
  let x = (2463534242 + seed) >>> 0;
  for (let i = 0; i < padding; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    filler[i] = x & 0xff;
  }
  object(`<< /Length ${padding} >>\nstream\n`, filler, '\nendstream');
  object('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R >>', null, '');
  const xref = length;
  let table = `xref\n0 ${offsets.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) table += `${String(off).padStart(10, '0')} 00000 n \n`;
  text(`${table}trailer\n<< /Size ${offsets.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  const out = new Uint8Array(length);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}
if (typeof module !== 'undefined') module.exports = { makePdf };
