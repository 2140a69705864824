/*
 * Creates, configures and frees a libopus encoder and decoder, and decodes packets into separate
 * left and right channels. open has to succeed before decodeFrame can give samples; it leaves
 * either both codecs or neither, since its failure paths go through destroy. The decoder carries
 * state from one packet to the next, so packets belong in stream order.
 */
#include "engine/chunks/OpusCodecPair.h"

#include <opus.h>

namespace kestrove::rewrite::engine
{

OpusCodecPair::~OpusCodecPair ()
{
    destroy ();
}

void OpusCodecPair::destroy () noexcept
{
    if (encoder != nullptr)
        opus_encoder_destroy (encoder);

    if (decoder != nullptr)
        opus_decoder_destroy (decoder);

    // Clearing the pointers lets destroy run again, from open or the destructor, without freeing
    // twice.
    encoder = nullptr;
    decoder = nullptr;
}

bool OpusCodecPair::open ()
{
    destroy ();
    scratch.assign (static_cast<std::size_t> (frameSamples * numChannels), 0.0f);

    int error = OPUS_OK;
    encoder = opus_encoder_create (sampleRate, numChannels, OPUS_APPLICATION_AUDIO, &error);

    if (error != OPUS_OK || encoder == nullptr)
    {
        destroy ();
        return false;
    }

    // Only these three: no in-band FEC, DTX, complexity or loss percentage, so every peer's packets are alike.
    opus_encoder_ctl (encoder, OPUS_SET_BITRATE (bitRate));
    opus_encoder_ctl (encoder, OPUS_SET_VBR (1));
    opus_encoder_ctl (encoder, OPUS_SET_SIGNAL (OPUS_SIGNAL_MUSIC));

    decoder = opus_decoder_create (sampleRate, numChannels, &error);

    if (error != OPUS_OK || decoder == nullptr)
    {
        destroy ();
        return false;
    }

    return true;
}

int OpusCodecPair::decodeFrame (const std::uint8_t* data, int length, juce::AudioBuffer<float>& out)
{
    if (decoder == nullptr)
        return -1;

    if (out.getNumChannels () != numChannels || out.getNumSamples () != frameSamples)
        out.setSize (numChannels, frameSamples);

    // scratch is a public member, so its size is checked again before libopus writes up to 1920
    // floats into it.
    if (scratch.size () < static_cast<std::size_t> (frameSamples * numChannels))
        scratch.assign (static_cast<std::size_t> (frameSamples * numChannels), 0.0f);

    // The capacity is counted per channel, so a packet longer than 960 samples comes back as a
    // negative error.
    const int decoded = opus_decode_float (decoder, data, length, scratch.data (), frameSamples, 0);

    if (decoded > 0)
    {
        auto* left = out.getWritePointer (0);
        auto* right = out.getWritePointer (1);

        // If fewer than 960 samples were decoded, the rest of out keeps its earlier contents.
        for (int i = 0; i < decoded; ++i)
        {
            left[i] = scratch[static_cast<std::size_t> (2 * i)];
            right[i] = scratch[static_cast<std::size_t> (2 * i + 1)];
        }
    }

    return decoded;
}

} // namespace kestrove::rewrite::engine
