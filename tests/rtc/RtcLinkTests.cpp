#include "rtc/RtcLab.h"
#include "support/WaitUntil.h"

#include "engine/rtc/GatherBudget.h"
#include "engine/rtc/RelayCredentialCache.h"
#include "engine/rtc/SignalBlob.h"
#include "support/CloudStandIn.h"
#include "support/TrustedHttps.h"

#include <csignal>
#include <future>

// Two peer processes in their own network namespaces, paired by pasted links only. Nothing here leaves the
// namespaces the tests create (the stand-in cloud listens on this machine's loopback).

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int waitMs = RtcLab::lineWaitMs;
constexpr int relayAttempts = 4;

/** The answer blob with a larger limit announced, as a peer that accepts bigger messages would send it. */
juce::String announcingOneMebibyte (const juce::String& blob)
{
    const auto decoded = engine::decodeSignalBlob (blob);
    const auto sdp = decoded.sdp.replace ("a=max-message-size:65536", "a=max-message-size:1048576").toStdString();
    return engine::encodeSignalBlob (decoded.type.toStdString(), sdp.data(), sdp.size());
}

TEST (RtcLink, PairsByPastedLinksAndCarriesEveryMessageSizeBothWays)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());
    auto a = lab.peer ("a");
    auto b = lab.peer ("b");

    // Offer first, then messages that must wait for the channel, then the answer.
    a->writeLine ("offer");
    const auto offer = a->waitForLine ("link ", waitMs);
    ASSERT_TRUE (offer.isNotEmpty());
    sendFrom (*a, "1");
    sendFrom (*a, "65537");
    sendFrom (*a, "300 1 zero");

    const auto sdp = sdpOfLink (offer);
    EXPECT_TRUE (sdp.contains ("a=max-message-size:65536"));
    EXPECT_FALSE (candidateLines (sdp).isEmpty()); // one description that carries its candidates

    b->writeLine ("answer " + offer.fromFirstOccurrenceOf ("link ", false, false));
    const auto answer = b->waitForLine ("link ", waitMs);
    ASSERT_TRUE (answer.isNotEmpty());
    a->writeLine ("accept " + announcingOneMebibyte (answer.fromFirstOccurrenceOf ("link ", false, false)));
    ASSERT_EQ (a->waitForLine ("accepted ", waitMs), "accepted 1");

    // The queue went out, in order, before onChannelOpen ran.
    const auto opened = fieldsOf (a->waitForLine ("open", waitMs));
    EXPECT_EQ (opened.at ("bytesSent"), "65838");
    EXPECT_EQ (opened.at ("pendingBytes"), "0");
    ASSERT_TRUE (b->waitForLine ("open", waitMs).isNotEmpty());
    EXPECT_EQ (waitForMessages (*b, 3), hashesOf (*a, "sent "));

    for (const auto* size : { "1", "65536", "65537", "262144" })
    {
        sendFrom (*a, size);
        sendFrom (*b, size);
    }
    EXPECT_EQ (waitForMessages (*b, 7), hashesOf (*a, "sent "));
    EXPECT_EQ (waitForMessages (*a, 4), hashesOf (*b, "sent "));

    // 262145 bytes: b announced more, so a sends it, and b drops and counts it. Neither a's announcement
    // nor the 262144 bytes both ends join reach it, so b's own 262145 never leaves b (refused and counted).
    // Both links go on working.
    for (auto* peer : { a.get(), b.get() })
    {
        sendFrom (*peer, "262145");
        sendFrom (*peer, "10");
    }
    const auto fromA = waitForMessages (*b, 8);
    const auto fromB = waitForMessages (*a, 5);
    EXPECT_EQ (fromA.size(), 8);
    EXPECT_EQ (fromB.size(), 5);
    EXPECT_TRUE (fromA[7].startsWith ("size=10 "));
    EXPECT_TRUE (fromB[4].startsWith ("size=10 "));

    const auto statsA = statsOf (*a);
    const auto statsB = statsOf (*b);
    EXPECT_EQ (statsB.at ("oversize"), "1");
    EXPECT_EQ (statsA.at ("oversize"), "0");
    const auto sentByB = 1 + 65536 + 65537 + 262144 + 10;
    EXPECT_EQ (statsB.at ("bytesSent"), juce::String (sentByB)); // the refused message is not counted as sent
    EXPECT_EQ (statsB.at ("refused"), "1");
    EXPECT_EQ (statsA.at ("refused"), "0");
    EXPECT_EQ (statsA.at ("bytesReceived"), juce::String (sentByB));
    EXPECT_EQ (statsA.at ("failed"), "0");

    RtcLab::quitCleanly (*a);
    RtcLab::quitCleanly (*b);
}

