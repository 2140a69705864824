#!/usr/bin/env python3
"""Stand-in pairing broker for the tests: the /pair/v2 operations over plain http, with the whole state in
one sqlite3 file so that several processes (one per network namespace) serve the same codes.

Usage: broker.py --state FILE [--host 127.0.0.1] [--port 0]
Prints "LISTENING <port>" once it serves. Standard library only.

Besides the broker operations it answers:
  POST /control/script     {"faults": [fault, ...]} appended to the fault queue; a fault is
                           {"op": OP, "status": N, "body": TEXT} (reply replaced),
                           {"op": OP, "merge": {...}} (fields merged into the next reply of OP that has a body) or
                           {"op": OP, "hang": true} (no reply until the client goes or 120 s)
  POST /control/advance    {"ms": N} moves the broker clock forward
  POST /control/request-span {"ms": N} how long join requests made from now on can be decided (60 s unless set)
  POST /control/reset      forgets codes, requests, faults and the log
  GET  /control/log        {"requests": [{"op", "body", "status", "auth", "at"}, ...]} in arrival order; "at" is
                           when the request arrived, in milliseconds of the machine's monotonic clock (the one
                           every process shares, std::chrono::steady_clock in C++)
"""

import argparse
import http.server
import json
import re
import secrets
import socketserver
import sqlite3
import sys
import threading
import time

MAX_BODY = 262144
MAX_SDP = 16384
MAX_NAME = 256
REQUEST_SPAN_MS = 60000
LIFETIMES = (300, 900, 1800)
HANG_LIMIT_S = 120

WORDS = [
    "quiet", "azure", "otter", "amber", "brisk", "cedar", "dune", "ember", "fjord", "gentle", "harbor", "indigo",
    "juniper", "kettle", "lantern", "meadow", "nimble", "orchid", "pebble", "quartz", "river", "saffron",
    "timber", "umber", "velvet", "willow", "yonder", "zephyr", "breeze", "canyon", "drift", "falcon", "glacier",
    "heron", "island", "jasper", "kestrel", "lagoon", "maple", "nectar", "ocean", "prairie", "raven", "summit",
]

SCHEMA = """
CREATE TABLE IF NOT EXISTS codes (code TEXT PRIMARY KEY, host_token TEXT, expires_at INTEGER, offer TEXT,
    offer_holder TEXT, revoked INTEGER DEFAULT 0, repark INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS requests (id TEXT PRIMARY KEY, code TEXT, join_token TEXT, joiner_name TEXT,
    state TEXT, shown INTEGER DEFAULT 0, answer TEXT, answer_shown INTEGER DEFAULT 0, expires_at INTEGER,
    created INTEGER, joiner_proof TEXT);
CREATE TABLE IF NOT EXISTS join_tokens (token TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS faults (id INTEGER PRIMARY KEY AUTOINCREMENT, op TEXT, fault TEXT);
CREATE TABLE IF NOT EXISTS log (id INTEGER PRIMARY KEY AUTOINCREMENT, op TEXT, body TEXT, status INTEGER,
    auth INTEGER, at REAL);
CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT);
"""


class Reply(Exception):
    def __init__(self, status, body=None):
        super().__init__(status)
        self.status = status
        self.body = body


def error(status, code):
    return Reply(status, {"error": {"code": code}})


def hex64():
    return secrets.token_hex(32)


def mint_code(db):
    for _ in range(100):
        code = "-".join(secrets.choice(WORDS) for _ in range(3))
        if db.execute("SELECT 1 FROM codes WHERE code=?", (code,)).fetchone() is None:
            return code
    raise error(500, "internal_error")


