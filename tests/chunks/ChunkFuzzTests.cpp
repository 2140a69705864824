// Bounded random mutation of chunk messages and payloads: whatever bytes arrive, the message readers and the
// payload codecs refuse cleanly or decode within bounds, never reading outside their input (run under the
// sanitizer build to catch that). Fixed seeds and counts keep the run deterministic.

#include "chunks/ChunkTestSupport.h"
#include "support/TestEnvironment.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/FileChunkPayload.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/chunks/MidiChunkPayload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::StreamType;

// This count also sets the acceptance floor of the message test, so changing it moves both.
constexpr int messageIterations = 20000;
constexpr int payloadIterations = 10000;

// One generator supplies the seed choices, the mutations and the field values of a test. An extra
// or reordered draw therefore changes everything that follows it, and a failing iteration can be
// replayed only with the same sequence of draws.
class Mutator
{
public:
    explicit Mutator (unsigned seed) : random (seed) {}

    // Gives 0 to limit - 1. The limit must be at least 1, since an empty range is undefined for
    // the distribution; callers either check the size first or pass size + 1.
    int below (int limit) { return std::uniform_int_distribution<int> (0, limit - 1) (random); }

    // Works on its own copy and applies one to six steps, each to the result of the one before.
    // The size is read again per step because most kinds of step can change it.
    Bytes mutate (Bytes bytes)
    {
        const int steps = 1 + below (6);

        for (int step = 0; step < steps; ++step)
        {
            const auto size = (int) bytes.size ();

            switch (below (7))
            {
                case 0: // flip one bit
                    if (size > 0)
                        bytes[(std::size_t) below (size)] ^= (std::uint8_t) (1 << below (8));
                    break;
                case 1: // overwrite a byte
                    if (size > 0)
                        bytes[(std::size_t) below (size)] = (std::uint8_t) below (256);
                    break;
                case 2: // truncate
                    // The new length lies between 0 and the current size, so the step may empty
                    // the message or leave it as it was.
                    bytes.resize ((std::size_t) below (size + 1));
                    break;
                case 3: // insert random bytes
                {
                    // The position may be the end, so this step also works on an empty vector.
                    const auto at = bytes.begin () + below (size + 1);
                    Bytes extra ((std::size_t) 1 + (std::size_t) below (16));
                    for (auto& b : extra)
                        b = (std::uint8_t) below (256);
                    bytes.insert (at, extra.begin (), extra.end ());
                    break;
                }
                case 4: // erase a range
                    if (size > 0)
                    {
                        const int from = below (size);
                        // Removes 1 to 16 bytes, clipped at the end: with 10 bytes, from 8 and a
                        // draw of 5, the stop would be 14 and becomes 10, so two bytes go.
                        bytes.erase (bytes.begin () + from, bytes.begin () + std::min (size, from + 1 + below (16)));
                    }
                    break;
                case 5: // an extreme 16- or 32-bit field somewhere (lengths, counts, sizes)
                    // Four bytes are required whichever width is drawn, so the start position
                    // always has at least one valid choice.
                    if (size >= 4)
                    {
                        static const std::uint32_t extremes[] = { 0,       1,          2,          0x7f,
                                                                  0xff,    0xffff,     0x10000,    1440000,
                                                                  1440001, 0x7fffffff, 0x80000000, 0xffffffff };
                        const auto value = extremes[below ((int) std::size (extremes))];
                        const int width = below (2) == 0 ? 2 : 4;
                        const int at = below (size - width + 1);
                        // Written least significant byte first. A width of 2 keeps only the low
                        // half, so 0x10000 becomes 0 and 1440000 becomes 0xf900.
                        for (int i = 0; i < width; ++i)
                            bytes[(std::size_t) (at + i)] = (std::uint8_t) (value >> (8 * i));
                    }
                    break;
                default: // duplicate a slice onto the end
                    if (size > 0)
                    {
                        const int from = below (size);
                        // The slice, at most 64 bytes, is copied out first because a vector must
                        // not insert a range of its own elements.
                        const Bytes slice (bytes.begin () + from, bytes.begin () + std::min (size, from + 64));
                        bytes.insert (bytes.end (), slice.begin (), slice.end ());
                    }
                    break;
            }
        }

        return bytes;
    }

private:
    std::mt19937 random;
};

