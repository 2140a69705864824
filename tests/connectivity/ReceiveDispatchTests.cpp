// Every message a peer sends: the gates, the per-type receive limits, and what each type changes or passes on.

#include "connectivity/ConnectivityRig.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/wire/WireProtocol.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <random>

namespace kestrove::rewrite::testing
{
namespace
{

using DispatchIntent = engine::RemoteSessionAuthority::Intent;
namespace wire = engine::WireProtocol;

// Each int gives the single byte at its lowest address, which is its low byte on a little-endian
// host. Values are therefore meant to stay within 0 to 255; a larger one would lose its upper bits
// without notice.
juce::MemoryBlock dispatchBytes (std::initializer_list<int> values)
{
    juce::MemoryBlock block;
    for (auto v : values)
        block.append (&v, 1);
    return block;
}

// Writes the low width bytes of value, lowest first, whatever the byte order of the host: value 5
// with width 2 becomes 05 00. The width must not exceed 8, since shifting a 64-bit value by 64 is
// undefined.
void appendLe (juce::MemoryBlock& block, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
    {
        const auto b = (std::uint8_t) (value >> (8 * i));
        block.append (&b, 1);
    }
}

// Builds an 11-byte message: two leading bytes, four of position, one play flag and four of tempo.
// The floats travel as their raw bit patterns, copied with memcpy, so a test can send infinity or
// an out-of-range tempo just as it stands.
juce::MemoryBlock transportMessage (float position, bool playing, float tempo)
{
    auto message = dispatchBytes ({ 3, 2 });
    std::uint32_t raw = 0;
    std::memcpy (&raw, &position, 4);
    appendLe (message, raw, 4);
    appendLe (message, playing ? 1 : 0, 1);
    std::memcpy (&raw, &tempo, 4);
    appendLe (message, raw, 4);
    return message;
}

// The declared length is passed apart from the text and is not compared with it here, so a test
// can build a message whose length field disagrees with the bytes that follow. Just the low 16
// bits of it are written.
juce::MemoryBlock chatMessage (std::int32_t bar, const std::string& text, int declaredLength)
{
    auto message = dispatchBytes ({ 8, 2 });
    appendLe (message, (std::uint32_t) bar, 4);
    appendLe (message, (std::uint64_t) declaredLength, 2);
    message.append (text.data(), text.size());
    return message;
}

// Size and part count are set independently, so a test can make them disagree. All other fields
// are fixed, which means two calls with the same arguments give byte-identical offers.
juce::MemoryBlock fileOfferMessage (std::uint64_t size, std::int32_t parts)
{
    auto message = dispatchBytes ({ 13, 2 });
    appendLe (message, 5, 2);
    appendLe (message, size, 8);
    appendLe (message, (std::uint32_t) parts, 4);
    appendLe (message, 99, 8);
    appendLe (message, 5, 2);
    message.append ("a.txt", 5);
    return message;
}

juce::MemoryBlock dispatchPing (std::uint8_t type, std::uint64_t stamp)
{
    return engine::WireProtocol::encodeU64Message (type, stamp);
}

TEST (ReceiveDispatch, StaleMessagesLeaveTheCounterAloneAndAnEmptyOneCountsThenDrops)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    auto* link = rig.connect (2);
    const auto generation = service.getLinkGeneration (2);

    const auto hello = wire::encodeHello ("Ann", "1", true);
    // Three ways to miss the current link: slot 0 and slot 6 lie on either side of the slots 1 to
    // 5 used here, and generation + 1 does not match the link on slot 2. None of them may set the
    // name or move the counter.
    service.onPeerMessage (0, hello, 0);
    service.onPeerMessage (6, hello, 0);
    service.onPeerMessage (2, hello, generation + 1);
    EXPECT_EQ (ConnectivityServiceProbe::receivedCount (service, 2), 0);
    EXPECT_EQ (service.getPeerName (2), "");

