// The friends service's core (account identity, snapshot, teardown) and its roster, roster cache and inbox
// polling. Message thread, except where a comment says otherwise.

#include "friends/FriendsService.h"

#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/ThreadPoolDrain.h"

#include <juce_cryptography/juce_cryptography.h>
#include <juce_events/juce_events.h>

namespace kestrove::rewrite
{

using engine::friends::Friend;
using engine::friends::FriendInvite;

namespace
{
constexpr const char* signInToRefresh = "Sign in to refresh your friends list.";
constexpr const char* savedListShown = "Saved list shown. Check your connection or account, then press Refresh.";
constexpr const char* unreadableList =
    "The server returned an unreadable list. Saved friends are unchanged. Try Refresh.";
constexpr std::uint64_t jitterModulus = 1ull << 48;

// Both limits are tested on the raw text, before JSON::parse builds a tree from it. A valid JSON
// text whose root is an array or a plain value fails too, so after true the callers can index
// `out` by key.
bool parseBoundedObject (const juce::String& text, int maxBytes, juce::var& out)
{
    if ((int) text.getNumBytesAsUTF8() > maxBytes || ! engine::jsonDepthWithin (text, FriendsService::maxJsonDepth))
        return false;
    return juce::JSON::parse (text, out).wasOk() && out.getDynamicObject() != nullptr;
}

// The cap counts the records kept, not the elements seen: with 205 elements of which three among
// the first 200 are unusable, reading goes on to element 203. A missing or non-array value adds
// nothing and is no error.
void readFriendArray (const juce::var& array, std::vector<Friend>& out)
{
    if (! array.isArray())
        return;
    for (const auto& element : *array.getArray())
    {
        if ((int) out.size() >= FriendsService::maxRosterEntries)
            return;
        Friend record;
        if (engine::friends::parseFriend (element, record))
            out.push_back (std::move (record));
    }
}
} // namespace

// The seed is the tick counter in microseconds: at 10,000,000 ticks a second the divisor is 10.
// The lower bound of 1 avoids a division by zero on a clock slower than 1 MHz.
FriendsService::FriendsService()
    : shutdownFlag (std::make_shared<std::atomic<bool>> (false)),
      jitterSeed ((std::uint64_t) (juce::Time::getHighResolutionTicks() /
                                   std::max<juce::int64> (1, juce::Time::getHighResolutionTicksPerSecond() / 1000000)))
{
}

FriendsService::~FriendsService()
{
    shutdown();
}

//==============================================================================================================
// Account identity.

void FriendsService::configure (juce::String origin, std::function<juce::String()> provider,
                                std::function<juce::String()> identity)
{
    // The origin and both providers must be stored before currentPrincipal() runs, because it
    // compares the present Principal with them and may start a new one.
    baseUrl = std::move (origin);
    credentialProvider = std::move (provider);
    identityProvider = std::move (identity);
    const auto p = currentPrincipal();
    if (! *shutdownFlag && p != nullptr && p->valid.load() && ! transport)
    {
        // The transport captures the shared flag and not `this`, so it can go on reading the flag
        // whatever becomes of the service. A transport that was set earlier is kept.
        auto flag = shutdownFlag;
        transport = engine::CloudHttpTransport::makeWorkerTransport ([flag] { return flag->load(); });
    }
}

// More than a getter: it asks the providers again and, when the origin or account key differs,
// retires the old Principal, resets the account's state and runs the change hook. Signed out also
// yields a Principal, with an empty key and credential, so a non-null result does not mean signed
// in.
std::shared_ptr<FriendsService::Principal> FriendsService::currentPrincipal()
{
    const auto credential = credentialProvider ? credentialProvider() : juce::String();
    const auto key = accountKeyFor (credential);
    if (principal != nullptr && principal->baseUrl == baseUrl && principal->accountKey == key)
    {
        // The same account signed in again with a fresh bearer: nothing changed for the roster, the invites in
        // flight or the acceptances. The friends token is exchanged again under the new bearer when next needed.
        principal->credential = credential;
        return principal;
    }

    // Callbacks hold the Principal they started with. Clearing `valid` on the old object makes
    // their up() tests fail, even though the object itself lives on in their captures.
    if (principal != nullptr)
        principal->valid.exchange (false);
    auto next = std::make_shared<Principal>();
    next->baseUrl = baseUrl;
    next->accountKey = key;
    next->credential = credential;
    next->serial = ++principalSerial;
    // The new Principal must be in place before the reset, since loadCachedRoster() reads it, and
    // before the notice, so that a hook calling back in finds a match and does not start another
    // one.
    principal = next;
    resetAccountState (credential);
    notifyChanged();
    return next;
}

void FriendsService::resetAccountState (const juce::String& credential)
{
    friendsToken.clear();
    friendsTokenCredential.clear();
    friendsTokenExpiresAtMs = 0;
    tokenExchangeInFlight = false;
    // The waiting callbacks are dropped without being called. The counters and in-flight flags
    // they would have settled are cleared further down instead.
    tokenWaiters.clear();
    signInRequired = false;
    revocationAnnounced = false;
    selfId.clear();
    selfDisplayName.clear();
    selfAvatarSeed.clear();
    if (host.setAccountDisplayName)
        host.setAccountDisplayName ({});

    loadCachedRoster();

    incomingInvites.clear();
    outgoingInvites.clear();
    announcedInviteIds.clear();
    acceptances.clear();
    sentInvites.clear();
    sentOffers.clear();
    pendingInviteFriendId.clear();
    pendingInviteStartedMs = 0;
    sharePublishRequested = false;
    inviteRequestInFlight = false;
    inboxInFlight = false;
    rosterLoading = 0;
    rosterError.clear();
    inboxBackoffMs = 0;
    lastSignedIn = false;
    lastPollMs = 0;
    nextInboxDueMs = 0;
    // With a credential, the next startInboxPoll() pass fetches the roster; until then the cached
    // list loaded above is what snapshot() shows.
    rosterStale = credential.isNotEmpty();
}

// The const counterpart of currentPrincipal(): it only compares, so a reader such as snapshot()
// can notice an account change without setting off the reset and its hook.
bool FriendsService::isPrincipalCurrent() const
{
    const auto credential = credentialProvider ? credentialProvider() : juce::String();
    return principal != nullptr && principal->valid.load() && principal->baseUrl == baseUrl &&
           principal->accountKey == accountKeyFor (credential);
}

// The prefixes keep an identity and a bearer with equal text apart. With identity "a1" the key
// stays "account:a1" through each new bearer; with none, going from bearer "t1" to "t2" changes
// the key and so starts a new Principal.
juce::String FriendsService::accountKeyFor (const juce::String& credential) const
{
    if (credential.isEmpty())
        return {};
    const auto identity = configuredIdentity();
    // Without a named account every bearer may be another account's: only then does the bearer stand in.
    return identity.isNotEmpty() ? "account:" + identity : "bearer:" + credential;
}

bool FriendsService::isStillCurrent (const std::shared_ptr<Principal>& candidate)
{
    if (*shutdownFlag || candidate == nullptr || ! candidate->valid.load())
        return false;
    const auto p = currentPrincipal();
    // currentPrincipal() may have switched accounts and run a hook that shut the service down, so
    // the flag and `valid` are read again. Unlike up(), this test also demands a credential.
    return ! *shutdownFlag && p == candidate && p->valid.load() && p->credential.isNotEmpty();
}

bool FriendsService::isSignedIn() const
{
    return baseUrl.isNotEmpty() && credentialProvider && credentialProvider().isNotEmpty();
}

FriendsService::Snapshot FriendsService::snapshot() const
{
    Snapshot s;
    s.signedIn = isSignedIn();
    // When the account has changed but no pass has reset the state yet, the caller gets just
    // `signedIn` and empty lists, not the former account's friends.
    if (! isPrincipalCurrent())
        return s;
    s.rosterLoading = rosterLoading > 0;
    s.rosterFetches = rosterLoading;
    s.rosterError = rosterError;
    {
        const std::lock_guard<std::mutex> lock (rosterMutex);
        s.friends = friends;
        s.blocked = blocked;
        // Computed under the same lock as the copies, so the digest describes exactly the lists
        // handed out.
        s.rosterDigest = engine::friends::rosterDigest (friends, blocked, rosterRev);
    }
    s.incomingInvites = incomingInvites;
    const auto nowMs = now();
    // Local answers override the server's list. Each acceptance first removes its invite, then
    // puts it back only while unsettled and unexpired. So a settled invite that the last inbox
    // reply still lists is hidden, and an unsettled one that the reply dropped stays visible,
    // without appearing twice.
    for (const auto& acceptance : acceptances)
    {
        const auto& id = acceptance->invite.inviteId;
        s.incomingInvites.erase (std::remove_if (s.incomingInvites.begin(), s.incomingInvites.end(),
                                                 [&id] (const FriendInvite& i) { return i.inviteId == id; }),
                                 s.incomingInvites.end());
        if (! acceptance->settled && nowMs < acceptance->invite.expiresAtMs)
            s.incomingInvites.push_back (acceptance->invite);
    }
    s.outgoingInvites = outgoingInvites;
    s.pendingInviteFriendId = pendingInviteFriendId;
    s.selfId = selfId;
    s.selfDisplayName = selfDisplayName;
    s.selfAvatarSeed = selfAvatarSeed;
    return s;
}

void FriendsService::notifyChanged()
{
    if (onChanged)
    {
        // The call goes through a copy, because the hook may replace or clear `onChanged` and
        // would otherwise destroy the function while it runs.
        auto hook = onChanged;
        hook();
    }
}

void FriendsService::shutdown()
{
    // The flag goes up before the drain, so that a transport polling it can give up and up()
    // refuses further work while the pool is waited for. A second call finds no pool and changes
    // nothing more.
    shutdownFlag->exchange (true);
    if (principal != nullptr)
        principal->valid.exchange (false);
    acceptances.clear();
    tokenWaiters.clear();
    if (jobPool != nullptr)
    {
        drainThreadPool (*jobPool, drainTimeoutMs, "FriendsService");
        // Its thread goes with it: a torn-down instance keeps no friends thread alive in the host.
        jobPool.reset();
    }
}

void FriendsService::setInboxPollingEnabled (bool enabled)
{
    // Only the change from off to on makes the inbox and roster due at once; repeating `true`
    // keeps the schedule. Switching off leaves a running request alone and stops later ones at the
    // test in startInboxPoll().
    if (enabled && ! inboxPollingEnabled)
    {
        nextInboxDueMs = 0;
        rosterStale = true;
    }
    inboxPollingEnabled = enabled;
}

bool FriendsService::findFriend (const juce::String& friendId, Friend& out) const
{
    if (friendId.isEmpty())
        return false;
    const auto key = accountKeyFor (credentialProvider ? credentialProvider() : juce::String());
    const std::lock_guard<std::mutex> lock (rosterMutex);
    // The lists may still belong to the previous account until the Principal is renewed, so their
    // key must match the present one. On false, `out` is left untouched.
    if (key.isEmpty() || key != rosterAccountKey)
        return false;
    for (const auto& record : friends)
        if (record.id == friendId)
        {
            out = record;
            return true;
        }
    return false;
}

//==============================================================================================================
// Roster and its cache.

juce::File FriendsService::rosterCacheFileFor (const juce::File& baseFile, const juce::String& origin,
                                               const juce::String& accountId)
{
    // The line break separates the two parts, so origin "ab" with account "c" does not hash like
    // "a" with "bc".
    const auto text = origin + "\n" + accountId;
    const auto hash = juce::SHA256 (text.toRawUTF8(), text.getNumBytesAsUTF8()).toHexString();
    // "Tavorine.friends.json" becomes "Tavorine.friends-" plus 64 hex digits plus ".json", in the
    // same folder.
    return baseFile.getSiblingFile (baseFile.getFileNameWithoutExtension() + "-" + hash + ".json");
}

void FriendsService::setRosterCacheFile (const juce::File& baseFile)
{
    rosterCacheBaseFile = baseFile;
    if (! *shutdownFlag)
    {
        const auto p = currentPrincipal();
        // currentPrincipal() loads the cache only when it starts a new Principal. This call covers
        // the same account getting another base file.
        if (p != nullptr && p->valid.load())
            loadCachedRoster();
    }
}

void FriendsService::loadCachedRoster()
{
    {
        // The old lists go first, so each early return below leaves an empty roster under the new
        // key. The block ends the lock before the file work, and the later lock needs it released
        // because std::mutex is not recursive.
        const std::lock_guard<std::mutex> lock (rosterMutex);
        activeRosterFile = juce::File();
        rosterAccountKey = principal != nullptr ? principal->accountKey : juce::String();
        friends.clear();
        blocked.clear();
        rosterRev.clear();
    }
    if (rosterCacheBaseFile == juce::File() || principal == nullptr || principal->credential.isEmpty())
        return;
    // Without a named account the file is chosen once the server said whose roster it is (the reply's "self").
    const auto identity = configuredIdentity();
    const auto file =
        identity.isEmpty() ? juce::File() : rosterCacheFileFor (rosterCacheBaseFile, principal->baseUrl, identity);
    retireBearerKeyedCache (file);
    if (file == juce::File())
        return;

    const std::lock_guard<std::mutex> lock (rosterMutex);
    activeRosterFile = file;
    if (! file.existsAsFile() || file.getSize() > maxCacheBytes)
        return;
    std::vector<Friend> f, b;
    juce::String rev;
    // The cache file is written without a "self" object, so none is asked for; the own id and name
    // come from a server reply only.
    if (parseRoster (file.loadFileAsString(), f, b, rev, nullptr))
    {
        friends = std::move (f);
        blocked = std::move (b);
        rosterRev = std::move (rev);
    }
}

// Needs a non-null principal, which loadCachedRoster() has checked. An empty `accountFile` means
// no account name is known, and the old file is then deleted rather than moved.
void FriendsService::retireBearerKeyedCache (const juce::File& accountFile)
{
    const auto legacy = rosterCacheFileFor (rosterCacheBaseFile, principal->baseUrl, principal->credential);
    if (! legacy.existsAsFile())
        return;
    // An existing account file wins over the old one. If it exists, or the move fails, control
    // falls through to the deletion.
    if (accountFile != juce::File() && ! accountFile.exists() && legacy.moveFileTo (accountFile))
        return;
    legacy.deleteFile();
}

// The outputs are emptied first, so a failure never leaves former content in them. A missing
// "friends" or "blocked" key gives an empty list and still counts as success.
bool FriendsService::parseRoster (const juce::String& text, std::vector<Friend>& friendsOut,
                                  std::vector<Friend>& blockedOut, juce::String& revOut, juce::StringArray* selfOut)
{
    friendsOut.clear();
    blockedOut.clear();
    revOut.clear();
    if (selfOut != nullptr)
    {
        selfOut->clear();
        // Three entries exist even after a failure or without a "self" object, in the order id,
        // display name, avatar seed, so set() and the caller's indexing always have a place.
        for (int i = 0; i < 3; ++i)
            selfOut->add ({});
    }

    juce::var parsed;
    if (! parseBoundedObject (text, maxRosterBytes, parsed))
        return false;
    readFriendArray (parsed["friends"], friendsOut);
    readFriendArray (parsed["blocked"], blockedOut);
    revOut = engine::friends::readRosterRev (parsed["rosterRev"]);

    const auto self = parsed["self"];
    if (selfOut != nullptr && self.isObject())
    {
        const auto seed = self["avatarSeed"].toString();
        selfOut->set (0, engine::friends::readShortText (self["id"]));
        selfOut->set (1, engine::friends::readName (self["displayName"]));
        const bool seedShaped = engine::friends::isTokenShaped (seed, engine::friends::minAvatarSeedChars,
                                                                engine::friends::maxAvatarSeedChars);
        selfOut->set (2, seedShaped ? seed : juce::String());
    }
    return true;
}

void FriendsService::refreshRoster()
{
    const auto p = currentPrincipal();
    if (! up (p))
        return;
    // A count and not a flag, since fetches can overlap: loading ends with the last reply.
    ++rosterLoading;
    rosterError.clear();
    notifyChanged();
    if (! up (p))
        return;
    const bool started =
        startJob ("GET", endpointUrl ({}), {}, [this, p] (const HttpReply& reply) { handleRosterReply (p, reply); });
    // When the hook or startJob() led to an account change, the reset has already zeroed the
    // count, and the new account's must not be lowered.
    if (! started && up (p))
    {
        --rosterLoading;
        rosterError = signInToRefresh;
        notifyChanged();
    }
}

void FriendsService::handleRosterReply (const std::shared_ptr<Principal>& p, const HttpReply& reply)
{
    // The bound keeps the count from going negative when a reset zeroed it in the meantime.
    rosterLoading = std::max (0, rosterLoading - 1);
    if (reply.errorCode == "token_revoked")
        noteCredentialRevoked();
    if (! up (p))
        return;
    if (! reply.ok)
    {
        rosterError = savedListShown;
        notifyChanged();
        return;
    }

    // Parsing goes into locals, so an unreadable reply leaves the shown and saved lists as they
    // were.
    std::vector<Friend> f, b;
    juce::String rev;
    juce::StringArray self;
    if (! parseRoster (reply.body, f, b, rev, &self))
    {
        rosterError = unreadableList;
        notifyChanged();
        return;
    }
    rosterError.clear();
    selfId = self[0];
    selfDisplayName = self[1];
    selfAvatarSeed = self[2];
    if (host.setAccountDisplayName)
        host.setAccountDisplayName (selfDisplayName);

    {
        const std::lock_guard<std::mutex> lock (rosterMutex);
        friends = std::move (f);
        blocked = std::move (b);
        rosterRev = std::move (rev);
        // Without a named account, the file could not be chosen at load time; the server's own id
        // names it now. With a configured identity this step is skipped, as loadCachedRoster()
        // chose the file.
        if (activeRosterFile == juce::File() && rosterCacheBaseFile != juce::File() && selfId.isNotEmpty() &&
            configuredIdentity().isEmpty())
            activeRosterFile = rosterCacheFileFor (rosterCacheBaseFile, p->baseUrl, selfId);
        if (activeRosterFile != juce::File())
        {
            engine::createDirectoryTree (activeRosterFile.getParentDirectory());
            auto* object = new juce::DynamicObject();
            // `root` holds the reference that keeps the object alive; the raw pointer is only for
            // filling it in while `root` exists.
            juce::var root (object);
            object->setProperty ("version", 1);
            object->setProperty ("rosterRev", rosterRev);
            juce::Array<juce::var> friendArray, blockedArray;
            for (const auto& record : friends)
                friendArray.add (engine::friends::friendToJson (record));
            for (const auto& record : blocked)
                blockedArray.add (engine::friends::friendToJson (record));
            object->setProperty ("friends", friendArray);
            object->setProperty ("blocked", blockedArray);
            activeRosterFile.replaceWithText (juce::JSON::toString (root), false, false, "\r\n");
        }
    }
    bindNewFriendToSlot();
    if (up (p))
        notifyChanged();
}

// Sends nothing itself: it marks the roster and inbox as due, and the next startInboxPoll() pass
// that gets beyond its throttle does the fetching.
void FriendsService::requestRefresh()
{
    if (*shutdownFlag)
        return;
    const auto p = currentPrincipal();
    if (! up (p) || ! isSignedIn())
        return;
    rosterStale = true;
    nextInboxDueMs = 0;
}

std::int64_t FriendsService::nextJitterMs()
{
    // The product can exceed 64 bits, but unsigned overflow wraps at 2^64, a multiple of 2^48, so
    // the remainder is still exact.
    jitterSeed = (jitterSeed * 25214903917ull + 11ull) % jitterModulus;
    // The upper 32 of the 48 state bits become a fraction from 0 to just below 1: 0.5 gives 5000
    // ms. Values above 0.999 are held at 9990, so the result lies in 0..9990.
    const double u = (double) (jitterSeed >> 16) / 4294967296.0;
    return u > 0.999 ? 9990 : (std::int64_t) (u * 10000.0);
}

void FriendsService::startInboxPoll (std::int64_t nowMs)
{
    auto p = currentPrincipal();
    if (! up (p))
        return;
    // A difference of 999 ms is still refused and 1000 passes. A pending session invite bypasses
    // the throttle so that servicePendingStart() runs on each call.
    if (pendingInviteFriendId.isEmpty() && nowMs - lastPollMs <= passThrottleMs)
        return;
    lastPollMs = nowMs;

    bool signedIn = false;
    if (baseUrl.isNotEmpty() && credentialProvider && credentialProvider().isNotEmpty())
    {
        signedIn = lastSignedIn;
        // The change from signed out to signed in makes both fetches due at once; later passes
        // while signed in leave the schedule alone.
        if (! signedIn)
        {
            rosterStale = true;
            nextInboxDueMs = 0;
            signedIn = true;
        }
    }
    lastSignedIn = signedIn;

    servicePendingStart (nowMs);
    if (! up (p) || ! signedIn)
        return;

    if (rosterStale)
    {
        // Cleared before the fetch, so a requestRefresh() made from a hook during refreshRoster()
        // stays set for the next pass.
        rosterStale = false;
        refreshRoster();
        if (! up (p))
            return;
    }

    if (inboxInFlight || nowMs < nextInboxDueMs || ! inboxPollingEnabled)
        return;
    p = currentPrincipal();
    if (! up (p))
        return;
    const auto jitter = nextJitterMs();
    // Normally the next poll is 45000 to 54990 ms away, jitter included; after a 429 the backoff
    // takes the place of the 45000.
    const auto interval = inboxBackoffMs <= 0 ? inboxIntervalMs : std::min (inboxBackoffMs, maxBackoffMs);
    inboxInFlight = true;
    nextInboxDueMs = nowMs + interval + jitter;
    const bool started = startJob ("GET", endpointUrl ("inbox"), {},
                                   [this, p] (const HttpReply& reply) { handleInboxReply (p, reply); });
    // The due time stays set, so a request that could not start is tried again after the interval
    // and not on the next pass.
    if (! started && up (p))
        inboxInFlight = false;
}

void FriendsService::handleInboxReply (const std::shared_ptr<Principal>& p, const HttpReply& reply)
{
    inboxInFlight = false;
    if (reply.status == 429)
    {
        // Repeated 429 replies wait 90000, 180000 and then 360000 ms, plus jitter each time. Any
        // other status ends the backoff, even a failed one.
        inboxBackoffMs = inboxBackoffMs <= 0 ? firstBackoffMs : std::min (inboxBackoffMs * 2, maxBackoffMs);
        const auto jitter = nextJitterMs();
        nextInboxDueMs = now() + std::min (inboxBackoffMs, maxBackoffMs) + jitter;
        return;
    }
    inboxBackoffMs = 0;
    if (reply.errorCode == "token_revoked")
        noteCredentialRevoked();
    if (! up (p) || ! reply.ok)
        return;

    juce::var parsed;
    if (! parseBoundedObject (reply.body, maxReplyBytes, parsed))
        return;

    std::vector<FriendInvite> incoming, outgoing;
    if (const auto* array = parsed["invites"].getArray())
        for (const auto& entry : *array)
        {
            if ((int) incoming.size() >= maxInvites)
                break;
            FriendInvite invite;
            invite.inviteId = engine::friends::readShortText (entry["inviteId"]);
            const auto code = entry["pairingCode"];
            // An incoming invite needs a usable id, sender and code to be kept. An outgoing one
            // below needs only its id, and an unreadable addressee is tolerated.
            if (invite.inviteId.isEmpty() || ! engine::friends::parseFriend (entry["from"], invite.contact) ||
                ! code.isString() || code.toString().isEmpty() || code.toString().length() > maxPairingCodeChars)
                continue;
            invite.pairingCode = code.toString();
            invite.expiresAtMs = (std::int64_t) (juce::int64) entry["expiresAtMs"];
            incoming.push_back (std::move (invite));
        }
    if (const auto* array = parsed["outgoing"].getArray())
        for (const auto& entry : *array)
        {
            if ((int) outgoing.size() >= maxInvites)
                break;
            FriendInvite invite;
            invite.inviteId = engine::friends::readShortText (entry["inviteId"]);
            if (invite.inviteId.isEmpty())
                continue;
            engine::friends::parseFriend (entry["to"], invite.contact);
            invite.pairingCode = engine::friends::readShortText (entry["state"]);
            invite.expiresAtMs = (std::int64_t) (juce::int64) entry["expiresAtMs"];
            outgoing.push_back (std::move (invite));
        }
    const auto rev = engine::friends::readRosterRev (parsed["rosterRev"]);

    // Copied, not moved: the loop below walks the local list while its hook may change the member,
    // for example through an account reset.
    incomingInvites = incoming;
    outgoingInvites = std::move (outgoing);

    const auto nowMs = now();
    for (const auto& invite : incoming)
    {
        // At time 5000 an invite expiring at 5001 is announced, one expiring at 5000 is not, and
        // one with 0 is, as it has no expiry.
        if (! (invite.expiresAtMs > nowMs || invite.expiresAtMs < 1) || announcedInviteIds.contains (invite.inviteId))
            continue;
        // Recorded before the hook and even without one, so later polls do not announce the same
        // invite again while its id is among the newest 64.
        announcedInviteIds.add (invite.inviteId);
        while (announcedInviteIds.size() > maxAnnouncedIds)
            announcedInviteIds.remove (0);
        if (onIncomingInvite)
        {
            auto hook = onIncomingInvite;
            hook (invite);
        }
        if (! up (p))
            return;
    }

    juce::String stored;
    {
        const std::lock_guard<std::mutex> lock (rosterMutex);
        stored = rosterRev;
    }
    // The inbox reply carries the roster's revision, so a change made elsewhere, say from "r7" to
    // "r8", brings a full roster fetch without polling the roster itself.
    if (rev != stored)
        refreshRoster();
    if (up (p))
        notifyChanged();
}

} // namespace kestrove::rewrite
