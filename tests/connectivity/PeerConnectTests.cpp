// A peer's link coming up and going down: the greeting burst, the HELLO and its lossless capability, the route
// of the connection, a cancelled attempt, the authority's flags, and a second lane for a person already live.

#include "connectivity/ConnectivityRig.h"

#include "engine/foundation/SettingsFile.h"
#include "engine/wire/WireProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{

using ConnectIntent = engine::RemoteSessionAuthority::Intent;
namespace wire = engine::WireProtocol;

/** The greeting's messages among what the link carried (the chunk sender's own traffic left out). */
std::vector<juce::MemoryBlock> greetingOf (FakeLink& link)
{
    static const std::set<int> greetingTypes { 2, 11, 13, 14, 15, 16, 20, 26 };
    std::vector<juce::MemoryBlock> greeting;
    for (const auto& message : link.sent())
        if (message.getSize() > 0 && greetingTypes.count (static_cast<const std::uint8_t*> (message.getData())[0]) > 0)
            greeting.push_back (message);
    return greeting;
}

std::vector<int> typesOf (const std::vector<juce::MemoryBlock>& messages)
{
    std::vector<int> types;
    for (const auto& message : messages)
        types.push_back (static_cast<const std::uint8_t*> (message.getData())[0]);
    return types;
}

/** The HELLOs the link carried, decoded. */
std::vector<wire::Hello> hellosOf (FakeLink& link)
{
    std::vector<wire::Hello> hellos;
    for (const auto& message : link.sent())
    {
        wire::Hello hello;
        if (wire::decodeHello (message.getData(), message.getSize(), hello))
            hellos.push_back (hello);
    }
    return hellos;
}

void addFile (PluginProcessor& processor, std::uint32_t slot, std::uint16_t streamId, bool viaHub,
              const juce::String& name)
{
    engine::filetransfer::Manifest manifest;
    manifest.streamId = streamId;
    manifest.size = 1000;
    manifest.parts = 1;
    manifest.hash = 42;
    manifest.name = name;
    auto& ledger = processor.getAttachmentLedger();
    const std::lock_guard<std::mutex> lock (ledger.getMutex());
    ledger.add (slot, manifest, {}, slot == 0, viaHub, 0);
}

void connectReceiveHello (FakeLink& link, const juce::String& name, bool lossless = true)
{
    link.receive (wire::encodeHello (name, "0.99.12", lossless));
}

TEST (PeerConnect, TheGreetingSendsEachMessageInItsOrderAndSkipsWhatIsEmpty)
{
    struct Case
    {
        bool everything;
        std::vector<int> expected;
    };
    // HELLO, CLOUD_PROJECT, CLOUD_ENROLLMENT, STREAM_DIRECTORY, FILE_OFFER, TEMPO_MAP, TEMPO_AUTHORITY,
    // SESSION_CONFIG; without a binding and with no streams or files, a Hub that decides its session alone still
    // greets with the TEMPO_MAP of no points and its own tempo authority and session configuration.
    const juce::String projectId = "prj-0123456789abcdef";
    for (const auto& c : { Case { true, { 2, 20, 26, 11, 13, 14, 15, 16 } }, Case { false, { 2, 14, 15, 16 } } })
    {
        const LogWatch log;
        ConnectivityRig rig;
        auto& hooks = rig.service().peerSessionHooks;
        if (c.everything)
        {
            ASSERT_TRUE (
                rig.processor.getCloudBinding().bindByUser (projectId, [] (const juce::String&) { return true; }, {}));
            hooks.cloudEnrollmentOffer = [projectId] { return wire::encodeCloudEnrollment (projectId, "token-123"); };
            hooks.streamDirectory = [] { return wire::encodeStreamDirectory ({ { 3, 0, "Keys" } }); };
            hooks.tempoAuthority = [] { return wire::encodeTempoAuthority ({}); };
            hooks.sessionConfig = [] { return wire::encodeSessionConfig ({}); };
            addFile (rig.processor, 0, 7, false, "take notes.txt");
            addFile (rig.processor, 0, 8, true, "from the hub.txt");
            addFile (rig.processor, 2, 9, false, "theirs.txt");
        }
        else
        {
            hooks.streamDirectory = [] { return juce::MemoryBlock(); };
        }

        auto* link = rig.connect (2);
        const auto sent = greetingOf (*link);
        EXPECT_EQ (typesOf (sent), c.expected);
        std::vector<TempoPoint> points { { 1, 1.0 } };
        EXPECT_TRUE (wire::decodeTempoMap (sent[c.expected.size() - 3].getData(), sent[c.expected.size() - 3].getSize(),
                                           points));
        EXPECT_TRUE (points.empty());
        EXPECT_EQ (log.contains ("CLOUD: shared cloud project " + projectId + " with the peer on slot 2"),
                   c.everything);
    }
}