    // An empty message on the current generation passes the gate, so it is counted although there
    // is no type byte to act on.
    service.onPeerMessage (2, {}, generation);
    EXPECT_EQ (ConnectivityServiceProbe::receivedCount (service, 2), 1);

    // Types without a row and the retired ones are dropped; the counter still counts up to 20.
    for (const int type : { 0, 17, 18, 27, 200, 255 })
        link->receive (dispatchBytes ({ type, 2, 0, 0, 0, 0 }));
    // One empty message plus the six types in the list make 7.
    EXPECT_EQ (ConnectivityServiceProbe::receivedCount (service, 2), 7);
    for (int i = 0; i < 30; ++i)
        link->receive ({});
    // Thirty more would bring the count to 37, but it stops at 20.
    EXPECT_EQ (ConnectivityServiceProbe::receivedCount (service, 2), 20);

    // The counter is already at its ceiling here, so this also shows that a full counter does not
    // hold back later messages.
    service.onPeerMessage (2, hello, 0);
    EXPECT_EQ (service.getPeerName (2), "Ann") << "generation 0 is the current link";
}

TEST (ReceiveDispatch, EveryLimitedTypeDropsTheMessageOverItsWindowAndANewWindowAdmits)
{
    // HELLO: 8 per 2000 ms. The ninth, naming someone else, leaves the name alone.
    ConnectivityRig rig;
    auto& service = rig.service();
    auto* link = rig.connect (2);
    // The clock stands still during the loop, so all eight messages and the ninth fall into one
    // window.
    for (int i = 0; i < 8; ++i)
        link->receive (wire::encodeHello ("Ann", "1", true));
    link->receive (wire::encodeHello ("Bea", "1", true));
    EXPECT_EQ (service.getPeerName (2), "Ann");
    // One millisecond more than the 2000 ms window, so the same message that was just dropped is
    // now the first of a new window.
    rig.clockMs += 2001;
    link->receive (wire::encodeHello ("Bea", "1", true));
    EXPECT_EQ (service.getPeerName (2), "Bea");

    // PING: 10 per 1000 ms, answered on its own slot only.
    auto* three = rig.connect (3);
    // PONGs are compared as differences from these counts, so anything sent earlier does not
    // matter. Slot 2 is counted too, to show that a reply does not go out on another link.
    const auto before2 = link->sentOfType (7), before3 = three->sentOfType (7);
    // The stamps run from 1000 to 1010. Ten are admitted, so the last one answered carries 1009
    // and the eleventh, 1010, gets no PONG.
    for (int i = 0; i < 11; ++i)
        three->receive (dispatchPing (6, 1000 + i));
    EXPECT_EQ (three->sentOfType (7) - before3, 10);
    EXPECT_EQ (link->sentOfType (7), before2);
    // The last PONG answers the tenth PING. What the service posts to its message thread (its HELLO at connect)
    // can go out after it on a loaded machine, so it is looked for rather than taken from the end.
    const auto& sent = three->sent();
    // Searches from the newest message backwards. The size test must come first, because an empty
    // block has no type byte to read.
    const auto lastPong = std::find_if (sent.rbegin(), sent.rend(), [] (const juce::MemoryBlock& m)
                                        { return m.getSize() > 0 && static_cast<const std::uint8_t*> (m.getData())[0] == 7; });
    ASSERT_NE (lastPong, sent.rend());
    std::uint64_t stamp = 0;
    EXPECT_TRUE (wire::decodeTimestamp (wire::MessageType::pong, lastPong->getData(), lastPong->getSize(), stamp));
    EXPECT_EQ (stamp, 1009u);
}

TEST (ReceiveDispatch, RoundTripJitterAndTheFirstChunkLine)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();
    auto* link = rig.connect (2);
    const auto& figures = service.getPeerFigures (2);

