// What may flow over a link (sharing switches per slot), the session-authority intents pairings declare, and
// the pairing deadline.

#include "connectivity/ConnectivityRig.h"

#include "engine/foundation/SettingsFile.h"
#include "engine/wire/WireProtocol.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

using AuthorityIntent = engine::RemoteSessionAuthority::Intent;
constexpr std::uint8_t indexOfferType = 4;
constexpr std::uint8_t resyncRequestType = 19;
constexpr std::uint8_t pingType = 6;
constexpr std::uint8_t sessionConfigType = 16;

/** The keys every INDEX_OFFER sent after `from` carried. */
std::size_t offeredKeys (FakeLink& link, std::size_t from)
{
    std::size_t keys = 0;
    const auto sent = link.sent();
    for (auto i = from; i < sent.size(); ++i)
    {
        std::vector<engine::ChunkStore::IndexEntry> entries;
        if (engine::WireProtocol::decodeIndexOffer (sent[i].getData(), sent[i].getSize(), entries))
            keys += entries.size();
    }
    return keys;
}

/** The SESSION_CONFIG messages the link carried, decoded, in order. */
std::vector<engine::WireProtocol::SessionConfig> sessionConfigsOf (FakeLink& link)
{
    std::vector<engine::WireProtocol::SessionConfig> configs;
    for (const auto& message : link.sent())
    {
        engine::WireProtocol::SessionConfig config;
        if (message.getSize() > 0 && static_cast<const std::uint8_t*> (message.getData())[0] == sessionConfigType &&
            engine::WireProtocol::decodeSessionConfig (message.getData(), message.getSize(), config))
            configs.push_back (config);
    }
    return configs;
}

void ownChunk (PluginProcessor& processor, int beat)
{
    processor.getOwnStore().put (engine::makeSilenceMarker ({ 0, beat * 960, (beat + 1) * 960, 0, 0 }), false);
}

TEST (PeerGating, SendingBackOnOffersTheWholeIndexAndReceivingBackOnAsksForAResync)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();
    for (int beat = 0; beat < 3; ++beat)
        ownChunk (rig.processor, beat);

    auto* link = rig.connect (2);
    auto& sender = rig.processor.getChunkSender();
    sender.stop(); // the test runs the passes itself
    EXPECT_TRUE (log.contains ("XFER: applyPeerGating slot 2 send=1 recv=1"));

    sender.runPass();
    EXPECT_EQ (offeredKeys (*link, 0), 3u);

    service.setSendAllowed (2, false);
    EXPECT_TRUE (log.contains ("XFER: applyPeerGating slot 2 send=0 recv=1"));
    ownChunk (rig.processor, 3);
    auto mark = link->sent().size();
    sender.runPass();
    EXPECT_EQ (offeredKeys (*link, mark), 0u);

    service.setSendAllowed (2, true);
    mark = link->sent().size();
    sender.runPass();
    EXPECT_EQ (offeredKeys (*link, mark), 4u) << "the whole index, not only the chunk stored meanwhile";

    service.setReceiveAllowed (2, false);
    EXPECT_TRUE (log.contains ("XFER: applyPeerGating slot 2 send=1 recv=0"));
    EXPECT_EQ (link->sentOfType (resyncRequestType), 0);
    service.setReceiveAllowed (2, true);
    EXPECT_EQ (link->sentOfType (resyncRequestType), 1);

    // Within the 3000 ms cool-down a second one waits; after it, it goes.
    service.setReceiveAllowed (2, false);
    service.setReceiveAllowed (2, true);
    EXPECT_EQ (link->sentOfType (resyncRequestType), 1);
    rig.clockMs += 3001;
    service.setReceiveEnabled (false);
    service.setReceiveEnabled (true);
    EXPECT_EQ (link->sentOfType (resyncRequestType), 2);
    EXPECT_EQ (link->sentOfType (indexOfferType) > 0, true);
}

