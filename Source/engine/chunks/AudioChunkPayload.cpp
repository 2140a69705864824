/*
 * Turns audio into payloads of length-prefixed Opus packets and back, and checks, counts and
 * hashes such payloads. The reading methods parse through RecordWalk, and each decides for itself
 * what a step other than a complete record means. The encoder and decoder keep state between
 * calls, so codecReady has to open the pair before any coding, and the reset and priming methods
 * then put that state where the next chunk needs it. decodeAll and primeDecoder share
 * decodeBuffer, so each decoded packet overwrites the one before.
 */
#include "engine/chunks/AudioChunkPayload.h"

#include <opus.h>

#include <algorithm>
#include <array>

namespace kestrove::rewrite::engine
{

namespace
{

constexpr std::size_t lengthFieldBytes = 2;

/** One step through the packet records of an Opus payload. Never reads outside [data, data + size). */
struct RecordWalk
{
    enum class Step
    {
        record,    // a complete record: packet and length are set
        endOfData, // no room for another length field
        zeroLength,
        overrun // the record claims more bytes than remain
    };

    // Keeps a bare pointer into the block, so the payload must outlive the walk and must not be
    // resized during it.
    RecordWalk (const juce::MemoryBlock& payload) noexcept
        : data (static_cast<const std::uint8_t*> (payload.getData ())), size (payload.getSize ())
    {
    }

    Step next () noexcept
    {
        // The first test keeps the unsigned subtraction in the second from wrapping.
        if (position >= size || size - position < lengthFieldBytes)
            return Step::endOfData;

        // Low byte first: the bytes 0x2C 0x01 give 0x2C | 0x100 = 300.
        length = static_cast<int> (data[position] | (data[position + 1] << 8));

        if (length == 0)
            return Step::zeroLength;

        // Two bytes are known to remain here, so the subtraction cannot go below zero. Position
        // moves only on a complete record, so after a failed step it still points at the offending
        // length field.
        if (static_cast<std::size_t> (length) > size - position - lengthFieldBytes)
            return Step::overrun;

        packet = data + position + lengthFieldBytes;
        position += lengthFieldBytes + static_cast<std::size_t> (length);
        return Step::record;
    }

