// Where captured sound lands: noise bursts played at known beats go through the capture path (ring, resampler,
// encoder, chunks) and come back through a mixer; each burst must come out at the sample of its beat, whatever
// the codec, whether the lane is the musician's own or a peer's (chunks that crossed the wire, or a lossless
// take transcoded for a peer without lossless support), at 48 and 44.1 kHz, inside a chunk, across a chunk
// seam, at the loop start and, round the host loop, at the loop end and after the wrap. (AlignedRender straight on, the
// loop's last chunk has nothing after it on the timeline to give back the end its encoder held in its look-ahead,
// so the burst ending there is measured round the loop only.)

#include "capture/CaptureRig.h"
#include "playback/PlaybackTestSupport.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/wire/ChunkGossip.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>

namespace kestrove::rewrite::testing
{
namespace
{

constexpr double loopStartBeat = 8.0;
constexpr double loopEndBeat = 12.0;
constexpr int burstCount = 4;
constexpr int straightBursts = 3;
/** How far the search for a burst looks either side of where it belongs (host samples). */
constexpr int searchReach = 600;

enum class AlignedLane
{
    own,
    peer,           // the chunks as a peer stores them, after a chunk message each
    transcodedPeer, // a lossless take as a peer without lossless support gets it
};

struct AlignmentCase
{
    const char* name;
    double rate;
    double bpm;
    double chunkBeats;
    bool lossless;
    AlignedLane lane;
};

/** AlignmentBursts of 10 ms of noise: inside a chunk, across the seam at beat 5, right after the loop start and ending
    right at the loop end (the beat of each burst's first sample). */
struct AlignmentBursts
{
    AlignmentBursts (double rate, double bpm) : framesPerBeat (rate * 60.0 / bpm), length ((int) (0.01 * rate))
    {
        // Each burst its own noise, so that a search near one never takes a neighbour for it.
        std::mt19937 random (7);
        std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
        for (auto& shape : shapes)
        {
            shape.resize ((std::size_t) length);
            for (int i = 0; i < length; ++i)
            {
                const double hann = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * (i + 0.5) / length);
                shape[(std::size_t) i] = (float) hann * noise (random);
            }
        }
        beats = { 2.37, 5.0 - 0.005, loopStartBeat + 0.002, loopEndBeat - (length + 1) / framesPerBeat };
    }

    /** The source at a host frame given as beats from 0 (loop wraps already applied by the rig). */
    float at (double beat) const
    {
        for (std::size_t b = 0; b < beats.size (); ++b)
        {
            const auto i = (int) std::floor ((beat - beats[b]) * framesPerBeat + 1e-6);
            if (i >= 0 && i < length)
                return shapes[b][(std::size_t) i];
        }
        return 0.0f;
    }

