// Sessions over wide-area paths, one test per path: two whole instances (tools/sessionpeer) in network namespaces,
// paired by pasted link, whose every packet crosses the path line on the lab's router (PathLine): 100 ms round trip
// with 10 ms of jitter and 1 % loss; 250 ms with 2 % loss; the direct path blocked, so that both reach each other
// through coturn only, with relay credentials from the stand-in cloud over HTTPS, at 100 ms; 100 ms with the link
// gone for 10 s in the middle of the take; and one gone for good (a minute) after a take.
//
// A plays a 32-beat take at 120 bpm in one-beat chunks; every one of its chunks must reach B, and B's render of A's
// lane alone must then be A's source on B's beat grid at lag 0: exactly with FLAC outside the joins' crossfades, and
// within what the codec loses with Opus. A chunk played twice or in the wrong place would leave a residue. The
// times are the benchmark's (bench/session_latency.cpp); these tests check what arrives, and how the session
// rides an outage out or ends.

#include "support/CloudStandIn.h"
#include "support/PathLine.h"
#include "support/SessionLab.h"
#include "support/TrustedHttps.h"
#include "support/TurnRelay.h"
#include "support/WaitUntil.h"

#include "connectivity/TakeAudio.h"
#include "engine/playback/PlaybackMixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr double rate = 48000.0;
constexpr double pathBpm = 120.0;
constexpr int takeBeats = 32;
// The source runs a beat past the take, so the last block before the stop still reads the source.
constexpr int sourceBeats = takeBeats + 1;
constexpr float sourceLevel = 0.25f;
constexpr unsigned noiseSeed = 4321;
constexpr double chirpLowHz = 100.0;
constexpr double chirpHighHz = 8000.0;
// The chunk codec's measured Opus round-trip bound for a sweep at 192 kbit/s.
constexpr double opusToneSnrDb = 32.0;
constexpr const char* pathBearer = "tok-session-paths";
constexpr int settleMs = labWaitMs; // a bound, not an expectation
constexpr int outageMs = 10000;
/** The outage starts this far into the take. */
constexpr int outageFromBeat = 6;

double samplesPerBeat()
{
    return rate * 60.0 / pathBpm;
}

/** An exponential sweep over every beat, starting again on each beat (what Opus keeps of a waveform). */
juce::AudioBuffer<float> chirpSource()
{
    const int frames = (int) (sourceBeats * samplesPerBeat());
    const double period = 60.0 / pathBpm;
    const double k = std::log (chirpHighHz / chirpLowHz);
    juce::AudioBuffer<float> source (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        const double t = std::fmod (i / rate, period);
        const double value = sourceLevel * std::sin (juce::MathConstants<double>::twoPi * chirpLowHz * period / k *
                                                     (std::exp (t / period * k) - 1.0));
        for (int ch = 0; ch < 2; ++ch)
            source.setSample (ch, i, take_audio::on24BitGrid (value));
    }
    return source;
}

juce::AudioBuffer<float> noiseSource()
{
    return take_audio::noise ((int) (sourceBeats * samplesPerBeat()), noiseSeed, sourceLevel);
}

struct Path
{
    /** End to end, A to B and back. */
    int roundTripMs = 100;
    int jitterMs = 0;
    double lossPercent = 0.0;
    bool relayOnly = false;
    const char* codec = "flac";
};

/** The lab of one path: namespaces a, b, the router r (and the relay's t), the line, and for a relayed path coturn
    and a stand-in cloud per driver. */
struct PathSession
{
    explicit PathSession (const Path& p)
        : path (p), lab (TAVORINE_SESSIONPEER_EXE,
                         p.relayOnly ? juce::StringArray { "a", "b", "r", "t" } : juce::StringArray { "a", "b", "r" })
    {
    }