TEST (PeerConnect, HelloCarriesTheCutNameTheVersionAndTheLosslessBitOfTheOtherPeers)
{
    ConnectivityRig rig;
    rig.processor.setDisplayName (juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 70));

    // No authority: the bit is 1 whatever the peers can do.
    auto* two = rig.connect (2);
    connectReceiveHello (*two, "Bea", false);
    pumpMessages();
    auto hello = hellosOf (*two).front();
    EXPECT_EQ (hello.name.length(), 64);
    EXPECT_EQ (hello.clientVersion, "0.99.12");
    EXPECT_TRUE (hello.losslessCapable);
    EXPECT_TRUE (rig.service().buildHello().getSize() > 0);
    EXPECT_EQ (hellosOf (*two).size(), 1u) << "nothing changed: no second HELLO";

    // An authority on slot 1: the AND over the others, a change re-broadcast once.
    {
        auto& authority = rig.processor.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        authority.authoritySlot = 1;
    }
    auto* one = rig.connect (1);
    connectReceiveHello (*one, "Ann", true);
    pumpMessages();
    auto hellosToTwo = hellosOf (*two);
    ASSERT_EQ (hellosToTwo.size(), 2u);
    EXPECT_FALSE (hellosToTwo.back().losslessCapable);
    EXPECT_FALSE (hellosOf (*one).front().losslessCapable);

    connectReceiveHello (*two, "Bea", true);
    pumpMessages();
    hellosToTwo = hellosOf (*two);
    ASSERT_EQ (hellosToTwo.size(), 3u);
    EXPECT_TRUE (hellosToTwo.back().losslessCapable);
    connectReceiveHello (*two, "Bea", true);
    pumpMessages();
    EXPECT_EQ (hellosOf (*two).size(), 3u);
}

// The session codec is chosen on the message thread while a peer's HELLO arrives on its link's thread: at no
// moment may a peer whose HELLO says it decodes FLAC be counted as one that cannot (the Hub would drop the
// session to Opus and tell the user that someone lacks FLAC).
TEST (PeerConnect, APeersFirstHelloNeverCountsItAsUnableToDecodeLossless)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    auto* link = rig.connect (2);
    const auto hello = wire::encodeHello ("Bea", "0.99.12", true);
    // A few first HELLOs on the same link, each after the link's state starts afresh (more would meet the
    // link's rate limit for HELLOs).
    int miscounted = 0, greetings = 0;
    for (; greetings < 5 && miscounted == 0; ++greetings)
    {
        ConnectivityServiceProbe::resetReceiveState (service, 2);
        std::atomic<bool> greeted { false };
        std::thread greeter (
            [&]
            {
                link->receive (hello);
                greeted = true;
            });
        while (! greeted.load())
        {
            const auto [connected, lossless] = service.countPeersForCodec();
            miscounted += connected == 1 && lossless == 0 ? 1 : 0;
        }
        greeter.join();
        ASSERT_EQ (service.countPeersForCodec(), std::make_pair (1, 1)) << "greeting " << greetings;
    }
    pumpMessages();
    EXPECT_EQ (miscounted, 0) << "counted without lossless at greeting " << greetings;
}

TEST (PeerConnect, AnIndexOfferThatOvertakesTheOpenCallbackIsAskedForOnceTheLinkIsUp)
{
    ConnectivityRig rig;
    auto* link = rig.seat (1);
    // The peer's chunk sender offers its index as soon as its side is open. The offer comes in on the receiving
    // thread, which may run before the open callback here has handed the link to the slot's gossip.
    const auto take = toneChunk (0, 2);
    const engine::ChunkStore::IndexEntry offered { take.key, take.contentHash };
    link->markOpen();
    link->receive (wire::encodeIndexOffer (&offered, 1));
    link->open();
    rig.processor.getChunkSender().stop();
    EXPECT_EQ (link->requestsOf (take.key), 0);

    // The peer offers nothing twice unasked; it goes on with its play position and pings.
    constexpr std::uint8_t resyncType = 19;
    link->receive (wire::encodeU64Message (wire::typeByte (wire::MessageType::ping), 1));
    EXPECT_EQ (link->sentOfType (resyncType), 1);
    if (link->sentOfType (resyncType) == 1)
        link->receive (wire::encodeIndexOffer (&offered, 1));
    EXPECT_EQ (link->requestsOf (take.key), 1);
}

