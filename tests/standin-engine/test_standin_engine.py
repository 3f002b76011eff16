#!/usr/bin/env python3
"""Tests of the stand-in signing engine, driven from outside with curl and checked with qpdf.

Environment: STANDIN_ENGINE (the built executable).
Every engine here listens on a port the kernel picks (-Dsigner.port=0) or one that a test has
just freed, never on 18899.
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ENGINE = os.environ.get("STANDIN_ENGINE", "build/standin-engine")


def alive(pid):
    """Whether a process runs; a zombie left for a non-reaping init counts as ended."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def make_pdf(pages=1, padding=0):
    """A small valid PDF with `pages` pages; `padding` bytes of comment make it larger."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>"]
    kids = " ".join(f"{3 + 2 * i} 0 R" for i in range(pages))
    objects.append(f"<< /Type /Pages /Kids [{kids}] /Count {pages} >>".encode())
    for i in range(pages):
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {4 + 2 * i} 0 R >>".encode())
        content = b"0 0 1 rg 72 72 100 100 re f\n" + b"%" + b"x" * padding + b"\n"
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"endstream")
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def meta(**overrides):
    """A description as the application writes it; None removes a key."""
    description = {
        "mode": "image_only",
        "image_base64": "iVBORw0KGgo=",
        "placement_mode": "custom",
        "positions": [{"page": 1, "x_percent": 0.65, "y_percent": 0.85, "width": 148.75, "height": 67.36}],
        "document_name": "Contract \"A\" \\ Ünïcode",
        "show_verified_badge": True,
        "appearance_style": "corvane",
        "reason": "Approval",
    }
    description.update(overrides)
    return json.dumps({k: v for k, v in description.items() if v is not None}, ensure_ascii=False,
                      separators=(",", ":"))


class Engine:
    """One stand-in process with its own log, script and error-output files."""

    def __init__(self, script=None, new_group=False, port=0):
        self.dir = Path(tempfile.mkdtemp(prefix="standin-test-"))
        self.log_path = self.dir / "requests.jsonl"
        self.script_path = self.dir / "script.json"
        if script is not None:
            self.set_script(script)
        self.stderr_path = self.dir / "stderr"
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [ENGINE, f"-Dsigner.port={port}", "-jar", "quillcore.jar", f"--log={self.log_path}",
                 f"--script={self.script_path}"],
                stdout=subprocess.DEVNULL, stderr=err, start_new_session=new_group)
        self.started = self._wait_for_start()
        self.port = self.started["port"]
        self.base = f"https://127.0.0.1:{self.port}"

    def _wait_for_start(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for entry in self.entries():
                if entry.get("event") == "listening":
                    return entry
            if self.proc.poll() is not None:
                raise AssertionError(f"engine exited: {self.stderr_path.read_bytes()!r}")
            time.sleep(0.05)
        raise AssertionError("engine did not start listening")

    def set_script(self, script):
        self.script_path.write_text(json.dumps(script))

    def entries(self):
        if not self.log_path.exists():
            return []
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def requests(self):
        return [e for e in self.entries() if e.get("event") == "request"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Answer:
    def __init__(self, exit_code, status, headers, body, seconds, trace):
        self.exit_code, self.status, self.headers, self.body = exit_code, status, headers, body
        self.seconds, self.trace = seconds, trace

    def header_values(self, name):
        """Raw values of a response header, as bytes, in the order sent."""
        prefix = name.lower().encode() + b":"
        return [line[len(prefix):].strip(b" \t") for line in self.headers.split(b"\r\n")
                if line.lower().startswith(prefix)]


def curl(url, *args, workdir):
    """Runs curl against the engine; the answer's headers and body are kept as raw bytes."""
    headers, body = Path(workdir) / "headers", Path(workdir) / "body"
    for path in (headers, body):
        path.unlink(missing_ok=True)
    started = time.monotonic()
    run = subprocess.run(["curl", "-sS", "-k", "-v", "--noproxy", "*", "-D", str(headers), "-o", str(body),
                          "-w", "%{http_code}", *args, url], capture_output=True, timeout=60)
    seconds = time.monotonic() - started
    return Answer(run.returncode, int(run.stdout or b"0"), headers.read_bytes() if headers.exists() else b"",
                  body.read_bytes() if body.exists() else b"", seconds, run.stderr)


