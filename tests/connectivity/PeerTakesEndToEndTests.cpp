// Two musicians paired by pasted link, each a whole instance (tools/sessionpeer) in its own network namespace
// with no STUN server: at 120 bpm in one-beat chunks A plays seeded noise and B a chirp for 16 beats; then
// each renders its peer's lane alone (own lane muted, dry 0) from beat 0, and the render is the peer's source
// at the same beats: exactly with FLAC outside the joins' crossfades, at the same samples within the codec's error
// with Opus, and on the grid when the two run at different sample rates. Last, a whole DAW project in one driver: the
// Hub, a track contributing a chirp, an instrument track contributing notes and tracks receiving them, with a peer
// paired to the Hub.

#include "support/BrokerStandIn.h"
#include "support/SessionLab.h"

#include "connectivity/TakeAudio.h"

#include "engine/playback/PlaybackMixer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <random>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr double endBpm = 120.0;
constexpr int endBeats = 16;
// The sources run a beat past the take, so the last block before the stop still reads the source.
constexpr int sourceBeats = endBeats + 1;
constexpr float sourceLevel = 0.25f;
constexpr unsigned noiseSeed = 1234;
constexpr double chirpLowHz = 100.0;
constexpr double chirpHighHz = 8000.0;
constexpr int settleMs = labWaitMs; // a bound, not an expectation: two labs on loaded cores settle slowly
// The chunk codec's measured Opus round-trip bounds at 192 kbit/s: white noise keeps its band energies, not its
// waveform; a sweep is held to the bound of sines.
constexpr double opusNoiseSnrDb = 4.5;
constexpr double opusToneSnrDb = 32.0;
constexpr int correlationReach = 24;

double endSamplesPerBeat (double rate)
{
    return rate * 60.0 / endBpm;
}

/** A's source: seeded stereo noise, one generator per channel, on the 24-bit grid. */
juce::AudioBuffer<float> noiseSource (double rate)
{
    return take_audio::noise ((int) (sourceBeats * endSamplesPerBeat (rate)), noiseSeed, sourceLevel);
}

/** B's source at a time: an exponential sweep over every beat, starting again on each beat. */
double chirpAt (double seconds)
{
    const double period = 60.0 / endBpm;
    const double t = std::fmod (seconds, period);
    const double k = std::log (chirpHighHz / chirpLowHz);
    return sourceLevel *
           std::sin (juce::MathConstants<double>::twoPi * chirpLowHz * period / k * (std::exp (t / period * k) - 1.0));
}

juce::AudioBuffer<float> chirpSource (double rate)
{
    const int frames = (int) (sourceBeats * endSamplesPerBeat (rate));
    juce::AudioBuffer<float> source (2, frames);
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < 2; ++ch)
            source.setSample (ch, i, take_audio::on24BitGrid (chirpAt (i / rate)));
    return source;
}

struct DuoCase
{
    const char* codec;
    double rateA;
    double rateB;
    /** Paired through the stand-in broker by share code instead of by pasted link. */
    bool byShareCode = false;
};

/** What each side rendered of its peer's lane, from beat 0 (empty when the session did not get that far). */
struct Renders
{
    juce::AudioBuffer<float> aHearsB, bHearsA;
    juce::String logA, logB;
    std::map<juce::String, juce::String> stateA, stateB;
};

bool windowCoversTheTake (std::map<juce::String, juce::String>& state)
{
    const auto window = state["window1"];
    return window.upToFirstOccurrenceOf ("..", false, false).getDoubleValue() <= 0.0 &&
           window.fromFirstOccurrenceOf ("..", false, false).getDoubleValue() >= (double) endBeats;
}