TEST (RtcLink, AReplyPastedBackLongAfterItWasMadeStillConnects)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());
    auto a = lab.peer ("a");
    auto b = lab.peer ("b");

    // A person sends the reply back through a chat: the joiner waits with its checks done and nobody answering
    // them, well past the few seconds its ICE agent would otherwise give up after.
    constexpr int personMs = 12000;
    const auto links = RtcLab::exchangeLinks (*a, *b,
                                              [&] (const juce::String& reply)
                                              {
                                                  b->collect (personMs);
                                                  return reply;
                                              });
    ASSERT_TRUE (links.answer.isNotEmpty());
    EXPECT_FALSE (b->seenLines().contains ("failed")) << b->seenLines().joinIntoString ("\n");
    ASSERT_TRUE (RtcLab::bothOpen (*a, *b)) << b->seenLines().joinIntoString ("\n");
    sendFrom (*a, "5");
    EXPECT_EQ (waitForMessages (*b, 1).size(), 1);

    RtcLab::quitCleanly (*a);
    RtcLab::quitCleanly (*b);
}

TEST (RtcLink, ASecondChannelFromThePeerIsClosedAndCountedWhileTheFirstKeepsWorking)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());
    auto peer = lab.peer ("a", { "--adapter" }); // a peer that opens channels at will
    auto b = lab.peer ("b");
    ASSERT_TRUE (RtcLab::exchangeLinks (*peer, *b).answer.isNotEmpty());
    ASSERT_TRUE (RtcLab::bothOpen (*peer, *b));

    peer->writeLine ("channel second");
    ASSERT_TRUE (peer->waitForLine ("channel-created", waitMs).isNotEmpty());

    auto extra = statsOf (*b);
    for (int attempt = 0; attempt < 100 && extra.at ("extraChannels") != "1"; ++attempt)
    {
        peer->collect (50);
        extra = statsOf (*b);
    }
    EXPECT_EQ (extra.at ("extraChannels"), "1");

    sendFrom (*b, "70000");
    EXPECT_EQ (waitForMessages (*peer, 1), hashesOf (*b, "sent "));
    EXPECT_EQ (statsOf (*b).at ("open"), "1");
}

TEST (RtcLink, TheWriterThreadPumpsOnBufferedAmountLow)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());
    auto a = lab.peer ("a");
    auto b = lab.peer ("b");
    ASSERT_TRUE (RtcLab::exchangeLinks (*a, *b).answer.isNotEmpty());
    ASSERT_TRUE (RtcLab::bothOpen (*a, *b));

    // 300 x 64 KiB is far more than the 1 MiB the pump keeps buffered: the rest goes out from onWritable.
    a->writeLine ("pump 300 65536");
    const auto pumped = fieldsOf (a->waitForLine ("pumped ", 60000));
    ASSERT_FALSE (pumped.empty());
    EXPECT_GE (pumped.at ("writable").getIntValue(), 2);

    EXPECT_EQ (waitForMessages (*b, 300).size(), 300);
    EXPECT_EQ (statsOf (*b).at ("bytesReceived"), juce::String (300 * 65536));
}

