"""No other local user decides where the user's files are written, by the
whole sealdesk-cmd process run as nobody while daemon plays the other user:
daemon's links are never followed (in folders of daemon's own, in shared
folders with or without the sticky bit, in a chain that starts at the user's
own link, as the name of a default folder), daemon's files in a sticky folder
are never written into, and a folder swapped for a link while the user saves
never redirects the save. Nothing of the user's changes, nothing is created
and no hidden partial file stays; the user's and root's links still work."""
import hashlib
import json
import os
import subprocess
import sys
import unittest

from replace_copy import OTHER, ROOT, USER, CopyFixture, refused

AS_OTHER = ["setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups"]
NOT_FOLLOWED = "%s is a link of another user: not followed"


@unittest.skipUnless(ROOT, "planting files of another user needs root")
class OtherUsers(CopyFixture):
    def setUp(self):
        super().setUp()
        self.new = self.file(self.dir("signed") + "/new.pdf", b"%PDF the user's new document")
        self.targets = self.dir("targets")
        self.old = b"%PDF the user's own file"
        self.real = self.file(self.targets + "/real.pdf", self.old)
        self.autostart = self.dir("config/autostart")
        self.shared = self.sticky("shared")

    def theirs(self, path, mode=None):
        os.lchown(path, OTHER, OTHER)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def their_dir(self, path, mode=0o755):
        os.makedirs(path)
        return self.theirs(path, mode)

    def everything(self):
        """Every folder under the home with its names, and every file's checksum
        (but the commands' own database and the stand-in dialog's answer)."""
        names, sums = {}, {}
        for top, dirs, files in os.walk(self.home):
            if top == self.home:
                dirs[:] = [d for d in dirs if d != "data"]
                files = [f for f in files if f != "zenity-answer"]
            names[top] = sorted(dirs + files)
            for f in files:
                path = os.path.join(top, f)
                if not os.path.islink(path):
                    sums[path] = hashlib.sha256(self.read(path)).hexdigest()
        return names, sums

    def assert_untouched(self, before):
        self.assertEqual(self.everything(), before)
        # sha256sum of the user's file, by a tool of its own.
        subprocess.run(["sha256sum", "--check", "--quiet", "-"], check=True, input=(
            "%s  %s\n" % (hashlib.sha256(self.old).hexdigest(), self.real)).encode())

    def test_links_of_another_user_are_not_followed_wherever_they_lie(self):
        theirs = self.their_dir(self.shared + "/theirs")  # daemon's own folder in a sticky one
        world = self.dir("world")
        os.chown(world, 0, 0)
        os.chmod(world, 0o777)  # anyone may add names, no sticky bit
        team = self.their_dir(self.home + "/team", 0o2775)  # group-writable, setgid
        links = self.dir("links")
        link = lambda target, at: self.theirs(self.planted(target, at, OTHER))
        cases = [  # label, chosen, the link named
            ("in a folder of theirs inside a sticky folder", link(self.real, theirs + "/contract.pdf"), None),
            ("in a world-writable folder without the sticky bit", link(self.real, world + "/contract.pdf"), None),
            ("in a group-writable setgid folder", link(self.real, team + "/contract.pdf"), None),
            ("to a missing file of the user's", link(self.autostart + "/x.desktop", theirs + "/start.pdf"), None),
            ("to a folder on the way", link(self.targets, theirs + "/folder") + "/real.pdf", theirs + "/folder"),
            ("chain from the user's own link", self.planted("../team/hop.pdf", links + "/chosen.pdf", USER),
             link("../targets/real.pdf", team + "/hop.pdf")),
        ]
        for label, chosen, named in cases:
            with self.subTest(label):
                before = self.everything()
                reply = self.replace(self.new, chosen)
                self.assertEqual((reply["success"], reply["message"]),
                                 (False, refused(chosen, NOT_FOLLOWED % (named or chosen))))
                self.assert_untouched(before)

    def test_a_default_folder_named_by_a_link_of_another_user(self):
        theirs = self.their_dir(self.shared + "/theirs")
        out = self.theirs(self.planted(self.autostart, theirs + "/out", OTHER))
        made = self.theirs(self.planted(self.autostart + "/made", theirs + "/made", OTHER))
        docs = self.theirs(self.planted(self.autostart, theirs + "/docs", OTHER))
        with open(self.home + "/config/user-dirs.dirs", "w") as f:
            f.write('XDG_DOCUMENTS_DIR="%s"\n' % docs)
        batch = {"payload": {"batch_title": "batch", "signed_paths": [self.new], "sign_method": "dsc",
                             "temp_document_ids": []}}
        cases = [  # label, command, arguments, reply
            ("folder to save to", "save_file_to_folder",
             {"sourcePath": self.new, "folderPath": out, "filename": "x.desktop"},
             "Failed to copy file: " + NOT_FOLLOWED % out),
            ("missing folder to save to", "save_file_to_folder",
             {"sourcePath": self.new, "folderPath": made + "/sub", "filename": "x.desktop"},
             "Target folder doesn't exist and couldn't be created: " + NOT_FOLLOWED % made),
            ("signed-output folder of a batch archive", "finalize_batch_zip", batch,
             "Failed to create ZIP file: " + NOT_FOLLOWED % docs),
        ]
        for label, cmd, args, message in cases:
            with self.subTest(label):
                before = self.everything()
                reply = self.call(cmd, args)
                self.assertEqual((reply["success"], reply["message"]), (False, message))
                self.assert_untouched(before)
        self.assertEqual(os.listdir(self.autostart), [])

    def test_a_file_of_another_user_in_a_sticky_folder_is_left_as_it_is(self):
        their_file = self.theirs(self.file(self.shared + "/open.pdf", b"%PDF daemon's", 0o666))
        their_own = self.their_dir(self.home + "/daemon")
        original = self.theirs(self.file(their_own + "/kept.pdf", b"%PDF daemon's kept", 0o666))
        os.link(original, self.shared + "/hard.pdf")
        for label, chosen in [("0666 file", their_file), ("hard link of theirs", self.shared + "/hard.pdf")]:
            with self.subTest(label):
                before = self.everything()
                reply = self.replace(self.new, chosen)
                self.assertEqual((reply["success"], reply["message"]), (
                    False, "Could not save file: %s belongs to another user (daemon): left as it is" % chosen))
                self.assert_untouched(before)
                self.assertEqual(os.stat(chosen).st_uid, OTHER)

    def test_the_users_and_roots_links_are_followed_wherever_they_lie(self):
        theirs = self.their_dir(self.shared + "/theirs", 0o777)
        team = self.their_dir(self.home + "/team", 0o2777)
        files = [self.file(self.targets + "/mine%d.pdf" % i, self.old) for i in range(3)]
        own_folder = self.planted(self.targets, theirs + "/mine", USER)
        cases = [  # label, chosen, file written
            ("own link in a folder of theirs", self.planted(files[0], theirs + "/mine.pdf", USER), files[0]),
            ("root's link in a group-writable folder", self.planted(files[1], team + "/root.pdf", 0), files[1]),
            ("own link to a folder, on the way", own_folder + "/mine2.pdf", files[2]),
        ]
        for label, chosen, written in cases:
            with self.subTest(label):
                reply = self.replace(self.new, chosen)
                self.assertEqual((reply["success"], reply["message"]), (True, ""))
                subprocess.run(["cmp", self.new, written], check=True)
        with self.subTest("own link as the folder to save to"):
            reply = self.call("save_file_to_folder",
                              {"sourcePath": self.new, "folderPath": own_folder, "filename": "saved.pdf"})
            self.assertEqual((reply["success"], reply["saved_path"]), (True, own_folder + "/saved.pdf"))
            subprocess.run(["cmp", self.new, self.targets + "/saved.pdf"], check=True)
        self.assertEqual(sorted(os.listdir(self.targets)),
                         ["mine0.pdf", "mine1.pdf", "mine2.pdf", "real.pdf", "saved.pdf"])

    def test_a_folder_swapped_for_a_link_never_redirects_a_replace(self):
        """daemon swaps its folder the user saves into for a link to the
        user's own folder and back, in a loop, while the user replaces a file
        in it 100 times."""
        parent = self.their_dir(self.home + "/swap")
        box = self.their_dir(parent + "/box", 0o777)
        chosen = self.file(box + "/chosen.pdf", b"%PDF first")
        stop = self.home + "/stop"
        swapper = subprocess.Popen(AS_OTHER + [sys.executable, "-c", """
import os, sys
box, target, stop = sys.argv[1:]
n = 0
while not os.path.exists(stop):
    os.rename(box, box + ".real"); os.symlink(target, box)
    os.unlink(box); os.rename(box + ".real", box)
    n += 1
print(n)
""", box, self.targets, stop], stdout=subprocess.PIPE)
        try:
            outcomes = {}
            for i in range(100):
                with open(self.new, "wb") as f:
                    f.write(b"%%PDF copy %d" % i)
                reply = self.replace(self.new, chosen)
                outcomes[reply["message"] or "saved"] = outcomes.get(reply["message"] or "saved", 0) + 1
        finally:
            open(stop, "w").close()
            swaps = int(swapper.communicate(timeout=60)[0])
        print("swaps: %d, replies: %s" % (swaps, json.dumps(outcomes, sort_keys=True)), file=sys.stderr)
        self.assertGreater(swaps, 0)
        partials = [os.path.join(top, n) for top, dirs, files in os.walk(self.home) for n in dirs + files
                    if n.startswith(".partial-")]
        self.assertEqual((sorted(os.listdir(self.targets)), os.listdir(box), partials),
                         (["real.pdf"], ["chosen.pdf"], []))
        self.assertEqual(self.everything()[1][self.real], hashlib.sha256(self.old).hexdigest())
        self.assertIn("saved", outcomes)
        # A save that meets the folder missing, or a link where a folder was a moment before, is refused.
        self.assertEqual(set(outcomes) - {"saved", refused(chosen, NOT_FOLLOWED % box),
                                          refused(chosen, "No such file or directory (os error 2)"),
                                          refused(chosen, "Not a directory (os error 20)")}, set())


if __name__ == "__main__":
    unittest.main()