def form(pdf_path, description):
    return ["-F", f"pdf=@{pdf_path};type=application/pdf;filename=document.pdf", "--form-string", f"meta={description}"]


def qpdf_check(data, workdir):
    path = Path(workdir) / "answer.pdf"
    path.write_bytes(data)
    return subprocess.run(["qpdf", "--check", str(path)], capture_output=True, text=True)


def qpdf_objects(data, workdir):
    path = Path(workdir) / "answer.pdf"
    path.write_bytes(data)
    run = subprocess.run(["qpdf", "--json", "--json-key=qpdf", str(path)], capture_output=True, text=True,
                         check=True)
    return [o.get("value") for o in json.loads(run.stdout)["qpdf"][1].values() if isinstance(o, dict)]


class EngineTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="standin-work-"))
        cls.pdf1 = cls.work / "one.pdf"
        cls.pdf1.write_bytes(make_pdf(1))
        cls.pdf2 = cls.work / "two.pdf"
        cls.pdf2.write_bytes(make_pdf(2))
        assert qpdf_check(cls.pdf2.read_bytes(), cls.work).returncode == 0, "fixture must be a valid PDF"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def start(self, script=None, new_group=False, port=0):
        engine = Engine(script, new_group, port)
        self.addCleanup(engine.stop)
        return engine

    def call(self, engine, path, *args):
        return curl(engine.base + path, *args, workdir=self.work)

    def assertOneLine(self, answer):
        self.assertTrue(answer.body, "a refusal explains itself")
        self.assertNotIn(b"\n", answer.body)
        self.assertNotIn(b"\r", answer.body)


class SigningTest(EngineTestCase):
    def test_good_requests_answer_a_signed_copy_that_qpdf_accepts(self):
        engine = self.start()
        two_places = [{"page": 1, "x_percent": 0.1, "y_percent": 0.1, "width": 148.75, "height": 67.36},
                      {"page": 2, "x_percent": 1.0, "y_percent": 0.5, "width": 10.0, "height": 10.0}]
        cases = [
            ("/sign", meta(positions=two_places), 2),
            ("/sign", meta(positions=[], placement_mode="text", search_text="Signature:",
                           search_direction="right", search_gap=0, search_width=150, search_height=50,
                           custom_fields={}), 0),
            ("/sign/multi", meta(mode="dsc", image_base64="", positions=[
                dict(two_places[0], cert_alias="standin-signer-2"),
                dict(two_places[1], cert_alias="standin-signer-1")]), 2),
            ("/session/start", meta(mode="dsc", image_base64="", positions=[
                dict(two_places[0], cert_alias="standin-signer-2")]), 1),
            ("/sign", meta(mode="dsc", image_base64="", positions=[
                dict(two_places[0], cert_alias="standin-signer-2"),
                dict(two_places[1], cert_alias="standin-signer-2")]), 2),
        ]
        for path, description, stamps in cases:
            with self.subTest(path=path, description=description):
                answer = self.call(engine, path, *form(self.pdf2, description))
                self.assertEqual(answer.status, 200, answer.body)
                self.assertEqual(answer.header_values("Content-Type"), [b"application/pdf"])
                check = qpdf_check(answer.body, self.work)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertNotEqual(answer.body, self.pdf2.read_bytes())
                objects = qpdf_objects(answer.body, self.work)
                squares = [o for o in objects if isinstance(o, dict) and o.get("/Subtype") == "/Square"]
                self.assertEqual(len(squares), stamps)

                logged = engine.requests()[-1]
                self.assertEqual((logged["method"], logged["path"], logged["query"], logged["status"]),
                                 ("POST", path, "", 200))
                self.assertEqual(logged["meta"], description)
                self.assertEqual(logged["pdf_sha256"], hashlib.sha256(self.pdf2.read_bytes()).hexdigest())
                self.assertEqual([(p["name"], p["filename"], p["content_type"]) for p in logged["parts"]],
                                 [("pdf", "document.pdf", "application/pdf"), ("meta", "", "")])

    def test_expect_100_continue_is_answered(self):
        engine = self.start()
        big = self.work / "big.pdf"
        big.write_bytes(make_pdf(1, padding=3_000_000))
        answer = self.call(engine, "/sign", "-H", "Expect: 100-continue", *form(big, meta()))
        self.assertIn(b"HTTP/1.1 100 Continue", answer.trace)
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(qpdf_check(answer.body, self.work).returncode, 0)


