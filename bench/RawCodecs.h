/*
 * RawOpusCodec only opens and configures a pair of libopus states, which callers then drive
 * through its public pointers, while each FLAC function runs a whole stream in one call. libFLAC
 * works through callbacks, so both FLAC functions pass a pointer to a local object as client data
 * and the static callbacks cast it back. Samples enter the encoder as floats but leave the decoder
 * as integers.
 */
#pragma once

// libopus and libFLAC called directly, set up as the chunk codecs set them up: the baselines the codec
// benchmarks compare against.

#include <juce_audio_basics/juce_audio_basics.h>

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <opus.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kestrove::rewrite::bench
{
/** A stereo libopus encoder and decoder with the Opus chunk codec's settings (192 kbit/s VBR, music). */
struct RawOpusCodec
{
    // libopus takes only certain rates: 48000 works, 44100 does not. The settings below concern
    // the encoder alone; the decoder reads what it needs from the packets.
    explicit RawOpusCodec (int sampleRate)
    {
        int error = 0;
        encoder = opus_encoder_create (sampleRate, 2, OPUS_APPLICATION_AUDIO, &error);
        decoder = opus_decoder_create (sampleRate, 2, &error);
        opus_encoder_ctl (encoder, OPUS_SET_BITRATE (192000));
        opus_encoder_ctl (encoder, OPUS_SET_VBR (1));
        opus_encoder_ctl (encoder, OPUS_SET_SIGNAL (OPUS_SIGNAL_MUSIC));
    }

    ~RawOpusCodec()
    {
        opus_encoder_destroy (encoder);
        opus_decoder_destroy (decoder);
    }

    // The struct owns both states through raw pointers, so a copy would destroy them a second
    // time.
    RawOpusCodec (const RawOpusCodec&) = delete;
    RawOpusCodec& operator= (const RawOpusCodec&) = delete;

    OpusEncoder* encoder = nullptr;
    OpusDecoder* decoder = nullptr;
};

/** Encodes the stereo buffers one after another into one FLAC stream in memory, with the settings JUCE's FLAC
    writer applies to the lossless chunks (24 bits, mid-side, variable block size, escape coding). */
inline std::vector<FLAC__byte> encodeRawFlac24 (const std::vector<const juce::AudioBuffer<float>*>& parts,
                                                int sampleRate)
{
    struct Writer
    {
        static FLAC__StreamEncoderWriteStatus write (const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                     size_t bytes, unsigned, unsigned, void* data)
        {
            auto* out = static_cast<std::vector<FLAC__byte>*> (data);
            out->insert (out->end(), buffer, buffer + bytes);
            return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
        }
    };

    std::vector<FLAC__byte> stream;
    auto* encoder = FLAC__stream_encoder_new();
    // The settings must precede init_stream, since libFLAC refuses changes to an initialised
    // encoder.
    FLAC__stream_encoder_set_do_mid_side_stereo (encoder, true);
    FLAC__stream_encoder_set_loose_mid_side_stereo (encoder, true);
    FLAC__stream_encoder_set_channels (encoder, 2);
    FLAC__stream_encoder_set_bits_per_sample (encoder, 24);
    FLAC__stream_encoder_set_sample_rate (encoder, static_cast<unsigned> (sampleRate));
    FLAC__stream_encoder_set_blocksize (encoder, 0);
    FLAC__stream_encoder_set_do_escape_coding (encoder, true);
    // Without a seek callback libFLAC cannot go back at the end to complete the stream header, so
    // the output is purely appended.
    FLAC__stream_encoder_init_stream (encoder, Writer::write, nullptr, nullptr, nullptr, &stream);

    constexpr int step = 4096;
    std::vector<FLAC__int32> left (step), right (step);
    const FLAC__int32* channels[2] = { left.data(), right.data() };
    // Full scale is 2^23: 0.5 becomes 4194304, while 1.0 would give 8388608, one past the 24-bit
    // maximum, and is clamped to 8388607.
    const auto to24 = [] (float x)
    {
        return static_cast<FLAC__int32> (
            juce::roundToInt (std::clamp (static_cast<double> (x) * 8388608.0, -8388608.0, 8388607.0)));
    };

    for (const auto* part : parts)
        for (int at = 0; at < part->getNumSamples(); at += step)
        {
            // A part of 10000 samples goes in as 4096, 4096 and 1808. The encoder buffers across
            // calls, so a short step does not end a FLAC block and parts join without a seam.
            const int count = std::min (step, part->getNumSamples() - at);
            for (int i = 0; i < count; ++i)
            {
                left[static_cast<std::size_t> (i)] = to24 (part->getSample (0, at + i));
                right[static_cast<std::size_t> (i)] = to24 (part->getSample (1, at + i));
            }
            FLAC__stream_encoder_process (encoder, channels, static_cast<unsigned> (count));
        }

    // Flushes the samples still buffered through the write callback, so it must run before the
    // stream is returned.
    FLAC__stream_encoder_finish (encoder);
    FLAC__stream_encoder_delete (encoder);
    return stream;
}

/** Decodes a FLAC stream held in memory, handing each frame to onFrame (blocksize, channel buffers). */
template<typename OnFrame>
void decodeRawFlac (const std::vector<FLAC__byte>& stream, OnFrame& onFrame)
{
    struct Reading
    {
        const std::vector<FLAC__byte>* stream;
        std::size_t at;
        OnFrame* onFrame;

        static FLAC__StreamDecoderReadStatus read (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                   void* data)
        {
            auto* r = static_cast<Reading*> (data);
            // On entry *bytes is the room in the buffer, on return the amount supplied. Once
            // everything is read, count is 0, which signals the end of the stream.
            const auto count = std::min (*bytes, r->stream->size() - r->at);
            std::copy_n (r->stream->data() + r->at, count, buffer);
            r->at += count;
            *bytes = count;
            return count == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                              : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        }

        // The channel buffers belong to the decoder and last only for this call, so onFrame must
        // copy whatever it keeps.
        static FLAC__StreamDecoderWriteStatus decoded (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                       const FLAC__int32* const buffer[], void* data)
        {
            (*static_cast<Reading*> (data)->onFrame) (static_cast<int> (frame->header.blocksize), buffer);
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }

        // libFLAC does not initialise a decoder without an error callback.
        static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}
    };

    Reading reading { &stream, 0, &onFrame };
    auto* decoder = FLAC__stream_decoder_new();
    FLAC__stream_decoder_init_stream (decoder, Reading::read, nullptr, nullptr, nullptr, nullptr, Reading::decoded,
                                      nullptr, Reading::error, &reading);
    FLAC__stream_decoder_process_until_end_of_stream (decoder);
    FLAC__stream_decoder_delete (decoder);
}
} // namespace kestrove::rewrite::bench
