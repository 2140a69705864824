// MIDI playback: schedules built from MIDI chunks and rendered into host MIDI buffers at the right samples.

#include "engine/chunks/ChunkStore.h"
#include "engine/playback/MidiPlayer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace kestrove::rewrite::testing
{
namespace
{

using engine::Chunk;
using engine::MidiPlayer;

struct Event
{
    std::uint16_t offset;
    std::vector<std::uint8_t> bytes;
};

Chunk midiChunk (std::int32_t tickStart, std::int32_t tickEnd, std::initializer_list<Event> events,
                 std::uint32_t peer = 0)
{
    std::vector<std::uint8_t> payload;
    for (const auto& e : events)
    {
        payload.push_back ((std::uint8_t) (e.offset & 0xff));
        payload.push_back ((std::uint8_t) (e.offset >> 8));
        payload.push_back ((std::uint8_t)e.bytes.size ());
        payload.insert (payload.end (), e.bytes.begin (), e.bytes.end ());
    }
    Chunk chunk;
    chunk.key.peer = peer;
    chunk.key.streamType = engine::streamTypeByte (engine::StreamType::midi);
    chunk.key.tickStart = tickStart;
    chunk.key.tickEnd = tickEnd;
    chunk.payload = juce::MemoryBlock (payload.data (), payload.size ());
    chunk.frames = (std::int32_t)events.size ();
    chunk.contentHash = engine::fnv1a64 (payload.data (), payload.size ());
    return chunk;
}

struct Sent
{
    int sample;
    std::uint8_t status;
    std::uint8_t note;
    std::uint8_t velocity;

    bool operator== (const Sent& o) const
    {
        return sample == o.sample && status == o.status && note == o.note && velocity == o.velocity;
    }
};

std::ostream& operator<< (std::ostream& os, const Sent& s)
{
    return os << "{" << s.sample << ", " << std::hex << (int)s.status << std::dec << ", " << (int)s.note << ", "
              << (int)s.velocity << "}";
}

struct MidiRig
{
    MidiRig () { player.enabled = true; }

    void build (std::uint32_t peer = 0)
    {
        ASSERT_TRUE (engine::rebuildMidiEventSchedule (player, store, peer, 0, engine::StreamType::midi));
    }

    std::vector<Sent> render (double ppq, int frames = 512, bool playing = true, double bpm = 120.0)
    {
        juce::MidiBuffer buffer;
        player.render (buffer, frames, playing, ppq, bpm, 48000.0);
        std::vector<Sent> sent;
        for (const auto metadata : buffer)
        {
            const auto* data = metadata.data;
            sent.push_back ({ metadata.samplePosition, data[0], data[1], data[2] });
        }
        return sent;
    }

    engine::ChunkStore store;
    MidiPlayer player;
};

TEST (MidiPlayer, NoteGoesAtTheSampleOfItsTick)
{
    MidiRig rig;
    rig.store.put (midiChunk (0, 15360, { { 960, { 0x90, 60, 100 } }, { 1000, { 0x80, 60, 0 } } }), false);
    rig.build ();

    // 120 bpm at 48 kHz: 24000 samples per beat; a 512-frame block at 0.98 reaches beat 1.0013.
    EXPECT_EQ (rig.render (0.98), (std::vector<Sent> { { 480, 0x90, 60, 100 } }));

    // Tick 1000 (beat 1.0417) falls in a later block; the blocks follow each other exactly.
    std::vector<Sent> later;
    for (int block = 1; block < 4; ++block)
        for (const auto& s : rig.render (0.98 + block * 512 / 24000.0))
            later.push_back (s);
    ASSERT_EQ (later.size (), 1u);
    EXPECT_EQ (later[0].status, 0x80);
}

TEST (MidiPlayer, EveryEventOnceAcrossBlocksEvenWithSmallDrift)
{
    MidiRig rig;
    std::vector<Event> events;
    for (int i = 0; i < 64; ++i)
        events.push_back ({ (std::uint16_t) (i * 37), { 0x90, (std::uint8_t) (i % 128), 90 } });
    Chunk chunk = midiChunk (0, 15360, {});
    {
        std::vector<std::uint8_t> payload;
        for (const auto& e : events)
        {
            payload.push_back ((std::uint8_t) (e.offset & 0xff));
            payload.push_back ((std::uint8_t) (e.offset >> 8));
            payload.push_back (3);
            payload.insert (payload.end (), e.bytes.begin (), e.bytes.end ());
        }
        chunk.payload = juce::MemoryBlock (payload.data (), payload.size ());
    }
    rig.store.put (std::move (chunk), false);
    rig.build ();

    for (double drift : { 0.0, 0.2 })
    {
        SCOPED_TRACE (drift);
        rig.render (0.0, 512, false); // a stop in between starts the next pass afresh
        int sent = 0;
        const double blockBeats = 512 / 24000.0;
        for (int block = 0; block < 200; ++block)
        {
            // The host's position wobbles: neighbouring blocks disagree by up to 40 % of a block, less than half.
            const double wobble = drift * blockBeats * ((block % 3) - 1);
            for (const auto& s : rig.render (block * blockBeats + wobble))
                sent += s.status == 0x90 ? 1 : 0;
        }
        EXPECT_EQ (sent, 64);
    }
}

TEST (MidiPlayer, JumpsAndStopsReleaseHeldNotes)
{
    MidiRig rig;
    rig.store.put (
        midiChunk (0, 15360, { { 0, { 0x90, 60, 100 } }, { 0, { 0x91, 64, 100 } }, { 100, { 0x90, 67, 100 } } }),
        false);
    rig.build ();

    // Play beats 0..8 (every note starts and stays held), then the host loops back to 0: note-offs at sample 0
    // first, then tick 0 plays again.
    for (int block = 0; block * 512 < 8 * 24000; ++block)
        rig.render (block * 512 / 24000.0);
    EXPECT_EQ (rig.player.heldNoteCount (), 3);

    const auto afterJump = rig.render (0.0);
    ASSERT_EQ (afterJump.size (), 5u);
    EXPECT_EQ (afterJump[0], (Sent { 0, 0x80, 60, 0 }));
    EXPECT_EQ (afterJump[1], (Sent { 0, 0x80, 67, 0 }));
    EXPECT_EQ (afterJump[2], (Sent { 0, 0x81, 64, 0 }));
    EXPECT_EQ (afterJump[3], (Sent { 0, 0x90, 60, 100 }));
    EXPECT_EQ (afterJump[4], (Sent { 0, 0x91, 64, 100 }));

    // A stop with two notes held: their note-offs in the next block, then nothing.
    EXPECT_EQ (rig.render (512 / 24000.0, 512, false), (std::vector<Sent> { { 0, 0x80, 60, 0 }, { 0, 0x81, 64, 0 } }));
    EXPECT_TRUE (rig.render (512 / 24000.0, 512, false).empty ());
    EXPECT_EQ (rig.player.heldNoteCount (), 0);

    // A release request from another thread.
    rig.render (0.0);
    rig.player.requestRelease ();
    EXPECT_EQ (rig.render (512 / 24000.0).size (), 2u);
}

TEST (MidiPlayer, ANoteTheReplacedTakeNoLongerEndsIsReleased)
{
    // A take is replaced while two of its notes sound. A note the new schedule still ends keeps sounding until
    // then; one whose note-off went with the old take ends at once instead of hanging until the transport stops.
    MidiRig rig;
    rig.store.put (midiChunk (0, 15360,
                              { { 0, { 0x90, 60, 100 } },
                                { 0, { 0x91, 64, 100 } },
                                { 3840, { 0x80, 60, 0 } },
                                { 3840, { 0x81, 64, 0 } } }),
                   false);
    rig.build();
    const double blockBeats = 512 / 24000.0;
    double ppq = 0.0;
    rig.render (ppq);
    ppq += blockBeats;
    ASSERT_EQ (rig.player.heldNoteCount(), 2);

    // Another block's chunk arrives: both notes still end where they did.
    rig.store.put (midiChunk (15360, 30720, { { 0, { 0x90, 72, 100 } } }), false);
    rig.build();
    EXPECT_TRUE (rig.render (ppq).empty());
    ppq += blockBeats;
    EXPECT_EQ (rig.player.heldNoteCount(), 2);

    // Re-recorded: note 60 now ends on beat 8, note 64 is gone with its note-off.
    rig.store.put (midiChunk (0, 15360, { { 0, { 0x90, 60, 100 } }, { 7680, { 0x80, 60, 0 } } }), false);
    rig.build();
    EXPECT_EQ (rig.render (ppq), (std::vector<Sent> { { 0, 0x81, 64, 0 } }));
    ppq += blockBeats;
    EXPECT_EQ (rig.player.heldNoteCount(), 1);

    std::vector<Sent> later;
    for (; ppq < 8.5; ppq += blockBeats)
        for (const auto& s : rig.render (ppq))
            later.push_back ({ 0, s.status, s.note, s.velocity });
    EXPECT_EQ (later, (std::vector<Sent> { { 0, 0x80, 60, 0 } }));
    EXPECT_EQ (rig.player.heldNoteCount(), 0);
}

TEST (MidiPlayer, OnlyWellFormedChunksAndNoteEventsPlay)
{
    MidiRig rig;
    // Velocity-0 note-on releases; controller and pitch bend are never sent.
    rig.store.put (
        midiChunk (
            0, 960,
            { { 0, { 0x90, 60, 100 } }, { 10, { 0xB0, 7, 100 } }, { 20, { 0xE0, 0, 64 } }, { 30, { 0x90, 60, 0 } } }),
        false);
    // One malformed event (a decreasing offset) spoils its whole chunk.
    rig.store.put (midiChunk (960, 1920, { { 50, { 0x90, 61, 100 } }, { 40, { 0x90, 62, 100 } } }), false);
    // Bytes left over after the last event spoil it too.
    auto trailing = midiChunk (1920, 2880, { { 0, { 0x90, 63, 100 } } });
    trailing.payload.append ("\x01", 1);
    rig.store.put (std::move (trailing), false);
    rig.store.put (midiChunk (2880, 3840, { { 0, { 0x90, 64, 100 } } }), false);
    rig.build ();

    std::vector<Sent> sent;
    for (int block = 0; block < 200; ++block)
        for (const auto& s : rig.render (block * 512 / 24000.0))
            sent.push_back (s);

    ASSERT_EQ (sent.size (), 3u);
    EXPECT_EQ (sent[0].note, 60);
    EXPECT_EQ (sent[1], (Sent { sent[1].sample, 0x90, 60, 0 }));
    EXPECT_EQ (sent[2].note, 64);
    EXPECT_EQ (rig.player.sentMessageCount (), 3u);
    EXPECT_EQ (rig.player.recentMessages ().back () & 0xffffff, (std::uint64_t)0x904064);
    EXPECT_EQ (rig.player.recentMessages ().back () >> 24, 2880u);
}

TEST (MidiPlayer, RebuildsOnlyWhenTheStoreChanged)
{
    MidiRig rig;
    rig.store.put (midiChunk (0, 960, { { 0, { 0x90, 60, 100 } } }), false);
    rig.build ();
    EXPECT_TRUE (rig.player.isBuilt ());
    EXPECT_TRUE (rig.player.hasScheduledEvents ());

    for (int pass = 0; pass < 5; ++pass)
        EXPECT_FALSE (engine::rebuildMidiEventSchedule (rig.player, rig.store, 0, 0, engine::StreamType::midi));
    EXPECT_EQ (rig.player.getPublishedCount (), 1u);

    rig.store.put (midiChunk (960, 1920, { { 0, { 0x90, 61, 100 } } }), false);
    EXPECT_TRUE (engine::rebuildMidiEventSchedule (rig.player, rig.store, 0, 0, engine::StreamType::midi));
}

TEST (MidiPlayer, RetiredSchedulesWaitForTheAudioThreadAndCapRebuilds)
{
    MidiRig rig;
    for (int i = 0; i < 9; ++i)
    {
        rig.store.put (midiChunk (i * 960, (i + 1) * 960, { { 0, { 0x90, 60, 100 } } }), false);
        rig.build ();
    }
    EXPECT_EQ (rig.player.retiredScheduleCount (), 8);

    // A ninth retirement would exceed the cap: the rebuild is dropped and stays due.
    rig.store.put (midiChunk (20000, 20960, { { 0, { 0x90, 60, 100 } } }), false);
    EXPECT_FALSE (engine::rebuildMidiEventSchedule (rig.player, rig.store, 0, 0, engine::StreamType::midi));
    EXPECT_EQ (rig.player.getPublishedCount (), 9u);

    // Once a render acknowledged, the retired schedules are freed and the rebuild goes through.
    rig.render (0.0);
    EXPECT_TRUE (engine::rebuildMidiEventSchedule (rig.player, rig.store, 0, 0, engine::StreamType::midi));
    EXPECT_EQ (rig.player.retiredScheduleCount (), 1);
}

TEST (MidiPlayer, PlaysAPeerSlotsStreamUnderItsSlotNumber)
{
    MidiRig rig;
    rig.store.put (midiChunk (0, 960, { { 0, { 0x90, 72, 80 } } }, 3), false);
    rig.build (3);
    EXPECT_EQ (rig.render (0.0), (std::vector<Sent> { { 0, 0x90, 72, 80 } }));

    // The same store read as the own stream (peer 0) has nothing to play.
    MidiPlayer own;
    own.enabled = true;
    ASSERT_TRUE (engine::rebuildMidiEventSchedule (own, rig.store, 0, 0, engine::StreamType::midi));
    EXPECT_FALSE (own.hasScheduledEvents ());
}

TEST (MidiPlayer, DisabledOrEmptyPlayersOnlyRelease)
{
    MidiRig rig;
    rig.store.put (midiChunk (0, 960, { { 0, { 0x90, 60, 100 } } }), false);
    rig.build ();
    rig.render (0.0);
    EXPECT_EQ (rig.player.heldNoteCount (), 1);

    rig.player.enabled = false;
    EXPECT_EQ (rig.render (512 / 24000.0), (std::vector<Sent> { { 0, 0x80, 60, 0 } }));
    EXPECT_TRUE (rig.render (1024 / 24000.0).empty ());
}

TEST (MidiPlayer, AnEmptyBlockWhilePlayingLeavesHeldNotesSounding)
{
    // Hosts send blocks of no samples while playing (to pass parameter changes): neither a stop nor a jump, so a
    // held note keeps sounding, and the next block carries on where the last one ended.
    MidiRig rig;
    rig.store.put (midiChunk (0, 960, { { 0, { 0x90, 60, 100 } }, { 30, { 0x80, 60, 0 } } }), false);
    rig.build();
    rig.render (0.0);
    ASSERT_EQ (rig.player.heldNoteCount(), 1);

    EXPECT_EQ (rig.render (512 / 24000.0, 0), std::vector<Sent> {});
    EXPECT_EQ (rig.player.heldNoteCount(), 1);
    EXPECT_EQ (rig.render (512 / 24000.0), (std::vector<Sent> { { 238, 0x80, 60, 0 } }));
    EXPECT_EQ (rig.player.heldNoteCount(), 0);
}

} // namespace
} // namespace kestrove::rewrite::testing
