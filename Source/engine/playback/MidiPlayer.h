#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkStore.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrove::rewrite::engine
{

/** One note event of a schedule: an absolute tick (960 per beat) and a 3-byte note-on or note-off. */
struct ScheduledMidiEvent
{
    std::int64_t tick = 0;
    std::uint8_t size = 3;
    std::uint8_t bytes[3] {};
};

static_assert (sizeof (ScheduledMidiEvent) == 16, "schedules are dense arrays of 16-byte events");

/** The note events of every MIDI chunk of one stream, in non-decreasing tick order. Immutable once
    published. */
struct MidiEventSchedule
{
    static constexpr int noteKeys = 16 * 128; // channel * 128 + note

    std::vector<ScheduledMidiEvent> events;
    /** The indexes into events of each note's events, ascending: those of note key k are
        noteEvents[noteStart[k] .. noteStart[k + 1]). Lets the player tell whether a note it holds still ends
        in this schedule when it replaces another. */
    std::vector<std::uint32_t> noteEvents;
    std::array<std::uint32_t, noteKeys + 1> noteStart {};
    /** The publication number this schedule went out under. */
    std::uint64_t serial = 0;
};

/** Plays one MIDI stream into the host's MIDI output: a schedule rebuilt off the audio thread whenever the
    chunk store changes, and a render step on the audio thread that writes the events of each block at their
    sample, tracks the notes it holds down and releases them when playback stops or jumps.

    Schedules reach the audio thread by epoch: a rebuild swaps the pointer, raises the published count and
    retires the old schedule with that number; render copies the published count before it reads the pointer,
    and a retired schedule is freed only when its number is not above that copy. At most eight schedules wait;
    beyond that a rebuild is dropped and tried again later. */
class MidiPlayer
{
public:
    static constexpr int maxRetiredSchedules = 8;
    static constexpr int recentMessageCount = 16;

    MidiPlayer () = default;
    ~MidiPlayer ();

    MidiPlayer (const MidiPlayer&) = delete;
    MidiPlayer& operator= (const MidiPlayer&) = delete;

    /** Audio thread, once per host block: writes the events of [position, position + block) at their samples
        (position and bpm of the block's first sample, in quarter notes). Releases every held note when the
        transport stops, jumps or loops, the player is disabled or has nothing to play. Never locks; allocates
        only through the MIDI buffer's own growth. */
    void render (juce::MidiBuffer& output, int frames, bool playing, double position, double bpm, double sampleRate);

    /** A note-off (velocity 0) at sample 0 for every held note, in channel and note order; then none is held. */
    void releaseHeldNotes (juce::MidiBuffer& output);

    /** Any thread: the next render releases every held note. */
    void requestRelease () noexcept { releaseRequest.store (true); }

    /** Set by the owner when the player should sound. */
    std::atomic<bool> enabled { false };

    // Read-outs.
    bool isBuilt () const;
    bool hasScheduledEvents () const;
    int retiredScheduleCount () const;
    std::uint64_t getPublishedCount () const noexcept { return publishedCount.load (); }
    /** Audio-thread state; read only while no render runs. */
    int heldNoteCount () const noexcept;
    std::uint64_t sentMessageCount () const noexcept { return sentCount; }
    /** The last messages sent, oldest first: status << 16 | data1 << 8 | data2, and the event's tick from bit
        24 up when it had one. */
    std::vector<std::uint64_t> recentMessages () const;

private:
    friend bool rebuildMidiEventSchedule (MidiPlayer&, const ChunkStore&, std::uint32_t, std::uint16_t, StreamType);

    void send (juce::MidiBuffer& output, const std::uint8_t* bytes, int sample, bool hasTick, std::int64_t tick);
    /** A note-off at sample 0 for every held note that the schedule does not end from fromTick on. */
    void releaseNotesNotEndedBy (const MidiEventSchedule& schedule, std::int64_t fromTick, juce::MidiBuffer& output);

    std::atomic<const MidiEventSchedule*> current { nullptr };
    std::atomic<std::uint64_t> publishedCount { 0 };
    std::atomic<std::uint64_t> acknowledgedCount { 0 };
    std::vector<std::pair<std::uint64_t, const MidiEventSchedule*>> retired;
    mutable std::mutex mutex;
    std::int64_t seenGeneration = -1;
    bool built = false;
    bool hasEvents = false;
    std::atomic<bool> releaseRequest { false };

    // Audio thread only.
    bool continuing = false;
    double nextPosition = 0.0;
    std::uint64_t playedSerial = 0; // serial of the schedule the held notes came from
    std::array<std::uint64_t, 32> heldNotes {};
    std::array<std::uint64_t, recentMessageCount> recent {};
    std::uint64_t sentCount = 0;
};

/** Off the audio thread: when the store changed since the last build, rebuilds the player's schedule from the
    store's chunks of (peer, streamId, streamType) and publishes it. A chunk whose payload breaks the MIDI
    layout contributes nothing; only 3-byte note-on and note-off events are scheduled. The peer is the store's
    own number for the stream: 0 in the instance's own store, the slot number in a peer slot's store. Returns
    whether a schedule was published. */
bool rebuildMidiEventSchedule (MidiPlayer& player, const ChunkStore& store, std::uint32_t peer, std::uint16_t streamId,
                               StreamType streamType);

/** The note events of one MIDI chunk; false (and nothing added) when its payload breaks the layout. */
bool scheduleChunkEvents (const Chunk& chunk, std::vector<ScheduledMidiEvent>& out);

} // namespace kestrove::rewrite::engine