    // The clock does not move until the chunk loop, so each PONG below yields exactly the
    // difference between t0 and its stamp as the round trip.
    const auto t0 = (std::uint64_t) rig.clockMs.load();
    link->receive (dispatchPing (7, t0 - 100));
    // The first sample is taken as it is, with no smoothing from zero.
    EXPECT_DOUBLE_EQ (figures.smoothedRttMs.load(), 100.0);
    link->receive (dispatchPing (7, t0 - 200));
    // Later samples move the figure by an eighth of the difference: 100 + (200 - 100) x 0.125 =
    // 112.5.
    EXPECT_DOUBLE_EQ (figures.smoothedRttMs.load(), 112.5);
    // A round trip of a full minute is refused and must leave the smoothed figure untouched, as
    // must the stamp from the future after it.
    link->receive (dispatchPing (7, t0 - 60000));
    link->receive (dispatchPing (7, t0 + 5)); // from the future: wraps far above the bound
    EXPECT_DOUBLE_EQ (figures.smoothedRttMs.load(), 112.5);

    // Arrivals 0, 100, 250 ms: intervals 100 and 150, jitter 50 x 0.0625.
    for (const int step : { 0, 100, 150 })
    {
        rig.clockMs += step;
        // The count so far serves as the second argument, giving 0, 1 and 2. The three chunks
        // therefore differ, and the store figure below can reach 3.
        link->receive (engine::encodeChunkMessage (toneChunk (0, (int) figures.chunksReceived.load())));
    }
    EXPECT_EQ (figures.chunksReceived.load(), 3u);
    EXPECT_DOUBLE_EQ (figures.jitterMs.load(), 3.125);
    EXPECT_EQ (figures.storeChunks.load(), 3);
    EXPECT_EQ (log.countOccurrences ("first CHUNK received from slot 2"), 1);

    // Once per slot for the life of the service, across a new link.
    link->close();
    pumpMessages();
    service.teardownSlot (2, false);
    rig.connect (2)->receive (engine::encodeChunkMessage (toneChunk (0, 9)));
    EXPECT_EQ (log.countOccurrences ("first CHUNK received from slot 2"), 1);
}

// The same PONG and chunk that produce figures in the round trip test must leave them at their
// initial values once the lane is gone, even though the link still delivers.
TEST (ReceiveDispatch, ASlotWhosePeerSlotWasFreedCountsNothing)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();
    auto* link = rig.connect (2);
    // As a session fork does: the lane is freed while its link and gossip stay.
    {
        auto& table = rig.processor.getPeerSlots();
        // freeSlotLocked expects the table mutex to be held by its caller. The enclosing block
        // releases it before any message is delivered below.
        const std::lock_guard<std::mutex> lock (table.getMutex());
        table.freeSlotLocked (2);
    }
    // Confirms the starting point. With the lane still present, the zero figures below would say
    // nothing about a freed one.
    ASSERT_FALSE (rig.isPresent (2));

    const auto t0 = (std::uint64_t) rig.clockMs.load();
    link->receive (dispatchPing (7, t0 - 100));
    link->receive (engine::encodeChunkMessage (toneChunk (0, 0)));
    const auto& figures = service.getPeerFigures (2);
    EXPECT_FALSE (figures.rttMeasured.load());
    EXPECT_EQ (figures.chunksReceived.load(), 0u);
    EXPECT_EQ (figures.storeChunks.load(), 0);
    EXPECT_FALSE (log.contains ("first CHUNK received from slot 2"));
}

