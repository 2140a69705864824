#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace kestrove::rewrite::engine
{

/** The libopus encoder and decoder of audio chunks: 48000 Hz, stereo, 192000 bit/s VBR, music signal,
    960-sample frames. Owns both codec objects. Not thread-safe: one user thread at a time. */
class OpusCodecPair
{
public:
    static constexpr int sampleRate = 48000;
    static constexpr int numChannels = 2;
    static constexpr int frameSamples = 960;
    static constexpr int bitRate = 192000;
    static constexpr int maxPacketBytes = 4000;

    OpusCodecPair () = default;
    ~OpusCodecPair ();
    OpusCodecPair (const OpusCodecPair&) = delete;
    OpusCodecPair& operator= (const OpusCodecPair&) = delete;

    /** Replaces the encoder and decoder by fresh ones; true when both exist. */
    bool open ();

    /** Decodes one packet into out (made 2 x 960 if it is not). Returns the number of samples per channel
        decoded, the libopus error when negative, or -1 without a decoder. */
    int decodeFrame (const std::uint8_t* data, int length, juce::AudioBuffer<float>& out);

    /** May be null. */
    OpusEncoder* encoder = nullptr;
    /** May be null. */
    OpusDecoder* decoder = nullptr;
    /** Interleaved stereo working buffer of one frame (1920 samples). */
    std::vector<float> scratch;

private:
    void destroy () noexcept;
};

} // namespace kestrove::rewrite::engine
