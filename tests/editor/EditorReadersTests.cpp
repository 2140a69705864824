/*
 * Checks the functions that turn processor state into what the window shows: the cloud sync
 * sentence, the tempo comparison of a lane, the digest of news from peers, the mixer values of the
 * lanes and the start button's label. The sentence, the tempo comparison and the label depend on
 * their arguments alone and are tested with literal values. The digest tests first fill the peer
 * stores and the digest book; collectDigestEntries() then weighs the stored chunks against the
 * book's floors and seen marks, and markDigestChunksSeen() renews those marks. The book is shared
 * state, so the tests touch it only under its mutex.
 */
#include "editor/window/EditorReaders.h"
#include "hoststate/PeerDigestBook.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::editor
{
namespace
{
using shell::shellsnap::CloudSyncStatus;

// Defaults let a table row name only the fields that its sentence depends on.
CloudSyncStatus st (int state, int pending = 0, std::int64_t retryAt = 0, const char* code = "", const char* issue = "",
                    const char* issueText = "")
{
    CloudSyncStatus s;
    s.state = state;
    s.pendingChunks = pending;
    s.retryAtMs = retryAt;
    s.errorCode = code;
    s.selectionIssueCode = issue;
    s.selectionIssueText = issueText;
    return s;
}

TEST (CloudSyncStatusText, EveryStateFromTheCopiedStatusAndTheTime)
{
    const std::int64_t now = 1'700'000'000'000;
    struct Case
    {
        CloudSyncStatus status;
        const char* text;
    };
    // The wait is rounded up to whole seconds, so 1001 ms reads as 2 s, and a time already past
    // reads as 0 s rather than a negative number. A pending count of zero or less drops the number
    // from "Syncing". Error codes without a sentence of their own, the empty one included, share
    // the general text, and states outside 0 to 5 give an empty string.
    const Case cases[] = {
        { st (0), "Not set up" },
        { st (1), "Off" },
        { st (2), "Up to date" },
        { st (3, 0), "Syncing" },
        { st (3, -2), "Syncing" },
        { st (3, 1), "Syncing 1 chunk" },
        { st (3, 17), "Syncing 17 chunks" },
        { st (4, 0, now - 5000), "Retrying in 0 s" },
        { st (4, 0, now), "Retrying in 0 s" },
        { st (4, 0, now + 1), "Retrying in 1 s" },
        { st (4, 0, now + 1000), "Retrying in 1 s" },
        { st (4, 0, now + 1001), "Retrying in 2 s" },
        { st (5, 0, 0, "not_found"), "That cloud project is gone." },
        { st (5, 0, 0, "project_tombstoned"), "That cloud project is gone." },
        { st (5, 0, 0, "project_forbidden"), "Not shared with your account." },
        { st (5, 0, 0, "http_403"), "Not shared with your account." },
        { st (5, 0, 0, "http_500"), "Sync couldn't finish. Try again, or it will pick up when the session changes." },
        { st (5, 0, 0, ""), "Sync couldn't finish. Try again, or it will pick up when the session changes." },
        { st (6), "" },
        { st (-1), "" },
        // A selection issue speaks for itself once the worker is past "off".
        { st (2, 0, 0, "", "too_large", "The selection is too large."), "The selection is too large." },
        { st (1, 0, 0, "", "too_large", "The selection is too large."), "Off" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (cloudSyncStatusText (c.status, now), c.text) << c.status.state << " " << c.status.errorCode;
}

TEST (CompareLaneTempo, MismatchFromOneThousandthOfABeatPerMinuteCountedInRuns)
{
    const std::vector<TickSpan> oneRange { { 0, 9600 } };
    struct Case
    {
        const char* name;
        std::vector<TickSpan> ranges;
        std::vector<TempoPoint> recorded, session;
        bool mismatch;
        std::int64_t firstTick;
        int runs;
    };
    // A tempo point holds until the next one, and an empty map reads as 120. In the two-stretch
    // case the session leaves the recorded 120 at ticks 1920 to 3840 and again from 5760, which
    // makes two runs, the first at 1920. Ranges that touch at 960 are still counted apart, and a
    // range whose end is not after its start adds nothing.
    const Case cases[] = {
        { "equal maps", oneRange, { { 0, 120.0 }, { 3840, 90.0 } }, { { 0, 120.0 }, { 3840, 90.0 } }, false, 0, 0 },
        { "0.0009 apart", oneRange, { { 0, 120.0009 } }, { { 0, 120.0 } }, false, 0, 0 },
        { "0.001 apart", oneRange, { { 0, 120.001 } }, { { 0, 120.0 } }, true, 0, 1 },
        { "both empty", oneRange, {}, {}, false, 0, 0 },
        { "empty recorded reads 120", oneRange, {}, { { 0, 100.0 } }, true, 0, 1 },
        { "two stretches around a match",
          oneRange,
          { { 0, 120.0 } },
          { { 0, 120.0 }, { 1920, 110.0 }, { 3840, 120.0 }, { 5760, 100.0 } },
          true,
          1920,
          2 },
        { "runs never span ranges", { { 0, 960 }, { 960, 1920 } }, { { 0, 120.0 } }, { { 0, 100.0 } }, true, 0, 2 },
        { "empty ranges are skipped", { { 500, 500 }, { 900, 100 } }, { { 0, 120.0 } }, { { 0, 100.0 } }, false, 0, 0 },
        { "first point applies backwards", { { 0, 960 } }, { { 480, 130.0 } }, { { 0, 130.0 } }, false, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto r = compareLaneTempo (c.ranges, c.recorded, c.session);
        EXPECT_EQ (r.mismatch, c.mismatch);
        EXPECT_EQ (r.firstTick, c.firstTick);
        EXPECT_EQ (r.mismatchRuns, c.runs);
    }
    // The two tempos reported are those at the first mismatch, tick 1920, and not those at the
    // start of the range, where both are 120.
    const auto r = compareLaneTempo (oneRange, { { 0, 120.0 } }, { { 0, 120.0 }, { 1920, 110.0 } });
    EXPECT_EQ (r.recordedBpm, 120.0);
    EXPECT_EQ (r.sessionBpm, 110.0);
}

// The hash is passed in rather than computed from the two fixed payload bytes, so a test can
// choose the value that a seen mark is compared with.
engine::Chunk readersTake (int peer, int tickStart, int tickEnd, std::uint64_t hash,
                           engine::StreamType type = engine::StreamType::audio)
{
    engine::Chunk chunk;
    chunk.key = { (std::uint32_t) peer, tickStart, tickEnd, 0, engine::streamTypeByte (type) };
    const char bytes[] = { 9, 9 };
    chunk.payload = juce::MemoryBlock (bytes, sizeof (bytes));
    chunk.contentHash = hash;
    chunk.frames = 1;
    return chunk;
}

struct DigestFixture : ::testing::Test
{
    PluginProcessor processor { false };
    // A reference into the processor, so it has to stay declared after it.
    PeerDigestBook& book = processor.getPeerDigestBook();

    void put (int slot, engine::Chunk chunk)
    {
        // The slot is created first, so that withStore() has a store to run the callback on.
        processor.getPeerSlots().ensureSlot (slot);
        processor.getPeerSlots().withStore (slot, [&] (engine::ChunkStore& s) { s.put (std::move (chunk), false); });
    }
};

TEST_F (DigestFixture, FloorBoundaryAndOneBeatJoinsMakeTheRuns)
{
    {
        const std::lock_guard<std::mutex> lock (book.mutex);
        // Floors are in beats and chunk keys in ticks, 960 to a beat: 2.0 means tick 1920.
        book.slot (2).floor = 2.0;
    }
    put (2, readersTake (2, 960, 1920, 1));                      // ends exactly at the floor: seen
    put (2, readersTake (2, 1920, 1921, 2));                     // one tick past it: news
    put (2, readersTake (2, 2880, 3840, 3));                     // a gap of one beat less a tick: joins
    put (2, readersTake (2, 6720, 7680, 4));                     // a gap of three beats: a new run
    put (2, readersTake (2, 0, 1, 5, engine::StreamType::file)); // file parts never count
    put (4, readersTake (4, 0, 960, 6));

    const auto entries = collectDigestEntries (book, processor.getPeerSlots());
    // Slot 2 gives two runs. Ticks 1920 to 3840, beats 2 to 4, hold two chunks joined over a gap
    // of 2880 - 1921 = 959 ticks; the chunk at 6720, beat 7, stands alone. Slot 4 never had a
    // floor set, and its chunk from tick 0 counts as news.
    ASSERT_EQ (entries.size(), 3u);
    EXPECT_EQ (entries[0].slot, 2);
    EXPECT_DOUBLE_EQ (entries[0].startBeat, 2.0);
    EXPECT_DOUBLE_EQ (entries[0].endBeat, 4.0);
    EXPECT_EQ (entries[0].count, 2);
    EXPECT_DOUBLE_EQ (entries[1].startBeat, 7.0);
    EXPECT_EQ (entries[1].count, 1);
    EXPECT_EQ (entries[2].slot, 4);
}

TEST_F (DigestFixture, SeenMarksAreUpdatedOnlyWhereTheyExist)
{
    // A mark is found by its whole key, so the last two zeros must equal the stream and the audio
    // type byte that readersTake() writes.
    const engine::Chunk::Key marked { 3, 0, 960, 0, 0 };
    const engine::Chunk::Key unmarked { 3, 960, 1920, 0, 0 };
    put (3, readersTake (3, 0, 960, 0x1'0000'0007));
    put (3, readersTake (3, 960, 1920, 8));
    {
        const std::lock_guard<std::mutex> lock (book.mutex);
        // 1 differs from the 7 expected for this chunk, which makes the mark stale.
        book.slot (3).seen[marked] = 1;
    }
    auto entries = collectDigestEntries (book, processor.getPeerSlots());
    ASSERT_EQ (entries.size(), 1u);
    EXPECT_EQ (entries[0].count, 2); // a stale mark counts as news too

    // Both keys are handed over, but `unmarked` has no entry in the book and must not gain one;
    // that is why the size below stays 1.
    markDigestChunksSeen (book, processor.getPeerSlots(), 3, { unmarked, marked });
    {
        const std::lock_guard<std::mutex> lock (book.mutex);
        EXPECT_EQ (book.slot (3).seen.size(), 1u);
        EXPECT_EQ (book.slot (3).seen[marked], 7); // the low 32 bits of the content hash
    }
    entries = collectDigestEntries (book, processor.getPeerSlots());
    ASSERT_EQ (entries.size(), 1u);
    // The first chunk now matches its mark and drops out, leaving the one at tick 960, beat 1.
    EXPECT_DOUBLE_EQ (entries[0].startBeat, 1.0);

    // Slots with nothing stored in this test and an empty key list: the calls only have to return.
    markDigestChunksSeen (book, processor.getPeerSlots(), 0, { marked });
    markDigestChunksSeen (book, processor.getPeerSlots(), 6, { marked });
    markDigestChunksSeen (book, processor.getPeerSlots(), 3, {});
}

TEST (ReadLaneMixerState, DefaultGainWithoutAMixerAndTheMixersValuesWithOne)
{
    PluginProcessor processor (false);
    processor.getPeerSlots().ensureSlot (2);
    processor.getPeerSlots().withSlot (2,
                                       [] (engine::PeerSlot& s)
                                       {
                                           s.mainMixer->gain.store (0.5f);
                                           s.mainMixer->muted.store (true);
                                       });
    // The starting gains, mutes and solos differ from the defaults, so the checks below can tell a
    // value that was overwritten from one left alone.
    std::vector<PeerLaneMix> peers { { 0, 0.1f, true, true }, { 2 }, { 4, 0.3f, true, false }, { 7 } };
    std::vector<StreamLaneMix> streams { { 0, 3, 0, false, true, true, 0.2f },
                                         { 0, 3, 0, true, true, true, 0.2f },
                                         { 2, 0, 0 },
                                         { 5, 9, 0, false, true, true, 0.1f } };
    readLaneMixerState (processor, peers, streams);

    EXPECT_EQ (peers[0].gain, 0.8f);
    EXPECT_FALSE (peers[0].muted || peers[0].soloed);
    EXPECT_EQ (peers[1].gain, 0.5f);
    EXPECT_TRUE (peers[1].muted);
    EXPECT_EQ (peers[2].gain, 0.8f); // no slot 4
    EXPECT_FALSE (peers[2].muted);
    EXPECT_EQ (peers[3].gain, 0.8f);

    EXPECT_EQ (streams[0].gain, 0.2f); // own, not monitored: left alone
    EXPECT_EQ (streams[1].gain, 0.8f); // own, monitored but no local mixer
    EXPECT_FALSE (streams[1].enabled);
    // Only the slot's main mixer was muted above, so stream 0 of a peer takes its values from that
    // mixer.
    EXPECT_TRUE (streams[2].muted);
    // A peer without a slot is reset to the defaults even when not monitored, unlike the own
    // stream in streams[0].
    EXPECT_FALSE (streams[3].enabled || streams[3].muted);
    EXPECT_EQ (streams[3].gain, 0.8f);
}

TEST (StartSoloLabel, ABoundProjectComesBeforeNamedPeers)
{
    // Both conditions hold here, and the bound project wins.
    EXPECT_EQ (startSoloLabel (true, 2), "Continue this song");
    EXPECT_EQ (startSoloLabel (false, 1), "Back to your lanes");
    EXPECT_EQ (startSoloLabel (false, 0), "Work solo");
}
} // namespace
} // namespace kestrove::rewrite::editor
