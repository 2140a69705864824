// The serving side of ChunkGossip: the peer's requests, index dumps after a resync request, the choice of
// chunk message and the lossless-to-Opus transcoder.

#include "engine/wire/ChunkGossip.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/wire/WireProtocol.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{

using WireProtocol::MessageType;

namespace
{

// Index of the last STREAMINFO byte: the 4-byte marker, the 4-byte block header and the 34-byte
// body fill bytes 0..41, so a payload must be longer than this before its sample count is read.
constexpr std::size_t streamInfoEndBytes = 41;

/** The 36-bit total sample count of the FLAC STREAMINFO block: low nibble of byte 21, then bytes 22..25. */
std::int64_t flacTotalSamples (const juce::MemoryBlock& payload) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*> (payload.getData ());
    // The mask drops the high nibble, which belongs to the sample size field in front. Low nibble
    // 0 followed by bytes 00 01 77 00 gives 0x17700, or 96000 samples.
    std::int64_t samples = bytes[21] & 0x0f;

    for (int i = 22; i <= 25; ++i)
        samples = (samples << 8) | bytes[i];

    return samples;
}

juce::String describeKey (const Chunk::Key& key)
{
    return "stream " + juce::String (key.streamId) + " (type " + juce::String (key.streamType) + ") ticks " +
           juce::String (key.tickStart) + ".." + juce::String (key.tickEnd);
}

} // namespace

//==============================================================================
void ChunkGossip::receiveChunkRequest (const void* data, std::size_t numBytes)
{
    // While paused the request is refused before it is decoded: it is counted, not kept for later.
    if (isSendPaused ())
    {
        ++stats.requestsRefusedPaused;
        return;
    }

    std::vector<Chunk::Key> keys;

    if (!WireProtocol::decodeChunkRequest (data, numBytes, keys))
        return;

    {
        // The lock covers the queueing alone. servePump takes serveMutex itself, so calling it
        // inside this block would lock the same mutex twice.
        const std::lock_guard<std::mutex> lock (serveMutex);

        for (const auto& key : keys)
        {
            // The cap is applied key by key: with two places free, a request for five keys queues
            // the first two and counts three as dropped.
            if (serveQueue.size () < maxServeQueue)
                serveQueue.push_back (key);
            else
                ++stats.requestsDroppedQueueFull;
        }
    }

    servePump ();
}

// Copies the own index into indexDump and lets pumpIndexDump send it in batches. A request that
// comes within resyncAnswerGapMs of the last accepted one is ignored, so repeated requests cannot
// keep restarting the dump.
void ChunkGossip::receiveResyncRequest (const void* data, std::size_t numBytes, std::int64_t nowMs)
{
    if (isSendPaused ())
    {
        ++stats.requestsRefusedPaused;
        return;
    }

    if (!WireProtocol::isEmptyMessage (MessageType::resyncRequest, data, numBytes))
        return;

    const auto last = lastResyncServed.load ();

    // Zero stands for no request accepted yet, so the first one passes whatever nowMs is.
    if (last != 0 && nowMs - last <= resyncAnswerGapMs)
        return;

    lastResyncServed.store (nowMs);
    std::vector<ChunkStore::IndexEntry> index;
    localStore.keysOfPeer (0, index);

    if (index.empty ())
        return;

    {
        const std::lock_guard<std::mutex> lock (serveMutex);
        // A new dump replaces one still in progress, so the cursor must go back to 0 with it; the
        // old cursor would skip the first entries.
        indexDump = std::move (index);
        dumpCursor = 0;
    }

    ++stats.resyncsServed;
    pumpIndexDump ();
}

