// The Opus payload codec against real libopus: framing, validation, hashing, prediction-free first packets,
// decoder reset and priming, and the per-type codec set.

#include "chunks/ChunkTestSupport.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkPayloadSet.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <memory>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::StreamType;

// Samples per channel in one 20 ms packet at 48 kHz. The 960 in the chunk keys is a tick span and
// only happens to be the same number.
constexpr int frame = 960;

// Takes hash and frame count from the encoder's result, so the chunk looks as the codec produced
// it. Use chunkOfPayload for hand-built or damaged bytes.
engine::Chunk opusChunk (const engine::EncodedPayload& encoded, std::int32_t tickStart = 0)
{
    engine::Chunk chunk;
    chunk.key = makeKey (0, 0, StreamType::audio, tickStart, tickStart + 960);
    chunk.payload = encoded.bytes;
    chunk.contentHash = encoded.contentHash;
    chunk.frames = (std::int32_t) encoded.frames;
    return chunk;
}

engine::Chunk chunkOfPayload (const Bytes& payload, std::int32_t frames = 0)
{
    auto chunk = makeChunk (makeKey (0, 0, StreamType::audio, 0, 960), payload, frames);
    return chunk;
}

// A separate reader for the record framing, so the tests don't rely on the codec's own walk. The
// length is not checked against the remaining bytes, so pass only payloads whose records are
// whole.
std::vector<Bytes> packetsOf (const juce::MemoryBlock& payload)
{
    std::vector<Bytes> packets;
    const auto bytes = toBytes (payload);

    // A record needs two bytes for its length, so a lone byte at the end ends the loop.
    for (std::size_t at = 0; at + 2 <= bytes.size ();)
    {
        // The low byte comes first: 2C 01 reads as 0x2C + 0x01 * 256 = 300.
        const std::size_t length = bytes[at] | (bytes[at + 1] << 8);
        packets.emplace_back (bytes.begin () + (long) at + 2, bytes.begin () + (long) (at + 2 + length));
        at += 2 + length;
    }

    return packets;
}

/** Decodes a chunk into one interleaved-free vector of left then right samples per frame. */
std::vector<float> decodeToVector (engine::ChunkPayload& codec, const engine::Chunk& chunk, bool* result = nullptr)
{
    std::vector<float> samples;
    const bool ok = codec.decodeAll (chunk,
                                     [&] (const juce::AudioBuffer<float>& block, int count)
                                     {
                                         // Left and right alternate, the same order RawDecoder
                                         // returns, so the two vectors can be compared directly.
                                         for (int i = 0; i < count; ++i)
                                         {
                                             samples.push_back (block.getSample (0, i));
                                             samples.push_back (block.getSample (1, i));
                                         }
                                         return true;
                                     });

    // The samples are returned even when decoding fails, so a test can check both the failure and
    // what was still delivered.
    if (result != nullptr)
        *result = ok;

    return samples;
}

/** A raw libopus encoder configured exactly like the chunk codec's. */
struct RawEncoder
{
    // These settings decide the packet bytes. If the codec's settings change, these must change
    // with them or the byte-for-byte comparison fails.
    RawEncoder ()
    {
        int error = 0;
        encoder = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl (encoder, OPUS_SET_BITRATE (192000));
        opus_encoder_ctl (encoder, OPUS_SET_VBR (1));
        opus_encoder_ctl (encoder, OPUS_SET_SIGNAL (OPUS_SIGNAL_MUSIC));
    }

    ~RawEncoder () { opus_encoder_destroy (encoder); }

    // Encodes one packet from the given sample position (not a frame index). The encoder keeps its
    // history between calls, so the order of calls affects the result.
    Bytes encodeFrame (const juce::AudioBuffer<float>& audio, int start, bool predictionDisabled, int samples = frame)
    {
        std::vector<float> interleaved ((std::size_t) samples * 2);
        for (int i = 0; i < samples; ++i)
        {
            interleaved[(std::size_t) (2 * i)] = audio.getSample (0, start + i);
            interleaved[(std::size_t) (2 * i + 1)] = audio.getSample (1, start + i);
        }

        // The setting stays in the encoder until changed, so it is written on every call;
        // otherwise disabling prediction for one packet would carry over to the following ones.
        opus_encoder_ctl (encoder, OPUS_SET_PREDICTION_DISABLED (predictionDisabled ? 1 : 0));
        unsigned char packet[4000];
        const int length = opus_encode_float (encoder, interleaved.data (), samples, packet, 4000);
        // libopus reports errors as negative lengths. The max turns them into an empty packet
        // instead of an invalid range.
        return Bytes (packet, packet + std::max (length, 0));
    }

