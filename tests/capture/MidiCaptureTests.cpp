/*
 * Feeds MIDI into the capture ring as host blocks would and checks the chunks a drain writes to
 * the store. Range, notes and capture position go in; drainToStore sorts the notes into blocks of
 * 16 beats and commits a block once the position reaches its end. Draining with true keeps an
 * unfinished block pending, while false stands for a stop and commits what is there. A loop wrap
 * replaces the notes of the pass before it, and a partial retake can merge with the stored chunk.
 */
#include "engine/capture/MidiCaptureRing.h"
#include "engine/chunks/ChunkStore.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrove::rewrite
{
namespace
{

constexpr double captureRate = 48000.0;
constexpr double captureBpm = 120.0;
constexpr double framesPerBeat = 24000.0;

struct Note
{
    std::int64_t tick;
    std::uint8_t status, data1, data2;
    bool operator== (const Note& o) const
    {
        return tick == o.tick && status == o.status && data1 == o.data1 && data2 == o.data2;
    }
};

std::ostream& operator<< (std::ostream& os, const Note& n)
{
    return os << "{" << n.tick << " " << int (n.status) << " " << int (n.data1) << " " << int (n.data2) << "}";
}

// A block is 16 beats of 960 ticks, so block 1 spans ticks 15360 to 30720.
engine::Chunk::Key midiKey (std::int64_t block)
{
    engine::Chunk::Key k;
    k.streamType = engine::streamTypeByte (engine::StreamType::midi);
    k.tickStart = static_cast<std::int32_t> (block * MidiCaptureRing::blockTicks);
    k.tickEnd = static_cast<std::int32_t> ((block + 1) * MidiCaptureRing::blockTicks);
    return k;
}

/** The notes of a stored MIDI chunk, as absolute ticks. */
std::vector<Note> storedNotes (engine::ChunkStore& store, std::int64_t block)
{
    // A missing chunk gives an empty list, which is how the tests see that nothing has been
    // committed yet.
    engine::Chunk c;
    if (!store.get (midiKey (block), c))
        return {};
    std::vector<Note> notes;
    const auto* b = static_cast<const std::uint8_t*> (c.payload.getData ());
    for (std::size_t pos = 0; pos + 6 <= c.payload.getSize (); pos += 6)
    {
        // A record is six bytes: tick offset within the block, low byte first, then the length 3,
        // the status and two data bytes. Offset bytes C0 03 give 192 + 768 = 960, one beat in. The
        // largest offset, 15359, fits in 16 bits.
        EXPECT_EQ (b[pos + 2], 3);
        notes.push_back ({ c.key.tickStart + (b[pos] | (b[pos + 1] << 8)), b[pos + 3], b[pos + 4], b[pos + 5] });
    }
    EXPECT_EQ (c.frames, static_cast<std::int32_t> (notes.size ()));
    return notes;
}

/** Plays host blocks of 512 frames into the ring the way the audio callback does. */
struct Host
{
    MidiCaptureRing ring;
    engine::ChunkStore store;
    double ppq = 0.0;

    static constexpr int blockFrames = 512;

    /** One block from the current position; notes (beat, note number) inside it are played, then releases. */
    void block (const std::vector<std::pair<double, int>>& notes = {},
                const std::vector<std::pair<double, int>>& releases = {})
    {
        juce::MidiBuffer midi;
        for (const auto& [beat, number] : notes)
        {
            // Notes outside the block give an offset below 0 or past 511 and are passed over, so
            // the same list can be handed to block after block.
            const int offset = static_cast<int> ((beat - ppq) * framesPerBeat);
            if (offset >= 0 && offset < blockFrames)
                midi.addEvent (juce::MidiMessage::noteOn (1, number, static_cast<juce::uint8> (100)), offset);
        }
        for (const auto& [beat, number] : releases)
        {
            const int offset = static_cast<int> ((beat - ppq) * framesPerBeat);
            if (offset >= 0 && offset < blockFrames)
                midi.addEvent (juce::MidiMessage::noteOff (1, number, static_cast<juce::uint8> (0)), offset);
        }
        ring.pushHostBlock (midi, blockFrames, ppq, captureBpm, captureRate);
        ppq += blockFrames / framesPerBeat;
    }

    /** Plays from `from` to `to` beats, draining with keep open every 20 blocks as the hub-link pass would. */
    void play (double from, double to, const std::vector<std::pair<double, int>>& notes = {},
               const std::vector<std::pair<double, int>>& releases = {})
    {
        ppq = from;
        // The tolerance absorbs the rounding gathered in ppq. Beats 0 to 8 are 192000 frames,
        // exactly 375 blocks; a sum a hair under 8 would otherwise add a 376th block past the loop
        // end.
        for (int n = 0; ppq + 1e-9 < to; ++n)
        {
            block (notes, releases);
            // Blocks after the last multiple of 20 stay in the ring, 15 of them in a run of 375,
            // so the tests drain again before reading the store.
            if (n % 20 == 19)
                ring.drainToStore (store, true);
        }
    }
};

// The expected tick comes straight from the beat, while the ring works from block position and
// sample offset. A tick is 25 frames, so the fraction of a sample cut off in block() does not
// change the rounded tick.
Note on (double beat, int number)
{
    return { std::llround (beat * 960.0), 0x90, static_cast<std::uint8_t> (number), 100 };
}

Note off (double beat, int number)
{
    return { std::llround (beat * 960.0), 0x80, static_cast<std::uint8_t> (number), 0 };
}

TEST (MidiCapture, NotesLandInTheirSixteenBeatBlock)
{
    Host h;
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, static_cast<juce::uint8> (90)), 0);
    h.ring.pushHostBlock (midi, 512, 16.0, captureBpm, captureRate);
    h.ring.drainToStore (h.store, false);
    h.ring.pushHostBlock (midi, 512, 15.999, captureBpm, captureRate); // after a stop: a fresh take, not a jump back
    h.ring.drainToStore (h.store, false);

    EXPECT_EQ (storedNotes (h.store, 1), (std::vector<Note> { { 15360, 0x90, 60, 90 } }));
    EXPECT_EQ (storedNotes (h.store, 0), (std::vector<Note> { { 15359, 0x90, 60, 90 } }));
}