TEST (PeerGating, AResyncHeldByItsCoolDownGoesWithThePeersNextMessageOfAnyKind)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    auto* link = rig.connect (2);
    rig.processor.getChunkSender().stop();
    service.setReceiveAllowed (2, false);
    service.setReceiveAllowed (2, true);
    ASSERT_EQ (link->sentOfType (resyncRequestType), 1);

    // Receiving off and on again within the cool-down: a take the peer offered meanwhile was passed over, and the
    // peer offers nothing twice unasked.
    service.setReceiveAllowed (2, false);
    const auto take = toneChunk (0, 5);
    const engine::ChunkStore::IndexEntry offered { take.key, take.contentHash };
    link->receive (engine::WireProtocol::encodeIndexOffer (&offered, 1));
    service.setReceiveAllowed (2, true);
    EXPECT_EQ (link->sentOfType (resyncRequestType), 1);

    // A peer with nothing new sends only its play position and pings.
    rig.clockMs += 3001;
    link->receive (engine::WireProtocol::encodeU64Message (pingType, (std::uint64_t) rig.clockMs.load()));
    EXPECT_EQ (link->sentOfType (resyncRequestType), 2);
    if (link->sentOfType (resyncRequestType) == 2)
        link->receive (engine::WireProtocol::encodeIndexOffer (&offered, 1));
    EXPECT_EQ (link->requestsOf (take.key), 1);
}

TEST (SessionAuthority, IntentsAreRefusedWithTheConflictHook)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    int conflicts = 0;
    rig.processor.onSessionAuthorityConflict = [&conflicts] { ++conflicts; };

    // Nothing pending: a host intent is recorded; host over host is fine, a join over it is not.
    EXPECT_TRUE (service.beginSessionAuthorityIntent (AuthorityIntent::host, 0));
    EXPECT_TRUE (service.beginSessionAuthorityIntent (AuthorityIntent::host, 0));
    EXPECT_FALSE (service.beginSessionAuthorityIntent (AuthorityIntent::join, 0));
    pumpMessages();
    EXPECT_EQ (conflicts, 1);

    // A join prepared while a peer is connected is refused with the error text.
    service.abandonPendingPairings();
    rig.connect (2);
    EXPECT_FALSE (service.beginSessionAuthorityIntent (AuthorityIntent::join, 0));
    try
    {
        service.prepareSessionAuthority (3, AuthorityIntent::join, false);
        FAIL() << "a join while a peer is connected was prepared";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "End the current session before joining a different session authority");
    }
    pumpMessages();
    EXPECT_EQ (conflicts, 3);
    EXPECT_THROW (rig.seat (3, false, AuthorityIntent::join), std::runtime_error);
    EXPECT_FALSE (rig.service().hasLink (3)) << "no link is built for a refused intent";
}

TEST (SessionAuthority, AJoinedAuthorityAcceptsOnlyHostsAndItsOwnSlot)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    ASSERT_TRUE (service.beginSessionAuthorityIntent (AuthorityIntent::join, 2));
    rig.seat (2, false, AuthorityIntent::join);
    {
        auto& authority = rig.processor.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        EXPECT_EQ (authority.authoritySlot, 2u);
        EXPECT_EQ (authority.authorityGeneration, service.getLinkGeneration (2));
        EXPECT_EQ (authority.pendingIntent, AuthorityIntent::none);
    }
    EXPECT_TRUE (service.beginSessionAuthorityIntent (AuthorityIntent::join, 2));
    EXPECT_FALSE (service.beginSessionAuthorityIntent (AuthorityIntent::join, 3));
    EXPECT_TRUE (service.beginSessionAuthorityIntent (AuthorityIntent::host, 3));

    // Its link never connected: releasing the slot forgets the authority.
    service.teardownSlot (2, true);
    auto& authority = rig.processor.getSessionAuthority();
    const std::lock_guard<std::mutex> lock (authority.mutex);
    EXPECT_EQ (authority.authoritySlot, 0u);
    EXPECT_TRUE (authority.preparedGenerations.empty());
}

TEST (SessionAuthority, ACodecSettledAfterTheGreetingIsAnnouncedAgainUnderANewRevision)
{
    // The greeting goes out before the peer's HELLO says what it can decode; whatever the codec settles on
    // afterwards must reach the peer, or it keeps capturing in the codec it was greeted with.
    engine::settingsFile().setValue ("losslessEnabled", true);
    ConnectivityRig rig;
    engine::settingsFile().removeValue ("losslessEnabled");
    auto* link = rig.connect (2);
    pumpMessages();
    link->receive (engine::WireProtocol::encodeHello ("Bea", "0.99.12", true));
    pumpMessages();
    ASSERT_TRUE (rig.processor.isSessionLossless());

    const auto configs = sessionConfigsOf (*link);
    ASSERT_FALSE (configs.empty());
    for (std::size_t i = 1; i < configs.size(); ++i)
        EXPECT_GT ((std::int32_t) (configs[i].revision - configs[i - 1].revision), 0) << i;
    EXPECT_EQ (configs.back().codec, engine::WireProtocol::SessionWireCodec::flac);
    EXPECT_EQ (configs.back().revision, rig.processor.getSessionConfigRevision());
}