//==============================================================================
void ChunkGossip::servePump ()
{
    {
        const std::lock_guard<std::mutex> lock (serveMutex);

        if (serveQueue.empty ())
        {
            // Swapping with a temporary gives back the memory of a drained queue, which clear does
            // not promise to do.
            std::deque<Chunk::Key> ().swap (serveQueue);
            return;
        }
    }

    // Each turn takes one key and sends its whole reply. A pause, disabled sending or a full
    // transport buffer leaves the remaining keys queued for a later call.
    while (sendEnabled.load ())
    {
        if (isSendPaused ())
        {
            ++stats.requestsRefusedPaused;
            return;
        }

        Chunk::Key key;
        {
            // Both pumps take transportMutex before serveMutex; the opposite order in one of them
            // could deadlock. The block ends before serveKey is called because that locks
            // transportMutex again.
            const std::lock_guard<std::mutex> transportLock (transportMutex);

            if (transport == nullptr)
            {
                const std::lock_guard<std::mutex> serveLock (serveMutex);
                serveQueue.clear ();
                return;
            }

            // The writable callback resumes the pump once the channel drains.
            if (transport->bufferedAmount () >= bufferedLimit)
                return;

            const std::lock_guard<std::mutex> serveLock (serveMutex);

            if (serveQueue.empty ())
                return;

            key = serveQueue.front ();
            // The key leaves the queue before it is served, so a chunk that turns out to be
            // unservable is not tried again.
            serveQueue.pop_front ();
        }

        if (! serveKey (key))
        {
            const std::lock_guard<std::mutex> serveLock (serveMutex);
            serveQueue.clear();
            return;
        }
    }
}

// Returns false only when the transport is gone, which tells the callers to stop. A foreign key, a
// chunk missing from the store and an empty reply return true, so one unservable key does not hold
// up those behind it.
bool ChunkGossip::serveKey (const Chunk::Key& key)
{
    // Only this instance's own chunks are served.
    Chunk chunk;

    if (key.peer != 0 || ! localStore.get (key, chunk))
        return true;

    // The reply, transcoding included, is built before transportMutex is taken, so the lock is
    // held just for the sends.
    const auto messages = buildReply (chunk);

    if (messages.empty())
        return true;

    const std::lock_guard<std::mutex> transportLock (transportMutex);

    if (transport == nullptr)
        return false;

    for (const auto& message : messages)
        transport->send (message);

    return true;
}

// Sends the given keys directly, past serveQueue. Unlike servePump it keeps no remainder: the
// first stop condition ends the call and the keys left over are not queued.
void ChunkGossip::serveUnasked (const std::vector<Chunk::Key>& keys)
{
    for (const auto& key : keys)
    {
        if (! sendEnabled.load() || isSendPaused())
            return;

        {
            const std::lock_guard<std::mutex> transportLock (transportMutex);

            if (transport == nullptr || transport->bufferedAmount() >= bufferedLimit)
                return;
        }

        if (! serveKey (key))
            return;
    }
}

// Sends the dump in batches until it ends or the transport buffer fills up. indexDump and
// dumpCursor outlive the call, so the next one carries on from there: were a batch 100 entries, a
// dump of 250 would go out as 100, 100 and 50.
void ChunkGossip::pumpIndexDump ()
{
    {
        const std::lock_guard<std::mutex> lock (serveMutex);

        if (dumpCursor >= indexDump.size ())
        {
            std::vector<ChunkStore::IndexEntry> ().swap (indexDump);
            dumpCursor = 0;
            return;
        }
    }

    while (sendEnabled.load ())
    {
        if (isSendPaused ())
        {
            ++stats.requestsRefusedPaused;
            return;
        }

        juce::MemoryBlock offer;
        {
            const std::lock_guard<std::mutex> transportLock (transportMutex);
            const std::lock_guard<std::mutex> serveLock (serveMutex);

            if (transport == nullptr || dumpCursor >= indexDump.size ())
            {
                std::vector<ChunkStore::IndexEntry> ().swap (indexDump);
                dumpCursor = 0;
                return;
            }

            if (transport->bufferedAmount () >= bufferedLimit)
                return;

            const auto count = std::min<std::size_t> (indexDump.size () - dumpCursor, WireProtocol::offerBatchEntries);
            offer = WireProtocol::encodeIndexOffer (indexDump.data () + dumpCursor, count);
            // The cursor moves while serveMutex is still held, so an overlapping call takes the
            // following batch and not the same one.
            dumpCursor += count;
        }

        // The locks were released after encoding, so the transport may have gone in the meantime
        // and is checked again before use.
        const std::lock_guard<std::mutex> transportLock (transportMutex);

        if (transport == nullptr)
        {
            const std::lock_guard<std::mutex> serveLock (serveMutex);
            std::vector<ChunkStore::IndexEntry> ().swap (indexDump);
            dumpCursor = 0;
            return;
        }

        transport->send (offer);
    }
}

