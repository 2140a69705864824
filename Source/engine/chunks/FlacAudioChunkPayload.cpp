/*
 * Turns stereo float audio into a complete FLAC stream in memory and back. Encoding converts
 * blocks of samples to 24-bit integers, lets JUCE's writer finish the stream, and only then hashes
 * it and counts its frames. Decoding opens a new reader over the payload for each call and hands
 * out blocks of up to 960 samples. The frame count is read straight from the STREAMINFO header,
 * without decoding, and uses the same rounding as the encoder.
 */
#include "engine/chunks/FlacAudioChunkPayload.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace kestrove::rewrite::engine
{

namespace
{

constexpr int conversionBlock = 4096;
constexpr std::size_t streamHeadroomBytes = 65536;
constexpr double fullScale24 = 8388608.0;

/** Float to a 24-bit sample, left-justified in 32 bits as JUCE's integer writer expects. Scaling by 2^23
    makes every 24-bit value that a reader hands back as float come out as the same integer again, so a
    decode and re-encode is lossless at 24 bits. */
int toLeftJustified24 (float sample) noexcept
{
    const double scaled = static_cast<double> (sample) * fullScale24;

    // NaN passes through std::clamp unchanged and has no integer value, so it becomes silence.
    if (std::isnan (scaled))
        return 0;

    // 0.5 scales to 4194304 and leaves as 1073741824. The upper limit is 8388607, so 1.0 is
    // clipped by one step; without that the multiplication by 256 would overflow an int.
    return juce::roundToInt (std::clamp (scaled, -fullScale24, fullScale24 - 1.0)) * 256;
}

std::unique_ptr<juce::AudioFormatReader> openReader (const Chunk& chunk)
{
    juce::FlacAudioFormat format;
    // The stream reads the chunk's payload in place, so the chunk must outlive the reader.
    // createReaderFor takes ownership and deletes the stream if no reader can be made.
    auto* stream = new juce::MemoryInputStream (chunk.payload.getData (), chunk.payload.getSize (), false);
    return std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (stream, true));
}

std::int64_t usableSamples (const juce::AudioFormatReader& reader) noexcept
{
    // The length comes from the stream's own header, so it is bounded before it controls the
    // decode loop.
    return std::clamp<std::int64_t> (reader.lengthInSamples, 0, FlacAudioChunkPayload::maxSamples);
}

bool writeSamples (juce::AudioFormatWriter& writer, const juce::AudioBuffer<float>& audio, int numSamples)
{
    std::vector<int> left (conversionBlock), right (conversionBlock);
    // The writer expects a channel list that ends with a null pointer.
    const int* channels[3] = { left.data (), right.data (), nullptr };
    const float* sourceLeft = audio.getReadPointer (0);
    const float* sourceRight = audio.getReadPointer (1);

    for (int start = 0; start < numSamples; start += conversionBlock)
    {
        const int count = std::min (conversionBlock, numSamples - start);

        for (int i = 0; i < count; ++i)
        {
            left[static_cast<std::size_t> (i)] = toLeftJustified24 (sourceLeft[start + i]);
            right[static_cast<std::size_t> (i)] = toLeftJustified24 (sourceRight[start + i]);
        }

        if (! writer.write (channels, count))
            return false;
    }

    return true;
}

} // namespace

int FlacAudioChunkPayload::framesForSamples (std::int64_t samples) noexcept
{
    const auto capped = std::clamp<std::int64_t> (samples, 0, maxSamples);
    // 960 samples give 1 frame, 961 give 2, and 1440000 or more give 1500.
    return static_cast<int> ((capped + frameSamples - 1) / frameSamples);
}

bool FlacAudioChunkPayload::validate (const Chunk& chunk) const
{
    if (chunk.silenceMarker)
        return isWellFormedSilenceMarker (chunk);

    const auto size = chunk.payload.getSize ();

    // The size test must stay ahead of memcmp, which reads four bytes.
    return chunk.frames >= 0 && size >= minPayloadBytes && size <= maxPayloadBytes &&
           std::memcmp (chunk.payload.getData (), "fLaC", 4) == 0;
}

std::uint64_t FlacAudioChunkPayload::contentHash (const juce::MemoryBlock& payload) const
{
    return fnv1a64 (payload.getData (), payload.getSize ());
}