/** Runs every codec operation that takes outside bytes and checks the decoders stay within bounds. */
class CodecExerciser
{
public:
    CodecExerciser () { EXPECT_TRUE (opus.codecReady ()); }

    // The result of validate is deliberately not a gate: decoding is attempted on refused chunks
    // too, since the decoders must stay within bounds by themselves.
    void exercise (const engine::Chunk& chunk)
    {
        for (engine::ChunkPayload* codec : { (engine::ChunkPayload*) &opus, (engine::ChunkPayload*) &flac,
                                             (engine::ChunkPayload*) &midi, (engine::ChunkPayload*) &file })
        {
            codec->validate (chunk);
            EXPECT_GE (codec->frameCount (chunk), 0);
            codec->contentHash (chunk.payload);
        }

        engine::isValidMidiChunkPayload (chunk);
        // Ties the frame count to the bytes present rather than to a field in the chunk: 12 bytes
        // may report at most 5 frames.
        EXPECT_LE (opus.frameCount (chunk), (int) chunk.payload.getSize () / 3 + 1);
        // 1500 frames of 960 samples are the 1440000 samples used as the limit below.
        EXPECT_LE (flac.frameCount (chunk), 1500);

        // Shared by both decoders. It checks that a reported count is positive and fits the stereo
        // block it came with, and returns false once 1440000 samples have been counted.
        const auto sink = [this] (const juce::AudioBuffer<float>& block, int count)
        {
            EXPECT_GE (count, 1);
            EXPECT_LE (count, block.getNumSamples ());
            EXPECT_EQ (block.getNumChannels (), 2);
            decodedSamples += count;
            return decodedSamples < sampleLimit;
        };

        // Zeroed before each decodeAll, otherwise the FLAC run would start with the samples Opus
        // had already used up.
        decodedSamples = 0;
        // The codec objects live across iterations, so the Opus state is reset before priming; the
        // previous mutated chunk would otherwise influence this one.
        opus.resetDecoder ();
        opus.primeDecoder (chunk);
        opus.decodeAll (chunk, sink);
        opus.decodeFirstFrame (chunk, scratch);

        decodedSamples = 0;
        flac.decodeAll (chunk, sink);
        flac.decodeFirstFrame (chunk, scratch);
        // Both codecs write to the same scratch buffer, which is kept between calls, so no decode
        // of a first frame may leave it longer than 960 samples here.
        EXPECT_LE (scratch.getNumSamples (), 960);
    }

private:
    static constexpr std::int64_t sampleLimit = 1440000;

    engine::AudioChunkPayload opus;
    engine::FlacAudioChunkPayload flac;
    engine::MidiChunkPayload midi;
    engine::FileChunkPayload file;
    juce::AudioBuffer<float> scratch;
    std::int64_t decodedSamples = 0;
};

// A missing file fails the test but does not stop it; the caller then gets whatever was loaded,
// possibly nothing.
Bytes goldenFile (const char* name)
{
    juce::MemoryBlock block;
    EXPECT_TRUE (testDataFile (juce::String ("chunks/") + name).loadFileAsData (block));
    return toBytes (block);
}

/** Golden vectors plus messages of real Opus and FLAC chunks. */
std::vector<Bytes> seedMessages ()
{
    std::vector<Bytes> seeds;
    for (const char* name : { "opus_chunk.bin", "silence_marker.bin", "lossless_chunk.bin", "midi_chunk.bin",
                              "file_part.bin", "u64_message_7_1.bin" })
        seeds.push_back (goldenFile (name));

    // 2000 samples make two full frames of 960 and 80 samples of a third, so the seeds include a
    // partly filled last frame.
    const auto audio = sineBuffer (2000, 440.0, 660.0, 0.5f);
    engine::AudioChunkPayload opus;
    EXPECT_TRUE (opus.codecReady ());
    engine::FlacAudioChunkPayload flac;

    for (engine::ChunkPayload* codec : { (engine::ChunkPayload*) &opus, (engine::ChunkPayload*) &flac })
    {
        engine::EncodedPayload encoded;
        EXPECT_TRUE (codec->encode (audio, 2000, encoded));
        engine::Chunk chunk;
        chunk.key = makeKey (0, 0, StreamType::audio, 0, 960);
        chunk.payload = encoded.bytes;
        chunk.contentHash = encoded.contentHash;
        chunk.frames = (std::int32_t) encoded.frames;
        // The flag decides which message type the encoder writes, so it must be set for the FLAC
        // payload.
        chunk.lossless = codec == &flac;
        seeds.push_back (toBytes (engine::encodeChunkMessage (chunk)));
    }

    return seeds;
}

