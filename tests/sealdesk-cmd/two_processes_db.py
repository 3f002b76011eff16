"""Two sealdesk-cmd processes on one home share app.db, as two windows or the
command line beside the window do: the file stays intact (checked by the
sqlite3 tool), every success has its row, no document id is given twice and
every saved field reads back."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else "build/sealdesk-cmd"
STANDIN = sys.argv.pop(1) if len(sys.argv) > 1 else "build/standin-engine"
# A PDF that nobody here wrote.
PDF = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"
SIGNINGS = 150  # per process, all at once
SAVES = 1000  # one after another, for as long as the signings run


def line(obj):
    return (json.dumps(obj) + "\n").encode()


class TwoProcesses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # In memory: the writers wait for each other's locks, not for a loaded disk,
        # which could make a fair wait outlast the five-second busy timeout.
        cls.work = tempfile.TemporaryDirectory(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
        cls.engine = subprocess.Popen([STANDIN, "-Dsigner.port=0"], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
        # "quillcore-key sha256//..." then "... listening on https://127.0.0.1:PORT"
        cls.pin = cls.engine.stdout.readline().split()[1]
        cls.url = cls.engine.stdout.readline().split()[-1]
        with open(PDF, "rb") as f:
            cls.pdf = base64.b64encode(f.read()).decode()

    @classmethod
    def tearDownClass(cls):
        cls.engine.terminate()
        cls.engine.wait(timeout=30)
        cls.engine.stdout.close()
        cls.work.cleanup()

    def setUp(self):
        self.home = tempfile.mkdtemp(dir=self.work.name)
        os.makedirs(self.home + "/config")
        with open(self.home + "/config/user-dirs.dirs", "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.home + "/data",
                        XDG_CONFIG_HOME=self.home + "/config", SEALDESK_LOG="warn")
        self.db = self.home + "/data/CorvaneOfflineSigner/app.db"
        [reply] = self.run_all([line({"id": 0, "cmd": "register_user", "args": {"payload": {
            "full_name": "Ann", "email": "ann@example.org", "password": "a long enough password"}}})])
        self.assertTrue(reply["ok"] and reply["value"]["success"], reply)
        self.user = reply["value"]["user_id"]

    def start(self, lines):
        """One sealdesk-cmd fed `lines`; returns a function giving its answers once it has ended."""
        p = subprocess.Popen([BINARY, "--engine-url", self.url, "--engine-pin", self.pin], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        result = {}
        t = threading.Thread(target=lambda: result.update(zip(("out", "err"), p.communicate(b"".join(lines)))))
        t.start()

        def finish():
            t.join(timeout=120)
            self.assertFalse(t.is_alive(), "sealdesk-cmd did not end")
            self.assertEqual(p.returncode, 0, result["err"][-2000:])
            answers = [json.loads(a) for a in result["out"].splitlines()]
            self.assertEqual(sorted(a["id"] for a in answers), sorted(json.loads(x)["id"] for x in lines))
            return answers
        return finish

    def run_all(self, lines):
        return self.start(lines)()

    def signings(self, first_id):
        return [line({"id": first_id + i, "cmd": "sign_pdf_with_image", "args": {"payload": {
            "pdf_base64": self.pdf, "image_base64": "", "mode": "dsc", "doc_title": f"doc {first_id + i}",
            "user_id": self.user, "boxes": [{"page": 1, "x_percent": 0.6, "y_percent": 0.8, "width_percent": 0.2,
                                             "height_percent": 0.1, "page_width": 612.0, "page_height": 792.0}]}}})
                for i in range(SIGNINGS)]

    def saves(self, first_id):
        return [line({"id": first_id + i, "cmd": "save_custom_field",
                      "args": {"userId": self.user, "label": f"label {i}", "value": f"value {i}"}})
                for i in range(SAVES)]

    def sql(self, query):
        out = subprocess.run(["sqlite3", "-json", "-readonly", self.db, query], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else []

    def check(self, signed, saved):
        check = subprocess.run(["sqlite3", "-readonly", self.db, "pragma integrity_check"], capture_output=True,
                               text=True)
        self.assertEqual(check.stdout, "ok\n", check.stdout[:2000] + check.stderr)

        # Every signing succeeded with a row of its own, under the path it answered.
        for a in signed:
            self.assertTrue(a["ok"] and a["value"]["success"], str(a)[:500])
            self.assertIsNotNone(a["value"]["document_id"], f"signing {a['id']} answered without its row")
        ids = [a["value"]["document_id"] for a in signed]
        self.assertEqual(len(set(ids)), len(ids), "a document id was given twice")
        rows = {r["id"]: r["signed_path"] for r in self.sql("SELECT id, signed_path FROM documents")}
        self.assertEqual(rows, {a["value"]["document_id"]: a["value"]["signed_path"] for a in signed})

        # Every saved field reads back.
        for a in saved:
            self.assertEqual((a["ok"], a["value"]["success"], a["value"]["message"]), (True, True, "Saved"), a)
        fields = {r["id"]: (r["label"], r["value"])
                  for r in self.sql("SELECT id, label, value FROM saved_custom_fields")}
        self.assertEqual(fields, {a["value"]["id"]: (f"label {a['id']}", f"value {a['id']}") for a in saved})

    def test_signings_in_parallel_beside_field_saves_one_after_another(self):
        signer = self.start(self.signings(1000))
        saver = self.start(self.saves(0))
        self.check(signer(), saver())

    def test_two_processes_each_signing_in_parallel(self):
        first = self.start(self.signings(1000))
        second = self.start(self.signings(2000))
        self.check(first() + second(), [])


if __name__ == "__main__":
    unittest.main()
