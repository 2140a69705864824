// The lossless payload codec through JUCE's FLAC format over the system libFLAC: stream layout, limits,
// frame counting from STREAMINFO, decoding, and bit-exact 24-bit round trips.

#include "chunks/ChunkTestSupport.h"

#include "engine/chunks/FlacAudioChunkPayload.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::FlacAudioChunkPayload;
using engine::StreamType;

// Wraps any payload in a lossless audio chunk, including damaged ones. The hash is taken from the
// bytes passed in, so it matches even a broken payload, and the key spans ticks 0 to 960 whatever
// the frame count is.
engine::Chunk losslessChunk (const juce::MemoryBlock& payload, std::int32_t frames)
{
    engine::Chunk chunk;
    chunk.key = makeKey (0, 0, StreamType::audio, 0, 960);
    chunk.payload = payload;
    chunk.frames = frames;
    chunk.lossless = true;
    chunk.contentHash = engine::fnv1a64 (payload.getData (), payload.getSize ());
    return chunk;
}

// Uses a fresh codec per call. The check is EXPECT rather than ASSERT because a fatal assertion
// needs a void function; after a failed encode the caller still gets a chunk built from whatever
// out holds.
engine::Chunk encodeChunk (const juce::AudioBuffer<float>& audio, int numSamples)
{
    FlacAudioChunkPayload codec;
    engine::EncodedPayload out;
    EXPECT_TRUE (codec.encode (audio, numSamples, out));
    return losslessChunk (out.bytes, (std::int32_t) out.frames);
}

/** Patches STREAMINFO's 36-bit total sample count. */
void setStreamInfoSamples (juce::MemoryBlock& payload, std::uint64_t samples)
{
    // The payload must hold at least 26 bytes, since bytes 21 to 25 are written without a size
    // check.
    auto* bytes = static_cast<std::uint8_t*> (payload.getData ());
    // Byte 21 is shared: its high nibble belongs to the bit depth and has to survive, while its
    // low nibble takes sample bits 32 to 35.
    bytes[21] = (std::uint8_t) ((bytes[21] & 0xf0) | ((samples >> 32) & 0x0f));
    // The low 32 bits follow with the highest byte first. 1440001 is 0x15F901, so bytes 22 to 25
    // become 00 15 F9 01.
    for (int i = 0; i < 4; ++i)
        bytes[22 + i] = (std::uint8_t) (samples >> (8 * (3 - i)));
}

// Decodes through a sink that appends each block to one growing stereo buffer. Pass blockSizes to
// also learn how the samples were split into blocks.
juce::AudioBuffer<float> decodeWhole (FlacAudioChunkPayload& codec, const engine::Chunk& chunk,
                                      std::vector<int>* blockSizes = nullptr)
{
    juce::AudioBuffer<float> whole (2, 0);
    const bool ok = codec.decodeAll (chunk,
                                     [&] (const juce::AudioBuffer<float>& block, int count)
                                     {
                                         EXPECT_EQ (block.getNumChannels (), 2);
                                         const int at = whole.getNumSamples ();
                                         // The third argument keeps the samples collected so far;
                                         // without it, growing the buffer could lose the earlier
                                         // blocks.
                                         whole.setSize (2, at + count, true);
                                         for (int ch = 0; ch < 2; ++ch)
                                             whole.copyFrom (ch, at, block, ch, 0, count);
                                         if (blockSizes != nullptr)
                                             blockSizes->push_back (count);
                                         return true;
                                     });
    EXPECT_TRUE (ok);
    return whole;
}