class RefusalTest(EngineTestCase):
    def test_refusals_answer_4xx_with_one_line(self):
        engine = self.start()
        junk = self.work / "junk.pdf"
        junk.write_bytes(b"this is not a PDF\n")
        big_pdf = self.work / "big.pdf"
        big_pdf.write_bytes(make_pdf(1, padding=3_000_000))
        pdf, two = f"pdf=@{self.pdf1};type=application/pdf", f"pdf=@{self.pdf2};type=application/pdf"
        big = f"pdf=@{big_pdf};type=application/pdf"
        one_box = {"page": 1, "x_percent": 0.1, "y_percent": 0.1, "width": 1.0, "height": 1.0}
        dsc_meta = lambda positions: meta(mode="dsc", image_base64="", positions=positions)  # noqa: E731
        cases = [
            # path, curl arguments, expected status
            ("/sign", ["-F", pdf], 400),
            ("/sign", ["--form-string", f"meta={meta()}"], 400),
            ("/sign", ["--form-string", f"meta={meta()}", "-F", pdf], 400),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta()}", "-F", "extra=1"], 400),
            ("/sign", ["--data-binary", "@" + str(self.pdf1), "-H", "Content-Type: application/pdf"], 400),
            ("/sign", ["-F", pdf, "--form-string", "meta={not json"], 400),
            ("/sign", ["-F", pdf, "--form-string", "meta=[]"], 400),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(document_name=None)}"], 400),
            ("/sign", ["-F", pdf, "--form-string", "meta=" + meta()[:-1] + ',"location":null}'], 400),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(colour='red')}"], 400),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(positions=[dict(one_box, width=None)])}"], 400),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(positions=[dict(one_box, page=-1)])}"], 400),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(search_gap=2**31)}"], 400),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(mode='IMAGE_ONLY')}"], 422),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(placement_mode='anchor')}"], 422),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(placement_mode='text')}"], 422),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(image_base64='data:image/png;base64,iVBO')}"], 422),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(positions=[dict(one_box, page=2)])}"], 422),
            ("/sign", ["-F", pdf, "--form-string", f"meta={meta(positions=[dict(one_box, page=0)])}"], 422),
            # A signing on /sign has one signer, usable, named on every box or on none.
            ("/sign", ["-F", pdf, "--form-string", "meta=" + dsc_meta([dict(one_box, cert_alias='nobody')])], 422),
            ("/sign", ["-F", pdf, "--form-string", "meta=" + dsc_meta([dict(one_box, cert_alias='standin-login-1')])], 422),
            ("/sign", ["-F", pdf, "--form-string", "meta=" + dsc_meta([dict(one_box, cert_alias='')])], 422),
            ("/sign", ["-F", two, "--form-string", "meta=" + dsc_meta([dict(one_box, cert_alias='standin-signer-1'),
                                                                       dict(one_box, cert_alias='standin-signer-2')])], 422),
            ("/sign", ["-F", two, "--form-string", "meta=" + dsc_meta([one_box, dict(one_box, cert_alias='standin-signer-1')])], 422),
            ("/sign", ["-F", f"pdf=@{junk}", "--form-string", f"meta={meta()}"], 422),
            ("/sign/multi", ["-F", two, "--form-string", f"meta={meta(positions=[dict(one_box, cert_alias='nobody')])}"], 422),
            ("/sign/multi", ["-F", two, "--form-string", f"meta={meta(positions=[dict(one_box, cert_alias='standin-expired-1')])}"], 422),
            ("/sign/multi", ["-F", two, "--form-string", f"meta={meta(positions=[one_box])}"], 422),
            ("/sign/multi", ["-F", two, "--form-string", f"meta={meta(positions=[], search_text='x')}"], 422),
            ("/session/start", ["-F", pdf, "--form-string", f"meta={meta(placement_mode='text', search_text='x')}"], 422),
            ("/session/start", ["-F", pdf, "--form-string", f"meta={meta(positions=[dict(one_box, cert_alias='nobody')])}"], 422),
            ("/session/sign", ["-F", pdf, "--form-string", f"meta={meta()}"], 400),
            ("/session/sign?token=never-issued", ["-F", pdf, "--form-string", f"meta={meta()}"], 422),
            ("/session/end?token=never-issued", ["-d", ""], 422),
            ("/session/end", ["-d", ""], 400),
            ("/session/end?token=never-issued", ["-X", "POST"], 422),  # no Content-Length at all
            ("/certificates", ["-H", "Origin: http://example.test"], 403),
            ("/sign", ["-H", "Origin: null", "-F", pdf, "--form-string", f"meta={meta()}"], 403),
            # A large body is never read: with and without waiting for 100 Continue.
            ("/sign", ["-H", "Origin: null", "-F", big, "--form-string", f"meta={meta()}"], 403),
            ("/sign", ["-H", "Origin: null", "-H", "Expect:", "-F", big, "--form-string", f"meta={meta()}"], 403),
        ]
        for path, args, status in cases:
            with self.subTest(path=path, args=args):
                answer = self.call(engine, path, *args)
                self.assertEqual((answer.exit_code, answer.status), (0, status), answer.body)
                self.assertOneLine(answer)
                self.assertEqual(engine.requests()[-1]["status"], status)