    /** Brings the path (and the relay) up; fails the test when a piece does not come up. */
    bool start()
    {
        EXPECT_TRUE (lab.ready());
        if (! lab.ready())
            return false;
        PathLine::Shape shape;
        // A relayed packet crosses the router twice: client to relay, relay to client.
        shape.oneWayMs = path.relayOnly ? path.roundTripMs / 4 : path.roundTripMs / 2;
        shape.jitterMs = path.jitterMs;
        shape.lossPercent = path.lossPercent;
        juce::StringArray routed { "a", "b" };
        if (path.relayOnly)
        {
            routed.add ("t");
            shape.blocked.add ("a,b");
        }
        line = std::make_unique<PathLine> (lab.network(), "r", routed, shape);
        EXPECT_TRUE (line->ready()) << "the path line did not start";
        if (! line->ready() || ! path.relayOnly)
            return line->ready();

        relay = std::make_unique<TurnRelay> (lab.network(), "t", folder / "relay");
        EXPECT_TRUE (relay->ready()) << "coturn did not come up";
        if (! relay->ready())
            return false;
        for (const auto* host : { "a", "b" })
        {
            auto& cloud = clouds[host];
            cloud = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted,
                                                    folder / (juce::String ("cloud-") + host), lab.network(), host);
            EXPECT_TRUE (cloud->ready()) << cloud->startupOutput();
            if (! cloud->ready())
                return false;
            cloud->account (pathBearer);
            cloud->turnReply ("{\"iceServers\":[{\"urls\":\"turn:" + relay->address() + ":" +
                              juce::String (TurnRelay::port) + "?transport=udp\",\"username\":\"" + TurnRelay::user +
                              "\",\"credential\":\"" + TurnRelay::password + "\"}]}");
            environments[host].set ("TAVORINE_CLOUD_API_BASE", cloud->apiOrigin());
            environments[host].set ("TAVORINE_ACCOUNT_BEARER", pathBearer);
        }
        return true;
    }

    /** Starts both drivers (A plays the source file), pairs them and waits until both are connected. */
    bool pair (const juce::File& source)
    {
        auto arguments = [&] (const juce::StringArray& extra)
        {
            juce::StringArray list { "--rate",        juce::String (rate),
                                     "--bpm",         juce::String (pathBpm),
                                     "--chunk-beats", "1",
                                     "--codec",       path.codec,
                                     "--stop",        "0" };
            list.addArray (extra);
            return list;
        };
        auto& a = lab.start ("a", arguments ({ "--input", source.getFullPathName() }), environments["a"]);
        auto& b = lab.start ("b", arguments ({ "--output", lab.fileOf ("b", "render.wav").getFullPathName() }),
                             environments["b"]);
        if (! lab.started ("a") || ! lab.started ("b") || ! SessionLab::pair (a, b))
        {
            ADD_FAILURE() << "the drivers did not pair; a's log ends:\n"
                          << lab.logTailOf ("a") << "\nb's log ends:\n"
                          << lab.logTailOf ("b");
            return false;
        }
        for (auto* driver : { &a, &b })
            if (! SessionLab::waitForState (
                    *driver, [] (auto& s) { return s["connected"] == "1" && s["gate"] == "1"; },
                    SessionLab::lineWaitMs))
            {
                ADD_FAILURE() << "a driver did not connect:\n" << outputTail (*driver);
                return false;
            }
        return true;
    }

    const Path path;
    TempDir folder { "tavorine-session-paths" };
    SessionLab lab;
    std::unique_ptr<PathLine> line;
    std::unique_ptr<TurnRelay> relay;
    std::map<juce::String, std::unique_ptr<CloudStandIn>> clouds;
    std::map<juce::String, juce::StringPairArray> environments;
};

/** The lane's window (at most 12 s of it, which the mixer bakes ahead as the render plays on) starts at beat 0 and
    reaches as far as it can. */
bool windowIsReadyFromBeatZero (std::map<juce::String, juce::String>& state)
{
    constexpr double windowBeats = 12.0 * pathBpm / 60.0;
    const auto window = state["window1"];
    return window.upToFirstOccurrenceOf ("..", false, false).getDoubleValue() <= 0.0 &&
           window.fromFirstOccurrenceOf ("..", false, false).getDoubleValue() >=
               std::min<double> (takeBeats, windowBeats);
}

/** Both play the take (duringTake runs while they do), every chunk of A's reaches B, and B renders A's lane
    alone from beat 0; B's render, or an empty buffer when a step failed (the test has failed then). */
juce::AudioBuffer<float> playTakeAndRender (PathSession& session, const std::function<void()>& duringTake = {})
{
    auto& a = session.lab["a"];
    auto& b = session.lab["b"];
    for (auto* driver : { &a, &b })
        driver->writeLine ("play 0 " + juce::String (takeBeats));
    if (duringTake)
        duringTake();
    const auto taken = SessionLab::takeOf (a, takeBeats);
    EXPECT_GE (taken, takeBeats);
    if (! SessionLab::waitForState (
            b, [&] (auto& s) { return s["chunks1"].getIntValue() == taken; }, settleMs))
    {
        ADD_FAILURE() << "B's lane does not hold A's " << taken << " chunks:\n" << session.lab.logOf ("b");
        return {};
    }

    for (const auto* command : { "gate close", "mute on", "dry 0", "locate 0" })
        b.writeLine (command);
    EXPECT_TRUE (SessionLab::waitForState (b, windowIsReadyFromBeatZero, settleMs));
    b.writeLine ("render 0 " + juce::String (takeBeats));
    EXPECT_TRUE (SessionLab::waitForState (
        b, [] (auto& s) { return s["playing"] == "0" && s["beat"].getDoubleValue() >= takeBeats; }, settleMs));
    // Still the one take: nothing came twice while it was rendered.
    EXPECT_EQ (SessionLab::state (b)["chunks1"].getIntValue(), taken);
    for (auto* driver : { &a, &b })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (SessionLab::lineWaitMs), 0) << outputTail (*driver);
    }
    const auto render = take_audio::readWav (session.lab.fileOf ("b", "render.wav"), rate);
    EXPECT_GE (render.getNumSamples(), (int) (takeBeats * samplesPerBeat()));
    return render;
}

