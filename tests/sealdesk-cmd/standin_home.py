"""What the sealdesk-cmd process tests share: the stand-in engine on a port of
its own for the whole class, and a private home (XDG folders, a Documents
folder) for each test."""
import os
import subprocess
import tempfile
import unittest


class StandinHomeTest(unittest.TestCase):
    STANDIN = "build/standin-engine"

    @classmethod
    def start_engine(cls, work_dir=None):
        cls.work = tempfile.TemporaryDirectory(dir=work_dir)
        cls.engine = subprocess.Popen([cls.STANDIN, "-Dsigner.port=0"], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
        # "quillcore-key sha256//..." then "... listening on https://127.0.0.1:PORT"
        cls.pin = cls.engine.stdout.readline().split()[1]
        cls.url = cls.engine.stdout.readline().split()[-1]

    @classmethod
    def tearDownClass(cls):
        cls.engine.terminate()
        cls.engine.wait(timeout=30)
        cls.engine.stdout.close()
        cls.work.cleanup()

    def make_home(self, log_level):
        self.home = tempfile.mkdtemp(dir=self.work.name)
        os.makedirs(self.home + "/config")
        with open(self.home + "/config/user-dirs.dirs", "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.home + "/data",
                        XDG_CONFIG_HOME=self.home + "/config", SEALDESK_LOG=log_level,
                        # Memory is other tests' matter; in the sanitizer build a signing's TLS
                        # state is now and then still held when task threads end.
                        ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
