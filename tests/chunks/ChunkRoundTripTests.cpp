// Synthetic audio (sines, noise, silence) captured into chunks, sent through the chunk message and played back
// through the codecs the way playback does it (reset, prime with the previous chunk, decode): FLAC gives the
// 24-bit input back exactly, Opus within its expected coding error.

#include "chunks/ChunkTestSupport.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/FlacAudioChunkPayload.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <iostream>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::StreamType;

constexpr int chunkSamples = 24000; // one beat at 120 bpm
constexpr int chunkCount = 4;
constexpr int takeSamples = chunkSamples * chunkCount;

/** Cuts the take into chunks, encodes each, and passes it through the message form and validation. */
std::vector<engine::Chunk> capture (engine::ChunkPayload& codec, const juce::AudioBuffer<float>& take, bool lossless)
{
    std::vector<engine::Chunk> chunks;

    for (int index = 0; index < chunkCount; ++index)
    {
        juce::AudioBuffer<float> part (2, chunkSamples);
        for (int ch = 0; ch < 2; ++ch)
            part.copyFrom (ch, 0, take, ch, index * chunkSamples, chunkSamples);

        engine::EncodedPayload encoded;
        EXPECT_TRUE (codec.encode (part, chunkSamples, encoded));
        EXPECT_EQ (encoded.failedFrames, 0u);

        engine::Chunk chunk;
        chunk.key = makeKey (0, 0, StreamType::audio, index * 960, index * 960 + 960);
        chunk.payload = encoded.bytes;
        chunk.contentHash = encoded.contentHash;
        chunk.frames = (std::int32_t) encoded.frames;
        chunk.lossless = lossless;

        const auto message = engine::encodeChunkMessage (chunk);
        engine::Chunk received;
        EXPECT_TRUE (engine::decodeChunkMessage (message.getData (), message.getSize (), received));
        EXPECT_TRUE (codec.validate (received));
        EXPECT_EQ (codec.contentHash (received.payload), received.contentHash);
        chunks.push_back (std::move (received));
    }

    return chunks;
}

juce::AudioBuffer<float> playBack (engine::ChunkPayload& codec, const std::vector<engine::Chunk>& chunks)
{
    juce::AudioBuffer<float> out (2, takeSamples);
    out.clear ();
    int at = 0;

    for (std::size_t i = 0; i < chunks.size (); ++i)
    {
        codec.resetDecoder ();
        if (i > 0)
            codec.primeDecoder (chunks[i - 1]);

        EXPECT_TRUE (codec.decodeAll (chunks[i],
                                      [&] (const juce::AudioBuffer<float>& block, int count)
                                      {
                                          const int room = std::min (count, takeSamples - at);
                                          for (int ch = 0; ch < 2; ++ch)
                                              out.copyFrom (ch, at, block, ch, 0, room);
                                          at += room;
                                          return true;
                                      }));
    }

    EXPECT_EQ (at, takeSamples);
    return out;
}

/** The same take through plain libopus as one continuous stream: the codec's own error, without chunking. */
juce::AudioBuffer<float> continuousOpus (const juce::AudioBuffer<float>& take)
{
    int error = 0;
    auto* encoder = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    auto* decoder = opus_decoder_create (48000, 2, &error);
    opus_encoder_ctl (encoder, OPUS_SET_BITRATE (192000));
    opus_encoder_ctl (encoder, OPUS_SET_VBR (1));
    opus_encoder_ctl (encoder, OPUS_SET_SIGNAL (OPUS_SIGNAL_MUSIC));

    juce::AudioBuffer<float> out (2, takeSamples);
    std::vector<float> interleaved (960 * 2);
    unsigned char packet[4000];

    for (int start = 0; start < takeSamples; start += 960)
    {
        for (int i = 0; i < 960; ++i)
            for (int ch = 0; ch < 2; ++ch)
                interleaved[(std::size_t) (2 * i + ch)] = take.getSample (ch, start + i);

        const int length = opus_encode_float (encoder, interleaved.data (), 960, packet, 4000);
        EXPECT_EQ (opus_decode_float (decoder, packet, length, interleaved.data (), 960, 0), 960);

        for (int i = 0; i < 960; ++i)
            for (int ch = 0; ch < 2; ++ch)
                out.setSample (ch, start + i, interleaved[(std::size_t) (2 * i + ch)]);
    }

    opus_encoder_destroy (encoder);
    opus_decoder_destroy (decoder);
    return out;
}

/** SNR in dB of decoded against the input, with the codec's delay removed and the edges left out; with
    awayFromChunkStarts, also without the first 4 frames of every chunk. */