/** Runs the session of the case; fails the test (and returns what it has) when a step does not happen. */
Renders playTogether (const DuoCase& c)
{
    Renders renders;
    SessionLab lab (TAVORINE_SESSIONPEER_EXE, { "a", "b" });
    EXPECT_TRUE (lab.ready());
    if (! lab.ready())
        return renders;
    const TempDir sources;
    EXPECT_TRUE (take_audio::writeWav24 (sources / "noise.wav", noiseSource (c.rateA), c.rateA));
    EXPECT_TRUE (take_audio::writeWav24 (sources / "chirp.wav", chirpSource (c.rateB), c.rateB));

    // By share code each driver reaches the broker stand-in of its own namespace; both share one state file.
    std::unique_ptr<BrokerStandIn> broker;
    std::map<juce::String, juce::StringPairArray> environments;
    if (c.byShareCode)
    {
        broker = std::make_unique<BrokerStandIn> (sources / "broker.sqlite");
        for (const auto* host : { "a", "b" })
        {
            const auto origin = broker->startIn (lab.network(), host);
            EXPECT_TRUE (origin.isNotEmpty()) << "no broker in " << host;
            environments[host].set ("TAVORINE_BROKER_BASE", origin);
        }
    }

    // Both transports stand at beat 0 until the session is made.
    auto arguments = [&] (double rate, const char* input, const char* output)
    {
        return juce::StringArray { "--rate",        juce::String (rate),
                                   "--bpm",         juce::String (endBpm),
                                   "--chunk-beats", "1",
                                   "--codec",       c.codec,
                                   "--stop",        "0",
                                   "--input",       (sources / input).getFullPathName(),
                                   "--output",      lab.fileOf (output, "render.wav").getFullPathName() };
    };
    auto& a = lab.start ("a", arguments (c.rateA, "noise.wav", "a"), environments["a"]);
    auto& b = lab.start ("b", arguments (c.rateB, "chirp.wav", "b"), environments["b"]);
    EXPECT_TRUE (lab.started ("a") && lab.started ("b"));
    const auto paired = [&] { return c.byShareCode ? SessionLab::pairByCode (a, b) : SessionLab::pair (a, b); };
    if (! lab.started ("a") || ! lab.started ("b") || ! paired())
    {
        ADD_FAILURE() << "the drivers did not pair";
        return renders;
    }
    for (auto* driver : { &a, &b })
        EXPECT_TRUE (SessionLab::waitForState (
            *driver, [] (auto& s) { return s["connected"] == "1" && s["gate"] == "1"; }, SessionLab::lineWaitMs));

    // The take: both play beats 0..16 and each lane fills with the other's chunks.
    for (auto* driver : { &a, &b })
        driver->writeLine ("play 0 " + juce::String (endBeats));
    const auto takenA = SessionLab::takeOf (a, endBeats);
    const auto takenB = SessionLab::takeOf (b, endBeats);
    EXPECT_GE (takenA, endBeats);
    EXPECT_GE (takenB, endBeats);
    EXPECT_TRUE (SessionLab::waitForState (
        b, [&] (auto& s) { return s["chunks1"].getIntValue() == takenA; }, settleMs))
        << lab.logOf ("b");
    EXPECT_TRUE (SessionLab::waitForState (
        a, [&] (auto& s) { return s["chunks1"].getIntValue() == takenB; }, settleMs))
        << lab.logOf ("a");

    // The render: the peer lane alone, from beat 0, once its window holds the whole take.
    for (auto* driver : { &a, &b })
    {
        for (const auto* command : { "gate close", "mute on", "dry 0", "locate 0" })
            driver->writeLine (command);
        EXPECT_TRUE (SessionLab::waitForState (*driver, windowCoversTheTake, settleMs));
    }
    for (auto* driver : { &a, &b })
        driver->writeLine ("render 0 " + juce::String (endBeats));
    for (auto* driver : { &a, &b })
        EXPECT_TRUE (SessionLab::waitForState (
            *driver, [] (auto& s) { return s["playing"] == "0" && s["beat"].getDoubleValue() >= endBeats; }, settleMs));

    renders.stateA = SessionLab::state (a);
    renders.stateB = SessionLab::state (b);
    for (auto* driver : { &a, &b })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (SessionLab::lineWaitMs), 0) << outputTail (*driver);
    }
    renders.aHearsB = take_audio::readWav (lab.fileOf ("a", "render.wav"), c.rateA);
    renders.bHearsA = take_audio::readWav (lab.fileOf ("b", "render.wav"), c.rateB);
    renders.logA = lab.logOf ("a");
    renders.logB = lab.logOf ("b");
    const auto framesOf = [] (double rate) { return (int) (endBeats * endSamplesPerBeat (rate)); };
    EXPECT_GE (renders.aHearsB.getNumSamples(), framesOf (c.rateA));
    EXPECT_GE (renders.bHearsA.getNumSamples(), framesOf (c.rateB));
    return renders;
}