TEST (MidiCapture, BlockIsCommittedOnceThePositionPassesItsEnd)
{
    Host h;
    h.play (16.0, 24.0, { { 17.0, 60 }, { 23.0, 62 } });
    h.ring.drainToStore (h.store, true);
    EXPECT_TRUE (storedNotes (h.store, 1).empty ());
    ASSERT_EQ (h.ring.pendingSnapshot ().count (1), 1u);

    h.play (24.0, 32.0);
    h.ring.drainToStore (h.store, true);
    // 32 * 960 = 30720 is exactly the end of block 1, so reaching the end is enough to commit it.
    EXPECT_EQ (h.ring.capturePosition (), 30720);
    EXPECT_EQ (storedNotes (h.store, 1), (std::vector<Note> { on (17.0, 60), on (23.0, 62) }));
    EXPECT_TRUE (h.ring.pendingSnapshot ().empty ());
}

TEST (MidiCapture, StopCommitsWhatIsPending)
{
    Host h;
    h.play (16.0, 20.0, { { 18.5, 64 } });
    h.ring.drainToStore (h.store, true);
    EXPECT_TRUE (storedNotes (h.store, 1).empty ());
    h.ring.drainToStore (h.store, false);
    EXPECT_EQ (storedNotes (h.store, 1), (std::vector<Note> { on (18.5, 64) }));
}

