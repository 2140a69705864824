#pragma once

#include "engine/chunks/Chunk.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace kestrove::rewrite
{

namespace engine
{
class ChunkStore;
}

/** One slot of the MIDI capture ring: a note event (length 1..3) or, with length 0, the tick range one host
    block played. */
struct MidiCaptureItem
{
    std::int64_t tick = 0;    // note: its tick; range: where the host block began
    std::int64_t endTick = 0; // range: where the host block ended (never below tick); note: 0
    std::uint8_t length = 0;  // 0 = range record
    std::array<std::uint8_t, 3> bytes {};
};

/** A note kept in a pending block: 6 bytes. */
struct MidiBlockEvent
{
    std::uint16_t offset = 0; // tick - block start, 0..15359
    std::uint8_t length = 0;
    std::array<std::uint8_t, 3> bytes {};
};

/** The notes of one 16-beat block not yet committed, and the hull of the tick ranges played inside it. */
struct MidiPendingBlock
{
    std::vector<MidiBlockEvent> events;
    std::int64_t coveredStart = 0;
    std::int64_t coveredEnd = 0;

    bool coveredEmpty () const noexcept { return coveredStart >= coveredEnd; }
};

/** MIDI capture: the audio callback pushes note events and block ranges on ticks into a lock-free ring; the
    hub-link pass (and the processor's quiesce) drains it into pending 16-beat blocks and commits each block as
    one MIDI chunk of the own store once the capture position has passed it or the transport stopped. A block
    played again only in part keeps the earlier take's notes outside the part played again. */
class MidiCaptureRing
{
public:
    static constexpr int capacity = 4096;             // one slot stays empty: 4095 items can wait
    static constexpr std::int64_t blockTicks = 15360; // 16 beats
    static constexpr int maxEventsPerBlock = 4096;
    static constexpr int noteMessageBytes = 3;

    using ChunkReadyHook = std::function<void (const engine::Chunk&)>;
    using MergePermissionHook = std::function<bool (const engine::Chunk::Key&, std::uint64_t contentHash)>;

    MidiCaptureRing ();
    MidiCaptureRing (const MidiCaptureRing&) = delete;
    MidiCaptureRing& operator= (const MidiCaptureRing&) = delete;

    // Audio thread -----------------------------------------------------------------------------------
    /** Never blocks or allocates; a full ring drops the item and counts it. */
    bool push (const MidiCaptureItem& item) noexcept;

    /** The audio callback's whole MIDI duty for one captured block: the range record, one item per 3-byte
        note-on/note-off message, then the capture position. */
    void pushHostBlock (const juce::MidiBuffer& midi, int numFrames, double ppqPosition, double bpm,
                        double sampleRate) noexcept;

    /** Published after the block's items: a drain that reads it first finds every item of the ticks before it. */
    void setCapturePosition (std::int64_t tick) noexcept { capturePos.store (tick, std::memory_order_release); }

    // Drain side -------------------------------------------------------------------------------------
    /** Moves every ready item into the pending blocks and commits the blocks that are due. keepOpen is the
        transport's playing flag: without it every block is due and the next range starts a fresh take. */
    void drainToStore (engine::ChunkStore& store, bool keepOpen);

    /** Indices, capture position, dropped count, pending blocks and remembered range. Only while the audio
        thread does not push (prepareToPlay). */
    void reset ();

    /** Installed once by the processor. */
    void setHooks (ChunkReadyHook chunkReady, MergePermissionHook mayMerge);

    /** Called by drainToStore once it has taken the ring's items and before it commits any block: tests land a
        host block in that gap. */
    void setDrainGapHookForTesting (std::function<void ()> hook) { drainGapHook = std::move (hook); }

    std::int64_t capturePosition () const noexcept { return capturePos.load (std::memory_order_acquire); }
    std::uint64_t dropped () const noexcept { return droppedItems.load (std::memory_order_relaxed); }
    int readyItems () const noexcept;

    /** Block index -> (events, covered range) of the blocks still pending; for diagnostics and tests. */
    std::map<std::int64_t, MidiPendingBlock> pendingSnapshot () const;

private:
    static constexpr int noteSlots = 16 * 128; // channel x 128 + note
    using HeldNotes = std::bitset<noteSlots>;

    void takeNote (const MidiCaptureItem& item);
    void takeRange (std::int64_t begin, std::int64_t end);
    /** The notes sounding at the start of the pending blocks followed by every pending event: what is held at
        the end of what the pending blocks keep. */
    HeldNotes heldAfterPending () const;
    /** A note-off at tick for every held note, into the pending block of that tick when there is one. */
    void endNotes (const HeldNotes& held, std::int64_t tick);
    void noteCommitted (std::int64_t blockStart, std::int64_t blockEnd, const std::vector<MidiBlockEvent>& events);
    void commitBlock (engine::ChunkStore& store, std::int64_t index, std::int64_t blockStart, std::int64_t blockEnd,
                      MidiPendingBlock& block);
    std::vector<MidiBlockEvent> earlierEventsOutside (engine::ChunkStore& store, const engine::Chunk::Key& key,
                                                      std::int64_t keepBefore, std::int64_t keepFrom);
    static void applyToHeld (HeldNotes& held, const MidiBlockEvent& event) noexcept;
    /** Marks the note (channel and number) the event belongs to. */
    static void noteSlot (const MidiBlockEvent& event, HeldNotes& notes) noexcept;

    std::vector<MidiCaptureItem> items;
    std::atomic<std::int32_t> readIndex { 0 };
    std::atomic<std::int32_t> writeIndex { 0 };
    std::atomic<std::int64_t> capturePos { 0 };
    std::atomic<std::uint64_t> droppedItems { 0 };

    mutable std::mutex mutex;
    ChunkReadyHook chunkReadyHook;
    MergePermissionHook mergePermissionHook;
    std::map<std::int64_t, MidiPendingBlock> pending;
    bool hasLastRange = false;
    std::int64_t lastRangeEnd = 0;
    /** The notes sounding where the take's committed blocks end (committedThrough); the take's pending blocks
        begin there. committedThrough is -1 when no block of the take is committed or the take jumped back into
        committed ones, and nothing is taken to sound there then. */
    HeldNotes heldAtCommitted;
    std::int64_t committedThrough = -1;
    std::function<void ()> drainGapHook;
};

} // namespace kestrove::rewrite