/** Greeted both ways: each side labels its lane with the other's name and logged the link and, for Opus chunks
    (the lossless kind is not counted as CHUNK), the first one. */
void expectGreeted (const Renders& r, bool lossless)
{
    auto stateA = r.stateA, stateB = r.stateB;
    EXPECT_EQ (stateA["name1"], "b");
    EXPECT_EQ (stateB["name1"], "a");
    for (const auto* log : { &r.logA, &r.logB })
    {
        EXPECT_TRUE (log->contains ("PAIR: peer connected on slot 1 via "));
        EXPECT_EQ (log->contains ("first CHUNK received from slot 1"), ! lossless);
    }
}

/** Frames of beats 1..15 (the take's first and last chunk fade in and out); a sample more than needed at 44.1 kHz
    is harmless. */
std::pair<int, int> innerBeats (double rate)
{
    return { (int) endSamplesPerBeat (rate), (int) ((endBeats - 1) * endSamplesPerBeat (rate)) };
}

/** The render against the lane gain times the source delayed by `lag`; the joins are the crossfades the mixer
    lays over each chunk boundary (at most its crossfade length from the boundary on). */
take_audio::Residual residualOf (const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& source,
                                 double rate, int lag)
{
    const auto xf = (int) std::lround (engine::PlaybackMixer::defaultCrossfadeMs * rate / 1000.0);
    const auto [from, to] = innerBeats (rate);
    return take_audio::residualOf (render, source, from, to, lag, engine::PlaybackMixer::defaultGain,
                                   endSamplesPerBeat (rate), xf);
}

/** The lag (render behind reference) of the highest normalised correlation over beats 2..14. */
int correlationPeak (const juce::AudioBuffer<float>& render, const std::vector<double>& reference, double rate)
{
    const auto from = (int) (2 * endSamplesPerBeat (rate));
    const auto to = (int) ((endBeats - 2) * endSamplesPerBeat (rate));
    const float* out = render.getReadPointer (0);
    int best = 0;
    double bestScore = -2.0;
    for (int lag = -correlationReach; lag <= correlationReach; ++lag)
    {
        double dot = 0.0, rr = 0.0, oo = 0.0;
        for (int i = from; i < to; ++i)
        {
            const double x = reference[(std::size_t) i];
            const double y = out[i + lag];
            dot += x * y;
            rr += x * x;
            oo += y * y;
        }
        const double score = oo > 0.0 ? dot / std::sqrt (rr * oo) : 0.0;
        if (score > bestScore)
            bestScore = score, best = lag;
    }
    return best;
}

/** A's noise (48 kHz) as a 44.1 kHz reference: band-limited (Blackman-windowed sinc) interpolation. */
std::vector<double> resampled (const juce::AudioBuffer<float>& source, double fromRate, double toRate, int frames)
{
    constexpr int halfTaps = 32;
    const double ratio = fromRate / toRate;
    const double cutoff = std::min (1.0, toRate / fromRate);
    const float* x = source.getReadPointer (0);
    std::vector<double> out ((std::size_t) frames, 0.0);
    for (int n = 0; n < frames; ++n)
    {
        const double position = n * ratio;
        const auto centre = (int) std::floor (position);
        double sum = 0.0;
        for (int k = centre - halfTaps + 1; k <= centre + halfTaps; ++k)
        {
            if (k < 0 || k >= source.getNumSamples())
                continue;
            const double d = position - k;
            const double arg = juce::MathConstants<double>::pi * cutoff * d;
            const double sinc = std::abs (arg) < 1e-12 ? 1.0 : std::sin (arg) / arg;
            const double w = (d + halfTaps) / (2.0 * halfTaps);
            const double blackman = 0.42 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * w) +
                                    0.08 * std::cos (2.0 * juce::MathConstants<double>::twoPi * w);
            sum += x[k] * cutoff * sinc * blackman;
        }
        out[(std::size_t) n] = sum;
    }
    return out;
}

