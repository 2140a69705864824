/*
 * Decodes stored chunks to 48 kHz stereo, trimmed and completed so that neighbouring chunks can
 * follow one another. The history found by buildDecoderHistory is an input to decodeChunkTo48,
 * which resets the codecs, primes them, decodes the chunk and then reads the next chunk's first
 * frame. Decoder state carries from each of these steps to the next, so their order is fixed. The
 * intermediate samples sit in ChunkDecodeScratch, which later decodes reuse, and the results are
 * copied into the caller's buffers.
 */
#include "engine/playback/ChunkDecoding.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{

namespace
{

constexpr int frameSamples = 960;

std::int64_t stereoBytes (const juce::AudioBuffer<float>& buffer) noexcept
{
    return static_cast<std::int64_t> (buffer.getNumSamples ()) * buffer.getNumChannels () *
           static_cast<std::int64_t> (sizeof (float));
}

/** Copies count samples of a decoded block from sourceStart (mono duplicated to both sides) into dest at
    destStart. */
void copyBlock (const juce::AudioBuffer<float>& block, int sourceStart, int count, juce::AudioBuffer<float>& dest,
                int destStart)
{
    if (count <= 0)
        return;

    const int channels = block.getNumChannels ();

    // Without channels, the index channels - 1 used below would be -1, so such a block is written
    // as silence.
    if (channels == 0 || block.hasBeenCleared ())
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::clear (dest.getWritePointer (c, destStart), count);
        return;
    }

    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::copy (dest.getWritePointer (c, destStart),
                                           block.getReadPointer (std::min (c, channels - 1), sourceStart), count);
}

} // namespace

// Walks backwards from index and stores pointers into list, so the history is valid only while
// list is neither changed nor destroyed.
DecoderHistory buildDecoderHistory (const std::vector<PlacedChunk>& list, std::size_t index,
                                    const ChunkPayload& streamCodec)
{
    DecoderHistory history;

    if (index >= list.size () || index == 0 || list[index].chunk.lossless)
        return history;

    const Chunk& decoded = list[index].chunk;
    int budget = historyFrameBudget;

    for (std::size_t i = index; i-- > 0;)
    {
        const Chunk& earlier = list[i].chunk;
        const Chunk& after = list[i + 1].chunk;

        // A gap in ticks or a change of codec ends the search, since older chunks would not lead
        // directly into the decoded one.
        if (earlier.key.tickEnd != after.key.tickStart || earlier.lossless != decoded.lossless)
            break;

        const int frames = streamCodec.frameCount (earlier);

        if (frames <= 0)
            break;

        history.chunks[static_cast<std::size_t> (history.count)] = &earlier;
        history.contentHashes[static_cast<std::size_t> (history.count)] = earlier.contentHash;
        ++history.count;
        // Predecessors of 1, 2 and 10 frames, newest first, take the budget from 4 to 3, 1 and -3,
        // so three chunks are kept. Each accepted chunk costs at least 1.
        budget -= std::min (frames, historyFrameBudget);

        if (budget <= 0 || history.count >= DecoderHistory::maxChunks)
            break;
    }

    return history;
}

void ChunkDecodeScratch::notePeak () noexcept
{
    peakBytes = std::max (peakBytes, stereoBytes (decode) + stereoBytes (tail));
}

void ChunkDecodeScratch::release ()
{
    // Must come first: the sizes it measures are gone once the buffers are replaced.
    notePeak ();
    decode = juce::AudioBuffer<float> (2, 0);
    tail = juce::AudioBuffer<float> (2, 0);
}