//==============================================================================
std::vector<juce::MemoryBlock> ChunkGossip::buildReply (const Chunk& chunk)
{
    // An empty list on return means that nothing can be sent for this chunk; serveKey then moves
    // on.
    std::vector<juce::MemoryBlock> messages;

    if (chunk.silenceMarker)
    {
        messages.push_back (encodeChunkMessage (chunk));
        return messages;
    }

    if (!chunk.lossless)
    {
        appendWholeOrParts (chunk, messages);
        return messages;
    }

    // A peer that takes lossless chunks gets the stored payload, whole or in parts. For others the
    // chunk is encoded to Opus further down.
    if (peerLossless.load ())
    {
        const auto size = chunk.payload.getSize ();

        if (size == 0 || size > WireProtocol::maxPartTotalBytes)
            return messages;

        if (size + ChunkMessage::payloadHeaderBytes <= WireProtocol::maxLosslessMessageBytes)
            messages.push_back (encodeChunkMessage (chunk));
        else
            messages = WireProtocol::encodeChunkParts (chunk.key, chunk.contentHash,
                                                       static_cast<std::uint32_t> (chunk.frames), chunk.payload);
        return messages;
    }

    Chunk opus;

    if (transcodeLosslessToOpus (chunk, opus))
        appendWholeOrParts (opus, messages);

    return messages;
}

// Adds one message if payload and header together fit maxMessageBytes, the exact limit included.
// The parts route assigns to out and so replaces its contents, which is why callers pass an empty
// list.
bool ChunkGossip::appendWholeOrParts (const Chunk& chunk, std::vector<juce::MemoryBlock>& out)
{
    const auto size = chunk.payload.getSize ();

    if (size + ChunkMessage::payloadHeaderBytes <= WireProtocol::maxMessageBytes)
    {
        out.push_back (encodeChunkMessage (chunk));
        return true;
    }

    // A long chunk (8 beats at a slow tempo) does not fit one message. A peer that reassembles parts gets
    // it in parts; for any other the chunk is counted and reported rather than handed to a link that would
    // refuse it without a word.
    const bool partsCarryFrames = chunk.frames >= 0 && chunk.frames <= (std::int32_t)ChunkMessage::losslessMaxFrames;

    // The frame count is signed in the chunk but unsigned in the parts message: without the range
    // test, -1 would go out as 4294967295.
    if (peerLossless.load () && partsCarryFrames && size <= WireProtocol::maxPartTotalBytes)
    {
        out = WireProtocol::encodeChunkParts (chunk.key, chunk.contentHash, static_cast<std::uint32_t> (chunk.frames),
                                              chunk.payload);
        return true;
    }

    ++stats.chunksUnsendable;
    logRateLimited ("xfer-chunk-unsendable",
                    "XFER: chunk " + describeKey (chunk.key) + " is " + juce::String ((juce::int64)size) +
                        " payload bytes, too large for one " + juce::String ((int)WireProtocol::maxMessageBytes) +
                        "-byte message, and peer slot " + juce::String (slot) +
                        " cannot reassemble parts - not sent (" + juce::String (stats.chunksUnsendable.load ()) +
                        " so far)");
    return false;
}

//==============================================================================
bool ChunkGossip::transcodeLosslessToOpus (const Chunk& lossless, Chunk& opusOut)
{
    // Held for the whole transcode: the encoder, the decoder, transcodeBuffer and transcodeWritten
    // are shared, and no other chunk may come between priming and encoding.
    const std::lock_guard<std::mutex> lock (transcoderMutex);

    if (!opusReady)
    {
        opusReady = opusTranscoder.codecReady ();

        if (!opusReady)
            return false;
    }

    // Priming decodes the preceding chunk into the same buffer, so it must come before this chunk
    // is decoded; the other way round, the wrong audio would be encoded.
    primeTranscoderBefore (lossless);

    if (decodeLosslessIntoBuffer (lossless) == 0)
        return false;

    // Whole Opus frames: a last partial frame is padded with the silence already in the buffer rather than
    // left out, so the Opus chunk spans what the lossless one did.
    const auto frameSamples = FlacAudioChunkPayload::frameSamples;
    // Rounds up to whole frames: two and a half written frames become three.
    const auto encodeSamples = std::min (transcodeBuffer.getNumSamples (),
                                         (transcodeWritten + frameSamples - 1) / frameSamples * frameSamples);

    EncodedPayload encoded;

    if (!opusTranscoder.encode (transcodeBuffer, encodeSamples, encoded) || encoded.frames == 0)
        return false;

    opusOut = Chunk {};
    // The key stays that of the lossless chunk, the one the peer asked for, while hash, payload
    // and frame count come from the Opus encoding.
    opusOut.key = lossless.key;
    opusOut.contentHash = encoded.contentHash;
    opusOut.payload = std::move (encoded.bytes);
    opusOut.frames = static_cast<std::int32_t> (encoded.frames);
    ++stats.chunksTranscoded;
    return true;
}