TEST (FlacPayload, EncodesOneStreamAt48kStereo24Bit)
{
    FlacAudioChunkPayload codec;
    // One sample more than a full 960-sample frame, so the frame count has to round up to 2.
    const auto audio = sineBuffer (961, 440.0, 880.0, 0.5f);
    engine::EncodedPayload out;
    ASSERT_TRUE (codec.encode (audio, 961, out));

    EXPECT_EQ (out.frames, 2u);
    EXPECT_EQ (out.failedFrames, 0u);
    EXPECT_EQ (out.contentHash, engine::fnv1a64 (out.bytes.getData (), out.bytes.getSize ()));
    // 42 bytes are the 4-byte marker, a 4-byte block header and the 34 bytes of STREAMINFO. The
    // check is fatal because the reads below index into that range.
    ASSERT_GE (out.bytes.getSize (), 42u);

    const auto bytes = toBytes (out.bytes);
    EXPECT_EQ (std::string (bytes.begin (), bytes.begin () + 4), "fLaC");
    EXPECT_EQ (bytes[4] & 0x7f, 0); // the first metadata block is STREAMINFO
    // The rate is a 20-bit field over two and a half bytes. 48000 is 0x0BB80, stored as 0B, B8 and
    // a zero high nibble in byte 20.
    const unsigned rate = (bytes[18] << 12) | (bytes[19] << 4) | (bytes[20] >> 4);
    // Channel count and bit depth are stored minus one. Stereo is stored as 1, and 24 bits as 23
    // (binary 10111), whose top bit sits in byte 20 and whose other four bits open byte 21.
    const unsigned channels = ((bytes[20] >> 1) & 0x07) + 1;
    const unsigned bits = (((bytes[20] & 0x01) << 4) | (bytes[21] >> 4)) + 1;
    EXPECT_EQ (rate, 48000u);
    EXPECT_EQ (channels, 2u);
    EXPECT_EQ (bits, 24u);

    const auto chunk = losslessChunk (out.bytes, (std::int32_t) out.frames);
    EXPECT_TRUE (codec.validate (chunk));
    EXPECT_EQ (codec.frameCount (chunk), 2);
    EXPECT_EQ (codec.contentHash (chunk.payload), out.contentHash);
}

TEST (FlacPayload, RefusesWhatItCannotEncode)
{
    FlacAudioChunkPayload codec;
    const auto stereo = sineBuffer (100, 440.0, 440.0, 0.5f);
    juce::AudioBuffer<float> mono (1, 100);
    mono.clear ();

    struct Case
    {
        const char* name;
        const juce::AudioBuffer<float>* audio;
        int samples;
    };

    // Both buffers hold 100 samples, so 101 is one too many. The Opus codec is expected to accept
    // a mono buffer and to limit an oversized count, so callers can't treat the two codecs alike
    // here.
    for (const auto& c : { Case { "no samples", &stereo, 0 }, Case { "one channel", &mono, 50 },
                           Case { "more samples than the buffer", &stereo, 101 } })
    {
        SCOPED_TRACE (c.name);
        engine::EncodedPayload out;
        // Stale values go in first, so the checks below show that a refused encode resets the
        // result instead of leaving old bytes in it.
        out.bytes.setSize (10);
        out.frames = 4;
        EXPECT_FALSE (codec.encode (*c.audio, c.samples, out));
        EXPECT_EQ (out.bytes.getSize (), 0u);
        EXPECT_EQ (out.frames, 0u);
        EXPECT_EQ (out.contentHash, engine::contentHashBasis);
    }
}

