// Decoding one chunk for playback: the decoder history, the capacity bound, the codec's look-ahead left out of the
// start and given back at the end, and the tail.

#include "playback/PlaybackTestSupport.h"

#include "engine/playback/ChunkDecoding.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

using engine::ChunkDecodeScratch;
using engine::DecoderHistory;
using engine::PlacedChunk;
using engine::PlaybackCodecs;

/** A stand-in codec whose chunks decode to mono blocks of a constant (the chunk's tickStart / 1000) and that
    records the order in which chunks prime it. */
class MonoCodec final : public engine::ChunkPayload
{
public:
    engine::StreamType kind () const override { return engine::StreamType::audio; }
    bool isAudioKind () const override { return true; }
    bool decodesToAudio () const override { return true; }
    bool codecReady () override { return true; }
    bool hasCodec () const override { return true; }
    bool validate (const Chunk&) const override { return true; }
    std::uint64_t contentHash (const juce::MemoryBlock&) const override { return 0; }
    bool encode (const juce::AudioBuffer<float>&, int, engine::EncodedPayload&) override { return false; }
    void resetDecoder () override { primed.clear (); }
    void primeDecoder (const Chunk& previous) override { primed.push_back (previous.key.tickStart); }
    int frameCount (const Chunk& chunk) const override { return chunk.frames; }

    bool decodeAll (const Chunk& chunk, const DecodeSink& sink) override
    {
        for (int f = 0; f < std::max (chunk.frames, 0); ++f)
            if (!sink (block (chunk, 960), 960))
                break;
        return true;
    }

    bool decodeFirstFrame (const Chunk& chunk, juce::AudioBuffer<float>& out) override
    {
        out = block (chunk, 960);
        return chunk.frames > 0;
    }

    std::vector<std::int32_t> primed;

private:
    static juce::AudioBuffer<float> block (const Chunk& chunk, int samples)
    {
        juce::AudioBuffer<float> mono (1, samples);
        juce::FloatVectorOperations::fill (mono.getWritePointer (0), (float)chunk.key.tickStart / 1000.0f, samples);
        return mono;
    }
};

Chunk fakeChunk (std::int32_t start, std::int32_t end, int frames, bool lossless = false)
{
    Chunk chunk;
    chunk.key = audioKey (start, end);
    chunk.frames = frames;
    chunk.lossless = lossless;
    chunk.contentHash = 1000 + (std::uint64_t)start;
    return chunk;
}

std::vector<PlacedChunk> listOf (std::vector<Chunk> chunks)
{
    std::vector<PlacedChunk> list;
    for (auto& chunk : chunks)
        list.push_back ({ chunk, chunk.key });
    return list;
}

TEST (ChunkDecoding, HistoryCountsUpToFourFramesOfContiguousOpusPredecessors)
{
    MonoCodec codec;

    // A 5-frame chunk, then a 2-frame chunk, then the one to decode: history [2-frame, 5-frame] (2 + 4 counted).
    auto list = listOf ({ fakeChunk (0, 960, 5), fakeChunk (960, 1920, 2), fakeChunk (1920, 2880, 3) });
    auto history = engine::buildDecoderHistory (list, 2, codec);
    ASSERT_EQ (history.count, 2);
    EXPECT_EQ (history.chunks[0], &list[1].chunk);
    EXPECT_EQ (history.chunks[1], &list[0].chunk);
    EXPECT_EQ (history.contentHashes[0], 1960u);
    EXPECT_EQ (history.contentHashes[1], 1000u);
    EXPECT_EQ (history.contentHashes[2], 0u);

    // Primed oldest first.
    ChunkDecodeScratch scratch;
    PlaybackCodecs codecs { &codec, nullptr };
    juce::AudioBuffer<float> out, tail;
    engine::decodeChunkTo48 (codecs, scratch, list[2].chunk, history, nullptr, out, tail);
    EXPECT_EQ (codec.primed, (std::vector<std::int32_t> { 0, 960 }));

    // Four 1-frame predecessors fill the budget; a fifth is not reached.
    list = listOf ({ fakeChunk (0, 1, 1), fakeChunk (1, 2, 1), fakeChunk (2, 3, 1), fakeChunk (3, 4, 1),
                     fakeChunk (4, 5, 1), fakeChunk (5, 6, 1) });
    EXPECT_EQ (engine::buildDecoderHistory (list, 5, codec).count, 4);

    struct Case
    {
        const char* name;
        std::vector<Chunk> chunks;
    };
    for (const auto& c : { Case { "lossless chunk", { fakeChunk (0, 960, 5), fakeChunk (960, 1920, 3, true) } },
                           Case { "after a gap", { fakeChunk (0, 960, 5), fakeChunk (961, 1920, 3) } },
                           Case { "after a FLAC chunk", { fakeChunk (0, 960, 5, true), fakeChunk (960, 1920, 3) } },
                           Case { "after an empty chunk", { fakeChunk (0, 960, 0), fakeChunk (960, 1920, 3) } },
                           Case { "first of the list", { fakeChunk (960, 1920, 3), fakeChunk (1920, 2880, 3) } } })
    {
        SCOPED_TRACE (c.name);
        const auto l = listOf (c.chunks);
        const std::size_t index = std::string (c.name) == "first of the list" ? 0 : 1;
        EXPECT_EQ (engine::buildDecoderHistory (l, index, codec).count, 0);
    }
}