    // Tells a clean end from a stray byte: both give endOfData, but with one byte left over
    // position is size - 1.
    bool atEnd () const noexcept { return position == size; }

    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
    const std::uint8_t* packet = nullptr;
    int length = 0;
};

} // namespace

AudioChunkPayload::AudioChunkPayload () : decodeBuffer (OpusCodecPair::numChannels, OpusCodecPair::frameSamples) {}

bool AudioChunkPayload::codecReady ()
{
    return pair.open ();
}

bool AudioChunkPayload::hasCodec () const
{
    return pair.encoder != nullptr && pair.decoder != nullptr;
}

bool AudioChunkPayload::validate (const Chunk& chunk) const
{
    // Has to come before the payload test, since a silence marker carries no payload and would be
    // refused there.
    if (chunk.silenceMarker)
        return isWellFormedSilenceMarker (chunk);

    if (chunk.frames < 0 || chunk.payload.getSize () == 0)
        return false;

    RecordWalk walk (chunk.payload);

    for (;;)
    {
        const auto step = walk.next ();

        // A 5-byte payload with a length of 2 and its packet ends the walk at position 4, so the
        // stray fifth byte makes it invalid.
        if (step == RecordWalk::Step::endOfData)
            return walk.atEnd ();

        if (step != RecordWalk::Step::record)
            return false;
    }
}

std::uint64_t AudioChunkPayload::contentHash (const juce::MemoryBlock& payload) const
{
    auto hash = contentHashBasis;
    RecordWalk walk (payload);

    for (;;)
    {
        const auto step = walk.next ();

        // A zero-length record hashes nothing and the walk goes on; only a record that does not fit ends it.
        if (step == RecordWalk::Step::zeroLength)
        {
            // next leaves position alone on a zero length; without this step the loop would read
            // the same field forever.
            walk.position += lengthFieldBytes;
            continue;
        }

        if (step != RecordWalk::Step::record)
            return hash;

        // Passing the running hash back in makes the result that of all packets laid end to end,
        // folded in the same order as encode does.
        hash = fnv1a64 (walk.packet, static_cast<std::size_t> (walk.length), hash);
    }
}

int AudioChunkPayload::frameCount (const Chunk& chunk) const
{
    RecordWalk walk (chunk.payload);
    int count = 0;

    while (walk.next () == RecordWalk::Step::record)
        ++count;

    return count;
}

bool AudioChunkPayload::encode (const juce::AudioBuffer<float>& audio, int numSamples, EncodedPayload& out)
{
    out.reset ();

    if (! hasCodec ())
        return false;

    constexpr int frameSamples = OpusCodecPair::frameSamples;
    // Bounds the reads below when the caller asks for more samples than the buffer holds.
    const int available = std::min (audio.getNumSamples (), numSamples);
    const int channels = audio.getNumChannels ();
    // A buffer marked clear (or one without channels) is encoded as digital silence.
    const bool silent = audio.hasBeenCleared () || channels == 0;
    const float* left = silent ? nullptr : audio.getReadPointer (0);
    // Mono gives min(0, 1) = 0, so both sides read channel 0; channels past the second are
    // ignored.
    const float* right = silent ? nullptr : audio.getReadPointer (std::min (channels - 1, 1));

    pair.scratch.resize (static_cast<std::size_t> (frameSamples * OpusCodecPair::numChannels));
    std::array<unsigned char, OpusCodecPair::maxPacketBytes> packet;

    juce::MemoryOutputStream stream (out.bytes, false);

    // Whole frames only: 2000 samples give frames at 0 and 960, and the last 80 samples are not
    // encoded.
    for (int start = 0; start + frameSamples <= available; start += frameSamples)
    {
        auto* interleaved = pair.scratch.data ();

        for (int i = 0; i < frameSamples; ++i)
        {
            interleaved[2 * i] = silent ? 0.0f : left[start + i];
            interleaved[2 * i + 1] = silent ? 0.0f : right[start + i];
        }

        // Tests the packets written rather than start, so if the first frame fails, the next one
        // is still made independent. The setting stays on in the encoder, hence the explicit 0 for
        // later frames.
        const bool firstOfChunk = out.frames == 0 && independentFirstPacket;
        opus_encoder_ctl (pair.encoder, OPUS_SET_PREDICTION_DISABLED (firstOfChunk ? 1 : 0));

        const int length = opus_encode_float (pair.encoder, interleaved, frameSamples, packet.data (),
                                              static_cast<opus_int32> (packet.size ()));

        // A failed frame leaves no record, because a zero length would make the payload invalid.
        // Later packets move up in its place, and failedFrames is the only trace of the gap.
        if (length <= 0)
        {
            ++out.failedFrames;
            continue;
        }

        const std::uint8_t lengthField[2] = { static_cast<std::uint8_t> (length & 0xff),
                                              static_cast<std::uint8_t> ((length >> 8) & 0xff) };
        stream.write (lengthField, sizeof (lengthField));
        stream.write (packet.data (), static_cast<std::size_t> (length));
        out.contentHash = fnv1a64 (packet.data (), static_cast<std::size_t> (length), out.contentHash);
        ++out.frames;
    }

    // The stream grows its block ahead of need; flushing trims out.bytes to the bytes really
    // written.
    stream.flush ();
    return true;
}

void AudioChunkPayload::primeEncoder (const juce::AudioBuffer<float>* audio, int numSamples)
{
    if (pair.encoder == nullptr)
        return;

    // Clears the signal history but keeps the encoder's settings. It comes before the early return
    // below, so a call without usable audio still leaves a fresh encoder.
    opus_encoder_ctl (pair.encoder, OPUS_RESET_STATE);

    constexpr int frameSamples = OpusCodecPair::frameSamples;
    if (audio == nullptr || audio->getNumChannels () == 0 ||
        std::min (numSamples, audio->getNumSamples ()) < frameSamples)
        return;

    // The last frames, as a view: their packets are thrown away, only the encoder's state is kept.
    const int available = std::min (numSamples, audio->getNumSamples ());
    // With 10000 samples available this is min(10, 4) * 960 = 3840, so the view starts at 6160 and
    // ends exactly where the audio does.
    const int count = std::min (available / frameSamples, primingPackets) * frameSamples;
    const juce::AudioBuffer<float> last (const_cast<float* const*> (audio->getArrayOfReadPointers ()),
                                         audio->getNumChannels (), available - count, count);
    EncodedPayload discarded;
    encode (last, count, discarded);
}

void AudioChunkPayload::resetDecoder ()
{
    if (pair.decoder != nullptr)
        opus_decoder_ctl (pair.decoder, OPUS_RESET_STATE);
}

void AudioChunkPayload::primeDecoder (const Chunk& previous)
{
    // A ring of the latest packets, so one pass suffices without knowing the record count. The
    // pointers lead into previous.payload.
    std::array<const std::uint8_t*, primingPackets> packets {};
    std::array<int, primingPackets> lengths {};
    std::size_t seen = 0;
    RecordWalk walk (previous.payload);

    while (walk.next () == RecordWalk::Step::record)
    {
        packets[seen % primingPackets] = walk.packet;
        lengths[seen % primingPackets] = walk.length;
        ++seen;
    }

    const std::size_t count = std::min<std::size_t> (seen, primingPackets);

    // Oldest first, as the decoder's history depends on order: after 6 packets i runs from 2 to 5
    // and reads slots 2, 3, 0, 1.
    for (std::size_t i = seen - count; i < seen; ++i)
        pair.decodeFrame (packets[i % primingPackets], lengths[i % primingPackets], decodeBuffer);
}

bool AudioChunkPayload::decodeAll (const Chunk& chunk, const DecodeSink& sink)
{
    if (! hasCodec ())
        return false;

    if (chunk.silenceMarker)
        return isWellFormedSilenceMarker (chunk);

    // An empty payload would otherwise count as a clean end and be reported as decoded.
    if (chunk.payload.getSize () < lengthFieldBytes)
        return false;

    RecordWalk walk (chunk.payload);
    bool anyFailed = false;

    for (;;)
    {
        const auto step = walk.next ();

        if (step == RecordWalk::Step::endOfData)
            return walk.atEnd () && ! anyFailed;

        if (step != RecordWalk::Step::record)
            return false;

        const int decoded = pair.decodeFrame (walk.packet, walk.length, decodeBuffer);

        // The sink gets nothing for a packet that fails, but later packets are still delivered and
        // the final result is false.
        if (decoded != OpusCodecPair::frameSamples)
        {
            anyFailed = true;
            continue;
        }

        // A sink that wants no more ends the decode early; the records after this one are then
        // neither checked nor counted against the result.
        if (! sink (decodeBuffer, decoded))
            return ! anyFailed;
    }
}

bool AudioChunkPayload::decodeFirstFrame (const Chunk& chunk, juce::AudioBuffer<float>& out)
{
    if (! hasCodec ())
        return false;

    RecordWalk walk (chunk.payload);

    if (walk.next () != RecordWalk::Step::record)
        return false;

    // Decodes from whatever history the decoder holds and advances it, as there is no reset here.
    return pair.decodeFrame (walk.packet, walk.length, out) == OpusCodecPair::frameSamples;
}

} // namespace kestrove::rewrite::engine
