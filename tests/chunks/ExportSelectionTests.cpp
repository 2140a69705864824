// Export selections of the chunk store: version serials per kept take, the selection rows an export freezes
// on the message thread, and copying exactly the selected version later.

#include "chunks/ChunkTestSupport.h"

#include "engine/chunks/ChunkStore.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::ChunkStore;
using engine::StreamType;

// Key is fixed to peer 0, stream 0 and a length of 960 ticks, so two takes with the same tickStart
// compete for one key. The fill byte alone decides the payload and with it the content hash: equal
// fills are the same content, different fills are different versions.
engine::Chunk audioTake (std::int32_t tickStart, std::uint8_t fill, std::int32_t frames = 3)
{
    return makeChunk (makeKey (0, 0, StreamType::audio, tickStart, tickStart + 960), filled (40, fill), frames);
}

TEST (ExportSelection, EveryKeptVersionHasItsOwnSerialAndKeepsItWhereverItMoves)
{
    ChunkStore store;
    const auto key = audioTake (0, 1).key;
    EXPECT_EQ (store.versionSerialOf (key), 0u) << "an absent key has none";

    // The sequence below depends on its order: each put or promotion starts from the current and
    // the retained take that the step before left behind.
    ASSERT_EQ (store.put (audioTake (0, 1), false), ChunkStore::putStored);
    const auto first = store.versionSerialOf (key);
    EXPECT_NE (first, 0u);

    ASSERT_EQ (store.put (audioTake (0, 1), false), ChunkStore::putUnchanged);
    EXPECT_EQ (store.versionSerialOf (key), first) << "the same content is no new version";

    // A new fill changes the hash under an unchanged key, so this counts as a replacement. The
    // fill 1 take becomes the retained one, which the promotion below needs.
    ASSERT_EQ (store.put (audioTake (0, 2), false), ChunkStore::putReplaced);
    const auto second = store.versionSerialOf (key);
    EXPECT_GT (second, first);

    // Promotion swaps the current and the retained take. Fill 1 is current after the first call
    // and fill 2 is retained, so a second call brings fill 2 back with its own serial.
    ASSERT_TRUE (store.promoteRetainedVersion (key));
    EXPECT_EQ (store.versionSerialOf (key), first) << "the promoted take brings its serial back";
    ASSERT_TRUE (store.promoteRetainedVersion (key));
    EXPECT_EQ (store.versionSerialOf (key), second);

    // The content equals the first take of the other store, yet its serial is larger than both
    // serials there, so a serial cannot be mistaken for one from another store.
    ChunkStore other;
    ASSERT_EQ (other.put (audioTake (0, 1), false), ChunkStore::putStored);
    EXPECT_GT (other.versionSerialOf (key), second) << "one counter for the whole process";
}

TEST (ExportSelection, CollectsOneRowPerAudioEntryOfTheStreamInKeyOrder)
{
    ChunkStore store;
    // The take at 1920 goes in before the one at 0, so the ascending rows checked below cannot
    // come from insertion order.
    store.put (audioTake (1920, 2, 5), false);
    store.put (audioTake (0, 1), false);
    // A silence marker fills the gap from 960 to 1920 under an audio key, so it must give a row of
    // its own.
    store.put (engine::makeSilenceMarker (makeKey (0, 0, StreamType::audio, 960, 1920)), false);
    auto flac = makeChunk (makeKey (0, 0, StreamType::audio, 2880, 3840), filled (50, 9), 1);
    // The hash covers only the payload, so setting the flag afterwards leaves it valid.
    flac.lossless = true;
    store.put (std::move (flac), false);
    // Not in the selection: MIDI of the same stream, another stream, another peer.
    store.put (makeChunk (makeKey (0, 0, StreamType::midi, 0, 960), filled (8, 3)), false);
    store.put (makeChunk (makeKey (0, 1, StreamType::audio, 0, 960), filled (8, 4)), false);
    store.put (makeChunk (makeKey (1, 0, StreamType::audio, 0, 960), filled (8, 5)), false);

    std::vector<ChunkStore::ExportSelectionRef> rows;
    ASSERT_EQ (store.collectExportSelection (0, 0, false, rows), ChunkStore::selectionCollected);
    ASSERT_EQ (rows.size(), 4u);

    // Expected starts in key order: takes at 0 and 1920, the marker at 960 between them, and the
    // lossless take at 2880 last.
    const std::int32_t starts[] = { 0, 960, 1920, 2880 };
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (rows[i].key.tickStart, starts[i]);
        EXPECT_EQ (rows[i].store, &store);
        EXPECT_EQ (rows[i].versionSerial, store.versionSerialOf (rows[i].key));
    }
    EXPECT_TRUE (rows[1].silent);
    EXPECT_EQ (rows[1].contentHash, engine::silenceMarkerHash);
    EXPECT_EQ (rows[2].frames, 5u);
    EXPECT_TRUE (rows[3].lossless);
    EXPECT_FALSE (rows[0].lossless);
}