    OpusEncoder* encoder = nullptr;
};

// A reference decoder with its own history. What it returns depends on the packets decoded before,
// so a test feeds it exactly the sequence the codec is meant to have seen.
struct RawDecoder
{
    RawDecoder ()
    {
        int error = 0;
        decoder = opus_decoder_create (48000, 2, &error);
    }

    ~RawDecoder () { opus_decoder_destroy (decoder); }

    std::vector<float> decode (const Bytes& packet)
    {
        // Room for one 960-sample stereo packet. The returned count is per channel, so it is
        // doubled when trimming, and an error gives an empty vector.
        std::vector<float> interleaved (frame * 2);
        const int count =
            opus_decode_float (decoder, packet.data (), (opus_int32) packet.size (), interleaved.data (), frame, 0);
        interleaved.resize ((std::size_t) std::max (count, 0) * 2);
        return interleaved;
    }

    OpusDecoder* decoder = nullptr;
};

class OpusPayload : public ::testing::Test
{
protected:
    // codecReady opens the encoder and decoder as well as reporting on them. The fatal assertion
    // keeps the test body from running without them.
    void SetUp () override { ASSERT_TRUE (codec.codecReady ()); }

    engine::AudioChunkPayload codec;
};

TEST_F (OpusPayload, EncodesWholeFramesOnlyIntoLengthPrefixedRecords)
{
    const auto audio = sineBuffer (3000, 440.0, 660.0, 0.5f);

    struct Case
    {
        int samples;
        std::uint32_t frames;
    };

    // Only whole frames are encoded and the rest is dropped: 2879 samples are two frames and 959
    // left over. Too few samples for one frame is still a successful encode, with an empty
    // payload.
    for (const auto& c : { Case { 0, 0 }, Case { 959, 0 }, Case { 960, 1 }, Case { 1920, 2 }, Case { 2879, 2 } })
    {
        SCOPED_TRACE (c.samples);
        engine::EncodedPayload out;
        out.frames = 77; // stale values from an earlier use must not survive
        ASSERT_TRUE (codec.encode (audio, c.samples, out));
        EXPECT_EQ (out.frames, c.frames);
        EXPECT_EQ (out.failedFrames, 0u);

        const auto packets = packetsOf (out.bytes);
        ASSERT_EQ (packets.size (), (std::size_t) c.frames);
        std::size_t total = 0;
        for (const auto& packet : packets)
        {
            EXPECT_GT (packet.size (), 0u);
            EXPECT_LE (packet.size (), 4000u);
            total += 2 + packet.size ();
        }
        // The records account for the whole payload, so nothing lies before, between or after
        // them.
        EXPECT_EQ (total, out.bytes.getSize ());
        EXPECT_EQ (out.contentHash, codec.contentHash (out.bytes));

        const auto chunk = opusChunk (out);
        EXPECT_EQ (codec.frameCount (chunk), (int) c.frames);
        EXPECT_EQ (codec.validate (chunk), c.frames > 0); // an empty payload is no valid chunk
    }

    // numSamples beyond the buffer is limited to the buffer.
    engine::EncodedPayload out;
    // The buffer has 3000 samples, which gives three whole frames and 120 dropped samples.
    ASSERT_TRUE (codec.encode (audio, 100000, out));
    EXPECT_EQ (out.frames, 3u);
}

