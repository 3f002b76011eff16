"""kill -9 of sealdesk-cmd the moment a signed file starts to appear in the
Signed folder, for each command that writes one: every *.pdf there passes
qpdf --check, and the next start removes the unfinished files."""
import base64
import json
import os
import signal
import subprocess
import sys
import time
import unittest

from standin_home import StandinHomeTest

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else "build/sealdesk-cmd"
StandinHomeTest.STANDIN = sys.argv.pop(1) if len(sys.argv) > 1 else "build/standin-engine"
# A PDF that nobody here wrote, made large by an attachment of random bytes,
# so that writing the signed copy takes a while.
PDF = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"
PADDING = 32 << 20
ROUNDS = 2  # per command


def box(alias=None):
    b = {"page": 1, "x_percent": 0.6, "y_percent": 0.8, "width_percent": 0.2, "height_percent": 0.1,
         "page_width": 612.0, "page_height": 792.0}
    if alias:
        b["cert_alias"] = alias
    return b


class KilledSignedFile(StandinHomeTest):
    @classmethod
    def setUpClass(cls):
        cls.start_engine()
        padding, big = cls.work.name + "/padding.bin", cls.work.name + "/big.pdf"
        with open(padding, "wb") as f:
            f.write(os.urandom(PADDING))
        subprocess.run(["qpdf", PDF, big, "--add-attachment", padding, "--"], check=True)
        os.unlink(padding)
        with open(big, "rb") as f:
            cls.pdf = base64.b64encode(f.read()).decode()

    def setUp(self):
        self.make_home("off")
        self.signed = self.home + "/Documents/CorvaneSealdesk/Signed"
        os.makedirs(self.signed)

    def start(self, requests):
        p = subprocess.Popen([BINARY, "--engine-url", self.url, "--engine-pin", self.pin], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=self.env)
        for r in requests:
            p.stdin.write((json.dumps(r) + "\n").encode())
        p.stdin.flush()
        return p

    def request(self, cmd, i):
        payload = {"pdf_base64": self.pdf, "image_base64": "", "mode": "dsc", "doc_title": f"doc {i}",
                   "boxes": [box("standin-signer-1" if cmd == "multi_sign" else None)]}
        return {"id": i, "cmd": cmd, "args": {"payload": payload}}

    def kill_when_a_file_appears(self, p):
        before = set(os.listdir(self.signed))
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and p.poll() is None and set(os.listdir(self.signed)) <= before:
            time.sleep(0.001)  # short: the kill must come while the file is written
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
        p.stdin.close()
        p.stdout.close()
        self.assertEqual(p.returncode, -signal.SIGKILL, "sealdesk-cmd ended before any file appeared")

    def check_pdfs(self):
        for name in os.listdir(self.signed):
            if name.endswith(".pdf"):
                check = subprocess.run(["qpdf", "--check", os.path.join(self.signed, name)], capture_output=True,
                                       text=True)
                self.assertEqual(check.returncode, 0, (name, check.stdout[-500:], check.stderr[-500:]))

    def partials(self):
        return [n for n in os.listdir(self.signed) if n.startswith(".partial-")]

    def test_a_kill_mid_write_leaves_no_broken_pdf(self):
        i = 0
        for cmd in ["sign_pdf_with_image", "session_start", "multi_sign"]:
            for _ in range(ROUNDS):
                with self.subTest(cmd=cmd, round=i):
                    self.kill_when_a_file_appears(self.start([self.request(cmd, i)]))
                    self.check_pdfs()
                i += 1
        # The kills came while files were written, not only after they were named.
        self.assertNotEqual(self.partials(), [])

        # The next start clears what the killed writes left; left alone, a
        # signing names one whole PDF and leaves nothing else.
        for n in os.listdir(self.signed):
            if not n.startswith(".partial-"):
                os.unlink(os.path.join(self.signed, n))
        p = self.start([self.request("sign_pdf_with_image", i)])
        p.stdin.close()
        answer = json.loads(p.stdout.readline())
        p.stdout.close()
        self.assertEqual(p.wait(timeout=120), 0)
        self.assertTrue(answer["ok"] and answer["value"]["success"], str(answer)[:500])
        self.assertEqual(os.listdir(self.signed), [os.path.basename(answer["value"]["signed_path"])])
        self.check_pdfs()


if __name__ == "__main__":
    unittest.main()