void ChunkGossip::primeTranscoderBefore (const Chunk& lossless)
{
    // The peer plays a chunk's last 312 samples from the next chunk's first frame, which the encoder fills with
    // what it encoded just before. Chunks are asked for in any order, so the encoder is set up with the end of the
    // chunk before this one on the timeline, as the capture had it; without one (a take's first chunk) it starts
    // afresh.
    auto key = lossless.key;
    const auto span = static_cast<std::int64_t> (key.tickEnd) - key.tickStart;
    Chunk previous;
    bool hasPrevious = false;
    if (span > 0 && key.tickStart - span >= 0)
    {
        // The end is set first because it needs the old start. Ticks 3840..7680 look up 0..3840,
        // while a chunk at 0..3840 has no room for one of equal length before it.
        key.tickEnd = key.tickStart;
        key.tickStart = static_cast<std::int32_t> (key.tickStart - span);
        hasPrevious = localStore.get (key, previous) && previous.lossless && !previous.silenceMarker;
    }

    const int written = hasPrevious ? decodeLosslessIntoBuffer (previous) : 0;
    opusTranscoder.primeEncoder (written > 0 ? &transcodeBuffer : nullptr, written);
}

int ChunkGossip::decodeLosslessIntoBuffer (const Chunk& lossless)
{
    // Reset ahead of the early returns, so that no count from an earlier chunk survives.
    transcodeWritten = 0;

    if (lossless.payload.getSize () <= streamInfoEndBytes)
        return 0;

    // The cap keeps the header's count from asking for a buffer beyond maxSamples. A count of 0
    // gives no frames and nothing is decoded.
    const auto samples = std::min (flacTotalSamples (lossless.payload), FlacAudioChunkPayload::maxSamples);
    const auto frames =
        static_cast<int> ((samples + FlacAudioChunkPayload::frameSamples - 1) / FlacAudioChunkPayload::frameSamples);

    if (frames == 0)
        return 0;

    transcodeBuffer.setSize (2, frames * FlacAudioChunkPayload::frameSamples, false, false, true);
    // setSize may reuse the old memory with its old audio, and the padding after the last sample
    // relies on silence.
    transcodeBuffer.clear ();

    flacDecoder.decodeAll (lossless, [this] (const juce::AudioBuffer<float>& block, int numSamples)
                           { return decodeIntoBuffer (block, numSamples); });
    return transcodeWritten;
}

// Appends one decoded block at transcodeWritten and returns false once the buffer is full. A block
// that overruns the end is cut: 400 samples with room for 300 add 300.
bool ChunkGossip::decodeIntoBuffer (const juce::AudioBuffer<float>& block, int numSamples)
{
    if (numSamples <= 0)
        return true;

    const auto room = transcodeBuffer.getNumSamples () - transcodeWritten;

    if (room <= 0)
        return false;

    const auto count = std::min (numSamples, room);

    if (block.hasBeenCleared ())
        transcodeBuffer.clear (transcodeWritten, count);
    else
    {
        // A mono block feeds both output channels from channel 0.
        const auto rightSource = block.getNumChannels () > 1 ? 1 : 0;
        transcodeBuffer.copyFrom (0, transcodeWritten, block, 0, 0, count);
        transcodeBuffer.copyFrom (1, transcodeWritten, block, rightSource, 0, count);
    }

    transcodeWritten += count;
    return true;
}

} // namespace kestrove::rewrite::engine
