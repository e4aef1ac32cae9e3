#!/usr/bin/env python3
"""A local stand-in of the maker's service for the client's tests.

Answers the /v1/ endpoints over HTTPS with a certificate signed by a throw-away CA (made here with
the openssl command the first time it is needed). Tests steer it through standard input, one JSON
object per line, and read one JSON line back for each:

  {"op": "push", "method": "POST", "path": "/v1/auth/refresh", "status": 401,
   "body": "...", "body_size": N, "headers": [["Retry-After", "5"]], "content_length": N,
   "chunked": true, "delay": seconds, "stall": seconds, "hold_body": seconds, "gate": name,
   "body_file": path}
      queue one canned answer for that method and path (used once, in order); hold_body sends
      the headers, then waits that long for the client to hang up before sending the body;
      gate holds the answer until {"op": "open", "gate": name} (at most ten seconds); body_file
      serves that file's bytes;
      "prefix": true matches every path that starts with path
  {"op": "puts"}  -> {"puts": [{"path": ..., "headers": {...}, "body": "...", "status": n}]}
      every PUT so far in order of arrival, with the status it was answered
  {"op": "hung_up", "method": "GET", "path": "..."}  -> {"hung_up": bool} for the last hold_body
  {"op": "count", "method": "POST", "path": "..."}   -> {"count": n}
  {"op": "last", "method": "POST", "path": "..."}    -> {"headers": {...}, "body": "..."}
  {"op": "account", "email": ..., "password": ..., "id": ..., "name": ..., "mfa": bool}
  {"op": "expires_in", "seconds": n or null}
  {"op": "revoke_refresh"}  every refresh token issued so far stops being accepted
  {"op": "mail", "email": ...}  -> {"code": "123456" or null}: the code of the newest e-mail
      sent to that address (a sign-up or a password reset); each new e-mail replaces the last
  {"op": "delete_data", "email": ...}  the service deletes the account's data: its tokens
      are answered "account_deleted" from then on
  {"op": "quit"}

It prints {"ready": true, "port": N} once it listens (--port 0 takes a free port). It never runs outside a test.
"""