TEST (RtcLink, APeerKilledWithSigkillIsReportedFailedOnce)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());
    auto a = lab.peer ("a");
    auto b = lab.peer ("b");
    ASSERT_TRUE (RtcLab::exchangeLinks (*a, *b).answer.isNotEmpty());
    ASSERT_TRUE (RtcLab::bothOpen (*a, *b));
    sendFrom (*b, "5");
    ASSERT_EQ (waitForMessages (*a, 1).size(), 1);

    const auto killedAt = juce::Time::getMillisecondCounter();
    b->signal (SIGKILL);
    ASSERT_TRUE (a->waitForLine ("failed", 60000).isNotEmpty());
    const auto detectedMs = (int) (juce::Time::getMillisecondCounter() - killedAt);
    EXPECT_LT (detectedMs, 35000); // heartbeat silence limit 30000 ms plus one tick
    EXPECT_TRUE (a->waitForLine ("closed", waitMs).isNotEmpty());

    // Failed, then Closed: one report only.
    const auto stats = statsOf (*a);
    EXPECT_EQ (stats.at ("failed"), "1");
    EXPECT_EQ (stats.at ("open"), "0");
    EXPECT_EQ (lab.waitForLog ("a", "PAIR: webrtc peer silent for 30000 ms - treating the connection as failed"), 1);

    a->writeLine ("close");
    EXPECT_TRUE (a->waitForLine ("closed-local", waitMs).isNotEmpty());
}

/** Relay credentials as a pairing step gets them: from the stand-in cloud's /v1/turn over HTTPS, through the
    cache and its own transport. */
engine::IceConfig fetchRelayIce (const CloudStandIn& standIn)
{
    engine::RelayCredentialCache::Hooks hooks;
    const auto origin = standIn.apiOrigin();
    hooks.cloudOrigin = [origin] { return origin; };
    hooks.bearerCredential = [] { return juce::String ("account-token"); };
    hooks.postToMessageThread = [] (std::function<void()> f) { f(); };
    hooks.callAfterDelay = [] (int, std::function<void()>) {}; // the fetch answers well within the park
    std::promise<engine::IceConfig> got;
    auto future = got.get_future();
    {
        engine::RelayCredentialCache cache (hooks);
        cache.withTransportIce ([&] (const engine::IceConfig& ice) { got.set_value (ice); }, [] {});
        if (future.wait_for (std::chrono::seconds (15)) != std::future_status::ready)
            return {};
    }
    return future.get();
}

/** How a pairing ended: both channels open, a connection failed, or neither within the lab's bound. */
enum class PairingOutcome
{
    open,
    failed,
    hung
};

PairingOutcome pairingOutcome (LabProcess& a, LabProcess& b)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) waitMs;
    for (;;)
    {
        if (a.saidSince (0, "failed") || b.saidSince (0, "failed"))
            return PairingOutcome::failed;
        if (a.saidSince (0, "open") && b.saidSince (0, "open"))
            return PairingOutcome::open;
        if (juce::Time::getMillisecondCounter() >= deadline)
            return PairingOutcome::hung;
        a.collect (20);
        b.collect (20);
    }
}

