"""The signing engine (quillcore.jar), driven over HTTPS with curl and checked with pdfsig, qpdf,
pdftoppm and openssl. A SoftHSM2 token made here holds signer certificates from a test authority;
the engine reaches it through p11-kit's proxy, and a stand-in zenity on PATH answers the PIN.

Environment: ENGINE_JAR (the built jar with its lib/ beside it), JAVA (the runtime),
SEALDESK_CMD (the command host, for the end-to-end run), CERTIFY_JAR (the test tool that certifies a
PDF, for the hard documents).
"""
import base64
import html
import itertools
import json
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import unittest
import zlib
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

JAR = Path(os.environ.get("ENGINE_JAR", "app/binaries/quillcore.jar")).resolve()
JAVA = os.environ.get("JAVA", "java")
SEALDESK_CMD = os.environ.get("SEALDESK_CMD", "build/sealdesk-cmd")
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "4711"
# Real documents that nobody here wrote: a non-A4 page size, and a letter-size manual.
MIME_SPEC = Path("/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf")
TASN1_MANUAL = Path("/usr/share/doc/libtasn1-doc/libtasn1.pdf")


def run(*cmd, **kw):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, check=True, **kw)


class Fixture:
    """The token, the authority's trust store for pdfsig, the stand-in PIN dialog, one engine."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="engine-test-"))
        d = self.dir
        self.home = d / "home"
        (self.home / ".config/pkcs11/modules").mkdir(parents=True)
        (self.home / ".config/pkcs11/modules/softhsm.module").write_text(f"module: {SOFTHSM}\n")
        # The machine's Thai fonts are out of the engine's sight, as on a machine without them: a
        # test that wants one puts it into a home of its own, as a user installs a font.
        (self.home / ".config/fontconfig").mkdir()
        (self.home / ".config/fontconfig/fonts.conf").write_text(
            '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n<fontconfig><selectfont>'
            '<rejectfont><glob>/usr/share/fonts/*/tlwg/*</glob><glob>/usr/share/fonts/*Thai*</glob></rejectfont>'
            '</selectfont></fontconfig>\n')
        (d / "tokens").mkdir()
        (d / "softhsm2.conf").write_text(f"directories.tokendir = {d / 'tokens'}\nobjectstore.backend = file\n"
                                         "log.level = ERROR\n")
        # Two malloc arenas, as the application starts the engine.
        self.env = dict(os.environ, HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / ".config"),
                        SOFTHSM2_CONF=str(d / "softhsm2.conf"), PATH=f"{d / 'bin'}:{os.environ['PATH']}",
                        MALLOC_ARENA_MAX="2")
        for key in ("SIGNER_PKCS11_MODULE", "SIGNER_PIN_DIALOG", "http_proxy", "https_proxy"):
            self.env.pop(key, None)
        run("softhsm2-util", "--init-token", "--free", "--label", "Test Token", "--pin", PIN, "--so-pin", "99999",
            env=self.env)
        self.make_pki()
        self.make_zenity()
        self.engine = None

    def make_pki(self):
        d = self.dir
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "ca.key", "-out", d / "ca.pem",
            "-days", "30", "-subj", "/CN=Test Signing CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        (d / "ee.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n")
        for n, (label, cn) in enumerate([("alice", "Alice Example"), ("bob", "Bob Müller")], start=1):
            key, csr, pem = d / f"{label}.key", d / f"{label}.csr", d / f"{label}.pem"
            run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-utf8",
                "-subj", f"/CN={cn}/O=Test")
            run("openssl", "x509", "-req", "-in", csr, "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
                "-CAcreateserial", "-out", pem, "-days", "30", "-extfile", d / "ee.ext")
            run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER", "-out", f"{key}.der")
            run("openssl", "x509", "-in", pem, "-outform", "DER", "-out", f"{pem}.der")
            self.p11("--write-object", f"{key}.der", "--type", "privkey", "--id", f"0{n}", "--label", label)
            self.p11("--write-object", f"{pem}.der", "--type", "cert", "--id", f"0{n}", "--label", label)
        # More with keys, never taken when no certificate is named: one for authentication only, one
        # for code signing, one expired, one not valid yet. Their labels sort before the others, so
        # they would come first.
        self.make_ca_config()
        (d / "auth.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=clientAuth\n")
        (d / "code.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=codeSigning\n")
        for n, (label, cn, ext, dates) in enumerate([
                ("Authentication", "Alice Login", "auth.ext", []),
                ("Expired", "Alice Old", "ee.ext", ["-startdate", "20200101000000Z", "-enddate", "20210101000000Z"]),
                ("Code", "Alice Builds", "code.ext", []),
                ("Future", "Alice Later", "ee.ext", ["-startdate", "20990101000000Z", "-enddate", "21000101000000Z"])],
                start=3):
            key, csr, pem = d / f"{label}.key", d / f"{label}.csr", d / f"{label}.pem"
            run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={cn}")
            run("openssl", "ca", "-batch", "-notext", "-config", d / "ca.cnf", "-in", csr, "-out", pem,
                "-extfile", d / ext, *(dates or ["-days", "30"]))
            run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER", "-out", f"{key}.der")
            run("openssl", "x509", "-in", pem, "-outform", "DER", "-out", f"{pem}.der")
            self.p11("--write-object", f"{key}.der", "--type", "privkey", "--id", f"0{n}", "--label", label)
            self.p11("--write-object", f"{pem}.der", "--type", "cert", "--id", f"0{n}", "--label", label)
        # The authority's certificate on the token too: it has no key and must not be offered.
        run("openssl", "x509", "-in", d / "ca.pem", "-outform", "DER", "-out", d / "ca.der")
        self.p11("--write-object", d / "ca.der", "--type", "cert", "--id", "99", "--label", "ca")
        # pdfsig trusts the authority through an NSS database of its own.
        (d / "nss").mkdir()
        run("certutil", "-N", "-d", f"sql:{d / 'nss'}", "--empty-password")
        run("certutil", "-A", "-d", f"sql:{d / 'nss'}", "-n", "test-ca", "-t", "CT,C,C", "-i", d / "ca.pem")

    def make_ca_config(self):
        """`openssl ca`, which can issue a certificate whose validity lies in the past."""
        d = self.dir
        (d / "ca-db").mkdir()
        (d / "ca-db/index.txt").write_text("")
        (d / "ca-db/serial").write_text("1000\n")
        (d / "ca.cnf").write_text(f"""[ca]
default_ca = test
[test]
dir = {d}
database = {d}/ca-db/index.txt
new_certs_dir = {d}/ca-db
serial = {d}/ca-db/serial
certificate = {d}/ca.pem
private_key = {d}/ca.key
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
""")

    def p11(self, *args):
        run("pkcs11-tool", "--module", SOFTHSM, "--login", "--pin", PIN, *args, env=self.env)

    def make_zenity(self):
        (self.dir / "bin").mkdir()
        self.answer = self.dir / "zenity-answer"
        self.calls = self.dir / "zenity-calls"
        zenity = self.dir / "bin" / "zenity"
        zenity.write_text(f"""#!/bin/sh
# Stand-in PIN dialog: logs its arguments, then answers as the test says. "hang": ignores its
# time-out, with a child that holds the output open too (their ids in dialog.pids); "wait": says so in
# dialog.waiting, then answers what the test writes into dialog.release; "look:PIN":
# lists the engine's temporary folder (mode and path of each entry) before answering PIN.
echo "$*" >> '{self.calls}'
answer=$(cat '{self.answer}')
[ "$answer" = cancel ] && exit 1
if [ "$answer" = hang ]; then
    sleep 1000 &
    # Written aside and renamed, so that a reader never meets the file empty.
    echo "$$ $!" > '{self.dir / "dialog.pids.part"}'
    mv '{self.dir / "dialog.pids.part"}' '{self.dir / "dialog.pids"}'
    wait
fi
if [ "$answer" = wait ]; then
    : > '{self.dir / "dialog.waiting"}'
    while [ ! -s '{self.dir / "dialog.release"}' ]; do sleep 0.05; done
    answer=$(cat '{self.dir / "dialog.release"}')
fi
case $answer in look:*)
    find '{self.dir / "tmp"}' -mindepth 1 -printf '%m %y %P\\n' > '{self.dir / "tmp-listing"}'
    answer=${{answer#look:}} ;;
esac
printf '%s\\n' "$answer"
""")
        zenity.chmod(0o755)
        self.set_pin(PIN)

    def set_pin(self, answer):
        self.answer.write_text(answer)

    def prompts(self):
        return self.calls.read_text().count("--hide-text") if self.calls.exists() else 0

    def launch(self, *props, port=0, stdin=None, wrap=(), home=None):
        """An engine of its own: its process, port and key pin (from its standard output). `wrap`: a
        command that runs the engine (ending by exec'ing it, so the process is the engine's); `home`:
        another home folder for it (a copy of the fixture's, with fonts of its own)."""
        (self.dir / "tmp").mkdir(exist_ok=True)
        n = len(list(self.dir.glob("engine-*.out")))
        out, err = self.dir / f"engine-{n}.out", self.dir / f"engine-{n}.err"
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen([*wrap, JAVA, f"-Dsigner.port={port}", "-Dsigner.session.idle.seconds=8",
                                     f"-Djava.io.tmpdir={self.dir / 'tmp'}", *props, "-jar", JAR], cwd=JAR.parent,
                                    env=self.env if home is None else dict(
                                        self.env, HOME=str(home), XDG_CONFIG_HOME=str(Path(home) / ".config")),
                                    stdin=stdin, stdout=o, stderr=e)
        engine = Engine(proc, out, err)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = out.read_text()
            if "listening on https://127.0.0.1:" in text:
                engine.port = int(text.split("listening on https://127.0.0.1:")[1].split()[0])
                engine.key = text.split("quillcore-key ")[1].split()[0]
                return engine
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        engine.stop()
        raise RuntimeError("engine did not start: " + err.read_text())

    def start_engine(self, *props):
        self.engine = self.launch(*props)
        self.port, self.key, self.err = self.engine.port, self.engine.key, self.engine.err

    def stop(self):
        if self.engine:
            self.engine.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Engine:
    def __init__(self, proc, out, err):
        self.proc, self.out, self.err, self.port, self.key = proc, out, err, None, None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


FIX = None


def setUpModule():
    global FIX
    FIX = Fixture()
    FIX.start_engine()


def tearDownModule():
    FIX.stop()


def call(path, *args, pdf=None, meta=None, method=None, port=None):
    work = FIX.dir
    for name in ("headers", "body"):
        (work / name).unlink(missing_ok=True)
    cmd = ["curl", "-sS", "-k", "--noproxy", "*", "-D", work / "headers", "-o", work / "body", "-w", "%{http_code}"]
    if pdf is not None:
        cmd += ["-F", f"pdf=@{pdf};type=application/pdf;filename=document.pdf", "--form-string",
                f"meta={json.dumps(meta)}"]
    if method:
        cmd += ["-X", method]
    cmd += [*args, f"https://127.0.0.1:{port or FIX.port}{path}"]
    out = subprocess.run([str(c) for c in cmd], capture_output=True, timeout=120)
    return Answer(int(out.stdout or b"0"), (work / "headers").read_bytes() if (work / "headers").exists() else b"",
                  (work / "body").read_bytes() if (work / "body").exists() else b"")


def meta(mode="dsc", positions=None, **extra):
    m = {"mode": mode, "image_base64": "", "placement_mode": "custom",
         "positions": positions if positions is not None else [box()],
         "document_name": "test", "show_verified_badge": True, "appearance_style": "corvane"}
    m.update(extra)
    return m


def box(page=1, x=0.55, y=0.75, w=0.3, h=0.1, alias=None):
    # As the application sends a box: fractions for the corner, points of an A4 page for the size.
    p = {"page": page, "x_percent": x, "y_percent": y, "width": w * 595.0, "height": h * 842.0}
    if alias is not None:
        p["cert_alias"] = alias
    return p


def red_png(path):
    run("convert", "-size", "120x40", "xc:#ff0000", f"PNG24:{path}")
    return base64.b64encode(Path(path).read_bytes()).decode()


def palette_png(width, height, transparent=False, bad_crc=False):
    """A one-bit palette PNG (black on white), written chunk by chunk: with a tRNS chunk that
    makes white transparent, or with a wrong CRC on its pixel data."""
    def chunk(kind, data, crc_wrong=False):
        crc = zlib.crc32(kind + data) ^ (1 if crc_wrong else 0)
        return len(data).to_bytes(4, "big") + kind + data + crc.to_bytes(4, "big")
    row_bytes = (width + 7) // 8
    pack = zlib.compressobj(9)
    rows = [pack.compress(b"\0" + bytes([0x80]) + b"\0" * (row_bytes - 1)) for _ in range(height)]
    data = b"".join(rows) + pack.flush()
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", width.to_bytes(4, "big") + height.to_bytes(4, "big") + b"\x01\x03\0\0\0")
            + chunk(b"PLTE", b"\xff\xff\xff\0\0\0") + (chunk(b"tRNS", b"\0") if transparent else b"")
            + chunk(b"IDAT", data, bad_crc) + chunk(b"IEND", b""))


# A picture the browser shows but a PDF stamp cannot.
SVG = base64.b64encode(b'<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40">'
                       b'<rect width="120" height="40" fill="red"/></svg>\n').decode()


def pdfsig(path):
    return subprocess.run(["pdfsig", "-nssdir", f"sql:{FIX.dir / 'nss'}", str(path)], capture_output=True,
                          text=True).stdout


def signatures(path):
    """(signer common name, valid, trusted) per signature, in the document's order."""
    out, sigs = pdfsig(path), []
    for block in out.split("Signature #")[1:]:
        cn = block.split("Signer Certificate Common Name: ")[1].split("\n")[0]
        sigs.append((cn, "Signature is Valid." in block, "Certificate is Trusted." in block))
    return sigs


def cms_of(path, work):
    """The signatures' CMS structures as `openssl cms -cmsout -print` shows them, dumped by pdfsig."""
    run("pdfsig", "-dump", Path(path).resolve(), cwd=work)
    return [run("openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", dump).stdout
            for dump in sorted(Path(work).glob(f"{Path(path).name}.sig*"))]


def images_by_page(path):
    """How many images `pdfimages -list` finds on each page, stamps' appearances included."""
    lines = run("pdfimages", "-list", path).stdout.splitlines()[2:]
    return Counter(int(line.split()[0]) for line in lines)


def qpdf_ok(path):
    return subprocess.run(["qpdf", "--check", str(path)], capture_output=True).returncode == 0


def render(path, page, out):
    """The page as pdftoppm draws it (rotation applied): width, height and RGB rows."""
    run("pdftoppm", "-r", "40", "-f", page, "-l", page, "-singlefile", path, out)
    data = Path(f"{out}.ppm").read_bytes()
    fields, pos = [], 0
    while len(fields) < 4:  # P6, width, height, maxval
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:]


def changed_pixels(before, after, page, work):
    w, h, a = render(before, page, work / "before")
    w2, h2, b = render(after, page, work / "after")
    assert (w, h) == (w2, h2)
    changed = [(i // 3) % w for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3]], \
              [(i // 3) // w for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3]]
    return w, h, list(zip(*changed))


def changed_pages(before, after, work):
    """The page numbers whose rendering differs between the two documents."""
    for name, pdf in (("b", before), ("a", after)):
        (work / name).mkdir(exist_ok=True)
        run("pdftoppm", "-r", "20", pdf, work / name / "p")
    pages = sorted((work / "b").iterdir())
    return [n for n, page in enumerate(pages, start=1) if page.read_bytes() != (work / "a" / page.name).read_bytes()]


def edge_word(pdf, page, side):
    """The word nearest that edge of the page (pdftotext's boxes, points from the top-left) that
    occurs once on the page, with the boxes of every word holding it."""
    html = run("pdftotext", "-bbox", "-f", page, "-l", page, pdf, "-").stdout
    words = [(float(x0), float(y0), float(x1), float(y1), w) for x0, y0, x1, y1, w in
             re.findall(r'xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<', html)]
    text = " ".join(w for *_, w in words).lower()
    key = {"right": lambda t: -t[2], "left": lambda t: t[0], "below": lambda t: -t[3], "above": lambda t: t[1]}[side]
    for *_, w in sorted(words, key=key):
        if len(w) >= 4 and w.isalnum() and text.count(w.lower()) == 1:
            return w, [t[:4] for t in words if w.lower() in t[4].lower()]
    raise AssertionError(f"no word at the {side} edge of page {page}")


def stamp_words(before, after, page=1):
    """The words that signing added to the page, as pdftotext reads them: the page's size and
    (xMin, yMin, xMax, yMax, word) in points from the top-left."""
    def words(pdf):
        out = run("pdftotext", "-bbox", "-f", page, "-l", page, pdf, "-").stdout
        size = tuple(map(float, re.search(r'<page width="([\d.]+)" height="([\d.]+)"', out).groups()))
        return size, [(float(x0), float(y0), float(x1), float(y1), html.unescape(w)) for x0, y0, x1, y1, w in
                      re.findall(r'xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<', out)]
    _, old = words(before)
    size, new = words(after)
    return size, [w for w in new if w not in old]


SIGNED_BY = "Digitally signed by Alice Example"
# The stamp's date as it shows the signing time, in a line of its own or wrapped between words.
STAMP_DATE = re.compile(r"Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d (?:Z|[+-]\d\d:\d\d)")
TABLE_HEAD = ["page", "box (pt)", "design", "size named", "every detail whole", "one pt less: width / height"]


def stamp_text(before, after, page):
    """The lines that signing added to the page, as pdftotext -raw reads them in drawing order."""
    old = set(run("pdftotext", "-raw", "-f", page, "-l", page, before, "-").stdout.splitlines())
    return "\n".join(line for line in run("pdftotext", "-raw", "-f", page, "-l", page, after, "-").stdout.splitlines()
                     if line not in old)


def unshown(text, details):
    """The details (texts, or patterns) that the text does not show whole: lines that wrap between
    words are joined, so a cut ("…") or a word broken inside leaves its detail out."""
    joined = " ".join(text.split())
    return [d for d in details if not (d.search(joined) if isinstance(d, re.Pattern) else d in joined)]


def many_pages(path, count):
    """A document of `count` pages that share one small content stream and font."""
    draw = b"BT /F1 12 Tf 72 720 Td (A page of text that holds no anchor) Tj ET"
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
            2: b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (5 + i) for i in range(count))
               + b"] /Count %d >>" % count,
            3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            4: b"<< /Length %d >>\nstream\n%s\nendstream" % (len(draw), draw)}
    for i in range(count):
        objs[5 + i] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
                       b"/Resources << /Font << /F1 3 0 R >> >> >>")
    with open(path, "wb") as f:
        f.write(b"%PDF-1.4\n")
        offsets = []
        for n in range(1, len(objs) + 1):
            offsets.append(f.tell())
            f.write(b"%d 0 obj\n%s\nendobj\n" % (n, objs[n]))
        xref = f.tell()
        f.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1))
        f.write(b"".join(b"%010d 00000 n \n" % o for o in offsets))
        f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref))


class SigningTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(dir=FIX.dir))
        self.image = red_png(self.work / "stamp.png")

    def test_request_times_are_logged_by_phase_when_asked(self):
        engine = FIX.launch("-Dsigner.timing=1")
        try:
            self.assertEqual(call("/sign", pdf=MIME_SPEC, meta=meta("dsc"), port=engine.port).status, 200)
            self.assertEqual(call("/nowhere", port=engine.port).status, 404)
            phases = ["accept", "tls", "request", "checks", "dialog", "login", "signing", "answer"]
            pattern = r"quillcore: timing (\S+) (\d+) total=([\d.]+) " + " ".join(p + r"=([\d.]+)" for p in phases)
            # A request's line is written once its answer has gone, so it may follow the answer by a moment.
            wait_until(lambda: engine.out.read_text().count("timing") >= 2, 120)
            lines = [re.fullmatch(pattern, line) for line in engine.out.read_text().splitlines() if "timing" in line]
            self.assertEqual([(m.group(1), m.group(2)) for m in lines if m], [("/sign", "200"), ("/nowhere", "404")])
            signing = [float(x) for x in lines[0].groups()[2:]]
            self.assertAlmostEqual(sum(signing[1:]), signing[0], delta=1, msg="the phases add up to the total")
            self.assertTrue(all(signing[1 + phases.index(p)] > 0 for p in ("tls", "checks", "dialog", "signing")))
        finally:
            engine.stop()
        self.assertNotIn("timing", FIX.engine.out.read_text(), "not logged unless asked")

    def sign(self, pdf, m, path="/sign"):
        answer = call(path, pdf=pdf, meta=m)
        self.assertEqual(answer.status, 200, answer.text)
        out = self.work / f"signed-{time.monotonic_ns()}.pdf"
        out.write_bytes(answer.body)
        self.assertTrue(qpdf_ok(out), f"qpdf --check fails on {out}")
        return out

    def assertStampInBox(self, before, after, page, b):
        """Every changed pixel lies in the box (one pixel of slack for anti-aliasing), and many do."""
        w, h, changed = changed_pixels(before, after, page, self.work)
        x0, y0 = b["x_percent"] * w, b["y_percent"] * h
        x1, y1 = x0 + b["width"] / 595.0 * w, y0 + b["height"] / 842.0 * h
        outside = [(x, y) for x, y in changed if not (x0 - 1.5 <= x <= x1 + 1.5 and y0 - 1.5 <= y <= y1 + 1.5)]
        self.assertEqual(outside[:5], [], "stamp pixels outside the box")
        self.assertGreater(len(changed), 0.3 * (x1 - x0) * (y1 - y0), "the box holds little of the stamp")

    def test_modes_on_real_pages(self):
        rotated = self.work / "rotated.pdf"
        run("qpdf", MIME_SPEC, "--rotate=+90:1", rotated)
        cases = [  # document, mode, signatures expected
            (MIME_SPEC, "dsc", 1), (MIME_SPEC, "image_dsc", 1), (MIME_SPEC, "image_only", 0),
            (rotated, "dsc", 1), (rotated, "image_only", 0), (TASN1_MANUAL, "image_dsc", 1)]
        for pdf, mode, n in cases:
            with self.subTest(pdf=pdf.name, mode=mode):
                b = box(page=1, x=0.5, y=0.7, w=0.3, h=0.1)
                out = self.sign(pdf, meta(mode, [b], image_base64=self.image if "image" in mode else "",
                                          reason="Approval", location="Zürich",
                                          custom_fields={"Department": "Ops"}))
                self.assertEqual(signatures(out), [("Alice Example", True, True)] * n)
                self.assertStampInBox(pdf, out, 1, b)

    def test_one_signature_per_signer_that_a_careful_signer_expects(self):
        encrypted, prefixed = self.work / "encrypted.pdf", self.work / "prefixed.pdf"
        run("qpdf", "--encrypt", "", "owner", "256", "--", MIME_SPEC, encrypted)
        prefixed.write_bytes(b"Mail gateway banner\r\n" + MIME_SPEC.read_bytes())
        three = [box(1, 0.55, 0.75), box(2, 0.1, 0.1), box(3, 0.5, 0.4)]
        cases = [  # name, document, boxes, the pages whose stamps are checked against the original
            ("boxes on three pages", TASN1_MANUAL, three, [1, 2, 3]),
            ("owner-password encrypted", encrypted, [box(1)], []),
            ("bytes before the header", prefixed, [box(1)], []),
        ]
        for name, pdf, boxes, pages in cases:
            with self.subTest(name):
                out = self.sign(pdf, meta("dsc", boxes, reason="Approval"))
                report = pdfsig(out)
                self.assertEqual(signatures(out), [("Alice Example", True, True)])
                self.assertIn("Total document signed", report)
                self.assertIn("Signature Type: ETSI.CAdES.detached", report)
                self.assertIn("Signing Hash Algorithm: SHA-256", report)
                for page, b in zip(pages, boxes):
                    self.assertStampInBox(pdf, out, page, b)
                [cms] = cms_of(out, self.work)
                self.assertIn("signingCertificateV2", cms)
                # The time of signing is the dictionary's /M alone, as the stamp shows it.
                self.assertNotIn("signingTime", cms)
                self.assertIn("CN=Test Signing CA", cms.split("certificates:")[1], "the chain the token holds")

    def test_one_signing_by_the_certificate_its_positions_name(self):
        boxes = [box(1, 0.1, 0.8, alias="bob"), box(2, 0.5, 0.8, alias="bob")]
        for mode in ("dsc", "image_dsc"):
            with self.subTest(mode):
                prompts = FIX.prompts()
                out = self.sign(TASN1_MANUAL, meta(mode, boxes, image_base64=self.image if mode == "image_dsc" else ""))
                self.assertEqual(signatures(out), [("Bob Müller", True, True)])
                self.assertEqual(FIX.prompts() - prompts, 1)
                self.assertStampInBox(TASN1_MANUAL, out, 2, boxes[1])
                self.assertIn("Müller", " ".join(w[4] for w in stamp_words(TASN1_MANUAL, out, 2)[1]))
        # A stamp alone has no signer: what its positions name is not asked for.
        prompts = FIX.prompts()
        out = self.sign(MIME_SPEC, meta("image_only", [box(1, alias="bob"), box(1, 0.1, 0.1, alias="Expired")],
                                        image_base64=self.image))
        self.assertEqual((signatures(out), FIX.prompts() - prompts), ([], 0))

    def test_two_signers_one_document(self):
        boxes = [box(1, 0.1, 0.8, alias="alice"), box(2, 0.5, 0.8, alias="bob"), box(3, 0.1, 0.8, alias="alice")]
        for mode in ("dsc", "image_dsc"):
            with self.subTest(mode):
                prompts = FIX.prompts()
                out = self.sign(TASN1_MANUAL, meta(mode, boxes, image_base64=self.image if mode == "image_dsc" else ""),
                                path="/sign/multi")
                self.assertEqual(signatures(out), [("Alice Example", True, True), ("Bob Müller", True, True)])
                self.assertEqual(FIX.prompts() - prompts, 1, "both keys are on one token: one PIN")
                for page, b in ((2, boxes[1]), (3, boxes[2])):
                    self.assertStampInBox(TASN1_MANUAL, out, page, b)
                # Every signer's stamp shows the image as a single signer's does.
                self.assertEqual(images_by_page(out) - images_by_page(TASN1_MANUAL),
                                 Counter({1: 1, 2: 1, 3: 1}) if mode == "image_dsc" else Counter())
        # An image stamped afterwards is an update of its own: both signatures stay valid.
        stamped = self.sign(out, meta("image_only", [box(1, 0.5, 0.1)], image_base64=self.image))
        self.assertEqual(signatures(stamped), [("Alice Example", True, True), ("Bob Müller", True, True)])

    def test_session_of_three_documents_asks_once(self):
        prompts = FIX.prompts()
        first = call("/session/start", pdf=MIME_SPEC, meta=meta("dsc"))
        self.assertEqual(first.status, 200, first.text)
        token = [line.split(b":", 1)[1].strip().decode() for line in first.headers.split(b"\r\n")
                 if line.lower().startswith(b"x-session-token:")][0]
        docs = [first.body]
        for pdf in (TASN1_MANUAL, MIME_SPEC):
            answer = call(f"/session/sign?token={token}", pdf=pdf, meta=meta("image_dsc", image_base64=self.image))
            self.assertEqual(answer.status, 200, answer.text)
            docs.append(answer.body)
        self.assertEqual(call(f"/session/end?token={token}", method="POST").status, 200)
        self.assertEqual(FIX.prompts() - prompts, 1)
        for i, body in enumerate(docs):
            path = self.work / f"session-{i}.pdf"
            path.write_bytes(body)
            self.assertEqual(signatures(path), [("Alice Example", True, True)])
        after = call(f"/session/sign?token={token}", pdf=MIME_SPEC, meta=meta("dsc"))
        self.assertEqual(after.status, 404)
        # An idle session expires (the engine here allows 8 seconds of idling).
        second = call("/session/start", pdf=MIME_SPEC, meta=meta("dsc"))
        token = [line.split(b":", 1)[1].strip().decode() for line in second.headers.split(b"\r\n")
                 if line.lower().startswith(b"x-session-token:")][0]
        time.sleep(12)
        self.assertEqual(call(f"/session/sign?token={token}", pdf=MIME_SPEC, meta=meta("dsc")).status, 404)

    def test_session_signs_with_the_named_certificate_and_refuses_another(self):
        prompts = FIX.prompts()
        first = call("/session/start", pdf=MIME_SPEC, meta=meta("dsc", [box(1, alias="bob"), box(2, alias="bob")]))
        self.assertEqual(first.status, 200, first.text)
        token = [line.split(b":", 1)[1].strip().decode() for line in first.headers.split(b"\r\n")
                 if line.lower().startswith(b"x-session-token:")][0]
        try:
            # A position that names nobody signs with the session's certificate too.
            second = call(f"/session/sign?token={token}", pdf=TASN1_MANUAL, meta=meta("dsc", [box(alias="bob"), box(2)]))
            self.assertEqual(second.status, 200, second.text)
            other = call(f"/session/sign?token={token}", pdf=MIME_SPEC, meta=meta("dsc", [box(alias="alice")]))
            self.assertEqual((other.status, "another certificate" in other.text), (422, True), other.text)
        finally:
            call(f"/session/end?token={token}", method="POST")
        self.assertEqual(FIX.prompts() - prompts, 1)
        for i, body in enumerate((first.body, second.body)):
            path = self.work / f"session-bob-{i}.pdf"
            path.write_bytes(body)
            self.assertEqual(signatures(path), [("Bob Müller", True, True)])

        # A session that cannot keep one login is refused before the PIN.
        for name, boxes, text in (
                ("two certificates", [box(1, alias="alice"), box(2, alias="bob")], "one certificate"),
                ("one named, one not", [box(1, alias="bob"), box(2)], "same certificate"),
                ("expired certificate", [box(alias="Expired")], "has expired")):
            with self.subTest(name):
                prompts = FIX.prompts()
                answer = call("/session/start", pdf=MIME_SPEC, meta=meta("dsc", boxes))
                self.assertEqual((answer.status, text in answer.text), (422, True), answer.text)
                self.assertEqual(FIX.prompts() - prompts, 0)

    def test_a_plain_request_never_signs_with_an_open_session_login(self):
        first = call("/session/start", pdf=MIME_SPEC, meta=meta("dsc"))
        self.assertEqual(first.status, 200, first.text)
        prompts = FIX.prompts()
        # The session's token stays logged in; the plain request must ask its own PIN (refused
        # here), once the session has let the token go.
        FIX.set_pin("cancel")
        try:
            plain = call("/sign", pdf=MIME_SPEC, meta=meta("dsc"))
        finally:
            FIX.set_pin(PIN)
        self.assertEqual((plain.status, FIX.prompts() - prompts), (401, 1), plain.text)


