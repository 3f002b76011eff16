"""Another local user who exchanges the user's own link with a link of theirs,
in a loop, never redirects a write or a delete: daemon swaps the two names
(renameat2 with RENAME_EXCHANGE) in a folder of theirs for the whole run while
the user, nobody, replaces a file through their link, saves into a folder
through it, signs (single, session, several signers) and zips batches into a
Documents folder named by it. Nothing lands where daemon's link points and
nothing there is removed: the user's other files there keep their checksums
and the folder its names. A History delete after daemon put a link in place
of the user's folder deletes nothing there and says why.

In a Signed folder the user shares with daemon's group (setgid, umask 002),
daemon's links to the user's 0600 key, one planted among a batch's single
files and one exchanged with a single file for the whole run, never put the
key into an archive (every entry's checksum read with unzip -p and
sha256sum); the reply names each file it left out. A History delete keeps
what is not the user's own regular file there (daemon's file, a FIFO, a
folder) and says why; the row goes all the same."""
import base64
import collections
import hashlib
import json
import os
import re
import stat
import subprocess
import sys
import unittest

from replace_copy import OTHER, ROOT, USER, CopyFixture  # noqa: I001

from replace_copy import AS_USER, BINARY  # noqa: E402  (it takes the first argument)

STANDIN = sys.argv.pop(1) if len(sys.argv) > 1 else "build/standin-engine"

AS_OTHER = ["setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups"]
PDF = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"
NOT_FOLLOWED = "%s is a link of another user: not followed"
NOT_ARCHIVED = "%s is a link of another user: not archived"
REPLACES, SAVES, SIGNINGS, BATCHES, READS = 200, 200, 90, 100, 100
BATCH_FILES = 6
ZIPPED = "Batch of %d PDFs zipped" % BATCH_FILES

# daemon's loop: exchange two names until told to stop; prints how many times.
EXCHANGER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b, stop = (s.encode() for s in sys.argv[1:])
n = 0
while not os.path.exists(stop):
    if libc.renameat2(-100, a, -100, b, 2) == 0:
        n += 1
