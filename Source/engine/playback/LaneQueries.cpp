/*
 * Answers questions about the chunks of a lane, manages the user's clip edits and resamples audio
 * while it is decoded. The queries resolve a slot to its store, search the store's index and
 * describe the chunk found, returning a default record when any step fails. ClipEditState keeps
 * editable maps that take effect for the mixers only when publish copies them into a shared
 * snapshot. ResamplingDecodeSink is called once per decoded block and then finished once, carrying
 * unconsumed input from call to call.
 */
#include "engine/playback/LaneQueries.h"

#include "engine/playback/PeerSlotTable.h"
#include "engine/playback/PlaybackMixer.h"

#include <algorithm>
#include <cstring>

namespace kestrove::rewrite
{

namespace
{

constexpr std::uint8_t fileStreamType = engine::streamTypeByte (engine::StreamType::file);

/** The lane's store: the own store for slot 0, a shared reference to a peer slot's store (so a slot freed
    meanwhile cannot take the store away), null otherwise. */
std::shared_ptr<engine::ChunkStore> storeOfSlot (engine::ChunkStore* ownStore, PeerSlotTable* slotTable,
                                                 std::uint32_t slot)
{
    // The empty deleter makes this a plain reference in shared_ptr form: the caller keeps
    // ownership of the own store, which must outlive the result.
    if (slot == 0)
        return ownStore == nullptr ? nullptr
                                   : std::shared_ptr<engine::ChunkStore> (ownStore, [] (engine::ChunkStore*) {});

    if (slot > static_cast<std::uint32_t> (PeerSlotTable::slotCount) || slotTable == nullptr)
        return nullptr;

    return slotTable->storeOf (static_cast<int> (slot));
}

ChunkInspection describeStored (engine::ChunkStore& store, std::uint32_t slot, const engine::Chunk::Key& key)
{
    engine::Chunk chunk;
    // The key may come from an index listing made earlier, so the chunk can be gone by now; that
    // gives the default record.
    if (!store.get (key, chunk))
        return {};
    return describeChunk (store, static_cast<int> (slot), chunk);
}

} // namespace

ChunkInspection describeChunkNearCell (engine::ChunkStore* ownStore, PeerSlotTable* slotTable, std::uint32_t slot,
                                       float beatA, float beatB)
{
    const auto store = storeOfSlot (ownStore, slotTable, slot);
    if (store == nullptr)
        return {};

    std::vector<engine::ChunkStore::IndexEntry> rows;
    store->keysOfPeer (slot, rows);

    // The two beats may come in either order, as when a range is dragged from right to left.
    const double lo = std::min (beatA, beatB);
    const double hi = std::max (beatA, beatB);
    const engine::Chunk::Key* best = nullptr;
    double bestOverlap = 0.0;

    for (const auto& row : rows)
    {
        if (row.key.streamType == fileStreamType)
            continue;

        // Measured in beats, at 960 ticks each. For the range 1.5 to 4, a chunk at ticks 0 to 1920
        // overlaps by 0.5 and one at 1920 to 3840 by 2, so the second wins. A chunk that only
        // touches the range scores 0 and is not chosen, which also means that a range of no width
        // finds nothing.
        const double overlap = std::min (row.key.tickEnd / 960.0, hi) - std::max (row.key.tickStart / 960.0, lo);
        if (overlap > bestOverlap)
        {
            bestOverlap = overlap;
            // Points into rows, which must stay unchanged until the description is made.
            best = &row.key;
        }
    }

    return best == nullptr ? ChunkInspection {} : describeStored (*store, slot, *best);
}

ChunkInspection describeChunkByKey (engine::ChunkStore* ownStore, PeerSlotTable* slotTable, std::uint32_t slot,
                                    const engine::Chunk::Key& key)
{
    if (key.streamType == fileStreamType)
        return {};

    const auto store = storeOfSlot (ownStore, slotTable, slot);
    return store == nullptr ? ChunkInspection {} : describeStored (*store, slot, key);
}

int countSilenceMarkerChunks (engine::ChunkStore& ownStore, std::uint16_t streamId, std::uint8_t streamType)
{
    std::vector<engine::ChunkStore::IndexEntry> rows;
    ownStore.keysOfPeer (0, rows);

    int count = 0;
    // A marker counts only while the store retains an earlier take under the same key. A request
    // for the file stream type gives 0, since the first test excludes those rows.
    for (const auto& row : rows)
        if (row.key.streamType != fileStreamType && row.key.streamId == streamId && row.key.streamType == streamType &&
            row.contentHash == engine::silenceMarkerHash && ownStore.retainedCount (row.key) > 0)
            ++count;

    return count;
}

//==============================================================================================================

ClipEditState::ClipEditState (engine::ChunkStore* own, engine::PlaybackMixer* receive, PeerSlotTable* table)
    : ownStore (own), receiveMixer (receive), slotTable (table)
{
}

// The callback runs with the mutex held, and std::mutex is not recursive: calling publish,
// snapshot or another locking method of this object from inside it would deadlock.
void ClipEditState::edit (const std::function<void (Offsets&, Hidden&)>& change)
{
    const std::lock_guard<std::mutex> lock (mutex);
    change (offsets, hidden);
}

void ClipEditState::publish ()
{
    auto edits = std::make_shared<engine::ClipEdits> ();
    // A local reference lets the snapshot be handed out after the mutex is released, so no mixer
    // or callback is called under it and onPublished may call snapshot().
    std::shared_ptr<const engine::ClipEdits> snapshotToHand;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        edits->offsets = offsets;
        edits->hidden = hidden;
        published = edits;
        snapshotToHand = published;
    }

    if (receiveMixer != nullptr)
        receiveMixer->setClipEdits (snapshotToHand);

