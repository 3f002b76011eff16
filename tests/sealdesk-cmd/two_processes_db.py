"""Two sealdesk-cmd processes on one home share app.db, as two windows or the
command line beside the window do: the file stays intact (checked by the
sqlite3 tool), every success has its row, no document id is given twice and
every saved field reads back. A database locked for longer than a moment is
waited for."""
import base64
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from standin_home import StandinHomeTest

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else "build/sealdesk-cmd"
StandinHomeTest.STANDIN = sys.argv.pop(1) if len(sys.argv) > 1 else "build/standin-engine"
# The first page of a PDF that nobody here wrote, cut out by qpdf: small, so
# that the engine's time goes to many signings rather than to large ones.
PDF = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"
SIGNINGS = 300  # per process
IN_FLIGHT = 24  # signings under way at once in each process, all the time
SAVES = 300  # at least; one after another until the signings are done


def line(obj):
    return (json.dumps(obj) + "\n").encode()


class Host:
    """One sealdesk-cmd fed the request lines of `requests`, each sent once fewer
    than `in_flight` are unanswered."""

    def __init__(self, test, requests, in_flight):
        self.err = tempfile.TemporaryFile()
        self.p = subprocess.Popen([BINARY, "--engine-url", test.url, "--engine-pin", test.pin],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, env=test.env)
        self.answers, self.sent = [], []
        self.done = threading.Event()
        gate = threading.Semaphore(in_flight)

        def feed():
            try:
                for request in requests:
                    gate.acquire()
                    self.sent.append(json.loads(request)["id"])
                    self.p.stdin.write(request)
                    self.p.stdin.flush()
            finally:
                self.p.stdin.close()

        def read():
            for answer in self.p.stdout:
                self.answers.append(json.loads(answer))
                gate.release()
            self.done.set()
        self.threads = [threading.Thread(target=feed), threading.Thread(target=read)]
        for t in self.threads:
            t.start()

    def finish(self, test):
        for t in self.threads:
            t.join(timeout=120)
            test.assertFalse(t.is_alive(), "sealdesk-cmd did not end")
        self.p.stdout.close()
        self.err.seek(0)
        with self.err:
            test.assertEqual(self.p.wait(timeout=60), 0, self.err.read().decode(errors="replace")[-6000:])
        test.assertEqual(sorted(a["id"] for a in self.answers), sorted(self.sent))
        return self.answers