class StampTest(unittest.TestCase):
    """Anchor placement and the stamp's layout, in a group of their own for their renders' time."""
    setUp, sign = SigningTest.setUp, SigningTest.sign

    def test_signings_at_once_each_show_their_own_text(self):
        # Parsed fonts are kept between requests and lent to one document at a time: stamps laid
        # out at the same moment each get the glyphs of their own text.
        reasons = ["Alpha", "Bravo", "Charlie", "Delta"]
        outs = [self.work / f"at-once-{r}.pdf" for r in reasons]

        def sign(reason, out):
            description = self.work / f"{reason}.json"
            description.write_text(json.dumps(meta("dsc", reason=reason)))
            subprocess.run(["curl", "-sS", "-k", "--noproxy", "*", "-o", str(out), "-F",
                            f"pdf=@{MIME_SPEC};type=application/pdf;filename=document.pdf", "-F",
                            f"meta=<{description}", f"https://127.0.0.1:{FIX.port}/sign"], timeout=120)
        threads = [threading.Thread(target=sign, args=pair) for pair in zip(reasons, outs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(150)
        for reason, out in zip(reasons, outs):
            with self.subTest(reason=reason):
                self.assertTrue(qpdf_ok(out), f"qpdf --check fails on {out}")
                self.assertEqual(signatures(out)[-1:], [("Alice Example", True, True)])
                shown = {w[4] for w in stamp_words(MIME_SPEC, out)[1]}
                self.assertEqual(shown & set(reasons), {reason})

    def anchor_meta(self, needle, side="right", width=120, height=40):
        return meta("image_only", [], image_base64=self.image, placement_mode="text", search_text=needle,
                    search_direction=side, search_gap=4, search_width=width, search_height=height)

    def test_anchor_on_every_page_it_occurs(self):
        # pdftotext says where the text is; the words of this TeX-made manual are separate text runs.
        pages = run("pdftotext", TASN1_MANUAL, "-").stdout.split("\f")
        for needle in ("simon josefsson", "ASN1_Create_Element"):
            with self.subTest(needle):
                pattern = re.compile(r"\s+".join(map(re.escape, needle.split())), re.I)
                expected = [n for n, text in enumerate(pages, start=1) if pattern.search(text)]
                self.assertTrue(expected)
                out = self.sign(TASN1_MANUAL, self.anchor_meta(needle))
                self.assertEqual(changed_pages(TASN1_MANUAL, out, self.work), expected)
        answer = call("/sign", pdf=MIME_SPEC, meta=meta("dsc", [], placement_mode="text",
                                                        search_text="no such words here"))
        self.assertEqual(answer.status, 422)
        self.assertIn("was not found", answer.text)

    def test_box_leaves_an_anchor_at_the_page_edge_clear(self):
        # The word nearest each edge, asked for on that side with a box that has no room there.
        rotated = self.work / "rotated.pdf"
        run("qpdf", MIME_SPEC, "--rotate=+90:1", rotated)
        cases = [(TASN1_MANUAL, 5, "right"), (TASN1_MANUAL, 5, "below"), (TASN1_MANUAL, 5, "left"),
                 (TASN1_MANUAL, 5, "above"), (rotated, 1, "right"), (rotated, 1, "below")]
        for pdf, page, side in cases:
            with self.subTest(pdf=pdf.name, side=side):
                word, boxes = edge_word(pdf, page, side)
                out = self.sign(pdf, self.anchor_meta(word, side, width=220, height=90))
                w, h, changed = changed_pixels(pdf, out, page, self.work)
                self.assertTrue(changed, f"no stamp beside {word!r}")
                scale = 40 / 72  # render() draws at 40 dpi
                for x0, y0, x1, y1 in boxes:
                    inside = [(x, y) for x, y in changed
                              if x0 * scale + 1 < x < x1 * scale - 1 and y0 * scale + 1 < y < y1 * scale - 1]
                    self.assertEqual(inside[:5], [], f"the stamp covers {word!r}")

    def test_missing_anchor_in_a_long_document(self):
        # 10,000 pages: the text is read once, page by page (the time limit only guards a hang).
        big = self.work / "long.pdf"
        many_pages(big, 10_000)
        started = time.monotonic()
        answer = call("/sign", pdf=big, meta=self.anchor_meta("no such words here"))
        self.assertEqual(answer.status, 422, answer.text)
        self.assertIn("was not found", answer.text)
        print(f"missing anchor in 10,000 pages: {time.monotonic() - started:.1f} s", file=sys.stderr)

    def test_stamp_text_stays_in_its_box(self):
        long_text = {"reason": "I have read every page of this agreement and approve it on behalf of the whole "
                               "engineering department, subject to the changes agreed in the meeting",
                     "location": "Sankt Gallen, Switzerland, third floor meeting room",
                     "custom_fields": {"Department": "Operations and infrastructure", "Ticket": "OPS-4711",
                                       "Approved by": "The change advisory board"}}
        cjk = {"reason": "批准此文件的所有内容并同意签署", "location": "東京都",
               "custom_fields": {"部门": "工程部", "Project": "Übersicht 二〇二六"}}
        # Emoji from the black-and-white font (the colour one cannot be embedded); the joiner and the
        # selector that no font has show nothing and are left out.
        emoji = {"reason": "Approved \u2705\u200d mark \U0001F600", "custom_fields": {"Note": "\u2665\ufe0f"}}
        # A box too small to show every detail whole is grown to the size named (a point more on
        # each side for the sizes' rounding between the page's points and A4's).
        wide, tall = (0.4, 0.09), (0.2, 0.2)
        page_w, page_h = (float(v) for v in run("pdfinfo", MIME_SPEC).stdout.split("Page size:")[1].split()[:3:2])
        cases = [  # design, mode, texts, box size (fractions of the page)
            ("corvane", "dsc", long_text, wide), ("adobe", "dsc", long_text, tall),
            ("corvane", "image_dsc", long_text, tall), ("adobe", "image_dsc", long_text, wide),
            ("corvane", "dsc", cjk, tall), ("adobe", "image_dsc", cjk, wide),
            ("adobe", "dsc", emoji, wide)]
        for design, mode, texts, (bw, bh) in cases:
            with self.subTest(design=design, mode=mode, reason=texts["reason"][:12], w=bw):
                b = box(page=1, x=0.3, y=0.45, w=bw, h=bh)

                def at(b):
                    return meta(mode, [b], appearance_style=design,
                                image_base64=self.image if "image" in mode else "", **texts)
                answer = call("/sign", pdf=MIME_SPEC, meta=at(b))
                if answer.status == 422:
                    fit_w, fit_h = named_size(answer.text)
                    b.update(width=(fit_w + 1) * 595.0 / page_w, height=(fit_h + 1) * 842.0 / page_h)
                out = self.sign(MIME_SPEC, at(b))
                self.assertEqual(signatures(out)[-1:], [("Alice Example", True, True)])
                w, h, changed = changed_pixels(MIME_SPEC, out, 1, self.work)
                x0, y0 = b["x_percent"] * w, b["y_percent"] * h
                x1, y1 = x0 + b["width"] / 595.0 * w, y0 + b["height"] / 842.0 * h
                self.assertTrue(changed)
                outside = [(x, y) for x, y in changed if not (x0 - 1.5 <= x <= x1 + 1.5 and y0 - 1.5 <= y <= y1 + 1.5)]
                self.assertEqual(outside[:5], [], "stamp pixels outside the box")
                fonts = run("pdffonts", out).stdout
                if texts is cjk:
                    self.assertRegex(fonts, "WenQuanYi|DroidSans|Noto", "no font with CJK glyphs embedded")
                if texts is emoji:
                    self.assertIn("Symbola", fonts)


    def test_every_detail_keeps_its_line_or_the_box_is_refused(self):
        # A reason of three lines pushed the location and the additional field out of the stamp. A
        # word too long for any line on the page (a document's fingerprint) leaves no box showing
        # it whole: the reason is cut, and every detail keeps its line.
        details = {"reason": "I have read the whole agreement and its annexes, checked every figure with the "
                             "finance team and approve it on behalf of the engineering department, fingerprint "
                             + "0123456789abcdef" * 40,
                   "location": "上海市浦东新区世纪大道100号环球金融中心七十九层",
                   "custom_fields": {"合同编号": "HT-2026-0815"}}
        for design in ("corvane", "adobe"):
            for mode in ("dsc", "image_dsc"):
                with self.subTest(design=design, mode=mode):
                    # Wide enough for the image at its least size (24 pt) beside the details.
                    b = box(page=1, x=0.3, y=0.45, w=0.28, h=0.09)
                    out = self.sign(MIME_SPEC, meta(mode, [b], appearance_style=design,
                                                    image_base64=self.image if "image" in mode else "", **details))
                    (pw, ph), words = stamp_words(MIME_SPEC, out)
                    self.assertTrue({"Alice", "Example"} <= {w[4] for w in words})
                    for label, start in (("Date:", "20"), ("Reason:", "I"), ("Location:", "上海市"),
                                         ("合同编号:", "HT-2026-")):
                        # The label, and after it on its line the start of what was entered.
                        nexts = [min((w for w in words if abs(w[1] - at[1]) < 1 and w[0] > at[0]),
                                     key=lambda w: w[0], default=(0, 0, 0, 0, ""))[4]
                                 for at in words if at[4] == label]
                        self.assertTrue(any(n.startswith(start) for n in nexts), (label, nexts))
                    x0, y0 = b["x_percent"] * pw, b["y_percent"] * ph
                    x1, y1 = x0 + b["width"] / 595.0 * pw, y0 + b["height"] / 842.0 * ph
                    outside = [w for w in words if not (x0 - 1 <= w[0] and w[2] <= x1 + 1 and y0 - 1 <= w[1]
                                                        and w[3] <= y1 + 1)]
                    self.assertEqual(outside, [], "stamp text outside the box")
                    # Every line at the readable size or larger (pdftotext's word height is the font's).
                    self.assertGreaterEqual(min(w[3] - w[1] for w in words), 5.9)
        # A box that cannot give every detail a line is refused before anyone is asked for a PIN.
        many = dict(details, custom_fields={"合同编号": "HT-2026-0815", "Department": "Engineering", "Ticket": "OPS-4711"})
        for path, design, alias in (("/sign", "corvane", None), ("/sign/multi", "adobe", "bob"),
                                    ("/session/start", "adobe", None)):
            with self.subTest(path=path, design=design, box="tiny"):
                prompts = FIX.prompts()
                answer = call(path, pdf=MIME_SPEC, meta=meta("dsc", [box(page=2, w=0.2, h=0.06, alias=alias)],
                                                             appearance_style=design, **many))
                self.assertEqual(answer.status, 422, answer.text)
                self.assertIn("box on page 2 is too small for the signature details", answer.text)
                self.assertEqual(FIX.prompts(), prompts)


    def test_the_stamp_shows_what_was_typed_or_is_refused(self):
        hindi = subprocess.run(["fc-list", ":lang=hi"], capture_output=True, text=True).stdout.strip()
        # Words of each script as pdftotext -bbox gives them back from the stamp: in the order their
        # glyphs stand on the page, so a right-to-left word comes back reversed.
        drawn = [("Devanagari", "स्वीकृत हिन्दी किताब"), ("Arabic", "موافقة على العقد"), ("Hebrew", "אישור החוזה"),
                 ("Greek and Cyrillic", "Έγκριση Утверждение"), ("CJK", "批准 東京都")]
        for script, text in drawn:
            with self.subTest(script):
                if script == "Devanagari" and not hindi:
                    continue  # refused below instead
                out = self.sign(MIME_SPEC, meta("dsc", [box(w=0.45, h=0.12)], reason=text,
                                                custom_fields={"Note": text}))
                _, words = stamp_words(MIME_SPEC, out)
                added = {w[4] for w in words}
                expected = {w[::-1] if script in ("Arabic", "Hebrew") else w for w in text.split()}
                self.assertTrue(expected <= added, (text, added))
        # Characters that no font draws (a colour-only emoji among them), refused before the PIN.
        refused = [({"reason": "Approved \ue000"}, '"\ue000" (U+E000) in the reason'),
                   ({"location": "Berlin \U0001F970"}, '"\U0001F970" (U+1F970) in the location'),
                   ({"custom_fields": {"Note": "a \U0010FFFD b \ue001"}},
                    '"\U0010FFFD" (U+10FFFD) and "\ue001" (U+E001) in the field "Note"')]
        if not hindi:
            refused.append(({"reason": "हिन्दी"}, '"ह" (U+0939)'))
        for texts, named in refused:
            with self.subTest(named):
                prompts = FIX.prompts()
                answer = call("/sign", pdf=MIME_SPEC, meta=meta("dsc", **texts))
                self.assertEqual(answer.status, 422, answer.text)
                self.assertIn("No installed font can draw " + named, answer.text)
                self.assertEqual(FIX.prompts(), prompts)

    def test_names_are_drawn_as_the_shaping_engine_shapes_them(self):
        # The name line of each stamp, rendered at 600 dpi, against hb-view's rendering of the name
        # with the same font file at the same size: each connected shape of HarfBuzz's rendering
        # (a letter, a mark, a conjunct) must stand at its place in the stamp, and the stamp may have
        # no shape there that HarfBuzz has not. A Thai font in the engine's own home, as a user
        # installs one. pdftotext gives each name back as typed (composed).
        fonts = sorted(Path("/usr/share/fonts/truetype/tlwg").glob("Loma*.ttf"))
        self.assertTrue(fonts, "no Thai font: scripts/install-deps.sh installs fonts-tlwg-loma-ttf")
        home = self.work / "home"
        shutil.copytree(FIX.home / ".config", home / ".config")
        (home / ".local/share/fonts").mkdir(parents=True)
        for f in fonts:
            shutil.copy(f, home / ".local/share/fonts")
        env = dict(FIX.env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"))
        files = {}
        for line in run("fc-list", "--format", "%{postscriptname}\t%{file}\n", env=env).stdout.splitlines():
            ps, _, file = line.partition("\t")
            files.setdefault(ps, file)
        names = ["ปิ่นแก้ว", "ฐุญุ", "مُحَمَّد", "क्षत्रिय", "A\u030angstro\u0308m", "Alice Example"]
        add_token("Shaped", *names)
        engine = FIX.launch(home=home)
        a4 = self.work / "a4.pdf"
        a4.write_bytes(blank_pdf(595, 842))
        try:
            for (n, name), design in itertools.product(enumerate(names), ("corvane", "adobe")):
                with self.subTest(name=name, design=design):
                    out = self.work / f"shaped-{n}-{design}.pdf"
                    m = meta("dsc", [{"page": 1, "x_percent": 0.1, "y_percent": 0.1, "width": 420, "height": 150,
                                      "cert_alias": f"Shaped {n}"}], appearance_style=design)
                    self.assertEqual(curl_sign(engine.port, a4, m, out), (200, ""))
                    self.assertTrue(qpdf_ok(out))
                    self.assertEqual(signatures(out)[-1][1:], (True, True))
                    typed = unicodedata.normalize("NFC", name)
                    text = run("pdftotext", "-x", 59, "-y", 84, "-W", 423, "-H", 153, out, "-").stdout
                    self.assertIn(typed, re.sub("[\u202a-\u202e]", "", text))
                    # The name's font: the script's own, else the face of its line (bold in "corvane").
                    used = [f.split("+")[-1] for f in re.findall(r"^(\S+)\s+CID TrueType", run("pdffonts", out).stdout,
                                                                 re.M)]
                    own = [f for f in used if not f.startswith("DejaVuSans")]
                    font = files[own[0] if own else "DejaVuSans-Bold" if design == "corvane" else "DejaVuSans"]
                    faults = shape_faults(out, a4, name, font, self.work / f"shaped-{n}-{design}")
                    self.assertEqual(faults, [], font)
        finally:
            engine.stop()
            run("softhsm2-util", "--delete-token", "--token", "Shaped", env=FIX.env)

    def test_a_signer_name_that_no_font_draws_asks_for_a_font(self):
        # The name comes from the certificate: its signer cannot change it, but can install a font.
        # A character that no font has, in a script whose other letters the fonts draw, is named.
        add_token("Thai Signer", "สมชาย ใจดี")
        add_token("Wasla Signer", "\u0671حمد علي")
        try:
            cases = [  # alias, typed details, what the refusal says
                ("Thai Signer", {}, "No installed font draws Thai, in which the signer's name on the certificate is "
                                    "written: a font for Thai must be installed to sign with this certificate"),
                ("Wasla Signer", {}, "No installed font draws \u0671 (U+0671 ARABIC LETTER ALEF WASLA) of the signer's "
                                     "name: the name comes from the certificate, so a font that has it must be "
                                     "installed to sign with this certificate"),
                ("alice", {"reason": "อนุมัติ"}, '"อ" (U+0E2D), "น" (U+0E19), "ุ" (U+0E38), "ม" (U+0E21), "ั" (U+0E31), '
                                              '"ต" (U+0E15) and "ิ" (U+0E34) in the reason: the stamp would not show what was typed; '
                                              'change or leave out those characters'),
            ]
            for alias, texts, said in cases:
                for design in ("corvane", "adobe"):
                    with self.subTest(alias=alias, design=design):
                        prompts = FIX.prompts()
                        answer = call("/sign", pdf=MIME_SPEC, meta=meta("dsc", [box(alias=alias)],
                                                                        appearance_style=design, **texts))
                        self.assertEqual(answer.status, 422, answer.text)
                        self.assertIn(said, answer.text)
                        self.assertNotIn("must be installed" if texts else "change or leave out", answer.text)
                        self.assertEqual(FIX.prompts(), prompts, "refused before the PIN")
        finally:
            for label in ("Thai Signer", "Wasla Signer"):
                run("softhsm2-util", "--delete-token", "--token", label, env=FIX.env)


def pgm_ink(path):
    """A grey image (PGM) as the set of its dark pixels (row, column)."""
    data = Path(path).read_bytes()
    head = data.split(maxsplit=4)  # P5, width, height, maxval, pixels
    w, h, pixels = int(head[1]), int(head[2]), head[4]
    pixels = pixels[len(pixels) - w * h:]
    return {(i // w, i % w) for i, v in enumerate(pixels) if v < 128}


def shapes(dark, reach=2):
    """The pieces of ink, each with the ink within `reach` pixels of it (a hair's difference in where
    a glyph stands may join an accent to its letter in one rendering and not in the other), leaving
    out specks: each as (bounds, number of pixels)."""
    steps = [(dr, dc) for dr in range(-reach, reach + 1) for dc in range(-reach, reach + 1) if dr or dc]
    seen, out = set(), []
    for start in dark:
        if start in seen:
            continue
        piece, todo = [], [start]
        seen.add(start)
        while todo:
            r, c = todo.pop()
            piece.append((r, c))
            for p in ((r + dr, c + dc) for dr, dc in steps):
                if p in dark and p not in seen:
                    seen.add(p)
                    todo.append(p)
        if len(piece) >= 12:
            rows, cols = [r for r, _ in piece], [c for _, c in piece]
            out.append(((min(rows), min(cols), max(rows), max(cols)), len(piece)))
    return out


def shape_faults(pdf, blank, name, font, stem, dpi=600):
    """Where the stamp's name line differs from hb-view's rendering of the name with the font file at
    the size the stamp draws it (its largest type): each shape of HarfBuzz's rendering not found at
    its place in the stamp (its sides within 0.03 em, its ink within 30 %: the two renderers round a thin
    stroke apart), and each shape of the
    stamp within the name's extent that HarfBuzz has not."""
    scale = dpi / 72
    qdf = Path(f"{stem}.qdf")
    run("qpdf", "--qdf", "--object-streams=disable", pdf, qdf)
    size = max(float(v) for v in re.findall(rb"/\S+ ([\d.]+) Tf", qdf.read_bytes()))
    tol = max(3, 0.03 * size * scale)
    _, words = stamp_words(blank, pdf)
    tallest = max(w[3] - w[1] for w in words)
    line = [w for w in words if w[3] - w[1] > tallest - 0.05]
    x0, y0 = min(w[0] for w in line) - size, min(w[1] for w in line) - size * 0.6
    x1, y1 = max(w[2] for w in line) + size, max(w[3] for w in line) + size * 0.6
    crop = Path(f"{stem}.crop")
    run("pdftoppm", "-gray", "-r", dpi, "-x", round(x0 * scale), "-y", round(y0 * scale), "-W",
        round((x1 - x0) * scale), "-H", round((y1 - y0) * scale), "-singlefile", pdf, crop)
    hb = Path(f"{stem}.hb.png")
    run("hb-view", f"--font-file={font}", f"--font-size={size * scale:.3f}", "--margin=60", "--foreground=000000",
        "--background=FFFFFF", "--output-format=png", f"--output-file={hb}", name)
    run("convert", hb, "-colorspace", "Gray", "-depth", "8", f"{hb}.pgm")
    ours, theirs = shapes(pgm_ink(f"{crop}.pgm")), shapes(pgm_ink(f"{hb}.pgm"))
    if not theirs:
        return ["hb-view drew nothing"]

    def alike(o, t, dr=0, dc=0):
        return (all(abs(o[0][i] - t[0][i] - (dr, dc)[i % 2]) <= tol for i in range(4))
                and abs(o[1] - t[1]) <= 0.3 * t[1])
    # Aligned by HarfBuzz's largest shape, found in the stamp by its size, nearest the line's start.
    big = max(theirs, key=lambda t: t[1])
    left = min(t[0][1] for t in theirs)
    expect = (big[0][1] - left) + (min(w[0] for w in line) - x0) * scale
    like = [o for o in ours if alike(o, big, o[0][0] - big[0][0], o[0][1] - big[0][1])]
    if not like:
        return [f"the largest shape of hb-view's rendering ({big[1]} px) is not in the stamp"]
    match = min(like, key=lambda o: abs(o[0][1] - expect))
    dr, dc = match[0][0] - big[0][0], match[0][1] - big[0][1]
    faults, used = [], set()

    def where(b, dr=0, dc=0):
        return f"{(b[1] + dc) / scale:.1f}..{(b[3] + dc) / scale:.1f} × {(b[0] + dr) / scale:.1f}..{(b[2] + dr) / scale:.1f} pt"
    for t in theirs:
        found = [k for k, o in enumerate(ours) if alike(o, t, dr, dc)]
        if found:
            used.update(found)
        else:
            faults.append(f"hb-view's shape at {where(t[0], dr, dc)} ({t[1]} px) is not at its place in the stamp")
    top, bottom = min(t[0][0] for t in theirs) + dr, max(t[0][2] for t in theirs) + dr
    first, last = left + dc, max(t[0][3] for t in theirs) + dc
    for k, o in enumerate(ours):
        b = o[0]
        if k not in used and b[0] <= bottom and b[2] >= top and b[1] <= last and b[3] >= first:
            faults.append(f"the stamp has a shape at {where(b)} ({o[1]} px) that hb-view has not")
    return faults


class StampSizeTest(unittest.TestCase):
    """The size named for a box too small, signed at that size and one point less: a group of its own
    for the number of signings."""
    setUp, sign = SigningTest.setUp, SigningTest.sign

    def smaller(self, pdf, m, unshown_in):
        """What a box one point smaller than the named size gets: "refused", or it signs and the
        stamp "cuts" a detail (one of `unshown_in(signed)`, never the signer's name) or still
        "shows all"."""
        answer = call("/sign", pdf=pdf, meta=m)
        if answer.status != 200:
            return "refused" if answer.status == 422 else f"{answer.status}: {answer.text}"
        signed = self.work / "smaller.pdf"
        signed.write_bytes(answer.body)
        missing = unshown_in(signed)
        self.assertNotIn(SIGNED_BY, missing, "a box that signs shows who signed")
        return "cuts" if missing else "shows all"

    def test_a_box_too_small_beside_anchor_text_names_the_fields_to_grow(self):
        # The card design with a reason, a location and one additional field.
        details = {"reason": "Approval", "location": "Zürich", "custom_fields": {"Department": "Ops"}}
        shown = [SIGNED_BY, "Reason: Approval", "Location: Zürich", "Department: Ops",
                 STAMP_DATE]
        needle = "simon josefsson"

        def anchored(w, h):
            return meta("dsc", [], placement_mode="text", search_text=needle, search_direction="right",
                        search_gap=4, search_width=w, search_height=h, **details)

        def unshown_in(signed):
            # The name occurs on the manual's first page only.
            return unshown(stamp_text(TASN1_MANUAL, signed, 1), shown)

        # Only the fields to grow are named, and the named size shows every detail whole.
        for w, h in ((150, 50), (40, 40), (300, 20)):
            with self.subTest(anchor=(w, h)):
                prompts = FIX.prompts()
                answer = call("/sign", pdf=TASN1_MANUAL, meta=anchored(w, h))
                self.assertEqual(answer.status, 422, answer.text)
                self.assertEqual(FIX.prompts(), prompts)
                m = re.fullmatch(rf'The signature details do not fit the {w} \u00d7 {h} pt box beside "{needle}": '
                                 r'make (?:Width \(points\) at least (\d+))?(?: and )?(?:Height \(points\) at least (\d+))?',
                                 answer.text)
                self.assertTrue(m and (m[1] or m[2]), answer.text)
                fit_w, fit_h = int(m[1] or w), int(m[2] or h)
                out = self.sign(TASN1_MANUAL, anchored(fit_w, fit_h))
                self.assertEqual(signatures(out), [("Alice Example", True, True)])
                self.assertEqual(unshown_in(out), [])
                shorter = [(fit_w - 1, fit_h)] * bool(m[1]) + [(fit_w, fit_h - 1)] * bool(m[2])
                for short in shorter:
                    self.assertIn(self.smaller(TASN1_MANUAL, anchored(*short), unshown_in), ("cuts", "refused"), short)

    def test_a_box_too_small_names_a_size_that_shows_every_detail_whole(self):
        # Drawn boxes (sizes in A4 points, as the application sends them) on blank pages of other
        # sizes: the size named is in points of the page as it is shown. At that size pdftotext
        # finds every detail whole inside the box; one point less on either side cuts something
        # or is refused.
        details = {"reason": "Approved for release", "location": "Zürich, Switzerland",
                   "custom_fields": {"Department": "Operations", "Ticket": "OPS-4711", "Phone": "555 0142"}}
        shown = [SIGNED_BY, "Reason: Approved for release",
                 "Location: Zürich, Switzerland", "Department: Operations", "Ticket: OPS-4711", "Phone: 555 0142",
                 STAMP_DATE]
        page = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %g %g] %s>>"
        # Name, page object, width and height as shown, and where the shown page's top-left corner
        # lies from the media box's (pdftotext's -x and -y count from there).
        pages = [("A4", page % (595, 842, b""), 595, 842, (0, 0)),
                 ("A4 turned", page % (595, 842, b"/Rotate 90 "), 842, 595, (0, 0)),
                 ("A7", page % (209.76, 297.64, b""), 209.76, 297.64, (0, 0)),
                 ("crop box offset", page % (595, 842, b"/CropBox [120 200 420 600] "), 300, 400, (120, 242))]
        rows = []
        for name, obj, pw, ph, (ox, oy) in pages:
            pdf = self.work / f"{name.replace(' ', '-')}.pdf"
            pdf.write_bytes(small_pdf({1: b"<< /Type /Catalog /Pages 2 0 R >>",
                                       2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>", 3: obj}))
            for (w, h), design in itertools.product(((10, 10), (150, 50), (200, 15)), ("corvane", "adobe")):
                def at(bw, bh):
                    return meta("dsc", [{"page": 1, "x_percent": 0.1, "y_percent": 0.1, "width": bw * 595.0 / pw,
                                         "height": bh * 842.0 / ph}], appearance_style=design, **details)

                def unshown_in(signed, bw, bh):
                    # The engine moves a box past the page's edge in; a point round it for the glyphs' sides.
                    x, y = ox + min(0.1 * pw, pw - bw), oy + min(0.1 * ph, ph - bh)
                    return unshown(run("pdftotext", "-raw", "-x", int(x) - 1, "-y", int(y) - 1, "-W", int(bw) + 3,
                                       "-H", int(bh) + 3, signed, "-").stdout, shown)
                row = [name, f"{w} × {h}", design, "-", "-", "-"]
                rows.append(row)
                with self.subTest(page=name, box=(w, h), design=design):
                    answer = call("/sign", pdf=pdf, meta=at(w, h))
                    self.assertEqual(answer.status, 422, answer.text)
                    m = re.fullmatch(r"The signature box on page 1 is too small for the signature details: "
                                     r"make it at least (\d+) \u00d7 (\d+) pt", answer.text)
                    self.assertTrue(m, answer.text)
                    fit_w, fit_h = int(m[1]), int(m[2])
                    row[3] = f"{fit_w} × {fit_h}"
                    self.assertTrue(fit_w <= pw and fit_h <= ph, (fit_w, fit_h, pw, ph))
                    out = self.sign(pdf, at(fit_w, fit_h))
                    missing = unshown_in(out, fit_w, fit_h)
                    row[4] = "yes" if not missing else "no, cut: " + ", ".join(
                        "Date" if d is STAMP_DATE else d.split(":")[0] if ":" in d else "name" for d in missing)
                    less = [self.smaller(pdf, at(*short), lambda signed: unshown_in(signed, *short))
                            for short in ((fit_w - 1, fit_h), (fit_w, fit_h - 1))]
                    row[5] = " / ".join(less)
                    self.assertEqual(missing, [])
                    self.assertEqual(signatures(out), [("Alice Example", True, True)])
                    self.assertEqual(set(less) - {"cuts", "refused"}, set(), less)
        widths = [max(len(r[i]) for r in rows + [TABLE_HEAD]) for i in range(len(TABLE_HEAD))]
        print("", *(" | ".join(c.ljust(n) for c, n in zip(r, widths)) for r in [TABLE_HEAD] + rows),
              sep="\n", file=sys.stderr)

    def test_a_box_that_would_cut_the_signers_name_is_refused(self):
        # Boxes that give every other detail its first line but would show the name cut ("Alice…")
        # or broken inside a word ("Exa" above "mple"): each is refused, naming a larger size.
        details = {"reason": "Approved for release", "location": "Zürich, Switzerland",
                   "custom_fields": {"Department": "Operations", "Ticket": "OPS-4711", "Phone": "555 0142"}}
        a4 = self.work / "a4.pdf"
        a4.write_bytes(blank_pdf(595, 842))
        for design, w, h in (("adobe", 114, 56), ("adobe", 21, 211), ("corvane", 24, 188)):
            with self.subTest(design=design, box=(w, h)):
                answer = call("/sign", pdf=a4, meta=meta("dsc", [{"page": 1, "x_percent": 0.1, "y_percent": 0.1,
                                                                          "width": w, "height": h}],
                                                                appearance_style=design, **details))
                self.assertEqual(answer.status, 422, answer.text[:200])
                m = re.search(r"make it at least (\d+) \u00d7 (\d+) pt$", answer.text)
                self.assertTrue(m, answer.text)
                # Smallest by area, it may be of another shape: it is larger on one side at least.
                self.assertTrue(int(m[1]) > w or int(m[2]) > h, answer.text)


    def test_the_size_named_keeps_the_signature_image_usable(self):
        # Boxes too small with a signature image of three shapes: at the size named the image is at
        # least 24 pt on its shorter side, as pdfimages reads its pixels and resolution, and the
        # signer's name shows whole.
        details = {"reason": "Approved for release", "location": "Zürich, Switzerland",
                   "custom_fields": {"Department": "Operations", "Ticket": "OPS-4711"}}
        a4 = self.work / "a4.pdf"
        a4.write_bytes(blank_pdf(595, 842))
        rows = []
        for (shape, px), design, (w, h) in itertools.product(
                (("wide", "120x40"), ("square", "60x60"), ("tall", "40x100")), ("corvane", "adobe"),
                ((75, 56), (111, 43), (30, 30))):
            with self.subTest(image=shape, design=design, box=(w, h)):
                png = self.work / f"{shape}.png"
                run("convert", "-size", px, "xc:#1f4e9a", f"PNG24:{png}")

                def at(bw, bh):
                    return meta("image_dsc", [{"page": 1, "x_percent": 0.1, "y_percent": 0.1, "width": bw,
                                               "height": bh}], appearance_style=design,
                                image_base64=base64.b64encode(png.read_bytes()).decode(), **details)
                answer = call("/sign", pdf=a4, meta=at(w, h))
                self.assertEqual(answer.status, 422, answer.text)
                fit_w, fit_h = named_size(answer.text)
                out = self.sign(a4, at(fit_w, fit_h))
                [line] = run("pdfimages", "-list", out).stdout.splitlines()[2:]
                cols = line.split()
                drawn = [int(cols[3]) * 72 / int(cols[12]), int(cols[4]) * 72 / int(cols[13])]
                rows.append(f"{shape:6} {design:8} {w} × {h}: size named {fit_w} × {fit_h}, image drawn "
                            f"{drawn[0]:.1f} × {drawn[1]:.1f} pt")
                self.assertGreaterEqual(min(drawn), 23.8, rows[-1])
                self.assertEqual(name_faults(box_text(out, 59.5, 84.2, fit_w, fit_h), "Alice Example"), "")
        print("", *rows, sep="\n", file=sys.stderr)


def named_size(refusal):
    """The size a refusal of a too-small box names, as (width, height) points, or None."""
    m = re.search(r"make it at least (\d+) \u00d7 (\d+) pt$", refusal)
    return (int(m[1]), int(m[2])) if m else None


def box_text(pdf, x, y, w, h):
    """What pdftotext -raw reads inside a box (points from the page's top-left, a point round it for
    the glyphs' sides), its lines joined: a break after a hyphen joins without a space."""
    text = run("pdftotext", "-raw", "-x", int(x) - 1, "-y", int(y) - 1, "-W", int(w) + 3, "-H", int(h) + 3,
               pdf, "-").stdout
    return re.sub(r"(?<=[-\u2010]) ", "", " ".join(logical(line) for line in text.splitlines()))


def logical(line):
    """A line as it reads: pdftotext gives right-to-left words in the order they stand on the page
    (each between embedding marks), so each run of them is turned round."""
    out, run_ = [], []
    for word in line.replace("\u202b", "").replace("\u202c", "").split():
        if re.search("[\u0590-\u08ff]", word):
            run_.append(word)
        else:
            out += run_[::-1] + [word]
            run_ = []
    return " ".join(out + run_[::-1])


def name_faults(text, name):
    """How the text shows a name drawn in it: "" when every drawing is whole, else "missing", "cut" or
    "broken". A drawing cut or broken inside a word leaves its start or its end without the rest."""
    whole = text.count(name)
    if not whole:
        return "missing"
    if "\u2026" in text:
        return "cut"
    if text.count(name[:4]) != whole or text.count(name[-4:]) != whole:
        return "broken"
    return ""


class StampNameTest(unittest.TestCase):
    """The signer's name whole in every box signed, over a table of names and a grid of box sizes in
    both designs: in large type it shrinks or breaks between words or after a hyphen, never inside a
    word; a box where it cannot show whole is refused, naming a size that shows it."""
    # Token label and the name its certificate gives.
    NAMES = [("alice", "Alice Example"), ("Hyphen", "Hohenberg-Wittelsbach-Liechtenstein"),
             ("Eight", "Anna Maria Sophie Luise Charlotte Friederike Wilhelmine Example"),
             ("Arabic", "عمر بن عبد العزيز الهاشمي"), ("Devanagari", "श्रीनिवास रामानुजन अयंगार")]
    WIDTHS, HEIGHTS = (40, 80, 90, 140, 230, 320), (20, 40, 60, 116, 180)

    @classmethod
    def setUpClass(cls):
        for label, name in cls.NAMES[1:]:
            add_token(label, name)

    @classmethod
    def tearDownClass(cls):
        for label, _ in cls.NAMES[1:]:
            run("softhsm2-util", "--delete-token", "--token", label, env=FIX.env)

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(dir=FIX.dir))
        self.a4 = self.work / "a4.pdf"
        self.a4.write_bytes(blank_pdf(595, 842))

    def signed_in(self, cases):
        """Each (token label, design, width, height) signed in a box of that size, three at a time:
        its status and the refusal's text, or the text pdftotext reads in the box."""
        def one(n, case):
            label, design, w, h = case
            m = meta("dsc", [{"page": 1, "x_percent": 0.1, "y_percent": 0.1, "width": w, "height": h,
                              "cert_alias": label}], appearance_style=design)
            out = self.work / f"{n}.pdf"
            status, text = curl_sign(FIX.port, self.a4, m, out)
            return status, box_text(out, 59.5, 84.2, w, h) if status == 200 else text
        with ThreadPoolExecutor(3) as pool:
            return list(pool.map(one, range(len(cases)), cases))

    def test_the_signers_name_shows_whole_in_every_box_signed(self):
        cases = list(itertools.product(self.NAMES, ("corvane", "adobe"), self.WIDTHS, self.HEIGHTS))
        answers = self.signed_in([(label, design, w, h) for (label, _), design, w, h in cases])
        tally_ = Counter()
        named, faults = {}, []
        for ((label, name), design, w, h), (status, text) in zip(cases, answers):
            if status == 422 and named_size(text):
                tally_[name, design, "refused"] += 1
                named.setdefault((label, name, design, *named_size(text)), (w, h))
                continue
            self.assertEqual(status, 200, (name, design, w, h, text))
            tally_[name, design, "signed"] += 1
            fault = name_faults(text, name)
            if fault:
                tally_[name, design, fault] += 1
                faults.append((name, design, (w, h), fault, text))
        # Each size named shows the name whole.
        sizes = list(named)
        for (label, name, design, w, h), (status, text) in zip(sizes, self.signed_in(
                [(label, design, w, h) for label, _, design, w, h in sizes])):
            fault = f"answers {status}" if status != 200 else name_faults(text, name)
            if fault:
                faults.append((name, design, named[label, name, design, w, h], f"size named {w} × {h}: {fault}", text))
        print("", *(f"{name[:24]:24} {design:8} signed {tally_[name, design, 'signed']:3}, name broken "
                    f"{tally_[name, design, 'broken']:3}, cut {tally_[name, design, 'cut']:3}, missing "
                    f"{tally_[name, design, 'missing']:3}; refused {tally_[name, design, 'refused']:3}"
                    for (_, name), design in itertools.product(self.NAMES, ("corvane", "adobe"))),
              *map(str, faults), sep="\n", file=sys.stderr)
        self.assertEqual(faults, [])


class StampGridTest(unittest.TestCase):
    """One rule for a box, over names of several scripts × both designs × a grid of boxes, without a
    signature image and with one of three shapes: every box signed shows the name whole (broken only
    at its spaces or after a hyphen) and the image at least 24 pt on its shorter side; every box
    refused names a size that signs, and so does every box at least as large on both sides."""
    WORD = "Sternwartenbeobachtungsprotokollarchivierer"  # 43 letters, one word
    NAMES = [("alice", "Alice Example"), ("Grid Han", "爱新觉罗溥仪"), ("Grid Word", "Anna " + WORD),
             ("Grid Cyrillic", "Константин Александрович Римский-Корсаков")]
    IMAGES = [("none", None), ("wide", "120x40"), ("square", "60x60"), ("tall", "40x100")]
    WIDTHS, HEIGHTS = (40, 70, 110, 170, 260), (25, 40, 60, 100, 160)

    @classmethod
    def setUpClass(cls):
        for label, name in cls.NAMES[1:]:
            add_token(label, name)

    @classmethod
    def tearDownClass(cls):
        for label, _ in cls.NAMES[1:]:
            run("softhsm2-util", "--delete-token", "--token", label, env=FIX.env)

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(dir=FIX.dir))
        self.a4 = self.work / "a4.pdf"
        self.a4.write_bytes(blank_pdf(595, 842))
        self.images = {"none": ""}
        for shape, px in self.IMAGES[1:]:
            png = self.work / f"{shape}.png"
            run("convert", "-size", px, "xc:#1f4e9a", f"PNG24:{png}")
            self.images[shape] = base64.b64encode(png.read_bytes()).decode()

    def signed(self, cases):
        """Each (token label, name, design, image shape, width, height) signed in one box, three at a
        time: ("signed", faults) with what pdftotext and pdfimages find wrong, or ("refused", the
        size named or None)."""
        def one(n, case):
            label, name, design, shape, w, h = case
            m = meta("image_dsc" if shape != "none" else "dsc",
                     [{"page": 1, "x_percent": 0.1, "y_percent": 0.1, "width": w, "height": h, "cert_alias": label}],
                     appearance_style=design, image_base64=self.images[shape])
            out = self.work / f"{n}.pdf"
            status, text = curl_sign(FIX.port, self.a4, m, out)
            if status == 422:
                return "refused", named_size(text)
            self.assertEqual(status, 200, (case, text))
            faults = []
            fault = name_faults(box_text(out, 59.5, 84.2, w, h), name)
            if fault:
                faults.append(f"name {fault}")
            if shape != "none":
                [line] = run("pdfimages", "-list", out).stdout.splitlines()[2:]
                cols = line.split()
                drawn = min(int(cols[3]) * 72 / int(cols[12]), int(cols[4]) * 72 / int(cols[13]))
                if drawn < 23.8:
                    faults.append(f"image {drawn:.1f} pt")
            return "signed", faults
        with ThreadPoolExecutor(3) as pool:
            return list(pool.map(one, range(len(cases)), cases))

    def test_a_box_signs_by_one_rule(self):
        groups = list(itertools.product(self.NAMES, ("corvane", "adobe"), [s for s, _ in self.IMAGES]))
        grid = list(itertools.product(self.WIDTHS, self.HEIGHTS))
        cases = [(label, name, design, shape, w, h) for (label, name), design, shape in groups for w, h in grid]
        answers = dict(zip(cases, self.signed(cases)))
        # The size each refusal names, and the box grown to it (each side the larger of the two).
        again = sorted({(label, name, design, shape, *size)
                        for (label, name, design, shape, w, h), (how, named) in answers.items() if how == "refused"
                        and named for size in (named, (max(w, named[0]), max(h, named[1])))} - set(answers))
        answers.update(zip(again, self.signed(again)))
        faults, rows = [], []
        for (label, name), design, shape in groups:
            counts = Counter()
            for w, h in grid:
                how, what = answers[label, name, design, shape, w, h]
                case = (name, design, shape, (w, h))
                if how == "signed":
                    counts["signed"] += 1
                    counts.update(f.split()[0] for f in what)
                    faults += [(*case, f) for f in what]
                    continue
                counts["refused"] += 1
                smaller = [(a, b) for a, b in grid if a <= w and b <= h and answers[
                    label, name, design, shape, a, b][0] == "signed"]
                if smaller:
                    counts["refused though smaller signs"] += 1
                    faults.append((*case, f"refused though {smaller[0]} signs"))
                if what is None:
                    faults.append((*case, "refused naming no size"))
                    continue
                failing = [(size, *answers[label, name, design, shape, *size])
                           for size in dict.fromkeys((what, (max(w, what[0]), max(h, what[1]))))]
                failing = [f"{size} {how2} {what2 or ''}" for size, how2, what2 in failing if how2 != "signed" or what2]
                if failing:
                    counts["named size fails"] += 1
                    faults.append((*case, f"named {what}: " + "; ".join(failing)))
            rows.append(f"{name[:20]:20} {design:8} {shape:6} " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        print("", *rows, *map(str, faults), sep="\n", file=sys.stderr)
        self.assertEqual(faults, [])


    def test_the_large_name_keeps_a_space_from_the_details(self):
        # "adobe" boxes wide enough for the name in large type beside the details, the name filling
        # its column in some: between its last glyph and the details' first on a line, at least a
        # space of the details' type (0.318 of their size in DejaVu Sans, whose words pdftotext
        # makes 1.164 of the size high).
        rows = []
        for (label, name), w in itertools.product(self.NAMES[::3], range(150, 331, 20)):
            m = meta("dsc", [{"page": 1, "x_percent": 0.1, "y_percent": 0.1, "width": w, "height": 50,
                              "cert_alias": label}], appearance_style="adobe")
            out = self.work / f"gap-{label}-{w}.pdf"
            status, text = curl_sign(FIX.port, self.a4, m, out)
            if status != 200:
                continue
            _, words = stamp_words(self.a4, out)
            # pdftotext's word height is its font's size.
            details_left, size = next((x0, y1 - y0) for x0, y0, _, y1, t in words if t == "Digitally")
            large = [x1 for x0, y0, x1, y1, t in words if x0 < details_left and y1 - y0 > size * 1.05]
            if large:
                rows.append((name[:12], w, round(details_left - max(large), 1), round(size, 1)))
                self.assertGreaterEqual(details_left - max(large), size * 0.318 / 1.164 - 0.05, rows[-1])
        self.assertTrue(rows, "no box showed the name in large type")
        print("", *map(str, rows), sep="\n", file=sys.stderr)


class RefusalTest(unittest.TestCase):
    def tearDown(self):
        FIX.set_pin(PIN)

    def test_refusals(self):
        cases = [  # name, PIN answer, extra curl arguments, meta, status, text, PIN asked
            ("wrong PIN", "0000", [], meta("dsc"), 401, "Wrong PIN", True),
            ("cancelled PIN", "cancel", [], meta("dsc"), 401, "cancelled", True),
            ("web page origin", PIN, ["-H", "Origin: https://example.org"], meta("dsc"), 403, "web pages", False),
            ("page outside", PIN, [], meta("dsc", [box(page=99)]), 422, "page 99", False),
            ("unknown alias", PIN, [], meta("dsc", [box(alias="nobody")]), 422, "nobody", False),
            ("bad image", PIN, [], meta("image_only", image_base64="aGVsbG8="), 422, "image", False),
            ("expired certificate", PIN, [], meta("dsc", [box(alias="Expired")]), 422,
             '"Alice Old" (alias "Expired") has expired: it is valid from 2020-01-01 00:00:00 UTC to 2021-01-01', False),
            ("truncated PDF", PIN, [], meta("dsc"), 422, "damaged or incomplete", False),
            ("login-only certificate", PIN, [], meta("dsc", [box(alias="Authentication")]), 422,
             '"Alice Login" (alias "Authentication") is not meant for signing documents: its extended key usage '
             'allows only client authentication', False),
            ("SVG image", PIN, [], meta("image_dsc", image_base64=SVG), 422, "is an SVG image", False),
            ("image of random bytes", PIN, [], meta("image_dsc", image_base64=base64.b64encode(os.urandom(300)).decode()),
             422, "not a PNG, JPEG, GIF or BMP image", False),
            ("certificate not valid yet", PIN, [], meta("dsc", [box(alias="Future")]), 422,
             '"Alice Later" (alias "Future") is not valid yet', False),
            ("two signers in one signing", PIN, [], meta("dsc", [box(1, alias="alice"), box(2, alias="bob")]), 422,
             "Position 2 names another certificate than position 1; one signing has one signer; choose one signer for "
             "every box", False),
            ("empty certificate name", PIN, [], meta("dsc", [box(1, alias="")]), 422, "Position 1 has no certificate",
             False),
            ("one signer named, one not", PIN, [], meta("dsc", [box(1, alias="bob"), box(2)]), 422,
             "Every position names the same certificate, or none does", False),
        ]
        truncated = FIX.dir / "truncated.pdf"
        truncated.write_bytes(MIME_SPEC.read_bytes()[:100_000])
        for name, pin, args, m, status, text, asked in cases:
            # A certificate named on /sign is refused as on /sign/multi, in the same words.
            for path in ("/sign/multi", "/sign") if "alias" in name or "certificate" in name else ("/sign",):
                with self.subTest(name, path=path):
                    FIX.set_pin(pin)
                    before = FIX.prompts()
                    answer = call(path, *args, pdf=truncated if "truncated" in name else MIME_SPEC, meta=m)
                    self.assertEqual(answer.status, status, answer.text)
                    self.assertIn(text, answer.text)
                    self.assertNotRegex(answer.text, r"/(sign|session|certificates)\b", "the user reads no endpoints")
                    self.assertEqual(FIX.prompts() - before, 1 if asked else 0)
        self.assertNotIn("0000", FIX.err.read_text())
        self.assertNotIn(PIN, FIX.err.read_text())

    def test_a_session_refuses_an_empty_certificate_name_as_sign_does(self):
        before = FIX.prompts()
        answer = call("/session/start", pdf=MIME_SPEC, meta=meta("dsc", [box(1, alias="")]))
        self.assertEqual((answer.status, answer.text), (422, "Position 1 has no certificate"))
        self.assertEqual(FIX.prompts(), before, "refused before the PIN")
        answer = call("/session/start", pdf=MIME_SPEC, meta=meta("dsc"))
        self.assertEqual(answer.status, 200, answer.text)
        token = re.search(rb"X-Session-Token: (\S+)", answer.headers).group(1).decode()
        try:
            answer = call(f"/session/sign?token={token}", pdf=MIME_SPEC, meta=meta("dsc", [box(1, alias="")]))
            self.assertEqual((answer.status, answer.text), (422, "Position 1 has no certificate"))
        finally:
            call(f"/session/end?token={token}", method="POST")

    def test_a_part_too_large_is_named_with_its_limit(self):
        engine = FIX.launch("-Dsigner.max.pdf.mb=1")
        work = Path(tempfile.mkdtemp(dir=FIX.dir))
        try:
            (work / "image.json").write_text(json.dumps(meta("image_only", image_base64="A" * (65 << 20))))
            (work / "small.json").write_text(json.dumps(meta("dsc")))
            filler_pdf(work / "two-mb.pdf", 2)
            cases = [  # name, PDF, description, status, text
                ("PDF", work / "two-mb.pdf", work / "small.json", 413,
                 "The PDF is larger than the signing engine accepts (at most 1 MB)"),
                ("signature image", MIME_SPEC, work / "image.json", 413,
                 "The signature image is larger than the signing engine accepts (at most 48 MB)"),
            ]
            for name, pdf, m, status, text in cases:
                with self.subTest(name):
                    # Chunked: no length to refuse it by before its parts arrive.
                    proc = sign_with_curl(engine.port, pdf, m, work / "answer", "-H", "Transfer-Encoding: chunked")
                    got = proc.communicate(timeout=120)[0]
                    self.assertEqual((int(got), (work / "answer").read_text()), (status, text))
        finally:
            engine.stop()

    def test_the_pin_prompt_breaks_four_long_names_over_lines(self):
        names = ["Maximiliane Hohenberg-Wittelsbach-Liechtenstein", "Anna Maria Sophie Luise Charlotte Friederike",
                 "Bartholomäus Ignatius von und zu Aschenbrenner", "Konstantin Alexandrowitsch Rimski-Korsakow"]
        add_token("Long Names", *names)
        engine = FIX.launch()  # sees the new token
        try:
            calls = FIX.calls.read_text() if FIX.calls.exists() else ""
            m = meta("dsc", [box(n + 1, 0.05, 0.05, 0.6, 0.25, alias=f"Long Names {n}") for n in range(4)])
            answer = call("/sign/multi", pdf=MIME_SPEC, meta=m, port=engine.port)
            self.assertEqual(answer.status, 200, answer.text)
            asked = FIX.calls.read_text()[len(calls):]
            text = asked.split("--text=", 1)[1].split(" --timeout=", 1)[0]
            lines = text.split("\n")
            # 60 characters: some 600 px in the desktop's usual fonts, within a 1,000 px screen.
            self.assertLessEqual(max(map(len, lines)), 60, lines)
            self.assertEqual(" ".join(lines[1:]), "to sign as " + ", ".join(names[:3]) + " and " + names[3] + ":")
        finally:
            engine.stop()
            run("softhsm2-util", "--delete-token", "--token", "Long Names", env=FIX.env)

    def test_certificates_are_the_signers_each_marked_whether_it_can_sign(self):
        prompts = FIX.prompts()
        answer = call("/certificates")
        self.assertEqual(answer.status, 200)
        certs = json.loads(answer.body)["certificates"]
        self.assertEqual([(c["alias"], c["cn"], c["can_sign"], c["why_not"]) for c in certs], [
            ("Authentication", "Alice Login", False, "login only"),
            ("Code", "Alice Builds", False, "not meant for signing"),
            ("Expired", "Alice Old", False, "expired 2021-01-01"),
            ("Future", "Alice Later", False, "not valid before 2099-01-01"),
            ("alice", "Alice Example", True, ""), ("bob", "Bob Müller", True, "")])
        iso = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
        self.assertTrue(all(c["issuer"].endswith("CN=Test Signing CA") and iso.fullmatch(c["valid_from"])
                            and iso.fullmatch(c["valid_to"]) for c in certs), certs)
        self.assertEqual(certs[2]["valid_from"], "2020-01-01T00:00:00Z")
        self.assertEqual(FIX.prompts(), prompts, "listing asks for no PIN")
        # Marked ones are still refused when chosen, before the PIN.
        for alias in ("Code", "Future"):
            with self.subTest(alias):
                answer = call("/sign/multi", pdf=MIME_SPEC, meta=meta("dsc", [box(alias=alias)]))
                self.assertEqual(answer.status, 422, answer.text)
                self.assertEqual(FIX.prompts(), prompts)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    stat_line = Path(f"/proc/{pid}/stat").read_text() if Path(f"/proc/{pid}/stat").exists() else ""
    return bool(stat_line) and stat_line.rsplit(")", 1)[1].split()[0] != "Z"


def wait_until(check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return check()


def closed_by_peer(sock, seconds):
    """True once the other side has closed the connection (within the bound), after what it sent."""
    sock.settimeout(seconds)
    try:
        while sock.recv(4096):
            pass
        return True
    except (ConnectionError, ssl.SSLError, OSError) as e:
        return not isinstance(e, socket.timeout)


def insecure_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def deep_pdf(depth):
    """A PDF whose catalog holds arrays nested `depth` deep."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R /Deep " + b"[" * depth + b"]" * depth + b" >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"]
    out, offsets = b"%PDF-1.4\n", []
    for n, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    xref = len(out)
    out += b"xref\n0 4\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return out + b"trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref


def bogus_bmp(width, height):
    """66 bytes: the headers of a 16-bit BMP with colour masks that claims the given size, no pixels."""
    import struct
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 16, 3, 0, 2835, 2835, 0, 0)
    masks = struct.pack("<III", 0xF800, 0x07E0, 0x001F)
    return b"BM" + struct.pack("<IHHI", 66, 0, 0, 54) + info + masks


# Run as another user: opens `count` connections to the port and keeps them, tries a TLS handshake
# on one more, and tells on its standard output how many were closed, how many bytes came and what
# the handshake got.
FOREIGN_CLIENT = r"""
import select, socket, ssl, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held, reset = [], 0
for _ in range(count):
    try:
        held.append(socket.create_connection(("127.0.0.1", port)))
    except ConnectionResetError:  # closed before the connect call returned
        reset += 1
print("holding", flush=True)
sys.stdin.readline()
ctx = ssl.create_default_context()
ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
try:
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20)) as tls:
        handshake = "answered " + tls.version()
except OSError:  # TLS errors too
    handshake = "no answer"
open_ones, got, deadline = set(held), 0, time.monotonic() + 30
while open_ones and time.monotonic() < deadline:
    ready, _, _ = select.select(list(open_ones), [], [], 1)
    for s in ready:
        try:
            got += len(s.recv(4096))
        except OSError:
            pass
        open_ones.discard(s)
print(f"closed {reset + len(held) - len(open_ones)} of {count}, {got} bytes, handshake {handshake}", flush=True)
"""


def as_nobody(*args):
    """A child process of user nobody: Debian's own Python, which that user can run."""
    return subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                             *map(str, args)], cwd="/", stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def filler_pdf(path, megabytes):
    """A one-page PDF that carries `megabytes` of incompressible data, so its signed copy is as large."""
    filler = os.urandom(megabytes << 20)
    objects = [b"<< /Type /Catalog /Pages 2 0 R /Filler 4 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
               b"<< /Length %d >>\nstream\n%s\nendstream" % (len(filler), filler)]
    out, offsets = bytearray(b"%PDF-1.4\n"), []
    for n, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    xref = len(out)
    out += b"xref\n0 5\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref
    Path(path).write_bytes(out)


def sign_request(pdf, m):
    """The bytes of a /sign request with its form, as a client would send them."""
    body = (b"--b\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n" + json.dumps(m).encode()
            + b"\r\n--b\r\nContent-Disposition: form-data; name=\"pdf\"; filename=\"d.pdf\"\r\n"
            b"Content-Type: application/pdf\r\n\r\n" + Path(pdf).read_bytes() + b"\r\n--b--\r\n")
    return (b"POST /sign HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


class ServingTest(unittest.TestCase):
    """The engine among other local users: slow clients, hung dialogs, failures, files, its port."""

    def tearDown(self):
        FIX.set_pin(PIN)

    def test_stalled_clients_hold_up_nobody_and_are_cut_off(self):
        engine = FIX.launch("-Dsigner.request.seconds=15")
        stalled = []
        try:
            for _ in range(8):  # three bytes of a TLS handshake, then nothing
                s = socket.create_connection(("127.0.0.1", engine.port))
                s.sendall(b"\x16\x03\x01")
                stalled.append(s)
            # And one that sends its headers and the start of its body, then stops.
            t = insecure_tls().wrap_socket(socket.create_connection(("127.0.0.1", engine.port)))
            t.sendall(b"POST /sign HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n"
                      b"Content-Type: multipart/form-data; boundary=b\r\n\r\n--b\r\n")
            stalled.append(t)
            answer = call("/certificates", "-m", "60", port=engine.port)
            self.assertEqual(answer.status, 200, "a normal request is served while the stalled ones wait")
            for n, s in enumerate(stalled):
                self.assertTrue(closed_by_peer(s, 40), f"stalled connection {n} is closed at the request limit")
        finally:
            for s in stalled:
                s.close()
            engine.stop()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_other_users_are_closed_unread_and_hold_up_nobody(self):
        engine = FIX.launch()
        child = as_nobody("-c", FOREIGN_CLIENT, engine.port, 600)
        try:
            self.assertEqual(child.stdout.readline().strip(), "holding")
            # The owner is served while another user tries to hold more than the connection limit.
            self.assertEqual(call("/certificates", "-m", "30", port=engine.port).status, 200)
            answer = call("/sign", "-m", "120", pdf=MIME_SPEC, meta=meta("dsc"), port=engine.port)
            self.assertEqual(answer.status, 200, answer.text)
            child.stdin.write("check\n")
            child.stdin.flush()
            self.assertEqual(child.stdout.readline().strip(), "closed 600 of 600, 0 bytes, handshake no answer")
            nobody = pwd.getpwnam("nobody").pw_uid
            refusals = [line for line in engine.err.read_text().splitlines() if "connection" in line]
            self.assertEqual(refusals, [f"quillcore: warning: closed a connection of user {nobody}: "
                                        "the engine serves only its own user"], "logged once for 601 connections")
        finally:
            child.kill()
            child.communicate(timeout=10)
            engine.stop()

    def test_an_answer_not_taken_in_time_ends_its_worker_and_folder(self):
        big = FIX.dir / "filler.pdf"
        filler_pdf(big, 16)
        # The limit also bounds the request's arrival: it is taken from a whole signing of the same
        # request on this machine as it is now, three times over, so that only the answer that is
        # not taken can outlast it.
        measuring = FIX.launch()
        try:
            began = time.monotonic()
            signed = curl_sign(measuring.port, big, meta("dsc"), FIX.dir / "measured.pdf")
            limit = max(8, int(3 * (time.monotonic() - began)) + 1)
        finally:
            measuring.stop()
        self.assertEqual(signed, (200, ""))
        engine = FIX.launch(f"-Dsigner.request.seconds={limit}")
        folders = lambda: list((FIX.dir / "tmp").glob(f"quillcore-engine-{engine.proc.pid}-*/request-*"))
        tls = None
        try:
            raw = socket.socket()
            # A small receive buffer that does not grow: the answer stays in the engine's hands.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            raw.connect(("127.0.0.1", engine.port))
            tls = insecure_tls().wrap_socket(raw)
            tls.sendall(sign_request(big, meta("dsc")))
            tls.settimeout(120 + limit)
            head = b""
            while b"\r\n\r\n" not in head:
                data = tls.recv(4096)
                self.assertTrue(data, f"the connection ended before the answer's head: {head[:200]}")
                head += data
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:200])
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            self.assertGreater(length, 16 << 20)
            self.assertEqual(len(folders()), 1, "the worker holds its folder while it sends")
            # The client reads no more: at the limit the engine gives up, and the folder goes.
            self.assertTrue(wait_until(lambda: not folders(), limit + 30), "the request's folder is removed")
            received = len(head.split(b"\r\n\r\n", 1)[1])
            tls.settimeout(10)
            try:
                while data := tls.recv(1 << 16):
                    received += len(data)
            except socket.timeout:
                self.fail("the connection is still open")
            except (OSError, ssl.SSLError):
                pass
            self.assertLess(received, length, "the answer was cut off")
            self.assertIn(f"did not send its request or take its answer within {limit} s", engine.err.read_text())
            self.assertEqual(call("/certificates", port=engine.port).status, 200)
        finally:
            if tls:
                tls.close()
            engine.stop()

    def test_hung_pin_dialog_is_killed_at_the_limit(self):
        # The limit runs from the request's arrival: three times a whole signing on this machine as
        # it is now, so that the dialog is up well before it.
        began = time.monotonic()
        self.assertEqual(call("/sign", pdf=MIME_SPEC, meta=meta("dsc")).status, 200)
        limit = max(8, int(3 * (time.monotonic() - began)) + 1)
        (FIX.dir / "dialog.pids").unlink(missing_ok=True)
        engine = FIX.launch(f"-Dsigner.limit.seconds={limit}")
        try:
            FIX.set_pin("hang")
            answer = call("/sign", "-m", str(limit + 60), pdf=MIME_SPEC, meta=meta("dsc"), port=engine.port)
            self.assertEqual(answer.status, 408, answer.text)
            self.assertIn("in time", answer.text)
            pids = [int(p) for p in (FIX.dir / "dialog.pids").read_text().split()]
            self.assertTrue(wait_until(lambda: not any(alive(p) for p in pids), 120), "dialog and child are gone")
            FIX.set_pin(PIN)
            self.assertEqual(call("/sign", pdf=MIME_SPEC, meta=meta("dsc"), port=engine.port).status, 200,
                             "the token is free for the next request")
        finally:
            engine.stop()

    def test_client_that_hangs_up_ends_its_pin_dialog(self):
        (FIX.dir / "dialog.pids").unlink(missing_ok=True)
        FIX.set_pin("hang")
        description = FIX.dir / "hang-up.json"
        description.write_text(json.dumps(meta("dsc")))
        client = sign_with_curl(FIX.port, MIME_SPEC, description, FIX.dir / "hang-up.pdf")
        try:
            # The client hangs up once the dialog is up, however long that took.
            pids_file = FIX.dir / "dialog.pids"
            self.assertTrue(wait_until(lambda: pids_file.exists() and len(pids_file.read_text().split()) == 2, 120),
                            "the PIN is asked")
        finally:
            client.kill()
            client.communicate(timeout=30)
        pids = [int(p) for p in (FIX.dir / "dialog.pids").read_text().split()]
        # The request's own limit is minutes away: only the hang-up can have ended the dialog.
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in pids), 120), "the dialog ends with its client")
        FIX.set_pin(PIN)
        self.assertEqual(call("/sign", pdf=MIME_SPEC, meta=meta("dsc")).status, 200)

    def test_an_ending_engine_ends_its_pin_dialog_and_removes_its_folder(self):
        # SIGTERM is what the application's stop sends; the closed input is its end by any other way.
        for way in ("SIGTERM", "input closed"):
            with self.subTest(way):
                (FIX.dir / "dialog.pids").unlink(missing_ok=True)
                FIX.set_pin("hang")
                engine = FIX.launch("-Dsigner.watch.stdin=1", stdin=subprocess.PIPE)
                client = subprocess.Popen(["curl", "-sS", "-k", "--noproxy", "*", "-o", "/dev/null", "-F",
                                           f"pdf=@{MIME_SPEC};type=application/pdf", "--form-string",
                                           f"meta={json.dumps(meta('dsc'))}",
                                           f"https://127.0.0.1:{engine.port}/sign"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    folder = list((FIX.dir / "tmp").glob(f"quillcore-engine-{engine.proc.pid}-*"))
                    self.assertEqual(len(folder), 1)
                    self.assertTrue(wait_until(lambda: (FIX.dir / "dialog.pids").exists(), 120), "the dialog is up")
                    self.assertTrue(list(folder[0].glob("request-*/*")), "the request's files are there")
                    pids = [int(p) for p in (FIX.dir / "dialog.pids").read_text().split()]
                    # The dialog leads a session of its own; the engine names it, so that the
                    # application can end it should the engine be killed before it could.
                    sid = subprocess.run(["ps", "-o", "sid=", "-p", str(pids[0])], capture_output=True,
                                         text=True).stdout.strip()
                    self.assertEqual(sid, str(pids[0]))
                    self.assertIn(f"quillcore-dialog {pids[0]}\n", engine.out.read_text())
                    if way == "SIGTERM":
                        engine.proc.terminate()
                    else:
                        engine.proc.stdin.close()
                    # It ends by itself (the application's grace before SIGKILL is checked in
                    # the window test, where the application logs an engine that overstays it).
                    engine.proc.wait(120)
                    self.assertFalse([p for p in pids if alive(p)], "the dialog and its child are gone")
                    self.assertFalse(folder[0].exists(), "the engine's folder is removed")
                finally:
                    client.kill()
                    client.wait(10)
                    if engine.proc.stdin and not engine.proc.stdin.closed:
                        engine.proc.stdin.close()
                    engine.stop()
        calls = FIX.calls.read_text()
        self.assertIn("--entry --hide-text --title=Token PIN --text=Type the PIN of the token \u201cTest Token\u201d\n"
                      "to sign as Alice Example:", calls, "the names are in the text, not the narrow title")
        self.assertNotIn("--password", calls)

    def test_failures_are_answered_in_one_line_and_the_engine_serves_on(self):
        work = Path(tempfile.mkdtemp(dir=FIX.dir))
        deep = work / "deep.pdf"
        deep.write_bytes(deep_pdf(100_000))
        bmp = base64.b64encode(bogus_bmp(20_000, 20_000)).decode()
        cases = [  # name, pdf, meta
            ("deeply nested PDF", deep, meta("dsc")),
            ("66-byte BMP of 20000 x 20000 pixels", MIME_SPEC, meta("image_only", image_base64=bmp)),
        ]
        for name, pdf, m in cases:
            with self.subTest(name):
                before = FIX.err.read_text()
                answer = call("/sign", pdf=pdf, meta=m)
                self.assertGreaterEqual(answer.status, 400, answer.text)
                self.assertTrue(answer.text.strip(), "the refusal says why")
                self.assertNotIn("Exception", answer.text)
                new = FIX.err.read_text()[len(before):]
                self.assertLessEqual(len(new.splitlines()), 1, new[:2000])
                self.assertNotIn("\tat ", new)
                self.assertEqual(call("/certificates").status, 200, "the engine still serves")
        self.assertEqual(call("/sign", pdf=MIME_SPEC, meta=meta("dsc")).status, 200)

    def test_files_of_a_signing_stay_in_its_private_folder(self):
        FIX.set_pin("look:" + PIN)
        answer = call("/sign", pdf=MIME_SPEC, meta=meta("dsc"))
        self.assertEqual(answer.status, 200, answer.text)
        listing = [line.split(" ", 2) for line in (FIX.dir / "tmp-listing").read_text().splitlines()]
        self.assertTrue(listing)
        for mode, kind, path in listing:
            parts = path.split("/")
            self.assertTrue(parts[0].startswith("quillcore-engine-"), f"{path} lies outside the engine's folder")
            if kind == "d":
                self.assertEqual(mode, "700", path)
            else:
                self.assertTrue(parts[1] == ".lock" or parts[1].startswith("request-"), path)
        scratch = [p for _, kind, p in listing if kind == "f" and "/request-" in "/" + p and "PDFBox" in p]
        self.assertTrue(scratch, "the library's scratch files are in the request's folder")
        tmp = FIX.dir / "tmp"
        self.assertTrue(wait_until(lambda: not list(tmp.glob("quillcore-engine-*/request-*")), 120),
                        "the request's folder goes when the request ends")

    def test_a_starting_engine_removes_what_killed_ones_left(self):
        tmp = FIX.dir / "tmp"
        killed = FIX.launch()
        os.kill(killed.proc.pid, signal.SIGKILL)
        killed.proc.wait(10)
        left = list(tmp.glob(f"quillcore-engine-{killed.proc.pid}-*"))
        self.assertEqual(len(left), 1)
        (left[0] / "request-x").mkdir(mode=0o700)
        (left[0] / "request-x" / "PDFBox1.tmp").write_text("document text")
        other = tmp / "quillcore-other"
        other.mkdir()
        ours_running = list(tmp.glob(f"quillcore-engine-{FIX.engine.proc.pid}-*"))
        fresh = FIX.launch()
        try:
            self.assertFalse(left[0].exists(), "the killed engine's folder is removed")
            self.assertTrue(other.exists(), "what is not an engine's folder stays")
            self.assertTrue(ours_running and all(p.exists() for p in ours_running), "a running engine keeps its own")
        finally:
            fresh.stop()
            other.rmdir()

    def test_an_engine_missing_a_library_says_which_before_its_key(self):
        modules = "java.base,java.desktop,java.logging,java.naming,java.sql,java.xml,jdk.crypto.ec,jdk.httpserver"
        cases = [  # what is left out, java's options, what the line names
            ("bcprov.jar", [], "org.bouncycastle.asn1.ASN1Encodable (bcprov.jar)"),
            ("pdfbox2.jar", [], "org.apache.pdfbox.pdmodel.PDDocument (pdfbox2.jar)"),
            ("the token module", ["--limit-modules", modules], "sun.security.pkcs11.SunPKCS11 (module jdk.crypto.cryptoki"),
        ]
        for left_out, options, named in cases:
            with self.subTest(left_out):
                # The jar with its lib/ beside it, as installed, less what this case leaves out.
                copy = Path(tempfile.mkdtemp(dir=FIX.dir))
                (copy / "lib").mkdir()
                shutil.copy(JAR, copy / "quillcore.jar")
                for lib in (JAR.parent / "lib").iterdir():
                    if lib.name != left_out:
                        (copy / "lib" / lib.name).symlink_to(lib.resolve())
                started = subprocess.run([JAVA, *options, "-Dsigner.port=0", f"-Djava.io.tmpdir={FIX.dir / 'tmp'}",
                                          "-jar", copy / "quillcore.jar"], cwd=copy, env=FIX.env,
                                         capture_output=True, text=True, timeout=60)
                self.assertNotEqual(started.returncode, 0)
                self.assertNotIn("quillcore-key", started.stdout)
                lines = [line for line in started.stderr.splitlines() if line.startswith("quillcore")]
                self.assertEqual(len(lines), 1, started.stderr)
                self.assertRegex(lines[0], r"^quillcore: missing librar(y|ies): ")
                self.assertIn(named, lines[0])

    def test_threads_and_descriptors_end_with_a_crowd(self):
        engine = FIX.launch()
        pid = engine.proc.pid

        def counts():
            status = Path(f"/proc/{pid}/status").read_text()
            return int(re.search(r"^Threads:\s+(\d+)", status, re.M)[1]), len(os.listdir(f"/proc/{pid}/fd"))

        def workers():
            names = []
            for task in Path(f"/proc/{pid}/task").iterdir():
                try:
                    names.append((task / "comm").read_text().strip())
                except OSError:
                    pass  # ended meanwhile
            return names.count("engine-request")

        crowd = []
        try:
            self.assertEqual(call("/certificates", port=engine.port).status, 200)
            self.assertTrue(wait_until(lambda: workers() == 0, 120), "the request's worker ends")
            idle_threads, idle_fds = counts()
            for _ in range(200):  # three bytes of a TLS handshake, then nothing
                s = socket.create_connection(("127.0.0.1", engine.port))
                s.sendall(b"\x16\x03\x01")
                crowd.append(s)
            self.assertTrue(wait_until(lambda: workers() >= 200, 120), f"a worker for each: {workers()}")
            for s in crowd:
                s.close()
            # A few threads of the runtime's own may come and go (compilers, the collector's).
            back = wait_until(lambda: workers() == 0 and counts()[0] <= idle_threads + 4
                              and counts()[1] <= idle_fds + 2, 30)
            self.assertTrue(back, f"idle {idle_threads} threads, {idle_fds} descriptors; now {counts()}")
            self.assertEqual(call("/certificates", port=engine.port).status, 200)
        finally:
            for s in crowd:
                s.close()
            engine.stop()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the engine a small disk of its own")
    def test_signings_waiting_for_their_turn_keep_within_half_the_free_disk(self):
        small = FIX.dir / "small-disk"
        small.mkdir(exist_ok=True)
        # A 64 MB disk for the engine's work folder, in a mount namespace of its own.
        engine = FIX.launch(f"-Djava.io.tmpdir={small}", wrap=(
            "unshare", "-m", "sh", "-c", f'mount -t tmpfs -o size=64m,mode=0700 tmpfs {small} && exec "$@"', "sh"))
        doc, large = FIX.dir / "twelve-mb.pdf", FIX.dir / "forty-mb.pdf"
        filler_pdf(doc, 12)
        filler_pdf(large, 40)
        head = (b"POST /sign HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n")
        held = []
        try:
            # Alone and larger than half the disk: refused before its body is sent.
            answer = call("/sign", pdf=large, meta=meta("dsc"), port=engine.port)
            self.assertEqual((answer.status, answer.text), (507, "There is not enough free disk space for the signing "
                                                                 "engine to take this request"))
            # An upload of 12 MB that stalls once told to send: with its signed copy and scratch, a
            # second does not fit beside it.
            for _ in range(1):
                t = insecure_tls().wrap_socket(socket.create_connection(("127.0.0.1", engine.port), timeout=30))
                t.sendall(head % (doc.stat().st_size + 1000))
                self.assertTrue(t.recv(100).startswith(b"HTTP/1.1 100 "), "told to send: its room is taken")
                t.sendall(b"--b\r\n")
                held.append(t)
            answer = call("/sign", pdf=doc, meta=meta("dsc"), port=engine.port)
            self.assertEqual((answer.status, answer.text), (503, "The signing engine is busy: not enough disk space "
                                                                 "for this request; try again"))
            # A body of unknown length is refused once it outgrows the room.
            answer = call("/sign", "-H", "Transfer-Encoding: chunked", pdf=doc, meta=meta("dsc"), port=engine.port)
            self.assertEqual(answer.status, 503, answer.text)
            for t in held:
                t.close()
            # Once they have gone, the same request signs.
            statuses = []

            def tried():
                statuses.append(call("/sign", pdf=doc, meta=meta("dsc"), port=engine.port).status)
                return statuses[-1] != 503
            self.assertTrue(wait_until(tried, 120), statuses)
            self.assertEqual(statuses[-1], 200, statuses)
        finally:
            for t in held:
                t.close()
            engine.stop()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the engine a small disk of its own")
    def test_a_small_disk_is_counted_whole_and_stalled_bodies_are_cut(self):
        small = FIX.dir / "small-disk-2"
        small.mkdir(exist_ok=True)
        # A 64 MB disk for the engine's work folder, in a mount namespace of its own; bodies that
        # send nothing for 3 s are cut.
        engine = FIX.launch(f"-Djava.io.tmpdir={small}", "-Dsigner.body.silence.seconds=3", wrap=(
            "unshare", "-m", "sh", "-c", f'mount -t tmpfs -o size=64m,mode=0700 tmpfs {small} && exec "$@"', "sh"))
        doc = FIX.dir / "fourteen-mb.pdf"
        filler_pdf(doc, 14)
        work = Path(tempfile.mkdtemp(dir=FIX.dir))
        plain = {200, 503, 507}
        stalled = []
        try:
            # Two at once: the body, the signed copy and the scratch of both do not fit.
            answers = run_at_once([lambda n=n: curl_sign(engine.port, doc, meta("dsc"), work / f"two-{n}.pdf")
                                   for n in range(2)])
            print(f"\ntwo 14 MB signings on a 64 MB disk: {answers}", file=sys.stderr)
            self.assertLessEqual({status for status, _ in answers}, plain, answers)
            self.assertIn(200, [status for status, _ in answers], answers)
            for status, text in answers:
                if status != 200:
                    self.assertIn("disk space", text)
            self.assertNotIn("No space left", engine.err.read_text())
            # Six chunked bodies that send 5 bytes and stop hold up a signing no longer than their silence.
            head = (b"POST /sign HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                    b"Content-Type: multipart/form-data; boundary=b\r\n\r\n5\r\n--b\r\n\r\n")
            for _ in range(6):
                t = insecure_tls().wrap_socket(socket.create_connection(("127.0.0.1", engine.port), timeout=60))
                t.sendall(head)
                stalled.append(t)
            began, statuses = time.monotonic(), []

            def tried():
                statuses.append(curl_sign(engine.port, doc, meta("dsc"), work / "beside.pdf"))
                return statuses[-1][0] != 503
            wait_until(tried, 120)
            took = time.monotonic() - began
            print(f"a 14 MB signing beside six stalled bodies: {statuses} after {took:.1f} s", file=sys.stderr)
            self.assertEqual(statuses[-1][0], 200, statuses)
            self.assertLess(took, 3 + 30, "held up no longer than the silence limit, and its own signing")
            [(_, valid, trusted)] = signatures(work / "beside.pdf")
            self.assertTrue(valid and trusted)
            # Each stalled body is answered and closed at its silence limit.
            for t in stalled:
                answer = b""
                try:
                    while data := t.recv(4096):
                        answer += data
                except (OSError, ssl.SSLError):
                    pass
                self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:100])
        finally:
            for t in stalled:
                t.close()
            engine.stop()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the engine a small disk of its own")
    def test_a_disk_filled_at_any_step_is_told_as_full(self):
        # Another program fills the engine's 64 MB work disk as the document's last bytes arrive,
        # leaving room for them only: reading the PDF (the library's scratch copy of its 12 MB
        # stream) or embedding a stamp image (its scratch) meets the full disk; or it fills the disk
        # while the PIN is typed, and writing the signed file meets it. Each is told as a full disk,
        # and the engine signs once the disk is freed.
        small = FIX.dir / "small-disk-3"
        small.mkdir(exist_ok=True)
        engine = FIX.launch(f"-Djava.io.tmpdir={small}", wrap=(
            "unshare", "-m", "sh", "-c", f'mount -t tmpfs -o size=64m,mode=0700 tmpfs {small} && exec "$@"', "sh"))
        # The engine's disk as the test sees it: through the engine's own view of the file system.
        disk = Path(f"/proc/{engine.proc.pid}/root") / str(small).lstrip("/")
        doc, work = FIX.dir / "twelve-mb.pdf", Path(tempfile.mkdtemp(dir=FIX.dir))
        filler_pdf(doc, 12)
        # An image of noise: its embedding writes megabytes to the library's scratch file.
        noise = base64.b64encode(noise_png(work / "noise.png", 1000)).decode()
        full = "There is not enough free disk space for the signing engine to take this request"

        def fill(leave):
            """Fills the disk but for `leave` bytes (to its last byte for 0)."""
            free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
            left, block = free - leave, b"\0" * (1 << 20)
            try:
                with open(disk / "filler", "wb") as f:
                    while left > 0:
                        left -= f.write(block[:min(len(block), left)])
            except OSError:
                pass

        def while_arriving(pdf, m, tail):
            request = sign_request(pdf, m)
            pdf_sent = len(request) - tail - request.index(b"%PDF-")
            t = insecure_tls().wrap_socket(socket.create_connection(("127.0.0.1", engine.port), timeout=60))
            try:
                t.sendall(request[:-tail])
                # Once the engine has written what was sent, the disk keeps room for the rest of the
                # body and a little more.
                written = lambda: sum(f.stat().st_size for f in disk.rglob("input.pdf"))
                self.assertTrue(wait_until(lambda: written() >= pdf_sent - (64 << 10), 120), written())
                fill(tail + (1 << 20))
                t.sendall(request[-tail:])
                answer = b""
                while data := t.recv(65536):
                    answer += data
            finally:
                t.close()
            head, _, body = answer.partition(b"\r\n\r\n")
            return int(head.split()[1]), body.decode()

        def while_the_pin_is_typed(m):
            def filled():
                self.assertTrue(wait_until(lambda: (FIX.dir / "dialog.waiting").exists(), 120), "the PIN is asked")
                fill(0)
                (FIX.dir / "dialog.release").write_text(PIN)
            FIX.set_pin("wait")
            try:
                [answer, _] = run_at_once([lambda: curl_sign(engine.port, doc, m, work / "signed.pdf"), filled])
            finally:
                FIX.set_pin(PIN)
                for name in ("dialog.waiting", "dialog.release"):
                    (FIX.dir / name).unlink(missing_ok=True)
            return answer
        steps = [("reading the PDF", lambda: while_arriving(doc, meta("dsc"), 256 << 10)),
                 ("embedding the stamp image",
                  lambda: while_arriving(TASN1_MANUAL, meta("image_only", image_base64=noise), 64 << 10)),
                 ("writing the signed file", lambda: while_the_pin_is_typed(meta("dsc")))]
        try:
            for step, answered in steps:
                with self.subTest(step):
                    try:
                        status, text = answered()
                    finally:
                        (disk / "filler").unlink(missing_ok=True)
                    print(f"\na full disk while {step}: {status} {text}", file=sys.stderr)
                    self.assertEqual((status, text), (507, full))
                    self.assertEqual(curl_sign(engine.port, doc, meta("dsc"), work / "freed.pdf"), (200, ""),
                                     "signed once the disk is freed")
            self.assertIn("No space left on device", engine.err.read_text(), "the disk did run out")
            # A document refused on its own while the disk is nearly full is told as what it is.
            cut = work / "cut.pdf"
            cut.write_bytes(doc.read_bytes()[:64 << 10])
            fill(512 << 10)
            try:
                status, text = curl_sign(engine.port, cut, meta("dsc"), work / "cut-signed.pdf")
            finally:
                (disk / "filler").unlink(missing_ok=True)
            self.assertEqual((status, text.startswith("The PDF is damaged or incomplete")), (422, True), text)
        finally:
            engine.stop()

    def test_port_is_bound_again_at_once_and_a_taken_port_is_told(self):
        port = free_port()
        first = FIX.launch(port=port)
        idle = socket.create_connection(("127.0.0.1", port))  # open across the restart
        # A request the engine answers and closes first: its side waits in TIME_WAIT.
        closing = insecure_tls().wrap_socket(socket.create_connection(("127.0.0.1", port)))
        closing.sendall(b"GET /certificates HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        self.assertTrue(closed_by_peer(closing, 30))
        first.stop()
        second = FIX.launch(port=port)
        try:
            self.assertEqual(call("/certificates", port=port).status, 200)
            third = subprocess.run([JAVA, f"-Dsigner.port={port}", f"-Djava.io.tmpdir={FIX.dir / 'tmp'}", "-jar",
                                    JAR], cwd=JAR.parent, env=FIX.env, capture_output=True, timeout=60)
            self.assertEqual(third.returncode, 98)
            self.assertNotIn(b"quillcore-key", third.stdout)
            self.assertIn(f"port {port} is in use by another program".encode(), third.stderr)
        finally:
            idle.close()
            closing.close()
            second.stop()


def small_pdf(objects, broken=()):
    """A PDF of the given objects (number: body) with a cross-reference stream; the objects numbered in
    `broken` are declared in an object stream whose data is garbage."""
    objects = dict(objects)
    if broken:
        objects[90] = b"<< /Type /ObjStm /N %d /First 8 /Filter /FlateDecode /Length 82 >>\nstream\nx\x9c%s\nendstream" \
                      % (len(broken), b"\xff\x00" * 40)
    out, offsets = b"%PDF-1.5\n", {}
    for n in sorted(objects):
        offsets[n] = len(out)
        out += b"%d 0 obj\n%s\nendobj\n" % (n, objects[n])
    size = max([*objects, *broken]) + 2
    offsets[size - 1] = len(out)
    rows = b"".join(b"\x01" + offsets[n].to_bytes(4, "big") + b"\x00\x00" if n in offsets else
                    b"\x02" + (90).to_bytes(4, "big") + broken.index(n).to_bytes(2, "big") if n in broken else
                    b"\x00" * 5 + b"\xff\xff" for n in range(size))
    out += (b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Length %d >>\nstream\n"
            % (size - 1, size, len(rows)) + rows + b"\nendstream\nendobj\n")
    return out + b"startxref\n%d\n%%%%EOF\n" % offsets[size - 1]


def blank_pdf(width, height):
    """One empty page of the given size in points."""
    return small_pdf({1: b"<< /Type /Catalog /Pages 2 0 R >>", 2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %g %g] >>" % (width, height)})


def words(pdf, first=1):
    return len(run("pdftotext", "-f", first, pdf, "-").stdout.split())


class HardDocumentTest(unittest.TestCase):
    """Documents that readers show whole but that are hard to update soundly, certified ones, boxes
    past the page and hostile page trees: each is signed so that outside tools read it whole and
    valid, or refused before the PIN with a clear text."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(dir=FIX.dir))

    def certified(self, p):
        """The MIME spec certified by its author with DocMDP permissions P, made with PDFBox."""
        out = self.work / f"certified-p{p}.pdf"
        run(JAVA, "-cp", f"{os.environ['CERTIFY_JAR']}:{JAR.parent / 'lib'}/*", "Certify", MIME_SPEC, out, p,
            "Carol Author")
        return out

    def test_hard_documents(self):
        spec = MIME_SPEC.read_bytes()
        page = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"
        catalog = b"<< /Type /Catalog /Pages 2 0 R >>"
        hostile = {
            "kids cycle": small_pdf({1: catalog, 2: b"<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                                     4: b"<< /Type /Pages /Parent 2 0 R /Kids [2 0 R 3 0 R] /Count 1 >>",
                                     3: b"<< /Type /Page /Parent 4 0 R /MediaBox [0 0 595 842] >>"}),
            "page among its own kids": small_pdf({1: catalog, 2: b"<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>",
                                                  3: page}),
            "page its own parent": small_pdf({1: catalog, 2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                              3: b"<< /Type /Page /Parent 3 0 R /MediaBox [0 0 595 842] >>"}),
            "no pages": small_pdf({1: b"<< /Type /Catalog >>", 3: page}),
            "page count too high": small_pdf({1: catalog, 2: b"<< /Type /Pages /Kids [3 0 R] /Count 3 >>", 3: page}),
            "broken object stream": small_pdf({1: catalog}, broken=(2, 3)),
            "form without fields": small_pdf({1: b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /DA (/Helv 0 Tf 0 g) >> >>",
                                              2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>", 3: page}),
        }
        docs = {name: self.work / f"{name}.pdf" for name in hostile}
        for name, data in hostile.items():
            docs[name].write_bytes(data)
        for name, tail in [("1100 NULs", b"\0" * 1100), ("2048 NULs", b"\0" * 2048), ("65536 NULs", b"\0" * 65536),
                           ("4096 spaces", b" " * 4096), ("an HTML line", b"<p>Scanned by the mail gateway</p>\r\n")]:
            docs[name] = self.work / f"{name}.pdf"
            docs[name].write_bytes(spec + tail)
        for p in (1, 2, 3):
            docs[f"P {p}"] = self.certified(p)
        docs["P 2, 65536 NULs"] = self.work / "certified-nuls.pdf"
        docs["P 2, 65536 NULs"].write_bytes(docs["P 2"].read_bytes() + b"\0" * 65536)
        image = red_png(self.work / "stamp.png")
        two = [box(1, 0.1, 0.1), box(2, 0.5, 0.5)]
        certified_by = "This document is certified by Carol Author and allows "
        # Signed: poppler and qpdf read the whole document, its earlier signatures and ours valid (None: an
        # image alone). Refused: before the PIN, in one line.
        cases = [  # name, document, meta, signatures before ours, or (status, text) of a refusal
            ("no bytes after the end", MIME_SPEC, meta("dsc"), []),
            ("1100 NULs", None, meta("dsc"), []),
            ("2048 NULs", None, meta("dsc"), []),
            ("65536 NULs", None, meta("image_dsc", image_base64=image), []),
            ("4096 spaces", None, meta("dsc"), []),
            ("an HTML line", None, meta("image_only", image_base64=image), None),
            ("P 1", None, meta("dsc"), (422, certified_by + "no changes")),
            ("P 1", None, meta("image_only", image_base64=image), (422, certified_by + "no changes")),
            ("P 2", None, meta("image_dsc", image_base64=image), [("Carol Author", True, False)]),
            ("P 2", None, meta("image_only", image_base64=image), (422, certified_by + "no image stamps")),
            ("P 2, 65536 NULs", None, meta("dsc"), [("Carol Author", True, False)]),
            ("P 2", None, meta("dsc", two), (422, certified_by + "signature fields only")),
            ("P 3", None, meta("dsc", two), [("Carol Author", True, False)]),
            ("P 3", None, meta("image_only", image_base64=image), (422, certified_by + "no image stamps")),
            ("page its own parent", None, meta("dsc"), []),
            ("form without fields", None, meta("dsc"), []),
            ("kids cycle", None, meta("dsc"), (422, "The PDF is damaged: its page tree loops back on itself")),
            ("page among its own kids", None, meta("image_only", image_base64=image),
             (422, "The PDF is damaged: its page tree loops back on itself")),
            ("no pages", None, meta("dsc"), (422, "The file is not a readable PDF")),
            ("page count too high", None, meta("dsc", [box(page=3)]),
             (422, "The PDF is damaged: its page count does not match its pages")),
            ("broken object stream", None, meta("dsc"), (422, "The file is not a readable PDF")),
        ]
        for name, pdf, m, expected in cases:
            pdf = pdf or docs[name]
            with self.subTest(name, mode=m["mode"], boxes=len(m["positions"])):
                before, log = FIX.prompts(), FIX.err.read_text()
                answer = call("/sign", pdf=pdf, meta=m)
                if isinstance(expected, tuple):
                    self.assertEqual((answer.status, FIX.prompts() - before), (expected[0], 0), answer.text)
                    self.assertIn(expected[1], answer.text)
                    self.assertEqual(len(answer.text.strip().splitlines()), 1)
                    self.assertLessEqual(len(FIX.err.read_text()[len(log):].splitlines()), 1)
                    continue
                self.assertEqual(answer.status, 200, answer.text)
                out = self.work / f"{name}-{m['mode']}.pdf"
                out.write_bytes(answer.body)
                self.assertTrue(qpdf_ok(out), f"qpdf --check fails on {out}")
                if expected is not None:
                    self.assertEqual(signatures(out), expected + [("Alice Example", True, True)])
                    self.assertIn("Total document signed", pdfsig(out).rsplit("Signature #", 1)[1])
                if name not in hostile:  # the whole document, as the MIME spec has it
                    self.assertEqual(run("pdfinfo", out).stdout.split("Pages:")[1].split()[0], "17")
                    after = max(p["page"] for p in m["positions"]) + 1
                    self.assertEqual(words(out, after), words(MIME_SPEC, after))
                    self.assertGreaterEqual(words(out), words(MIME_SPEC))

    def test_box_past_the_page_edge_is_drawn_whole_inside_it(self):
        rotated = self.work / "rotated.pdf"
        run("qpdf", MIME_SPEC, "--rotate=+90:1", rotated)
        cases = [  # document, box (fractions of the page as shown), where it ends up
            (MIME_SPEC, box(1, 0.85, 0.95, w=0.3, h=0.1), (0.7, 0.9, 0.3, 0.1)),
            (MIME_SPEC, box(1, -0.1, -0.05, w=0.3, h=0.1), (0.0, 0.0, 0.3, 0.1)),
            (rotated, box(1, 0.9, 0.5, w=0.3, h=1.6), (0.7, 0.0, 0.3, 1.0)),
        ]
        for pdf, b, (x, y, bw, bh) in cases:
            with self.subTest(pdf=pdf.name, x=b["x_percent"], y=b["y_percent"]):
                answer = call("/sign", pdf=pdf, meta=meta("dsc", [b]))
                self.assertEqual(answer.status, 200, answer.text)
                out = self.work / "edge.pdf"
                out.write_bytes(answer.body)
                w, h, changed = changed_pixels(pdf, out, 1, self.work)
                # The stamp's card fills its box: the changed pixels span the whole box, moved in.
                xs, ys = [p[0] for p in changed], [p[1] for p in changed]
                self.assertAlmostEqual(min(xs), x * w, delta=2)
                self.assertAlmostEqual(max(xs) + 1, (x + bw) * w, delta=2)
                self.assertAlmostEqual(min(ys), y * h, delta=2)
                self.assertAlmostEqual(max(ys) + 1, (y + bh) * h, delta=2)


class ForeignListener:
    """A TLS server with a key of its own, counting the application bytes it receives."""

    def __init__(self):
        d = FIX.dir
        if not (d / "foreign.pem").exists():
            run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", d / "foreign.key", "-out", d / "foreign.pem", "-days", "1", "-subj", "/CN=localhost")
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(d / "foreign.pem", d / "foreign.key")
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.connections = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            try:
                with self.ctx.wrap_socket(conn, server_side=True) as tls:
                    tls.settimeout(10)
                    while data := tls.recv(65536):
                        self.received += len(data)
            except (OSError, ssl.SSLError):
                pass

    def close(self):
        self.sock.close()


# Run as another user: for ~3 s, connects to the engine from 127.0.0.2 to 127.0.0.5 at each client
# port it is given (the owner's) and hangs up at once; and holds connections of its own, from
# 127.0.0.3 at those ports to a listener on the engine's port at 127.0.0.2, that it has hung up
# (their accepting side waits in CLOSE_WAIT). Tells how many connections it made.
HANG_UP_CLIENT = r"""
import socket, sys, time
port, ports = int(sys.argv[1]), [int(p) for p in sys.argv[2:]]
made, held = 0, []
listener = socket.create_server(("127.0.0.2", port))
for p in ports:
    s = socket.socket()
    s.bind(("127.0.0.3", p))
    s.connect(("127.0.0.2", port))
    held.append(listener.accept()[0])
    s.close()
    made += 1
deadline = time.monotonic() + 3
while time.monotonic() < deadline:
    for last in range(2, 6):
        for p in ports:
            s = socket.socket()
            try:
                s.bind((f"127.0.0.{last}", p))
                s.connect(("127.0.0.1", port))
                made += 1
            except OSError:
                pass
            s.close()
print(f"made {made}", flush=True)
"""

# Run as another user: holds as many connected sockets as its descriptors allow (pairs on a listener
# of its own, from many loopback addresses); tells how many, then waits to be told.
SOCKET_HOLDER = r"""
import resource, socket, sys
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
want = hard - 50
server = socket.create_server(("127.0.0.1", 0), backlog=4096)
held = [server]
try:
    for i in range(want // 2):
        c = socket.socket()
        c.bind((f"127.0.{1 + i // 20000}.{2 + i % 200}", 0))
        c.connect(server.getsockname())
        held += [c, server.accept()[0]]
except OSError as e:
    print(f"stopped: {e}", file=sys.stderr)
print(f"holding {len(held)}", flush=True)
sys.stdin.readline()
"""


def owners_client_ports(engine_port):
    """The local ports of this machine's connections to the engine, as the socket table shows them."""
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            f = line.split()
            if int(f[2].split(":")[1], 16) == engine_port and f[3] == "01":
                ports.add(int(f[1].split(":")[1], 16))
    return sorted(ports)


def sign_with_curl(port, pdf, meta_file, out, *args):
    """A signing by curl in the background, its description read from a file: its process."""
    return subprocess.Popen(["curl", "-sS", "-k", "--noproxy", "*", "-o", out, "-w", "%{http_code}", *args,
                             "-F", f"pdf=@{pdf};type=application/pdf", "-F", f"meta=<{meta_file}",
                             f"https://127.0.0.1:{port}/sign"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


@unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
class OtherUserTest(unittest.TestCase):
    """What another local user does to its own or the engine's sockets never reaches the owner."""

    def tearDown(self):
        FIX.set_pin(PIN)
        for name in ("dialog.waiting", "dialog.release"):
            (FIX.dir / name).unlink(missing_ok=True)

    def test_hang_ups_at_the_owners_client_ports_leave_the_signing_alone(self):
        work = Path(tempfile.mkdtemp(dir=FIX.dir))
        (work / "meta.json").write_text(json.dumps(meta("dsc")))
        out = work / "signed.pdf"
        FIX.set_pin("wait")
        proc = sign_with_curl(FIX.port, MIME_SPEC, work / "meta.json", out, "-m", "120")
        try:
            self.assertTrue(wait_until(lambda: (FIX.dir / "dialog.waiting").exists(), 120), "the PIN is asked")
            ports = owners_client_ports(FIX.port)
            self.assertTrue(ports, "the owner's connection is in the socket table")
            child = as_nobody("-c", HANG_UP_CLIENT, FIX.port, *ports)
            made = child.communicate(timeout=60)[0].strip()
            self.assertRegex(made, r"^made [1-9]")
            # The engine's watch has looked at its connections several times meanwhile.
            (FIX.dir / "dialog.release").write_text(PIN)
            status, err = proc.communicate(timeout=120)
            self.assertEqual(status, "200", err)
            self.assertEqual(signatures(out), [("Alice Example", True, True)])
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()

    def test_a_socket_table_of_another_user_slows_no_call(self):
        def certificates_time():
            times = []
            for _ in range(3):
                t0 = time.monotonic()
                self.assertEqual(call("/certificates", "-m", "60").status, 200)
                times.append(time.monotonic() - t0)
            return sorted(times)[1]

        alone = certificates_time()
        # Several processes: one may hold only as many descriptors as its hard limit allows.
        holders, held = [], 0
        try:
            while held < 40_000 and len(holders) < 8:
                holders.append(as_nobody("-c", SOCKET_HOLDER))
                held += int(holders[-1].stdout.readline().split()[1])
            if held < 20_000:
                self.skipTest(f"another user could hold only {held} sockets here")
            crowded = certificates_time()
            self.assertLess(crowded, max(4 * alone, alone + 1.0),
                            f"{held} sockets of another user: {crowded:.2f} s against {alone:.2f} s without")
            # Connections are admitted through the same table: a signing is served too.
            self.assertEqual(call("/sign", "-m", "120", pdf=MIME_SPEC, meta=meta("dsc")).status, 200)
        finally:
            for h in holders:
                h.kill()
                h.communicate(timeout=30)


def chunked(*chunks):
    return b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"


def raw_exchange(port, data, seconds=30):
    """Sends raw request bytes over TLS; the status and the body of the answer (None: no answer)."""
    with insecure_tls().wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=seconds)) as tls:
        tls.sendall(data)
        answer = b""
        try:
            while data := tls.recv(65536):
                answer += data
        except (OSError, ssl.SSLError):
            pass
    if not answer.startswith(b"HTTP/1.1 "):
        return None, answer
    return int(answer[9:12]), answer.split(b"\r\n\r\n", 1)[1].decode("utf-8", "replace")


class HttpTest(unittest.TestCase):
    """The engine's own HTTP layer: strict framing, and an answer for every request."""

    def test_malformed_framing_is_refused_with_400(self):
        form = sign_request(MIME_SPEC, meta("dsc")).split(b"\r\n\r\n", 1)[1]
        head = b"POST /sign HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        te = b"Transfer-Encoding: chunked\r\n"
        cases = [  # name, request, status
            ("good chunked form", head + te + b"\r\n" + chunked(form[:1000], form[1000:]), 200),
            ("chunk size not hex", head + te + b"\r\nzz\r\n" + form[:10] + b"\r\n0\r\n\r\n", 400),
            ("negative chunk size", head + te + b"\r\n-5\r\n" + form[:5] + b"\r\n0\r\n\r\n", 400),
            ("signed chunk size", head + te + b"\r\n+5\r\n" + form[:5] + b"\r\n0\r\n\r\n", 400),
            ("chunk size past 64 bits", head + te + b"\r\n1" + b"0" * 16 + b"\r\n" + form[:5] + b"\r\n", 400),
            ("chunk without its CRLF", head + te + b"\r\n5\r\n" + form[:5] + b"XX0\r\n\r\n", 400),
            ("two Content-Length", head + b"Content-Length: %d\r\nContent-Length: 5\r\n\r\n" % len(form) + form,
             400),
            ("signed Content-Length", head + b"Content-Length: +%d\r\n\r\n" % len(form) + form, 400),
            ("hex Content-Length", head + b"Content-Length: 0x10\r\n\r\n" + form[:16], 400),
            ("Transfer-Encoding and Content-Length",
             head + te + b"Content-Length: %d\r\n\r\n" % len(form) + chunked(form), 400),
            ("chunked on HTTP/1.0", head.replace(b"HTTP/1.1", b"HTTP/1.0") + te + b"\r\n" + chunked(form), 400),
            ("NUL in a header", b"GET /certificates HTTP/1.1\r\nHost: localhost\r\nX-Note: a\0b\r\n\r\n", 400),
            ("bare CR in a header",
             b"GET /certificates HTTP/1.1\r\nHost: localhost\r\nX-Note: a\rContent-Length: 5\r\n\r\n", 400),
            # Lines ended by CR alone, no LF ever: answered at once, not at the request's time limit.
            ("bare CR ending the request line", b"GET /certificates HTTP/1.1\rHost: localhost\r\r", 400),
            ("bare CR ending a header line", b"GET /certificates HTTP/1.1\r\nHost: localhost\rX-Note: a\r\r", 400),
            ("no Host", b"GET /certificates HTTP/1.1\r\n\r\n", 400),
            ("two Host", b"GET /certificates HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n", 400),
            ("HTTP/1.0 without Host", b"GET /certificates HTTP/1.0\r\n\r\n", 200),
            ("HTTP/1.9x", b"GET /certificates HTTP/1.9x\r\nHost: localhost\r\n\r\n", 400),
            ("HTTP/2.0", b"GET /certificates HTTP/2.0\r\nHost: localhost\r\n\r\n", 400),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                got, text = raw_exchange(FIX.port, request)
                self.assertEqual(got, status, text[:300])
                if status == 400:
                    self.assertRegex(text, r"^[^\n]+$", "one line of text")

    def test_a_client_waiting_to_send_gets_the_refusal_and_a_close(self):
        form = sign_request(MIME_SPEC, meta("dsc")).split(b"\r\n\r\n", 1)[1]
        head = (b"POST %s HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n%s\r\n")
        cases = [  # name, path, extra header, body sent without waiting, status
            ("no such endpoint", b"/nowhere", b"", b"", 404),
            ("from a web page", b"/sign", b"Origin: https://example.org\r\n", b"", 403),
            ("from a web page, sent anyway", b"/sign", b"Origin: https://example.org\r\n", form, 403),
        ]
        for name, path, extra, body, status in cases:
            with self.subTest(name):
                with insecure_tls().wrap_socket(socket.create_connection(("127.0.0.1", FIX.port), timeout=60)) as t:
                    t.sendall(head % (path, len(form), extra) + body)
                    answer = b""
                    try:
                        while data := t.recv(65536):
                            answer += data
                    except TimeoutError:
                        self.fail(f"the connection is held open after {answer[:60]!r}")
                    except (OSError, ssl.SSLError):
                        pass
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:200])
                self.assertNotIn(b"100 Continue", answer)
        # Told to send, a client that waits signs.
        answer = call("/sign", "-H", "Expect: 100-continue", pdf=MIME_SPEC, meta=meta("dsc"))
        self.assertEqual(answer.status, 200, answer.text)
        self.assertIn(b"HTTP/1.1 100 Continue", answer.headers)

    def test_every_request_of_a_crowd_with_large_images_is_answered(self):
        work = Path(tempfile.mkdtemp(dir=FIX.dir))
        # 40 MB of noise that no compression shrinks: the image is as large as its pixels.
        import zlib
        side = 3650
        raw = os.urandom(side * side * 3)
        rows = b"".join(b"\0" + raw[y * side * 3:(y + 1) * side * 3] for y in range(side))
        del raw

        def chunk(kind, data):
            return (len(data).to_bytes(4, "big") + kind + data
                    + zlib.crc32(kind + data).to_bytes(4, "big"))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", side.to_bytes(4, "big") * 2 + b"\x08\x02\0\0\0")
               + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))
        del rows
        self.assertGreater(len(png), 38 << 20)
        (work / "meta.json").write_text(json.dumps(meta("image_only", image_base64=base64.b64encode(png).decode())))
        del png
        # Requests wait their turn within their time limit, here a minute: the ones whose turn does
        # not come by then are told to come back.
        engine = FIX.launch("-Dsigner.limit.seconds=60")
        try:
            requests = [sign_with_curl(engine.port, MIME_SPEC, work / "meta.json", "/dev/null", "-m", "240")
                        for _ in range(32)]
            statuses = Counter()
            for proc in requests:
                status, err = proc.communicate(timeout=300)
                statuses[status] += 1
            # Each alone fits the engine: none is "too large", and what memory allows is done.
            self.assertEqual(set(statuses) - {"200", "503"}, set(), f"every request has its status: {statuses}")
            self.assertIn("200", statuses, f"what memory allows is done: {statuses}")
            self.assertEqual(call("/certificates", port=engine.port).status, 200, "the engine serves on")
        finally:
            engine.stop()


def add_token(label, *cns):
    """Another SoftHSM2 token with signer certificates of the test authority: one is named `label`,
    several `label 0`, `label 1`..."""
    d = FIX.dir
    run("softhsm2-util", "--init-token", "--free", "--label", label, "--pin", PIN, "--so-pin", "99999", env=FIX.env)
    for n, cn in enumerate(cns):
        alias = label if len(cns) == 1 else f"{label} {n}"
        key, csr, pem = d / f"{alias}.key", d / f"{alias}.csr", d / f"{alias}.pem"
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-utf8", "-subj", f"/CN={cn}")
        run("openssl", "x509", "-req", "-in", csr, "-CA", d / "ca.pem", "-CAkey", d / "ca.key", "-CAcreateserial",
            "-out", pem, "-days", "30", "-extfile", d / "ee.ext")
        run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER", "-out", f"{key}.der")
        run("openssl", "x509", "-in", pem, "-outform", "DER", "-out", f"{pem}.der")
        for path, kind in ((f"{key}.der", "privkey"), (f"{pem}.der", "cert")):
            run("pkcs11-tool", "--module", SOFTHSM, "--token-label", label, "--login", "--pin", PIN, "--write-object",
                path, "--type", kind, "--id", f"0{n + 1}", "--label", alias, env=FIX.env)


def peak_kib(engine):
    """The engine's peak resident memory so far (VmHWM), in KiB."""
    for line in Path(f"/proc/{engine.proc.pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def run_at_once(jobs):
    """Runs the callables at the same moment, each in a thread of its own; their results in order."""
    results = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def go(n):
        start.wait()
        results[n] = jobs[n]()
    threads = [threading.Thread(target=go, args=(n,)) for n in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    return results


def curl_sign(port, pdf, m, out, path="/sign"):
    """One signing by curl, its description from a file beside `out`: (status, body text or '')."""
    description = Path(f"{out}.json")
    description.write_text(json.dumps(m))
    got = subprocess.run(["curl", "-sS", "-k", "--noproxy", "*", "-o", str(out), "-w", "%{http_code}", "-m", "280",
                          "-F", f"pdf=@{pdf};type=application/pdf;filename=document.pdf", "-F", f"meta=<{description}",
                          f"https://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=300)
    status = int(got.stdout or 0)
    return status, "" if status == 200 or not Path(out).exists() else Path(out).read_text("utf-8", "replace")


def tally(statuses):
    return {"signed": statuses.count(200), "busy": statuses.count(503),
            "refused": len(statuses) - statuses.count(200) - statuses.count(503)}


class BurstTest(unittest.TestCase):
    """Many signings at once on an engine with its shipped heap: all are served, in turn if need be,
    and a lack of memory is told as such."""

    # Details in three scripts; each request adds a Latin tag of its own that pdftotext reads back.
    SCRIPTS = ["签名审批文件", "توقيع المستند", "हस्ताक्षर दस्तावेज़"]

    @classmethod
    def setUpClass(cls):
        cls.tokens = ["Token B", "Token C", "Token D"]
        for n, label in enumerate(cls.tokens):
            add_token(label, f"Signer {n + 2}")
        cls.aliases = ["alice"] + cls.tokens

    @classmethod
    def tearDownClass(cls):
        # The other groups expect the one token.
        for label in cls.tokens:
            run("softhsm2-util", "--delete-token", "--token", label, env=FIX.env)

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(dir=FIX.dir))

    def test_sixteen_signings_in_three_scripts_at_once_over_four_tokens(self):
        for run_no in (1, 2):
            engine = FIX.launch()  # cold: no font parsed, no token opened yet
            try:
                jobs, expected = [], []
                for n in range(16):
                    tag = f"Req{run_no}x{n:02d}"
                    script = self.SCRIPTS[n % 3]
                    alias = self.aliases[n % 4]
                    m = meta("dsc", [box(1, 0.05, 0.05, 0.6, 0.25, alias=alias)], reason=f"{tag} {script}",
                             location=self.SCRIPTS[(n + 1) % 3], custom_fields={"Ref": tag})
                    out = self.work / f"run{run_no}-{n}.pdf"
                    jobs.append(lambda m=m, out=out: curl_sign(engine.port, MIME_SPEC, m, out, "/sign/multi"))
                    expected.append((tag, script, out))
                began = time.monotonic()
                answers = run_at_once(jobs)
                counts = tally([status for status, _ in answers])
                print(f"\nburst run {run_no}: {counts}, engine peak VmHWM {peak_kib(engine)} kB,"
                      f" {time.monotonic() - began:.1f} s", file=sys.stderr)
                self.assertEqual(counts["signed"], 16, answers)
                tags = {tag for tag, _, _ in expected}
                names = ["Alice Example"] + [f"Signer {n + 2}" for n in range(len(self.tokens))]
                for n, (tag, script, out) in enumerate(expected):
                    with self.subTest(run=run_no, tag=tag):
                        [(cn, valid, trusted)] = signatures(out)
                        self.assertTrue(valid and trusted, pdfsig(out))
                        self.assertEqual(cn, names[n % 4], "signed on the token the request named")
                        text = run("pdftotext", "-f", "1", "-l", "1", out, "-").stdout
                        self.assertEqual({t for t in tags if t in text}, {tag}, "the stamp shows its own details")
                        shown = unicodedata.normalize("NFKC", text)
                        self.assertLessEqual(set(script.replace(" ", "")) - {"\u093c"}, set(shown), script)
                self.assertNotIn("damaged", engine.err.read_text())
            finally:
                engine.stop()

    def test_four_large_documents_at_once_on_a_cold_engine(self):
        # A real manual padded to 60 MB with an attachment of noise that no compression shrinks.
        noise, big = self.work / "noise.bin", self.work / "big.pdf"
        with open(noise, "wb") as f:
            for _ in range(60):
                f.write(os.urandom(1 << 20))
        run("qpdf", TASN1_MANUAL, "--add-attachment", noise, "--", big)
        noise.unlink()
        self.assertGreater(big.stat().st_size, 60 << 20)
        engine = FIX.launch()
        try:
            outs = [self.work / f"big-{n}.pdf" for n in range(4)]
            answers = run_at_once([lambda out=out: curl_sign(engine.port, big, meta("dsc"), out) for out in outs])
            counts = tally([status for status, _ in answers])
            print(f"\nlarge documents: {counts}, engine peak VmHWM {peak_kib(engine)} kB", file=sys.stderr)
            self.assertEqual(counts["signed"], 4, answers)
            for out in outs:
                [(_, valid, trusted)] = signatures(out)
                self.assertTrue(valid and trusted, pdfsig(out))
        finally:
            engine.stop()

    def test_a_stalled_upload_holds_up_none_of_ten_signings(self):
        engine = FIX.launch()
        stalled = insecure_tls().wrap_socket(socket.create_connection(("127.0.0.1", engine.port)))
        try:
            # 1 GB announced, the description and the start of the document sent, then nothing.
            stalled.sendall(b"POST /sign HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n"
                            b"Content-Type: multipart/form-data; boundary=b\r\n\r\n" % (1 << 30)
                            + b"--b\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n"
                            + json.dumps(meta("dsc")).encode() + b"\r\n--b\r\nContent-Disposition: form-data; "
                            b"name=\"pdf\"; filename=\"d.pdf\"\r\n\r\n" + MIME_SPEC.read_bytes()[:65536])
            outs = [self.work / f"beside-{n}.pdf" for n in range(10)]
            answers = run_at_once([lambda out=out: curl_sign(engine.port, MIME_SPEC, meta("dsc"), out) for out in outs])
            counts = tally([status for status, _ in answers])
            print(f"\nbeside a stalled upload: {counts}", file=sys.stderr)
            self.assertEqual(counts["signed"], 10, answers)
            for out in outs:
                [(_, valid, trusted)] = signatures(out)
                self.assertTrue(valid and trusted, pdfsig(out))
        finally:
            stalled.close()
            engine.stop()

    def test_a_lack_of_memory_is_never_taken_for_a_damaged_document(self):
        # A heap too small for the Chinese font or a large image: alone, such a signing is told it
        # needs more memory; beside others, that the engine is busy. Never that the PDF is damaged.
        engine = FIX.launch("-Xmx40m")
        try:
            image = base64.b64encode(noise_png(self.work / "noise.png", 1500)).decode()
            cases = [  # name, description, what it is told
                ("Chinese details", meta("dsc", reason=self.SCRIPTS[0]), "needs more memory than the signing engine has"),
                ("large image", meta("image_dsc", image_base64=image),
                 "The signature image is 1500 × 1500 pixels, more than the signing engine has memory for"),
            ]
            for name, m, memory in cases:
                with self.subTest(name):
                    status, text = curl_sign(engine.port, MIME_SPEC, m, self.work / f"{name}.pdf")
                    self.assertEqual((status, memory in text), (422, True), text)
                    answers = run_at_once([lambda n=n: curl_sign(engine.port, MIME_SPEC, m, self.work / f"{name}-{n}.pdf")
                                           for n in range(4)])
                    for status, text in answers:
                        self.assertIn(status, (422, 503), text)
                        self.assertTrue(memory in text or "busy" in text, text)
            self.assertNotIn("damaged", engine.err.read_text())
            self.assertEqual(call("/sign", pdf=MIME_SPEC, meta=meta("dsc"), port=engine.port).status, 200,
                             "the engine serves on")
        finally:
            engine.stop()


    def test_images_of_many_pixels_are_counted_by_their_pixels(self):
        # One-bit PNGs of a few hundred kB that decode to 50 MB (and 112 MB) of pixels, made by PIL.
        for side in (20000, 30000):
            run("/usr/bin/python3", "-c", "import sys; from PIL import Image, ImageDraw\n"
                "s = int(sys.argv[1]); im = Image.new('1', (s, s), 1)\n"
                "ImageDraw.Draw(im).line((0, 0, s, s), fill=0, width=50); im.save(sys.argv[2])",
                side, self.work / f"bits-{side}.png")
        # Requests that wait longer than this for memory are told the engine is busy.
        engine = FIX.launch("-Dsigner.limit.seconds=90")
        try:
            image = base64.b64encode((self.work / "bits-20000.png").read_bytes()).decode()
            m = meta("image_dsc", image_base64=image)
            answers = run_at_once([lambda n=n: curl_sign(engine.port, MIME_SPEC, m, self.work / f"bits-{n}.pdf")
                                   for n in range(6)])
            print(f"\nsix 20000 x 20000 images: {answers}, engine peak VmHWM {peak_kib(engine)} kB", file=sys.stderr)
            for status, text in answers:
                self.assertTrue(status == 200 or (status, text) == (503, "The signing engine is busy: not enough "
                                "memory for this request; try again"), (status, text))
            self.assertIn(200, [status for status, _ in answers], "what memory allows is done")
            signed = next(self.work / f"bits-{n}.pdf" for n, (status, _) in enumerate(answers) if status == 200)
            [(_, valid, trusted)] = signatures(signed)
            self.assertTrue(valid and trusted, pdfsig(signed))
            # Alone and too many pixels for the heap at all: refused before the PIN, its size named.
            image = base64.b64encode((self.work / "bits-30000.png").read_bytes()).decode()
            prompts = FIX.prompts()
            status, text = curl_sign(engine.port, MIME_SPEC, meta("image_dsc", image_base64=image),
                                     self.work / "bits-30000.pdf")
            self.assertEqual(status, 422, text)
            self.assertRegex(text, r"^The signature image is 30000 × 30000 pixels, more than the signing engine has "
                                   r"memory for: choose an image of at most \d+ million pixels \(such as \d+ × \d+\)$")
            self.assertEqual(FIX.prompts(), prompts, "refused before the PIN")
            self.assertNotIn("can be read", engine.err.read_text())
        finally:
            engine.stop()

    def test_the_image_counted_is_the_image_drawn(self):
        # Images that hide their size from a reader of the description's raw text: each is refused
        # plainly before the PIN, or counted and signed; the signed page's image read by pdfimages.
        big = self.work / "bits-30000.png"
        run("/usr/bin/python3", "-c", "import sys; from PIL import Image, ImageDraw\n"
            "s = 30000; im = Image.new('1', (s, s), 1)\n"
            "ImageDraw.Draw(im).line((0, 0, s, s), fill=0, width=50); im.save(sys.argv[1])", big)
        big = base64.b64encode(big.read_bytes()).decode()
        red = red_png(self.work / "red.png")
        # GIFs whose one frame is larger than the 16 x 16 screen they claim.
        for side in (200, 6000):
            run("/usr/bin/python3", "-c", "import sys; from PIL import Image\n"
                "s = int(sys.argv[1]); Image.new('P', (s, s // 2), 1).save(sys.argv[2])", side,
                self.work / f"frame-{side}.gif")
        gifs = {}
        for side in (200, 6000):
            data = bytearray((self.work / f"frame-{side}.gif").read_bytes())
            data[6:10] = (16).to_bytes(2, "little") * 2
            gifs[side] = base64.b64encode(bytes(data)).decode()
        # A PNG that claims 60000 x 60000 pixels over the data of one.
        def chunk(kind, data):
            return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")
        hollow = base64.b64encode(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", (60000).to_bytes(4, "big") * 2 + b"\x08\x02\0\0\0")
                                  + chunk(b"IDAT", zlib.compress(b"\0\xff\0\0")) + chunk(b"IEND", b"")).decode()

        # Palette PNGs that the PDF library decodes whole all the same: for the mask of their
        # transparency, or (a wrong CRC on their pixel data) by reading them afresh.
        palettes = {(side, kind): base64.b64encode(palette_png(side, side // 2 if side < 1000 else side,
                                                               transparent=kind == "tRNS",
                                                               bad_crc=kind == "CRC")).decode()
                    for side in (200, 30000) for kind in ("tRNS", "CRC")}

        def escaped(b64):
            return "\\u%04x" % ord(b64[0]) + b64[1:]

        def described(*images):
            text = json.dumps(meta("image_dsc", image_base64="-"))
            head, tail = text.split('"image_base64": "-"')
            return head + ", ".join(f'"image_base64": "{image}"' for image in images) + tail
        too_many = r"^The signature image is 30000 × 30000 pixels, more than the signing engine has memory for"
        cases = [  # name, description text, status, its text or the size pdfimages lists
            ("escaped first character", described(escaped(big)), 422, too_many),
            ("given twice", described(red, big), 422, too_many),
            ("large frame", described(gifs[6000]), 422,
             r"^The signature image is 6000 × 3000 pixels, more than the signing engine has memory for"),
            ("damaged", described(hollow), 422,
             r"^The signature image is damaged: its pixel data is shorter than its 60000 × 60000 pixels need$"),
            ("escaped and given twice, small", described(escaped(big), escaped(red)), 200, (120, 40)),
            ("palette with transparency", described(palettes[30000, "tRNS"]), 422, too_many),
            ("wrong CRC", described(palettes[30000, "CRC"]), 422, too_many),
            ("small palette with transparency", described(palettes[200, "tRNS"]), 200, (200, 100)),
            ("small, wrong CRC", described(palettes[200, "CRC"]), 200, (200, 100)),
            ("small frame", described(gifs[200]), 200, (200, 100)),
        ]
        engine = FIX.launch("-Xmx320m")
        try:
            for name, text, status, expected in cases:
                with self.subTest(name):
                    description, out = self.work / f"{name}.json", self.work / f"{name}.pdf"
                    description.write_text(text)
                    prompts = FIX.prompts()
                    proc = sign_with_curl(engine.port, MIME_SPEC, description, out, "-m", "200")
                    got = int(proc.communicate(timeout=240)[0] or 0)
                    answer = "" if got == 200 else out.read_text("utf-8", "replace")
                    print(f"\n{name}: {got} {answer}", file=sys.stderr)
                    self.assertEqual(got, status, answer)
                    if status != 200:
                        self.assertRegex(answer, expected)
                        self.assertEqual(FIX.prompts(), prompts, "refused before the PIN")
                        continue
                    [(_, valid, trusted)] = signatures(out)
                    self.assertTrue(valid and trusted, pdfsig(out))
                    listed = run("pdfimages", "-list", "-f", "1", "-l", "1", out).stdout.splitlines()[2:]
                    before = run("pdfimages", "-list", "-f", "1", "-l", "1", MIME_SPEC).stdout.splitlines()[2:]
                    drawn = [tuple(map(int, line.split()[3:5])) for line in listed[len(before):]]
                    self.assertIn(expected, drawn, listed)
        finally:
            engine.stop()


class PeakMemoryTest(unittest.TestCase):
    """A burst of large signature images on a cold engine: all are signed, and the engine's resident
    memory stays near its heap and runtime (the C library's per-thread arenas kept few)."""

    PEAK_LIMIT_KIB = 800 << 10

    def test_twenty_four_signings_with_25_mb_photos_at_once(self):
        work = Path(tempfile.mkdtemp(dir=FIX.dir))
        photo = photo_jpeg(work / "photo.jpg")
        self.assertGreater(len(photo), 25_000_000)
        description = work / "meta.json"
        description.write_text(json.dumps(meta("image_dsc", image_base64=base64.b64encode(photo).decode())))
        del photo
        # Requests that wait longer than this for memory are told to come back, and are sent again
        # as the user would.
        engine = FIX.launch("-Dsigner.limit.seconds=120")
        try:
            def until_signed(out):
                tries, status = 0, 0
                deadline = time.monotonic() + 1200
                while time.monotonic() < deadline:
                    tries += 1
                    proc = sign_with_curl(engine.port, MIME_SPEC, description, out, "-m", "200")
                    status = int(proc.communicate(timeout=240)[0] or 0)
                    if status != 503:
                        break
                return status, tries
            outs = [work / f"signed-{n}.pdf" for n in range(24)]
            began = time.monotonic()
            answers = run_at_once([lambda out=out: until_signed(out) for out in outs])
            peak = peak_kib(engine)
            print(f"\n24 signings with a {description.stat().st_size >> 20} MB description each: "
                  f"{[status for status, _ in answers]}, tries {sum(t for _, t in answers)}, engine peak VmHWM "
                  f"{peak >> 10} MB, {time.monotonic() - began:.0f} s", file=sys.stderr)
            self.assertEqual([status for status, _ in answers], [200] * 24)
            for out in outs:
                self.assertEqual(signatures(out), [("Alice Example", True, True)], pdfsig(out))
            self.assertEqual(images_by_page(outs[0])[1], images_by_page(MIME_SPEC)[1] + 1, "the photo is on page 1")
            self.assertLessEqual(peak, self.PEAK_LIMIT_KIB, f"engine peak VmHWM {peak} kB")
        finally:
            engine.stop()


def photo_jpeg(path):
    """A photo-like JPEG of 6000 x 4000 pixels, about 25 MB: soft colour fields with sensor noise,
    made by ImageMagick."""
    run("convert", "-seed", "7", "-size", "1000x1000", "plasma:", "-resize", "6000x4000!", "-attenuate", "0.5",
        "+noise", "Gaussian", "-quality", "96", path)
    return Path(path).read_bytes()


def noise_png(path, side):
    """An RGB PNG of noise, `side` pixels square, made by ImageMagick."""
    run("convert", "-size", f"{side}x{side}", "xc:", "+noise", "Random", f"PNG24:{path}")
    return Path(path).read_bytes()


class EndToEndTest(unittest.TestCase):
    def test_sealdesk_cmd_signs_through_the_engine(self):
        home = FIX.dir / "cmd-home"
        docs = home / "Documents"
        docs.mkdir(parents=True)
        (home / ".config").mkdir()
        (home / ".config/user-dirs.dirs").write_text('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
        env = dict(FIX.env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                   XDG_DATA_HOME=str(home / "data"))
        payload = {"pdf_base64": base64.b64encode(MIME_SPEC.read_bytes()).decode(), "image_base64": "",
                   "boxes": [{"page": 1, "x_percent": 0.6, "y_percent": 0.8, "width_percent": 0.25,
                              "height_percent": 0.08, "page_width": 609.7, "page_height": 789.0}],
                   "doc_title": "Spec", "mode": "dsc", "reason": "Review"}
        request = json.dumps({"id": 1, "cmd": "sign_pdf_with_image", "args": {"payload": payload}}) + "\n"

        def sign_at(port):
            out = subprocess.run([SEALDESK_CMD, "--engine-url", f"https://localhost:{port}", "--engine-pin", FIX.key],
                                 input=request, capture_output=True, text=True, env=env, timeout=120)
            reply = json.loads(out.stdout.splitlines()[0])
            self.assertTrue(reply["ok"], out.stdout + out.stderr)
            return reply["value"] if isinstance(reply["value"], dict) else json.loads(reply["value"])

        value = sign_at(FIX.port)
        self.assertTrue(value["success"], value["message"])
        self.assertEqual(signatures(value["signed_path"]), [("Alice Example", True, True)])

        # Two signers on one token through multi_sign: one login, and its one prompt names both.
        box_of = lambda page, alias: {"page": page, "x_percent": 0.6, "y_percent": 0.8, "width_percent": 0.25,
                                      "height_percent": 0.08, "page_width": 609.7, "page_height": 789.0,
                                      "cert_alias": alias}
        multi = dict(payload, boxes=[box_of(1, "alice"), box_of(2, "bob"), box_of(3, "alice")])
        asked = FIX.calls.read_text() if FIX.calls.exists() else ""
        out = subprocess.run([SEALDESK_CMD, "--engine-url", f"https://localhost:{FIX.port}", "--engine-pin", FIX.key],
                             input=json.dumps({"id": 2, "cmd": "multi_sign", "args": {"payload": multi}}) + "\n",
                             capture_output=True, text=True, env=env, timeout=120)
        reply = json.loads(out.stdout.splitlines()[0])
        self.assertTrue(reply["ok"], out.stdout + out.stderr)
        value = reply["value"] if isinstance(reply["value"], dict) else json.loads(reply["value"])
        self.assertTrue(value["success"], value["message"])
        self.assertEqual(signatures(value["signed_path"]), [("Alice Example", True, True), ("Bob Müller", True, True)])
        prompt = FIX.calls.read_text()[len(asked):]
        self.assertEqual(prompt.count("--hide-text"), 1, prompt)
        self.assertIn("to sign as Alice Example and Bob Müller:", prompt)

        # A listener with another key gets nothing: no byte of the request, no file saved.
        foreign = ForeignListener()
        try:
            before = sorted(docs.rglob("*"))
            value = sign_at(foreign.port)
            self.assertFalse(value["success"])
            self.assertEqual(value["message"],
                             "The signing engine could not start: port 18899 is in use by another program")
            self.assertGreaterEqual(foreign.connections, 1)
            self.assertEqual(foreign.received, 0)
            self.assertEqual(sorted(docs.rglob("*")), before)
        finally:
            foreign.close()

    def test_signer_list_shows_why_the_token_module_cannot_be_loaded(self):
        """The engine names the module once and the system's reason after it; the signer list shows
        that text, not a parser's complaint about an answer that is not JSON."""
        not_a_library = FIX.dir / "not-a-library.so"
        not_a_library.write_text("text\n")
        not_elf = FIX.dir / "not-elf.so"
        not_elf.write_bytes(b"%PDF-1.4\n" + b"\0" * 4096)
        no_list = build_module("no-list", "NO_LIST")
        gone = FIX.dir / "gone/module.so"
        cases = [(gone, f"The token module {gone} cannot be loaded: cannot open shared object file: No such file or directory"),
                 (not_a_library, f"{not_a_library} is not a library this system can load (file too short)"),
                 (not_elf, f"{not_elf} is not a library this system can load (invalid ELF header)"),
                 (no_list, f"{no_list} is not a PKCS#11 module (it has no C_GetFunctionList)")]
        for module, text in cases:
            with self.subTest(module=module.name):
                engine = FIX.launch(f"-Dsigner.pkcs11.module={module}")
                try:
                    answer = call("/certificates", port=engine.port)
                    self.assertEqual((answer.status, answer.text), (503, text))
                    out = subprocess.run([SEALDESK_CMD, "--engine-url", f"https://localhost:{engine.port}",
                                          "--engine-pin", engine.key],
                                         input=json.dumps({"id": 1, "cmd": "list_certificates", "args": {}}) + "\n",
                                         capture_output=True, text=True, env=FIX.env, timeout=60)
                    reply = json.loads(out.stdout.splitlines()[0])
                    value = reply["value"] if isinstance(reply["value"], dict) else json.loads(reply["value"])
                    self.assertEqual(value, {"status": False, "message": f"Java error 503 Service Unavailable: {text}",
                                             "certificates": []})
                finally:
                    engine.stop()


# Token modules that misbehave as they load, or after: each define picks one fault.
MODULE_C = r"""
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
typedef unsigned long CK_RV;
#ifdef HANG_LOAD
__attribute__((constructor)) static void stall(void) { for (;;) pause(); }
#endif
#ifdef ABORT_LOAD
__attribute__((constructor)) static void fail(void) { abort(); }
#endif
static CK_RV ok(void) { return 0; }
static CK_RV fault(void) { int *volatile p = 0; *p = 1; return 0; }
static struct { unsigned char version[2]; void *f[68]; } list = {{2, 40}};
#ifndef NO_LIST
CK_RV C_GetFunctionList(void **out) {
#ifdef HANG_LIST
    for (;;) pause();
#endif
#ifdef FAULT_LIST
    fault();
#endif
    for (int i = 0; i < 68; i++) list.f[i] = (void *)ok;
#ifdef FAULT_SLOTS
    list.f[4] = (void *)fault;  /* C_GetSlotList: the module loads, then ends the engine when it lists */
#endif
    *out = &list;
    return 0;
}
#endif
int not_a_module(void) { return 1; }
"""


def build_module(name, define):
    """A module built here with gcc, with the one fault that `define` names."""
    folder = FIX.dir / "modules"
    folder.mkdir(exist_ok=True)
    (folder / "module.c").write_text(MODULE_C)
    out = folder / f"{name}.so"
    run("gcc", "-O0", "-shared", "-fPIC", f"-D{define}", "-o", out, folder / "module.c")
    return out


def module_children(module):
    """The processes that are trying the module out."""
    found = []
    for d in Path("/proc").iterdir():
        try:
            args = (d / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if d.name.isdigit() and str(module).encode() in args and any(b"ModuleProbe" in a for a in args):
            found.append(int(d.name))
    return found


def crash_logs():
    """Crash reports anywhere the engine might have written one: its program's folder, its working and
    temporary folders."""
    return [p for folder in (JAR.parent, FIX.dir) for p in folder.rglob("hs_err*")]


class ModuleTest(unittest.TestCase):
    """Token modules that hang or crash while they load: named, bounded, left out; signing goes on."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(dir=FIX.dir))
        self.image = red_png(self.work / "stamp.png")

    def fetch(self, port, path, m=None):
        """One request on a connection of its own (several may run at once): status, text, seconds."""
        out = Path(tempfile.mkdtemp(dir=self.work)) / "body"
        cmd = ["curl", "-sS", "-k", "--noproxy", "*", "-o", out, "-w", "%{http_code}", "-m", "120"]
        if m is not None:
            cmd += ["-F", f"pdf=@{MIME_SPEC};type=application/pdf;filename=d.pdf", "--form-string", f"meta={json.dumps(m)}"]
        start = time.monotonic()
        done = subprocess.run([str(c) for c in cmd + [f"https://127.0.0.1:{port}{path}"]], capture_output=True)
        text = out.read_bytes().decode("utf-8", "replace") if out.exists() else ""
        return int(done.stdout or b"0"), text, time.monotonic() - start

    def image_only(self):
        return meta("image_only", image_base64=self.image)

    def test_a_module_that_hangs_while_loading_holds_up_only_what_needs_it(self):
        for define in ("HANG_LOAD", "HANG_LIST"):
            with self.subTest(fault=define):
                module = build_module(define.lower(), define)
                engine = FIX.launch(f"-Dsigner.pkcs11.module={module}")
                try:
                    text = f"The token module {module} did not answer within 20 s while loading"
                    with ThreadPoolExecutor(2) as pool:
                        listing = pool.submit(self.fetch, engine.port, "/certificates")
                        signing = pool.submit(self.fetch, engine.port, "/sign", meta("dsc"))
                        self.assertTrue(wait_until(lambda: module_children(module), 120), "the module is being tried")
                        status, body, _ = self.fetch(engine.port, "/sign", self.image_only())
                        self.assertEqual(status, 200, body)
                        self.assertFalse(listing.done() or signing.done(),
                                         "the stamp was answered while the module still hung")
                        for name, answer in (("listing", listing.result()), ("DSC signing", signing.result())):
                            self.assertEqual(answer[:2], (503, text), name)
                            self.assertLess(answer[2], 60, f"the {name} waits a bounded time")
                    self.assertTrue(wait_until(lambda: not module_children(module), 120), "the hung child is ended")
                    # A hang is tried again; the engine's stop ends it and its child at once.
                    again = ThreadPoolExecutor(1).submit(self.fetch, engine.port, "/certificates")
                    self.assertTrue(wait_until(lambda: module_children(module), 120))
                    engine.proc.terminate()
                    self.assertTrue(wait_until(lambda: engine.proc.poll() is not None, 120), "SIGTERM ends the engine")
                    self.assertTrue(wait_until(lambda: not module_children(module), 120), "and the module's child")
                    # Told that the module did not answer as the engine stops, or cut off with it.
                    self.assertIn(again.result()[0], (503, 0))
                finally:
                    engine.stop()
                    for pid in module_children(module):
                        os.kill(pid, signal.SIGKILL)

    def test_a_module_that_crashes_while_loading_is_named_and_left_out_until_it_changes(self):
        logs_before = crash_logs()
        for define, signal_name in (("ABORT_LOAD", "SIGABRT"), ("FAULT_LIST", "SIGSEGV")):
            with self.subTest(fault=define):
                module = build_module(define.lower(), define)
                text = (f"The token module {module} stopped the signing engine while loading ({signal_name}); "
                        "it is left out until it changes")
                for start in ("first engine", "engine started again"):
                    engine = FIX.launch(f"-Dsigner.pkcs11.module={module}")
                    try:
                        for n in range(2):
                            self.assertEqual(self.fetch(engine.port, "/certificates")[:2], (503, text), (start, n))
                        self.assertEqual(self.fetch(engine.port, "/sign", meta("dsc"))[:2], (503, text), start)
                        status, body, _ = self.fetch(engine.port, "/sign", self.image_only())
                        self.assertEqual(status, 200, body)
                        self.assertIsNone(engine.proc.poll(), "the engine runs on")
                        if start == "engine started again":
                            # The same path with another file behind it is tried again: here a working module.
                            shutil.copyfile(SOFTHSM, module)
                            status, body, _ = self.fetch(engine.port, "/certificates")
                            self.assertEqual(status, 200, body)
                            self.assertIn("alice", [c["alias"] for c in json.loads(body)["certificates"]])
                    finally:
                        engine.stop()
                self.assertEqual(crash_logs(), logs_before, "no crash report file anywhere")

    def test_a_crash_after_loading_reports_to_the_engines_output_not_to_a_file(self):
        """A module that loads but faults when asked for its slots ends the engine: the runtime's report
        goes to its standard error (the application's log), never into the program's folder."""
        logs_before = crash_logs()
        module = build_module("fault-slots", "FAULT_SLOTS")
        engine = FIX.launch(f"-Dsigner.pkcs11.module={module}")
        try:
            self.assertEqual(self.fetch(engine.port, "/certificates")[0], 0, "the connection ends with the engine")
            self.assertTrue(wait_until(lambda: engine.proc.poll() is not None, 120))
            self.assertIn("SIGSEGV", engine.err.read_text())
            self.assertEqual(crash_logs(), logs_before)
        finally:
            engine.stop()


if __name__ == "__main__":
    unittest.main()