    if (onPublished)
        onPublished (snapshotToHand);

    if (slotTable != nullptr)
    {
        // The table may destroy a freed slot's mixers; holding its mutex keeps every mixer reached here alive.
        const std::lock_guard<std::mutex> lock (slotTable->getMutex ());
        for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        {
            auto* peer = slotTable->slotLocked (slot);
            if (peer == nullptr)
                continue;
            // A slot can have a main mixer, stream mixers or both, so each pointer is tested
            // separately.
            if (peer->mainMixer != nullptr)
                peer->mainMixer->setClipEdits (snapshotToHand);
            for (auto& stream : peer->streamMixers)
                if (stream.mixer != nullptr)
                    stream.mixer->setClipEdits (snapshotToHand);
        }
    }

    // Raised last, so whoever sees the new revision finds the snapshot already handed out.
    ++editsRevision;
}

// The returned pointer keeps its snapshot alive and unchanged even if a newer one is published
// meanwhile.
std::shared_ptr<const engine::ClipEdits> ClipEditState::snapshot () const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return published;
}

// Reads the editable set, so hidden chunks not yet published are included; offsets are not
// counted.
int ClipEditState::countEditsFor (std::int32_t peer, std::uint16_t streamId, std::uint8_t streamType) const
{
    if (streamType == fileStreamType)
        return 0;

    const std::lock_guard<std::mutex> lock (mutex);
    return static_cast<int> (std::count_if (hidden.begin (), hidden.end (),
                                            [&] (const engine::Chunk::Key& key) {
                                                // Compared as 64-bit values, so a peer of -1 cannot
                                                // match an unsigned 4294967295.
                                                return static_cast<std::int64_t> (key.peer) == peer &&
                                                       key.streamId == streamId && key.streamType == streamType;
                                            }));
}

// Looks up each chunk by its own key, so the list must carry the stored keys; one moved by a clip
// offset would not be found in the hidden set.
void ClipEditState::dropHiddenChunks (std::vector<engine::Chunk>& chunks) const
{
    const std::lock_guard<std::mutex> lock (mutex);

    if (hidden.empty ())
        return;

    chunks.erase (std::remove_if (chunks.begin (), chunks.end (),
                                  [this] (const engine::Chunk& chunk) { return hidden.count (chunk.key) != 0; }),
                  chunks.end ());
}

//==============================================================================================================

ResamplingDecodeSink::ResamplingDecodeSink (double sourcePerHost, juce::AudioBuffer<float>& dest, int capacityToFill)
    : ratio (sourcePerHost), destination (dest), capacity (std::max (0, capacityToFill))
{
    // Not cleared: only the first written() samples are ever set or read. Clearing a minute of stereo for a
    // take of a beat touched 23 MB on every preview start, pushing everything else (the audio thread's working
    // set included) out of the shared cache.
    destination.setSize (2, capacity);
}

bool ResamplingDecodeSink::operator() (const juce::AudioBuffer<float>& block, int samples)
{
    const int n = std::max (0, std::min (samples, block.getNumSamples ()));
    const int total = carry + n;

    // The existing content is kept when growing, because the first carry samples are input the
    // resampler has not consumed yet. The new block goes right after them.
    if (input.getNumSamples () < total)
        input.setSize (2, total, true, false, true);

    // A one-channel block feeds both channels.
    const bool silent = block.hasBeenCleared () || block.getNumChannels () == 0;
    for (int c = 0; c < 2 && n > 0; ++c)
    {
        if (silent)
            juce::FloatVectorOperations::clear (input.getWritePointer (c, carry), n);
        else
            juce::FloatVectorOperations::copy (input.getWritePointer (c, carry),
                                               block.getReadPointer (std::min (c, block.getNumChannels () - 1)), n);
    }

    // At the decoder's own rate nothing is converted: the samples land exactly as decoded.
    if (ratio == 1.0)
    {
        append (input, total);
        carry = 0;
        return writtenSamples < capacity;
    }

    int consumed = 0;
    const int produced = resampler.process (input, total, output, consumed, false, ratio, 0);

    // With 20 samples carried and a block of 960, total is 980; if 950 are consumed, the last 30
    // move to the front and become the next carry. The ranges can overlap, hence memmove. When
    // nothing was consumed they are already in place.
    const int left = std::max (0, total - consumed);
    for (int c = 0; c < 2 && left > 0 && consumed > 0; ++c)
        std::memmove (input.getWritePointer (c), input.getReadPointer (c, consumed),
                      static_cast<std::size_t> (left) * sizeof (float));
    carry = left;

    append (output, produced);
    return writtenSamples < capacity;
}

void ResamplingDecodeSink::finish ()
{
    // Nothing is held back at ratio 1, and nothing more fits once the destination is full. The
    // flushed test keeps a second call from flushing again.
    if (ratio == 1.0 || writtenSamples >= capacity || resampler.isFlushed ())
        return;

    int consumed = 0;
    const int produced = resampler.process (input, carry, output, consumed, true, ratio, 0);
    carry = 0;
    append (output, produced);
}

void ResamplingDecodeSink::append (const juce::AudioBuffer<float>& source, int produced)
{
    // With a capacity of 1000 and 900 written, 200 produced samples are cut to 100, and the sink
    // then reports that it is full.
    const int count = std::min (produced, capacity - writtenSamples);
    for (int c = 0; c < 2 && count > 0; ++c)
    {
        // The destination was never cleared, so a channel the source lacks has to be silenced
        // explicitly.
        if (c < source.getNumChannels ())
            destination.copyFrom (c, writtenSamples, source, c, 0, count);
        else
            destination.clear (c, writtenSamples, count);
    }
    writtenSamples += std::max (count, 0);
}

} // namespace kestrove::rewrite
