/*
 * Carries note messages from the audio thread to the chunk store. pushHostBlock puts a host block
 * into a lock-free ring as one range item followed by its notes; drainToStore empties the ring
 * into pending blocks on the tick grid and commits the finished ones. The mutex guards the pending
 * blocks, hooks and held-note state, while the producer uses the ring without it. When the
 * transport jumps back, pending events from there on are cut, so that a part played again replaces
 * its earlier take.
 */
#include "engine/capture/MidiCaptureRing.h"

#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/MidiChunkPayload.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite
{

namespace
{
constexpr double defaultBpm = 120.0;
constexpr double minBpm = 20.0;
constexpr double maxBpm = 300.0;
constexpr double defaultSampleRate = 48000.0;
// One below maxTickEnd, so that commitBlock can give the last possible key an end after its start.
constexpr std::int32_t maxTickStart = 2147483646;
constexpr std::int32_t maxTickEnd = 2147483647;
// Ticks far beyond any key's range; keeps llround defined for absurd host positions.
constexpr double maxTickMagnitude = 9.0e15;

std::int64_t ticksOf (double beats) noexcept
{
    const double t = beats * engine::ticksPerBeat;
    // The negated test also catches NaN, for which the comparison is false, and sends it to the
    // lower limit instead of llround.
    if (!(t > -maxTickMagnitude))
        return static_cast<std::int64_t> (-maxTickMagnitude);
    if (!(t < maxTickMagnitude))
        return static_cast<std::int64_t> (maxTickMagnitude);
    return std::llround (t);
}

bool isNoteStatus (std::uint8_t status) noexcept
{
    return status >= 0x80 && status <= 0x9F;
}

constexpr std::uint8_t noteOff = 0x80;
constexpr std::uint8_t noteOn = 0x90;
constexpr int notesPerChannel = 128;
} // namespace

MidiCaptureRing::MidiCaptureRing () : items (static_cast<std::size_t> (capacity)) {}

int MidiCaptureRing::readyItems () const noexcept
{
    const auto w = writeIndex.load (std::memory_order_acquire);
    const auto r = readIndex.load (std::memory_order_acquire);
    return (w - r + capacity) % capacity;
}

// For one producer thread only, since nothing here guards writeIndex against a second one. One
// slot stays unused, so equal indices mean empty; a full ring rejects the new item and counts it.
bool MidiCaptureRing::push (const MidiCaptureItem& item) noexcept
{
    const auto w = writeIndex.load (std::memory_order_relaxed);
    const auto next = (w + 1) % capacity;
    if (next == readIndex.load (std::memory_order_acquire))
    {
        droppedItems.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    items[static_cast<std::size_t> (w)] = item;
    // The release store comes after the copy so that a drain that sees the new index also sees the
    // finished item.
    writeIndex.store (next, std::memory_order_release);
    return true;
}

void MidiCaptureRing::pushHostBlock (const juce::MidiBuffer& midi, int numFrames, double ppqPosition, double bpm,
                                     double sampleRate) noexcept
{
    const double tempo = std::isfinite (bpm) ? std::clamp (bpm, minBpm, maxBpm) : defaultBpm;
    const double rate = (std::isfinite (sampleRate) && sampleRate > 0.0) ? sampleRate : defaultSampleRate;
    const double beatsPerSample = tempo / (rate * 60.0);
    const double start = (std::isfinite (ppqPosition) && ppqPosition > 0.0) ? ppqPosition : 0.0;

    const std::int64_t startTick = ticksOf (start);
    const std::int64_t endTick = ticksOf (std::max (0, numFrames) * beatsPerSample + start);

    // The range goes in before its notes: takeRange may cut pending events from its start onward,
    // which would remove notes of this same block if they came first. Its length is not set, and
    // drainToStore tells ranges from notes by a length of 0.
    MidiCaptureItem range;
    range.tick = startTick;
    range.endTick = std::max (startTick, endTick);
    push (range);

    for (const auto metadata : midi)
    {
        if (metadata.numBytes != noteMessageBytes || !isNoteStatus (metadata.data[0]))
            continue;
        MidiCaptureItem note;
        note.tick = std::max<std::int64_t> (0, ticksOf (metadata.samplePosition * beatsPerSample + start));
        note.length = noteMessageBytes;
        note.bytes = { metadata.data[0], metadata.data[1], metadata.data[2] };
        push (note);
    }

    setCapturePosition (endTick);
}

// drainToStore calls the hooks while it holds this non-recursive mutex, so a hook must not call
// setHooks, reset, pendingSnapshot or drainToStore.
void MidiCaptureRing::setHooks (ChunkReadyHook chunkReady, MergePermissionHook mayMerge)
{
    const std::lock_guard<std::mutex> lock (mutex);
    chunkReadyHook = std::move (chunkReady);
    mergePermissionHook = std::move (mayMerge);
}

// The lock keeps out drains and snapshots but not push, so the producer has to be idle while both
// indices go back to 0.
void MidiCaptureRing::reset ()
{
    const std::lock_guard<std::mutex> lock (mutex);
    readIndex.store (0, std::memory_order_relaxed);
    writeIndex.store (0, std::memory_order_relaxed);
    capturePos.store (0, std::memory_order_relaxed);
    droppedItems.store (0, std::memory_order_relaxed);
    pending.clear ();
    hasLastRange = false;
    lastRangeEnd = 0;
    heldAtCommitted.reset ();
    committedThrough = -1;
}

std::map<std::int64_t, MidiPendingBlock> MidiCaptureRing::pendingSnapshot () const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return pending;
}

// With keepOpen, blocks whose end the position has not reached stay pending and can still take
// events. Without it each pending block is committed, fully covered or not, and the next drain
// starts with no knowledge of earlier ranges.
void MidiCaptureRing::drainToStore (engine::ChunkStore& store, bool keepOpen)
{
    const std::lock_guard<std::mutex> lock (mutex);

    // The position before the items: the audio thread publishes it after a block's items, so every item of the
    // ticks before it is in the ring now. Read after the items it could run ahead of a block still being pushed,
    // whose block would then be committed without its last notes (which, arriving alone, would replace it).
    const std::int64_t position = capturePosition ();

    // At most one ring's worth per drain, so a producer that keeps pushing cannot hold the drain forever; the
    // ring holds fewer items than that, so every item before the position is taken.
    for (int taken = 0; taken < capacity && readyItems () > 0; ++taken)
    {
        const auto r = readIndex.load (std::memory_order_relaxed);
        const MidiCaptureItem item = items[static_cast<std::size_t> (r)];
        if (item.length != 0)
            takeNote (item);
        else
            takeRange (item.tick, item.endTick);
        readIndex.store ((r + 1) % capacity, std::memory_order_release);
    }

    if (drainGapHook)
        drainGapHook ();

    for (auto it = pending.begin (); it != pending.end ();)
    {
        const std::int64_t blockStart = it->first * blockTicks;
        const std::int64_t blockEnd = blockStart + blockTicks;
        if (keepOpen && position < blockEnd)
        {
            ++it;
            continue;
        }
        // An empty block is not stored but still goes through noteCommitted: a note begun in block
        // 3 and ended in block 5 has to stay held across block 4.
        if (!it->second.events.empty ())
            commitBlock (store, it->first, blockStart, blockEnd, it->second);
        else
            noteCommitted (blockStart, blockEnd, {});
        it = pending.erase (it);
    }

    if (!keepOpen)
    {
        hasLastRange = false;
        heldAtCommitted.reset ();
        committedThrough = -1;
    }
}

// Marks the note for a note-on and a note-off alike, as the callers want to know which notes lost
// a message. A slot is channel * 128 + note, so channel nibble 1 with note 60 is 188.
void MidiCaptureRing::noteSlot (const MidiBlockEvent& event, HeldNotes& notes) noexcept
{
    if (event.length == noteMessageBytes)
        notes.set (static_cast<std::size_t> ((event.bytes[0] & 0x0F) * notesPerChannel + (event.bytes[1] & 0x7F)));
}

void MidiCaptureRing::applyToHeld (HeldNotes& held, const MidiBlockEvent& event) noexcept
{
    if (event.length != noteMessageBytes)
        return;
    const std::uint8_t type = event.bytes[0] & 0xF0;
    const auto slot = static_cast<std::size_t> ((event.bytes[0] & 0x0F) * notesPerChannel + (event.bytes[1] & 0x7F));
    // A note-on with velocity 0 falls through to the second branch and counts as a note-off.
    if (type == noteOn && event.bytes[2] > 0)
        held.set (slot);
    else if (type == noteOff || type == noteOn)
        held.reset (slot);
}

// Replays the pending events in block order on top of the state at the last commit; since
// takeRange calls it after its cut, the result is the notes sounding at the cut.
MidiCaptureRing::HeldNotes MidiCaptureRing::heldAfterPending () const
{
    HeldNotes held = committedThrough >= 0 ? heldAtCommitted : HeldNotes {};
    for (const auto& [index, block] : pending)
        for (const auto& event : block.events)
            applyToHeld (held, event);
    return held;
}

void MidiCaptureRing::endNotes (const HeldNotes& held, std::int64_t tick)
{
    const std::int64_t index = tick / blockTicks;
    const auto found = pending.find (index);
    if (found == pending.end ())
        return;

    auto& events = found->second.events;
    for (std::size_t slot = 0; slot < held.size (); ++slot)
    {
        if (!held.test (slot) || static_cast<int> (events.size ()) >= maxEventsPerBlock)
            continue;
        MidiBlockEvent event;
        event.offset = static_cast<std::uint16_t> (tick - index * blockTicks);
        event.length = noteMessageBytes;
        event.bytes = { static_cast<std::uint8_t> (noteOff | (slot / notesPerChannel)),
                        static_cast<std::uint8_t> (slot % notesPerChannel), 0 };
        events.push_back (event);
    }
}

void MidiCaptureRing::noteCommitted (std::int64_t blockStart, std::int64_t blockEnd,
                                     const std::vector<MidiBlockEvent>& events)
{
    // A block that does not follow the committed ones starts where nothing is known to sound.
    if (committedThrough != blockStart)
        heldAtCommitted.reset ();
    for (const auto& event : events)
        applyToHeld (heldAtCommitted, event);
    committedThrough = blockEnd;
}

void MidiCaptureRing::takeNote (const MidiCaptureItem& item)
{
    const std::int64_t tick = std::max<std::int64_t> (0, item.tick);
    const std::int64_t index = tick / blockTicks;
    auto& block = pending[index];
    if (static_cast<int> (block.events.size ()) >= maxEventsPerBlock)
        return;

    MidiBlockEvent event;
    event.offset = static_cast<std::uint16_t> (std::clamp<std::int64_t> (tick - index * blockTicks, 0, blockTicks - 1));
    event.length = item.length;
    event.bytes = item.bytes;
    block.events.push_back (event);
}

void MidiCaptureRing::takeRange (std::int64_t begin, std::int64_t end)
{
    begin = std::max<std::int64_t> (0, begin);
    // Comparing the midpoint lets small overlaps pass as normal playback: after an end at 1000,
    // the range 995 to 1005 has midpoint 1000 and goes on, while 990 to 1005 has 997 and counts as
    // a jump.
    const std::int64_t midpoint = begin + std::max<std::int64_t> ((end - begin) / 2, 0);

    HeldNotes cutOpen;

    if (hasLastRange && midpoint < lastRangeEnd)
    {
        // The transport jumped back (loop wrap or seek): what was captured from here on is being played again.
        HeldNotes cutAway;
        for (auto it = pending.begin (); it != pending.end ();)
        {
            const std::int64_t blockStart = it->first * blockTicks;
            auto& block = it->second;
            if (blockStart + blockTicks <= begin)
            {
                ++it;
                continue;
            }
            const std::int64_t cut = std::max<std::int64_t> (begin - blockStart, 0);
            for (const auto& e : block.events)
                if (e.offset >= cut)
                    noteSlot (e, cutAway);
            block.events.erase (std::remove_if (block.events.begin (), block.events.end (),
                                                [cut] (const MidiBlockEvent& e) { return e.offset >= cut; }),
                                block.events.end ());
            // Coverage shrinks with the events: 100 to 200 cut at 150 becomes 100 to 150, and a
            // stretch wholly after the cut closes to zero length.
            if (!block.coveredEmpty ())
                block.coveredEnd = std::max (std::min (block.coveredEnd, begin), block.coveredStart);
            if (block.events.empty () && block.coveredEmpty ())
                it = pending.erase (it);
            else
                ++it;
        }

        // A note that sounds at the cut and lost a message with what was cut (its note-off) ends at the cut.
        // Where the jump lands in blocks already committed nothing is known here; the merge at their commit
        // ends what it cuts.
        if (committedThrough < 0 || begin >= committedThrough)
        {
            // Notes that sound but lost nothing are left out, as their note-off may still arrive.
            cutOpen = heldAfterPending () & cutAway;
        }
        else
        {
            heldAtCommitted.reset ();
            committedThrough = -1;
        }
    }

    if (begin < end)
    {
        // Using end - 1 keeps a range that stops on a block boundary from opening the next block.
        // A range from blockTicks - 10 to blockTicks + 10 covers ten ticks in each of two blocks.
        for (std::int64_t index = begin / blockTicks; index <= (end - 1) / blockTicks; ++index)
        {
            auto& block = pending[index];
            const std::int64_t lo = std::max (begin, index * blockTicks);
            const std::int64_t hi = std::min (end, (index + 1) * blockTicks);
            if (block.coveredEmpty ())
            {
                block.coveredStart = lo;
                block.coveredEnd = hi;
            }
            else
            {
                block.coveredStart = std::min (block.coveredStart, lo);
                block.coveredEnd = std::max (block.coveredEnd, hi);
            }
        }
    }

    // Done after the coverage loop, which creates the block endNotes looks up, and before the
    // range's own notes arrive, so the stable sort at commit puts these note-offs ahead of a new
    // note-on at the same tick.
    if (cutOpen.any ())
        endNotes (cutOpen, begin);

    hasLastRange = true;
    lastRangeEnd = std::max (begin, end);
}

// Returns the stored chunk's events outside keepBefore to keepFrom, both offsets in the block,
// plus note-offs for notes the cut leaves open. With no chunk, a silence marker, a refused merge
// or an invalid payload the result is empty, and the new events alone make up the block.
std::vector<MidiBlockEvent> MidiCaptureRing::earlierEventsOutside (engine::ChunkStore& store,
                                                                   const engine::Chunk::Key& key,
                                                                   std::int64_t keepBefore, std::int64_t keepFrom)
{
    engine::Chunk earlier;
    if (!store.get (key, earlier) || earlier.silenceMarker)
        return {};
    if (mergePermissionHook && !mergePermissionHook (key, earlier.contentHash))
        return {};
    // The parse below copies length bytes per event into a small array without a check of its own,
    // so it relies on this one.
    if (!engine::isValidMidiChunkPayload (earlier))
        return {};

    std::vector<MidiBlockEvent> before;
    std::vector<MidiBlockEvent> after;
    HeldNotes held;
    HeldNotes cutAway;
    const auto* bytes = static_cast<const std::uint8_t*> (earlier.payload.getData ());
    const std::size_t size = earlier.payload.getSize ();
    for (std::size_t pos = 0; pos + 3 <= size;)
    {
        MidiBlockEvent event;
        // Each event is a little-endian 16-bit offset, a length byte and that many message bytes,
        // as commitBlock writes them.
        event.offset = static_cast<std::uint16_t> (bytes[pos] | (bytes[pos + 1] << 8));
        event.length = bytes[pos + 2];
        for (int b = 0; b < event.length; ++b)
            event.bytes[static_cast<std::size_t> (b)] = bytes[pos + 3 + static_cast<std::size_t> (b)];
        pos += 3 + event.length;
        if (event.offset < keepBefore)
        {
            before.push_back (event);
            applyToHeld (held, event);
        }
        else if (event.offset >= keepFrom)
        {
            after.push_back (event);
        }
        else
        {
            noteSlot (event, cutAway);
        }
    }

    // An earlier note still sounding where the part played again begins, whose note-off lay in that part, lost it.
    held &= cutAway;
    // For a note-on at 100 and its note-off at 300, replaying 200 to 400 removes the note-off, so
    // one is added at 200.
    for (std::size_t slot = 0; slot < held.size (); ++slot)
    {
        if (!held.test (slot))
            continue;
        MidiBlockEvent event;
        event.offset = static_cast<std::uint16_t> (keepBefore);
        event.length = noteMessageBytes;
        event.bytes = { static_cast<std::uint8_t> (noteOff | (slot / notesPerChannel)),
                        static_cast<std::uint8_t> (slot % notesPerChannel), 0 };
        before.push_back (event);
    }

    before.insert (before.end (), after.begin (), after.end ());
    return before;
}

void MidiCaptureRing::commitBlock (engine::ChunkStore& store, std::int64_t index, std::int64_t blockStart,
                                   std::int64_t blockEnd, MidiPendingBlock& block)
{
    engine::Chunk::Key key;
    key.peer = 0;
    key.streamId = 0;
    key.streamType = engine::streamTypeByte (engine::StreamType::midi);
    key.tickStart = static_cast<std::int32_t> (std::clamp<std::int64_t> (index * blockTicks, 0, maxTickStart));
    key.tickEnd = static_cast<std::int32_t> (
        std::max<std::int64_t> (std::min<std::int64_t> ((index + 1) * blockTicks, maxTickEnd), key.tickStart + 1));

    std::vector<MidiBlockEvent> events = std::move (block.events);
    block.events.clear ();

    // A fully covered block needs nothing from the stored chunk. If only offsets 200 to 400 were
    // covered, the stored events before 200 and from 400 on are merged in first.
    const bool partial = block.coveredStart > blockStart || block.coveredEnd < blockEnd;
    if (!block.coveredEmpty () && partial)
    {
        auto merged = earlierEventsOutside (store, key, block.coveredStart - blockStart, block.coveredEnd - blockStart);
        merged.insert (merged.end (), events.begin (), events.end ());
        events = std::move (merged);
    }

    events.erase (std::remove_if (events.begin (), events.end (),
                                  [] (const MidiBlockEvent& e)
                                  { return e.length < 1 || e.length > noteMessageBytes || e.offset >= blockTicks; }),
                  events.end ());
    // Merged events stand first, then new ones in arrival order; a stable sort keeps that order
    // for equal offsets, so a note-off is not moved behind a note-on that follows it.
    std::stable_sort (events.begin (), events.end (),
                      [] (const MidiBlockEvent& a, const MidiBlockEvent& b) { return a.offset < b.offset; });
    if (static_cast<int> (events.size ()) > maxEventsPerBlock)
        events.resize (static_cast<std::size_t> (maxEventsPerBlock));
    // Called after the trimming so the held notes match what is stored, and before the early
    // return so a block left empty still counts as committed.
    noteCommitted (blockStart, blockEnd, events);
    if (events.empty ())
        return;

    juce::MemoryOutputStream payload;
    for (const auto& e : events)
    {
        payload.writeShort (static_cast<short> (e.offset));
        payload.writeByte (static_cast<char> (e.length));
        payload.write (e.bytes.data (), e.length);
    }

    engine::Chunk chunk;
    chunk.key = key;
    chunk.payload = payload.getMemoryBlock ();
    chunk.contentHash = engine::fnv1a64 (chunk.payload.getData (), chunk.payload.getSize ());
    chunk.frames = static_cast<std::int32_t> (events.size ());

    // The hook runs before put because the chunk is moved from there.
    if (chunkReadyHook)
        chunkReadyHook (chunk);
    store.put (std::move (chunk), false);
}

} // namespace kestrove::rewrite