TEST_F (OpusPayload, FirstPacketOfEveryChunkIsEncodedWithoutPrediction)
{
    const auto audio = sineBuffer (6 * frame, 220.0, 330.0, 0.4f);
    // Both encoders receive the same audio in the same order as the codec. One disables prediction
    // at each chunk start, the other never does.
    RawEncoder reference, predicting;

    // Two chunks through one codec, so the second starts with encoder history.
    for (int chunkIndex = 0; chunkIndex < 2; ++chunkIndex)
    {
        juce::AudioBuffer<float> part (2, 3 * frame);
        for (int ch = 0; ch < 2; ++ch)
            part.copyFrom (ch, 0, audio, ch, chunkIndex * 3 * frame, 3 * frame);

        engine::EncodedPayload out;
        ASSERT_TRUE (codec.encode (part, 3 * frame, out));
        const auto packets = packetsOf (out.bytes);
        ASSERT_EQ (packets.size (), 3u);

        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE (::testing::Message () << "chunk " << chunkIndex << " packet " << i);
            // Equality covers two rules: prediction is off for the first packet only, and the
            // codec keeps its encoder history from chunk to chunk, because the reference encoder
            // is never reset either.
            EXPECT_EQ (packets[(std::size_t) i], reference.encodeFrame (part, i * frame, i == 0));
            // Encoded on every pass, even where the result is not compared, to keep this encoder's
            // history in step with the audio.
            const auto withPrediction = predicting.encodeFrame (part, i * frame, false);

            // The control encoder never disables prediction: it differs where the chunk restarts mid-stream.
            if (chunkIndex == 1 && i == 0)
            {
                EXPECT_NE (packets[0], withPrediction);
            }
        }
    }
}

TEST_F (OpusPayload, MonoAndClearBuffersEncodeAsStereo)
{
    const auto stereo = sineBuffer (2 * frame, 440.0, 440.0, 0.5f);
    juce::AudioBuffer<float> mono (1, 2 * frame);
    mono.copyFrom (0, 0, stereo, 0, 0, 2 * frame);

    // A second codec is needed because encoding twice through one would give the second run a
    // different history and so different packets.
    engine::AudioChunkPayload other;
    ASSERT_TRUE (other.codecReady ());
    engine::EncodedPayload fromMono, fromStereo;
    ASSERT_TRUE (codec.encode (mono, 2 * frame, fromMono));
    ASSERT_TRUE (other.encode (stereo, 2 * frame, fromStereo));
    EXPECT_EQ (toBytes (fromMono.bytes), toBytes (fromStereo.bytes));

    // A buffer marked clear encodes like explicit zeros.
    juce::AudioBuffer<float> cleared (2, frame), zeros (2, frame);
    cleared.clear ();
    // Taking a write pointer drops the buffer's cleared flag. The two buffers then hold equal
    // samples but differ in the flag, which the assertions below confirm before the comparison.
    for (int ch = 0; ch < 2; ++ch)
        std::fill_n (zeros.getWritePointer (ch), frame, 0.0f);
    ASSERT_TRUE (cleared.hasBeenCleared ());
    ASSERT_FALSE (zeros.hasBeenCleared ());

    engine::AudioChunkPayload a, b;
    ASSERT_TRUE (a.codecReady ());
    ASSERT_TRUE (b.codecReady ());
    engine::EncodedPayload fromCleared, fromZeros;
    ASSERT_TRUE (a.encode (cleared, frame, fromCleared));
    ASSERT_TRUE (b.encode (zeros, frame, fromZeros));
    EXPECT_EQ (toBytes (fromCleared.bytes), toBytes (fromZeros.bytes));
}

TEST (OpusPayloadClosed, EveryEncodeAndDecodeFailsWithoutTheCodecPair)
{
    // codecReady is deliberately not called, so the encoder and decoder stay unopened.
    engine::AudioChunkPayload codec;
    const auto audio = sineBuffer (frame, 440.0, 440.0, 0.5f);
    engine::EncodedPayload out;
    out.frames = 5;

    EXPECT_FALSE (codec.hasCodec ());
    EXPECT_FALSE (codec.encode (audio, frame, out));
    EXPECT_EQ (out.frames, 0u);
    EXPECT_EQ (out.contentHash, engine::contentHashBasis);

    // The record is correctly framed, so the failures below come from the unopened codec and not
    // from the payload.
    const auto chunk = chunkOfPayload (opusRecords ({ { 0xfc, 0xff, 0xfe } }), 1);
    EXPECT_FALSE (codec.decodeAll (chunk, [] (const juce::AudioBuffer<float>&, int) { return true; }));
    juce::AudioBuffer<float> first;
    EXPECT_FALSE (codec.decodeFirstFrame (chunk, first));
    EXPECT_EQ (codec.codecPair ().decodeFrame (nullptr, 0, first), -1);
    // These two return nothing to check; the test is that they can be called without a decoder.
    codec.resetDecoder ();
    codec.primeDecoder (chunk);

    // Validation and framing need no codec.
    EXPECT_TRUE (codec.validate (chunk));
    EXPECT_EQ (codec.frameCount (chunk), 1);
}