class TwoProcesses(StandinHomeTest):
    @classmethod
    def setUpClass(cls):
        # In memory: the writers wait for each other's locks, not for a loaded disk.
        cls.start_engine("/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
        page = cls.work.name + "/page.pdf"
        subprocess.run(["qpdf", "--empty", "--pages", PDF, "1", "--", page], check=True)
        with open(page, "rb") as f:
            cls.pdf = base64.b64encode(f.read()).decode()

    def setUp(self):
        self.make_home("warn")
        self.db = self.home + "/data/CorvaneOfflineSigner/app.db"
        [reply] = Host(self, [line({"id": 0, "cmd": "register_user", "args": {"payload": {
            "full_name": "Ann", "email": "ann@example.org", "password": "a long enough password"}}})], 1).finish(self)
        self.assertTrue(reply["ok"] and reply["value"]["success"], reply)
        self.user = reply["value"]["user_id"]

    def payload(self, i):
        return {"pdf_base64": self.pdf, "image_base64": "", "mode": "dsc", "doc_title": f"doc {i}",
                "user_id": self.user, "boxes": [{"page": 1, "x_percent": 0.6, "y_percent": 0.8, "width_percent": 0.2,
                                                 "height_percent": 0.1, "page_width": 612.0, "page_height": 792.0}]}

    def signings(self, first_id):
        for i in range(first_id, first_id + SIGNINGS):
            yield line({"id": i, "cmd": "sign_pdf_with_image", "args": {"payload": self.payload(i)}})

    def saves(self, beside):
        i = 0
        while i < SAVES or not beside.done.is_set():
            yield line({"id": i, "cmd": "save_custom_field",
                        "args": {"userId": self.user, "label": f"label {i}", "value": f"value {i}"}})
            i += 1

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
        signer = Host(self, self.signings(1000), IN_FLIGHT)
        saver = Host(self, self.saves(signer), 1)
        self.check(signer.finish(self), saver.finish(self))

    def test_two_processes_each_signing_in_parallel(self):
        first = Host(self, self.signings(1000), IN_FLIGHT)
        second = Host(self, self.signings(2000), IN_FLIGHT)
        self.check(first.finish(self) + second.finish(self), [])

    def signing_waiting_for_its_row(self):
        """A sealdesk-cmd that has saved a signed file and goes on to record
        it, with its standard input still open."""
        log = self.home + "/cmd.log"
        with open(log, "wb") as err:
            p = subprocess.Popen([BINARY, "--engine-url", self.url, "--engine-pin", self.pin], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=err, env=self.env)
        p.stdin.write(line({"id": 1, "cmd": "sign_pdf_with_image", "args": {"payload": self.payload(1)}}))
        p.stdin.flush()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and p.poll() is None:
            with open(log, "rb") as f:
                if b"Signed PDF saved to" in f.read():
                    break
            time.sleep(0.05)
        return p

    def test_a_database_locked_past_a_few_seconds_is_waited_for(self):
        self.env["SEALDESK_LOG"] = "info"
        locker = sqlite3.connect(self.db, isolation_level=None)
        locker.execute("BEGIN EXCLUSIVE")
        p = self.signing_waiting_for_its_row()
        p.stdin.close()
        # The row waits for the lock, held well past a short time-out.
        time.sleep(8)
        locker.execute("ROLLBACK")
        locker.close()
        reply = json.loads(p.stdout.readline())["value"]
        p.stdout.close()
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertTrue(reply["success"], reply)
        self.assertIsNotNone(reply["document_id"], reply["message"])
        self.assertEqual(self.sql("SELECT id, signed_path FROM documents"),
                         [{"id": reply["document_id"], "signed_path": reply["signed_path"]}])

    def test_reads_beside_a_row_waiting_for_another_process_answer_at_once(self):
        """A signing's row waits for another process's write lock; the same
        process's other commands do not wait behind it."""
        self.env["SEALDESK_LOG"] = "info"
        locker = sqlite3.connect(self.db, isolation_level=None)
        locker.execute("BEGIN IMMEDIATE")
        locked_at = time.monotonic()
        p = self.signing_waiting_for_its_row()
        reads = [("list_documents", {"userId": self.user, "search": None}),
                 ("get_user_settings", {"userId": self.user}),
                 ("get_document_count", {"userId": self.user})]
        times, answers = {}, {}
        for n, (cmd, args) in enumerate(reads, start=2):
            sent = time.monotonic()
            p.stdin.write(line({"id": n, "cmd": cmd, "args": args}))
            p.stdin.flush()
            answers[cmd] = json.loads(p.stdout.readline())
            times[cmd] = time.monotonic() - sent
        print("answer times beside the waiting row (s):", {k: round(v, 3) for k, v in times.items()}, file=sys.stderr)
        for n, (cmd, _) in enumerate(reads, start=2):
            self.assertEqual(answers[cmd]["id"], n, answers[cmd])
            self.assertTrue(answers[cmd]["ok"] and "locked" not in json.dumps(answers[cmd]), answers[cmd])
            # Under the commands' own 5 s wait for a busy database: a read that met the lock took that long.
            self.assertLess(times[cmd], 4.0, f"{cmd} waited behind the signing's row")
        self.assertEqual(self.sql("SELECT COUNT(*) AS n FROM documents"), [{"n": 0}])
        # Held 15 s in all, well past the window's own wait; then the row is written.
        time.sleep(max(0.0, 15 - (time.monotonic() - locked_at)))
        locker.execute("ROLLBACK")
        locker.close()
        p.stdin.close()
        reply = json.loads(p.stdout.readline())
        p.stdout.close()
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertEqual(reply["id"], 1, reply)
        self.assertIsNotNone(reply["value"]["document_id"], reply["value"]["message"])
        self.assertEqual(self.sql("SELECT id, signed_path FROM documents"),
                         [{"id": reply["value"]["document_id"], "signed_path": reply["value"]["signed_path"]}])


if __name__ == "__main__":
    unittest.main()