class SessionTest(EngineTestCase):
    def test_session_start_sign_end(self):
        engine = self.start()
        started = self.call(engine, "/session/start", *form(self.pdf1, meta(mode="dsc")))
        self.assertEqual(started.status, 200, started.body)
        tokens = started.header_values("X-Session-Token")
        self.assertEqual(len(tokens), 1)
        token = tokens[0].decode("ascii")
        self.assertRegex(token, r"^[\x21-\x7e]+$")
        self.assertEqual(qpdf_check(started.body, self.work).returncode, 0)

        for _ in range(2):
            signed = self.call(engine, f"/session/sign?token={token}", *form(self.pdf2, meta(mode="dsc")))
            self.assertEqual(signed.status, 200, signed.body)
            self.assertEqual(qpdf_check(signed.body, self.work).returncode, 0)
        self.assertEqual(engine.requests()[-1]["query"], f"token={token}")

        self.assertEqual(self.call(engine, f"/session/end?token={token}", "-d", "").status, 200)
        after_end = self.call(engine, f"/session/sign?token={token}", *form(self.pdf1, meta()))
        self.assertEqual(after_end.status, 422)
        self.assertOneLine(after_end)
        self.assertEqual(self.call(engine, f"/session/end?token={token}", "-d", "").status, 422)

    def test_idle_session_expires(self):
        engine = self.start({"session_idle_seconds": 0.5})
        token = self.call(engine, "/session/start", *form(self.pdf1, meta())).header_values("X-Session-Token")[0]
        time.sleep(1.0)
        answer = self.call(engine, f"/session/sign?token={token.decode()}", *form(self.pdf1, meta()))
        self.assertEqual(answer.status, 422)
        self.assertOneLine(answer)


