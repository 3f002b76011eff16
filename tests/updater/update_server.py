#!/usr/bin/env python3
"""Stand-in update server for the tests: HTTPS with a certificate from a test
certificate authority that only the tests trust.

    update_server.py DIR [--self-signed]

Makes DIR/tls/ca.pem (the authority), a server certificate for localhost and
127.0.0.1 signed by it (or, with --self-signed, one signed by nobody), binds
127.0.0.1 on a free port and prints the port on a line of its own.

    GET /[PREFIX/]fernway/api/ping.php         204; PREFIX "p404": 404 with a line of
                                               text, "silent": never answers,
                                               "big": 200 with an endless body
    GET /[PREFIX/]fernway/api/check_update.php DIR/www/PREFIX/release.json with 200,
                                               or 204 when there is none; a file
                                               DIR/www/PREFIX/status holds another code
    GET /endless/ANY                           200 with a body of zeros that never ends
                                               and no length
    GET /trickle/ANY                           200 announcing 1 MiB, then 2 bytes a second
    GET anything else                          the file under DIR/www, else 404; with
                                               DIR/www/slow present, sent in 64 KiB pieces
                                               0.1 s apart

Every request is appended to DIR/requests.log as a JSON line {path, query}.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def make_tls(tls, self_signed):
    os.makedirs(tls, exist_ok=True)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=tls)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    san = "subjectAltName=DNS:localhost,IP:127.0.0.1"
    if self_signed:
        if not os.path.exists(os.path.join(tls, "self.pem")):
            run("openssl", "req", "-x509", *ec, "-keyout", "self.key", "-out", "self.pem", "-days", "2",
                "-subj", "/CN=localhost", "-addext", san)
        return os.path.join(tls, "self.pem"), os.path.join(tls, "self.key")
    if not os.path.exists(os.path.join(tls, "server.pem")):
        run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Sealdesk Test Authority")
        run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        with open(os.path.join(tls, "san.ext"), "w") as f:
            f.write(san + "\n")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return os.path.join(tls, "server.pem"), os.path.join(tls, "server.key")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def send_text(self, code, body=b"", ctype="text/plain"):
        self.send_response(code)
        if code != 204:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code != 204:
            self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        with self.log_lock, open(os.path.join(self.root, "requests.log"), "a") as log:
            log.write(json.dumps({"path": path, "query": url.query}) + "\n")
        parts = [p for p in path.split("/") if p]
        if ".." in parts:
            return self.send_text(404, b"not found\n")
        prefix = ""
        if len(parts) >= 3 and parts[-3:-1] == ["fernway", "api"]:
            prefix = "/".join(parts[:-3])
            name = parts[-1]
            if name == "ping.php":
                return self.ping(prefix)
            if name == "check_update.php":
                return self.check(prefix)
        if parts and parts[0] in ("endless", "trickle"):
            return self.endless(parts[0] == "trickle")
        full = os.path.join(self.root, "www", *parts)
        if parts and os.path.isfile(full):
            with open(full, "rb") as f:
                body = f.read()
            if not os.path.exists(os.path.join(self.root, "www", "slow")):
                return self.send_text(200, body, "application/octet-stream")
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for at in range(0, len(body), 65536):
                self.wfile.write(body[at:at + 65536])
                self.wfile.flush()
                time.sleep(0.1)
            return
        self.send_text(404, b"not found\n")

    def endless(self, trickle):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if trickle:
            self.send_header("Content-Length", str(1 << 20))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        chunk = b"\0\0" if trickle else b"\0" * 65536
        try:
            while True:
                self.wfile.write(chunk)
                self.wfile.flush()
                if trickle:
                    time.sleep(1)
        except OSError:
            return

    def ping(self, prefix):
        if prefix == "p404":
            return self.send_text(404, b"no ping here\n")
        if prefix == "silent":
            time.sleep(120)
            return
        if prefix == "big":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(1 << 34))
            self.end_headers()
            chunk = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        self.send_text(204)

    def check(self, prefix):
        base = os.path.join(self.root, "www", prefix)
        status = os.path.join(base, "status")
        release = os.path.join(base, "release.json")
        code = int(open(status).read().strip()) if os.path.exists(status) else None
        if os.path.exists(release):
            with open(release, "rb") as f:
                return self.send_text(code or 200, f.read(), "application/json")
        self.send_text(code or 204, b"" if (code or 204) == 204 else b"error\n")


def main():
    root = os.path.abspath(sys.argv[1])
    self_signed = "--self-signed" in sys.argv[2:]
    os.makedirs(os.path.join(root, "www"), exist_ok=True)
    cert, key = make_tls(os.path.join(root, "tls"), self_signed)
    Handler.root = root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.handle_error = lambda *args: None  # clients that stop reading on purpose
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