TEST (RtcRelay, RelayOnlyPairingConnectsThroughTheRelayWithCredentialsFromTheCloud)
{
    TAVORINE_HTTPS_TEST();
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());
    ASSERT_TRUE (lab.startRelay());

    TempDir cloudData ("tavorine-cloud");
    CloudStandIn standIn (TrustedHttps::material().trusted, cloudData.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    standIn.turnReply (
        "{\"iceServers\":[{\"urls\":[\"turn:10.77.0.3:3478?transport=udp\",\"stun:10.77.0.3:3478\"],"
        "\"username\":\"test\",\"credential\":\"secret\"},"
        "{\"urls\":\"turn:10.77.0.3:3478?transport=tcp\",\"username\":\"test\",\"credential\":\"secret\"}]}");
    auto ice = fetchRelayIce (standIn);
    ASSERT_EQ (ice.turnServers.size(), 2u);
    EXPECT_EQ (standIn.requests().at (0).header ("Authorization"), "Bearer account-token");

    // Over UDP, and over TCP: the relay keeps the transport the reply named.
    for (const auto transport : { engine::IceConfig::TurnTransport::udp, engine::IceConfig::TurnTransport::tcp })
    {
        SCOPED_TRACE (transport == engine::IceConfig::TurnTransport::udp ? "udp" : "tcp");
        engine::IceConfig one;
        for (const auto& server : ice.turnServers)
            if (server.transport == transport)
                one.turnServers.push_back (server);
        ASSERT_EQ (one.turnServers.size(), 1u);

        auto arguments = RtcLab::turnArguments (one);
        arguments.add ("--relay-only");
        // On a starved machine the connectivity checks through the relay can run out before they pass, and the
        // connection fails; such an attempt shows nothing of the relayed path, and fresh peers pair again.
        std::unique_ptr<LabProcess> a, b;
        auto outcome = PairingOutcome::failed;
        for (int attempt = 0; attempt < relayAttempts && outcome == PairingOutcome::failed; ++attempt)
        {
            SCOPED_TRACE ("attempt " + std::to_string (attempt));
            a = lab.peer ("a", arguments);
            b = lab.peer ("b", arguments);
            const auto links = RtcLab::exchangeLinks (*a, *b);
            ASSERT_TRUE (links.answer.isNotEmpty());

            for (const auto& link : { links.offer, links.answer })
            {
                const auto candidates = candidateLines (sdpOfLink (link));
                ASSERT_FALSE (candidates.isEmpty());
                for (const auto& candidate : candidates)
                    EXPECT_TRUE (candidate.contains (" typ relay ")) << candidate;
            }
            outcome = pairingOutcome (*a, *b);
            if (outcome == PairingOutcome::failed)
            {
                RtcLab::quitCleanly (*a);
                RtcLab::quitCleanly (*b);
            }
        }
        ASSERT_EQ (outcome, PairingOutcome::open) << a->seenLines().joinIntoString ("\n") << "\n--\n"
                                                   << b->seenLines().joinIntoString ("\n");
        sendFrom (*a, "262144");
        EXPECT_EQ (waitForMessages (*b, 1), hashesOf (*a, "sent "));
        a->writeLine ("path");
        EXPECT_EQ (a->waitForLine ("path ", waitMs), "path 4"); // relayed
        RtcLab::quitCleanly (*a);
        RtcLab::quitCleanly (*b);
    }
}

/** When the peer's first relay candidate arrived, in ms from its transport's creation; -1 when none came
    within the bound. */
int relayCandidateMs (LabProcess& peer)
{
    const juce::String prefix ("relay-candidate ms=");
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) waitMs;
    for (;;)
    {
        for (const auto& line : peer.seenLines())
            if (line.startsWith (prefix))
                return line.substring (prefix.length()).getIntValue();
        if (juce::Time::getMillisecondCounter() >= deadline)
            return -1;
        peer.collect (50);
    }
}