    double framesPerBeat;
    int length;
    std::array<std::vector<float>, burstCount> shapes;
    std::array<double, burstCount> beats {};
};

struct BurstFound
{
    /** Output behind where the burst belongs, in host samples. */
    int lag = 0;
    /** The normalised correlation there: 1 for the burst itself, less for a burst the codec changed, and far less
        for one missing a part. */
    double match = 0.0;
};

/** The lag of the best normalised correlation with the burst. */
BurstFound burstLag (const std::vector<float>& out, double expectedAt, const AlignmentBursts& bursts, int burst)
{
    const auto at = (std::int64_t) std::llround (expectedAt);
    int best = 0;
    double bestScore = -2.0;
    for (int lag = -searchReach; lag <= searchReach; ++lag)
    {
        double dot = 0.0, oo = 0.0, ss = 0.0;
        for (int i = 0; i < bursts.length; ++i)
        {
            const auto index = at + lag + i;
            if (index < 0 || index >= (std::int64_t) out.size ())
                continue;
            const double o = out[(std::size_t) index];
            const double s = bursts.shapes[(std::size_t) burst][(std::size_t) i];
            dot += o * s;
            oo += o * o;
            ss += s * s;
        }
        const double score = oo > 0.0 ? dot / std::sqrt (oo * ss) : 0.0;
        if (score > bestScore)
            bestScore = score, best = lag;
    }
    return { best, bestScore };
}

/** The take's chunks as the lane under test holds them. */
std::vector<engine::Chunk> alignedLaneChunks (CaptureRig& rig, AlignedLane lane, engine::ChunkStore& peerStore)
{
    auto chunks = rig.audioChunks ();
    if (lane == AlignedLane::own)
        return chunks;

    std::vector<engine::Chunk> received;
    engine::ChunkStore spare;
    engine::ChunkGossip gossip (rig.store, spare, 1, nullptr);
    for (auto chunk : chunks)
    {
        if (lane == AlignedLane::transcodedPeer && chunk.lossless && !chunk.silenceMarker)
        {
            engine::Chunk opus;
            EXPECT_TRUE (gossip.transcodeLosslessToOpus (chunk, opus));
            chunk = opus;
        }
        const auto message = engine::encodeChunkMessage (chunk);
        engine::Chunk arrived;
        EXPECT_TRUE (engine::decodeChunkMessage (message.getData (), message.getSize (), arrived));
        arrived.key.peer = 1;
        received.push_back (arrived);
    }
    putAll (peerStore, received);
    return received;
}

struct AlignedRender
{
    std::vector<float> out;
    /** The beat each output sample played. */
    std::vector<double> beats;
};

/** Renders the lane from `fromBeat` for `beats` beats of transport (the host loop applied when looping). */
AlignedRender renderAlignedLane (engine::ChunkStore& store, std::uint32_t peer, const AlignmentCase& c, bool looping,
                                 double fromBeat, double beats)
{
    TransportRig transport;
    transport.set (c.bpm, fromBeat, true, looping, loopStartBeat, loopEndBeat);
    PlaybackMixer mixer (&store, &transport.status);
    EXPECT_TRUE (mixer.prepare (peer, 0, 0, c.rate));
    mixer.active = true;

    const int block = 512;
    const double framesPerBeat = c.rate * 60.0 / c.bpm;
    juce::AudioBuffer<float> out (2, block);
    AlignedRender played;
    double ppq = fromBeat;
    for (std::int64_t frame = 0; frame < (std::int64_t) (beats * framesPerBeat); frame += block)
    {
        transport.set (c.bpm, ppq, true, looping, loopStartBeat, loopEndBeat);
        mixer.runCycle ();
        out.clear ();
        mixer.renderBlock (out, true, 0, ppq);
        EXPECT_FALSE (mixer.windowMiss.load ()) << frame;
        for (int i = 0; i < block; ++i)
        {
            double beat = ppq + i / framesPerBeat;
            if (looping && beat >= loopEndBeat)
                beat -= loopEndBeat - loopStartBeat;
            played.out.push_back (out.getSample (0, i));
            played.beats.push_back (beat);
        }
        ppq += block / framesPerBeat;
        if (looping && ppq >= loopEndBeat)
            ppq -= loopEndBeat - loopStartBeat;
    }
    return played;
}

/** Where in the render the burst starting at `beat` belongs: the first output sample at or past that beat after
    `after` samples. */
double burstIndex (const AlignedRender& played, double beat, std::size_t after, double framesPerBeat)
{
    for (std::size_t i = std::max<std::size_t> (after, 1); i < played.beats.size (); ++i)
        if (played.beats[i] >= beat && played.beats[i - 1] < beat && played.beats[i] - beat < 1.0)
            return (double) i - (played.beats[i] - beat) * framesPerBeat;
    ADD_FAILURE () << "beat " << beat << " never played";
    return 0.0;
}

TEST (GridAlignment, BurstsCapturedAtKnownBeatsPlayBackAtTheSameSampleWhateverTheCodecAndLane)
{
    for (const auto& c : {
             AlignmentCase { "Opus own lane, 48 kHz", 48000.0, 120.0, 1.0, false, AlignedLane::own },
             AlignmentCase { "Opus own lane, 48 kHz, quarter-beat chunks", 48000.0, 120.0, 0.25, false,
                             AlignedLane::own },
             AlignmentCase { "Opus peer lane, 48 kHz", 48000.0, 120.0, 1.0, false, AlignedLane::peer },
             AlignmentCase { "FLAC own lane, 48 kHz", 48000.0, 120.0, 1.0, true, AlignedLane::own },
             AlignmentCase { "FLAC transcoded for a peer, 48 kHz", 48000.0, 120.0, 1.0, true,
                             AlignedLane::transcodedPeer },
             AlignmentCase { "Opus own lane, 44.1 kHz", 44100.0, 113.0, 1.0, false, AlignedLane::own },
             AlignmentCase { "Opus peer lane, 44.1 kHz", 44100.0, 113.0, 1.0, false, AlignedLane::peer },
             AlignmentCase { "FLAC own lane, 44.1 kHz", 44100.0, 113.0, 1.0, true, AlignedLane::own },
         })
    {
        SCOPED_TRACE (c.name);
        const AlignmentBursts bursts (c.rate, c.bpm);

        // Two bars from the top, then twice round the loop of beats 8..12: the loop's chunks are the last pass's.
        CaptureRig rig (c.rate, c.chunkBeats, c.bpm);
        rig.encoder.setLossless (c.lossless);
        // A musician never plays a pass twice alike: each pass a little louder (identical passes would be kept
        // from the first, the later ones deduplicated).
        int pass = 0;
        double lastBeat = 0.0;
        rig.signal = [&] (double beat, int channel)
        {
            if (channel == 0 && beat < lastBeat)
                ++pass;
            if (channel == 0)
                lastBeat = beat;
            return bursts.at (beat) * (float) (1.0 + 0.1 * pass);
        };
        rig.setLoop (loopStartBeat, loopEndBeat);
        rig.locate (0.0);
        rig.play (loopEndBeat + (loopEndBeat - loopStartBeat) + 0.5);
        rig.stop (0.0);
        rig.encoder.processPass (true);

        engine::ChunkStore peerStore;
        const auto chunks = alignedLaneChunks (rig, c.lane, peerStore);
        ASSERT_FALSE (chunks.empty ());
        auto& store = c.lane == AlignedLane::own ? rig.store : peerStore;
        const std::uint32_t peer = c.lane == AlignedLane::own ? 0 : 1;

        // Straight through, then round the loop across its wrap.
        const auto straight = renderAlignedLane (store, peer, c, false, 0.0, loopEndBeat);
        const auto looped = renderAlignedLane (store, peer, c, true, loopEndBeat - 0.5, 1.0);
        const double framesPerBeat = c.rate * 60.0 / c.bpm;

        std::array<BurstFound, straightBursts> straightFound {};
        for (int b = 0; b < straightBursts; ++b)
            straightFound[(std::size_t) b] = burstLag (
                straight.out, burstIndex (straight, bursts.beats[(std::size_t) b], 0, framesPerBeat), bursts, b);
        // Round the loop: the burst that ends the loop, then the one just after the wrap.
        const auto endIndex = burstIndex (looped, bursts.beats[3], 0, framesPerBeat);
        const auto loopEnd = burstLag (looped.out, endIndex, bursts, 3);
        const auto afterWrap = burstLag (
            looped.out, burstIndex (looped, bursts.beats[2], (std::size_t) endIndex, framesPerBeat), bursts, 2);

        const auto text = [] (const BurstFound& found)
        { return juce::String (found.lag) + " (match " + juce::String (found.match, 3) + ")"; };
        std::cout << "[ measured ] " << c.name << ": lag inside a chunk " << text (straightFound[0])
                  << ", across a seam " << text (straightFound[1]) << ", at the loop start " << text (straightFound[2])
                  << "; looping: at the loop end " << text (loopEnd) << ", after the wrap " << text (afterWrap)
                  << " samples\n";

        // Each burst where it was played. At 48 kHz each also whole, as whole as one inside a chunk: the one
        // ending the loop too, whose end comes from the loop start's chunk, which the encoder took in right after it.
        // (Not so on a transcoded lane: the transcoder cannot know what followed the loop's end in the capture. At
        // 44.1 kHz the capture's band-limited wrap already blurs both ends of the loop, for FLAC as for Opus.)
        const double inside = straightFound[0].match;
        for (const BurstFound* found : std::array<const BurstFound*, 5> { &straightFound[0], &straightFound[1],
                                                                          &straightFound[2], &loopEnd, &afterWrap })
        {
            EXPECT_LE (std::abs (found->lag), 1);
            const bool whole = c.rate == 48000.0 && !(found == &loopEnd && c.lane == AlignedLane::transcodedPeer);
            if (whole)
            {
                EXPECT_GT (found->match, inside - 0.05);
            }
        }
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