TEST (FlacPayload, RoundTripIsBitExactAt24Bits)
{
    // Full scale on both sides, values just above one half (where a 2^31 - 1 scale loses a step), steps of
    // one least significant bit, a sine and noise.
    juce::AudioBuffer<float> audio (2, 5000);
    // One step of a signed 24-bit sample, 1 / 2^23. Positive full scale is therefore 1 - lsb,
    // while -1 can be represented exactly.
    const float lsb = 1.0f / 8388608.0f;
    const float edges[] = { -1.0f, 1.0f - lsb, 0.5f, 0.5f + lsb, 0.75f + 3 * lsb, -0.5f - lsb, lsb, -lsb, 0.0f };
    const auto sine = sineBuffer (5000, 997.0, 1499.0, 0.9f);
    const auto noise = noiseBuffer (5000, 0.99f, 7);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 5000; ++i)
        {
            // Samples 0 to 8 are the edge values, 9 to 2499 the sine and the rest noise.
            const float value = i < 9 ? edges[i] : (i < 2500 ? sine.getSample (ch, i) : noise.getSample (ch, i));
            // The right channel is inverted and halved so that swapped or merged channels would
            // show up as mismatches.
            audio.setSample (ch, i, ch == 0 ? value : -value * 0.5f);
        }
    // Halving can fall between two steps (lsb becomes half a step) and the generated signals need
    // not lie on steps either. The input has to be on the 24-bit grid before an exact comparison
    // makes sense.
    quantiseTo24Bits (audio);

    FlacAudioChunkPayload codec;
    std::vector<int> blocks;
    const auto decoded = decodeWhole (codec, encodeChunk (audio, 5000), &blocks);
    ASSERT_EQ (decoded.getNumSamples (), 5000);
    // 5000 is 5 * 960 + 200: the last block arrives short rather than padded to a full frame.
    EXPECT_EQ (blocks, (std::vector<int> { 960, 960, 960, 960, 960, 200 }));

    // Mismatches are counted so that a failure reports one number instead of up to 10000 messages.
    int mismatches = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 5000; ++i)
            mismatches += decoded.getSample (ch, i) != audio.getSample (ch, i);
    EXPECT_EQ (mismatches, 0);
}

