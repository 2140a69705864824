/*
 * Runs a friends service in a test with everything around it replaced by plain members. Values the
 * test sets, such as the parked code, peer names and live lane, reach the service through its Host
 * callbacks; messages, notices, armed ids and joins come back into recorders the test reads. A
 * test starts a request, pumps messages until a condition holds, then checks the recorders, using
 * the probe for state the snapshot does not give. The callbacks capture the side's own address, so
 * a side must stay where it was built.
 */
#pragma once

#include "engine/wire/WireProtocol.h"
#include "friends/FriendsService.h"
#include "support/MessagePump.h"
#include "support/WaitUntil.h"

#include <juce_events/juce_events.h>

#include <array>
#include <functional>
#include <vector>

namespace kestrove::rewrite
{

/** Reads the service's pass and pool state. */
class FriendsServiceProbe
{
public:
    static std::int64_t nextInboxDueMs (const FriendsService& s) { return s.nextInboxDueMs; }
    static std::int64_t backoffMs (const FriendsService& s) { return s.inboxBackoffMs; }
    static bool hasPool (const FriendsService& s) { return s.jobPool != nullptr; }
    static juce::String token (const FriendsService& s) { return s.friendsToken; }
    static juce::StringArray announced (const FriendsService& s) { return s.announcedInviteIds; }
    static bool inboxInFlight (const FriendsService& s) { return s.inboxInFlight; }
};

namespace testing
{

/** Pumps messages until the condition holds (bounded). */
inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 20000)
{
    // Messages are pumped before each look at the condition, so callbacks already queued on this
    // thread can change what it reads. False means the time ran out, so callers have to check the
    // result.
    return waitUntil (
        [&]
        {
            pumpMessages();
            return condition();
        },
        timeoutMs);
}

/** One instance's friends service with a pairing layer of the test's own: what it sends to a slot, the live
    code it offers, what it arms and joins, and every notice it posts. */
struct FriendsSide
{
    // Read through a callback whenever the service asks, so assigning a new value mid-test acts as
    // a refreshed sign-in.
    juce::String bearer;
    juce::String identity;
    FriendsService service;
    std::vector<std::pair<juce::String, juce::String>> notices;
    std::vector<engine::friends::FriendInvite> invitesShown;
    juce::StringArray added;
    std::array<std::vector<juce::MemoryBlock>, 6> sent;
    std::array<juce::String, 6> peerNames;
    /** The account each slot's peer was shown to be. */
    std::array<juce::String, 6> bound;
    // Handed out by value on each request for it; assigning a new one while an invite is in flight
    // stands for a replaced code.
    FriendsService::ParkedCode parked;
    int publishes = 0;
    bool brokerKnown = true;
    juce::String armedName;
    juce::StringArray armedIds;
    int arms = 0;
    juce::String joinCode, joinFriendId, joinProof, joinedWith;
    FriendsService::LiveLane liveLane;
    int changes = 0;
    std::int64_t passClock = 0;

    FriendsSide (const juce::String& origin, const juce::String& accountBearer, const juce::File& cacheBase,
                 const juce::String& accountIdentity = {})
        : bearer (accountBearer), identity (accountIdentity)
    {
        FriendsService::Host host;
        host.ownDisplayName = [this] { return "Name of " + bearer; };
        // The remainder keeps the index inside the six entries, so slot 7 would read entry 1.
        // Sending, below, refuses slots above 5 instead.
        host.peerName = [this] (unsigned slot) { return peerNames[slot % 6]; };
        host.sendToPeer = [this] (unsigned slot, const juce::MemoryBlock& message)
        {
            // An empty peer name means nobody is in the slot, so a test must fill peerNames before
            // it expects anything in sent.
            if (slot > 5 || peerNames[slot].isEmpty())
                return false;
            sent[slot].push_back (message);
            return true;
        };
        host.parkedCode = [this] { return parked; };
        host.publishShareCode = [this]
        {
            ++publishes;
            return brokerKnown;
        };
        host.hasBrokerOrigin = [this] { return brokerKnown; };
        host.armAutoAdmit = [this] (const juce::String& name, const juce::StringArray& ids)
        {
            ++arms;
            armedName = name;
            armedIds = ids;
        };
        host.findLiveLane = [this] (const juce::String&, const juce::String&, bool) { return liveLane; };
        host.setFriendJoin = [this] (const juce::String& code, const juce::String& id, const juce::String& proof)
        {
            joinCode = code;
            joinFriendId = id;
            joinProof = proof;
        };
        host.bindPeerAccount = [this] (unsigned slot, const juce::String& id) { bound[slot % 6] = id; };
        service.setHost (std::move (host));
        service.onNotice = [this] (const juce::String& t, const juce::String& m) { notices.emplace_back (t, m); };
        service.onIncomingInvite = [this] (const engine::friends::FriendInvite& i) { invitesShown.push_back (i); };
        service.onFriendAdded = [this] (const juce::String& name) { added.add (name); };
        service.onJoinWithCode = [this] (const juce::String& code) { joinedWith = code; };
        service.onChanged = [this] { ++changes; };
        service.configure (
            origin, [this] { return bearer; }, [this] { return identity; });
        // A saved roster can already be listed when the constructor returns; the restart tests
        // check for it before any pass.
        service.setRosterCacheFile (cacheBase);
        service.setInboxPollingEnabled (true);
        passClock = juce::Time::currentTimeMillis();
    }

    /** One service pass, a second after the last. */
    void pass() { service.startInboxPoll (passClock += 1000); }

    /** A pass that polls the roster and the inbox now, then waits for both replies. */
    bool poll()
    {
        // Without this the pass could find that nothing is due yet, for example while the inbox is
        // backing off.
        service.requestRefresh();
        pass();
        return pumpUntil (
            [this]
            {
                const auto s = service.snapshot();
                // All three must hold at the same moment. This shows that the requests have ended,
                // not that they succeeded; rosterError tells a failed roster load.
                return ! s.rosterLoading && FriendsServiceProbe::nextInboxDueMs (service) > 0 && quiet();
            });
    }

    /** No request of the service is waiting for its reply. */
    bool quiet() const { return ! FriendsServiceProbe::inboxInFlight (service); }

    // An empty message matches any text under that title. Notices are never cleared here, so an
    // earlier one also satisfies a later check; a test waiting for a repeat has to compare
    // notices.size().
    bool hasNotice (const juce::String& title, const juce::String& message = {}) const
    {
        for (const auto& [t, m] : notices)
            if (t == title && (message.isEmpty() || m == message))
                return true;
        return false;
    }

    std::vector<engine::friends::Friend> friends() const { return service.snapshot().friends; }
    bool lists (const juce::String& friendId) const
    {
        for (const auto& f : friends())
            if (f.id == friendId)
                return true;
        return false;
    }
};

/** The offer token a FRIEND_OFFER carries (empty when the bytes are none). */
inline engine::WireProtocol::FriendOffer decodeOffer (const juce::MemoryBlock& message)
{
    engine::WireProtocol::FriendOffer offer;
    engine::WireProtocol::decodeFriendOffer (message.getData(), message.getSize(), offer);
    return offer;
}

} // namespace testing
} // namespace kestrove::rewrite