/** Both renders are the peer's source at the lane gain, exactly outside the joins (FLAC, one sample rate). */
void expectExactTakes (const Renders& r, const DuoCase& c)
{
    const auto b = residualOf (r.bHearsA, noiseSource (c.rateA), c.rateB, 0);
    const auto a = residualOf (r.aHearsB, chirpSource (c.rateB), c.rateA, 0);
    std::cout << "[ measured ] FLAC: B hears A's noise, worst " << b.worstOutsideJoins << " (joins " << b.worstInJoins
              << "); A hears B's chirp, worst " << a.worstOutsideJoins << " (joins " << a.worstInJoins << ")\n";
    for (const auto& residual : { a, b })
    {
        // Nothing is resampled and FLAC is exact: the lane is the source at the lane gain, sample for sample; in
        // a join the two faded copies of the same audio add up to it within float rounding.
        EXPECT_EQ (residual.worstOutsideJoins, 0.0f);
        EXPECT_LT (residual.worstInJoins, 1e-6f);
    }
}

TEST (PeerTakesEndToEnd, WithFlacEachHearsThePeersTakeExactlyOutsideTheJoins)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    const DuoCase c { "flac", 48000.0, 48000.0 };
    const auto r = playTogether (c);
    ASSERT_FALSE (HasFailure());
    expectGreeted (r, true);
    expectExactTakes (r, c);
}

TEST (PeerTakesEndToEnd, PairedByShareCodeEachHearsThePeersTakeExactly)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    const DuoCase c { "flac", 48000.0, 48000.0, true };
    const auto r = playTogether (c);
    ASSERT_FALSE (HasFailure());
    expectGreeted (r, true);
    EXPECT_TRUE (r.logA.contains ("PAIR: broker PARKED the invite - code minted"));
    EXPECT_TRUE (r.logB.contains ("PAIR: finishBrokerRedeem OK - redeemed the host's offer"));
    expectExactTakes (r, c);
}

TEST (PeerTakesEndToEnd, WithOpusEachHearsThePeersTakeOnTheSameSamples)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    const DuoCase c { "opus", 48000.0, 48000.0 };
    const auto r = playTogether (c);
    ASSERT_FALSE (HasFailure());
    expectGreeted (r, false);

    const auto b = residualOf (r.bHearsA, noiseSource (c.rateA), c.rateB, take_audio::opusLag48);
    const auto a = residualOf (r.aHearsB, chirpSource (c.rateB), c.rateA, take_audio::opusLag48);
    std::vector<double> chirp ((std::size_t) (endBeats * endSamplesPerBeat (c.rateA)));
    for (std::size_t i = 0; i < chirp.size(); ++i)
        chirp[i] = chirpAt ((double) i / c.rateA);
    const auto lag = correlationPeak (r.aHearsB, chirp, c.rateA);
    std::cout << "[ measured ] Opus: B hears A's noise at " << juce::String (b.snrDb, 1)
              << " dB SNR, A hears B's chirp at " << juce::String (a.snrDb, 1) << " dB, at lag " << lag << "\n";
    EXPECT_GT (b.snrDb, opusNoiseSnrDb);
    EXPECT_GT (a.snrDb, opusToneSnrDb);
    EXPECT_EQ (lag, take_audio::opusLag48);
    // One sample early or late would leave far less of a sweep cancelled.
    for (const int off : { -1, 1 })
        EXPECT_GT (a.snrDb, residualOf (r.aHearsB, chirpSource (c.rateB), c.rateA, take_audio::opusLag48 + off).snrDb)
            << off;
}