TEST (ReceiveDispatch, TransportTempoIsRoundedOrZero)
{
    ConnectivityRig rig;
    auto* link = rig.connect (2);
    const auto& figures = rig.service().getPeerFigures (2);
    // A tempo as sent and the figure it should leave; 0 stands for a tempo that was not accepted.
    struct Case
    {
        float sent, expected;
    };
    // 120.456 is kept to two decimals as 120.46. 1000.004 ends as 0 although rounding alone would
    // make it 1000.00, and 0.5 ends as 0 as well. Position and play flag are taken in all three
    // cases, so a refused tempo does not cost the rest of the message.
    for (const auto& c : { Case { 120.456f, 120.46f }, Case { 1000.004f, 0.0f }, Case { 0.5f, 0.0f } })
    {
        rig.clockMs += 1001;
        link->receive (transportMessage (4.5f, true, c.sent));
        EXPECT_FLOAT_EQ (figures.tempo.load(), c.expected) << c.sent;
        EXPECT_FLOAT_EQ (figures.playPosition.load(), 4.5f);
        EXPECT_TRUE (figures.playing.load());
    }
    // The last case left the position at 4.5. Reading 0 afterwards shows that the message was
    // applied with its infinite position replaced, not dropped as a whole.
    link->receive (transportMessage (std::numeric_limits<float>::infinity(), false, 90.0f));
    EXPECT_FLOAT_EQ (figures.playPosition.load(), 0.0f);
}

TEST (ReceiveDispatch, ChatFileOfferAndTempoMapAreCheckedBeforeUse)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    std::vector<juce::String> chats;
    service.peerSessionHooks.relayPeerChat =
        [&chats] (std::uint32_t slot, const juce::String& author, const juce::String& text, std::int32_t bar)
    { chats.push_back (juce::String (slot) + "|" + author + "|" + text + "|" + juce::String (bar)); };
    auto* link = rig.connect (2);
    // The chat message carries no author, so the name the hook reports comes from the lane.
    rig.nameLane (2, "Ann");

    // The text is 11 bytes but 10 are declared, so the message is dropped rather than cut to the
    // declared length.
    link->receive (chatMessage (3, "hello there", 10));
    // The length fits this time, but bar 200000 is above the range and arrives at the hook as
    // 100000.
    link->receive (chatMessage (200000, "hello", 5));
    pumpMessages();
    EXPECT_EQ (chats, std::vector<juce::String> { "2|Ann|hello|100000" });

    auto& ledger = rig.processor.getAttachmentLedger();
    // The same size is refused with one part and accepted with two, so the part count has to agree
    // with the size.
    link->receive (fileOfferMessage (131073, 1));
    EXPECT_TRUE (ledger.snapshot().first.empty());
    link->receive (fileOfferMessage (131073, 2));
    // An exact repeat of the accepted offer must not add a second entry to the ledger.
    link->receive (fileOfferMessage (131073, 2));
    const auto entries = ledger.snapshot().first;
    ASSERT_EQ (entries.size(), 1u);
    EXPECT_EQ (entries[0].slot, 2u);
    EXPECT_EQ (entries[0].sender, "Ann");
    EXPECT_FALSE (entries[0].mine);

    // Returns a copy of the points made under the tempo mutex, so the comparisons below run
    // without holding it.
    const auto peerMap = [&rig]
    {
        auto& tempo = rig.processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        return tempo.TempoPeers[2].points;
    };
    // Of two points at position 0 the later one, 120.0, wins. The point at 960 differs from it by
    // just 0.0004 and is dropped as no real change, which leaves a single point.
    link->receive (wire::encodeTempoMap ({ { 0, 100.0 }, { 0, 120.0 }, { 960, 120.0004 } }));
    EXPECT_EQ (peerMap(), (std::vector<TempoPoint> { { 0, 120.0 } }));
    // One infinite tempo rejects the whole map. The valid point of 90.0 is not taken either, and
    // the map from before stays in force.
    link->receive (wire::encodeTempoMap ({ { 0, 90.0 }, { 960, std::numeric_limits<double>::infinity() } }));
    EXPECT_EQ (peerMap(), (std::vector<TempoPoint> { { 0, 120.0 } }));
}