double snrDb (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& decoded, int delay,
              bool awayFromChunkStarts = false)
{
    double signal = 0.0, noise = 0.0;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 960; i + delay < takeSamples - 960; ++i)
        {
            if (awayFromChunkStarts && (i + delay) % chunkSamples < 4 * 960)
                continue;

            const double x = input.getSample (ch, i);
            const double error = decoded.getSample (ch, i + delay) - x;
            signal += x * x;
            noise += error * error;
        }

    return 10.0 * std::log10 (signal / std::max (noise, 1e-30));
}

struct Signal
{
    const char* name;
    juce::AudioBuffer<float> audio;
    double minimumOpusSnrDb;
};

std::vector<Signal> signals ()
{
    auto mixed = sineBuffer (takeSamples, 220.0, 330.0, 0.3f);
    const auto noise = noiseBuffer (takeSamples, 0.1f, 11);
    for (int ch = 0; ch < 2; ++ch)
        mixed.addFrom (ch, 0, noise, ch, 0, takeSamples);

    // Thresholds sit under the SNR measured with libopus 1.3.1 at 192 kbit/s (printed by the test): sines
    // 37.3 dB, sines under noise 17.3 dB, full-band white noise 5.9 dB (a perceptual codec keeps the band
    // energies of noise, not its waveform).
    return {
        { "sines 440/660 Hz", sineBuffer (takeSamples, 440.0, 660.0, 0.5f), 32.0 },
        { "white noise", noiseBuffer (takeSamples, 0.5f, 3), 4.5 },
        { "sines under noise", mixed, 15.0 },
    };
}

TEST (ChunkRoundTrip, FlacGivesBack24BitInputExactly)
{
    engine::FlacAudioChunkPayload codec;
    auto all = signals ();
    all.push_back ({ "silence", juce::AudioBuffer<float> (2, takeSamples), 0.0 });
    all.back ().audio.clear ();

    for (auto& signal : all)
    {
        SCOPED_TRACE (signal.name);
        quantiseTo24Bits (signal.audio);
        const auto decoded = playBack (codec, capture (codec, signal.audio, true));

        int mismatches = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < takeSamples; ++i)
                mismatches += decoded.getSample (ch, i) != signal.audio.getSample (ch, i);
        EXPECT_EQ (mismatches, 0);
    }
}

TEST (ChunkRoundTrip, OpusStaysWithinTheCodecsExpectedError)
{
    engine::AudioChunkPayload codec;
    ASSERT_TRUE (codec.codecReady ());
    opus_int32 delay = 0;
    opus_encoder_ctl (codec.codecPair ().encoder, OPUS_GET_LOOKAHEAD (&delay));
    EXPECT_EQ (delay, 312);
    EXPECT_EQ (codec.decoderDelay (), delay) << "playback takes out what the encoder holds back";

    for (const auto& signal : signals ())
    {
        SCOPED_TRACE (signal.name);
        ASSERT_TRUE (codec.codecReady ()); // a fresh encoder: no tail of the previous signal in its look-ahead
        const auto decoded = playBack (codec, capture (codec, signal.audio, false));
        const double snr = snrDb (signal.audio, decoded, delay);
        const auto continuous = continuousOpus (signal.audio);
        const double continuousSnr = snrDb (signal.audio, continuous, delay);
        const double interiorSnr = snrDb (signal.audio, decoded, delay, true);
        const double continuousInteriorSnr = snrDb (signal.audio, continuous, delay, true);
        std::cout << "[ measured ] Opus 192 kbit/s SNR, " << signal.name << ": chunks " << juce::String (snr, 1)
                  << " dB (away from chunk starts " << juce::String (interiorSnr, 1) << " dB), continuous libopus "
                  << juce::String (continuousSnr, 1) << " dB (" << juce::String (continuousInteriorSnr, 1) << " dB)\n";
        ::testing::Test::RecordProperty (signal.name, juce::String (snr, 1).toStdString ());
        EXPECT_GT (snr, signal.minimumOpusSnrDb);

        // Away from the chunk starts (where the first packet codes without prediction and the decoder was
        // primed with only four packets) the chunks decode as well as one continuous stream.
        EXPECT_GT (interiorSnr, continuousInteriorSnr - 1.0);
    }

    // Digital silence stays (near) silent.
    juce::AudioBuffer<float> silence (2, takeSamples);
    silence.clear ();
    ASSERT_TRUE (codec.codecReady ());
    const auto decoded = playBack (codec, capture (codec, silence, false));
    EXPECT_LT (decoded.getMagnitude (0, takeSamples), 1.0e-4f);
}

} // namespace