/** Beats 1..31 of the render against the source at the lane gain, delayed by lag (the take's first and last chunk
    fade in and out). */
take_audio::Residual residualOf (const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& source,
                                 int lag)
{
    const auto xf = (int) std::lround (engine::PlaybackMixer::defaultCrossfadeMs * rate / 1000.0);
    return take_audio::residualOf (render, source, (int) samplesPerBeat(), (int) ((takeBeats - 1) * samplesPerBeat()),
                                   lag, engine::PlaybackMixer::defaultGain, samplesPerBeat(), xf);
}

/** FLAC: the render is the source at the lane gain, sample for sample, outside the joins; in a join the two faded
    copies of the same audio add up to it within float rounding. */
void expectExactFlac (const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& source)
{
    if (render.getNumSamples() == 0)
        return;
    const auto r = residualOf (render, source, 0);
    std::cout << "[ measured ] FLAC at lag 0: worst " << r.worstOutsideJoins << " (joins " << r.worstInJoins << ")\n";
    EXPECT_EQ (r.worstOutsideJoins, 0.0f);
    EXPECT_LT (r.worstInJoins, 1e-6f);
}

juce::File writeSource (const TempDir& folder, const juce::String& name, const juce::AudioBuffer<float>& source)
{
    const auto file = folder / name;
    EXPECT_TRUE (take_audio::writeWav24 (file, source, rate));
    return file;
}

TEST (SessionPaths, At100MsWithJitterAndLossEveryChunkLandsExactly)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    PathSession session ({ 100, 10, 1.0, false, "flac" });
    ASSERT_TRUE (session.start());
    const auto source = noiseSource();
    ASSERT_TRUE (session.pair (writeSource (session.folder, "noise.wav", source)));
    expectExactFlac (playTakeAndRender (session), source);
    // The line did lose and jitter packets on the way: the session got through that, not around it.
    EXPECT_GT (session.line->stats()["lost"].getIntValue(), 0);
}

TEST (SessionPaths, At250MsWithLossEveryOpusChunkLandsOnTheBeat)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    PathSession session ({ 250, 0, 2.0, false, "opus" });
    ASSERT_TRUE (session.start());
    const auto source = chirpSource();
    ASSERT_TRUE (session.pair (writeSource (session.folder, "chirp.wav", source)));
    const auto render = playTakeAndRender (session);
    ASSERT_GT (render.getNumSamples(), 0);
    const auto r = residualOf (render, source, take_audio::opusLag48);
    std::cout << "[ measured ] Opus at lag " << take_audio::opusLag48 << ": " << juce::String (r.snrDb, 1)
              << " dB SNR\n";
    EXPECT_GT (r.snrDb, opusToneSnrDb);
    // One sample early or late would leave far less of the sweep cancelled.
    EXPECT_GT (r.snrDb, residualOf (render, source, take_audio::opusLag48 - 1).snrDb);
    EXPECT_GT (r.snrDb, residualOf (render, source, take_audio::opusLag48 + 1).snrDb);
    EXPECT_GT (session.line->stats()["lost"].getIntValue(), 0);
}

TEST (SessionPaths, RelayOnlyAt100MsEveryChunkLandsExactly)
{
    TAVORINE_HTTPS_TEST();
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    PathSession session ({ 100, 0, 0.0, true, "flac" });
    ASSERT_TRUE (session.start());
    const auto source = noiseSource();
    ASSERT_TRUE (session.pair (writeSource (session.folder, "noise.wav", source)));
    // The path goes through coturn: at least one side's selected candidate is its relay allocation (the other's
    // may be its own address, reaching that allocation directly). A side counts itself connected a moment before it
    // asks the ICE agent for the route and logs it.
    const auto logs = [&] { return session.lab.logOf ("a") + session.lab.logOf ("b"); };
    EXPECT_TRUE (waitUntil ([&] { return logs().contains ("PAIR: peer connected on slot 1 via RELAY"); }, settleMs))
        << logs();
    expectExactFlac (playTakeAndRender (session), source);
    // Nothing went the direct way.
    EXPECT_GT (session.line->stats()["blocked"].getIntValue(), 0);
}