TEST (OpusPayloadFraming, ValidateAndFrameCountWalkTheRecords)
{
    const engine::AudioChunkPayload codec;
    const Bytes three { 1, 2, 3 }, five { 1, 2, 3, 4, 5 };

    auto trailing = opusRecords ({ three, five });
    trailing.push_back (0);
    // The second record announces six bytes but has two.
    auto overrunSecond = opusRecords ({ three });
    overrunSecond.insert (overrunSecond.end (), { 6, 0, 1, 2 });

    struct Case
    {
        const char* name;
        Bytes payload;
        std::int32_t frames;
        bool valid;
        int frameCount;
    };

    // validate wants the records to fill the payload exactly, while frameCount counts the good
    // records up to the first bad one. A trailing byte therefore makes the chunk invalid but still
    // counts 2. The frames field is only refused when negative, and a 65535-byte record passes
    // because the framing check does not apply the encoder's 4000-byte packet limit.
    const Case cases[] = {
        { "(3B)(5B) fill 12 bytes", opusRecords ({ three, five }), 2, true, 2 },
        { "frames field is not compared", opusRecords ({ three, five }), 9, true, 2 },
        { "negative frames", opusRecords ({ three, five }), -1, false, 2 },
        { "one trailing byte", trailing, 2, false, 2 },
        { "zero length first", opusRecords ({ {}, three }), 2, false, 0 },
        { "zero length last", opusRecords ({ three, {} }), 2, false, 1 },
        { "second record overruns", overrunSecond, 2, false, 1 },
        { "first record overruns", { 4, 0, 1, 2 }, 1, false, 0 },
        { "empty", {}, 0, false, 0 },
        { "single byte", { 1 }, 0, false, 0 },
        { "maximal u16 length", opusRecords ({ filled (65535, 7) }), 1, true, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto chunk = chunkOfPayload (c.payload, c.frames);
        EXPECT_EQ (codec.validate (chunk), c.valid);
        EXPECT_EQ (codec.frameCount (chunk), c.frameCount);
    }

    // Silence markers: valid exactly when empty with 0 frames.
    auto marker = engine::makeSilenceMarker (makeKey (0, 0, StreamType::audio, 0, 960));
    EXPECT_TRUE (codec.validate (marker));
    // Each rule is broken alone: first a frame count without a payload, then a payload with the
    // count back at 0.
    marker.frames = 1;
    EXPECT_FALSE (codec.validate (marker));
    marker.frames = 0;
    marker.payload = toBlock (opusRecords ({ three }));
    EXPECT_FALSE (codec.validate (marker));
}

TEST_F (OpusPayload, DecodeAllHandsOutEveryPacketAndReportsDamage)
{
    const auto audio = sineBuffer (4 * frame, 440.0, 550.0, 0.5f);
    engine::EncodedPayload encoded;
    ASSERT_TRUE (codec.encode (audio, 4 * frame, encoded));
    const auto chunk = opusChunk (encoded);

    bool ok = false;
    // Four packets of 960 samples on two channels, 7680 values.
    EXPECT_EQ (decodeToVector (codec, chunk, &ok).size (), 4u * frame * 2);
    EXPECT_TRUE (ok);

    // The sink stops the walk: true while nothing failed.
    int calls = 0;
    EXPECT_TRUE (codec.decodeAll (chunk,
                                  [&] (const juce::AudioBuffer<float>& block, int count)
                                  {
                                      EXPECT_EQ (block.getNumChannels (), 2);
                                      EXPECT_EQ (count, frame);
                                      return ++calls < 2;
                                  }));
    EXPECT_EQ (calls, 2);

    // A packet that does not decode to 960 samples (2.5 ms) fails the chunk, but the walk goes on.
    RawEncoder raw;
    // 120 samples make a proper Opus packet, just not one of the length a chunk requires.
    const auto shortPacket = raw.encodeFrame (audio, 0, false, 120);
    const auto packets = packetsOf (encoded.bytes);
    codec.resetDecoder ();
    // The short packet sits between two good ones. Exactly two blocks come out, so the bad packet
    // is not handed to the sink and the one after it still is.
    EXPECT_EQ (
        decodeToVector (codec, chunkOfPayload (opusRecords ({ packets[0], shortPacket, packets[1] }), 3), &ok).size (),
        2u * frame * 2);
    EXPECT_FALSE (ok);

    // Framing damage: trailing byte (all packets still decoded), zero length, overrun, tiny payloads.
    auto trailing = toBytes (encoded.bytes);
    trailing.push_back (0);
    EXPECT_EQ (decodeToVector (codec, chunkOfPayload (trailing, 4), &ok).size (), 4u * frame * 2);
    EXPECT_FALSE (ok);
    decodeToVector (codec, chunkOfPayload (opusRecords ({ packets[0], {} }), 2), &ok);
    EXPECT_FALSE (ok);
    auto truncated = toBytes (encoded.bytes);
    // The last record now announces one byte more than is left.
    truncated.pop_back ();
    decodeToVector (codec, chunkOfPayload (truncated, 4), &ok);
    EXPECT_FALSE (ok);
    // An empty payload without the silence flag is an error, unlike the marker below.
    for (const Bytes& tiny : { Bytes {}, Bytes { 1 } })
    {
        decodeToVector (codec, chunkOfPayload (tiny, 0), &ok);
        EXPECT_FALSE (ok);
    }

    // A silence marker decodes to nothing, successfully, only when well-formed.
    calls = 0;
    const auto countCalls = [&] (const juce::AudioBuffer<float>&, int) { return ++calls > 0; };
    auto marker = engine::makeSilenceMarker (chunk.key);
    EXPECT_TRUE (codec.decodeAll (marker, countCalls));
    marker.frames = 1;
    EXPECT_FALSE (codec.decodeAll (marker, countCalls));
    EXPECT_EQ (calls, 0);
}

TEST_F (OpusPayload, DecodeFirstFrameNeedsAWholeFirstRecord)
{
    const auto audio = sineBuffer (2 * frame, 440.0, 550.0, 0.5f);
    engine::EncodedPayload encoded;
    ASSERT_TRUE (codec.encode (audio, 2 * frame, encoded));

    juce::AudioBuffer<float> out;
    EXPECT_TRUE (codec.decodeFirstFrame (opusChunk (encoded), out));
    EXPECT_EQ (out.getNumChannels (), 2);
    EXPECT_EQ (out.getNumSamples (), frame);
    // Shows that real audio was written, not just a buffer of the right size.
    EXPECT_GT (out.getMagnitude (0, frame), 0.0f);

    const auto first = packetsOf (encoded.bytes)[0];
    // One byte is too short for a length, the second case has a zero length, and the third
    // announces 200 bytes but holds two.
    for (const Bytes& bad : { Bytes { 1 }, opusRecords ({ {} }), Bytes { 200, 0, 1, 2 } })
        EXPECT_FALSE (codec.decodeFirstFrame (chunkOfPayload (bad, 1), out));
    // Damage after the first record does not matter here, although the same chunk would fail
    // validate.
    EXPECT_TRUE (codec.decodeFirstFrame (chunkOfPayload (opusRecords ({ first, {} }), 2), out));
}

TEST_F (OpusPayload, ResetAndPrimingReproduceAContinuousDecode)
{
    // Six frames of one take, cut into a chunk A of five packets and a chunk B of one.
    const auto audio = sineBuffer (6 * frame, 300.0, 450.0, 0.5f);
    // One continuous encode with prediction disabled only at the very start, so packet 5 is made
    // to follow the packets before it and its decoded samples depend on the decoder's history.
    RawEncoder raw;
    std::vector<Bytes> packets;
    for (int i = 0; i < 6; ++i)
        packets.push_back (raw.encodeFrame (audio, i * frame, i == 0));

    const auto chunkA =
        chunkOfPayload (opusRecords ({ packets[0], packets[1], packets[2], packets[3], packets[4] }), 5);
    const auto chunkB = chunkOfPayload (opusRecords ({ packets[5] }), 1);

    // Priming decodes exactly the last four packets of A: the same as a fresh decoder fed packets 1..5.
    RawDecoder reference;
    // The decoded samples are dropped on purpose; these calls only build up history. Packet 0 is
    // left out because A has five packets and priming uses the last four.
    for (int i = 1; i <= 4; ++i)
        reference.decode (packets[(std::size_t) i]);
    const auto expectedPrimed = reference.decode (packets[5]);

    decodeToVector (codec, chunkA); // leave unrelated history behind
    // The reference starts from a fresh decoder, so the codec has to be reset before it is primed;
    // otherwise the full decode above could still influence the result.
    codec.resetDecoder ();
    codec.primeDecoder (chunkA);
    // An exact comparison of floats works because both sides run the same libopus decoder over the
    // same packets.
    EXPECT_EQ (decodeToVector (codec, chunkB), expectedPrimed);

    // Reset alone: identical to a fresh decoder.
    RawDecoder fresh;
    const auto expectedFresh = fresh.decode (packets[5]);
    codec.resetDecoder ();
    EXPECT_EQ (decodeToVector (codec, chunkB), expectedFresh);
    // Guards the checks above: if history made no difference to packet 5, they would pass without
    // any priming.
    EXPECT_NE (expectedFresh, expectedPrimed);

    // A predecessor shorter than four packets is primed whole; a marker primes nothing.
    RawDecoder shortReference;
    shortReference.decode (packets[3]);
    shortReference.decode (packets[4]);
    const auto expectedShort = shortReference.decode (packets[5]);
    codec.resetDecoder ();
    codec.primeDecoder (chunkOfPayload (opusRecords ({ packets[3], packets[4] }), 2));
    EXPECT_EQ (decodeToVector (codec, chunkB), expectedShort);

    // After the marker the decoder has to be as it was after the reset, hence the fresh result and
    // not the primed one.
    codec.resetDecoder ();
    codec.primeDecoder (engine::makeSilenceMarker (chunkB.key));
    EXPECT_EQ (decodeToVector (codec, chunkB), expectedFresh);
}

TEST (ChunkPayloadSet, HandsOutOneReadyCodecPerStreamType)
{
    engine::ChunkPayloadSet set;
    // Types 0 to 2 have a codec. Any other value tried here gives null, so callers with a type
    // from outside have to check the result.
    EXPECT_EQ (set.forType (3), nullptr);
    EXPECT_EQ (set.forType (255), nullptr);

    auto* audio = dynamic_cast<engine::AudioChunkPayload*> (set.forType (0));
    ASSERT_NE (audio, nullptr);
    // hasCodec only reports and does not open anything, so forType itself must have opened the
    // codec.
    ASSERT_TRUE (audio->hasCodec ());

    // Mark the open encoder; a second forType (0) must hand out the same codec without reopening it.
    opus_encoder_ctl (audio->codecPair ().encoder, OPUS_SET_COMPLEXITY (3));
    EXPECT_EQ (set.forType (0), audio);
    opus_int32 complexity = 0;
    // Reading the mark back from the encoder goes further than comparing pointers: the same codec
    // object could have replaced its encoder and lost the setting.
    opus_encoder_ctl (audio->codecPair ().encoder, OPUS_GET_COMPLEXITY (&complexity));
    EXPECT_EQ (complexity, 3);

    ASSERT_NE (set.forType (1), nullptr);
    EXPECT_EQ (set.forType (1)->kind (), StreamType::midi);
    ASSERT_NE (set.forType (2), nullptr);
    EXPECT_EQ (set.forType (2)->kind (), StreamType::file);
    EXPECT_FALSE (set.forType (2)->decodesToAudio ());
}

} // namespace