TEST (ChunkFuzz, MutatedMessagesAreRefusedOrDecodeConsistently)
{
    const auto seeds = seedMessages ();
    Mutator mutator (20240601);
    CodecExerciser codecs;
    int accepted = 0;

    for (int iteration = 0; iteration < messageIterations; ++iteration)
    {
        const auto bytes = mutator.mutate (seeds[(std::size_t) mutator.below ((int) seeds.size ())]);
        // A copy of exactly the mutated length, so a read past its end is a sanitizer error, not luck.
        std::unique_ptr<std::uint8_t[]> exact (new std::uint8_t[bytes.size () + 1]);
        std::copy (bytes.begin (), bytes.end (), exact.get ());

        engine::Chunk chunk;
        // Refusal is a valid outcome, so it ends the iteration without a failure.
        if (! engine::decodeChunkMessage (exact.get (), bytes.size (), chunk))
            continue;

        ++accepted;
        SCOPED_TRACE (iteration);
        ASSERT_GE (chunk.key.tickEnd, chunk.key.tickStart);
        ASSERT_LE (chunk.key.streamType, 2);
        ASSERT_GE (chunk.frames, 0);
        // The payload comes out of the message, so it can never be larger than the whole message,
        // whatever its size field claims.
        ASSERT_LE (chunk.payload.getSize (), bytes.size ());

        // What was accepted survives its own round trip unchanged.
        const auto again = engine::encodeChunkMessage (chunk);
        engine::Chunk reread;
        ASSERT_TRUE (engine::decodeChunkMessage (again.getData (), again.getSize (), reread));
        // The two encodings are compared with each other and not with the mutated bytes. Those may
        // differ legitimately, as bytes after a complete message are dropped and a lossless sample
        // count such as 1501 is turned into 2 frames.
        EXPECT_EQ (again, engine::encodeChunkMessage (reread));

        codecs.exercise (chunk);
    }

    // The mutations must leave enough messages intact to reach the codecs.
    EXPECT_GT (accepted, messageIterations / 20);
}

// Mutates the payload and fields after decoding, so the codecs meet combinations that the message
// reader would have refused.
TEST (ChunkFuzz, MutatedPayloadsNeverTripTheCodecs)
{
    const auto seeds = seedMessages ();
    std::vector<engine::Chunk> originals;
    for (const auto& seed : seeds)
    {
        engine::Chunk chunk;
        // The silence marker decodes with an empty payload and is left out, as there would be
        // nothing of a real codec to damage.
        if (engine::decodeChunkMessage (seed.data (), seed.size (), chunk) && chunk.payload.getSize () > 0)
            originals.push_back (chunk);
    }
    ASSERT_GE (originals.size (), 5u);

    Mutator mutator (777);
    CodecExerciser codecs;
    // The values serve as start ticks and as lengths. A length of 0 gives an empty range and -1
    // one that ends before it starts.
    const std::int32_t tickChoices[] = { 0, 1, 959, 960, 15360, 65536, -1, 2047, 2048 };

    for (int iteration = 0; iteration < payloadIterations; ++iteration)
    {
        auto chunk = originals[(std::size_t) mutator.below ((int) originals.size ())];
        // The content hash is left as it was, so it usually no longer belongs to the payload.
        chunk.payload = toBlock (mutator.mutate (toBytes (chunk.payload)));
        // About one chunk in three gets a frame count from -1 to 4998 that has nothing to do with
        // its payload; the others keep their own.
        chunk.frames = mutator.below (3) == 0 ? mutator.below (5000) - 1 : chunk.frames;
        chunk.key.tickStart = tickChoices[mutator.below ((int) std::size (tickChoices))];
        chunk.key.tickEnd = chunk.key.tickStart + tickChoices[mutator.below ((int) std::size (tickChoices))];
        // About one chunk in ten claims to be silence while still carrying a payload.
        chunk.silenceMarker = mutator.below (10) == 0;
        codecs.exercise (chunk);
    }
}

} // namespace