class Broker:
    def __init__(self, path):
        self.path = path
        with self.connect() as db:
            db.executescript(SCHEMA)

    def connect(self):
        db = sqlite3.connect(self.path, timeout=30, isolation_level=None)
        db.execute("PRAGMA busy_timeout=30000")
        # The file only lets the processes of one test share their state; it never has to outlive a crash.
        # Flushing it to the disk at every commit made each operation wait tens of milliseconds on a busy
        # machine, a cost no broker's reply carries.
        db.execute("PRAGMA synchronous=OFF")
        return db

    def setting(self, db, name, default):
        row = db.execute("SELECT value FROM settings WHERE name=?", (name,)).fetchone()
        return json.loads(row[0]) if row else default

    def set_setting(self, db, name, value):
        db.execute("INSERT OR REPLACE INTO settings VALUES (?, ?)", (name, json.dumps(value)))

    def now(self, db):
        return int(time.time() * 1000) + int(self.setting(db, "clockOffsetMs", 0))

    def next_fault(self, db, op):
        row = db.execute("SELECT id, fault FROM faults WHERE op=? ORDER BY id LIMIT 1", (op,)).fetchone()
        return (None, None) if row is None else (row[0], json.loads(row[1]))

    def log(self, db, op, body, status, auth, at):
        db.execute("INSERT INTO log (op, body, status, auth, at) VALUES (?, ?, ?, ?, ?)",
                   (op, body, status, int(auth), at))

    # The operations: each returns (status, reply object or None) or raises Reply.

    def live_code(self, db, request, now):
        code, token = request.get("code"), request.get("hostToken")
        row = db.execute("SELECT host_token, expires_at, revoked FROM codes WHERE code=?", (code,)).fetchone()
        if row is None or row[2] or row[0] != token:
            raise error(404, "code_not_found")
        if now >= row[1]:
            raise error(410, "code_expired")
        return row

    def op_host_token(self, db, request, now):
        ttl = request.get("ttlSeconds")
        if request.get("inviteVersion") != 1 or ttl not in LIFETIMES:
            raise error(400, "malformed_request")
        code, token = mint_code(db), hex64()
        expires = now + ttl * 1000
        db.execute("INSERT INTO codes (code, host_token, expires_at) VALUES (?, ?, ?)", (code, token, expires))
        return 200, {"approvalVersion": 2, "inviteVersion": 1, "code": code, "hostToken": token,
                     "serverNow": now, "expiresAt": expires}

    def op_host(self, db, request, now):
        if request.get("approvalVersion") != 2 or request.get("inviteVersion") != 1:
            raise error(400, "malformed_request")
        offer = request.get("offerSDP")
        if not isinstance(offer, str) or not offer:
            raise error(400, "malformed_request")
        if len(offer.encode()) > MAX_SDP:
            raise error(413, "payload_too_large")
        row = self.live_code(db, request, now)
        previous = request.get("previousCode")
        if isinstance(previous, str) and previous != request["code"]:
            db.execute("UPDATE codes SET revoked=1 WHERE code=? AND host_token=?",
                       (previous, request.get("previousHostToken")))
        db.execute("UPDATE codes SET offer=?, offer_holder=NULL, repark=0 WHERE code=?", (offer, request["code"]))
        return 200, {"approvalVersion": 2, "inviteVersion": 1, "code": request["code"],
                     "hostToken": request["hostToken"], "serverNow": now, "expiresAt": row[1]}

    def op_poll(self, db, request, now):
        self.live_code(db, request, now)
        code = request["code"]
        if db.execute("SELECT repark FROM codes WHERE code=?", (code,)).fetchone()[0]:
            db.execute("UPDATE codes SET repark=0, offer=NULL, offer_holder=NULL WHERE code=?", (code,))
            return 200, {"approvalVersion": 2, "repark": True}
        answered = db.execute("SELECT id, answer, joiner_name FROM requests WHERE code=? AND state='answered' "
                              "AND answer_shown=0 ORDER BY created LIMIT 1", (code,)).fetchone()
        if answered:
            db.execute("UPDATE requests SET answer_shown=1 WHERE id=?", (answered[0],))
            return 200, {"approvalVersion": 2, "requestId": answered[0], "answerSDP": answered[1],
                         "joinerName": answered[2]}
        waiting = db.execute("SELECT id, joiner_name, expires_at, joiner_proof FROM requests WHERE code=? AND "
                             "state='pending' AND shown=0 AND expires_at>? ORDER BY created LIMIT 1",
                             (code, now)).fetchone()
        if waiting:
            db.execute("UPDATE requests SET shown=1 WHERE id=?", (waiting[0],))
            reply = {"approvalVersion": 2, "requestId": waiting[0], "joinerName": waiting[1],
                     "expiresAt": waiting[2], "serverNow": now}
            if waiting[3]:
                reply["joinerProof"] = waiting[3]
            return 200, reply
        return 204, None

    def op_decision(self, db, request, now):
        self.live_code(db, request, now)
        row = db.execute("SELECT state, expires_at FROM requests WHERE id=? AND code=?",
                         (request.get("requestId"), request["code"])).fetchone()
        if row is None or row[0] != "pending" or now >= row[1]:
            raise error(404, "not_found")
        state = "approved" if request.get("approve") is True else "refused"
        db.execute("UPDATE requests SET state=? WHERE id=?", (state, request["requestId"]))
        return 204, None

    def op_revoke(self, db, request, now):
        code, token = request.get("code"), request.get("hostToken")
        row = db.execute("SELECT host_token FROM codes WHERE code=?", (code,)).fetchone()
        if row is None or row[0] != token:
            raise error(404, "code_not_found")
        db.execute("UPDATE codes SET revoked=1 WHERE code=?", (code,))
        db.execute("UPDATE requests SET state='cancelled' WHERE code=? AND state IN ('pending', 'approved')",
                   (code,))
        return 204, None

    def op_token(self, db, request, now):
        token = hex64()
        db.execute("INSERT INTO join_tokens VALUES (?)", (token,))
        return 200, {"approvalVersion": 2, "joinToken": token}

    def joinable_code(self, db, code, now):
        row = db.execute("SELECT expires_at, revoked FROM codes WHERE code=?", (code,)).fetchone()
        if row is None or row[1]:
            raise error(404, "code_not_found")
        if now >= row[0]:
            raise error(410, "code_expired")

    def op_request(self, db, request, now):
        token, code = request.get("joinToken"), request.get("code")
        if db.execute("SELECT 1 FROM join_tokens WHERE token=?", (token,)).fetchone() is None:
            raise error(400, "malformed_request")
        self.joinable_code(db, code, now)
        name = request.get("joinerName", "")
        if not isinstance(name, str) or len(name.encode()) > MAX_NAME:
            name = ""
        # Passed on to the host as it came: only the host's friends service can tell what it proves.
        proof = request.get("joinerProof")
        if not isinstance(proof, str) or not re.fullmatch(r"[0-9a-f]{64}", proof):
            proof = None
        request_id = hex64()
        db.execute("INSERT INTO requests (id, code, join_token, joiner_name, state, expires_at, created, "
                   "joiner_proof) VALUES (?, ?, ?, ?, 'pending', ?, ?, ?)",
                   (request_id, code, token, name, now + int(self.setting(db, "requestSpanMs", REQUEST_SPAN_MS)),
                    time.monotonic_ns(), proof))
        return 200, {"approvalVersion": 2, "joinToken": token, "requestId": request_id}

    def joiner_request(self, db, request):
        row = db.execute("SELECT state, join_token FROM requests WHERE id=? AND code=?",
                         (request.get("requestId"), request.get("code"))).fetchone()
        if row is None or row[1] != request.get("joinToken") or row[0] in ("refused", "cancelled"):
            raise error(404, "code_not_found")
        return row[0]

    def op_join(self, db, request, now):
        code = request.get("code")
        self.joinable_code(db, code, now)
        state = self.joiner_request(db, request)
        holder_row = db.execute("SELECT offer, offer_holder FROM codes WHERE code=?", (code,)).fetchone()
        offer, holder = holder_row
        if "answerSDP" in request:
            answer = request.get("answerSDP")
            if not isinstance(answer, str) or not answer:
                raise error(400, "malformed_request")
            if len(answer.encode()) > MAX_SDP:
                raise error(413, "payload_too_large")
            if state != "approved" or holder != request["requestId"]:
                return 200, {"approvalVersion": 2, "accepted": False}
            db.execute("UPDATE requests SET state='answered', answer=? WHERE id=?", (answer, request["requestId"]))
            db.execute("UPDATE codes SET offer=NULL, offer_holder=NULL WHERE code=?", (code,))
            return 200, {"approvalVersion": 2, "accepted": True}
        if state == "approved" and offer and holder in (None, request["requestId"]):
            db.execute("UPDATE codes SET offer_holder=? WHERE code=?", (request["requestId"], code))
            return 200, {"approvalVersion": 2, "offerSDP": offer, "requestId": request["requestId"]}
        return 200, {"approvalVersion": 2, "offerSDP": "", "requestId": request["requestId"]}

    def op_cancel(self, db, request, now):
        row = db.execute("SELECT join_token FROM requests WHERE id=? AND code=?",
                         (request.get("requestId"), request.get("code"))).fetchone()
        if row is not None and row[0] == request.get("joinToken"):
            db.execute("UPDATE requests SET state='cancelled' WHERE id=?", (request["requestId"],))
            db.execute("UPDATE codes SET offer_holder=NULL WHERE code=? AND offer_holder=?",
                       (request["code"], request["requestId"]))
        return 204, None

    OPS = {"host-token": op_host_token, "host": op_host, "poll": op_poll, "decision": op_decision,
           "revoke": op_revoke, "token": op_token, "request": op_request, "join": op_join, "cancel": op_cancel}

    def handle(self, op, raw, auth, at):
        """(status, reply text or None, hang) for one broker operation, all inside one transaction."""
        db = self.connect()
        try:
            db.execute("BEGIN IMMEDIATE")
            status, text, hang = self.run(db, op, raw)
            self.log(db, op, raw, status, auth, at)
            db.execute("COMMIT")
            return status, text, hang
        except BaseException:
            db.execute("ROLLBACK")
            raise
        finally:
            db.close()

    def run(self, db, op, raw):
        fault_id, fault = self.next_fault(db, op)
        if fault and "merge" not in fault:
            db.execute("DELETE FROM faults WHERE id=?", (fault_id,))
            if fault.get("hang"):
                return 0, None, True
            return fault["status"], fault.get("body", ""), False
        if op not in self.OPS:
            return 404, json.dumps({"error": {"code": "not_found"}}), False
        try:
            if len(raw.encode()) > MAX_BODY:
                raise error(413, "payload_too_large")
            try:
                request = json.loads(raw)
            except ValueError:
                raise error(400, "malformed_request")
            if not isinstance(request, dict):
                raise error(400, "malformed_request")
            status, reply = self.OPS[op](self, db, request, self.now(db))
        except Reply as refusal:
            status, reply = refusal.status, refusal.body
        # A merge waits for the first reply with a body of its operation.
        if fault and reply is not None:
            db.execute("DELETE FROM faults WHERE id=?", (fault_id,))
            reply.update(fault["merge"])
        return status, (json.dumps(reply) if reply is not None else None), False

    def control(self, path, raw):
        db = self.connect()
        try:
            db.execute("BEGIN IMMEDIATE")
            body = json.loads(raw) if raw else {}
            reply = {}
            if path == "/control/script":
                for fault in body.get("faults", []):
                    db.execute("INSERT INTO faults (op, fault) VALUES (?, ?)", (fault["op"], json.dumps(fault)))
            elif path == "/control/advance":
                self.set_setting(db, "clockOffsetMs", self.setting(db, "clockOffsetMs", 0) + int(body["ms"]))
            elif path == "/control/request-span":
                self.set_setting(db, "requestSpanMs", int(body["ms"]))
            elif path == "/control/reset":
                for table in ("codes", "requests", "join_tokens", "faults", "log"):
                    db.execute("DELETE FROM " + table)
            elif path == "/control/log":
                reply["requests"] = [{"op": op, "body": text, "status": status, "auth": bool(auth), "at": at}
                                     for op, text, status, auth, at in
                                     db.execute("SELECT op, body, status, auth, at FROM log ORDER BY id")]
            else:
                return 404, {"error": {"code": "not_found"}}
            db.execute("COMMIT")
            return 200, reply
        except BaseException:
            db.execute("ROLLBACK")
            raise
        finally:
            db.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply goes out in two writes (head, then body): with Nagle's algorithm the body would wait for the
    # client's delayed acknowledgement of the head, about 40 ms per exchange on a connection kept open, which
    # every poll, decision and answer of a pairing would pay.
    disable_nagle_algorithm = True
    broker = None

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(min(length, MAX_BODY + 1)).decode("utf-8", "replace") if length > 0 else ""

    def send(self, status, text, content_type="application/json"):
        data = (text or "").encode()
        self.send_response(status)
        if data:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def hang(self):
        # A broker that never answers: hold the connection until the client gives up (bounded).
        self.connection.settimeout(1)
        deadline = time.monotonic() + HANG_LIMIT_S
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(1, 0):
                    break
            except OSError as reason:
                if "timed out" not in str(reason):
                    break
        self.close_connection = True

    def do_POST(self):
        raw = self.read_body()
        arrived = time.monotonic() * 1000.0
        auth = self.headers.get("Authorization") is not None
        if self.path.startswith("/control/"):
            status, reply = self.broker.control(self.path, raw)
            self.send(status, json.dumps(reply))
            return
        prefix = "/pair/v2/"
        if not self.path.startswith(prefix):
            self.send(404, json.dumps({"error": {"code": "not_found"}}))
            return
        status, text, hang = self.broker.handle(self.path[len(prefix):], raw, auth, arrived)
        if hang:
            self.hang()
        else:
            self.send(status, text)

    def do_GET(self):
        if self.path == "/control/log":
            status, reply = self.broker.control(self.path, "")
            self.send(status, json.dumps(reply))
        else:
            self.send(404, json.dumps({"error": {"code": "not_found"}}))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Handler.broker = Broker(args.state)
    server = Server((args.host, args.port), Handler)
    print("LISTENING %d" % server.server_address[1], flush=True)
    # Ends when the parent closes stdin (or the process is ended).
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