import argparse
import fcntl
import json
import os
import secrets
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def still_valid(cert):
    """True when the certificate exists and is good for at least another day."""
    if not os.path.exists(cert):
        return False
    r = subprocess.run(["openssl", "x509", "-checkend", "86400", "-noout", "-in", cert],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def ensure_ca(ca_dir):
    """Makes the throw-away CA once; parallel test programs share it through a lock file."""
    os.makedirs(ca_dir, exist_ok=True)
    pem = os.path.join(ca_dir, "ca.pem")
    key = os.path.join(ca_dir, "ca.key")
    with open(os.path.join(ca_dir, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if still_valid(pem) and os.path.exists(key):
            return pem, key
        tmp_key, tmp_pem = key + ".tmp", pem + ".tmp"
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", tmp_key, "-out", tmp_pem, "-days", "30",
            "-subj", "/CN=Vantrel stand-in test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        os.replace(tmp_key, key)
        os.replace(tmp_pem, pem)
        return pem, key


def trusted_server_cert(ca_dir, ca_pem, ca_key):
    """The CA's server certificate, made once beside it like the CA itself."""
    crt = os.path.join(ca_dir, "server.pem")
    key = os.path.join(ca_dir, "server.key")
    with open(os.path.join(ca_dir, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        fresh = os.path.getmtime(crt) >= os.path.getmtime(ca_pem) if os.path.exists(crt) else False
        if not (fresh and still_valid(crt) and os.path.exists(key)):
            work = tempfile.mkdtemp(dir=ca_dir)
            made_crt, made_key = make_server_cert(work, ca_pem, ca_key, False)
            os.replace(made_key, key)
            os.replace(made_crt, crt)
            shutil.rmtree(work, ignore_errors=True)
    return crt, key


def make_server_cert(work, ca_pem, ca_key, untrusted):
    key = os.path.join(work, "server.key")
    crt = os.path.join(work, "server.pem")
    ext = os.path.join(work, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    if untrusted:
        # Signed by nobody the client trusts.
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost")
        return crt, key
    csr = os.path.join(work, "server.csr")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
        "-CAcreateserial", "-CAserial", os.path.join(work, "ca.srl"), "-out", crt, "-days", "2",
        "-extfile", ext)
    return crt, key


class Service:
    def __init__(self):
        self.lock = threading.Lock()
        self.accounts = {}
        self.access = {}    # access token -> user id
        self.refresh = {}   # refresh token -> user id
        self.mfa = {}       # mfa token -> (user id, factor id)
        self.pending_sign_ups = {}  # email -> (password, name)
        self.mail = {}      # email -> code of the newest e-mail
        self.deleted_tokens = set()  # tokens of accounts whose data the service deleted
        self.canned = []
        self.counts = {}
        self.last = {}
        self.hung_up = {}
        self.puts = []
        self.expires_in = 3600
        self.gates = {}     # name -> threading.Event
        self.add_account({"email": "ada@example.com", "password": "correct horse",
                          "id": "user-ada", "name": "Ada"})
        self.add_account({"email": "mfa@example.com", "password": "correct horse",
                          "id": "user-mfa", "name": "Mo", "mfa": True})

    def add_account(self, a):
        self.accounts[a["email"]] = {
            "id": a.get("id") or "user-" + secrets.token_hex(4),
            "email": a["email"], "password": a.get("password", ""),
            "name": a.get("name"), "mfa": bool(a.get("mfa", False)),
            "send_email": a.get("send_email", True),
        }

    def delete_data(self, uid):
        """Deletes an account's data: its tokens are answered "account_deleted" from now on."""
        for table in (self.access, self.refresh):
            for k in [k for k, v in table.items() if v == uid]:
                self.deleted_tokens.add(k)
                del table[k]

    def user_by_id(self, uid):
        for a in self.accounts.values():
            if a["id"] == uid:
                return a
        return None

    def session(self, account):
        access = "at-" + secrets.token_hex(12)
        refresh = "rt-" + secrets.token_hex(12)
        self.access[access] = account["id"]
        self.refresh[refresh] = account["id"]
        user = {"id": account["id"]}
        if account.get("send_email", True):
            user["email"] = account["email"]
        if account.get("name") is not None:
            user["name"] = account["name"]
        body = {"accessToken": access, "refreshToken": refresh, "user": user}
        if self.expires_in is not None:
            body["expiresAt"] = int(time.time()) + int(self.expires_in)
        return body


SERVICE = Service()


def err(status, code):
    return status, {"code": code}


def new_code():
    return "%06d" % secrets.randbelow(1000000)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        key = (self.command, self.path)
        with SERVICE.lock:
            SERVICE.counts[key] = SERVICE.counts.get(key, 0) + 1
            SERVICE.last[key] = {"headers": {k: v for k, v in self.headers.items()},
                                 "body": raw.decode("utf-8", "replace")}
            canned = None
            for i, c in enumerate(SERVICE.canned):
                same = self.path.startswith(c["path"]) if c.get("prefix") else c["path"] == self.path
                if c.get("method", self.command) == self.command and same:
                    canned = SERVICE.canned.pop(i)
                    break
            if self.command == "PUT":
                SERVICE.puts.append(dict(SERVICE.last[key], path=self.path))
                record = SERVICE.puts[-1]
        if canned is not None:
            if self.command == "PUT":
                with SERVICE.lock:
                    record["status"] = canned.get("status", 200)
            self.answer_canned(canned)
            return
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = None
        status, reply = self.route(body)
        if self.command == "PUT":
            with SERVICE.lock:
                record["status"] = status
        self.answer(status, reply)

    def bearer_token(self):
        auth = self.headers.get("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None

    def bearer_user(self):
        token = self.bearer_token()
        if token is None:
            return None
        with SERVICE.lock:
            return SERVICE.access.get(token)

    def route(self, body):
        p, m = self.path, self.command
        if body is None or not isinstance(body, dict):
            return err(400, "invalid_body")
        s = SERVICE
        if m == "POST" and p == "/v1/auth/sign-in":
            with s.lock:
                a = s.accounts.get(body.get("email"))
                if not a or a["password"] != body.get("password"):
                    return err(401, "invalid_credentials")
                if a["mfa"]:
                    token = "mt-" + secrets.token_hex(8)
                    s.mfa[token] = (a["id"], "factor-1")
                    return 200, {"mfaRequired": True, "mfaToken": token, "factorId": "factor-1"}
                return 200, s.session(a)
        if m == "POST" and p == "/v1/auth/mfa/verify":
            with s.lock:
                entry = s.mfa.get(body.get("mfaToken"))
                if not entry or entry[1] != body.get("factorId"):
                    return err(401, "mfa_expired")
                if body.get("code") != "123456":
                    return err(401, "invalid_mfa_code")
                del s.mfa[body.get("mfaToken")]
                return 200, s.session(s.user_by_id(entry[0]))
        if m == "POST" and p == "/v1/auth/refresh":
            with s.lock:
                uid = s.refresh.pop(body.get("refreshToken"), None)
                if uid is None:
                    deleted = body.get("refreshToken") in s.deleted_tokens
                    return err(401, "account_deleted" if deleted else "invalid_refresh_token")
                return 200, s.session(s.user_by_id(uid))
        if m == "POST" and p == "/v1/auth/sign-up":
            with s.lock:
                if body.get("email") in s.accounts:
                    return err(409, "account_exists")
                s.pending_sign_ups[body.get("email")] = (body.get("password"), body.get("name"))
                s.mail[body.get("email")] = new_code()
                return 200, {"status": "confirm"}
        if m == "POST" and p == "/v1/auth/sign-up/confirm":
            with s.lock:
                pending = s.pending_sign_ups.get(body.get("email"))
                if not pending or body.get("code") != s.mail.get(body.get("email")):
                    return err(400, "invalid_code")
                del s.mail[body.get("email")]
                del s.pending_sign_ups[body.get("email")]
                s.add_account({"email": body["email"], "password": pending[0], "name": pending[1]})
                return 204, None
        if m == "POST" and p == "/v1/auth/password/forgot":
            with s.lock:
                if body.get("email") in s.accounts:
                    s.mail[body.get("email")] = new_code()
            return 204, None
        if m == "POST" and p == "/v1/auth/password/reset":
            with s.lock:
                a = s.accounts.get(body.get("email"))
                if not a:
                    return 204, None  # the answer never tells whether an address has an account
                if body.get("code") != s.mail.get(body.get("email")):
                    return err(400, "invalid_code")
                if len(body.get("password") or "") < 8:
                    return err(400, "weak_password")
                del s.mail[body.get("email")]
                a["password"] = body["password"]
                # A new password signs the account out everywhere.
                s.access = {k: v for k, v in s.access.items() if v != a["id"]}
                s.refresh = {k: v for k, v in s.refresh.items() if v != a["id"]}
            return 204, None
        uid = self.bearer_user()
        if p.startswith("/v1/me") or p.startswith("/v1/runs/") or p == "/v1/auth/sign-out":
            if uid is None:
                with s.lock:
                    if self.bearer_token() in s.deleted_tokens:
                        return err(401, "account_deleted")
                return 401, {"code": "unauthorized"}
        if m == "POST" and p == "/v1/auth/sign-out":
            with s.lock:
                s.access = {k: v for k, v in s.access.items() if v != uid}
            return 204, None
        if m == "PUT" and p == "/v1/me/name":
            with s.lock:
                s.user_by_id(uid)["name"] = body.get("name")
                return 200, {"name": body.get("name")}
        if m == "GET" and p == "/v1/me/mfa":
            with s.lock:
                return 200, {"enabled": s.user_by_id(uid)["mfa"]}
        if m == "POST" and p == "/v1/me/mfa/enroll":
            return 200, {"factorId": "factor-2", "qrCode": "data:image/svg+xml;base64,PHN2Zy8+",
                         "secret": "JBSWY3DPEHPK3PXP"}
        if m == "POST" and p == "/v1/me/mfa/confirm":
            if body.get("code") != "123456":
                return err(401, "invalid_mfa_code")
            with s.lock:
                a = s.user_by_id(uid)
                a["mfa"] = True
                return 200, s.session(a)
        if m == "DELETE" and p == "/v1/me/mfa":
            with s.lock:
                s.user_by_id(uid)["mfa"] = False
            return 204, None
        if m == "DELETE" and p == "/v1/me":
            with s.lock:
                s.delete_data(uid)
            return 204, None
        if m == "PUT" and p.startswith("/v1/runs/"):
            return 204, None
        if m == "GET" and p == "/v1/servers":
            return 200, {"servers": []}
        return err(404, "not_found")

    def answer(self, status, reply):
        data = b"" if reply is None else json.dumps(reply).encode()
        self.send_response(status)
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def answer_canned(self, c):
        if c.get("gate"):
            with SERVICE.lock:
                gate = SERVICE.gates.setdefault(c["gate"], threading.Event())
            gate.wait(10)
        if c.get("delay"):
            time.sleep(c["delay"])
        if "body_file" in c:
            # Bytes as they stand, for downloads that are not text.
            with open(c["body_file"], "rb") as f:
                data = f.read()
        elif "body_size" in c:
            # A JSON object padded with blanks to exactly body_size bytes.
            head = c.get("body", "{}").encode()
            data = head + b" " * max(0, c["body_size"] - len(head))
        else:
            data = c.get("body", "").encode("utf-8", "surrogateescape")
        self.send_response(c.get("status", 200))
        headers = c.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        for name, value in headers:
            self.send_header(name, value)
        if c.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = 4096
            for i in range(0, len(data), step):
                piece = data[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(c.get("content_length", len(data))))
        self.end_headers()
        if c.get("hold_body"):
            self.wfile.flush()
            self.connection.settimeout(c["hold_body"])
            try:
                hung_up = self.connection.recv(1) == b""
            except (OSError, ssl.SSLError) as e:
                hung_up = not isinstance(e, TimeoutError)
            with SERVICE.lock:
                SERVICE.hung_up[(self.command, self.path)] = hung_up
            self.close_connection = True
            if hung_up:
                return
        if c.get("stall"):
            # Half the body, then silence: the client's time-out ends the read.
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            time.sleep(c["stall"])
            self.close_connection = True
            return
        self.wfile.write(data)


class Server(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up on purpose (caps, time-outs, refused certificates) are normal here.
        pass


def control(server):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        op = cmd.get("op")
        out = {"ok": True}
        with SERVICE.lock:
            if op == "push":
                SERVICE.canned.append(cmd)
            elif op == "puts":
                out = {"puts": SERVICE.puts}
            elif op == "count":
                out = {"count": SERVICE.counts.get((cmd["method"], cmd["path"]), 0)}
            elif op == "hung_up":
                out = {"hung_up": SERVICE.hung_up.get((cmd["method"], cmd["path"]))}
            elif op == "last":
                out = SERVICE.last.get((cmd["method"], cmd["path"]), {})
            elif op == "account":
                SERVICE.add_account(cmd)
            elif op == "expires_in":
                SERVICE.expires_in = cmd.get("seconds")
            elif op == "revoke_refresh":
                SERVICE.refresh.clear()
            elif op == "open":
                SERVICE.gates.setdefault(cmd["gate"], threading.Event()).set()
            elif op == "mail":
                out = {"code": SERVICE.mail.get(cmd["email"])}
            elif op == "delete_data":
                a = SERVICE.accounts.get(cmd["email"])
                if a:
                    SERVICE.delete_data(a["id"])
            elif op == "quit":
                break
            else:
                out = {"ok": False}
        print(json.dumps(out), flush=True)
    server.shutdown()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--untrusted", action="store_true")
    args = ap.parse_args()
    ca_pem, ca_key = ensure_ca(args.ca_dir)
    if args.untrusted:
        crt, key = make_server_cert(args.work, ca_pem, ca_key, True)
    else:
        crt, key = trusted_server_cert(args.ca_dir, ca_pem, ca_key)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    server = Server(("127.0.0.1", args.port), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
    threading.Thread(target=control, args=(server,), daemon=True).start()
    print(json.dumps({"ready": True, "port": server.server_address[1]}), flush=True)
    server.serve_forever(poll_interval=0.05)
    server.server_close()


if __name__ == "__main__":
    main()