bool decodeChunkTo48 (const PlaybackCodecs& codecs, ChunkDecodeScratch& scratch, const Chunk& chunk,
                      const DecoderHistory& history, const Chunk* next, juce::AudioBuffer<float>& out,
                      juce::AudioBuffer<float>& tail, ChunkDecodeCounts* counts)
{
    ChunkPayload& codec = codecs.forChunk (chunk);

    const int frames = codec.frameCount (chunk);
    // One frame more than the smaller of the two frame counts: 50 frames give 51 x 960 = 48960
    // samples. The sum is 64-bit so that a huge count reaches the clamp without overflowing.
    const std::int64_t wanted =
        (static_cast<std::int64_t> (std::min (std::max (chunk.frames, 0), frames)) + 1) * frameSamples;
    const int capacity = static_cast<int> (std::clamp<std::int64_t> (wanted, frameSamples, maxDecodeSamples));

    if (scratch.decode.getNumChannels () != 2 || scratch.decode.getNumSamples () < capacity)
    {
        scratch.decode.setSize (2, capacity, false, false, true);
        scratch.notePeak ();
    }

    // Both decoders are reset, whichever one this chunk uses, because a primer or the next chunk
    // may use the other.
    codecs.stream->resetDecoder ();
    if (codecs.lossless != nullptr)
        codecs.lossless->resetDecoder ();

    for (int i = history.count; i-- > 0;)
        if (const Chunk* primer = history.chunks[static_cast<std::size_t> (i)])
            codecs.forChunk (*primer).primeDecoder (*primer);

    int written = 0;
    bool truncated = false;
    const bool decoded = codec.decodeAll (chunk,
                                          [&] (const juce::AudioBuffer<float>& block, int samples)
                                          {
                                              // Limited by capacity and not by the buffer's real
                                              // length, which an earlier, longer chunk may have
                                              // left larger. The cut therefore does not depend on
                                              // what was decoded before.
                                              const int count =
                                                  std::min ({ samples, block.getNumSamples (), capacity - written });
                                              truncated = truncated || count < samples;
                                              copyBlock (block, 0, count, scratch.decode, written);
                                              written += std::max (count, 0);
                                              // Going on even when the buffer is full takes the
                                              // decoder through the whole chunk, which the next
                                              // chunk's first frame has to follow.
                                              return true;
                                          });

    // The next chunk's first frame, decoded right after this chunk: with the same codec its first samples are
    // the end of this chunk's audio that the encoder's look-ahead held back, and the rest is the next chunk's
    // own start.
    int frame = 0;
    if (next != nullptr && codecs.forChunk (*next).decodeFirstFrame (*next, scratch.frame))
        frame = std::min (scratch.frame.getNumSamples (), maxTailSamples);

    const bool continues = frame > 0 && &codecs.forChunk (*next) == &codec;
    // With 48000 samples written and a delay of 312, own is 47688; a continuation of 312 brings
    // out back to 48000. Both are limited to the samples that exist, so a short decode cannot give
    // a negative length.
    const int delay = std::min (codec.decoderDelay (), written);
    const int continuation = continues ? std::min (codec.decoderDelay (), frame) : 0;
    const int own = written - delay;

    // The chunk's audio from its first captured sample on: what the look-ahead put before it is left out, and
    // what it held back is taken from the next chunk's first frame.
    out.setSize (2, std::max (own + continuation, 1), false, false, false);
    // setSize leaves the contents undefined, and the single sample kept for an empty result is not
    // written by the copies below.
    out.clear ();
    for (int c = 0; c < 2 && own > 0; ++c)
        out.copyFrom (c, 0, scratch.decode, c, delay, own);
    copyBlock (scratch.frame, 0, continuation, out, own);

    if (counts != nullptr)
        *counts = { written, continuation, truncated };

    // The tail: the next chunk's own start, past the look-ahead of the codec that decoded it.
    const int nextDelay = frame > 0 ? std::min (codecs.forChunk (*next).decoderDelay (), frame) : 0;
    const int n = frame - nextDelay;
    // Emptied before the early return, so that a caller's old tail does not survive when there is
    // nothing to put in it.
    tail.setSize (2, 0);

    if (n < 1)
        return decoded;

    if (scratch.tail.getNumChannels () != 2 || scratch.tail.getNumSamples () != maxTailSamples)
    {
        scratch.tail.setSize (2, maxTailSamples);
        scratch.notePeak ();
    }

    copyBlock (scratch.frame, nextDelay, n, scratch.tail, 0);
    tail.setSize (2, n, false, false, false);
    for (int c = 0; c < 2; ++c)
        tail.copyFrom (c, 0, scratch.tail, c, 0, n);
    return decoded;
}

} // namespace kestrove::rewrite::engine