TEST (PeerConnect, TheConnectLineNamesTheRouteAndCountsDirectAndRelayedLinks)
{
    struct Case
    {
        int candidateType;
        const char* text;
        std::uint64_t direct, relayed;
    };
    for (const auto& c : { Case { 1, "via LAN", 1, 0 }, Case { 3, "via DIRECT", 1, 0 },
                           Case { 4, "via RELAY (relayed: the direct candidate pairs did not succeed", 0, 1 },
                           Case { 0, "via \xe2\x80\xa6", 0, 0 } })
    {
        const LogWatch log;
        ConnectivityRig rig;
        auto* link = rig.seat (2);
        link->candidateType = c.candidateType;
        link->open();
        EXPECT_TRUE (log.contains (juce::String ("PAIR: peer connected on slot 2 ") +
                                   juce::String (juce::CharPointer_UTF8 (c.text))))
            << c.candidateType;
        EXPECT_FALSE (log.contains (" after ")) << "no known start";
        EXPECT_EQ (rig.service().getDirectConnects(), c.direct);
        EXPECT_EQ (rig.service().getRelayedConnects(), c.relayed);
        EXPECT_EQ (rig.service().getPeerFigures (2).routeKind.load(), c.candidateType);
        link->close();
        EXPECT_EQ (rig.service().getPeerFigures (2).routeKind.load(), 0);
    }

    const LogWatch log;
    ConnectivityRig rig;
    const auto slot = rig.service().acquirePeerSlot (0, 0);
    auto* link = rig.seat (slot);
    rig.clockMs += 250;
    link->open();
    EXPECT_TRUE (log.contains ("PAIR: peer connected on slot " + juce::String (slot) + " via LAN after 250 ms"));
}

TEST (PeerConnect, AConnectingPeerAsksTheSessionsCloudWorkerForAPass)
{
    // With cloud sync off nothing else asks for a pass, so a request seen is the connect's.
    engine::settingsFile().setValue ("cloudSyncEnabled", false);
    ConnectivityRig rig;
    engine::settingsFile().removeValue ("cloudSyncEnabled");
    auto& worker = rig.processor.getCloudSyncWorker();
    ASSERT_FALSE (worker.isPassRequested());

    auto* link = rig.seat (2);
    EXPECT_FALSE (worker.isPassRequested()) << "a link still negotiating";
    link->open();
    EXPECT_TRUE (worker.isPassRequested());
}

TEST (PeerConnect, ACancelledAttemptIsRefusedAndReapedWhileGenerationZeroIsCurrent)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();
    // The open callback raced with the cancel: the channel is already gone again when it runs.
    auto* link = rig.seat (3);
    ConnectivityServiceProbe::cancelAttempt (service, 3);
    service.handlePeerConnected (3, service.getLinkGeneration (3));
    EXPECT_TRUE (log.contains ("handlePeerConnected 3: the user cancelled this attempt - refusing the seat"));
    EXPECT_TRUE (link->sent().empty());
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), 0);
    pumpMessages();
    EXPECT_FALSE (service.hasLink (3));

    auto* four = rig.seat (4);
    four->markOpen();
    service.handlePeerConnected (4, service.getLinkGeneration (4) + 1);
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), 0) << "a stale generation";
    service.handlePeerConnected (4, 0);
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), 1);
    EXPECT_EQ (four->sentOfType (2), 1);
}

TEST (PeerConnect, TheAuthorityGoesLiveOnConnectAndIsForgottenWhenItNeverCameUp)
{
    ConnectivityRig rig;
    auto& authority = rig.processor.getSessionAuthority();
    const auto read = [&authority]
    {
        const std::lock_guard<std::mutex> lock (authority.mutex);
        return std::make_tuple (authority.authoritySlot, authority.authorityConnected, authority.keepAuthority,
                                authority.preparedGenerations.size());
    };

    auto* link = rig.seat (1, true, ConnectIntent::join);
    EXPECT_EQ (read(), std::make_tuple (1u, false, false, std::size_t { 1 }));
    link->close();
    EXPECT_EQ (read(), std::make_tuple (0u, false, false, std::size_t { 0 })) << "never connected: forgotten";
    pumpMessages();

    rig.service().teardownSlot (1, false);
    link = rig.seat (1, true, ConnectIntent::join);
    link->open();
    EXPECT_EQ (read(), std::make_tuple (1u, true, true, std::size_t { 1 }));
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), 1);
    link->close();
    EXPECT_EQ (read(), std::make_tuple (1u, false, true, std::size_t { 0 })) << "once live it stays the authority";
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), 0);
}