TEST (ExportSelection, RefusalsLeaveTheListEmpty)
{
    ChunkStore full;
    // Fills the store to exactly the row limit with adjoining ranges: i = 2 gives ticks 1920 to
    // 2880. The chunks carry no payload, only a distinct non-zero hash each.
    for (std::int32_t i = 0; i < static_cast<std::int32_t> (ChunkStore::maxExportSelectionRows); ++i)
    {
        engine::Chunk chunk;
        chunk.key = makeKey (0, 0, StreamType::audio, i * 960, i * 960 + 960);
        chunk.contentHash = static_cast<std::uint64_t> (i) + 1;
        full.put (std::move (chunk), false);
    }

    std::vector<ChunkStore::ExportSelectionRef> rows;
    ASSERT_EQ (full.collectExportSelection (0, 0, false, rows), ChunkStore::selectionCollected);
    EXPECT_EQ (rows.size(), ChunkStore::maxExportSelectionRows) << "exactly at the limit is fine";

    engine::Chunk oneMore;
    // Ticks -960 to 0 lie just before the first range, so this key is new and adds a row instead
    // of replacing one.
    oneMore.key = makeKey (0, 0, StreamType::audio, -960, 0);
    oneMore.contentHash = 7;
    full.put (std::move (oneMore), false);

    struct Case
    {
        const char* name;
        bool skip;
        bool holdMutex;
        int expected;
    };
    // The store is over the limit in every case, so the first two also show that the skip flag and
    // a held mutex are answered before the row count.
    const Case cases[] = {
        { "skip flag", true, false, ChunkStore::selectionSkipped },
        { "store held elsewhere", false, true, ChunkStore::selectionBusy },
        { "one row over the limit", false, false, ChunkStore::selectionTooLarge },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Three leftover rows make the emptiness check meaningful: a refusal has to clear the
        // list, not merely add nothing.
        rows.assign (3, {});
        // Locked only when the case asks for it, and released at the end of each pass so that the
        // next case finds the store free.
        std::unique_lock<std::mutex> hold (full.getMutex(), std::defer_lock);
        if (c.holdMutex)
            hold.lock();

        int result = -1;
        // The try-lock is asked from another thread, as the message thread would while the store is busy.
        std::thread asker ([&] { result = full.collectExportSelection (0, 0, c.skip, rows); });
        // Joining first makes it sound to read result and rows here, since the other thread writes
        // both.
        asker.join();
        EXPECT_EQ (result, c.expected);
        EXPECT_TRUE (rows.empty());
    }
}

TEST (ExportSelection, CopiesTheSelectedVersionWhileTheStoreRetainsIt)
{
    ChunkStore store;
    store.put (audioTake (0, 1), false);
    std::vector<ChunkStore::ExportSelectionRef> rows;
    ASSERT_EQ (store.collectExportSelection (0, 0, false, rows), ChunkStore::selectionCollected);
    ASSERT_EQ (rows.size(), 1u);
    // Held by value, this row stays as it was selected while the store changes underneath.
    const auto row = rows.front();

    engine::Chunk copy;
    ASSERT_EQ (store.copyExportVersion (row, copy), ChunkStore::versionCopied);
    EXPECT_EQ (toBytes (copy.payload), filled (40, 1));

    store.put (audioTake (0, 2), false);
    ASSERT_EQ (store.copyExportVersion (row, copy), ChunkStore::versionCopied) << "retained older take";
    EXPECT_EQ (toBytes (copy.payload), filled (40, 1));

    // Fill 3 is now current and fill 2 retained, which leaves no place for the selected fill 1.
    store.put (audioTake (0, 3), false);
    EXPECT_EQ (store.copyExportVersion (row, copy), ChunkStore::versionGone) << "the store keeps only one older";

    // Key, hash and frames match the row again. Only the serial differs, so it is what decides
    // here.
    store.put (audioTake (0, 1), false);
    EXPECT_EQ (store.copyExportVersion (row, copy), ChunkStore::versionGone)
        << "the same bytes stored again are a new version, not the one selected";
}

TEST (ExportSelection, CopyRefusesRowsThatNameNoKeptVersion)
{
    ChunkStore store;
    // Stays empty, since only its address is used, to make a row claim a different store.
    ChunkStore elsewhere;
    store.put (audioTake (0, 1), false);
    std::vector<ChunkStore::ExportSelectionRef> rows;
    store.collectExportSelection (0, 0, false, rows);
    ASSERT_EQ (rows.size(), 1u);

    struct Case
    {
        const char* name;
        void (*change) (ChunkStore::ExportSelectionRef&, const ChunkStore*);
    };
    // Each case alters a single field of a row that is otherwise valid, so the refusal can be put
    // down to that field.
    const Case cases[] = {
        { "another store", [] (ChunkStore::ExportSelectionRef& r, const ChunkStore* other) { r.store = other; } },
        { "serial 0", [] (ChunkStore::ExportSelectionRef& r, const ChunkStore*) { r.versionSerial = 0; } },
        { "not audio", [] (ChunkStore::ExportSelectionRef& r, const ChunkStore*) { r.key.streamType = 1; } },
        { "absent key", [] (ChunkStore::ExportSelectionRef& r, const ChunkStore*) { r.key.tickStart = 5; } },
        { "other hash", [] (ChunkStore::ExportSelectionRef& r, const ChunkStore*) { ++r.contentHash; } },
        { "other frames", [] (ChunkStore::ExportSelectionRef& r, const ChunkStore*) { ++r.frames; } },
        { "other flags", [] (ChunkStore::ExportSelectionRef& r, const ChunkStore*) { r.lossless = true; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh copy for each case keeps the changes from adding up.
        auto row = rows.front();
        c.change (row, &elsewhere);
        engine::Chunk copy;
        EXPECT_EQ (store.copyExportVersion (row, copy), ChunkStore::versionGone);
    }

    // Held until the test ends, after the join. The row passed below is the unaltered one, so only
    // the lock can explain the busy result.
    const std::lock_guard<std::mutex> hold (store.getMutex());
    int result = -1;
    std::thread asker (
        [&]
        {
            engine::Chunk copy;
            result = store.copyExportVersion (rows.front(), copy);
        });
    asker.join();
    EXPECT_EQ (result, ChunkStore::versionBusy);
}

} // namespace