TEST (ReceiveDispatch, EachAnnouncementReachesItsReceiverOnlyWhenItIsWellFormed)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    auto& hooks = service.peerSessionHooks;
    // Every receiver writes one line here, so a case can check which receiver ran, with what
    // values, and that no other ran as well.
    std::vector<juce::String> seen;
    hooks.peerStreamDirectory = [&seen] (std::uint32_t slot, const auto& rows)
    {
        seen.push_back ("directory " + juce::String (slot) + " " + rows.front().name);
        return true;
    };
    hooks.peerTempoAuthority = [&seen] (std::uint32_t slot, std::uint64_t generation, const engine::TempoPolicy& p) {
        seen.push_back ("tempo " + juce::String (slot) + " " + juce::String (generation) + " " +
                        juce::String (p.epoch));
    };
    hooks.refreshFriendsRoster = [&seen] (std::uint32_t) { seen.push_back ("roster"); };
    rig.processor.onFriendOffer = [&seen] (std::uint32_t slot, const juce::String& sender, const juce::String& token)
    { seen.push_back ("friend " + juce::String (slot) + " " + sender + " " + token); };
    rig.processor.onPeerAnnotation = [&seen] (std::uint32_t slot, const wire::AnnotationMsg& message)
    {
        seen.push_back ("annotation " + juce::String (slot) + " " + juce::String (message.id) + " owner " +
                        juce::String (message.points.front().owner));
    };
    auto* link = rig.connect (3);
    const auto generation = service.getLinkGeneration (3);

    engine::TempoPolicy policy;
    policy.epoch = 7;
    wire::AnnotationMsg annotation;
    annotation.id = 5;
    annotation.points.push_back ({ 10.0f, 0, 0, 0, 0.5f }); // the sender's own lane: this side's slot 3
    wire::AnnotationMsg foreign = annotation;
    foreign.points.front().owner = 4; // a lane this instance does not have in common with the sender
    // Takes the message by value and drops its last byte, giving a truncated twin of a valid
    // message while the original stays whole.
    const auto cut = [] (juce::MemoryBlock message)
    {
        message.setSize (message.getSize() - 1);
        return message;
    };

    // An empty expected string means that no receiver may be called at all.
    struct Case
    {
        juce::MemoryBlock message;
        juce::String expected;
    };
    // The friend offer is encoded with the name Someone but expected under Cy: the lane's name
    // counts, not the one in the message. The roster request must be exactly two bytes, so one
    // extra byte is refused just as a missing one is elsewhere.
    const Case cases[] = {
        { wire::encodeStreamDirectory ({ { 2, 0, "Bass" } }), "directory 3 Bass" },
        { cut (wire::encodeStreamDirectory ({ { 2, 0, "Bass" } })), {} },
        { wire::encodeTempoAuthority (policy), "tempo 3 " + juce::String (generation) + " 7" },
        { dispatchBytes ({ 15, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }), {} }, // kind 3 is no kind
        { wire::encodeFriendOffer ("tok", "Someone"), "friend 3 Cy tok" },
        { cut (wire::encodeFriendOffer ("tok", "Someone")), {} },
        { dispatchBytes ({ 25, 2 }), "roster" },
        { dispatchBytes ({ 25, 2, 0 }), {} },
        { wire::encodeAnnotation (annotation, 1), "annotation 3 5 owner 3" },
        { wire::encodeAnnotation (foreign, 1), {} },
    };
    rig.nameLane (3, "Cy");
    for (const auto& c : cases)
    {
        seen.clear();
        // Opens a new window for any limit of up to ten seconds, so a refused message is refused
        // for its content and not for arriving too soon after the one before.
        rig.clockMs += 10001;
        link->receive (c.message);
        pumpMessages();
        EXPECT_EQ (seen, c.expected.isEmpty() ? std::vector<juce::String> {} : std::vector<juce::String> { c.expected })
            << c.expected;
    }
}