TEST (PeerConnect, ASecondLaneForALivePersonGoesBackAfterItsFirstHello)
{
    struct Case
    {
        bool cached;
        bool otherLeavesFirst;
        const char* line;
    };
    for (const auto& c :
         { Case { false, false, "dropping duplicate lane 3 for 'Ann' - it held nothing, so the slot goes back" },
           Case { true, false,
                  "dropping duplicate lane 3 for 'Ann' - it holds cached audio, so the lane is kept "
                  "offline" },
           Case { false, true, "slot 3 is no longer a duplicate - the other lane went away first, so it stays" } })
    {
        const LogWatch log;
        ConnectivityRig rig;
        std::vector<juce::String> refused;
        rig.processor.onDuplicateLaneRefused = [&refused] (const juce::String& name) { refused.push_back (name); };
        auto* two = rig.connect (2);
        connectReceiveHello (*two, "Ann");
        auto* three = rig.connect (3);
        if (c.cached)
            rig.cacheChunk (3);
        connectReceiveHello (*three, "Ann");
        EXPECT_TRUE (log.contains ("HELLO on slot 3 names 'Ann', who is already live on slot 2"));
        if (c.otherLeavesFirst)
            two->close();
        pumpMessages();
        EXPECT_TRUE (log.contains (c.line));
        EXPECT_EQ (refused.size(), c.otherLeavesFirst ? 0u : 1u);
        EXPECT_EQ (rig.service().hasLink (3), c.otherLeavesFirst);
        EXPECT_EQ (rig.isPresent (3), c.otherLeavesFirst || c.cached);
    }

    // Only the first HELLO of a link searches.
    const LogWatch log;
    ConnectivityRig rig;
    auto* two = rig.connect (2);
    auto* three = rig.connect (3);
    connectReceiveHello (*three, "Cy");
    connectReceiveHello (*two, "Ann");
    connectReceiveHello (*three, "Ann");
    pumpMessages();
    EXPECT_FALSE (log.contains ("already live"));
    EXPECT_EQ (rig.service().getPeerName (3), "Ann");
    EXPECT_EQ (rig.service().findLiveLaneFor (3, 0, {}, "Ann", false).slot, 2u);
    EXPECT_EQ (rig.service().findLiveLaneFor (3, 0, {}, "Ann", true).slot, 0u);
}

TEST (PeerConnect, AdmittedIdentitiesDecideWhoIsAlreadyLiveBeforeTheNameDoes)
{
    struct Case
    {
        const char *identityTwo, *identityThree, *nameThree;
        bool dropped;
    };
    for (const auto& c : { Case { "identity:7", "identity:7", "Annie", true }, // one person, another name
                           Case { "identity:7", "identity:8", "Ann", false },  // two people, one name
                           Case { "identity:7", "", "Ann", true } })           // no identity: the name decides
    {
        SCOPED_TRACE (juce::String (c.identityTwo) + " / " + c.identityThree + " " + c.nameThree);
        const LogWatch log;
        ConnectivityRig rig;
        auto* two = rig.connect (2);
        ConnectivityServiceProbe::setAdmittedIdentity (rig.service(), 2, c.identityTwo);
        connectReceiveHello (*two, "Ann");
        auto* three = rig.connect (3);
        ConnectivityServiceProbe::setAdmittedIdentity (rig.service(), 3, c.identityThree);
        connectReceiveHello (*three, c.nameThree);
        pumpMessages();
        EXPECT_EQ (log.contains ("who is already live on slot 2"), c.dropped);
        EXPECT_EQ (rig.service().hasLink (3), ! c.dropped);
    }

    // A slot's next lane does not inherit the identity its last one was admitted with.
    ConnectivityRig rig;
    rig.connect (3);
    ConnectivityServiceProbe::setAdmittedIdentity (rig.service(), 3, "identity:7");
    rig.service().teardownSlot (3, false);
    EXPECT_EQ (ConnectivityServiceProbe::admittedIdentity (rig.service(), 3), "");
}

TEST (PeerConnect, AHelloUnderAnotherNameThanTheReinvitedOneIsARename)
{
    const LogWatch log;
    ConnectivityRig rig;
    std::vector<juce::String> renames;
    rig.processor.onLaneRenamed =
        [&renames] (std::uint32_t slot, const juce::String& expected, const juce::String& arrived)
    { renames.push_back (juce::String (slot) + ":" + expected + ">" + arrived); };
    auto* link = rig.connect (2);
    ConnectivityServiceProbe::setExpectedName (rig.service(), 2, "Ann");
    connectReceiveHello (*link, "Annie");
    pumpMessages();
    EXPECT_TRUE (log.contains ("PAIR: lane 2 was re-invited for 'Ann' and 'Annie' arrived"));
    EXPECT_EQ (renames, std::vector<juce::String> { "2:Ann>Annie" });
    EXPECT_EQ (rig.service().getExpectedName (2), "");
    EXPECT_EQ (rig.service().getPeerVersion (2), "0.99.12");
}

} // namespace
} // namespace kestrove::rewrite::testing