TEST (ChunkDecoding, MonoOutputIsDuplicatedAndEmptyDecodesGiveOneSilentSample)
{
    MonoCodec codec;
    ChunkDecodeScratch scratch;
    PlaybackCodecs codecs { &codec, nullptr };
    juce::AudioBuffer<float> out, tail;

    const auto chunk = fakeChunk (2000, 2960, 2);
    const auto next = fakeChunk (2960, 3920, 1);
    engine::decodeChunkTo48 (codecs, scratch, chunk, {}, &next, out, tail);
    ASSERT_EQ (out.getNumSamples (), 1920);
    ASSERT_EQ (tail.getNumSamples (), 960);
    for (int i = 0; i < 1920; i += 97)
        EXPECT_EQ (out.getSample (1, i), 2.0f);
    EXPECT_EQ (tail.getSample (0, 5), 2.96f);
    EXPECT_EQ (tail.getSample (1, 5), 2.96f);

    engine::decodeChunkTo48 (codecs, scratch, fakeChunk (0, 960, 0), {}, nullptr, out, tail);
    EXPECT_EQ (out.getNumSamples (), 1);
    EXPECT_EQ (out.getSample (0, 0), 0.0f);
    EXPECT_EQ (tail.getNumSamples (), 0);
}

TEST (ChunkDecoding, CapacityFollowsTheAnnouncedFramesPlusOne)
{
    engine::AudioChunkPayload opus;
    ASSERT_TRUE (opus.codecReady ());
    auto chunk = encodeChunk (opus, sines (12 * 960, 440, 660, 0.3f), 0, 12 * 960, audioKey (0, 960), false);
    ASSERT_EQ (chunk.frames, 12);
    chunk.frames = 10;

    ChunkDecodeScratch scratch;
    PlaybackCodecs codecs { &opus, nullptr };
    juce::AudioBuffer<float> out, tail;
    engine::decodeChunkTo48 (codecs, scratch, chunk, {}, nullptr, out, tail);
    // Eleven frames decoded; without a next chunk the look-ahead at the start is left out and nothing gives back
    // the end it held.
    EXPECT_EQ (out.getNumSamples (), 11 * 960 - engine::AudioChunkPayload::lookAheadSamples);
    EXPECT_GE (scratch.peakBytes, 11 * 960 * 2 * 4);

    scratch.release ();
    EXPECT_EQ (scratch.decode.getNumSamples (), 0);
}

