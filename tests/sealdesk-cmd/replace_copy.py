"""Copies as the user makes them, by the whole sealdesk-cmd process: the save
dialog's confirmed replace in a folder the user may not write to, through
symbolic links (and not through another user's link in a sticky folder), on
a full disk, kill -9 during a copy, and the next copy into that folder
clearing what the killed one left. As root every permission holds, so the
commands then run as nobody, and daemon plays the other user."""
import ctypes
import hashlib
import json
import os
import pwd
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/sealdesk-cmd")
ROOT = os.geteuid() == 0
AS_USER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if ROOT else []
USER = pwd.getpwnam("nobody").pw_uid if ROOT else os.geteuid()
GROUP = pwd.getpwnam("nobody").pw_gid if ROOT else os.getegid()
OTHER = pwd.getpwnam("daemon").pw_uid
BIG = 96 << 20  # large enough that a kill comes while the bytes are written



def refused(chosen, reason):
    """What a refused save says: the path chosen, unless the reason names it already."""
    return "Could not save file: " + (reason if chosen in reason else "%s: %s" % (chosen, reason))

class CopyFixture(unittest.TestCase):
    """A home of the user's own, a stand-in zenity, and the commands run as that user."""

    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", self.home])
        self.addCleanup(subprocess.run, ["chmod", "-R", "u+w", self.home])
        os.chmod(self.home, 0o755)
        self.mine(self.home)
        bin_dir = self.dir("bin")
        with open(bin_dir + "/zenity", "w") as f:
            f.write('#!/bin/sh\ncat "$HOME/zenity-answer"\n')
        os.chmod(bin_dir + "/zenity", 0o755)
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.home + "/data",
                        XDG_CONFIG_HOME=self.home + "/config", PATH=bin_dir + ":" + os.environ["PATH"],
                        SEALDESK_LOG="off", ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")

    def mine(self, path):
        if ROOT:
            os.lchown(path, USER, GROUP)

    def dir(self, name):
        path = os.path.join(self.home, name)
        os.makedirs(path)
        self.mine(path)
        return path

    def file(self, path, data, mode=0o644):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        self.mine(path)
        return path

    def lock(self, folder):
        """The user may no longer add or remove names in the folder."""
        if ROOT:
            os.chown(folder, 0, 0)
        os.chmod(folder, 0o555)

    def start(self, cmd, args):
        p = subprocess.Popen(AS_USER + [BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env)
        p.stdin.write((json.dumps({"id": 1, "cmd": cmd, "args": args}) + "\n").encode())
        p.stdin.close()
        return p

    def call(self, cmd, args):
        p = self.start(cmd, args)
        answer = json.loads(p.stdout.readline())
        p.stdout.close()
        self.assertEqual(p.wait(timeout=120), 0)
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def save_as(self, src, chosen):
        with open(self.home + "/zenity-answer", "w") as f:
            f.write(chosen + "\n")
        return {"sourcePath": src, "suggestedName": "copy.pdf"}

    def replace(self, src, chosen):
        return self.call("save_file_with_dialog", self.save_as(src, chosen))

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    @staticmethod
    def partials(folder):
        return sorted(n for n in os.listdir(folder) if n.startswith(".partial-"))

    def sticky(self, name, owner=0):
        """A folder anyone may add to, like /tmp."""
        path = self.dir(name)
        if ROOT:
            os.chown(path, owner, owner)
        os.chmod(path, 0o1777)
        return path

    def planted(self, target, link, uid):
        os.symlink(target, link)
        if ROOT:
            os.lchown(link, uid, uid)
        return link

    @staticmethod
    def state(folders, files):
        """The names in each folder and the checksum of each file (None when missing)."""
        names = {d: sorted(os.listdir(d)) for d in folders}
        sums = {f: hashlib.sha256(CopyFixture.read(f)).hexdigest() if os.path.exists(f) else None for f in files}
        return names, sums


class Copies(CopyFixture):
    def test_confirmed_replace_in_a_locked_folder_and_through_links(self):
        new = self.file(self.dir("signed") + "/new.pdf", b"%PDF new content")
        old = b"%PDF the old content, longer than the new one"
        cases = {}

        # The folder takes no new file; the file may be written: written in place.
        locked = self.dir("locked")
        cases["locked folder"] = (self.file(locked + "/chosen.pdf", old), locked + "/chosen.pdf")
        self.lock(locked)

        # A link in one folder to a file in another, through a relative link in between.
        links, targets = self.dir("links"), self.dir("targets")
        self.file(targets + "/real.pdf", old)
        os.symlink("real.pdf", targets + "/middle.pdf")
        os.symlink("../targets/middle.pdf", links + "/chosen.pdf")
        cases["link"] = (links + "/chosen.pdf", targets + "/real.pdf")

        # A link in a locked folder to a file in a folder the user may write to.
        locked2 = self.dir("locked2")
        self.file(targets + "/other.pdf", old)
        os.symlink(targets + "/other.pdf", locked2 + "/chosen.pdf")
        self.mine(locked2 + "/chosen.pdf")
        self.lock(locked2)
        cases["link in locked folder"] = (locked2 + "/chosen.pdf", targets + "/other.pdf")

        # A link to a file not there yet: the file is made where the link points.
        os.symlink("made.pdf", targets + "/dangling.pdf")
        cases["link to a missing file"] = (targets + "/dangling.pdf", targets + "/made.pdf")

        for name, (chosen, written) in cases.items():
            with self.subTest(name):
                before = {d: sorted(os.listdir(d)) for d in {os.path.dirname(chosen), os.path.dirname(written)}}
                link = os.readlink(chosen) if os.path.islink(chosen) else None
                inode = os.stat(written).st_ino if os.path.exists(written) else None
                reply = self.replace(new, chosen)
                self.assertEqual((reply["success"], reply["message"], reply["saved_path"]), (True, "", chosen))
                self.assertEqual(self.read(written), b"%PDF new content")
                self.assertEqual(os.readlink(chosen) if link else None, link)  # still the same link
                if name == "locked folder":
                    self.assertEqual(os.stat(written).st_ino, inode)
                    self.assertEqual(stat.S_IMODE(os.stat(written).st_mode), 0o644)
                for d, names in before.items():  # no other new name, no hidden file left
                    made = {os.path.basename(written)} if d == os.path.dirname(written) else set()
                    self.assertEqual(sorted(os.listdir(d)), sorted(set(names) | made))

        # A file the user may not write, in a folder that takes no new file: refused, kept.
        locked_dir = self.dir("refused")
        refused_file = self.file(locked_dir + "/chosen.pdf", old, mode=0o444)
        self.lock(locked_dir)
        reply = self.replace(new, refused_file)
        self.assertEqual((reply["success"], reply["message"]),
                         (False, refused(refused_file, "Permission denied (os error 13)")))
        self.assertEqual(self.read(refused_file), old)

    def test_another_users_link_in_a_sticky_folder_is_not_followed(self):
        if not ROOT:
            self.skipTest("planting a link of another user needs root")
        new = self.file(self.dir("signed") + "/new.pdf", b"%PDF new content")
        old = b"%PDF the user's own file"
        targets = self.dir("targets")
        real = self.file(targets + "/real.pdf", old)
        autostart = self.dir("config") + "/autostart"
        os.makedirs(autostart)
        self.mine(autostart)
        shared, links = self.sticky("shared"), self.dir("links")

        planted = self.planted(real, shared + "/chosen.pdf", OTHER)
        self.planted(autostart + "/x.desktop", shared + "/missing.pdf", OTHER)
        # The user's own relative link leads to another user's one.
        self.planted("../targets/real.pdf", shared + "/hop.pdf", OTHER)
        os.symlink("../shared/hop.pdf", links + "/chosen.pdf")
        self.mine(links + "/chosen.pdf")
        # Another user's link to a folder, on the way to the file.
        self.planted("../targets", shared + "/folder", OTHER)

        cases = [
            ("link to the user's file", planted, planted),
            ("link to a missing file", shared + "/missing.pdf", shared + "/missing.pdf"),
            ("chain through a planted link", links + "/chosen.pdf", shared + "/hop.pdf"),
            ("planted link to a folder", shared + "/folder/real.pdf", shared + "/folder"),
        ]
        folders = [targets, autostart, shared, links]
        files = [real, autostart + "/x.desktop"]
        for name, chosen, link in cases:
            with self.subTest(name):
                before = self.state(folders, files)
                reply = self.replace(new, chosen)
                self.assertEqual((reply["success"], reply["message"]),
                                 (False, refused(chosen, "%s is a link of another user: not followed" % link)))
                self.assertEqual(self.state(folders, files), before)
        self.assertFalse(os.path.lexists(autostart + "/x.desktop"))
        subprocess.run(["sha256sum", "--check", "--quiet", "-"], input=("%s  %s\n" % (
            hashlib.sha256(old).hexdigest(), real)).encode(), check=True)

    def test_links_that_the_system_follows_are_replaced_through(self):
        new = self.file(self.dir("signed") + "/new.pdf", b"%PDF new content")
        targets = self.dir("targets")
        shared = self.sticky("shared")
        real = [self.file(targets + "/real%d.pdf" % i, b"%PDF the user's own file") for i in range(3)]
        cases = [  # name, chosen, link that stays, file written
            ("own link", self.planted(real[0], shared + "/mine.pdf", USER), shared + "/mine.pdf", real[0]),
            ("own link to a folder", shared + "/folder/real1.pdf", self.planted(targets, shared + "/folder", USER),
             real[1]),
        ]
        if ROOT:  # root's links are followed wherever they lie
            cases.append(("root's link", self.planted(real[2], shared + "/root.pdf", 0),
                          shared + "/root.pdf", real[2]))
        for name, chosen, link, written in cases:
            with self.subTest(name):
                reply = self.replace(new, chosen)
                self.assertEqual((reply["success"], reply["message"]), (True, ""))
                subprocess.run(["cmp", new, written], check=True)
                self.assertTrue(os.path.islink(link))

    def private_disk(self, size):
        """A tmpfs of `size` bytes of the user's own, in a mount namespace of this process."""
        if not ROOT:
            self.skipTest("a disk of its own (a tmpfs in a private mount namespace) needs root")
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
            self.skipTest("no mount namespace: " + os.strerror(ctypes.get_errno()))
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        disk = self.dir("disk")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=755,uid=%d,gid=%d" % (size, USER, GROUP),
                        "tmpfs", disk], check=True)
        self.addCleanup(subprocess.run, ["umount", disk])
        return disk

    @staticmethod
    def fill(path):
        """Takes what room is left on the disk of `path`."""
        with open(path, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\xff" * 4096)
                    f.flush()
            except OSError:
                pass

    def without_fallocate(self):
        """Environment for a process whose file system has no fallocate: the
        call fails with EOPNOTSUPP and leaves a mark that it was made."""
        shim = self.home + "/no-fallocate.so"
        code = ("#define _GNU_SOURCE\n#include <errno.h>\n#include <fcntl.h>\n#include <stdlib.h>\n"
                "#include <unistd.h>\n"
                "static int refuse(void) { const char* m = getenv(\"FALLOCATE_MARK\");\n"
                "  if (m) close(open(m, O_WRONLY | O_CREAT, 0644)); errno = EOPNOTSUPP; return -1; }\n"
                "int fallocate(int fd, int mode, off_t at, off_t len) { return refuse(); }\n"
                "int fallocate64(int fd, int mode, off_t at, off_t len) { return refuse(); }\n")
        subprocess.run(["cc", "-shared", "-fPIC", "-x", "c", "-o", shim, "-"], input=code.encode(), check=True)
        return dict(self.env, LD_PRELOAD=shim, FALLOCATE_MARK=self.home + "/fallocate-called",
                    ASAN_OPTIONS=self.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0")

    def test_a_full_disk_never_destroys_the_file_replaced_in_place(self):
        disk = self.private_disk(1 << 20)
        locked = self.dir("disk/locked")
        signed = self.dir("signed")
        chosen = self.file(locked + "/chosen.pdf", os.urandom(256 << 10))
        self.lock(locked)
        plain, no_fallocate = self.env, self.without_fallocate()
        cases = [  # label, new size, disk left full, fallocate, replaced
            ("larger on a full disk", 512 << 10, True, True, False),
            ("larger on a full disk, no fallocate", 512 << 10, True, False, False),
            ("smaller on a full disk", 128 << 10, True, True, True),
            ("larger where it fits, no fallocate", 384 << 10, False, False, True),
            ("larger where it fits", 640 << 10, False, True, True),
        ]
        for label, size, full, fallocate, replaced in cases:
            with self.subTest(label):
                if full:
                    self.fill(disk + "/filler")
                elif os.path.exists(disk + "/filler"):
                    os.remove(disk + "/filler")
                before = self.read(chosen)
                new = self.file(signed + "/new%d.pdf" % size, os.urandom(size))
                self.env = plain if fallocate else no_fallocate
                reply = self.replace(new, chosen)
                self.env = plain
                if not fallocate:  # the stand-in for such a file system was in use
                    os.remove(self.home + "/fallocate-called")
                if replaced:
                    self.assertEqual((reply["success"], reply["message"]), (True, ""))
                    subprocess.run(["cmp", new, chosen], check=True)
                else:
                    self.assertEqual((reply["success"], reply["message"]),
                                     (False, refused(chosen, "No space left on device (os error 28)")))
                    sums = subprocess.run(["sha256sum", chosen], capture_output=True, check=True).stdout
                    self.assertEqual(sums.split()[0].decode(), hashlib.sha256(before).hexdigest())
                    self.assertEqual(os.stat(chosen).st_size, len(before))
                self.assertEqual(os.listdir(locked), ["chosen.pdf"])

    def kill_when(self, p, started):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and p.poll() is None and not started():
            time.sleep(0.001)
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
        p.stdout.close()
        self.assertEqual(p.returncode, -signal.SIGKILL, "the copy ended before the kill")

    def test_a_killed_copy_leaves_the_old_file_or_the_new_and_the_next_copy_clears_it(self):
        out = self.dir("out")
        new = self.file(self.dir("signed") + "/new.pdf", os.urandom(BIG))
        old = os.urandom(1 << 20)
        copies = {
            "replace": ("save_file_with_dialog", lambda: self.save_as(new, self.file(out + "/chosen.pdf", old))),
            "save to folder": ("save_file_to_folder",
                               lambda: {"sourcePath": new, "folderPath": out, "filename": "kept.pdf"}),
        }
        left = []
        for name, (cmd, args) in copies.items():
            with self.subTest(name):
                p = self.start(cmd, args())
                self.kill_when(p, lambda: set(self.partials(out)) - set(left))
                now = self.partials(out)
                self.assertNotEqual(set(now) - set(left), set(), "the kill came after the copy was named")
                # Each copy first clears what the one killed before it left.
                self.assertEqual(len(now), 1)
                left = now
                if cmd == "save_file_with_dialog":
                    self.assertIn(self.read(out + "/chosen.pdf"), (old, self.read(new)))
                self.assertEqual([n for n in os.listdir(out) if not n.startswith(".")], ["chosen.pdf"])

        # Another user's hidden file of a process that ended stays.
        if ROOT:
            foreign = out + "/.partial-%d-0" % self.ended_pid()
            with open(foreign, "wb") as f:
                f.write(b"someone else's")
        small = self.file(self.home + "/small.pdf", b"%PDF small")
        reply = self.call("save_file_to_folder", {"sourcePath": small, "folderPath": out, "filename": "next.pdf"})
        self.assertTrue(reply["success"], reply)
        self.assertEqual(self.partials(out), [os.path.basename(foreign)] if ROOT else [])
        self.assertEqual(self.read(out + "/next.pdf"), b"%PDF small")

    @staticmethod
    def ended_pid():
        p = subprocess.Popen(["true"])
        p.wait()
        return p.pid

    def test_a_kill_during_a_write_in_place(self):
        """In place cannot be one step: a kill leaves the new bytes written so
        far over the old ones, the rest of the old file after them, and no
        other file."""
        new = self.file(self.dir("signed") + "/new.pdf", os.urandom(BIG))
        new_bytes = self.read(new)
        locked = self.dir("locked")
        old = os.urandom(BIG + (1 << 20))
        chosen = self.file(locked + "/chosen.pdf", old)
        self.lock(locked)
        written = os.stat(chosen).st_mtime_ns

        p = self.start("save_file_with_dialog", self.save_as(new, chosen))
        self.kill_when(p, lambda: os.stat(chosen).st_mtime_ns != written)
        got = self.read(chosen)
        cut = next((i for i in range(0, len(got), 1 << 16) if got[i:i + (1 << 16)] != new_bytes[i:i + (1 << 16)]),
                   len(got))
        while cut < len(got) and cut < len(new_bytes) and got[cut] == new_bytes[cut]:
            cut += 1
        self.assertEqual(got, new_bytes[:cut] + old[cut:] if got != new_bytes else new_bytes)
        self.assertEqual(os.listdir(locked), ["chosen.pdf"])


if __name__ == "__main__":
    unittest.main()