TEST (ReceiveDispatch, AnEnrollmentIsRedeemedOnlyForOneOfThatPeersLastFourProjects)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();
    std::vector<juce::String> adopted, redeemed;
    service.peerSessionHooks.adoptPeerCloudProject = [&adopted] (const juce::String& id, std::uint32_t slot)
    { adopted.push_back (id + "@" + juce::String (slot)); };
    service.peerSessionHooks.redeemCloudEnrollment = [&redeemed] (const juce::String& id, const juce::String&)
    { redeemed.push_back (id); };
    auto* two = rig.connect (2);
    auto* three = rig.connect (3);

    // Five different ids compete for four places. After p5 the peer's list holds p2, p3, p4 and
    // p5, and p1, the oldest, is gone; the repeated p2 is still among them.
    for (const char* id : { "p1", "p2", "p3", "p2", "p4", "p5" })
    {
        // Keeps the announcements more than two seconds apart, so that the test measures the list
        // of projects and not a receive limit.
        rig.clockMs += 2001;
        two->receive (wire::encodeCloudProject (id));
    }
    three->receive (wire::encodeCloudProject ("p9"));
    pumpMessages();
    // Six from slot 2, the repeated p2 included, and one from slot 3. Adoption is offered again
    // for an id that is already known.
    EXPECT_EQ (adopted.size(), 7u) << "every valid project is offered for adoption";

    two->receive (wire::encodeCloudEnrollment ("p2", "token-123"));
    two->receive (wire::encodeCloudEnrollment ("p1", "token-123")); // pushed out by p5
    two->receive (wire::encodeCloudEnrollment ("p9", "token-123")); // only slot 3 shared it
    pumpMessages();
    EXPECT_EQ (redeemed, std::vector<juce::String> { "p2" });
    EXPECT_TRUE (log.contains ("CLOUD: ignoring a session enrollment offer for p1 on slot 2 - that peer has not "
                               "shared that project id"));
}

TEST (ReceiveDispatch, SessionByeEndsTheSessionOnlyFromItsAuthorityAndWhenNoOneElseIsLeft)
{
    // Logged and ended are separate outcomes: a goodbye can be accepted and logged while the
    // session goes on because another peer is connected.
    struct Case
    {
        const char* what;
        juce::MemoryBlock message;
        bool joinPendingElsewhere;
        bool otherPeer;
        bool logged;
        bool ended;
    };
    const Case cases[] = {
        { "three bytes", dispatchBytes ({ 24, 2, 0 }), false, false, false, false },
        { "not the authority of a pending join", dispatchBytes ({ 24, 2 }), true, false, false, false },
        { "another peer stays", dispatchBytes ({ 24, 2 }), false, true, true, false },
        { "the last peer", dispatchBytes ({ 24, 2 }), false, false, true, true },
    };
    for (const auto& c : cases)
    {
        const LogWatch log;
        // A new rig for each case, since an ended session and a closed capture gate would
        // otherwise carry over into the next one.
        ConnectivityRig rig;
        // The gate has to be open beforehand, or finding it closed afterwards would not show that
        // the goodbye closed it.
        rig.processor.openCaptureGate ("test");
        auto* link = rig.connect (2);
        if (c.otherPeer)
            rig.connect (4);
        if (c.joinPendingElsewhere)
        {
            // Sets a pending join without naming slot 2 as its authority, so the goodbye from slot
            // 2 is ignored before it is even logged. The block frees the mutex before the message
            // is delivered.
            auto& authority = rig.processor.getSessionAuthority();
            const std::lock_guard<std::mutex> lock (authority.mutex);
            authority.pendingIntent = DispatchIntent::join;
        }
        link->receive (c.message);
        pumpMessages();
        EXPECT_EQ (log.contains ("SESSION_BYE from slot 2"), c.logged) << c.what;
        // The slot that ended the session is recorded, and 0 means that it has not ended.
        EXPECT_EQ (rig.service().getSessionEndedBySlot(), c.ended ? 2u : 0u) << c.what;
        EXPECT_EQ (rig.processor.isCaptureGateOpen(), ! c.ended) << c.what;
        if (c.ended)
        {
            EXPECT_TRUE (rig.service().wasCapturingWhenSessionEnded()) << "the Hub captures by default";
        }
    }
}