TEST (RtcRelay, RelayFirstPublishesEarlyWithOnlyTheRelayCandidates)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());
    ASSERT_TRUE (lab.startRelay());

    // A STUN server that never answers (an unused address of the lab) keeps gathering busy for seconds, so
    // only the budget's early publication can ship the offer quickly.
    engine::IceConfig ice;
    ice.turnServers.push_back ({ "10.77.0.3:3478", "test", "secret" });
    auto arguments = RtcLab::turnArguments (ice);
    arguments.addArray ({ "--relay-first", "--stun", "stun:10.77.0.99:3478" });
    // Publishing early needs the relay's answer inside the budget's poll window. On a starved machine it can
    // come later; such an attempt shows nothing either way, and the offer is made again by a fresh peer.
    const juce::String earlyLine ("PAIR: slot 1 publishing early - the relay candidate is in hand");
    std::unique_ptr<LabProcess> a;
    juce::String offer;
    bool relayInWindow = false;
    for (int attempt = 0; attempt < relayAttempts && ! relayInWindow; ++attempt)
    {
        SCOPED_TRACE ("attempt " + std::to_string (attempt));
        if (a != nullptr)
            RtcLab::quitCleanly (*a);
        const int earlyBefore = lab.waitForLog ("a", earlyLine, 0);
        a = lab.peer ("a", arguments);
        a->writeLine ("offer budget");
        offer = a->waitForLine ("link ", waitMs);
        ASSERT_TRUE (offer.isNotEmpty());
        const int relayMs = relayCandidateMs (*a);
        relayInWindow = relayMs >= 0 && relayMs < engine::GatherBudget::pollForMs - engine::GatherBudget::pollEveryMs;
        if (relayInWindow)
        {
            EXPECT_TRUE (waitUntil ([&] { return lab.waitForLog ("a", earlyLine, 0) > earlyBefore; }, waitMs))
                << "the relay candidate came after " << relayMs << " ms";
        }
    }
    if (! relayInWindow)
        GTEST_SKIP() << "the relay never answered inside the gather budget's poll window: the machine is too busy";

    const auto candidates = candidateLines (sdpOfLink (offer));
    ASSERT_FALSE (candidates.isEmpty());
    for (const auto& candidate : candidates)
        EXPECT_TRUE (candidate.contains (" typ relay ")) << candidate;

    auto b = lab.peer ("b");
    // The early offer is enough to connect.
    b->writeLine ("answer " + offer.fromFirstOccurrenceOf ("link ", false, false));
    const auto answer = b->waitForLine ("link ", waitMs);
    ASSERT_TRUE (answer.isNotEmpty());
    a->writeLine ("accept " + answer.fromFirstOccurrenceOf ("link ", false, false));
    ASSERT_TRUE (RtcLab::bothOpen (*a, *b));
    sendFrom (*b, "100");
    EXPECT_EQ (waitForMessages (*a, 1), hashesOf (*b, "sent "));
}

TEST (RtcLifetime, CreateAndDestroyLeavesThreadsDescriptorsAndGStreamerObjectsAsTheyWere)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());

    // Twenty rounds of one connected pair, then three rounds of five pairs open at once, in one process: one
    // baseline before and one count after, so that the DTLS timer's last minute (below) is waited out once. A leak
    // of any round shows in the count; more rounds only lengthen the tracer's listing of every object made since
    // its checkpoint, the bulk of this test's time.
    juce::StringPairArray tracing;
    tracing.set ("GST_TRACERS", "leaks");
    auto cycles = lab.lab().start ("a", { TAVORINE_RTCPEER_EXE, "--cycles", "20", "1", "--cycles", "3", "5" }, tracing);
    const auto baseline = fieldsOf (cycles->waitForLine ("baseline ", waitMs));
    // A bound for a peer that hung, inside CTest's 900 s: beside two labs on two loaded cores the rounds, the
    // threads' and the DTLS timer's waits took 460-550 s, about three times their quiet time.
    const auto after = fieldsOf (cycles->waitForLine ("after ", 780000));
    ASSERT_FALSE (baseline.empty()) << cycles->seenLines().joinIntoString ("\n");
    ASSERT_FALSE (after.empty()) << cycles->seenLines().joinIntoString ("\n");
    EXPECT_EQ (cycles->waitForExit (waitMs), 0) << cycles->seenLines().joinIntoString ("\n");

    EXPECT_LE (after.at ("threads").getIntValue(), baseline.at ("threads").getIntValue());
    EXPECT_EQ (after.at ("fds"), baseline.at ("fds"));
    EXPECT_EQ (after.at ("live"), "0");

    // A DTLS connection lives on until its pending retransmission timer fires (up to a minute), then goes as
    // well; nothing else of GStreamer may outlive its connection. Under load, twice, one buffer with its memory
    // was still alive at the count with no connection left: one object of a kind is let pass, since anything a
    // round leaks shows at least 20 times.
    for (const auto& entry : juce::StringArray::fromTokens (after.at ("gstLeakedTypes"), ",", ""))
        EXPECT_TRUE (entry == "none" || entry.startsWith ("GstDtlsConnection:") || entry == "GstBuffer:1" ||
                     entry == "GstMemory:1")
            << entry;
}

} // namespace
} // namespace kestrove::rewrite::testing
