#!/usr/bin/env python3
"""A stand-in for the cloud service the plug-in talks to, for tests and for running the plug-in without an
operated service. Python's standard library only.

It serves the cloud API and the presigned chunk storage on two https://localhost ports, printed as one JSON
line on its first line of output. Accounts are known by their bearer credential; rows live in SQLite and
chunk bytes in files, both under the data folder, so a stand-in restarted on the same folder serves what it
held. A control channel on stdin and stdout (one JSON command per line, one JSON answer per line) shows every
request it received and sets per-route faults ("knobs"). The product never uses that channel.

See README.md beside this file.
"""

import argparse
import base64
import contextlib
import email.utils
import fnmatch
import functools
import hashlib
import hmac
import http.client
import http.server
import io
import json
import os
import re
import secrets
import socketserver
import sqlite3
import ssl
import sys
import threading
import time
import urllib.parse

from friendsapi import FriendsApi, FriendsError

MAX_REQUEST_BODY = 80 * 1024 * 1024
# A client that reads a 64 MiB body slowly (a sanitizer build) still gets all of it; a stalled one is dropped.
CONNECTION_TIMEOUT_S = 300
# The longest a held request waits for "release": a controller that went away never parks a thread for good.
HOLD_LIMIT_S = 120
RECORDED_BODY_LIMIT = 1024 * 1024
URL_LIFETIME_MS = 3600 * 1000
ATTEMPT_LIFETIME_MS = 3600 * 1000
DEFAULT_CAP_BYTES = 1024 * 1024 * 1024
MAX_BATCH = 1000
FIRST_ACCOUNT_ID = 1001
PAGE_LIMIT_MAX = 2000
HASH_RE = re.compile(r"^[0-9a-fA-F]{16}$")
HEX64_RE = re.compile(r"^[0-9a-f]{64}$")
PROJECT_RE = re.compile(r"^prj-[A-Za-z0-9._~-]{1,60}$")
# A header line the email parser would read as one "name: value" header and nothing else.
PLAIN_HEADER_RE = re.compile(r"([\041-\071\073-\176]+):[ \t]*([^\r\n]*)\r\n")


def now_ms():
    return int(time.time() * 1000)


class ApiError(Exception):
    def __init__(self, status, code, message=""):
        super().__init__(code)
        self.status = status
        self.code = code
        self.message = message


class Encoded:
    """A JSON reply with its text, written out once. A route that writes its text directly gives no value: it is
    read back from the text only if something asks for it (a knob that reshapes the reply)."""

    __slots__ = ("_value", "text")

    def __init__(self, value, text):
        self._value = value
        self.text = text

    @property
    def value(self):
        if self._value is None:
            self._value = json.loads(self.text)
        return self._value


def error_body(code, message=""):
    return {"error": {"code": code, "message": message}}


def int_field(obj, name, low, high, required=True):
    """An integral JSON number (integers and integral floats alike) in [low, high]."""
    if name not in obj:
        if required:
            raise ApiError(400, "invalid_request", "missing " + name)
        return None
    value = obj[name]
    if type(value) is int:  # the common case, checked first: bool is a subclass of int but not int itself
        if value < low or value > high:
            raise ApiError(400, "invalid_request", name + " out of range")
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ApiError(400, "invalid_request", name + " is not a number")
    if isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")) or value != int(value):
            raise ApiError(400, "invalid_request", name + " is not integral")
        value = int(value)
    if value < low or value > high:
        raise ApiError(400, "invalid_request", name + " out of range")
    return value


def hash_field(obj, name="contentHash"):
    value = obj.get(name)
    if not isinstance(value, str) or not HASH_RE.match(value):
        raise ApiError(400, "invalid_request", name + " must be 16 hex digits")
    return value.lower()


def hex64_field(obj, name):
    value = obj.get(name)
    if not isinstance(value, str) or not HEX64_RE.match(value):
        raise ApiError(400, "invalid_request", name + " must be 64 lower-case hex digits")
    return value