class CertificatesTest(EngineTestCase):
    def test_signers_then_a_login_only_and_an_expired_certificate(self):
        engine = self.start()
        answer = self.call(engine, "/certificates")
        self.assertEqual(answer.status, 200)
        certificates = json.loads(answer.body)["certificates"]
        for cert in certificates:
            self.assertEqual(sorted(cert), ["alias", "can_sign", "cn", "issuer", "name", "valid_from", "valid_to", "why_not"])
            self.assertTrue(all(isinstance(cert[k], str) and cert[k] for k in ["alias", "cn", "issuer", "name", "valid_from", "valid_to"]))
        self.assertEqual([(c["alias"], c["can_sign"], c["why_not"]) for c in certificates], [
            ("standin-signer-1", True, ""), ("standin-signer-2", True, ""),
            ("standin-login-1", False, "login only"), ("standin-expired-1", False, "expired 2021-01-01")])


class ScriptTest(EngineTestCase):
    def test_scripted_status_and_body(self):
        engine = self.start({"answers": {"/sign": {"status": 500, "body_hex": "62 6f 6f 6d ff"}}})
        answer = self.call(engine, "/sign", *form(self.pdf1, meta()))
        self.assertEqual((answer.status, answer.body), (500, b"boom\xff"))
        self.assertEqual(engine.requests()[-1]["status"], 500)
        # Re-read on each request: without the file the normal answer comes back.
        engine.script_path.unlink()
        self.assertEqual(self.call(engine, "/sign", *form(self.pdf1, meta())).status, 200)

    def test_a_refused_pdf_opens_no_session_and_other_pdfs_are_signed(self):
        digest = hashlib.sha256(self.pdf1.read_bytes()).hexdigest()
        engine = self.start({"refuse_pdf": {digest: "The signature box on page 1 is too small"}})
        refused = self.call(engine, "/session/start", *form(self.pdf1, meta()))
        self.assertEqual((refused.status, refused.body), (422, b"The signature box on page 1 is too small"))
        self.assertEqual(refused.header_values("X-Session-Token"), [])
        self.assertEqual(self.call(engine, "/session/start", *form(self.pdf2, meta())).status, 200)

    def test_scripted_token_header(self):
        engine = self.start()
        cases = [
            ({"token_header": []}, []),
            ({"token_header": [""]}, [b""]),
            ({"token_header": ["first", "second"]}, [b"first", b"second"]),
            ({"token_header_hex": ["61 80 62"]}, [b"a\x80b"]),
            ({"token_header_hex": ["61 01 62"]}, [b"a\x01b"]),
        ]
        for scripted, values in cases:
            with self.subTest(scripted=scripted):
                engine.set_script({"answers": {"/session/start": scripted}})
                answer = self.call(engine, "/session/start", *form(self.pdf1, meta()))
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.header_values("X-Session-Token"), values)

    def test_cut_body_closes_before_the_announced_length(self):
        engine = self.start({"answers": {"/sign": {"cut_body": True}}})
        answer = self.call(engine, "/sign", *form(self.pdf1, meta()))
        self.assertEqual(answer.exit_code, 18, answer.trace)  # curl: partial file
        announced = int(answer.header_values("Content-Length")[0])
        self.assertLess(len(answer.body), announced)

    def test_delay(self):
        engine = self.start({"answers": {"/certificates": {"delay_ms": 1500}}})
        self.assertEqual(self.call(engine, "/certificates", "--max-time", "0.5").exit_code, 28)  # time-out
        answer = self.call(engine, "/certificates")
        self.assertEqual(answer.status, 200)
        self.assertGreaterEqual(answer.seconds, 1.4)

    def test_script_mistake_is_a_500_naming_it(self):
        engine = self.start()
        engine.set_script({"answers": {"/sign": {"stauts": 500}}})
        answer = self.call(engine, "/sign", *form(self.pdf1, meta()))
        self.assertEqual(answer.status, 500)
        self.assertIn(b"stauts", answer.body)
        self.assertOneLine(answer)

    def test_error_output_at_start(self):
        engine = self.start({"stderr": "first line\r\nsecond\n", "stderr_hex": "ff fe 0a"})
        self.assertEqual(engine.stderr_path.read_bytes(), b"first line\r\nsecond\n\xff\xfe\n")

    def test_child_is_in_the_engine_process_group(self):
        engine = self.start({"child": ["sleep", "300"]}, new_group=True)
        child = engine.started["child_pid"]
        self.assertEqual(os.getpgid(child), os.getpgid(engine.proc.pid))
        self.assertEqual(os.getpgid(engine.proc.pid), engine.proc.pid)
        # What the application's stop does: the whole group, then the engine.
        os.killpg(engine.proc.pid, signal.SIGKILL)
        engine.proc.wait(timeout=10)
        deadline = time.monotonic() + 5
        while alive(child) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(child))

    def test_plain_stop_ends_the_child_too(self):
        engine = self.start({"child": ["sleep", "300"]})
        child = engine.started["child_pid"]
        engine.stop()
        self.assertEqual(engine.proc.returncode, 0)
        self.assertFalse(alive(child))


