"""kill -9 while finalize_batch_zip writes the archive: nothing under an
archive's name may be a broken archive (checked by unzip -t)."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else "build/sealdesk-cmd"


class KilledArchive(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        home = self.tmp.name
        os.makedirs(home + "/config")
        with open(home + "/config/user-dirs.dirs", "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
        self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                        SEALDESK_LOG="off")
        self.signed = home + "/Documents/CorvaneSealdesk/Signed"
        os.makedirs(self.signed)
        # Incompressible documents, so that writing the archive takes a while.
        self.paths = []
        for i in range(12):
            p = f"{home}/doc_{i}_signed.pdf"
            with open(p, "wb") as f:
                f.write(b"%PDF-1.4\n" + os.urandom(8 << 20))
            self.paths.append(p)

    def tearDown(self):
        self.tmp.cleanup()

    def start(self):
        request = {"id": 1, "cmd": "finalize_batch_zip",
                   "args": {"payload": {"batch_title": "killed", "signed_paths": self.paths, "sign_method": "dsc",
                                        "temp_document_ids": []}}}
        p = subprocess.Popen([BINARY, "--engine-url", "https://127.0.0.1:1"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=self.env)
        p.stdin.write((json.dumps(request) + "\n").encode())
        p.stdin.flush()
        return p

    def archives(self):
        return sorted(n for n in os.listdir(self.signed) if n.endswith(".zip"))

    def test_a_kill_mid_archive_leaves_no_broken_archive(self):
        for _ in range(3):
            p = self.start()
            deadline = time.monotonic() + 60
            # Wait until the archive is being written, then kill at once.
            while time.monotonic() < deadline and not any(
                    os.path.getsize(os.path.join(self.signed, n)) > (1 << 20) for n in os.listdir(self.signed)):
                time.sleep(0.005)
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=60)
            p.stdin.close()
            p.stdout.close()
            for name in self.archives():
                check = subprocess.run(["unzip", "-tqq", os.path.join(self.signed, name)], capture_output=True)
                self.assertEqual(check.returncode, 0, (name, check.stdout, check.stderr))
        # The kills came while the archive was written, not after it was named.
        self.assertEqual(self.archives(), [])

        # Left alone, the same call names one complete archive and no temporary file stays.
        for n in os.listdir(self.signed):
            os.unlink(os.path.join(self.signed, n))
        p = self.start()
        p.stdin.close()
        answer = json.loads(p.stdout.readline())
        p.stdout.close()
        self.assertEqual(p.wait(timeout=120), 0)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(os.listdir(self.signed), [os.path.basename(answer["value"]["zip_path"])])
        self.assertEqual(subprocess.run(["unzip", "-tqq", answer["value"]["zip_path"]]).returncode, 0)


if __name__ == "__main__":
    unittest.main()