TEST (PeerTakesEndToEnd, At48And44kHzEachTakeLandsOnThePeersGrid)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    const DuoCase c { "flac", 48000.0, 44100.0 };
    const auto r = playTogether (c);
    ASSERT_FALSE (HasFailure());
    expectGreeted (r, true);

    // A (48 kHz) hears B's sweep, which B captured at 44.1 kHz; B (44.1 kHz) hears A's noise captured at 48 kHz.
    std::vector<double> chirp48 ((std::size_t) (endBeats * endSamplesPerBeat (c.rateA)));
    for (std::size_t i = 0; i < chirp48.size(); ++i)
        chirp48[i] = chirpAt ((double) i / c.rateA);
    const auto noise44 =
        resampled (noiseSource (c.rateA), c.rateA, c.rateB, (int) (endBeats * endSamplesPerBeat (c.rateB)));

    const auto aLag = correlationPeak (r.aHearsB, chirp48, c.rateA);
    const auto bLag = correlationPeak (r.bHearsA, noise44, c.rateB);
    std::cout << "[ measured ] 48/44.1 kHz: A hears B's chirp at lag " << aLag << ", B hears A's noise at lag " << bLag
              << "\n";
    EXPECT_LE (std::abs (aLag), 1);
    EXPECT_LE (std::abs (bLag), 1);
}

/** The answer line of one driver command (its fields). */
std::map<juce::String, juce::String> ask (LabProcess& driver, const juce::String& command, const juce::String& answer)
{
    driver.writeLine (command);
    return fieldsOf (driver.waitForLine (answer + " ", SessionLab::lineWaitMs));
}

/** Asks until the answer holds, for at most the bound. */
bool askUntil (LabProcess& driver, const juce::String& command, const juce::String& answer,
               const std::function<bool (std::map<juce::String, juce::String>&)>& holds, int timeoutMs)
{
    constexpr int lookMs = 200;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        auto fields = ask (driver, command, answer);
        if (holds (fields))
            return true;
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        driver.collect (lookMs);
    }
}

/** "beat:worst" for every beat of the render that differs from the source at the lane gain. */
juce::String worstByBeat (const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& source, double rate)
{
    juce::StringArray beatsOff;
    const auto spb = (int) endSamplesPerBeat (rate);
    for (int beat = 0; beat < endBeats; ++beat)
    {
        float worst = 0.0f;
        for (int i = beat * spb; i < (beat + 1) * spb && i < render.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (render.getSample (0, i) -
                                               engine::PlaybackMixer::defaultGain * source.getSample (0, i)));
        if (worst > 0.0f)
            beatsOff.add (juce::String (beat) + ":" + juce::String (worst, 6));
    }
    return beatsOff.joinIntoString (" ");
}

/** The "SLOT:ID:TYPE:..." rows of a hubstreams or directory answer. */
juce::StringArray rowsOf (std::map<juce::String, juce::String>& fields, const char* prefix)
{
    juce::StringArray rows;
    for (const auto& [key, value] : fields)
        if (key.startsWith (prefix) && key.substring (1).containsOnly ("0123456789"))
            rows.add (value);
    return rows;
}

/** The fixed note pattern of a "notes" input over the beats, as "TICK:STATUS:NOTE" words. */
juce::StringArray notePattern (int beatCount)
{
    juce::StringArray events;
    for (int beat = 0; beat < beatCount; ++beat)
    {
        const auto note = juce::String (60 + beat % 12);
        events.add (juce::String (beat * 960) + ":144:" + note);
        events.add (juce::String (beat * 960 + 480) + ":128:" + note);
    }
    return events;
}

/** The note-on and note-off lines of a driver's MIDI log as "TICK:STATUS:NOTE" words. */
juce::StringArray notesLogged (const juce::File& log)
{
    juce::StringArray events;
    for (const auto& line : juce::StringArray::fromLines (log.loadFileAsString()))
    {
        const auto fields = juce::StringArray::fromTokens (line, " ", "");
        if (fields.size() == 4 && (fields[1].getIntValue() & 0xe0) == 0x80)
            events.add (fields[0] + ":" + juce::String (fields[1].getIntValue() & 0xf0) + ":" + fields[2]);
    }
    return events;
}