int FlacAudioChunkPayload::frameCount (const Chunk& chunk) const
{
    // 42 bytes cover the 4-byte mark, a 4-byte block header and the 34-byte STREAMINFO, so the
    // reads up to byte 25 below stay inside the payload.
    if (chunk.silenceMarker || chunk.payload.getSize () < minPayloadBytes)
        return 0;

    // STREAMINFO's 36-bit total sample count: low nibble of byte 21, then bytes 22..25, big-endian.
    const auto* bytes = static_cast<const std::uint8_t*> (chunk.payload.getData ());
    std::int64_t samples = bytes[21] & 0x0f;

    // One second of audio is stored as nibble 0 and bytes 00 00 BB 80, which shift together to
    // 48000 and give 50 frames.
    for (int i = 22; i <= 25; ++i)
        samples = (samples << 8) | bytes[i];

    return framesForSamples (samples);
}

bool FlacAudioChunkPayload::encode (const juce::AudioBuffer<float>& audio, int numSamples, EncodedPayload& out)
{
    out.reset ();

    // writeSamples reads channels 0 and 1 up to numSamples without checks of its own, so both
    // limits are enforced here; further channels are ignored.
    if (numSamples < 1 || audio.getNumChannels () < numChannels || audio.getNumSamples () < numSamples)
        return false;

    bool written = false;
    {
        juce::FlacAudioFormat format;
        // Room for the stream up front (verbatim 24-bit samples plus headers), so the stream is not copied
        // again and again while it grows; the stream trims the block to what was written.
        out.bytes.setSize (static_cast<std::size_t> (numSamples) * numChannels * 3 + streamHeadroomBytes);
        auto stream = std::make_unique<juce::MemoryOutputStream> (out.bytes, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (stream.get (), sampleRate, numChannels, bitsPerSample, {}, 0));

        if (writer == nullptr)
        {
            // The stream refers to out.bytes and trims it on destruction, so it has to go before
            // the block is emptied.
            stream.reset ();
            out.bytes.reset ();
            return false;
        }

        stream.release (); // the writer owns it now
        written = writeSamples (*writer, audio, numSamples);
        // Destroying the writer finishes the stream and rewrites STREAMINFO with the final sample count.
    }

    if (! written)
    {
        out.bytes.reset ();
        return false;
    }

    // The hash has to wait until the writer is gone: before that the block still has its spare
    // room and STREAMINFO lacks the final count.
    out.contentHash = fnv1a64 (out.bytes.getData (), out.bytes.getSize ());
    out.failedFrames = 0;
    out.frames = static_cast<std::uint32_t> (framesForSamples (numSamples));
    return true;
}

bool FlacAudioChunkPayload::decodeAll (const Chunk& chunk, const DecodeSink& sink)
{
    if (chunk.silenceMarker)
        return true;

    auto reader = openReader (chunk);

    if (reader == nullptr)
        return false;

    const auto total = usableSamples (*reader);
    juce::AudioBuffer<float> buffer (numChannels, frameSamples);

    for (std::int64_t position = 0; position < total;)
    {
        // 48500 samples give 50 full blocks and one of 500. The buffer is reused, so samples past
        // count in that last block are left over from the one before.
        const int count = static_cast<int> (std::min<std::int64_t> (frameSamples, total - position));

        if (! reader->read (&buffer, 0, count, position, true, true))
            return false;

        // A sink that returns false ends the decoding early, and that counts as success; false is
        // returned only for a failed open or read.
        if (! sink (buffer, count))
            return true;

        position += count;
    }

    return true;
}

bool FlacAudioChunkPayload::decodeFirstFrame (const Chunk& chunk, juce::AudioBuffer<float>& out)
{
    if (chunk.silenceMarker)
        return false;

    auto reader = openReader (chunk);

    if (reader == nullptr || reader->lengthInSamples <= 0)
        return false;

    // A stream shorter than 960 samples gives a shorter buffer, not a padded one.
    const int count = static_cast<int> (std::min<std::int64_t> (frameSamples, reader->lengthInSamples));
    out.setSize (numChannels, count);
    return reader->read (&out, 0, count, 0, true, true);
}

} // namespace kestrove::rewrite::engine