class Store:
    """SQLite rows and blob files under the data folder; one lock serialises every change."""

    def __init__(self, folder):
        self.folder = folder
        self.blob_folder = os.path.join(folder, "blobs")
        # Blob file -> ((inode, size, mtime), SHA-256 of what was written there), for blob_sha256.
        self.digests = {}
        self.digests_lock = threading.Lock()
        os.makedirs(self.blob_folder, exist_ok=True)
        secret_file = os.path.join(folder, "url-secret")
        if not os.path.exists(secret_file):
            with open(secret_file, "wb") as out:
                out.write(secrets.token_bytes(32))
        with open(secret_file, "rb") as source:
            self.secret = source.read()
        self.lock = threading.RLock()
        self.open_transactions = 0
        # A batch's statements differ by the length of their IN lists: room for many of them keeps them prepared.
        self.db = sqlite3.connect(os.path.join(folder, "cloud.sqlite3"), check_same_thread=False,
                                  cached_statements=1024)
        # Bearer -> (account id, identity) as the accounts table holds them, so that a request does not query
        # its bearer's account; emptied whenever a row of that table is written.
        self.accounts = {}
        # Commits reach the operating system but are not forced to the disk: a stand-in that is killed keeps every
        # committed row (the kernel still writes them out), and only a power cut could lose the latest ones. Two
        # syncs per commit made each idempotent call wait on the disk longer than a PUT of several MiB took.
        self.db.execute("PRAGMA synchronous=OFF")
        # Only this process opens the database: it takes its file locks once rather than around every statement
        # and commit (eight lock calls per request), and keeps the log's index in its own memory. Set before the
        # write-ahead log is opened.
        self.db.execute("PRAGMA locking_mode=EXCLUSIVE")
        # A write-ahead log appends each commit to one file, where the default rollback journal creates, writes
        # and deletes a file per commit: every idempotent call commits twice, and those file operations made an
        # upload-urls or commit cost two to three times a PUT of the chunk it names.
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.executescript(
            """
            CREATE TABLE IF NOT EXISTS accounts (
                bearer TEXT PRIMARY KEY, account_id INTEGER UNIQUE, identity TEXT);
            CREATE TABLE IF NOT EXISTS projects (
                project_id TEXT PRIMARY KEY, owner INTEGER, title TEXT, session_id TEXT, created_ms INTEGER,
                generation TEXT);
            CREATE TABLE IF NOT EXISTS chunks (
                scope TEXT, content_hash TEXT, peer_id INTEGER, stream_id INTEGER, stream_type INTEGER,
                tick_start INTEGER, tick_end INTEGER, size_bytes INTEGER, uploader_id TEXT, account_id INTEGER,
                epoch_id TEXT, uploaded_ms INTEGER, committed INTEGER,
                PRIMARY KEY (scope, content_hash, peer_id, stream_id, stream_type, tick_start, tick_end));
            CREATE TABLE IF NOT EXISTS placements (
                project_id TEXT, placement_id TEXT, content_hash TEXT, stream_id INTEGER, stream_type INTEGER,
                tick_start INTEGER, tick_end INTEGER, size_bytes INTEGER, account_id INTEGER, epoch_id TEXT,
                grant_id TEXT, uploaded_ms INTEGER, committed INTEGER, selected INTEGER,
                selection_revision INTEGER,
                PRIMARY KEY (project_id, placement_id));
            CREATE TABLE IF NOT EXISTS attempts (
                attempt_id TEXT PRIMARY KEY, project_id TEXT, account_id INTEGER, generation TEXT,
                placement_id TEXT, wire_sha256 TEXT, epoch_id TEXT, expected_revision INTEGER,
                size_bytes INTEGER, chunk TEXT, state TEXT, expires_ms INTEGER);
            CREATE TABLE IF NOT EXISTS replays (
                account_id INTEGER, path TEXT, idempotency_key TEXT, body_sha TEXT, status INTEGER, reply BLOB,
                PRIMARY KEY (account_id, path, idempotency_key));
            CREATE TABLE IF NOT EXISTS members (
                project_id TEXT, account_id INTEGER, role TEXT, left_ms INTEGER, revoked_ms INTEGER,
                PRIMARY KEY (project_id, account_id));
            CREATE TABLE IF NOT EXISTS project_ends (project_id TEXT PRIMARY KEY, tombstoned_ms INTEGER);
            CREATE TABLE IF NOT EXISTS invites (
                invite_id TEXT PRIMARY KEY, project_id TEXT, from_account INTEGER, to_account INTEGER,
                message TEXT, state TEXT, created_ms INTEGER, expires_ms INTEGER);
            CREATE TABLE IF NOT EXISTS invite_codes (
                code TEXT PRIMARY KEY, project_id TEXT, account_id INTEGER, expires_ms INTEGER);
            CREATE TABLE IF NOT EXISTS invite_handles (invite_id TEXT PRIMARY KEY, to_handle TEXT);
            CREATE TABLE IF NOT EXISTS stored_contents (
                scope TEXT, content_hash TEXT, account_id INTEGER, size INTEGER,
                PRIMARY KEY (scope, content_hash, account_id));
            CREATE TABLE IF NOT EXISTS account_usage (account_id INTEGER PRIMARY KEY, used_bytes INTEGER);
            """
        )
        # The storage figures are kept up to date row by row (refresh_usage); rebuilt from the chunk rows at each
        # start so that a data folder written before they existed, or by another version, counts right.
        self.db.executescript(
            """
            DELETE FROM stored_contents;
            DELETE FROM account_usage;
            INSERT INTO stored_contents SELECT scope, content_hash, account_id, MAX(size_bytes) FROM chunks
                WHERE committed = 1 GROUP BY scope, content_hash, account_id;
            INSERT INTO account_usage SELECT account_id, SUM(size) FROM stored_contents GROUP BY account_id;
            """
        )
        self.db.commit()
        # What the usage and replay tables hold, known without a query on each request: an account's used bytes
        # as last read (dropped when they change), and the (account, path, key) of every recorded answer, so
        # that a request under a new idempotency key does not look for one.
        self.usage = {}
        self.replay_keys = set(self.db.execute("SELECT account_id, path, idempotency_key FROM replays"))

    # Transactions -----------------------------------------------------------------------------------------

    def commit(self):
        """Commits the rows written so far, unless a request's transaction is open: then they go with it."""
        with self.lock:
            if self.open_transactions == 0:
                self.db.commit()

    @contextlib.contextmanager
    def transaction(self):
        """One commit for everything a request writes (its rows and its idempotency record), however often its
        route commits: a commit writes every page it touched to the log, and a second one per request cost about
        as much as the first. It also keeps a request's rows and its recorded answer together. What was written
        is committed however the request ends, as the route's own commits would have done."""
        with self.lock:
            self.open_transactions += 1
            try:
                yield
            finally:
                self.open_transactions -= 1
                if self.open_transactions == 0:
                    self.db.commit()

    # Storage figures --------------------------------------------------------------------------------------

    def refresh_usage(self, scope, content_hash):
        self.refresh_usages(scope, [content_hash])

    def refresh_usages(self, scope, content_hashes):
        """After a change to the chunk rows of some contents: an account's used bytes are the largest committed
        size of each content (scope and hash) it holds, summed. Kept as a running total, because summing the
        account's rows on every upload-urls and commit made each call slower than the one before; a batch's
        contents are looked up together rather than one by one."""
        hashes = sorted(set(content_hashes))
        if not hashes:
            return
        among = "scope = ? AND content_hash IN (%s)" % ", ".join("?" * len(hashes))
        now = {(h, a): size for h, a, size in self.db.execute(
            "SELECT content_hash, account_id, MAX(size_bytes) FROM chunks WHERE " + among + " AND committed = 1"
            " GROUP BY content_hash, account_id", [scope] + hashes)}
        before = {(h, a): size for h, a, size in self.db.execute(
            "SELECT content_hash, account_id, size FROM stored_contents WHERE " + among, [scope] + hashes)}
        stored = [(scope, h, a, size) for (h, a), size in now.items() if before.get((h, a)) != size]
        gone = [(scope, h, a) for (h, a) in before if (h, a) not in now]
        changes = {}
        for content_hash, account_id in set(now) | set(before):
            change = now.get((content_hash, account_id), 0) - before.get((content_hash, account_id), 0)
            if change:
                changes[account_id] = changes.get(account_id, 0) + change
        if stored:
            self.db.executemany("INSERT OR REPLACE INTO stored_contents VALUES (?, ?, ?, ?)", stored)
        if gone:
            self.db.executemany(
                "DELETE FROM stored_contents WHERE scope = ? AND content_hash = ? AND account_id = ?", gone)
        changes = [(account_id, change) for account_id, change in changes.items() if change]
        if changes:
            self.db.executemany(
                "INSERT INTO account_usage VALUES (?, ?)"
                " ON CONFLICT (account_id) DO UPDATE SET used_bytes = used_bytes + excluded.used_bytes", changes)
            for account_id, _ in changes:
                self.usage.pop(account_id, None)

    def used_bytes(self, account_id):
        with self.lock:
            used = self.usage.get(account_id)
            if used is None:
                row = self.db.execute(
                    "SELECT used_bytes FROM account_usage WHERE account_id = ?", (account_id,)).fetchone()
                used = self.usage[account_id] = row[0] if row else 0
            return used

    # Accounts -------------------------------------------------------------------------------------------

    def account_for(self, bearer, identity=None, account_id=None):
        """The account of a bearer, made on first sight (or as the control channel names it)."""
        if account_id is None:
            known = self.accounts.get(bearer)
            if known is not None:
                return {"accountId": known[0], "identity": known[1]}
        with self.lock:
            row = self.db.execute("SELECT account_id, identity FROM accounts WHERE bearer = ?", (bearer,)).fetchone()
            if row and account_id is None:
                self.accounts[bearer] = row
                return {"accountId": row[0], "identity": row[1]}
            if account_id is None:
                top = self.db.execute("SELECT MAX(account_id) FROM accounts").fetchone()[0]
                account_id = max(FIRST_ACCOUNT_ID, (top or 0) + 1)
            self.db.execute(
                "INSERT OR REPLACE INTO accounts (bearer, account_id, identity) VALUES (?, ?, ?)",
                (bearer, account_id, identity or ("account-%d" % account_id)),
            )
            # The new row may have replaced another bearer's (account ids are unique), so nothing kept holds.
            self.accounts.clear()
            self.db.commit()
            return {"accountId": account_id, "identity": identity or ("account-%d" % account_id)}

    # Blobs ----------------------------------------------------------------------------------------------

    def blob_path(self, key):
        return blob_path(self.blob_folder, key)

    def has_blob(self, key):
        return os.path.exists(self.blob_path(key))

    def write_blob(self, key, data, data_sha=None):
        """data_sha, when the caller already hashed the bytes (storage hashes every body it receives), is kept
        for blob_sha256."""
        path = self.blob_path(key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        temporary = path + ".part-" + secrets.token_hex(4)
        with open(temporary, "wb") as out:
            out.write(data)
            out.flush()
            stat = os.fstat(out.fileno())
        os.replace(temporary, path)
        with self.digests_lock:
            if data_sha is not None:
                self.digests[path] = ((stat.st_ino, stat.st_size, stat.st_mtime_ns), data_sha)
            else:
                self.digests.pop(path, None)

    def blob_sha256(self, key):
        """The SHA-256 (hex) of the bytes stored under key, or None when there are none. A digest kept when the
        bytes were received is used only while the file is the very one written then (same inode, size and
        time); anything else, a file replaced or edited since included, is read and hashed."""
        path = self.blob_path(key)
        try:
            stat = os.stat(path)
        except OSError:
            return None
        with self.digests_lock:
            kept = self.digests.get(path)
        if kept is not None and kept[0] == (stat.st_ino, stat.st_size, stat.st_mtime_ns):
            return kept[1]
        data = self.read_blob(key)
        return hashlib.sha256(data).hexdigest() if data is not None else None

    def link_blob(self, source_key, key):
        """The bytes stored under source_key stored under key too, without a copy: blobs are only ever replaced,
        never written in place, so the two names can share one file."""
        path = self.blob_path(key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        temporary = path + ".part-" + secrets.token_hex(4)
        try:
            os.link(self.blob_path(source_key), temporary)
            os.replace(temporary, path)
            with self.digests_lock:
                self.digests.pop(path, None)
            return True
        except OSError:
            try:
                os.remove(temporary)
            except OSError:
                pass
            return False

    def read_blob(self, key):
        try:
            with open(self.blob_path(key), "rb") as source:
                return source.read()
        except OSError:
            return None

    def blob_size(self, key):
        try:
            return os.path.getsize(self.blob_path(key))
        except OSError:
            return 0

    # Presigned URLs --------------------------------------------------------------------------------------

    def sign(self, op, key, expires):
        return hmac.digest(self.secret, ("%s\n%s\n%d" % (op, key, expires)).encode(), "sha256").hex()

    def signer(self, op, key_start, expires):
        """sign(op, key_start + name, expires) as a function of name, for many keys of one batch: the keyed hash
        is set up from the secret once and copied for each key."""
        keyed = hmac.new(self.secret, ("%s\n%s" % (op, key_start)).encode(), "sha256")
        end = ("\n%d" % expires).encode()

        def sign(name):
            one = keyed.copy()
            one.update(name.encode() + end)
            return one.hexdigest()

        return sign

    def verify(self, op, key, expires, signature):
        return hmac.compare_digest(self.sign(op, key, expires), signature) and expires >= now_ms()


@functools.lru_cache(maxsize=16384)
def blob_path(folder, key):
    digest = hashlib.sha256(key.encode()).hexdigest()
    return os.path.join(folder, digest[:2], digest)


@functools.lru_cache(maxsize=4096)
def quoted_folder(name):
    return urllib.parse.quote(name, safe="/")


def quoted_key(key):
    """urllib.parse.quote(key, safe="/"). Quoting goes byte by byte, so a key's scope part is quoted once and
    kept for all the contents of that scope rather than again in each URL."""
    folder, slash, last = key.rpartition("/")
    return quoted_folder(folder) + slash + urllib.parse.quote(last, safe="/") if slash else quoted_folder(key)


def scope_key(scope, content_hash):
    return scope + "/" + content_hash


class CloudApi:
    """The routes of the cloud API and of the storage, over one store."""

    def __init__(self, store, knobs, host):
        self.store = store
        self.knobs = knobs
        self.host = host
        self.storage_origin = ""
        self.turn_reply = {"iceServers": []}
        self.manifest_text = None
        # Capabilities the projects list announces, per account id (the default for the others), and whether
        # the server plays one without a projects API (GET /v1/projects answers 404).
        self.capabilities = {}
        self.legacy_projects = False
        # How many legacy uploads one import-legacy request moves into a project.
        self.import_batch = 50
        self.friends = FriendsApi(store)

    # Presigned storage URLs ------------------------------------------------------------------------------

    def presigned(self, op, key):
        expires = now_ms() + URL_LIFETIME_MS
        # The operation, the decimal expiry and the hex signature need no escaping in a query: escaping each of
        # them cost more than signing the URL, eight times in every upload-urls reply.
        query = "op=%s&exp=%d&sig=%s" % (op, expires, self.store.sign(op, key, expires))
        return self.storage_origin + "/o/" + quoted_key(key) + "?" + query, expires

    def storage(self, method, target, body, body_sha=None):
        parsed = urllib.parse.urlsplit(target)
        if not parsed.path.startswith("/o/"):
            return 404, error_body("not_found")
        key = urllib.parse.unquote(parsed.path[3:])
        query = urllib.parse.parse_qs(parsed.query)
        op = {"GET": "get", "PUT": "put"}.get(method)
        try:
            expires = int(query.get("exp", ["0"])[0])
        except ValueError:
            expires = 0
        if op is None or query.get("op", [""])[0] != op:
            return 405, error_body("method_not_allowed")
        if not self.store.verify(op, key, expires, query.get("sig", [""])[0]):
            return 403, error_body("signature_invalid")
        if method == "PUT":
            self.store.write_blob(key, body, body_sha)
            return 200, b""
        data = self.store.read_blob(key)
        if data is None:
            return 404, error_body("not_found")
        return 200, data

    # The API ----------------------------------------------------------------------------------------------

    def api(self, method, target, headers, body, commit_limit=None, body_sha=None):
        parsed = urllib.parse.urlsplit(target)
        path = parsed.path
        query = urllib.parse.parse_qs(parsed.query)
        if method == "GET" and path == "/v1/manifest.json":
            # The update manifest is public: served as set through the control channel, byte for byte.
            if self.manifest_text is None:
                raise ApiError(404, "not_found")
            return 200, self.manifest_text.encode("utf-8")
        authorization = headers.get("Authorization", "")
        if not authorization.startswith("Bearer ") or not authorization[7:].strip():
            raise ApiError(401, "unauthorized", "a bearer credential is required")
        credential = authorization[7:].strip()
        if path == "/v1/friends-token" or path == "/v1/friends" or path.startswith("/v1/friends/"):
            return self.friends_request(method, path, credential, body)
        account = self.store.account_for(credential)

        if method == "GET" and path == "/v1/turn":
            return 200, self.turn_reply
        if method == "POST" and path == "/v1/telemetry/usage":
            # Usage rows are only recorded (the request log holds them); the reply carries nothing.
            return 202, {}

        request = None
        if method == "POST":
            try:
                request = json.loads(body.decode("utf-8")) if body else {}
            except (UnicodeDecodeError, ValueError):
                raise ApiError(400, "invalid_json")
            if not isinstance(request, dict):
                raise ApiError(400, "invalid_json")
            key = headers.get("Idempotency-Key", "")
            if key:
                return self.replayed(
                    account, path, key, body, lambda: self.route(method, path, query, request, account, commit_limit),
                    body_sha)
        return self.route(method, path, query, request, account, commit_limit)

    def friends_request(self, method, path, credential, body):
        """The friends API: the token exchange takes the account's bearer, every other route the friends token;
        no idempotency keys."""
        request = None
        if method == "POST":
            try:
                request = json.loads(body.decode("utf-8")) if body else {}
            except (UnicodeDecodeError, ValueError):
                raise ApiError(400, "malformed_request")
            if not isinstance(request, dict):
                raise ApiError(400, "malformed_request")
        try:
            with self.store.lock:
                return self.friends.handle(method, path, credential, request,
                                           lambda: self.store.account_for(credential))
        except FriendsError as e:
            raise ApiError(e.status, e.code, e.message)

    def replayed(self, account, path, key, body, run, body_sha=None):
        """The first answer to an idempotency key is kept and given again for the same request. The answer goes
        back with the JSON text kept (Encoded), so that it is not written out a second time for the reply."""
        if body_sha is None:
            body_sha = hashlib.sha256(body).hexdigest()
        replay_key = (account["accountId"], path, key)
        with self.store.transaction():
            row = None
            if replay_key in self.store.replay_keys:
                row = self.store.db.execute(
                    "SELECT body_sha, status, reply FROM replays"
                    " WHERE account_id = ? AND path = ? AND idempotency_key = ?", replay_key).fetchone()
            if row:
                if row[0] != body_sha:
                    raise ApiError(409, "idempotency_key_reused")
                return row[1], Encoded(json.loads(row[2]), row[2])
            status, reply = run()
            if 200 <= status < 300:
                if not isinstance(reply, Encoded):
                    reply = Encoded(reply, json.dumps(reply))
                self.store.db.execute(
                    "INSERT INTO replays VALUES (?, ?, ?, ?, ?, ?)", replay_key + (body_sha, status, reply.text))
                self.store.replay_keys.add(replay_key)
            return status, reply

    def route(self, method, path, query, request, account, commit_limit):
        parts = path.strip("/").split("/")
        if parts[:1] != ["v1"]:
            raise ApiError(404, "not_found")
        with self.store.lock:
            if method == "GET" and parts[1:] == ["projects"]:
                return self.project_list(account)
            if method == "GET" and parts[1:] == ["projects", "invites"]:
                return self.invite_lists(account)
            if len(parts) == 4 and parts[1] == "projects" and parts[3] in ("members", "invites"):
                project_id = urllib.parse.unquote(parts[2])
                if method == "GET" and parts[3] == "members":
                    return self.member_list(project_id, account)
                if method == "POST" and parts[3] == "invites":
                    if isinstance(request, dict) and "friendHandle" in request:
                        return self.invite_friend(project_id, request, account)
                    return self.invite_code(project_id, account)
                raise ApiError(404, "not_found")
            if method == "POST" and parts[1:] == ["projects"]:
                return self.create_project(request, account)
            if method == "POST" and parts[1:] == ["projects", "adopt"]:
                return self.adopt_project(request, account)
            if method == "POST" and parts[1:] == ["projects", "join"]:
                return self.join_project(request, account)
            if method == "POST" and len(parts) == 4 and parts[1] == "projects" and \
                    parts[3] in ("leave", "rejoin", "tombstone"):
                return self.membership_change(urllib.parse.unquote(parts[2]), parts[3], account)
            if method == "POST" and len(parts) == 5 and parts[1:3] == ["projects", "invites"] and \
                    parts[4] in ("answer", "cancel"):
                return self.invite_answer(urllib.parse.unquote(parts[3]), parts[4], request, account)
            if parts[1:2] == ["library"] and len(parts) == 3:
                if method == "GET" and parts[2] == "chunks":
                    return self.library_index(query, account)
                if method == "POST" and parts[2] == "download-urls":
                    return self.library_download_urls(request, account)
                if method == "POST" and parts[2] == "delete":
                    return self.library_delete(request, account)
            if method == "POST" and len(parts) == 4 and parts[1] == "projects" and parts[3] == "import-legacy":
                return self.import_legacy(urllib.parse.unquote(parts[2]), request, account)
            if len(parts) == 4 and parts[1] in ("sessions", "projects"):
                scope = self.scope_of(parts[1], urllib.parse.unquote(parts[2]), account)
                return self.scope_route(method, parts[3], scope, query, request, account, commit_limit)
        raise ApiError(404, "not_found")

    def scope_of(self, kind, name, account):
        if kind == "sessions":
            return {"kind": "session", "id": name, "name": "session:" + name}
        row = self.store.db.execute("SELECT owner FROM projects WHERE project_id = ?", (name,)).fetchone()
        if row is None:
            raise ApiError(404, "not_found", "no such project")
        if row[0] != account["accountId"]:
            self.membership(name, account)
        return {"kind": "project", "id": name, "name": "project:" + name}

    def scope_route(self, method, operation, scope, query, request, account, commit_limit):
        project = scope["kind"] == "project"
        placements = project and request is not None and request.get("placementVersion") == 2
        routes = {
            ("POST", "upload-urls"): self.placement_upload_urls if placements else self.upload_urls,
            ("POST", "commit"): self.commit_placements if placements else self.commit,
            ("GET", "chunks"): self.placement_index if project and "placementVersion" in query else self.chunk_index,
            ("POST", "download-urls"): self.placement_download_urls if placements else self.download_urls,
        }
        if project:
            routes[("POST", "upload-context")] = self.upload_context
            routes[("POST", "selection")] = self.selection
            for name in ("attempt-begin", "attempt-status", "attempt-resume", "attempt-commit"):
                routes[("POST", name)] = self.attempt
        handler = routes.get((method, operation))
        if handler is None:
            raise ApiError(404, "not_found")
        if handler == self.attempt:
            return self.attempt(operation, scope, request, account)
        if operation == "commit":
            return handler(scope, request, account, commit_limit)
        if method == "GET":
            return handler(scope, query, account)
        return handler(scope, request, account)

    # Projects ----------------------------------------------------------------------------------------------

    def new_project(self, account, title, session_id, project_id=None):
        project_id = project_id or "prj-" + secrets.token_hex(8)
        self.store.db.execute(
            "INSERT INTO projects VALUES (?, ?, ?, ?, ?, ?)",
            (project_id, account["accountId"], title, session_id, now_ms(), secrets.token_hex(32)),
        )
        self.store.db.execute("INSERT OR REPLACE INTO members VALUES (?, ?, 'owner', 0, NULL)",
                              (project_id, account["accountId"]))
        self.store.commit()
        return project_id

    def default_capabilities(self):
        return {"placementsV2": True, "placementWrites": True, "permissionGrantsV1": True,
                "uploadAttemptsV1": True, "uploadAttemptStorageOrigin": self.storage_origin}

    def project_list(self, account):
        """GET /v1/projects: the account, what the server offers it and the projects it belongs to."""
        if self.legacy_projects:
            raise ApiError(404, "not_found", "this server has no projects API")
        # In the order they were made: several projects are often made within one millisecond.
        rows = self.store.db.execute(
            "SELECT p.project_id, p.title, m.role, m.left_ms, COALESCE(e.tombstoned_ms, 0) FROM members m "
            "JOIN projects p ON p.project_id = m.project_id LEFT JOIN project_ends e ON e.project_id = m.project_id "
            "WHERE m.account_id = ? AND m.revoked_ms IS NULL ORDER BY p.created_ms, p.rowid",
            (account["accountId"],),
        ).fetchall()
        return 200, {
            "selfAccountId": str(account["accountId"]),
            "capabilities": self.capabilities.get(account["accountId"], self.default_capabilities()),
            "projects": [{"projectId": r[0], "title": r[1], "role": r[2], "leftMs": r[3] or 0,
                          "tombstonedMs": r[4] or 0} for r in rows],
        }

    def identity_of(self, account_id):
        row = self.store.db.execute("SELECT identity FROM accounts WHERE account_id = ?", (account_id,)).fetchone()
        return row[0] if row else ""

    def invite_lists(self, account):
        """GET /v1/projects/invites: invites sent to the account and by it."""
        def rows(column):
            return self.store.db.execute(
                "SELECT i.invite_id, i.project_id, p.title, i.from_account, i.to_account, i.message, i.state, "
                "i.created_ms, i.expires_ms FROM invites i LEFT JOIN projects p ON p.project_id = i.project_id "
                "WHERE i." + column + " = ? ORDER BY i.created_ms, i.rowid", (account["accountId"],)).fetchall()
        incoming = [{"inviteId": r[0], "projectId": r[1], "title": r[2] or "", "fromHandle": self.identity_of(r[3]),
                     "fromDisplayName": self.identity_of(r[3]), "message": r[5] or "", "state": r[6],
                     "createdMs": r[7], "expiresMs": r[8]} for r in rows("to_account")]
        outgoing = [{"inviteId": r[0], "projectId": r[1], "title": r[2] or "", "toHandle": self.to_handle(r[0], r[4]),
                     "toDisplayName": self.identity_of(r[4]), "message": r[5] or "", "state": r[6],
                     "createdMs": r[7], "expiresMs": r[8]} for r in rows("from_account")]
        return 200, {"incoming": incoming, "outgoing": outgoing}

    def to_handle(self, invite_id, to_account):
        """The invitee as the sender named it: the friend id an invite by friend was sent to, else the account's
        identity."""
        row = self.store.db.execute("SELECT to_handle FROM invite_handles WHERE invite_id = ?", (invite_id,)).fetchone()
        return row[0] if row else self.identity_of(to_account)

    def membership(self, project_id, account):
        row = self.store.db.execute(
            "SELECT role FROM members WHERE project_id = ? AND account_id = ? AND revoked_ms IS NULL "
            "AND COALESCE(left_ms, 0) = 0", (project_id, account["accountId"])).fetchone()
        if self.store.db.execute("SELECT 1 FROM projects WHERE project_id = ?", (project_id,)).fetchone() is None:
            raise ApiError(404, "not_found", "no such project")
        if row is None:
            raise ApiError(403, "project_forbidden")
        return row[0]

    def member_list(self, project_id, account):
        """GET /v1/projects/<id>/members: revoked members carry "revokedMs"."""
        self.membership(project_id, account)
        rows = self.store.db.execute(
            "SELECT account_id, role, revoked_ms FROM members WHERE project_id = ? ORDER BY account_id",
            (project_id,)).fetchall()
        members = []
        for r in rows:
            member = {"accountId": str(r[0]), "handle": self.identity_of(r[0]), "role": r[1]}
            if r[2] is not None:
                member["revokedMs"] = r[2]
            members.append(member)
        return 200, {"members": members}

    def invite_code(self, project_id, account):
        """POST /v1/projects/<id>/invites: a fresh invite code of the project."""
        self.membership(project_id, account)
        code = secrets.token_urlsafe(18)
        expires = now_ms() + 7 * 24 * 3600 * 1000
        self.store.db.execute("INSERT INTO invite_codes VALUES (?, ?, ?, ?)",
                              (code, project_id, account["accountId"], expires))
        self.store.commit()
        return 201, {"invite": code, "expiresMs": expires}

    def invite_friend(self, project_id, request, account):
        """POST /v1/projects/<id>/invites with "friendHandle": an invite of the project to a friend of the sender,
        named by its friend id (the account id as text), with an optional "message"."""
        self.membership(project_id, account)
        handle = request.get("friendHandle")
        message = request.get("message", "")
        if not isinstance(handle, str) or not 1 <= len(handle) <= 128 or not isinstance(message, str) or \
                len(message) > 512:
            raise ApiError(400, "invalid_request")
        friend = int(handle) if handle.isdigit() and handle == str(int(handle)) else None
        with self.friends.lock:
            befriended = friend is not None and self.friends.are_friends(account["accountId"], friend)
        if not befriended:
            raise ApiError(403, "friend_required", "you can only invite your friends")
        if self.store.db.execute(
                "SELECT 1 FROM invites WHERE project_id = ? AND from_account = ? AND to_account = ? "
                "AND state = 'pending'", (project_id, account["accountId"], friend)).fetchone():
            raise ApiError(409, "invite_pending")
        invite_id = "inv-" + secrets.token_hex(8)
        created = now_ms()
        expires = created + 7 * 24 * 3600 * 1000
        self.store.db.execute("INSERT INTO invites VALUES (?, ?, ?, ?, ?, 'pending', ?, ?)",
                              (invite_id, project_id, account["accountId"], friend, message, created, expires))
        self.store.db.execute("INSERT INTO invite_handles VALUES (?, ?)", (invite_id, handle))
        self.store.commit()
        return 201, {"inviteId": invite_id, "projectId": project_id, "expiresMs": expires}

    def join_project(self, request, account):
        """POST /v1/projects/join: an invite code of a project makes the account a member of it."""
        code = request.get("invite")
        if not isinstance(code, str) or not code or len(code) > 2048:
            raise ApiError(400, "invite_invalid")
        row = self.store.db.execute("SELECT project_id, expires_ms FROM invite_codes WHERE code = ?",
                                    (code,)).fetchone()
        if row is None:
            raise ApiError(404, "invite_invalid")
        project_id, expires = row
        if expires and expires <= now_ms():
            raise ApiError(400, "invite_expired")
        ended = self.store.db.execute("SELECT tombstoned_ms FROM project_ends WHERE project_id = ?",
                                      (project_id,)).fetchone()
        if ended and ended[0]:
            raise ApiError(410, "project_tombstoned")
        member = self.store.db.execute(
            "SELECT revoked_ms, COALESCE(left_ms, 0) FROM members WHERE project_id = ? AND account_id = ?",
            (project_id, account["accountId"])).fetchone()
        if member is not None and member[0] is not None:
            raise ApiError(403, "project_forbidden")
        already = member is not None and member[1] == 0
        if not already:
            self.store.db.execute("INSERT OR REPLACE INTO members VALUES (?, ?, 'member', 0, NULL)",
                                  (project_id, account["accountId"]))
            self.store.commit()
        return 200, {"projectId": project_id, "alreadyMember": already}

    def membership_change(self, project_id, operation, account):
        """POST /v1/projects/<id>/leave, rejoin or tombstone: the account's own place in a project."""
        if self.store.db.execute("SELECT 1 FROM projects WHERE project_id = ?", (project_id,)).fetchone() is None:
            raise ApiError(404, "not_found", "no such project")
        ended = self.store.db.execute("SELECT tombstoned_ms FROM project_ends WHERE project_id = ?",
                                      (project_id,)).fetchone()
        if ended and ended[0]:
            raise ApiError(410, "project_tombstoned")
        row = self.store.db.execute(
            "SELECT role, COALESCE(left_ms, 0), revoked_ms FROM members WHERE project_id = ? AND account_id = ?",
            (project_id, account["accountId"])).fetchone()
        if row is None or row[2] is not None:
            raise ApiError(403, "project_forbidden")
        if operation == "rejoin":
            self.store.db.execute("UPDATE members SET left_ms = 0 WHERE project_id = ? AND account_id = ?",
                                  (project_id, account["accountId"]))
            self.store.commit()
            return 200, {"rejoined": row[1] != 0}
        if row[1] != 0:
            raise ApiError(403, "project_forbidden")
        self.store.db.execute("UPDATE members SET left_ms = ? WHERE project_id = ? AND account_id = ?",
                              (now_ms(), project_id, account["accountId"]))
        reply = {}
        if operation == "tombstone":
            remaining = self.store.db.execute(
                "SELECT COUNT(*) FROM members WHERE project_id = ? AND revoked_ms IS NULL AND COALESCE(left_ms, 0) = 0",
                (project_id,)).fetchone()[0]
            reply["projectEnded"] = remaining == 0
            if remaining == 0:
                self.store.db.execute("INSERT OR REPLACE INTO project_ends VALUES (?, ?)", (project_id, now_ms()))
        self.store.commit()
        return 200, reply

    def invite_answer(self, invite_id, operation, request, account):
        """POST /v1/projects/invites/<id>/answer ({"accept"}) by its invitee, or /cancel by its sender."""
        row = self.store.db.execute("SELECT project_id, from_account, to_account, state FROM invites "
                                    "WHERE invite_id = ?", (invite_id,)).fetchone()
        party = 2 if operation == "answer" else 1
        if row is None or row[party] != account["accountId"] or row[3] != "pending":
            raise ApiError(404, "invite_invalid")
        if operation == "cancel":
            self.store.db.execute("UPDATE invites SET state = 'cancelled' WHERE invite_id = ?", (invite_id,))
            self.store.commit()
            return 200, {}
        accept = request.get("accept") is True
        self.store.db.execute("UPDATE invites SET state = ? WHERE invite_id = ?",
                              ("accepted" if accept else "declined", invite_id))
        if accept:
            self.store.db.execute("INSERT OR REPLACE INTO members VALUES (?, ?, 'member', 0, NULL)",
                                  (row[0], account["accountId"]))
        self.store.commit()
        return 200, {"joined": accept, "projectId": row[0]}

    def create_project(self, request, account):
        title = request.get("title", "")
        if not isinstance(title, str) or len(title) > 200:
            raise ApiError(400, "invalid_title")
        return 201, {"projectId": self.new_project(account, title, "")}

    def adopt_project(self, request, account):
        session_id = request.get("sessionId")
        if not isinstance(session_id, str) or not session_id:
            raise ApiError(400, "invalid_request", "sessionId is required")
        row = self.store.db.execute(
            "SELECT project_id FROM projects WHERE session_id = ? AND owner = ?", (session_id, account["accountId"])
        ).fetchone()
        if row:
            return 200, {"projectId": row[0]}
        held = self.store.db.execute(
            "SELECT COUNT(*) FROM chunks WHERE scope = ? AND account_id = ? AND committed = 1",
            ("session:" + session_id, account["accountId"]),
        ).fetchone()[0]
        if held == 0:
            raise ApiError(404, "not_found", "nothing to adopt")
        return 201, {"projectId": self.new_project(account, request.get("title", ""), session_id)}

    # Content-hash uploads and downloads -----------------------------------------------------------------

    def storage_figures(self, account):
        # The bytes of one content are stored once per scope, however many keys it is placed at.
        return {"usedBytes": self.store.used_bytes(account["accountId"]), "capBytes": DEFAULT_CAP_BYTES}

    def chunk_list(self, request):
        chunks = request.get("chunks")
        if not isinstance(chunks, list) or not chunks or len(chunks) > MAX_BATCH:
            raise ApiError(400, "invalid_request", "chunks must be a list of 1..1000")
        if not all(isinstance(c, dict) for c in chunks):
            raise ApiError(400, "invalid_request", "a chunk is not an object")
        return chunks

    def upload_urls(self, scope, request, account):
        """One row per placement (the key and its content); the bytes of a content are stored once. A placement
        whose bytes the scope already holds is committed at once and answered alreadyPresent. The whole batch is
        checked first and its rows looked up in one query and written in one statement each, rather than two
        queries and a write per chunk."""
        entries = []
        for chunk in self.chunk_list(request):
            content_hash = hash_field(chunk)
            placement = (
                int_field(chunk, "peerId", 0, 2**32 - 1, required=False) or 0,
                int_field(chunk, "streamId", 0, 65535),
                int_field(chunk, "streamType", 0, 2),
                int_field(chunk, "tickStart", -(2**31), 2**31 - 1),
                int_field(chunk, "tickEnd", -(2**31), 2**31 - 1),
            )
            size = int_field(chunk, "sizeBytes", 1, 2**53 - 1)
            entries.append((content_hash, placement, size, str(chunk.get("uploaderId", ""))))

        hashes = sorted({entry[0] for entry in entries})
        existing = {}
        committed_contents = set()
        for row in self.store.db.execute(
                "SELECT content_hash, peer_id, stream_id, stream_type, tick_start, tick_end, committed FROM chunks"
                " WHERE scope = ? AND content_hash IN (%s)" % ", ".join("?" * len(hashes)), [scope["name"]] + hashes):
            existing[(row[0], tuple(row[1:6]))] = row[6]
            if row[6] == 1:
                committed_contents.add(row[0])
        held = {h for h in committed_contents if self.store.has_blob(scope_key(scope["name"], h))}

        now = now_ms()
        inserts, updates, urls = [], [], []
        for content_hash, placement, size, uploader in entries:
            if (content_hash, placement) not in existing:
                existing[(content_hash, placement)] = 1 if content_hash in held else 0
                inserts.append((scope["name"], content_hash) + placement
                               + (size, uploader, account["accountId"], request.get("epochId", ""), now,
                                  1 if content_hash in held else 0))
            elif content_hash in held and existing[(content_hash, placement)] == 0:
                existing[(content_hash, placement)] = 1
                updates.append((now, scope["name"], content_hash) + placement)
            if content_hash in held:
                urls.append({"contentHash": content_hash, "alreadyPresent": True})
                continue
            put_url, expires = self.presigned("put", scope_key(scope["name"], content_hash))
            urls.append({"contentHash": content_hash, "putUrl": put_url, "expiresMs": expires})
        self.store.db.executemany("INSERT INTO chunks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", inserts)
        self.store.db.executemany(
            "UPDATE chunks SET committed = 1, uploaded_ms = ? WHERE scope = ? AND content_hash = ?"
            " AND peer_id = ? AND stream_id = ? AND stream_type = ? AND tick_start = ? AND tick_end = ?", updates)
        self.store.refresh_usages(scope["name"], {entry[0] for entry in entries if entry[0] in held})
        self.store.commit()
        return 200, {"urls": urls, "storage": self.storage_figures(account)}

    def hash_list(self, request):
        hashes = request.get("contentHashes")
        if not isinstance(hashes, list) or len(hashes) > MAX_BATCH:
            raise ApiError(400, "invalid_request", "contentHashes must be a list of at most 1000")
        return [hash_field({"h": h}, "h") for h in hashes]

    def commit(self, scope, request, account, limit=None):
        hashes = self.hash_list(request)
        pending = {}
        if hashes:
            distinct = sorted(set(hashes))
            pending = dict(self.store.db.execute(
                "SELECT content_hash, MIN(committed) = 0 FROM chunks WHERE scope = ? AND content_hash IN (%s)"
                " GROUP BY content_hash" % ", ".join("?" * len(distinct)), [scope["name"]] + distinct))
        committed, changed, stored = [], [], {}
        for content_hash in hashes:
            if limit is not None and len(committed) >= limit:
                break
            if content_hash not in pending:
                continue
            if content_hash not in stored:
                stored[content_hash] = self.store.has_blob(scope_key(scope["name"], content_hash))
            if stored[content_hash]:
                # Placements committed before keep their time: the newest upload of a key is its current take.
                if pending[content_hash]:
                    pending[content_hash] = 0
                    changed.append(content_hash)
                committed.append(content_hash)
        if changed:
            self.store.db.execute(
                "UPDATE chunks SET committed = 1, uploaded_ms = ? WHERE scope = ? AND content_hash IN (%s)"
                " AND committed = 0" % ", ".join("?" * len(changed)), [now_ms(), scope["name"]] + changed)
            self.store.refresh_usages(scope["name"], changed)
        self.store.commit()
        return 200, {"committed": committed, "storage": self.storage_figures(account)}

    def chunk_index(self, scope, query, account):
        """The index's text is written row by row with the JSON encoder's own spelling (", " and ": ", ASCII
        escapes): building a dictionary per row for the encoder to walk cost more than the query. Text columns
        are encoded once per distinct value, as a scope's rows share a few uploaders and epochs."""
        rows = self.store.db.execute(
            "SELECT content_hash, peer_id, stream_id, stream_type, tick_start, tick_end, size_bytes, uploader_id,"
            " account_id, epoch_id, uploaded_ms FROM chunks WHERE scope = ? AND committed = 1"
            " ORDER BY tick_start, stream_id, uploaded_ms, content_hash",
            (scope["name"],),
        ).fetchall()
        if not rows and scope["kind"] == "session":
            raise ApiError(404, "not_found", "no such session")
        owner = ('"projectId": ' if scope["kind"] == "project" else '"legacySessionId": ') + json.dumps(scope["id"])
        row_format = ('{"peerId": %d, "streamId": %d, "streamType": %d, "tickStart": %d, "tickEnd": %d,'
                      ' "contentHash": %s, "sizeBytes": %d, "uploadedMs": %d, "uploaderId": %s, "accountId": %s,'
                      ' "epochId": %s, ' + owner.replace("%", "%%") + "}")
        encoded = {}

        def text_of(value):
            text = encoded.get(value)
            if text is None:
                text = encoded[value] = json.dumps(value)
            return text

        chunks = []
        for r in rows:
            if None in r:
                # Only the text columns may be empty (null); anything else is written by the encoder itself.
                chunks.append(json.dumps(self.chunk_row(r, scope)))
                continue
            # Content hashes differ row by row; letters and digits alone need no escaping.
            content_hash = r[0]
            content_hash = '"%s"' % content_hash if content_hash.isalnum() and content_hash.isascii() \
                else json.dumps(content_hash)
            chunks.append(row_format % (r[1], r[2], r[3], r[4], r[5], content_hash, r[6], r[10],
                                        encoded.get(r[7]) or text_of(r[7]), text_of(str(r[8])),
                                        encoded.get(r[9]) or text_of(r[9])))
        return 200, Encoded(None, '{"chunks": [' + ", ".join(chunks) + "]}")

    def chunk_row(self, r, scope):
        row = {
            "peerId": r[1], "streamId": r[2], "streamType": r[3], "tickStart": r[4], "tickEnd": r[5],
            "contentHash": r[0], "sizeBytes": r[6], "uploadedMs": r[10], "uploaderId": r[7],
            "accountId": str(r[8]), "epochId": r[9],
        }
        row["projectId" if scope["kind"] == "project" else "legacySessionId"] = scope["id"]
        return row

    def download_urls(self, scope, request, account):
        """The batch's committed contents are found in one query, every URL carries one expiry and is signed from
        a key prepared once, and the reply's text is written directly: per hash, a query, a clock read, a keyed
        hash set up from the secret and the encoder's walk had cost more than the GET the URL is for."""
        hashes = self.hash_list(request)
        committed = set()
        if hashes:
            distinct = sorted(set(hashes))
            committed = {row[0] for row in self.store.db.execute(
                "SELECT DISTINCT content_hash FROM chunks WHERE scope = ? AND committed = 1 AND content_hash IN (%s)"
                % ", ".join("?" * len(distinct)), [scope["name"]] + distinct)}
        expires = now_ms() + URL_LIFETIME_MS
        signer = self.store.signer("get", scope["name"] + "/", expires)
        # A content hash is lower-case hex (hash_list), which URL quoting and JSON escaping leave as it is.
        url_start = json.dumps(self.storage_origin + "/o/" + quoted_folder(scope["name"]) + "/")[:-1]
        found_format = '{"contentHash": "%s", "found": true, "getUrl": ' + url_start.replace("%", "%%") + \
            '%s?op=get&exp=' + str(expires) + '&sig=%s", "expiresMs": ' + str(expires) + "}"
        urls = []
        held = {}
        for content_hash in hashes:
            found = held.get(content_hash)
            if found is None:
                found = held[content_hash] = content_hash in committed and \
                    self.store.has_blob(scope_key(scope["name"], content_hash))
            if found:
                urls.append(found_format % (content_hash, content_hash, signer(content_hash)))
            else:
                urls.append('{"contentHash": "%s", "found": false}' % content_hash)
        return 200, Encoded(None, '{"urls": [' + ", ".join(urls) + "]}")

    # Placements --------------------------------------------------------------------------------------------

    def placement_upload_urls(self, scope, request, account):
        epoch = request.get("epochId")
        if not isinstance(epoch, str) or not epoch:
            raise ApiError(400, "invalid_request", "epochId is required")
        urls = []
        for chunk in self.chunk_list(request):
            placement_id = hex64_field(chunk, "placementId")
            content_hash = hash_field(chunk)
            grant = chunk.get("uploadAuthority")
            grant_id = grant.get("grantId", "") if isinstance(grant, dict) else ""
            existing = self.store.db.execute(
                "SELECT committed FROM placements WHERE project_id = ? AND placement_id = ?",
                (scope["id"], placement_id),
            ).fetchone()
            key = scope_key(scope["name"], content_hash)
            entry = {"placementId": placement_id, "contentHash": content_hash,
                     "accountId": str(account["accountId"])}
            if existing and existing[0] == 1:
                entry["alreadyPresent"] = True
            else:
                if not existing:
                    self.store.db.execute(
                        "INSERT INTO placements VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0)",
                        (scope["id"], placement_id, content_hash, int_field(chunk, "streamId", 0, 65535),
                         int_field(chunk, "streamType", 0, 1), int_field(chunk, "tickStart", 0, 2**31 - 1),
                         int_field(chunk, "tickEnd", 1, 2**31 - 1), int_field(chunk, "sizeBytes", 1, 2**53 - 1),
                         account["accountId"], epoch, grant_id, now_ms()),
                    )
                entry["alreadyPresent"] = False
                entry["putUrl"], _ = self.presigned("put", key)
            if grant_id:
                entry["uploadAuthority"] = {"kind": "permission-grant-v1", "grantId": grant_id,
                                            "originalContributor": None,
                                            "assertedBy": str(account["accountId"])}
            urls.append(entry)
        self.store.commit()
        reply = {"urls": urls, "storage": self.storage_figures(account)}
        if request.get("uploadPermissionVersion") == 1:
            reply["uploadPermissionVersion"] = 1
        return 200, reply

    def placement_ids(self, request):
        ids = request.get("placementIds")
        if not isinstance(ids, list) or len(ids) > MAX_BATCH:
            raise ApiError(400, "invalid_request", "placementIds must be a list of at most 1000")
        return [hex64_field({"p": p}, "p") for p in ids]

    def commit_placements(self, scope, request, account, limit=None):
        committed = []
        for placement_id in self.placement_ids(request):
            if limit is not None and len(committed) >= limit:
                break
            row = self.store.db.execute(
                "SELECT content_hash FROM placements WHERE project_id = ? AND placement_id = ? AND account_id = ?",
                (scope["id"], placement_id, account["accountId"]),
            ).fetchone()
            if row and self.store.has_blob(scope_key(scope["name"], row[0])):
                self.store.db.execute(
                    "UPDATE placements SET committed = 1, uploaded_ms = ? WHERE project_id = ? AND placement_id = ?",
                    (now_ms(), scope["id"], placement_id),
                )
                committed.append(placement_id)
        self.store.commit()
        return 200, {"committedPlacementIds": committed}

    def placement_row(self, r, project_id):
        authority = None
        if r[10]:
            authority = {"kind": "permission-grant-v1", "grantId": r[10], "originalContributor": None,
                         "assertedBy": str(r[8])}
        return {
            "placementId": r[1], "contentHash": r[2], "streamId": r[3], "streamType": r[4], "tickStart": r[5],
            "tickEnd": r[6], "sizeBytes": r[7], "accountId": str(r[8]), "epochId": r[9], "uploadedMs": r[11],
            "projectId": project_id, "selected": bool(r[13]), "selectionRequired": False,
            "selectionRevision": r[14], "uploadAuthority": authority,
        }

    def page(self, rows, query, to_row):
        try:
            limit = max(1, min(PAGE_LIMIT_MAX, int(query.get("limit", [str(PAGE_LIMIT_MAX)])[0])))
            start = int(query.get("cursor", ["0"])[0] or "0")
        except ValueError:
            raise ApiError(400, "invalid_request", "bad limit or cursor")
        chosen = rows[start:start + limit]
        reply = {"chunks": [to_row(r) for r in chosen]}
        if start + limit < len(rows):
            reply["nextCursor"] = str(start + limit)
        return reply

    def placement_index(self, scope, query, account):
        rows = self.store.db.execute(
            "SELECT * FROM placements WHERE project_id = ? AND committed = 1 ORDER BY tick_start, placement_id",
            (scope["id"],),
        ).fetchall()
        reply = {"placementVersion": 2, "projectId": scope["id"]}
        reply.update(self.page(rows, query, lambda r: self.placement_row(r, scope["id"])))
        return 200, reply

    def placement_download_urls(self, scope, request, account):
        urls = []
        for placement_id in self.placement_ids(request):
            row = self.store.db.execute(
                "SELECT content_hash, account_id FROM placements WHERE project_id = ? AND placement_id = ?"
                " AND committed = 1",
                (scope["id"], placement_id),
            ).fetchone()
            if row is None:
                continue
            key = scope_key(scope["name"], row[0])
            entry = {"placementId": placement_id, "contentHash": row[0], "accountId": str(row[1]),
                     "found": self.store.has_blob(key)}
            if entry["found"]:
                entry["getUrl"], _ = self.presigned("get", key)
            urls.append(entry)
        return 200, {"urls": urls}

    def library_index(self, query, account):
        rows = self.store.db.execute(
            "SELECT * FROM placements WHERE account_id = ? AND committed = 1 ORDER BY project_id, tick_start",
            (account["accountId"],),
        ).fetchall()
        reply = {"placementVersion": 2}
        reply.update(self.page(rows, query, lambda r: self.placement_row(r, r[0])))
        return 200, reply

    def library_download_urls(self, request, account):
        project_id = request.get("projectId")
        if not isinstance(project_id, str) or not PROJECT_RE.match(project_id):
            raise ApiError(400, "invalid_request", "projectId is required")
        scope = self.scope_of("projects", project_id, account)
        return self.placement_download_urls(scope, request, account)

    def legacy_placement_id(self, project_id, row):
        text = "%s\nlegacy\n%s\n%s:%d:%d:%d:%d:%d" % ((project_id,) + tuple(row[:7]))
        return hashlib.sha256(text.encode()).hexdigest()

    def import_legacy(self, project_id, request, account):
        """POST /v1/projects/<id>/import-legacy: the account's committed uploads to the project's own session
        (the one it was adopted from) become placements of the project, at most import_batch per request;
        "remaining" counts what is left."""
        if request.get("placementVersion") != 2:
            raise ApiError(400, "invalid_request", "placementVersion 2 is required")
        self.scope_of("projects", project_id, account)
        session = self.store.db.execute("SELECT session_id FROM projects WHERE project_id = ?",
                                        (project_id,)).fetchone()[0] or ""
        rows = self.store.db.execute(
            "SELECT scope, content_hash, peer_id, stream_id, stream_type, tick_start, tick_end, size_bytes"
            " FROM chunks WHERE scope = ? AND account_id = ? AND committed = 1 AND stream_type IN (0, 1)"
            " ORDER BY tick_start, stream_id, content_hash", ("session:" + session, account["accountId"])).fetchall()
        waiting = []
        for row in rows:
            placement_id = self.legacy_placement_id(project_id, row)
            if self.store.db.execute("SELECT 1 FROM placements WHERE project_id = ? AND placement_id = ?",
                                     (project_id, placement_id)).fetchone() is None:
                waiting.append((placement_id, row))
        imported = []
        for placement_id, row in waiting[:self.import_batch]:
            scope, content_hash, _, stream_id, stream_type, tick_start, tick_end, size = row
            data = self.store.read_blob(scope_key(scope, content_hash))
            if data is not None:
                self.store.write_blob(scope_key("project:" + project_id, content_hash), data)
            self.store.db.execute(
                "INSERT INTO placements VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'legacy', '', ?, 1, 0, 0)",
                (project_id, placement_id, content_hash, stream_id, stream_type, tick_start, tick_end, size,
                 account["accountId"], now_ms()))
            imported.append(placement_id)
        self.store.commit()
        return 200, {"importedPlacementIds": imported, "remaining": len(waiting) - len(imported)}

    def library_delete(self, request, account):
        """POST /v1/library/delete: removes the account's own placements of one project (or legacy session)."""
        if request.get("placementVersion") != 2:
            raise ApiError(400, "invalid_request", "placementVersion 2 is required")
        ids = self.placement_ids(request)
        project_id = request.get("projectId")
        if not isinstance(project_id, str) or not PROJECT_RE.match(project_id):
            if not isinstance(request.get("legacySessionId"), str) or not request["legacySessionId"]:
                raise ApiError(400, "invalid_request", "projectId or legacySessionId is required")
            # Legacy session rows are not placements here: nothing of them can be listed, nor deleted.
            return 200, {"deletedPlacementIds": []}
        deleted = []
        for placement_id in ids:
            cursor = self.store.db.execute(
                "DELETE FROM placements WHERE project_id = ? AND placement_id = ? AND account_id = ?",
                (project_id, placement_id, account["accountId"]))
            if cursor.rowcount > 0:
                deleted.append(placement_id)
        self.store.commit()
        return 200, {"deletedPlacementIds": deleted}

    def selection(self, scope, request, account):
        """Makes a committed placement the selected take of its range (the uploader's lane: account, epoch, stream
        and ticks) when the caller expects the range's current revision; 409 when someone chose meanwhile."""
        if request.get("placementVersion") != 2:
            raise ApiError(400, "invalid_request", "placementVersion 2 is required")
        placement_id = hex64_field(request, "placementId")
        expected = request.get("expectedRevision")
        if isinstance(expected, bool) or not isinstance(expected, int) or expected < 0 or expected >= 2**53 - 1:
            raise ApiError(400, "invalid_request", "expectedRevision must be an integer")
        row = self.store.db.execute(
            "SELECT account_id, epoch_id, stream_id, stream_type, tick_start, tick_end FROM placements"
            " WHERE project_id = ? AND placement_id = ? AND committed = 1", (scope["id"], placement_id)).fetchone()
        if row is None:
            raise ApiError(404, "placement_not_found")
        lane = "project_id = ? AND account_id = ? AND epoch_id = ? AND stream_id = ? AND stream_type = ?" \
               " AND tick_start = ? AND tick_end = ?"
        values = (scope["id"],) + tuple(row)
        highest = self.store.db.execute(
            "SELECT MAX(selection_revision) FROM placements WHERE " + lane, values).fetchone()[0] or 0
        if expected != highest:
            raise ApiError(409, "selection_conflict")
        self.store.db.execute("UPDATE placements SET selected = 0 WHERE " + lane, values)
        self.store.db.execute(
            "UPDATE placements SET selected = 1, selection_revision = ? WHERE project_id = ? AND placement_id = ?",
            (expected + 1, scope["id"], placement_id))
        self.store.commit()
        return 200, {"placementId": placement_id, "selectionRevision": expected + 1}

    # Upload attempts ----------------------------------------------------------------------------------------

    def project_generation(self, project_id):
        return self.store.db.execute("SELECT generation FROM projects WHERE project_id = ?", (project_id,)).fetchone()[0]

    def upload_context(self, scope, request, account):
        if request != {"placementVersion": 2, "uploadAttemptVersion": 1}:
            raise ApiError(400, "invalid_request")
        return 200, {"generation": self.project_generation(scope["id"]), "accountId": account["accountId"],
                     "projectId": scope["id"], "uploadAttemptVersion": 1}

    def receipt(self, row):
        attempt_id, project_id, account_id, generation, placement_id, wire_sha, epoch, revision, size, _, state, \
            expires = row
        reply = {"attemptId": attempt_id, "accountId": account_id, "placementId": placement_id,
                 "generation": generation, "wireSha256": wire_sha, "epochId": epoch, "expectedRevision": revision,
                 "sizeBytes": size, "state": state, "expiresMs": expires, "projectId": project_id,
                 "uploadAttemptVersion": 1}
        if state == "reserved":
            reply["putUrl"], _ = self.presigned("put", "attempt:" + attempt_id)
        return reply

    def attempt(self, operation, scope, request, account):
        attempt_id = hex64_field(request, "attemptId")
        generation = hex64_field(request, "generation")
        if generation != self.project_generation(scope["id"]):
            raise ApiError(409, "generation_mismatch")
        row = self.store.db.execute("SELECT * FROM attempts WHERE attempt_id = ?", (attempt_id,)).fetchone()
        if operation == "attempt-begin":
            if row is None:
                chunk = request.get("chunk")
                if not isinstance(chunk, dict):
                    raise ApiError(400, "invalid_request", "chunk is required")
                row = (attempt_id, scope["id"], account["accountId"], generation, hex64_field(chunk, "placementId"),
                       hex64_field(request, "wireSha256"), str(request.get("epochId", "")),
                       int_field(request, "expectedRevision", 0, 2**53 - 1), int_field(chunk, "sizeBytes", 1, 2**53 - 1),
                       json.dumps(chunk), "reserved", now_ms() + ATTEMPT_LIFETIME_MS)
                self.store.db.execute("INSERT INTO attempts VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", row)
                self.store.commit()
            return 200, self.receipt(row)
        if row is None or row[2] != account["accountId"] or row[1] != scope["id"]:
            raise ApiError(404, "attempt_not_found")
        if row[11] < now_ms():
            raise ApiError(410, "attempt_expired")
        state = row[10]
        if state == "reserved" and self.store.blob_sha256("attempt:" + attempt_id) == row[5]:
            state = "sealed"
        if operation == "attempt-commit" and state == "sealed":
            chunk = json.loads(row[9])
            key = scope_key(scope["name"], hash_field(chunk))
            if not self.store.link_blob("attempt:" + attempt_id, key):
                self.store.write_blob(key, self.store.read_blob("attempt:" + attempt_id))
            self.store.db.execute(
                "INSERT OR REPLACE INTO placements VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, 1, 0, 0)",
                (scope["id"], row[4], hash_field(chunk), chunk.get("streamId", 0), chunk.get("streamType", 0),
                 chunk.get("tickStart", 0), chunk.get("tickEnd", 0), row[8], row[2], row[6], now_ms()),
            )
            state = "committed"
        if state != row[10]:
            self.store.db.execute("UPDATE attempts SET state = ? WHERE attempt_id = ?", (state, attempt_id))
            self.store.commit()
            row = row[:10] + (state,) + row[11:]
        return 200, self.receipt(row)


class Knobs:
    """Faults and shapes applied to matching requests, first match wins. A knob may carry:
    server ("api"/"storage"), method, path (a glob on the path), times (how many requests it applies to),
    status and body (the reply instead of the route's), bodySize (a patterned body of that many bytes),
    delayMs (before replying), trickle {"bytes", "intervalMs"} (the body in pieces), redirect (a Location,
    with status 302 unless given), cutShort (bytes of the body sent before the connection is dropped),
    doubleKey (a root key of the JSON reply written twice), partialCommit (commit at most that many) and hold
    (the request waits, before anything of it is served, until "release" or HOLD_LIMIT_S)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.released = threading.Event()
        self.holding = 0

    def add(self, knob):
        with self.lock:
            self.items.append(dict(knob))
            if knob.get("hold"):
                self.released.clear()

    def hold(self):
        """Parks the calling request until the held requests are released."""
        with self.lock:
            self.holding += 1
        try:
            self.released.wait(HOLD_LIMIT_S)
        finally:
            with self.lock:
                self.holding -= 1

    def release(self):
        """Lets every held request go on and drops the hold knobs."""
        with self.lock:
            self.items = [k for k in self.items if not k.get("hold")]
            self.released.set()

    def held(self):
        with self.lock:
            return self.holding

    def clear(self):
        with self.lock:
            self.items = []

    def take(self, server, method, path):
        with self.lock:
            for knob in self.items:
                if knob.get("server", server) != server or knob.get("method", method) != method:
                    continue
                if not fnmatch.fnmatchcase(path, knob.get("path", "*")):
                    continue
                if "times" in knob:
                    if knob["times"] <= 0:
                        continue
                    knob["times"] -= 1
                return dict(knob)
        return None


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def record(self, server, method, target, headers, body):
        """Records the request; returns its body's SHA-256 (hex), which storage keeps beside what it writes."""
        body_sha = hashlib.sha256(body).hexdigest()
        entry = {"server": server, "method": method, "target": target,
                 "headers": [[name, value] for name, value in headers],
                 "bodySize": len(body), "bodySha256": body_sha}
        if len(body) <= RECORDED_BODY_LIMIT:
            entry["body"] = base64.b64encode(body).decode()
        with self.lock:
            self.entries.append(entry)
        return body_sha

    def all(self):
        with self.lock:
            return list(self.entries)

    def clear(self):
        with self.lock:
            self.entries = []


def patterned(size):
    block = bytes((i * 7 + 13) % 251 for i in range(65536))
    return (block * (size // len(block) + 1))[:size]


_email_parse_headers = http.client.parse_headers


def parse_headers(fp, _class=http.client.HTTPMessage):
    """The request's headers as http.client parses them, without its email parser where nothing calls for it:
    that parser cost more than the rest of a small request's handling outside the route. A block of plain
    "name: value" lines ending in CRLF gives the very message the email parser would (same names, values and
    order, an empty payload); anything else (folded lines, a bare CR or LF, a line that is not a header, a
    multipart or message content type) is left to the email parser."""
    lines = http.client._read_headers(fp)
    if lines[-1] != b"\r\n":
        return _email_parse_headers(io.BytesIO(b"".join(lines)), _class)
    pairs = []
    for line in lines[:-1]:
        match = PLAIN_HEADER_RE.fullmatch(line.decode("iso-8859-1"))
        if match is None:
            return _email_parse_headers(io.BytesIO(b"".join(lines)), _class)
        name, value = match.groups()
        if name.lower() == "content-type" and ("multipart" in value.lower() or "message" in value.lower()):
            return _email_parse_headers(io.BytesIO(b"".join(lines)), _class)
        pairs.append((name, value))
    message = _class()
    message._headers = pairs
    message.set_payload("")
    return message


# BaseHTTPRequestHandler reads every request's headers through http.client.parse_headers; this process has no
# other use for http.client.
http.client.parse_headers = parse_headers


@functools.lru_cache(maxsize=4)
def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CloudStandIn/1"
    # A reply's head and body are gathered and go out in one write once the request has been served (or when a
    # knob flushes on purpose), as a real server sends a small reply, rather than as two TLS records that each
    # wake the client. Nagle's algorithm stays off for the replies that do go out in pieces (trickled bodies,
    # bodies larger than the buffer): a piece must not wait for the client's delayed acknowledgement.
    wbufsize = 256 * 1024
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def date_time_string(self, timestamp=None):
        # The Date header has whole seconds: formatted once a second rather than for every reply.
        return http_date(int(time.time() if timestamp is None else timestamp))

    def handle_expect_100(self):
        # The interim answer must reach a client that waits for it before sending its body.
        answered = super().handle_expect_100()
        self.wfile.flush()
        return answered

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        length = int(length)
        if length < 0 or length > MAX_REQUEST_BODY:
            raise ApiError(413, "too_large")
        data = b""
        while len(data) < length:
            piece = self.rfile.read(length - len(data))
            if not piece:
                break
            data += piece
        return data

    def serve(self):
        app = self.server.app
        role = self.server.role
        # A body sent in chunks is not read here: its bytes must never be taken for the next request.
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
        try:
            body = self.read_body()
        except (ApiError, ValueError):
            self.close_connection = True
            self.reply(413, json.dumps(error_body("too_large")).encode(), "application/json", None)
            return
        body_sha = app.recorder.record(role, self.command, self.path, self.headers.items(), body)
        path = urllib.parse.urlsplit(self.path).path
        knob = app.knobs.take(role, self.command, path)
        if knob and knob.get("hold"):
            app.knobs.hold()
        if knob and knob.get("delayMs"):
            time.sleep(knob["delayMs"] / 1000.0)

        if knob and "redirect" in knob:
            self.reply(knob.get("status", 302), b"", "text/plain", knob, {"Location": knob["redirect"]})
            return
        if knob and "bodySize" in knob:
            self.reply(knob.get("status", 200), patterned(int(knob["bodySize"])), "application/octet-stream", knob)
            return
        if knob and "status" in knob:
            text = knob.get("body")
            data = text.encode() if text is not None else json.dumps(error_body("injected")).encode()
            self.reply(knob["status"], data, "application/json", knob)
            return

        try:
            status, reply = app.handle(role, self.command, self.path, self.headers, body, knob, body_sha)
        except ApiError as e:
            status, reply = e.status, error_body(e.code, e.message)
        except Exception as e:  # a fault of the stand-in itself: a 500 rather than a dropped connection
            status, reply = 500, error_body("standin_fault", repr(e))

        if isinstance(reply, (bytes, bytearray)):
            self.reply(status, bytes(reply), "application/octet-stream", knob)
            return
        if isinstance(reply, Encoded):
            reply, text = reply.value, reply.text
        else:
            text = json.dumps(reply)
        if knob and knob.get("doubleKey") in reply:
            name = knob["doubleKey"]
            text = "{" + json.dumps(name) + ": " + json.dumps(reply[name]) + ", " + text[1:]
        self.reply(status, text.encode(), "application/json", knob)

    def reply(self, status, data, content_type, knob, extra_headers=None):
        # Connections stay open for the client's next request (HTTP/1.1 keep-alive), as a real cloud keeps them.
        # A reply shaped by a knob still ends its connection, so that a reply cut short or trickled, a held
        # request or an injected fault behaves exactly as it would from a server that drops the connection.
        if knob:
            self.close_connection = True
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            if self.close_connection:
                self.send_header("Connection", "close")
            for name, value in (extra_headers or {}).items():
                self.send_header(name, value)
            self.end_headers()
            if knob and "cutShort" in knob:
                self.wfile.write(data[: int(knob["cutShort"])])
                self.wfile.flush()
                return
            trickle = knob.get("trickle") if knob else None
            if trickle:
                step = max(1, int(trickle.get("bytes", 1)))
                for start in range(0, len(data), step):
                    self.wfile.write(data[start:start + step])
                    self.wfile.flush()
                    time.sleep(trickle.get("intervalMs", 10) / 1000.0)
                return
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """HTTPS with the handshake on each connection's own thread, so a stalled client holds up nobody."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, role, app):
        self.context = context
        self.role = role
        self.app = app
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer's own bind asks for the host's fully qualified name, a lookup a stand-in has no use for.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        try:
            request.settimeout(CONNECTION_TIMEOUT_S)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            Handler(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            tls.close()


class App:
    def __init__(self, store, host):
        self.knobs = Knobs()
        self.recorder = Recorder()
        self.api = CloudApi(store, self.knobs, host)
        self.store = store

    def handle(self, role, method, target, headers, body, knob, body_sha=None):
        if role == "storage":
            return self.api.storage(method, target, body, body_sha)
        return self.api.api(method, target, headers, body, knob.get("partialCommit") if knob else None, body_sha)

    def control(self, command):
        name = command.get("cmd")
        if name == "log":
            return {"ok": True, "requests": self.recorder.all()}
        if name == "clearLog":
            self.recorder.clear()
        elif name == "knob":
            self.knobs.add(command["knob"])
        elif name == "clearKnobs":
            self.knobs.clear()
        elif name == "release":
            self.knobs.release()
        elif name == "held":
            return {"ok": True, "held": self.knobs.held()}
        elif name == "account":
            return {"ok": True, "account": self.store.account_for(command["bearer"], command.get("identity"),
                                                                   command.get("accountId"))}
        elif name == "turn":
            self.api.turn_reply = command["reply"]
        elif name == "manifest":
            self.api.manifest_text = command.get("body")
        elif name == "capabilities":
            self.api.capabilities[int(command["accountId"])] = command["capabilities"]
        elif name == "legacyProjects":
            self.api.legacy_projects = bool(command.get("on", True))
        elif name == "project":
            with self.store.lock:
                account = {"accountId": int(command["accountId"])}
                project_id = self.api.new_project(account, command.get("title", ""), command.get("sessionId", ""),
                                                  command.get("projectId"))
                if command.get("tombstonedMs"):
                    self.store.db.execute("INSERT OR REPLACE INTO project_ends VALUES (?, ?)",
                                          (project_id, int(command["tombstonedMs"])))
                    self.store.db.commit()
            return {"ok": True, "projectId": project_id}
        elif name == "member":
            with self.store.lock:
                self.store.db.execute(
                    "INSERT OR REPLACE INTO members VALUES (?, ?, ?, ?, ?)",
                    (command["projectId"], int(command["accountId"]), command.get("role", "member"),
                     int(command.get("leftMs", 0)), command.get("revokedMs")))
                self.store.db.commit()
        elif name == "invite":
            with self.store.lock:
                self.store.db.execute(
                    "INSERT OR REPLACE INTO invites VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    (command["inviteId"], command["projectId"], int(command["fromAccountId"]),
                     int(command["toAccountId"]), command.get("message", ""), command.get("state", "pending"),
                     int(command.get("createdMs", now_ms())), int(command.get("expiresMs", 0))))
                self.store.db.commit()
        elif name == "rows":
            # The placement and attempt rows as stored, for tests that check what the cloud holds.
            with self.store.lock:
                placements = self.store.db.execute(
                    "SELECT project_id, placement_id, content_hash, committed, selected, selection_revision,"
                    " account_id, epoch_id FROM placements ORDER BY project_id, placement_id").fetchall()
                attempts = self.store.db.execute(
                    "SELECT attempt_id, project_id, placement_id, state FROM attempts ORDER BY attempt_id").fetchall()
            return {"ok": True,
                    "placements": [dict(zip(("projectId", "placementId", "contentHash", "committed", "selected",
                                             "selectionRevision", "accountId", "epochId"), r)) for r in placements],
                    "attempts": [dict(zip(("attemptId", "projectId", "placementId", "state"), r)) for r in attempts]}
        elif name == "placement":
            # A committed placement with its bytes, as another computer's finished upload leaves it.
            with self.store.lock:
                data = base64.b64decode(command["bytes"])
                self.store.write_blob(scope_key("project:" + command["projectId"], command["contentHash"]), data)
                self.store.db.execute(
                    "INSERT OR REPLACE INTO placements VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, 1, ?, ?)",
                    (command["projectId"], command["placementId"], command["contentHash"], int(command["streamId"]),
                     int(command["streamType"]), int(command["tickStart"]), int(command["tickEnd"]), len(data),
                     int(command["accountId"]), command["epochId"], now_ms(), int(bool(command.get("selected", True))),
                     int(command.get("selectionRevision", 1))))
                self.store.db.commit()
        elif name == "legacyChunk":
            # A committed upload of the account to a legacy session, with its bytes, as from before projects.
            with self.store.lock:
                data = base64.b64decode(command["bytes"])
                scope = "session:" + command["sessionId"]
                self.store.write_blob(scope_key(scope, command["contentHash"]), data)
                self.store.db.execute(
                    "INSERT OR REPLACE INTO chunks VALUES (?, ?, 0, ?, ?, ?, ?, ?, '', ?, 'legacy', ?, 1)",
                    (scope, command["contentHash"], int(command["streamId"]), int(command["streamType"]),
                     int(command["tickStart"]), int(command["tickEnd"]), len(data), int(command["accountId"]),
                     now_ms()))
                self.store.refresh_usage(scope, command["contentHash"])
                self.store.db.commit()
        elif name == "importBatch":
            self.api.import_batch = max(1, int(command["size"]))
        elif name == "dropPlacement":
            # The placement leaves the index and its bytes leave storage, as when its owner deletes it.
            with self.store.lock:
                row = self.store.db.execute(
                    "SELECT content_hash FROM placements WHERE project_id = ? AND placement_id = ?",
                    (command["projectId"], command["placementId"])).fetchone()
                self.store.db.execute("DELETE FROM placements WHERE project_id = ? AND placement_id = ?",
                                      (command["projectId"], command["placementId"]))
                self.store.db.commit()
                if row is not None:
                    path = self.store.blob_path(scope_key("project:" + command["projectId"], row[0]))
                    if os.path.exists(path):
                        os.remove(path)
        elif name == "blob":
            key = "blob:" + command["name"]
            self.store.write_blob(key, patterned(int(command["size"])))
            url, _ = self.api.presigned("get", key)
            return {"ok": True, "url": url}
        else:
            answer = self.api.friends.control(command)
            return answer if answer is not None else {"ok": False, "error": "unknown command"}
        return {"ok": True}


def main():
    parser = argparse.ArgumentParser(description="A stand-in cloud service on https://localhost.")
    parser.add_argument("--cert", required=True, help="PEM certificate for localhost (with its chain)")
    parser.add_argument("--key", required=True, help="PEM private key of the certificate")
    parser.add_argument("--data", required=True, help="folder for the SQLite rows and the chunk files")
    parser.add_argument("--host", default="localhost", help="host name in the printed origins")
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on (loopback by default)")
    parser.add_argument("--api-port", type=int, default=0)
    parser.add_argument("--storage-port", type=int, default=0)
    parser.add_argument("--no-control", action="store_true",
                        help="ignore stdin and serve until interrupted (no control channel)")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    os.makedirs(args.data, exist_ok=True)
    app = App(Store(args.data), args.host)
    api = TlsServer((args.bind, args.api_port), context, "api", app)
    storage = TlsServer((args.bind, args.storage_port), context, "storage", app)
    app.api.storage_origin = "https://%s:%d" % (args.host, storage.server_address[1])
    for server in (api, storage):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    origins = {"api": "https://%s:%d" % (args.host, api.server_address[1]), "storage": app.api.storage_origin}
    print(json.dumps(origins), flush=True)

    if args.no_control:
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
        return

    # The control channel: the stand-in ends when its controller closes stdin (or says "quit").
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            if command.get("cmd") == "quit":
                break
            answer = app.control(command)
        except Exception as e:
            answer = {"ok": False, "error": repr(e)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