TEST (PeerTakesEndToEnd, AProjectsTracksReachEachOtherAndThePeerThroughTheHub)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    constexpr double rate = 48000.0;
    SessionLab lab (TAVORINE_SESSIONPEER_EXE, { "a", "b" });
    ASSERT_TRUE (lab.ready());
    const TempDir sources;
    ASSERT_TRUE (take_audio::writeWav24 (sources / "chirp.wav", chirpSource (rate), rate));

    // A's project: 0 the Hub (first built), 1 a track playing the chirp, 2 an instrument track fed the note
    // pattern, 3 and 4 tracks that will receive. B is one instance that pairs with the Hub.
    const juce::StringArray common { "--bpm", juce::String (endBpm), "--chunk-beats", "1", "--codec", "flac", "--stop",
                                     "0" };
    auto aArguments = common;
    aArguments.addArray ({ "--tracks",
                           "silence,file:" + (sources / "chirp.wav").getFullPathName() + ",notes,silence,silence",
                           "--output", lab.fileOf ("a", "render.wav").getFullPathName() });
    auto& a = lab.start ("a", aArguments);
    auto& b = lab.start ("b", common);
    ASSERT_TRUE (lab.started ("a") && lab.started ("b"));
    EXPECT_EQ (lab.readyFields ("a")["instances"], "5");

    a.writeLine ("@0 gate solo");
    ASSERT_EQ (a.waitForLine ("gate=", SessionLab::lineWaitMs), "gate=open");
    a.writeLine ("@1 contribute on");
    ASSERT_EQ (a.waitForLine ("contribute=", SessionLab::lineWaitMs), "contribute=1");
    for (const auto* track : { "@3", "@4" })
    {
        a.writeLine (juce::String (track) + " role rcv");
        ASSERT_EQ (a.waitForLine ("role=", SessionLab::lineWaitMs), "role=2");
    }
    // The contributing tracks follow the Hub into its session and lease their stream ids.
    juce::String chirpId, notesId;
    for (auto [track, id] : { std::pair ("@1", &chirpId), std::pair ("@2", &notesId) })
    {
        ASSERT_TRUE (askUntil (
            a, juce::String (track) + " link", "link",
            [&] (auto& f) { return *id = f["send"], f["status"] == "5" && f["gate"] == "1"; }, SessionLab::lineWaitMs))
            << track;
    }
    ASSERT_TRUE (SessionLab::pair (a, b));

    // The take: every instance plays beats 0..16; the Hub holds both tracks as its streams.
    a.writeLine ("play 0 " + juce::String (endBeats));
    // A row is SLOT:ID:TYPE:CHUNKS:TICKS:CONTENT:NAME; the take covers the beats played, named by default.
    const auto coversTake = [] (const juce::StringArray& rows, const juce::String& id, int type)
    {
        for (const auto& row : rows)
        {
            const auto f = juce::StringArray::fromTokens (row, ":", "");
            if (f.size() == 7 && f[0] == "0" && f[1] == id && f[2] == juce::String (type) &&
                f[4].getIntValue() >= endBeats * 960 && f[5] == "1" && f[6] == "Stream_" + id)
                return true;
        }
        return false;
    };
    EXPECT_TRUE (askUntil (
        a, "@3 hubstreams", "hubstreams",
        [&] (auto& f)
        {
            const auto rows = rowsOf (f, "s");
            return coversTake (rows, chirpId, 0) && coversTake (rows, notesId, 1);
        },
        settleMs))
        << a.seenLines().joinIntoString ("\n").fromLastOccurrenceOf ("hubstreams", true, false);

    // The receiving tracks mirror the streams they were given and render them on the next pass from beat 0.
    a.writeLine ("@3 source 0 " + chirpId + " 0");
    a.writeLine ("@4 source 0 " + notesId + " 1");
    EXPECT_TRUE (askUntil (
        a, "@3 link", "link",
        [&] (auto& f) { return f["status"] == "5" && f["mirror"].getIntValue() >= endBeats && f["audio"] == "1"; },
        settleMs));
    EXPECT_TRUE (askUntil (
        a, "@4 link", "link", [&] (auto& f) { return f["status"] == "5" && f["midi"] == "1"; }, settleMs));
    a.writeLine ("locate 0");
    EXPECT_TRUE (askUntil (
        a, "@3 state", "state",
        [] (auto& s)
        {
            const auto window = s["receiveWindow"];
            return window.upToFirstOccurrenceOf ("..", false, false).getDoubleValue() <= 0.0 &&
                   window.fromFirstOccurrenceOf ("..", false, false).getDoubleValue() >= (double) endBeats;
        },
        settleMs));
    a.writeLine ("render 0 " + juce::String (endBeats));
    EXPECT_TRUE (SessionLab::waitForState (
        a, [] (auto& s) { return s["playing"] == "0" && s["beat"].getDoubleValue() >= endBeats; }, settleMs));
    for (const auto* track : { "@3", "@4" })
        EXPECT_TRUE (askUntil (
            a, juce::String (track) + " state", "state",
            [] (auto& s) { return s["playing"] == "0" && s["beat"].getDoubleValue() >= endBeats; }, settleMs))
            << track;

    // B names both streams from the Hub's directory, took its tempo map, authority and session settings, and holds
    // the instrument track's notes at the ticks they were played.
    auto directory = ask (b, "directory", "directory");
    const auto named = rowsOf (directory, "d");
    EXPECT_TRUE (named.contains ("1:" + chirpId + ":0:Stream_" + chirpId)) << named.joinIntoString (" ");
    EXPECT_TRUE (named.contains ("1:" + notesId + ":1:Stream_" + notesId)) << named.joinIntoString (" ");
    EXPECT_TRUE (askUntil (
        b, "session", "session",
        [] (auto& f)
        {
            return f["peerTempo1"].getIntValue() > 0 && f["tempoApplied"] == "1" && f["configApplied"] == "1" &&
                   f["lossless"] == "1";
        },
        settleMs))
        << lab.logOf ("b");
    const auto pattern = notePattern (endBeats);
    EXPECT_TRUE (askUntil (
        b, "midi 1 " + notesId, "midi", [&] (auto& f) { return f["events"] == pattern.joinIntoString (","); },
        settleMs))
        << b.seenLines().joinIntoString ("\n").fromLastOccurrenceOf ("midi ", true, false);

    // The Hub goes: its tracks find none on their next pass, and the receiving one keeps what it mirrored.
    a.writeLine ("@0 close");
    ASSERT_EQ (a.waitForLine ("closed=", SessionLab::lineWaitMs), "closed=0");
    for (const auto* track : { "@1", "@2", "@3" })
        EXPECT_EQ (ask (a, juce::String (track) + " pass", "link")["status"], "1") << track;
    EXPECT_EQ (ask (a, "@3 link", "link")["audio"], "1");

    for (auto* driver : { &a, &b })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (SessionLab::lineWaitMs), 0) << outputTail (*driver);
    }

    // The receiving tracks' renders: the chirp exactly outside the joins, and the notes at the pattern's ticks.
    const auto heard = take_audio::readWav (lab.fileOf ("a", "render-3.wav"), rate);
    ASSERT_GE (heard.getNumSamples(), (int) (endBeats * endSamplesPerBeat (rate)));
    const auto residual = residualOf (heard, chirpSource (rate), rate, 0);
    std::cout << "[ measured ] hub receive track: worst " << residual.worstOutsideJoins << " (joins "
              << residual.worstInJoins << ")\n";
    EXPECT_EQ (residual.worstOutsideJoins, 0.0f) << worstByBeat (heard, chirpSource (rate), rate);
    EXPECT_LT (residual.worstInJoins, 1e-6f);
    EXPECT_EQ (notesLogged (lab.fileOf ("a", "render-4.midi.txt")).joinIntoString (","), pattern.joinIntoString (","));
}

} // namespace
} // namespace kestrove::rewrite::testing
