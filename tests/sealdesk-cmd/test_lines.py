"""sealdesk-cmd as a page's test host drives it: request lines in, one answer per call out."""
import collections
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else "build/sealdesk-cmd"
BAD_LINE = 'bad request line: expected {"cmd": NAME, "args": {...}}'


def run(chunks, pause_every=0):
    """Feeds the chunks (bytes) through a pipe; returns (answers, exit code)."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                   SEALDESK_LOG="off")
        # Engine calls fail at once: nothing listens on port 1.
        p = subprocess.Popen([BINARY, "--engine-url", "https://127.0.0.1:1"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env)
        out = []
        reader = threading.Thread(target=lambda: out.append(p.stdout.read()))
        reader.start()
        for i, chunk in enumerate(chunks):
            p.stdin.write(chunk)
            p.stdin.flush()
            if pause_every and i % pause_every == 0:
                time.sleep(0.001)
        p.stdin.close()
        reader.join()
        p.stdout.close()
        code = p.wait(timeout=60)
    return [json.loads(line) for line in out[0].decode().splitlines()], code


def line(obj):
    return (json.dumps(obj) + "\n").encode()


class Lines(unittest.TestCase):
    def test_each_call_is_answered_once_while_tasks_answer_alongside(self):
        # Task commands answer from their own threads while the next lines are read.
        chunks = []
        for i in range(400):
            chunks.append(line({"id": 2 * i, "cmd": "session_end", "args": {"sessionToken": "t"}}))
            chunks.append(line({"id": 2 * i + 1, "cmd": "greet", "args": {"name": "x"}}))
        answers, code = run(chunks, pause_every=7)
        self.assertEqual(code, 0)
        counts = collections.Counter(a["id"] for a in answers)
        self.assertEqual(sorted(counts), list(range(800)))
        self.assertEqual(set(counts.values()), {1})

    def test_deep_nesting_is_refused_and_the_host_goes_on(self):
        deep = "[" * 100000 + "]" * 100000
        chunks = [
            ('{"id":' + deep + ',"cmd":"greet","args":{"name":"a"}}\n').encode(),
            ('{"id":1,"cmd":"greet","args":' + deep + '}\n').encode(),
            ('{"id":2,"cmd":"greet","args":{"name":' + '{"a":' * 100000 + "}\n").encode(),
            ("[" * 1000000 + "\n").encode(),
            # Deep, but within what a call may nest: read, and refused by the argument reader.
            ('{"id":3,"cmd":"greet","args":{"name":' + "[" * 400 + "]" * 400 + "}}\n").encode(),
            line({"id": 4, "cmd": "greet", "args": {"name": "after"}}),
        ]
        answers, code = run(chunks)
        self.assertEqual(code, 0)
        self.assertEqual(answers[:4], [{"ok": False, "error": BAD_LINE}] * 4)
        self.assertEqual(answers[4], {"id": 3, "ok": False, "error": "invalid args `name` for command `greet`: "
                                      "invalid type: sequence, expected a string"})
        self.assertEqual(answers[5]["id"], 4)
        self.assertTrue(answers[5]["ok"])

    def test_long_lines_and_a_last_line_without_its_end(self):
        name = "a" * 3_000_000 + "\u00e9\n\"\\\U0001F600" + "b" * 70_000
        big = line({"id": 1, "cmd": "greet", "args": {"name": name}})
        small = line({"id": 2, "cmd": "greet", "args": {"name": "small"}})
        # The long line ends in the middle of a write, with the next line behind it.
        answers, code = run([big[:1000], big[1000:] + small[:10], small[10:], small, b'{"id":3,"cmd":"greet"}'])
        self.assertEqual(code, 0)
        self.assertEqual([a["id"] for a in answers], [1, 2, 2, 3])
        self.assertEqual(answers[0]["value"], f"Hello, {name}! Greetings from the signing desk.")
        self.assertEqual(answers[1]["value"], "Hello, small! Greetings from the signing desk.")
        self.assertFalse(answers[3]["ok"])


if __name__ == "__main__":
    unittest.main()