TEST (ReceiveDispatch, HellosRewriteTheRecentSessionAtOnceThenOnceMoreASecondAfterTheLastWrite)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    const auto handle = rig.processor.getProjectHandle();
    // The handle is the key by which peersListed finds its row, so an empty one would make the
    // checks below meaningless.
    ASSERT_TRUE (handle.isNotEmpty());
    // Pumps first so that a write posted to the message thread has happened before the list is
    // read. If no row carries the handle the result is empty, which fails the comparisons just as
    // a wrong list would.
    const auto peersListed = [&rig, &handle]
    {
        pumpMessages();
        for (const auto& row : rig.processor.copyRecentSessions())
            if (row.sessionId == handle)
                return row.peers;
        return juce::StringArray();
    };
    const auto hello = [&rig] (unsigned slot, const juce::String& name)
    { rig.connect (slot)->receive (wire::encodeHello (name, "1", true)); };

    hello (2, "Ann");
    EXPECT_EQ (peersListed(), juce::StringArray ("Ann")) << "the first HELLO writes at once";

    // 400 ms after that write: one write is due 600 ms later, and a third HELLO adds nothing to it.
    rig.clockMs += 400;
    hello (3, "Bea");
    rig.clockMs += 100;
    hello (4, "Cy");
    EXPECT_EQ (peersListed(), juce::StringArray ("Ann"));
    // The third HELLO comes 500 ms after the write and would by itself ask for a 500 ms timer. The
    // pending 600 ms one already covers it, so there is one timer of 600 and none of 500.
    EXPECT_EQ (rig.timers.count (600), 1);
    EXPECT_EQ (rig.timers.count (500), 0);
    // The timer is fired by hand while the clock still reads 500 ms after the first write. The
    // next second is counted from this moment, not from when the timer was due.
    EXPECT_EQ (rig.timers.fire (600), 1);
    EXPECT_EQ (peersListed(), juce::StringArray ({ "Ann", "Bea", "Cy" }));

    // A second after the delayed write a HELLO writes at once again; a write that may not wait goes out at once.
    rig.clockMs += 1000;
    hello (5, "Dee");
    EXPECT_TRUE (peersListed().contains ("Dee"));
    rig.nameLane (5, "Eve");
    rig.clockMs += 10;
    // Just 10 ms after the last write a request that may wait would be put off by 990 ms. Passing
    // false skips the delay, so the new lane name is listed at once and no 990 ms timer is left
    // behind.
    service.requestRecentSessionWrite (rig.clockMs.load(), false);
    EXPECT_TRUE (peersListed().contains ("Eve"));
    EXPECT_EQ (rig.timers.count (990), 0);
}