TEST (MidiCapture, LoopingKeepsOnlyTheLastPass)
{
    Host h;
    // Beats 0..8 looped three times; 375 blocks of 512 frames make exactly one pass.
    h.play (0.0, 8.0, { { 1.0, 60 }, { 6.0, 61 } });
    // No stop lies between the passes, so the jump to beat 0 is a loop wrap. Block 0 stays pending
    // throughout, since beat 8 is short of its end at beat 16.
    h.play (0.0, 8.0, { { 2.0, 62 } });
    h.play (0.0, 8.0, { { 3.0, 63 }, { 7.5, 64 } });
    h.ring.drainToStore (h.store, false);
    EXPECT_EQ (storedNotes (h.store, 0), (std::vector<Note> { on (3.0, 63), on (7.5, 64) }));
}

TEST (MidiCapture, PartialRetakeMergesOverTheOwnChunk)
{
    struct Case
    {
        const char* what;
        bool approve;
        bool damage;
        std::vector<Note> expected;
    };
    const std::vector<Case> cases {
        { "approved", true, false, { on (1.0, 50), on (4.5, 60), on (6.0, 61), on (12.0, 52) } },
        { "not approved", false, false, { on (4.5, 60), on (6.0, 61) } },
        { "damaged", true, true, { on (4.5, 60), on (6.0, 61) } },
    };
    for (const auto& c : cases)
    {
        Host h;
        int asked = 0;
        h.ring.setHooks (nullptr,
                         [&] (const engine::Chunk::Key&, std::uint64_t)
                         {
                             ++asked;
                             return c.approve;
                         });
        h.play (0.0, 16.0, { { 1.0, 50 }, { 5.0, 51 }, { 12.0, 52 } });
        h.ring.drainToStore (h.store, false);
        ASSERT_EQ (storedNotes (h.store, 0).size (), 3u) << c.what;
        EXPECT_EQ (asked, 0) << "a whole-block take never reads the old chunk";

        if (c.damage)
        {
            engine::Chunk broken;
            broken.key = midiKey (0);
            broken.payload.append ("\x00\x00\x00\x90\x3c\x64", 6); // length byte 0
            // The hash is computed over the broken bytes and matches them, so the length byte is
            // what has to give the damage away.
            broken.contentHash = engine::fnv1a64 (broken.payload.getData (), 6);
            broken.frames = 1;
            h.store.put (std::move (broken), false);
        }

        // Beats 4 to 8 are replaced, so the old note at 5 goes in all three cases. With approval
        // the notes at 1 and 12 survive from the stored chunk; without it, or with a damaged
        // chunk, the new take stands alone.
        h.play (4.0, 8.0, { { 4.5, 60 }, { 6.0, 61 } });
        h.ring.drainToStore (h.store, false);
        EXPECT_EQ (storedNotes (h.store, 0), c.expected) << c.what;
        EXPECT_EQ (asked, 1) << c.what;
    }
}