print(n)
"""


@unittest.skipUnless(ROOT, "a second user's links need root to plant")
class ExchangedLinks(CopyFixture):
    @classmethod
    def setUpClass(cls):
        cls.engine = subprocess.Popen([STANDIN, "-Dsigner.port=0"], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
        cls.pin = cls.engine.stdout.readline().split()[1]
        cls.url = cls.engine.stdout.readline().split()[-1]
        page = subprocess.run(["qpdf", "--empty", "--pages", PDF, "1", "--", "-"], check=True,
                              capture_output=True).stdout
        cls.pdf = base64.b64encode(page).decode()

    @classmethod
    def tearDownClass(cls):
        cls.engine.terminate()
        cls.engine.wait(timeout=30)
        cls.engine.stdout.close()

    def setUp(self):
        super().setUp()
        # A folder of daemon's that daemon may change at will (no sticky bit matters there).
        self.team = self.home + "/team"
        os.makedirs(self.team)
        os.chown(self.team, OTHER, OTHER)
        os.chmod(self.team, 0o2775)
        self.victim = self.dir("victim")  # the user's other files, where daemon's links point

    def link(self, target, name, uid):
        return self.planted(target, os.path.join(self.team, name), uid)

    def exchanging(self, mine, theirs):
        """daemon exchanges the two names from now until the returned stop() is called."""
        stop = self.home + "/stop"
        p = subprocess.Popen(AS_OTHER + [sys.executable, "-c", EXCHANGER, mine, theirs, stop], stdout=subprocess.PIPE)

        def done():
            open(stop, "w").close()
            swaps = int(p.communicate(timeout=60)[0])
            os.unlink(stop)
            self.assertGreater(swaps, 0)
            return swaps
        return done

    def run_lines(self, requests, engine=False, umask=-1):
        """One sealdesk-cmd as the user, fed every request line at once; the answers by id."""
        args = [BINARY] + (["--engine-url", self.url, "--engine-pin", self.pin] if engine else [])
        p = subprocess.run(AS_USER + args, input="".join(json.dumps(r) + "\n" for r in requests).encode(),
                           capture_output=True, env=self.env, timeout=600, umask=umask)
        self.assertEqual(p.returncode, 0, p.stderr[-3000:])
        answers = {}
        for line in p.stdout.decode().splitlines():
            a = json.loads(line)
            self.assertTrue(a["ok"], a)
            answers[a["id"]] = a["value"]
        return answers

    def victim_state(self):
        """The names under the victim folder and each file's checksum, by sha256sum."""
        files = sorted(os.path.join(top, n) for top, _, names in os.walk(self.victim) for n in names)
        sums = subprocess.run(["sha256sum", "--"] + files, capture_output=True, text=True).stdout if files else ""
        return sorted(os.path.relpath(os.path.join(top, n), self.victim)
                      for top, dirs, names in os.walk(self.victim) for n in dirs + names), sums

    def report(self, label, swaps, outcomes):
        print("%s: %d exchanges, replies %s" % (label, swaps, json.dumps(dict(outcomes), sort_keys=True)),
              file=sys.stderr)

    def outside(self, before):
        """What changed where daemon's link points: names added, names gone, files changed."""
        (names0, sums0), (names1, sums1) = before, self.victim_state()
        changed = set(sums0.splitlines()) - set(sums1.splitlines())
        return len(set(names1) - set(names0)), len(set(names0) - set(names1)), len(changed)

    def test_replace_and_save_to_folder(self):
        targets = self.dir("targets")
        self.file(targets + "/real.pdf", b"%PDF the user's chosen file")
        victim_file = self.file(self.victim + "/real.pdf", b"%PDF another file of the user's")
        new = self.file(self.dir("signed") + "/new.pdf", b"%PDF the new copy")

        # Replaces, one process each, so that each one that lands outside is seen (and undone).
        mine = self.link(targets + "/real.pdf", "mine.pdf", USER)
        bait = self.link(victim_file, "bait.pdf", OTHER)
        before = self.victim_state()
        outcomes, overwritten = collections.Counter(), 0
        stop = self.exchanging(mine, bait)
        try:
            for i in range(REPLACES):
                [a] = self.run_lines([{"id": i, "cmd": "save_file_with_dialog", "args": self.save_as(new, mine)}]).values()
                outcomes["saved" if a["success"] else a["message"]] += 1
                if self.outside(before) != (0, 0, 0):
                    overwritten += 1
                    self.file(victim_file, b"%PDF another file of the user's")
        finally:
            swaps = stop()
        self.report("replace: %d of %d landed outside;" % (overwritten, REPLACES), swaps, outcomes)
        replaced = (overwritten, "saved" in outcomes,
                    set(outcomes) - {"saved", "Could not save file: " + NOT_FOLLOWED % mine})
        subprocess.run(["cmp", new, targets + "/real.pdf"], check=True)

        # Saves into a folder, all from one process.
        mine = self.link(targets, "mine", USER)
        bait = self.link(self.victim, "bait", OTHER)
        before = self.victim_state()
        stop = self.exchanging(mine, bait)
        try:
            answers = self.run_lines([{"id": i, "cmd": "save_file_to_folder", "args": {
                "sourcePath": new, "folderPath": mine, "filename": "saved%d.pdf" % i}} for i in range(SAVES)])
        finally:
            swaps = stop()
        outcomes = collections.Counter("saved" if a["success"] else a["message"] for a in answers.values())
        added, _, _ = self.outside(before)
        self.report("save to a folder: %d of %d landed outside;" % (added, SAVES), swaps, outcomes)
        self.assertEqual(replaced, (0, True, set()))
        self.assertEqual(self.outside(before), (0, 0, 0))
        self.assertIn("saved", outcomes)
        self.assertEqual(set(outcomes) - {"saved", "Failed to copy file: " + NOT_FOLLOWED % mine}, set())
        self.assertEqual(len([n for n in os.listdir(targets) if n.startswith("saved")]), outcomes["saved"])

    def documents_through_team(self):
        """Documents named by the user's own link in daemon's folder, which daemon exchanges with a link
        of theirs to the user's other folder; that one holds files of the names the signings make."""
        docs = self.dir("Documents")
        signed = docs + "/CorvaneSealdesk/Signed"
        os.makedirs(signed)
        for d in (docs + "/CorvaneSealdesk", signed):
            self.mine(d)
        os.makedirs(self.victim + "/CorvaneSealdesk/Signed")
        for d in (self.victim + "/CorvaneSealdesk", self.victim + "/CorvaneSealdesk/Signed"):
            self.mine(d)
        mine = self.link(docs, "docs", USER)
        bait = self.link(self.victim, "bait", OTHER)
        os.makedirs(self.home + "/config", exist_ok=True)
        with open(self.home + "/config/user-dirs.dirs", "w") as f:
            f.write('XDG_DOCUMENTS_DIR="%s"\n' % mine)
        return signed, mine, bait

    def box(self, alias=None):
        b = {"page": 1, "x_percent": 0.6, "y_percent": 0.8, "width_percent": 0.2, "height_percent": 0.1,
             "page_width": 612.0, "page_height": 792.0}
        if alias:
            b["cert_alias"] = alias
        return b

    def payload(self, title, alias=None):
        return {"pdf_base64": self.pdf, "image_base64": "", "mode": "dsc", "doc_title": title,
                "boxes": [self.box(alias)]}

    def test_signings_and_batches(self):
        signed, mine, bait = self.documents_through_team()
        start = self.victim_state()
        stop = self.exchanging(mine, bait)
        try:
            # Single signings, several signers, and sessions: a third each.
            requests = []
            for i in range(SIGNINGS // 3):
                requests.append({"id": i, "cmd": "sign_pdf_with_image", "args": {"payload": self.payload("single %d" % i)}})
                requests.append({"id": 1000 + i, "cmd": "multi_sign",
                                 "args": {"payload": self.payload("multi %d" % i, "standin-signer-1")}})
                requests.append({"id": 2000 + i, "cmd": "session_start",
                                 "args": {"payload": self.payload("session %d" % i)}})
            signings = self.run_lines(requests, engine=True)
            tokens = {i: a["session_token"] for i, a in signings.items() if i >= 2000 and a.get("session_token")}
            signings.update(self.run_lines([{"id": 1000 + i, "cmd": "session_sign", "args": {"payload": dict(
                self.payload("session %d second" % i), session_token=t)}} for i, t in tokens.items()], engine=True))
            self.run_lines([{"id": i, "cmd": "session_end", "args": {"sessionToken": t}} for i, t in tokens.items()],
                           engine=True)
            signed_outside = self.outside(start)
            # Batches: files signed into the real Signed folder, planted under the same names in the
            # folder daemon's link points to as well, then zipped.
            batches = []
            for i in range(BATCHES):
                names = ["b%d-%d_signed.pdf" % (i, k) for k in range(BATCH_FILES)]
                for n in names:
                    self.file(signed + "/" + n, b"%PDF signed " + n.encode())
                    self.file(self.victim + "/CorvaneSealdesk/Signed/" + n, b"%PDF the user's other " + n.encode())
                # As the signings answer them: through the user's link.
                batches.append({"id": i, "cmd": "finalize_batch_zip", "args": {"payload": {
                    "batch_title": "batch %d" % i,
                    "signed_paths": [mine + "/CorvaneSealdesk/Signed/" + n for n in names],
                    "sign_method": "dsc", "temp_document_ids": []}}})
            before = self.victim_state()
            zipped = self.run_lines(batches)
        finally:
            swaps = stop()
        signing_outcomes = collections.Counter("signed" if a["success"] else a.get("message", a.get("error", ""))
                                               for a in signings.values())
        self.report("signings: %d of %d landed outside;" % (signed_outside[0], len(signings)), swaps,
                    signing_outcomes)
        batch_outcomes = collections.Counter(
            "zipped" if a["success"] and not a["single_files_kept"] and not a["not_archived"]
            else "some not archived" if a["success"] and a["not_archived"] and not a["single_files_kept"]
            else "single files kept" if a["success"] else a["message"] for a in zipped.values())
        _, gone, _ = self.outside(before)
        self.report("batches: %d of the user's files elsewhere deleted in %d batches;" % (gone, BATCHES), swaps,
                    batch_outcomes)
        # Nothing was signed into the folder daemon's link points to, and every file it held for the
        # batches is there, unchanged.
        self.assertEqual(signed_outside, (0, 0, 0))
        self.assertEqual(self.victim_state(), before)
        # What signed, signed into the real folder, under the path it answered.
        for a in signings.values():
            if a["success"]:
                path = a["signed_path"]
                self.assertTrue(path.startswith(mine + "/"), path)
                subprocess.run(["qpdf", "--check", signed + "/" + os.path.basename(path)], check=True,
                               capture_output=True)
        self.assertIn("signed", signing_outcomes)
        # A batch zipped through the link removed its single files from the real folder only; a file it
        # could not read through the link was left out, and one it could not remove stayed, each named.
        self.assertEqual(set(batch_outcomes) - {"zipped", "some not archived", "single files kept",
                                                "Failed to create ZIP file: " + NOT_FOLLOWED % mine}, set())
        kept_line = re.compile(r"b\d+-\d_signed\.pdf(, b\d+-\d_signed\.pdf)* in %s \(%s\)" % (
            re.escape(mine + "/CorvaneSealdesk/Signed"), re.escape(NOT_FOLLOWED % mine)))
        for i, a in zipped.items():
            if not a["success"]:
                continue
            self.assertEqual(set(a["not_archived"]) - {NOT_ARCHIVED % mine}, set(), a)
            self.assertEqual(a["file_count"], BATCH_FILES - len(a["not_archived"]), a)
            self.assertEqual(bool(a["kept_why"]), a["single_files_kept"], a)
            if a["single_files_kept"]:
                self.assertRegex(a["kept_why"], kept_line)
            self.assertEqual(a["message"], "; ".join(
                [ZIPPED.replace(str(BATCH_FILES), str(a["file_count"]))] + a["not_archived"]
                + (["single files kept: " + a["kept_why"]] if a["single_files_kept"] else [])))
        for i, a in zipped.items():
            names = [signed + "/b%d-%d_signed.pdf" % (i, k) for k in range(BATCH_FILES)]
            if a["message"] == ZIPPED:
                self.assertEqual([n for n in names if os.path.exists(n)], [])
                subprocess.run(["unzip", "-tq", signed + "/" + os.path.basename(a["zip_path"])], check=True,
                               capture_output=True)

    def test_history_delete_through_a_link_of_another_user(self):
        signed, mine, bait = self.documents_through_team()
        [reply] = self.run_lines([{"id": 0, "cmd": "register_user", "args": {"payload": {
            "full_name": "Ann", "email": "ann@example.org", "password": "a long enough password"}}}]).values()
        payload = dict(self.payload("history"), user_id=reply["user_id"])
        [signing] = self.run_lines([{"id": 0, "cmd": "sign_pdf_with_image", "args": {"payload": payload}}],
                                   engine=True).values()
        self.assertTrue(signing["success"], signing)
        name = os.path.basename(signing["signed_path"])
        # daemon puts its link where the user's folder was named, to the user's other folder, which holds a
        # file of the same name.
        self.file(self.victim + "/CorvaneSealdesk/Signed/" + name, b"%PDF the user's other file")
        os.unlink(mine)
        self.link(self.victim, "docs", OTHER)
        before = self.victim_state()
        [deleted] = self.run_lines([{"id": 0, "cmd": "delete_document",
                                     "args": {"documentId": signing["document_id"], "deleteFile": True}}]).values()
        self.assertEqual((deleted["success"], deleted["message"]), (
            True, "Document deleted successfully; its file was not deleted: " + NOT_FOLLOWED % mine))
        self.assertEqual(self.victim_state(), before)
        self.assertTrue(os.path.exists(signed + "/" + name))
        rows = subprocess.run(["sqlite3", self.home + "/data/CorvaneOfflineSigner/app.db",
                               "select count(*) from documents"], capture_output=True, text=True, check=True)
        self.assertEqual(rows.stdout, "0\n")

    def team_signed(self):
        """The user's Signed folder, shared with daemon's group: setgid, group-writable."""
        docs = self.dir("Documents")
        signed = docs + "/CorvaneSealdesk/Signed"
        os.makedirs(signed)
        self.mine(docs + "/CorvaneSealdesk")
        os.chown(signed, USER, OTHER)
        os.chmod(signed, 0o2775)
        os.makedirs(self.home + "/config", exist_ok=True)
        with open(self.home + "/config/user-dirs.dirs", "w") as f:
            f.write('XDG_DOCUMENTS_DIR="%s"\n' % docs)
        return signed

    def zip_sums(self, archive):
        """The entries of an archive, and the sha256sum of each as unzip -p gives it."""
        names = subprocess.run(["unzip", "-Z1", archive], capture_output=True, text=True, check=True).stdout.split()
        sums = [subprocess.run(["sh", "-c", 'unzip -p "$0" "$1" | sha256sum', archive, n], capture_output=True,
                               text=True, check=True).stdout.split()[0] for n in names]
        return names, sums

    def test_a_batch_never_archives_what_a_link_of_another_user_names(self):
        signed = self.team_signed()
        key = self.file(self.home + "/key.pem", b"-----BEGIN PRIVATE KEY----- the user's own", 0o600)
        key_sum = hashlib.sha256(self.read(key)).hexdigest()
        planted = self.planted(key, signed + "/planted_signed.pdf", OTHER)
        swapped, theirs = signed + "/swapped_signed.pdf", signed + "/theirs.pdf"
        self.planted(key, theirs, OTHER)
        mine = b"%PDF the user's swapped document"
        self.file(swapped, mine, 0o664)
        replies = []
        stop = self.exchanging(swapped, theirs)
        try:
            for i in range(READS):
                names = ["r%d-%d_signed.pdf" % (i, k) for k in range(3)]
                for n in names:
                    self.file(signed + "/" + n, b"%PDF signed " + n.encode(), 0o664)
                # The user's file that the batch zipped and removed comes back for the next one; only a
                # missing name is made (daemon exchanges only while both exist).
                for n in (swapped, theirs):
                    if not os.path.lexists(n):
                        # Made whole, the user's, under another name first: the exchange starts the
                        # moment the name appears.
                        self.file(signed + "/next.tmp", mine, 0o664)
                        os.rename(signed + "/next.tmp", n)
                [a] = self.run_lines([{"id": i, "cmd": "finalize_batch_zip", "args": {"payload": {
                    "batch_title": "reads %d" % i, "signed_paths": [signed + "/" + n for n in names] + [planted, swapped],
                    "sign_method": "dsc", "temp_document_ids": []}}}], umask=0o002).values()
                replies.append(a)
        finally:
            swaps = stop()
        holding, outcomes = 0, collections.Counter()
        for a in replies:
            self.assertTrue(a["success"], a)
            names, sums = self.zip_sums(a["zip_path"])
            holding += key_sum in sums
            self.assertEqual(len(names), a["file_count"])
            refused = [NOT_ARCHIVED % planted] + ([NOT_ARCHIVED % swapped] if "swapped_signed.pdf" not in names else [])
            self.assertEqual(a["not_archived"], refused, a)
            self.assertEqual(a["message"], "; ".join(["Batch of %d PDFs zipped" % a["file_count"]] + refused))
            self.assertEqual(a["single_files_kept"], False, a)
            outcomes["swapped file archived" if len(refused) == 1 else "swapped file left out"] += 1
        self.report("batch reads: %d of %d archives hold the key;" % (holding, READS), swaps, outcomes)
        self.assertEqual(holding, 0)
        subprocess.run(["sha256sum", "--check", "--quiet", "-"], check=True,
                       input=("%s  %s\n" % (key_sum, key)).encode())
        self.assertEqual(os.readlink(planted), key)

    def test_history_delete_keeps_what_is_not_the_users_own_regular_file(self):
        signed = self.team_signed()
        [reply] = self.run_lines([{"id": 0, "cmd": "register_user", "args": {"payload": {
            "full_name": "Ann", "email": "ann@example.org", "password": "a long enough password"}}}]).values()
        theirs = signed + "/theirs_signed.pdf"
        self.file(theirs, b"%PDF daemon's own file", 0o664)
        os.chown(theirs, OTHER, OTHER)
        fifo = signed + "/fifo_signed.pdf"
        os.mkfifo(fifo)
        self.mine(fifo)
        folder = signed + "/folder_signed.pdf"
        os.makedirs(folder)
        self.mine(folder)
        own = self.file(signed + "/own_signed.pdf", b"%PDF the user's own", 0o664)
        cases = [(theirs, theirs + " belongs to another user (daemon)"), (fifo, fifo + " is not a regular file"),
                 (folder, folder + " is a folder"), (own, None)]
        db = self.home + "/data/CorvaneOfflineSigner/app.db"
        ids = [int(subprocess.run(["sqlite3", db, "INSERT INTO documents (user_id, title, signed_path, sign_method, "
                                   "page_count, created_at) VALUES (%d, 't', '%s', 'Image', 1, "
                                   "'2026-01-01T00:00:00+00:00') RETURNING id" % (reply["user_id"], path)],
                                  capture_output=True, text=True, check=True).stdout) for path, _ in cases]
        before = hashlib.sha256(self.read(theirs)).hexdigest()
        answers = self.run_lines([{"id": i, "cmd": "delete_document", "args": {"documentId": i, "deleteFile": True}}
                                  for i in ids], umask=0o002)
        for i, (path, why) in zip(ids, cases):
            a = answers[i]
            if why is None:
                self.assertEqual(a, {"success": True, "message": "Document deleted successfully", "file_kept": False,
                                     "kept_why": ""})
                continue
            self.assertEqual(a, {"success": True, "message": "Document deleted successfully; its file was not "
                                 "deleted: " + why, "file_kept": True, "kept_why": why})
        rows = subprocess.run(["sqlite3", db, "select count(*) from documents"], capture_output=True, text=True,
                              check=True)
        self.assertEqual(rows.stdout, "0\n")
        self.assertEqual(hashlib.sha256(self.read(theirs)).hexdigest(), before)
        self.assertEqual(os.stat(theirs).st_uid, OTHER)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertTrue(os.path.isdir(folder))
        self.assertFalse(os.path.lexists(own))


if __name__ == "__main__":
    unittest.main()
