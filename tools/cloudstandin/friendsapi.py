"""The friends routes of the stand-in cloud: friends tokens, rosters, offers, edits and session invites between
friends, kept in memory (a restarted stand-in starts with no friendships). Accounts are the cloud's accounts,
known by their bearer; every route but the token exchange takes the friends token instead of the bearer.
"""

import hashlib
import re
import secrets
import threading
import time

TOKEN_LIFETIME_MS = 3600 * 1000
OFFER_LIFETIME_MS = 10 * 60 * 1000
ROSTER_LIMIT = 200
NICKNAME_LIMIT = 32
PAIRING_CODE_LIMIT = 64
HEX64_RE = re.compile(r"^[0-9a-f]{64}$")


def now_ms():
    return int(time.time() * 1000)


class FriendsError(Exception):
    def __init__(self, status, code, message=""):
        super().__init__(code)
        self.status = status
        self.code = code
        self.message = message


class FriendsApi:
    """Friends tokens, friendships, blocks, nicknames, one-time offers and session invites."""

    def __init__(self, store):
        self.store = store
        self.lock = threading.RLock()
        self.tokens = {}  # token -> {"accountId", "expiresAt"}
        self.token_lifetime_ms = TOKEN_LIFETIME_MS
        self.revoked = set()  # account ids whose sign-in was revoked
        self.profiles = {}  # account id -> {"displayName", "avatarSeed"}
        self.friends = {}  # account id -> {friend id -> {"sinceMs", "nickname"}}
        self.blocked = {}  # account id -> {blocked id -> sinceMs}
        self.revisions = {}  # account id -> int
        self.offers = {}  # offer token -> {"accountId", "expiresAtMs", "used"}
        self.invites = {}  # invite id -> {"from", "to", "pairingCode", "expiresAtMs", "state"}
        self.capabilities_missing = False
        self.fake_friends = {}  # account id -> how many made-up friends its roster lists after the real ones

    # Accounts ---------------------------------------------------------------------------------------------

    def profile(self, account_id):
        # An account has no display name until the control channel gives it one: an instance signed in to it
        # keeps the name its user typed.
        base = {"displayName": "", "avatarSeed": "seed-%d" % account_id}
        base.update(self.profiles.get(account_id, {}))
        return base

    def bump(self, *account_ids):
        for account_id in account_ids:
            self.revisions[account_id] = self.revisions.get(account_id, 0) + 1

    def friend_object(self, viewer, other):
        entry = self.friends.get(viewer, {}).get(other) or {"sinceMs": self.blocked.get(viewer, {}).get(other, 0)}
        profile = self.profile(other)
        record = {"id": str(other), "displayName": profile["displayName"], "sinceMs": entry.get("sinceMs", 0),
                  "avatarSeed": profile["avatarSeed"]}
        if entry.get("nickname"):
            record["nickname"] = entry["nickname"]
        return record

    def are_friends(self, a, b):
        return b in self.friends.get(a, {})

    def blocked_between(self, a, b):
        return b in self.blocked.get(a, {}) or a in self.blocked.get(b, {})

    # Authentication ---------------------------------------------------------------------------------------

    def issue_token(self, account):
        account_id = account["accountId"]
        if account_id in self.revoked:
            raise FriendsError(401, "token_revoked", "sign in again")
        token = secrets.token_urlsafe(24)
        expires = now_ms() + self.token_lifetime_ms
        self.tokens[token] = {"accountId": account_id, "expiresAt": expires}
        return 200, {"friendsToken": token, "expiresAt": expires}

    def account_of_token(self, token):
        entry = self.tokens.get(token)
        if entry is None:
            raise FriendsError(401, "token_invalid", "unknown friends token")
        if entry["accountId"] in self.revoked:
            raise FriendsError(401, "token_revoked", "sign in again")
        if entry["expiresAt"] <= now_ms():
            raise FriendsError(401, "token_expired", "exchange a new friends token")
        return entry["accountId"]

    # Routes -----------------------------------------------------------------------------------------------

    def handle(self, method, path, token, request, account_for_bearer):
        """(status, reply) of one friends request; `path` starts with /v1/friends."""
        with self.lock:
            if path == "/v1/friends-token":
                if method != "POST":
                    raise FriendsError(405, "method_not_allowed")
                return self.issue_token(account_for_bearer())
            me = self.account_of_token(token)
            operation = path[len("/v1/friends"):].strip("/")
            routes = {
                ("GET", ""): self.roster,
                ("GET", "inbox"): self.inbox,
                ("GET", "capabilities"): self.capabilities,
                ("POST", "offer"): self.offer,
                ("POST", "redeem"): self.redeem,
                ("POST", "remove"): self.remove,
                ("POST", "block"): self.block,
                ("POST", "unblock"): self.unblock,
                ("POST", "nick"): self.nick,
                ("POST", "invite"): self.invite,
                ("POST", "invite/answer"): self.answer,
            }
            handler = routes.get((method, operation))
            if handler is None:
                raise FriendsError(404, "not_found")
            return handler(me, request or {})

    def roster(self, me, _):
        profile = self.profile(me)
        made_up = [{"id": "fake-%d" % i, "displayName": "Fake %d" % i, "sinceMs": 1} for i in
                   range(self.fake_friends.get(me, 0))]
        return 200, {
            "friends": [self.friend_object(me, f) for f in sorted(self.friends.get(me, {}))] + made_up,
            "blocked": [self.friend_object(me, b) for b in sorted(self.blocked.get(me, {}))],
            "rosterRev": "r%d" % self.revisions.get(me, 0),
            "self": {"id": str(me), "displayName": profile["displayName"], "avatarSeed": profile["avatarSeed"]},
        }

    def inbox(self, me, _):
        incoming, outgoing = [], []
        for invite_id, invite in self.invites.items():
            if invite["to"] == me and invite["state"] == "pending":
                incoming.append({"inviteId": invite_id, "from": self.friend_object(me, invite["from"]),
                                 "pairingCode": invite["pairingCode"], "expiresAtMs": invite["expiresAtMs"]})
            elif invite["from"] == me:
                entry = {"inviteId": invite_id, "to": self.friend_object(me, invite["to"]),
                         "state": invite["state"], "expiresAtMs": invite["expiresAtMs"]}
                # What the addressee's accepting answer carried, hashed: the inviting instance checks a joiner's
                # proof against it without the server handing out the proof itself.
                if invite.get("joinProof"):
                    entry["joinProof"] = invite["joinProof"]
                outgoing.append(entry)
        return 200, {"invites": incoming, "outgoing": outgoing, "rosterRev": "r%d" % self.revisions.get(me, 0)}

    def capabilities(self, me, _):
        if self.capabilities_missing:
            raise FriendsError(404, "not_found", "no capabilities here")
        return 200, {"inviteConsentRecoveryVersion": 1}

    def offer(self, me, _):
        if len(self.friends.get(me, {})) >= ROSTER_LIMIT:
            raise FriendsError(409, "roster_full")
        token = secrets.token_urlsafe(24)
        expires = now_ms() + OFFER_LIFETIME_MS
        self.offers[token] = {"accountId": me, "expiresAtMs": expires, "used": False}
        return 200, {"offerToken": token, "expiresAtMs": expires}

    def redeem(self, me, request):
        token = request.get("token")
        offer = self.offers.get(token) if isinstance(token, str) else None
        if offer is None or offer["used"] or offer["expiresAtMs"] <= now_ms():
            raise FriendsError(410, "offer_invalid")
        sender = offer["accountId"]
        if sender == me:
            raise FriendsError(409, "self_friend")
        if self.blocked_between(me, sender):
            raise FriendsError(403, "blocked")
        if not self.are_friends(me, sender) and (len(self.friends.get(me, {})) >= ROSTER_LIMIT or
                                                 len(self.friends.get(sender, {})) >= ROSTER_LIMIT):
            raise FriendsError(409, "roster_full")
        offer["used"] = True
        since = now_ms()
        self.friends.setdefault(me, {}).setdefault(sender, {"sinceMs": since})
        self.friends.setdefault(sender, {}).setdefault(me, {"sinceMs": since})
        self.bump(me, sender)
        return 200, {"friend": self.friend_object(me, sender)}

    def target(self, request):
        value = request.get("id")
        if not isinstance(value, str) or not value.isdigit():
            raise FriendsError(400, "malformed_request", "id")
        return int(value)

    def remove(self, me, request):
        other = self.target(request)
        if not self.are_friends(me, other):
            raise FriendsError(404, "not_found")
        self.friends[me].pop(other, None)
        self.friends.get(other, {}).pop(me, None)
        self.bump(me, other)
        return 200, {}

    def block(self, me, request):
        other = self.target(request)
        self.friends.get(me, {}).pop(other, None)
        self.friends.get(other, {}).pop(me, None)
        self.blocked.setdefault(me, {})[other] = now_ms()
        self.bump(me, other)
        return 200, {}

    def unblock(self, me, request):
        other = self.target(request)
        if other not in self.blocked.get(me, {}):
            raise FriendsError(404, "not_found")
        del self.blocked[me][other]
        self.bump(me)
        return 200, {}

    def nick(self, me, request):
        other = self.target(request)
        nickname = request.get("nickname")
        if not isinstance(nickname, str) or len(nickname) > NICKNAME_LIMIT:
            raise FriendsError(400, "malformed_request", "nickname")
        if not self.are_friends(me, other):
            raise FriendsError(404, "not_found")
        self.friends[me][other]["nickname"] = nickname
        self.bump(me)
        return 200, {}

    def invite(self, me, request):
        other = self.target(request)
        code = request.get("pairingCode")
        expires = request.get("expiresAtMs")
        if not isinstance(code, str) or not 1 <= len(code) <= PAIRING_CODE_LIMIT or \
                isinstance(expires, bool) or not isinstance(expires, int):
            raise FriendsError(400, "malformed_request")
        if not self.are_friends(me, other):
            raise FriendsError(404, "not_found")
        now = now_ms()
        for invite in self.invites.values():
            if invite["from"] == me and invite["to"] == other and invite["state"] == "pending" and \
                    (invite["expiresAtMs"] <= 0 or invite["expiresAtMs"] > now):
                raise FriendsError(409, "invite_cap")
        invite_id = "inv-" + secrets.token_hex(8)
        self.invites[invite_id] = {"from": me, "to": other, "pairingCode": code, "expiresAtMs": expires,
                                   "state": "pending"}
        return 200, {"inviteId": invite_id, "expiresAtMs": expires}

    def answer(self, me, request):
        invite_id = request.get("inviteId")
        invite = self.invites.get(invite_id) if isinstance(invite_id, str) else None
        if invite is None or invite["to"] != me or invite["state"] != "pending" or \
                0 < invite["expiresAtMs"] <= now_ms():
            raise FriendsError(404, "invite_invalid")
        answer = request.get("answer")
        if answer == "declined":
            invite["state"] = "declined"
            return 200, {}
        if answer != "accepted":
            raise FriendsError(400, "malformed_request", "answer")
        if "operationId" not in request:
            invite["state"] = "accepted"
            return 200, {}
        operation = request.get("operationId")
        if request.get("consentRecoveryVersion") != 1 or not isinstance(operation, str) or \
                not HEX64_RE.match(operation) or request.get("expiresAtMs") != invite["expiresAtMs"]:
            raise FriendsError(400, "malformed_request", "receipt fields")
        invite["state"] = "accepted"
        invite["joinProof"] = hashlib.sha256(operation.encode()).hexdigest()
        return 200, {"ok": True, "consentRecoveryVersion": 1, "inviteId": invite_id, "operationId": operation,
                     "answer": "accepted", "expiresAtMs": invite["expiresAtMs"]}

    # Control channel --------------------------------------------------------------------------------------

    def control(self, command):
        """Test commands; None when the command is not a friends command."""
        name = command.get("cmd")
        with self.lock:
            if name == "friendsProfile":
                entry = self.profiles.setdefault(int(command["accountId"]), {})
                for key in ("displayName", "avatarSeed"):
                    if key in command:
                        entry[key] = command[key]
            elif name == "friendsTokenLifetime":
                self.token_lifetime_ms = int(command["ms"])
            elif name == "friendsExpireTokens":
                for entry in self.tokens.values():
                    entry["expiresAt"] = 0
            elif name == "friendsRevoke":
                account_id = int(command["accountId"])
                if command.get("on", True):
                    self.revoked.add(account_id)
                else:
                    self.revoked.discard(account_id)
            elif name == "friendsPair":
                a, b = int(command["accountId"]), int(command["otherAccountId"])
                since = now_ms()
                self.friends.setdefault(a, {}).setdefault(b, {"sinceMs": since})
                self.friends.setdefault(b, {}).setdefault(a, {"sinceMs": since})
                if command.get("nickname"):
                    self.friends[a][b]["nickname"] = command["nickname"]
                self.bump(a, b)
            elif name == "friendsFakeRoster":
                self.fake_friends[int(command["accountId"])] = int(command["count"])
            elif name == "friendsCapabilitiesMissing":
                self.capabilities_missing = bool(command.get("on", True))
            elif name == "friendsExpireInvites":
                for invite in self.invites.values():
                    invite["expiresAtMs"] = now_ms() - 1
            elif name == "friendsState":
                return {"ok": True,
                        "friends": {str(a): sorted(str(f) for f in fs) for a, fs in self.friends.items()},
                        "invites": [dict(v, inviteId=k) for k, v in self.invites.items()]}
            else:
                return None
        return {"ok": True}