TEST (MidiCapture, ANoteWhoseReleaseACutTookEndsAtTheCut)
{
    // Each case plays takes (from, to, notes, releases) with a stop after every take but the ones marked as looping
    // into the next, then reads the blocks back in order.
    struct Take
    {
        double from, to;
        std::vector<std::pair<double, int>> notes, releases;
        bool stopAfter = true;
    };
    struct Case
    {
        const char* what;
        std::vector<Take> takes;
        std::vector<Note> expected;
    };
    // In the first case the wrap to 4 removes the release at 4.5, which would leave the note from
    // 3.5 without an end; a note-off at 4.0, tick 3840, closes it. In the second the note-on is
    // already in stored block 0, so the closing note-off goes into block 1 at tick 15360.
    const std::vector<Case> cases {
        { "a loop of beats 4..8: the note from the run-in is released inside the loop, and the wrap cuts that",
          { { 2.0, 8.0, { { 3.5, 60 } }, { { 4.5, 60 } }, false }, { 4.0, 8.0, {}, {}, true } },
          { on (3.5, 60), off (4.0, 60) } },
        { "a loop of beats 16..24: the note began in a block already committed",
          { { 14.0, 24.0, { { 15.5, 62 } }, { { 16.5, 62 } }, false }, { 16.0, 24.0, {}, {}, true } },
          { on (15.5, 62), off (16.0, 62) } },
        { "a note held across the wrap and released in the next pass keeps its own release",
          { { 2.0, 8.0, { { 3.5, 60 } }, {}, false }, { 4.0, 8.0, {}, { { 5.0, 60 } }, true } },
          { on (3.5, 60), off (5.0, 60) } },
        { "played again over beats 4..8 after a stop: the earlier note released at 5 ends at 4",
          { { 0.0, 16.0, { { 1.0, 50 }, { 12.0, 52 } }, { { 5.0, 50 }, { 13.0, 52 } }, true },
            { 4.0, 8.0, { { 4.5, 60 } }, { { 6.0, 60 } }, true } },
          { on (1.0, 50), off (4.0, 50), on (4.5, 60), off (6.0, 60), on (12.0, 52), off (13.0, 52) } },
    };

    for (const auto& c : cases)
    {
        // No approval hook is set here, and the last case shows that the merge then goes ahead.
        Host h;
        for (const auto& take : c.takes)
        {
            h.play (take.from, take.to, take.notes, take.releases);
            h.ring.drainToStore (h.store, !take.stopAfter);
        }
        std::vector<Note> stored;
        for (std::int64_t block = 0; block < 2; ++block)
            for (const auto& note : storedNotes (h.store, block))
                stored.push_back (note);
        EXPECT_EQ (stored, c.expected) << c.what;
    }
}

TEST (MidiCapture, AHostBlockLandingWhileADrainRunsIsCommittedWhole)
{
    // The audio thread publishes a block's range, then its notes, then the capture position. A drain that has taken
    // the range and sees the ring empty must not take the position that follows for its own: the block's notes
    // are still on their way.
    Host h;
    // Length 0 marks a range item with its start and end ticks; length 3 marks a note with its
    // bytes.
    const auto item =
        [] (std::int64_t tick, std::int64_t endTick, std::uint8_t length, std::array<std::uint8_t, 3> bytes = {})
    {
        MidiCaptureItem i;
        i.tick = tick;
        i.endTick = endTick;
        i.length = length;
        i.bytes = bytes;
        return i;
    };
    h.ring.push (item (0, 15200, 0));
    h.ring.push (item (1000, 0, 3, { 0x90, 60, 100 }));
    h.ring.setCapturePosition (15200);
    h.ring.push (item (15200, 15400, 0)); // the last block of beats 0..16 begins: its range is in
    h.ring.setDrainGapHookForTesting (
        [&]
        {
            // Its note-off and its position land while the drain is between the ring and the commit.
            h.ring.push (item (15300, 0, 3, { 0x80, 60, 0 }));
            h.ring.setCapturePosition (15400);
        });
    // The first drain has to work with position 15200, below the block end at 15360, and leave the
    // block pending. Taking 15400 would commit it without the note-off at 15300. The second drain
    // finds both and commits.
    h.ring.drainToStore (h.store, true);
    // Removed so that the second drain does not push the note-off again.
    h.ring.setDrainGapHookForTesting (nullptr);
    h.ring.drainToStore (h.store, true);

    EXPECT_EQ (storedNotes (h.store, 0), (std::vector<Note> { { 1000, 0x90, 60, 100 }, { 15300, 0x80, 60, 0 } }));
}