TEST (SessionPaths, ALinkGoneForTenSecondsMidTakeComesBackAndTheMissedChunksArrive)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    PathSession session ({ 100, 0, 0.0, false, "flac" });
    ASSERT_TRUE (session.start());
    const auto source = noiseSource();
    ASSERT_TRUE (session.pair (writeSource (session.folder, "noise.wav", source)));
    auto& a = session.lab["a"];
    auto& b = session.lab["b"];

    int chunksBefore = 0, capturedByThen = 0;
    const auto outage = [&]
    {
        ASSERT_TRUE (SessionLab::waitForState (
            a, [] (auto& s) { return s["beat"].getDoubleValue() >= outageFromBeat; }, settleMs));
        ASSERT_TRUE (session.line->down());
        const auto downAt = juce::Time::getMillisecondCounter();
        // B hears nothing from A for as long as the link is gone, yet the session stays up.
        int quietest = 0;
        ASSERT_TRUE (SessionLab::waitForState (
            b,
            [&] (auto& s)
            {
                EXPECT_EQ (s["connected"], "1") << "the session ended during a 10 s outage";
                quietest = std::max (quietest, s["quiet1"].getIntValue());
                chunksBefore = s["chunks1"].getIntValue();
                return juce::Time::getMillisecondCounter() - downAt >= (juce::uint32) outageMs;
            },
            settleMs));
        EXPECT_GE (quietest, outageMs / 2) << "B never found A unheard";
        capturedByThen = SessionLab::state (a)["chunksOwn"].getIntValue();
        ASSERT_TRUE (session.line->up());
    };
    const auto render = playTakeAndRender (session, outage);
    ASSERT_FALSE (HasFailure());

    // The link that was held up is the one that came back: no failure, no second pairing.
    for (const auto* host : { "a", "b" })
    {
        const auto log = session.lab.logOf (host);
        EXPECT_FALSE (log.contains ("PAIR: webrtc peer silent for")) << log;
        EXPECT_EQ (log.indexOf ("PAIR: peer connected on slot 1 via "),
                   log.lastIndexOf ("PAIR: peer connected on slot 1 via "));
    }
    // Chunks were missing when the link came back, and every one of them arrived.
    EXPECT_LT (chunksBefore, capturedByThen);
    expectExactFlac (render, source);
}

TEST (SessionPaths, ALinkGoneForAMinuteEndsTheSessionAndKeepsTheLaneWithItsTake)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    PathSession session ({ 100, 0, 0.0, false, "flac" });
    ASSERT_TRUE (session.start());
    ASSERT_TRUE (session.pair (writeSource (session.folder, "noise.wav", noiseSource())));
    auto& a = session.lab["a"];
    auto& b = session.lab["b"];
    constexpr int beats = 8;
    for (auto* driver : { &a, &b })
        driver->writeLine ("play 0 " + juce::String (beats));
    const auto taken = SessionLab::takeOf (a, beats);
    ASSERT_TRUE (SessionLab::waitForState (
        b, [&] (auto& s) { return s["chunks1"].getIntValue() == taken; }, settleMs));

    // Gone for good: each side gives the link up once its peer has been unheard for as long as ICE consent lasts,
    // and keeps the lane offline with the take.
    ASSERT_TRUE (session.line->down());
    const auto downAt = juce::Time::getMillisecondCounter();
    for (auto* driver : { &a, &b })
        EXPECT_TRUE (SessionLab::waitForState (
            *driver, [] (auto& s) { return s["connected"] == "0" && s["lanes"] == "1:offline"; }, settleMs))
            << outputTail (*driver);
    EXPECT_GE (juce::Time::getMillisecondCounter() - downAt, 30000u);
    EXPECT_EQ (SessionLab::state (b)["chunks1"].getIntValue(), taken);
    for (const auto* host : { "a", "b" })
        EXPECT_TRUE (session.lab.logOf (host).contains (
            "PAIR: webrtc peer silent for 30000 ms - treating the connection as failed"));

    // The minute ends; the path comes back to a session that is over: the lane stays offline with its take.
    ASSERT_TRUE (waitUntil ([&] { return juce::Time::getMillisecondCounter() - downAt >= 60000u; }, 120000));
    ASSERT_TRUE (session.line->up());
    b.collect (2000);
    auto state = SessionLab::state (b);
    EXPECT_EQ (state["connected"], "0");
    EXPECT_EQ (state["lanes"], "1:offline");
    EXPECT_EQ (state["chunks1"].getIntValue(), taken);
}
} // namespace
} // namespace kestrove::rewrite::testing