TEST (SessionAuthority, APeerCountsForTheCodecOnceItsHelloArrivesOrIsOverdue)
{
    // A link opens a moment before the peer's HELLO arrives: in that moment the peer must not count as one
    // without FLAC, or the session drops to Opus and the user is told so for nothing.
    engine::settingsFile().setValue ("losslessEnabled", true);
    ConnectivityRig rig;
    engine::settingsFile().removeValue ("losslessEnabled");
    int pausedNotices = 0;
    rig.processor.onLosslessPaused = [&pausedNotices] { ++pausedNotices; };
    const LogWatch log;

    auto* greeted = rig.connect (2);
    pumpMessages();
    EXPECT_TRUE (rig.processor.isSessionLossless());
    greeted->receive (engine::WireProtocol::encodeHello ("Bea", "0.99.12", true));
    pumpMessages();
    EXPECT_TRUE (rig.processor.isSessionLossless());

    // A peer that keeps talking without a HELLO counts as one that can't decode FLAC once the HELLO is overdue.
    auto* silent = rig.connect (3);
    for (int i = 1; i < ConnectivityService::helloOverdueMessages; ++i)
        silent->receive ({});
    pumpMessages();
    EXPECT_TRUE (rig.processor.isSessionLossless());
    EXPECT_EQ (log.countLinesContaining ("LOSSLESS:"), 0);
    EXPECT_EQ (pausedNotices, 0);

    silent->receive ({});
    pumpMessages();
    EXPECT_FALSE (rig.processor.isSessionLossless());
    EXPECT_TRUE (log.contains ("LOSSLESS: session codec -> Opus | enabled=1 connected=2 capable=1"));
    EXPECT_EQ (pausedNotices, 1);

    silent->receive (engine::WireProtocol::encodeHello ("Cy", "0.99.12", true));
    pumpMessages();
    EXPECT_TRUE (rig.processor.isSessionLossless());
    EXPECT_TRUE (log.contains ("LOSSLESS: session codec -> FLAC | enabled=1 connected=2 capable=2"));
}

TEST (SessionAuthority, AnAppliedSessionConfigIsPassedOnAndAnotherSlotsIsNot)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    ASSERT_TRUE (service.beginSessionAuthorityIntent (AuthorityIntent::join, 2));
    auto* host = rig.seat (2, false, AuthorityIntent::join);
    host->open();
    auto* other = rig.connect (3);
    pumpMessages();
    const auto before = sessionConfigsOf (*other).size();

    namespace wire = engine::WireProtocol;
    other->receive (wire::encodeSessionConfig ({ 4.0, 9, wire::SessionWireCodec::flac }));
    pumpMessages();
    EXPECT_EQ (sessionConfigsOf (*other).size(), before) << "slot 3 holds no authority";

    host->receive (wire::encodeSessionConfig ({ 2.0, 7, wire::SessionWireCodec::flac }));
    pumpMessages();
    const auto passedOn = sessionConfigsOf (*other);
    ASSERT_EQ (passedOn.size(), before + 1);
    EXPECT_EQ (passedOn.back().revision, 7u);
    EXPECT_EQ (passedOn.back().chunkBeats, 2.0);
    EXPECT_EQ (passedOn.back().codec, wire::SessionWireCodec::flac);
}

TEST (PairingDeadline, AnAttemptThatNeverOpensIsReapedWhenItsBudgetEnds)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();

    rig.seat (2);
    service.schedulePairingDeadline (2, 60000);
    EXPECT_EQ (service.getPairingDeadline (2), ConnectivityRig::startMs + 60000);
    auto* three = rig.seat (3);
    service.schedulePairingDeadline (3, 60000);
    three->open();
    EXPECT_EQ (service.getPairingDeadline (3), 0) << "cleared on connect";

    EXPECT_EQ (rig.timers.fire (60000), 2);
    EXPECT_EQ (log.countLinesContaining ("pairing connect budget expired on slot"), 1);
    EXPECT_TRUE (
        log.contains ("pairing connect budget expired on slot 2 - both sides were negotiating and neither arrived"));
    EXPECT_FALSE (rig.isPresent (2));
    EXPECT_TRUE (service.isLinkOpen (3));
}

} // namespace
} // namespace kestrove::rewrite::testing
