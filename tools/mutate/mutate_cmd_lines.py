#!/usr/bin/env python3
"""Mutated request lines through sealdesk-cmd (best an ASan/UBSan build) for a
given time: valid lines for every command, mutated at the byte and at the JSON
level, fed in batches to a fresh process each, against the stand-in engine.
A batch that outlives its time limit, ends other than with 0, or leaves a
sanitizer report is kept in OUT with its output for replay.

  mutate_cmd_lines.py SEALDESK_CMD STANDIN_ENGINE OUT [--minutes=30] [--batch=200] [--limit=60] [--seed=N]

Run it in a network namespace of its own (it starts the stand-in engine on a
free port); the files it lets the commands touch lie in a folder of its own.
"""
import argparse
import base64
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
parser.add_argument("sealdesk_cmd", metavar="SEALDESK_CMD", help="the command host to feed")
parser.add_argument("standin", metavar="STANDIN_ENGINE", help="the stand-in engine's program")
parser.add_argument("out", metavar="OUT", help="folder that keeps each failing batch")
parser.add_argument("--minutes", type=float, default=30, help="how long to run (30)")
parser.add_argument("--batch", type=int, default=200, help="lines per process (200)")
parser.add_argument("--limit", type=float, default=60, help="seconds a batch may take (60)")
parser.add_argument("--seed", type=int, default=None, help="random seed (the clock when not given)")
options = parser.parse_args()
CMD, STANDIN, OUT = options.sealdesk_cmd, options.standin, options.out
MINUTES, BATCH, LIMIT = options.minutes, options.batch, options.limit
rng = random.Random(options.seed if options.seed is not None else time.time_ns())
os.makedirs(OUT, exist_ok=True)

PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
       b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n")
PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=="


