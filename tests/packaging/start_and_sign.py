"""The application started as its users start it, each time signing through the engine that it
started itself: `make run` (scripts/run-app.sh on the build's program, no display), the release
archive installed by its install.sh, and the Debian package's files. Each run gets a fresh home and
working folder, signs a real PDF twice from outside with sealdesk-cmd (a stamp, and a signature with
a SoftHSM2 token whose PIN a stand-in zenity answers), is checked with qpdf, pdfsig and pdfimages,
and is then ended with SIGTERM.

Environment: SOURCE_DIR, BUILD_DIR, SEALDESK_CMD, PACKAGES_DIR (what make_test_packages.sh made).
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "engine"))
import test_engine as te  # noqa: E402  (the token, the test authority, the PIN dialog, the PDF checks)

SOURCE = Path(os.environ.get("SOURCE_DIR", ".")).resolve()
BUILD = Path(os.environ.get("BUILD_DIR", SOURCE / "build")).resolve()
SEALDESK_CMD = os.environ.get("SEALDESK_CMD", str(BUILD / "sealdesk-cmd"))
PACKAGES = Path(os.environ.get("PACKAGES_DIR", BUILD / "tests/packaging/dist"))
PDF = te.MIME_SPEC
ENGINE_URL = "https://127.0.0.1:18899"
XVFB = ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24"]
TMP = None


def setUpModule():
    global TMP
    te.FIX = te.Fixture()  # the engine tests' helpers read their fixture from there
    TMP = Path(tempfile.mkdtemp(prefix="start-and-sign-"))


def tearDownModule():
    te.FIX.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def fresh_home(case):
    """HOME, its XDG folders, the token's module for p11-kit and a Documents folder; and a working
    folder elsewhere."""
    base = TMP / case
    home = base / "home"
    config = home / ".config"
    shutil.copytree(te.FIX.home / ".config", config)
    (home / "Documents").mkdir()
    (config / "user-dirs.dirs").write_text('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
    work = base / "work"
    work.mkdir()
    env = dict(te.FIX.env, HOME=str(home), XDG_CONFIG_HOME=str(config),
               XDG_DATA_HOME=str(home / ".local/share"), XDG_CACHE_HOME=str(home / ".cache"))
    for key in ("DISPLAY", "WAYLAND_DISPLAY", "SEALDESK_LOG", "SEALDESK_LOG_STYLE", "SEALDESK_EXE"):
        env.pop(key, None)
    # Not the engine's: the application sets its own.
    env["MALLOC_ARENA_MAX"] = "8"
    return base, home, work, env


# ---- how each kind of user starts it: (command, program, folder its engine must come from) --------

def from_build(base, home, work, env):
    if BUILD != SOURCE / "build":
        env["SEALDESK_EXE"] = str(BUILD / "sealdesk-offline")
    return ["bash", SOURCE / "scripts/run-app.sh"], BUILD / "sealdesk-offline", SOURCE


def from_archive(base, home, work, env):
    unpacked = base / "unpacked"
    unpacked.mkdir()
    archive = next(PACKAGES.glob("sealdesk-offline-*-linux-x86_64.tar.gz"))
    subprocess.run(["tar", "-xzf", archive, "-C", unpacked], check=True)
    installer = next(unpacked.glob("sealdesk-offline-*/install.sh"))
    subprocess.run(["sh", installer], env={"PATH": "/usr/bin:/bin", "HOME": str(home)}, check=True,
                   capture_output=True)
    launcher = home / ".local/bin/sealdesk-offline"
    return [*XVFB, launcher], launcher, home / ".local/opt/corvane-sealdesk"


def from_deb(base, home, work, env):
    root = base / "root"
    subprocess.run(["dpkg-deb", "-x", next(PACKAGES.glob("sealdesk-offline_*_amd64.deb")), root], check=True)
    return [*XVFB, root / "usr/bin/sealdesk-offline"], root / "usr/bin/sealdesk-offline", root


CASES = {
    "make_run": from_build,
    "installed_archive": from_archive,
    "debian_package": from_deb,
}


def engine_pids(log):
    text = log.read_text(errors="replace") if log.exists() else ""
    return [int(line.split("Java engine started, PID: ")[1].split()[0])
            for line in text.splitlines() if "Java engine started, PID: " in line]


def parent_of(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("PPid:"):
            return int(line.split()[1])
    return 0


class StartAndSign(unittest.TestCase):
    def run_case(self, name):
        base, home, work, env = fresh_home(name)
        command, program, engine_home = CASES[name](base, home, work, env)
        log = base / "app.err"
        with open(base / "app.out", "wb") as out, open(log, "wb") as err:
            launcher = subprocess.Popen([str(c) for c in command], cwd=work, env=env, stdout=out, stderr=err,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.stop_all, launcher, log)
        tail = lambda: "\n---- application log\n" + "\n".join(log.read_text(errors="replace").splitlines()[-40:])

        listening = f"listening on {ENGINE_URL}"
        self.assertTrue(te.wait_until(lambda: listening in log.read_text(errors="replace")
                                      or launcher.poll() is not None, 180)
                        and listening in log.read_text(errors="replace"),
                        "the engine that the application started listens" + tail())
        engine = engine_pids(log)[-1]
        app = parent_of(engine)
        self.assertEqual(Path(f"/proc/{app}/exe").resolve(), program.resolve(),
                         "the engine's parent is the program that was started")
        # As the application named them: a runtime may link to the system's JDK.
        args = Path(f"/proc/{engine}/cmdline").read_bytes().decode().split("\0")
        for what in (args[0], args[args.index("-jar") + 1]):
            self.assertTrue(Path(what).is_relative_to(engine_home.resolve()), f"{what} lies under {engine_home}")
        environ = Path(f"/proc/{engine}/environ").read_bytes().split(b"\0")
        self.assertIn(b"MALLOC_ARENA_MAX=2", environ, "the engine runs with two malloc arenas")

        stamp = self.sign(env, "image_only", te.red_png(base / "stamp.png"), tail)
        self.assertTrue(te.qpdf_ok(stamp), f"qpdf --check passes on {stamp}")
        self.assertEqual(te.signatures(stamp), [], "a stamp carries no signature")
        self.assertGreater(te.images_by_page(stamp)[1], te.images_by_page(PDF)[1], "the stamp is on page 1")

        prompts = te.FIX.prompts()
        sealed = self.sign(env, "dsc", "", tail)
        self.assertTrue(te.qpdf_ok(sealed), f"qpdf --check passes on {sealed}")
        self.assertEqual(te.signatures(sealed), [("Alice Example", True, True)], te.pdfsig(sealed))
        self.assertEqual(te.FIX.prompts(), prompts + 1, "the PIN was asked once")

        os.kill(app, signal.SIGTERM)
        try:
            code = launcher.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        self.assertEqual(code, 0, "SIGTERM ends the application with code 0" + tail())
        self.assertTrue(te.wait_until(lambda: not te.alive(engine), 15), "the engine is gone" + tail())

    def sign(self, env, mode, image, tail):
        payload = {"pdf_base64": base64.b64encode(PDF.read_bytes()).decode(), "image_base64": image,
                   "boxes": [{"page": 1, "x_percent": 0.6, "y_percent": 0.8, "width_percent": 0.25,
                              "height_percent": 0.08, "page_width": 609.7, "page_height": 789.0}],
                   "doc_title": "Started " + mode, "mode": mode, "reason": "Start-up"}
        request = json.dumps({"id": 1, "cmd": "sign_pdf_with_image", "args": {"payload": payload}}) + "\n"
        out = subprocess.run([SEALDESK_CMD, "--engine-url", ENGINE_URL], input=request, capture_output=True,
                             text=True, env=env, timeout=300)
        lines = out.stdout.splitlines()
        self.assertTrue(lines, f"sealdesk-cmd answers ({mode}): {out.stderr}")
        reply = json.loads(lines[0])
        self.assertTrue(reply["ok"], out.stdout + tail())
        value = reply["value"] if isinstance(reply["value"], dict) else json.loads(reply["value"])
        self.assertTrue(value["success"], f"{mode}: {value['message']}" + tail())
        return Path(value["signed_path"])

    def stop_all(self, launcher, log):
        """Whatever a failed run left: the application, its display and its engine."""
        for pid in engine_pids(log):
            if te.alive(pid):
                try:
                    os.killpg(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if launcher.poll() is None:
            os.killpg(launcher.pid, signal.SIGKILL)
            launcher.wait()


for _name in CASES:
    setattr(StartAndSign, f"test_{_name}", lambda self, n=_name: self.run_case(n))


if __name__ == "__main__":
    unittest.main()