TEST (ChunkDecoding, AChunkDecodesFromItsFirstCapturedSampleAndTheNextChunkGivesBackItsEnd)
{
    constexpr int lookAhead = engine::AudioChunkPayload::lookAheadSamples;
    const auto audio = sines (4 * 24000, 440, 660, 0.3f);
    const auto opusTake = captureTake (audio, 120.0, 1.0, 0, 3, false);
    const auto flacTake = captureTake (audio, 120.0, 1.0, 1, 1, true);

    engine::AudioChunkPayload opus;
    engine::FlacAudioChunkPayload flac;
    ASSERT_TRUE (opus.codecReady ());
    ChunkDecodeScratch scratch;
    PlaybackCodecs codecs { &opus, &flac };
    juce::AudioBuffer<float> out, tail;

    // The two chunks decoded as one stream: the encoder's look-ahead puts everything 312 samples late.
    juce::AudioBuffer<float> continuous (2, 24960);
    int written = 0;
    opus.resetDecoder ();
    const auto collect = [&] (const juce::AudioBuffer<float>& block, int n)
    {
        for (int c = 0; c < 2; ++c)
            continuous.copyFrom (c, written, block, c, 0, std::min (n, 24960 - written));
        written += n;
        return written < 24960;
    };
    opus.decodeAll (opusTake[0], collect);
    opus.decodeAll (opusTake[1], collect);

    // Opus -> Opus: the chunk from its first captured sample to its last, whose end the next chunk's first frame
    // (decoded right after it) gives back; the tail is the rest of that frame, the next chunk's own start.
    engine::decodeChunkTo48 (codecs, scratch, opusTake[0], {}, &opusTake[1], out, tail);
    ASSERT_EQ (out.getNumSamples (), 24000);
    ASSERT_EQ (tail.getNumSamples (), 960 - lookAhead);
    EXPECT_EQ (maxDifference (out, 0, continuous, lookAhead, 24000), 0.0f);
    EXPECT_EQ (maxDifference (tail, 0, continuous, 24000 + lookAhead, 960 - lookAhead), 0.0f);
    // Which is the source where it was played, within the codec's error.
    EXPECT_LT (maxDifference (out, 2000, audio, 2000, 20000), 0.02f);

    // Opus -> FLAC: nothing gives the end back; the tail is the FLAC chunk's start, decoded on its own.
    engine::decodeChunkTo48 (codecs, scratch, opusTake[0], {}, &flacTake[0], out, tail);
    EXPECT_EQ (out.getNumSamples (), 24000 - lookAhead);
    ASSERT_EQ (tail.getNumSamples (), 960);
    juce::AudioBuffer<float> flacFirst;
    ASSERT_TRUE (flac.decodeFirstFrame (flacTake[0], flacFirst));
    EXPECT_EQ (maxDifference (tail, 0, flacFirst, 0, 960), 0.0f);

    // FLAC -> Opus: the tail is the Opus chunk's first frame decoded on its own, past its look-ahead.
    engine::decodeChunkTo48 (codecs, scratch, flacTake[0], {}, &opusTake[2], out, tail);
    EXPECT_EQ (out.getNumSamples (), 24000);
    ASSERT_EQ (tail.getNumSamples (), 960 - lookAhead);
    juce::AudioBuffer<float> opusFirst;
    opus.resetDecoder ();
    ASSERT_TRUE (opus.decodeFirstFrame (opusTake[2], opusFirst));
    EXPECT_EQ (maxDifference (tail, 0, opusFirst, lookAhead, 960 - lookAhead), 0.0f);

    // No successor: no tail, and the end stays with the look-ahead.
    engine::decodeChunkTo48 (codecs, scratch, opusTake[0], {}, nullptr, out, tail);
    EXPECT_EQ (out.getNumSamples (), 24000 - lookAhead);
    EXPECT_EQ (tail.getNumSamples (), 0);

    // The mixer decodes with the same rules through its own codecs.
    engine::ChunkStore store;
    TransportRig transport;
    PlaybackMixer mixer (&store, &transport.status);
    ASSERT_TRUE (mixer.prepare (0, 0, 0, 48000.0));
    juce::AudioBuffer<float> mixerOut, mixerTail;
    mixer.decodeChunkTo48 (opusTake[0], {}, &opusTake[1], mixerOut, mixerTail);
    EXPECT_EQ (maxDifference (mixerOut, 0, continuous, lookAhead, 24000), 0.0f);
    EXPECT_EQ (maxDifference (mixerTail, 0, continuous, 24000 + lookAhead, 960 - lookAhead), 0.0f);
}

} // namespace
} // namespace kestrove::rewrite::testing