TEST (MidiCapture, OnlyNoteMessagesAreCaptured)
{
    Host h;
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 100), 0);
    midi.addEvent (juce::MidiMessage::pitchWheel (1, 9000), 1);
    midi.addEvent (juce::MidiMessage::programChange (1, 5), 2);
    const juce::uint8 sysex[] = { 1, 2, 3 };
    midi.addEvent (juce::MidiMessage::createSysExMessage (sysex, 3), 3);
    midi.addEvent (juce::MidiMessage::noteOn (2, 61, static_cast<juce::uint8> (0)), 4); // velocity 0 stays a note-on
    midi.addEvent (juce::MidiMessage::noteOff (16, 62, static_cast<juce::uint8> (40)), 5);
    h.ring.pushHostBlock (midi, 512, 0.0, captureBpm, captureRate);
    h.ring.drainToStore (h.store, false);

    // The low nibble of the status is the channel less one: channel 2 gives 0x91, channel 16 gives
    // 0x8F. Offsets of 4 and 5 frames are under half a tick, so both notes land on tick 0.
    EXPECT_EQ (storedNotes (h.store, 0), (std::vector<Note> { { 0, 0x91, 61, 0 }, { 0, 0x8F, 62, 40 } }));
}

TEST (MidiCapture, TicksFollowTempoAndSampleOffset)
{
    struct Case
    {
        double ppq, bpm, rate;
        int offset;
        std::int64_t tick;
    };
    // At 120 bpm, 240 frames are 9.6 ticks, so 1920 becomes 1930. At 400 bpm the expected 48 ticks
    // over 480 frames correspond to 300 bpm, so the tempo is capped. A NaN tempo counts as 120
    // bpm, a rate of 0 as 48000, and a negative or NaN position as beat 0.
    for (const auto c : { Case { 2.0, 120.0, 48000.0, 240, 1930 }, Case { 2.0, 400.0, 48000.0, 480, 1968 },
                          Case { 2.0, std::nan (""), 48000.0, 480, 1939 }, Case { 2.0, 120.0, 0.0, 480, 1939 },
                          Case { -3.0, 120.0, 48000.0, 480, 19 }, Case { std::nan (""), 60.0, 44100.0, 441, 10 } })
    {
        Host h;
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, static_cast<juce::uint8> (100)), c.offset);
        h.ring.pushHostBlock (midi, 512, c.ppq, c.bpm, c.rate);
        h.ring.drainToStore (h.store, false);
        const auto notes = storedNotes (h.store, 0);
        ASSERT_EQ (notes.size (), 1u);
        EXPECT_EQ (notes[0].tick, c.tick) << c.ppq << " " << c.bpm << " " << c.rate;
    }
}

TEST (MidiCapture, FullRingDropsTheLastItem)
{
    Host h;
    MidiCaptureItem note;
    note.tick = 100;
    note.length = 3;
    note.bytes = { 0x90, 60, 100 };
    for (int i = 0; i < 4096; ++i)
        h.ring.push (note);
    // The ring takes 4095 items and counts the 4096th push as dropped. The notes are identical,
    // yet they are stored one by one.
    EXPECT_EQ (h.ring.dropped (), 1u);
    EXPECT_EQ (h.ring.readyItems (), 4095);
    h.ring.drainToStore (h.store, false);
    EXPECT_EQ (storedNotes (h.store, 0).size (), 4095u);
}

TEST (MidiCapture, ChunkReadyHookSeesEveryCommittedChunk)
{
    Host h;
    std::vector<engine::Chunk::Key> seen;
    h.ring.setHooks ([&] (const engine::Chunk& c) { seen.push_back (c.key); }, nullptr);
    // Blocks 0 and 1 are committed by drains during the play, as the position reaches beats 16 and
    // 32, so their keys arrive in order.
    h.play (0.0, 33.0, { { 3.0, 60 }, { 20.0, 61 } });
    h.ring.drainToStore (h.store, false);
    ASSERT_EQ (seen.size (), 2u); // block 2 (beats 32..33) has no notes and makes no chunk
    EXPECT_EQ (seen[0], midiKey (0));
    EXPECT_EQ (seen[1], midiKey (1));

    h.ring.reset ();
    EXPECT_EQ (h.ring.capturePosition (), 0);
    EXPECT_EQ (h.ring.readyItems (), 0);
}

} // namespace
} // namespace kestrove::rewrite