TEST (FlacPayload, ValidateChecksMagicAndSizeLimits)
{
    const FlacAudioChunkPayload codec;
    // Builds the marker followed by zeros. The min keeps the copy inside the buffer for sizes
    // below four.
    const auto withMagic = [] (std::size_t size)
    {
        Bytes bytes (size, 0);
        const char magic[] = "fLaC";
        std::copy (magic, magic + std::min<std::size_t> (4, size), bytes.begin ());
        return toBlock (bytes);
    };

    struct Case
    {
        const char* name;
        juce::MemoryBlock payload;
        std::int32_t frames;
        bool valid;
    };

    // Both size limits are inclusive: 42 and 8388608 bytes pass, one byte beyond either fails. The
    // passing payloads are zeros after the marker, so a valid result does not promise that the
    // stream can be decoded.
    const Case cases[] = {
        { "41 bytes", withMagic (41), 1, false },
        { "42 bytes", withMagic (42), 1, true },
        { "8388608 bytes", withMagic (8388608), 1500, true },
        { "8388609 bytes", withMagic (8388609), 1500, false },
        { "wrong magic", toBlock (filled (100, 'f')), 1, false },
        { "negative frames", withMagic (100), -1, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (codec.validate (losslessChunk (c.payload, c.frames)), c.valid);
    }

    // A silence marker has to be empty. The 42-byte payload added below would pass in an ordinary
    // chunk but makes the marker invalid.
    auto marker = engine::makeSilenceMarker (makeKey (0, 0, StreamType::audio, 0, 960));
    EXPECT_TRUE (codec.validate (marker));
    marker.payload = withMagic (42);
    EXPECT_FALSE (codec.validate (marker));
}

TEST (FlacPayload, FrameCountComesFromStreamInfoAndIsCapped)
{
    const FlacAudioChunkPayload codec;
    // A real stream whose sample count is patched per case. chunk.frames stays at 2 throughout, so
    // the changing results must come from the stream and not from that field.
    auto chunk = encodeChunk (sineBuffer (961, 440, 440, 0.5f), 961);

    struct Case
    {
        std::uint64_t samples;
        int frames;
    };

    // Counts round up to whole frames and stop at 1500, which is 1440000 / 960. 0x100000000 has 32
    // zero low bits, so a reader that ignored the nibble in byte 21 would return 0 for it.
    for (const auto& c : { Case { 0, 0 }, Case { 1, 1 }, Case { 960, 1 }, Case { 961, 2 }, Case { 1440000, 1500 },
                           Case { 1440001, 1500 }, Case { 0xFFFFFFFFFull, 1500 }, Case { 0x100000000ull, 1500 } })
    {
        SCOPED_TRACE (c.samples);
        setStreamInfoSamples (chunk.payload, c.samples);
        EXPECT_EQ (codec.frameCount (chunk), c.frames);
    }

    EXPECT_EQ (codec.frameCount (losslessChunk (toBlock (filled (41, 0xff)), 0)), 0);
    EXPECT_EQ (codec.frameCount (engine::makeSilenceMarker (chunk.key)), 0);
    // Uncapped, 2000000 samples would round up to 2084 frames.
    EXPECT_EQ (FlacAudioChunkPayload::framesForSamples (2000000), 1500);
}

TEST (FlacPayload, DecodingStopsAtThe1440000SampleCap)
{
    // 2000 samples over the cap is more than two frames: without the cap the count would be 1503.
    const int samples = 1440000 + 2000;
    FlacAudioChunkPayload codec;
    engine::EncodedPayload out;
    ASSERT_TRUE (codec.encode (sineBuffer (samples, 100.0, 150.0, 0.3f), samples, out));
    EXPECT_EQ (out.frames, 1500u);

    const auto chunk = losslessChunk (out.bytes, (std::int32_t) out.frames);
    EXPECT_EQ (codec.frameCount (chunk), 1500);
    std::int64_t decoded = 0;
    int calls = 0;
    EXPECT_TRUE (codec.decodeAll (chunk,
                                  [&] (const juce::AudioBuffer<float>&, int count)
                                  {
                                      decoded += count;
                                      ++calls;
                                      return true;
                                  }));
    EXPECT_EQ (decoded, 1440000);
    EXPECT_EQ (calls, 1500);
}

TEST (FlacPayload, DecodeAllAndFirstFrameEdgeCases)
{
    FlacAudioChunkPayload codec;
    const auto chunk = encodeChunk (sineBuffer (3000, 440, 440, 0.5f), 3000);

    // The sink stops decoding; that is still success.
    int calls = 0;
    // 3000 samples would make four blocks, so two calls show that decoding ended when the sink
    // returned false.
    EXPECT_TRUE (codec.decodeAll (chunk, [&] (const juce::AudioBuffer<float>&, int) { return ++calls < 2; }));
    EXPECT_EQ (calls, 2);

    calls = 0;
    // Returns true on every call, so this sink never ends a decode itself. A count of 0 means no
    // block reached it.
    const auto count = [&] (const juce::AudioBuffer<float>&, int) { return ++calls > 0; };
    EXPECT_TRUE (codec.decodeAll (engine::makeSilenceMarker (chunk.key), count));
    EXPECT_FALSE (codec.decodeAll (losslessChunk (toBlock (filled (200, 0x42)), 1), count));
    EXPECT_EQ (calls, 0);

    juce::AudioBuffer<float> first;
    EXPECT_TRUE (codec.decodeFirstFrame (chunk, first));
    EXPECT_EQ (first.getNumSamples (), 960);
    EXPECT_EQ (first.getNumChannels (), 2);
    // The same output buffer still holds 960 samples from the call above and has to shrink to the
    // 500 of this stream.
    EXPECT_TRUE (codec.decodeFirstFrame (encodeChunk (sineBuffer (500, 440, 440, 0.5f), 500), first));
    EXPECT_EQ (first.getNumSamples (), 500);
    // A marker has no frame to give, so this call fails although decodeAll succeeds on the same
    // marker.
    EXPECT_FALSE (codec.decodeFirstFrame (engine::makeSilenceMarker (chunk.key), first));
    EXPECT_FALSE (codec.decodeFirstFrame (losslessChunk (toBlock (filled (200, 0x42)), 1), first));

    // A stream holding no samples decodes to nothing, successfully.
    juce::MemoryBlock empty;
    {
        // The inner scope destroys the writer, and with it the stream it owns, so that the header
        // is complete in the memory block before it is read below.
        juce::FlacAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::MemoryOutputStream (empty, false), 48000.0, 2, 24, {}, 0));
        ASSERT_NE (writer, nullptr);
    }
    EXPECT_TRUE (codec.validate (losslessChunk (empty, 0)));
    EXPECT_TRUE (codec.decodeAll (losslessChunk (empty, 0), count));
    EXPECT_EQ (calls, 0);
    EXPECT_FALSE (codec.decodeFirstFrame (losslessChunk (empty, 0), first));
}

} // namespace