TEST (ReceiveDispatch, AChunkCostsNoAllocationBeyondWhatTheGossipMakes)
{
    if (! ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << ScopedAllocationCounter::unavailableReason();
    ConnectivityRig rig;
    auto& service = rig.service();
    auto* link = rig.connect (2);
    auto* gossip = ConnectivityServiceProbe::gossipOf (service, 2);
    link->receive (engine::encodeChunkMessage (toneChunk (0, 0))); // the once-per-slot line is written here

    // Both messages are encoded before counting starts, so the cost of encoding stays out of both
    // figures. They carry different chunks, so neither is a repeat of one the gossip has already
    // been given.
    const auto viaDispatcher = engine::encodeChunkMessage (toneChunk (0, 1));
    const auto direct = engine::encodeChunkMessage (toneChunk (0, 2));
    std::int64_t dispatched = 0, handed = 0;
    {
        const ScopedAllocationCounter counter;
        service.onPeerMessage (2, viaDispatcher, 0);
        dispatched = counter.count();
    }
    {
        const ScopedAllocationCounter counter;
        // Bypasses the service and hands the chunk straight to the gossip, which gives the
        // baseline the dispatched chunk is measured against.
        gossip->onMessage (direct, rig.clockMs.load());
        handed = counter.count();
    }
    // Two and not three: the chunk handed directly to the gossip does not pass the place where the
    // service counts arrivals.
    EXPECT_EQ (service.getPeerFigures (2).chunksReceived.load(), 2u);
    EXPECT_EQ (dispatched, handed);
}

TEST (ReceiveDispatch, AFloodOfMutatedMessagesOnFiveSlotsLeavesEverySlotWorking)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    std::vector<FakeLink*> links;
    for (unsigned slot = 1; slot <= 5; ++slot)
        links.push_back (rig.connect (slot));

    // Valid messages of many types, so that mutated copies get past the first checks and reach the
    // code behind them. The threads share this list and just read it; each works on its own copy.
    const std::vector<juce::MemoryBlock> seeds {
        wire::encodeHello ("Ann", "1", true),
        transportMessage (1.0f, true, 120.0f),
        chatMessage (1, "hi", 2),
        fileOfferMessage (10, 1),
        wire::encodeTempoMap ({ { 0, 120.0 } }),
        wire::encodeCloudProject ("p1"),
        wire::encodeCloudEnrollment ("p1", "token-123"),
        wire::encodeFriendOffer ("tok", "Ann"),
        wire::encodeStreamDirectory ({ { 2, 0, "Bass" } }),
        wire::encodeSessionConfig ({}),
        wire::encodeTempoAuthority ({}),
        dispatchPing (6, 5),
        dispatchPing (7, 5),
        dispatchBytes ({ 24, 2 }),
        dispatchBytes ({ 25, 2 }),
        engine::encodeChunkMessage (toneChunk (0, 0)),
    };

    std::vector<std::thread> senders;
    // The slot is captured by value because the loop variable changes while the threads run.
    // Everything else is captured by reference, which holds because all threads are joined before
    // those objects go away.
    for (unsigned slot = 1; slot <= 5; ++slot)
        senders.emplace_back (
            [&, slot]
            {
                // Seeding with the slot number gives each thread the same messages on every run;
                // how the threads interleave can still vary.
                std::mt19937 random (slot);
                for (int round = 0; round < 400; ++round)
                {
                    auto message = seeds[random() % seeds.size()];
                    if (random() % 5 == 0)
                        message.setSize (random() % (message.getSize() + 1));
                    // Fetched after the resize, since setSize may move the block and leave an
                    // earlier pointer dangling.
                    auto* data = static_cast<std::uint8_t*> (message.getData());
                    const auto flips = random() % 4;
                    // The size is tested first because a message cut to zero bytes has nothing to
                    // change, and the remainder by zero would be undefined.
                    for (std::uint32_t f = 0; f < flips && message.getSize() > 0; ++f)
                        data[random() % message.getSize()] = (std::uint8_t) random();
                    // Single changes seldom hit the first byte, so about one message in seven gets
                    // a random type as well, including types that no seed uses.
                    if (message.getSize() > 0 && random() % 7 == 0)
                        data[0] = (std::uint8_t) (random() % 256);
                    links[slot - 1]->receive (message);
                }
            });
    // All senders must finish before the pump, so that work they posted is run before the slots
    // are checked.
    for (auto& sender : senders)
        sender.join();
    pumpMessages();

    // The flood may have used up the limits, so the final HELLO and PING need a new window to be
    // admitted.
    rig.clockMs += 10001;
    for (unsigned slot = 1; slot <= 5; ++slot)
    {
        // Taken after the flood, because PINGs within it were answered too; just the one new reply
        // is to be counted.
        const auto pongs = links[slot - 1]->sentOfType (7);
        links[slot - 1]->receive (wire::encodeHello ("Peer " + juce::String (slot), "1", true));
        links[slot - 1]->receive (dispatchPing (6, 77));
        EXPECT_EQ (service.getPeerName (slot), "Peer " + juce::String (slot));
        EXPECT_EQ (links[slot - 1]->sentOfType (7), pongs + 1);
        EXPECT_TRUE (service.isLinkOpen (slot));
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