class PortTest(EngineTestCase):
    def test_a_port_left_in_time_wait_is_taken_and_a_port_in_use_is_not(self):
        # A server that closes its side first, as an engine does at its stop, leaves the
        # connection in TIME_WAIT on its port for a minute; the next engine listens there.
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        port = server.getsockname()[1]
        client = socket.create_connection(("127.0.0.1", port))
        accepted, _ = server.accept()
        accepted.close()
        client.recv(1)
        client.close()
        server.close()
        waiting = subprocess.run(["ss", "-tanH", "state", "time-wait", f"( sport = :{port} )"],
                                 capture_output=True, text=True, check=True).stdout
        self.assertIn(f":{port}", waiting, "the fixture leaves a connection in TIME_WAIT")
        engine = self.start(port=port)
        self.assertEqual(engine.port, port)
        self.assertEqual(self.call(engine, "/certificates").status, 200)

        # A second engine on that port is refused rather than sharing it.
        with open(self.work / "second.err", "wb") as err:
            second = subprocess.run([ENGINE, f"-Dsigner.port={port}", f"--log={self.work / 'second.jsonl'}"],
                                    stdout=subprocess.DEVNULL, stderr=err, timeout=30)
        self.assertEqual(second.returncode, 98, "the engine's status for a port in use")
        self.assertIn(f"Failed to listen on 127.0.0.1:{port}", (self.work / "second.err").read_text())


class DevRuntimeTest(EngineTestCase):
    def test_private_runtime_starts_the_stand_in(self):
        # A private runtime laid out as tests that need the application's own launch use it:
        # jre/bin/java execs the stand-in, beside an empty quillcore.jar.
        runtime = self.work / "app" / "binaries"
        java = runtime / "jre" / "bin" / "java"
        java.parent.mkdir(parents=True)
        java.write_text(f"#!/bin/sh\nexec '{Path(ENGINE).resolve()}' \"$@\"\n")
        java.chmod(0o755)
        (runtime / "quillcore.jar").write_bytes(b"")
        log = self.work / "dev-runtime.jsonl"
        # As the application launches the engine: relative archive path, archive folder as working folder.
        proc = subprocess.Popen([str(java), "-Dsigner.port=0", "-jar", "app/binaries/quillcore.jar"],
                                cwd=runtime, env=dict(os.environ, STANDIN_ENGINE_LOG=str(log)),
                                stdout=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.terminate)
        deadline = time.monotonic() + 10
        while not (log.exists() and log.read_text()) and time.monotonic() < deadline:
            time.sleep(0.05)
        started = json.loads(log.read_text().splitlines()[0])
        self.assertEqual(started["pid"], proc.pid)  # exec'd, so stopping the launched process stops the engine
        answer = curl(f"https://127.0.0.1:{started['port']}/certificates", workdir=self.work)
        self.assertEqual(answer.status, 200)


if __name__ == "__main__":
    unittest.main()