def start_standin(work):
    log = os.path.join(work, "standin.log")
    p = subprocess.Popen([STANDIN, "-Dsigner.port=0", "--log=" + log, "--script=" + os.path.join(work, "script.json")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        if os.path.exists(log):
            for line in open(log):
                try:
                    j = json.loads(line)
                except ValueError:
                    continue
                if j.get("event") == "listening":
                    return p, j["port"]
        time.sleep(0.025)
    raise SystemExit("the stand-in engine did not start")


def seeds(home):
    pdf = base64.b64encode(PDF).decode()
    docs = os.path.join(home, "Documents")
    f = os.path.join(docs, "in.pdf")
    box = {"page": 1, "x_percent": 0.1, "y_percent": 0.2, "width_percent": 0.3, "height_percent": 0.1,
           "page_width": 595, "page_height": 842, "cert_alias": None}
    req = {"pdf_base64": pdf, "image_base64": PNG, "boxes": [box], "doc_title": "Doc", "mode": "image_dsc",
           "placement_mode": "custom", "user_id": 1, "show_verified_badge": True, "appearance_style": "corvane",
           "reason": "r", "location": "l", "custom_fields": {"Zeta": "1", "Alpha": "2"}}
    text = dict(req, placement_mode="text", boxes=[], search_text="Hello", search_direction="below",
                search_gap=4, search_width=120, search_height=40)
    return [
        {"cmd": "greet", "args": {"name": "x"}},
        {"cmd": "register_user", "args": {"payload": {"full_name": "A B", "email": "a@b.c", "password": "password1"}}},
        {"cmd": "login_user", "args": {"payload": {"email": "a@b.c", "password": "password1"}}},
        {"cmd": "sign_pdf_with_image", "args": {"payload": req}},
        {"cmd": "sign_pdf_with_image", "args": {"payload": text}},
        {"cmd": "multi_sign", "args": {"payload": dict(req, mode="dsc", image_base64="",
                                                        boxes=[dict(box, cert_alias="alice")])}},
        {"cmd": "session_start", "args": {"payload": req}},
        {"cmd": "session_sign", "args": {"payload": dict(req, session_token="tok")}},
        {"cmd": "session_end", "args": {"sessionToken": "tok"}},
        {"cmd": "list_certificates", "args": {}},
        {"cmd": "finalize_batch_zip", "args": {"payload": {"batch_title": "B", "signed_paths": [f, f + "x"],
                                                            "sign_method": "dsc", "temp_document_ids": [1, 2],
                                                            "user_id": 1}}},
        {"cmd": "list_documents", "args": {"userId": 1, "search": "Doc"}},
        {"cmd": "delete_document", "args": {"documentId": 1, "deleteFile": False}},
        {"cmd": "get_document_count", "args": {"userId": 1}},
        {"cmd": "read_file_as_base64", "args": {"filePath": f}},
        {"cmd": "list_folder_files", "args": {"folderPath": docs}},
        {"cmd": "save_file_to_folder", "args": {"sourcePath": f, "folderPath": docs, "filename": "copy.pdf"}},
        {"cmd": "save_to_downloads", "args": {"sourcePath": f, "filename": "copy.pdf"}},
        {"cmd": "zip_files", "args": {"filePaths": [f, f]}},
        {"cmd": "get_user_settings", "args": {"userId": 1}},
        {"cmd": "save_user_settings", "args": {"payload": {"user_id": 1, "download_location_mode": "folder",
                                                           "default_download_folder": docs,
                                                           "default_signature_image": PNG,
                                                           "show_verified_badge": False}}},
        {"cmd": "save_custom_field", "args": {"userId": 1, "label": "L", "value": "V"}},
        {"cmd": "get_saved_custom_fields", "args": {"userId": 1}},
        {"cmd": "delete_saved_custom_field", "args": {"id": 1}},
        {"cmd": "open_file_in_default_app", "args": {"filePath": f}},
        {"cmd": "pick_folder", "args": {}},
        {"cmd": "save_file_with_dialog", "args": {"sourcePath": f, "suggestedName": "s.pdf"}},
        {"cmd": "check_internet", "args": {}},
        {"cmd": "greet", "bytes": "AAEC"},
    ]


ODD = [None, True, False, 0, -1, 1.0, -0.0, 1e400, 2 ** 31, -2 ** 31 - 1, 2 ** 63, 2 ** 64, -2 ** 63 - 1, 0.5,
       "", " ", "\u0000", "a\"b\\c", "\ud83d\ude00", "x" * 5000, [], {}, [[[[]]]], {"a": None}, "../../etc",
       "/", "/dev/zero", "/proc/self/mem", ".", "-x", "data:,", "data:image/png;base64,", "%PDF", "!!!!",
       "JVBERi0=", "=====", "tok\r\n", "\x7f\x01"]


def json_mutate(v, depth=0):
    """A copy of v with one random change somewhere."""
    if isinstance(v, dict) and v and rng.random() < 0.8:
        k = rng.choice(list(v))
        out = dict(v)
        r = rng.random()
        if r < 0.1:
            del out[k]
        elif r < 0.2:
            out[k + rng.choice(["", "x", "_", " "])] = rng.choice(ODD)
        else:
            out[k] = json_mutate(v[k], depth + 1)
        return out
    if isinstance(v, list) and v and rng.random() < 0.8:
        i = rng.randrange(len(v))
        out = list(v)
        r = rng.random()
        if r < 0.15:
            del out[i]
        elif r < 0.3:
            out.extend([v[i]] * rng.randint(1, 50))
        else:
            out[i] = json_mutate(v[i], depth + 1)
        return out
    r = rng.random()
    if r < 0.5:
        return rng.choice(ODD)
    if isinstance(v, str) and v:
        i = rng.randrange(len(v))
        return v[:i] + rng.choice(["", "\\", "\"", "\u00e9", "\ud800", "=", "/"]) + v[i + 1:]
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return rng.choice([v + 1, v - 1, -v, v * 1e10, v / 3])
    return rng.choice(ODD)


def byte_mutate(b):
    b = bytearray(b)
    for _ in range(rng.randint(1, 4)):
        if not b:
            break
        i = rng.randrange(len(b))
        r = rng.random()
        if r < 0.3:
            b[i] = rng.randrange(256)
        elif r < 0.5:
            del b[i:i + rng.randint(1, 8)]
        elif r < 0.7:
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif r < 0.85:
            j = rng.randrange(len(b))
            b[i:i] = b[j:j + rng.randint(1, 64)]
        else:
            b[i:i] = rng.choice([b"{", b"[", b"\"", b"\\u", b"1e999", b"-", b"\xff", b"\xc3", b"\n"])
    return bytes(b.replace(b"\n", b" "))


def dumps(v):
    try:
        return json.dumps(v, ensure_ascii=rng.random() < 0.5).encode("utf-8", "surrogatepass")
    except (ValueError, OverflowError):
        return json.dumps(v).encode()


def make_line(base, i):
    obj = json_mutate(rng.choice(base)) if rng.random() < 0.7 else dict(rng.choice(base))
    if not isinstance(obj, dict):
        obj = {"cmd": "greet", "args": obj}
    if rng.random() < 0.9:
        obj["id"] = i
    if rng.random() < 0.1:
        obj["cmd"] = rng.choice(base)["cmd"]
    line = dumps(obj)
    if rng.random() < 0.35:
        line = byte_mutate(line)
    return line + b"\n"


def prepare_home(home):
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home + "/config")
    os.makedirs(home + "/Documents")
    with open(home + "/config/user-dirs.dirs", "w") as f:
        f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\nXDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    with open(home + "/Documents/in.pdf", "wb") as f:
        f.write(PDF)
    stubs = home + "/bin"
    os.makedirs(stubs)
    for name in ["zenity", "xdg-open"]:
        with open(os.path.join(stubs, name), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(stubs, name), 0o755)


def main():
    work = tempfile.mkdtemp(prefix="mutate-cmd-")
    standin, port = start_standin(work)
    home = os.path.join(work, "home")
    end = time.monotonic() + MINUTES * 60
    lines = batches = kept = 0
    try:
        while time.monotonic() < end:
            prepare_home(home)
            base = seeds(home)
            batch = [make_line(base, lines + k) for k in range(BATCH)]
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                       PATH=home + "/bin:" + os.environ["PATH"], SEALDESK_LOG="warn",
                       ASAN_OPTIONS="detect_leaks=0:abort_on_error=1", UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
            p = subprocess.Popen([CMD, "--engine-url", f"https://127.0.0.1:{port}"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=home,
                                 start_new_session=True)
            why = None
            try:
                out, err = p.communicate(b"".join(batch), timeout=LIMIT)
                if p.returncode != 0:
                    why = f"exit {p.returncode}"
                elif b"AddressSanitizer" in err or b"runtime error" in err or b"LeakSanitizer" in err:
                    why = "sanitizer report"
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGABRT)
                out, err = p.communicate()
                why = f"over {LIMIT:.0f} s"
            lines += len(batch)
            batches += 1
            if why:
                kept += 1
                name = os.path.join(OUT, f"batch-{batches:05d}")
                with open(name + ".in", "wb") as f:
                    f.writelines(batch)
                with open(name + ".out", "wb") as f:
                    f.write(out)
                with open(name + ".err", "wb") as f:
                    f.write(err)
                print(f"batch {batches}: {why}; kept as {name}.in", flush=True)
            if batches % 20 == 0:
                print(f"{batches} batches, {lines} lines, {kept} kept", flush=True)
    finally:
        standin.terminate()
        standin.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"done: {batches} batches, {lines} lines, {kept} kept", flush=True)
    return 1 if kept else 0


if __name__ == "__main__":
    sys.exit(main())
