// The in-memory chunk store: put results and takes, pins, LRU eviction of peer stores, the generation counter,
// the journal kept while no backend is attached, and file parts whose payload lives only in the backend.

#include "chunks/ChunkTestSupport.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/ChunkStore.h"

#include <gtest/gtest.h>

#include <cstring>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::ChunkStore;
using engine::StreamType;

// Prints a key as peer/streamId/streamType/tickStart, so beat 1 of the default audio stream
// becomes "0/0/0/960". tickEnd is left out: two keys that differ only there print alike, which
// matters when an expected call list is read.
std::string describe (const engine::Chunk::Key& key)
{
    return std::to_string (key.peer) + "/" + std::to_string (key.streamId) + "/" + std::to_string (key.streamType) +
           "/" + std::to_string (key.tickStart);
}

/** Records every backend call as one line; load answers from the takes it was asked to store. */
class RecordingBackend : public ChunkStore::Backend
{
public:
    // Needs at least one take, because front() names the key and is the current take; an older
    // take, if passed, shows up only in the takes= count. held keeps just the front one, so a
    // later load answers with the newest content stored for that key.
    void store (const std::vector<engine::Chunk>& takes) override
    {
        std::string line = "store " + describe (takes.front ().key) + " takes=" + std::to_string (takes.size ());
        calls.push_back (line);
        held[takes.front ().key] = takes.front ();

        // The hook runs after the call has been recorded and held, so a test can change the store
        // from inside a backend write and still find that write at its proper index in calls.
        if (onStore)
            onStore ();
    }

    void clear () override
    {
        calls.push_back ("clear");
        held.clear ();
    }

    // The whole batch becomes a single line, which lets a test tell one erase of two keys from two
    // erases of one key. Keys that are not held are still listed, and erasing them from the map
    // does nothing.
    void erase (const std::vector<engine::Chunk::Key>& keys) override
    {
        std::string line = "erase";
        for (const auto& key : keys)
        {
            line += " " + describe (key);
            held.erase (key);
        }
        calls.push_back (line);
    }

    bool load (const engine::Chunk::Key& key, engine::Chunk& out) override
    {
        // Counted before the lookup, so a miss counts too. A test that expects loads to be 0
        // therefore proves that the backend was not asked at all, not merely that it had nothing
        // to give.
        ++loads;
        const auto it = held.find (key);
        if (it == held.end ())
            return false;
        out = it->second;
        return true;
    }

    std::vector<std::string> calls;
    std::map<engine::Chunk::Key, engine::Chunk> held;
    // Optional; an empty function is skipped. It stays set across calls, so a hook that should act
    // once has to check for itself whether its work is done.
    std::function<void ()> onStore;
    int loads = 0;
};

// Turns a beat into a key of 960 ticks: beat 1 covers 960 to 1920. bytes and fill shape the
// payload only, so audioChunk (1, 1, 1).key names the same entry as audioChunk (1, 100, 0xA1).key,
// and a different fill makes a new take of that entry.
engine::Chunk audioChunk (std::int32_t beat, std::size_t bytes, std::uint8_t fill, std::uint32_t peer = 0)
{
    return makeChunk (makeKey (peer, 0, StreamType::audio, beat * 960, beat * 960 + 960), filled (bytes, fill), 1);
}

// For file parts the tick fields carry the part index, so part 3 has the key range 3 to 4. The
// parts share stream 9 of peer 0, the id that the erase test passes in.
engine::Chunk filePart (std::int32_t part, std::size_t bytes, std::uint8_t fill)
{
    return makeChunk (makeKey (0, 9, StreamType::file, part, part + 1), filled (bytes, fill));
}

/** A store holding an older and a current take of one key in memory, and a file part whose payload only its
    backend holds (written out and dropped). */
struct TwoTakesAndAStoredPart
{
    // The backend is attached before the puts, so the part reaches it before markPersisted lets
    // the store drop that payload. What stays in memory is the 80-byte current take and the
    // 100-byte older one. The chunk members can be used here because their initialisers run before
    // the constructor body.
    TwoTakesAndAStoredPart ()
    {
        store.setBackend (&backend);
        store.put (audioChunk (1, 100, 1), false);
        store.put (audioChunk (1, 80, 2), false);
        store.put (filePart (0, 500, 3), false);
        store.markPersisted (part.key, part.contentHash);
    }

    ChunkStore store;
    RecordingBackend backend;
    const engine::Chunk first = audioChunk (1, 100, 1);
    const engine::Chunk second = audioChunk (1, 80, 2);
    const engine::Chunk part = filePart (0, 500, 3);
};

// Identifies takes by the first byte of their payload, which is the fill value the helpers wrote,
// and keeps the order of the list. An empty payload gives 0, so fills meant to be told apart from
// a dropped payload should not be 0.
std::vector<std::uint8_t> hashesOf (const std::vector<engine::Chunk>& takes)
{
    std::vector<std::uint8_t> firstBytes;
    for (const auto& take : takes)
        firstBytes.push_back (
            take.payload.getSize () > 0 ? static_cast<const std::uint8_t*> (take.payload.getData ())[0] : 0);
    return firstBytes;
}

TEST (ChunkStore, PutResultsKeepTheCurrentTakeAndOneOlderTake)
{
    ChunkStore store;
    const auto key = audioChunk (1, 100, 0xA1).key;

    EXPECT_EQ (store.put (audioChunk (1, 100, 0xA1), false), ChunkStore::putStored);
    EXPECT_EQ (store.getGeneration (), 1u);
    EXPECT_EQ (store.put (audioChunk (1, 100, 0xA1), false), ChunkStore::putUnchanged);
    // Putting identical content leaves the generation at 1. The counter moves when the store's
    // content changes, not with every put.
    EXPECT_EQ (store.getGeneration (), 1u);

    EXPECT_EQ (store.put (audioChunk (1, 200, 0xB2), false), ChunkStore::putReplaced);
    EXPECT_EQ (store.getGeneration (), 2u);
    std::vector<engine::Chunk> takes;
    ASSERT_TRUE (store.getWithVersions (key, takes));
    EXPECT_EQ (hashesOf (takes), (std::vector<std::uint8_t> { 0xB2, 0xA1 }));
    // The older take counts towards memory: 200 bytes current plus 100 retained. After the third
    // take the sum is 50 + 200 = 250, because the 100-byte take is gone.
    EXPECT_EQ (store.getBytesInMemory (), 300);

    // A third take pushes the oldest out: the newest and the one before it stay, and both are counted.
    EXPECT_EQ (store.put (audioChunk (1, 50, 0xC3), false), ChunkStore::putReplaced);
    ASSERT_TRUE (store.getWithVersions (key, takes));
    EXPECT_EQ (hashesOf (takes), (std::vector<std::uint8_t> { 0xC3, 0xB2 }));
    EXPECT_EQ (store.retainedCount (key), 1);
    EXPECT_EQ (store.getBytesInMemory (), 250);

    engine::Chunk current;
    ASSERT_TRUE (store.get (key, current));
    EXPECT_EQ (current.payload.getSize (), 50u);
    EXPECT_FALSE (store.get (audioChunk (7, 1, 1).key, current));
    // takes still holds two entries from the lookup above, so finding it empty afterwards shows
    // that a failed lookup clears the output list and does not leave old results in it.
    EXPECT_FALSE (store.getWithVersions (audioChunk (7, 1, 1).key, takes));
    EXPECT_TRUE (takes.empty ());
}

/** Records the keys it hears of, and whether the store's lock was free while it ran. */
class LandingRecorder : public ChunkStore::Listener
{
public:
    explicit LandingRecorder (ChunkStore& s) : store (s) {}

    void chunkLanded (const engine::Chunk::Key& key) override
    {
        std::unique_lock<std::mutex> lock (store.getMutex(), std::try_to_lock);
        // Once false, the flag stays false, so a single notification sent with the lock held is
        // enough to fail the check at the end of the test. The lock is released again when the
        // callback returns.
        lockFree = lockFree && lock.owns_lock();
        heard.push_back (key.tickStart / 960);
    }

    ChunkStore& store;
    std::vector<int> heard;
    bool lockFree = true;
};

TEST (ChunkStore, ListenersHearOfEveryNewCurrentTakeOutsideTheLock)
{
    ChunkStore store;
    LandingRecorder recorder (store);
    store.addListener (&recorder);
    // A second registration must not double the notifications. The size checks in the loop would
    // see two new entries per put if it did.
    store.addListener (&recorder); // added once

    struct Case
    {
        const char* what;
        std::function<int()> put;
        int expectedResult;
        bool heard;
    };
    // The cases share one store and depend on their order: the second and third need the take put
    // by the first, and the pinned case needs beat 2, which the case before it loads. Moving or
    // removing one changes the results of those after it.
    const std::vector<Case> cases {
        { "a new key", [&] { return store.put (audioChunk (1, 100, 0xA1), false); }, ChunkStore::putStored, true },
        { "the same content again", [&] { return store.put (audioChunk (1, 100, 0xA1), false); },
          ChunkStore::putUnchanged, false },
        { "other content for the key", [&] { return store.put (audioChunk (1, 100, 0xB2), false); },
          ChunkStore::putReplaced, true },
        { "a take read back from disk", [&] { return store.put (audioChunk (2, 100, 0xC3), true); },
          ChunkStore::putStored, false },
        { "a pinned key",
          [&]
          {
              // Pinning takes effect only on an entry that exists. Beat 2 is there because the
              // previous case stored it, and the refused put then has no new current take to
              // announce.
              store.setPinned (audioChunk (2, 1, 1).key, true);
              return store.put (audioChunk (2, 100, 0xD4), false);
          },
          ChunkStore::putPinned, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto before = recorder.heard.size();
        EXPECT_EQ (c.put(), c.expectedResult);
        EXPECT_EQ (recorder.heard.size(), before + (c.heard ? 1 : 0));
    }
    // Both entries are beat 1, once for the new key and once for the replacement. Beat 2 is
    // absent: its first put came from disk and its second was refused.
    EXPECT_EQ (recorder.heard, (std::vector<int> { 1, 1 }));
    EXPECT_TRUE (recorder.lockFree);

    store.removeListener (&recorder);
    store.put (audioChunk (3, 100, 0xE5), false);
    EXPECT_EQ (recorder.heard.size(), 2u);
}

TEST (ChunkStore, PutMovesThePayloadInOnlyWhenItIsStored)
{
    ChunkStore store;
    auto chunk = audioChunk (1, 100, 0xA1);
    EXPECT_EQ (store.put (std::move (chunk), false), ChunkStore::putStored);

    // std::move only permits the store to take the payload. On an unchanged or pinned result the
    // caller still owns its bytes and may go on using the chunk, which the size checks after each
    // refused put confirm.
    auto same = audioChunk (1, 100, 0xA1);
    EXPECT_EQ (store.put (std::move (same), false), ChunkStore::putUnchanged);
    EXPECT_EQ (same.payload.getSize (), 100u); // left as it was

    store.setPinned (same.key, true);
    auto other = audioChunk (1, 10, 0xEE);
    EXPECT_EQ (store.put (std::move (other), false), ChunkStore::putPinned);
    EXPECT_EQ (other.payload.getSize (), 10u);
}

TEST (ChunkStore, PinnedEntriesKeepTheirTake)
{
    ChunkStore store;
    const auto key = audioChunk (1, 100, 0xA1).key;
    store.setPinned (key, true); // absent: nothing happens
    EXPECT_FALSE (store.isPinned (key));

    store.put (audioChunk (1, 100, 0xA1), false);
    const auto before = store.getGeneration ();
    store.setPinned (key, true);
    EXPECT_TRUE (store.isPinned (key));
    // Pinning counts as a change of its own and raises the generation by one, although no content
    // is touched.
    EXPECT_EQ (store.getGeneration (), before + 1);

    EXPECT_EQ (store.put (audioChunk (1, 200, 0xB2), false), ChunkStore::putPinned);
    // The pin is checked before the content is compared, so even an identical take returns
    // putPinned and not putUnchanged. The refused takes are not kept as older versions either,
    // hence the retained count of 0.
    EXPECT_EQ (store.put (audioChunk (1, 100, 0xA1), false), ChunkStore::putPinned);
    EXPECT_EQ (store.retainedCount (key), 0);

    store.setPinned (key, false);
    EXPECT_EQ (store.put (audioChunk (1, 200, 0xB2), false), ChunkStore::putReplaced);
}

TEST (ChunkStore, TwoSilenceMarkersAreTheSameContentWhateverTheirHashes)
{
    ChunkStore store;
    const auto key = makeKey (0, 0, StreamType::audio, 0, 960);
    EXPECT_EQ (store.put (engine::makeSilenceMarker (key), false), ChunkStore::putStored);

    auto odd = engine::makeSilenceMarker (key);
    // Only the hash differs from the stored marker. For ordinary chunks that would mean another
    // take; between two markers the silence flag decides and the hash is ignored.
    odd.contentHash = 12345;
    EXPECT_EQ (store.put (std::move (odd), false), ChunkStore::putUnchanged);

    // Audio over a marker is a new take.
    EXPECT_EQ (store.put (makeChunk (key, filled (10, 1), 1), false), ChunkStore::putReplaced);
}

TEST (ChunkStore, PeerStoresEvictTheLeastRecentlyStoredEntries)
{
    ChunkStore store;
    RecordingBackend backend;
    store.setBackend (&backend);
    store.enableLruEviction ();
    store.setByteBudget (1000);

    store.put (audioChunk (1, 600, 0xA), false); // A
    const auto afterA = store.getGeneration ();
    // 600 + 600 = 1200 bytes exceeds the budget of 1000, so A leaves and 600 remain. The put and
    // the eviction it causes raise the generation by one together, not by one each.
    store.put (audioChunk (2, 600, 0xB), false); // B evicts A
    EXPECT_EQ (store.getEntryCount (), 1);
    EXPECT_EQ (store.getGeneration (), afterA + 1);
    store.put (audioChunk (3, 600, 0xC), false); // C evicts B

    engine::Chunk out;
    EXPECT_FALSE (store.get (audioChunk (1, 1, 1).key, out));
    EXPECT_FALSE (store.get (audioChunk (2, 1, 1).key, out));
    EXPECT_TRUE (store.get (audioChunk (3, 1, 1).key, out));
    // An evicted entry is erased from the backend as well, and only after the new chunk has been
    // stored there. Eviction therefore removes the stored copy too, not just the one in memory.
    EXPECT_EQ (backend.calls,
               (std::vector<std::string> { "store 0/0/0/960 takes=1", "store 0/0/0/1920 takes=1", "erase 0/0/0/960",
                                           "store 0/0/0/2880 takes=1", "erase 0/0/0/1920" }));

    // The chunk just put is never evicted, even alone over the budget.
    store.put (audioChunk (4, 1500, 0xD), false);
    EXPECT_EQ (store.getEntryCount (), 1);
    EXPECT_EQ (store.getBytesInMemory (), 1500);
}

TEST (ChunkStore, ReplacingAnEntryRefreshesItsPlaceAndReadsDoNot)
{
    ChunkStore store;
    store.enableLruEviction ();
    store.setByteBudget (1000);

    store.put (audioChunk (1, 300, 0xA), false);
    store.put (audioChunk (2, 300, 0xB), false);
    store.put (audioChunk (1, 300, 0xAA), false); // A replaced: now the most recent (600 bytes with its older take)
    engine::Chunk out;
    store.get (audioChunk (2, 1, 1).key, out); // reading B does not refresh it
    // Before this put the store holds 900 bytes: 600 for A with its older take and 300 for B. C
    // makes it 1200, and dropping B brings it back to 900. Had the read refreshed B, or the
    // replacement not refreshed A, A would have gone instead.
    store.put (audioChunk (3, 300, 0xC), false);

    EXPECT_FALSE (store.get (audioChunk (2, 1, 1).key, out));
    EXPECT_TRUE (store.get (audioChunk (1, 1, 1).key, out));
    EXPECT_TRUE (store.get (audioChunk (3, 1, 1).key, out));
}

TEST (ChunkStore, EvictionSparesPinnedEntriesWhileItCan)
{
    ChunkStore store;
    store.enableLruEviction ();
    store.setByteBudget (1000);

    store.put (audioChunk (1, 400, 0xA), false);
    store.setPinned (audioChunk (1, 1, 1).key, true);
    store.put (audioChunk (2, 400, 0xB), false);
    // 1200 bytes against 1000: passing over the pinned beat 1 and dropping beat 2 leaves 800,
    // which is enough.
    store.put (audioChunk (3, 400, 0xC), false); // over: the pinned oldest is passed over, B goes

    engine::Chunk out;
    EXPECT_TRUE (store.get (audioChunk (1, 1, 1).key, out));
    EXPECT_FALSE (store.get (audioChunk (2, 1, 1).key, out));

    // 800 + 900 = 1700. Dropping beat 3 leaves 1300, still over, and only the pinned entry and the
    // new chunk remain. A pin delays eviction but does not outrank the budget; the chunk just put
    // does.
    store.put (audioChunk (4, 900, 0xD), false); // C goes first; still over, so the pinned one goes too
    EXPECT_FALSE (store.get (audioChunk (1, 1, 1).key, out));
    EXPECT_FALSE (store.get (audioChunk (3, 1, 1).key, out));
    EXPECT_EQ (store.getEntryCount (), 1);
}

TEST (ChunkStore, NegativeBudgetMeansZeroAndEvictsAllButTheNewChunkAtTheNextPut)
{
    ChunkStore store;
    EXPECT_EQ (store.getByteBudget (), ChunkStore::defaultByteBudget);
    store.enableLruEviction ();
    for (int beat = 0; beat < 5; ++beat)
        store.put (audioChunk (beat, 10, (std::uint8_t) beat), false);

    const auto before = store.getGeneration ();
    // A negative value is stored as 0, and the change raises the generation by one. Setting the
    // budget does not evict by itself, so memory can stay above the limit until something is put.
    store.setByteBudget (-5);
    EXPECT_EQ (store.getByteBudget (), 0);
    EXPECT_EQ (store.getGeneration (), before + 1);
    EXPECT_EQ (store.getEntryCount (), 5); // nothing evicted before the next put

    store.put (audioChunk (9, 10, 9), false);
    EXPECT_EQ (store.allKeys (), (std::vector<engine::Chunk::Key> { audioChunk (9, 1, 1).key }));
}

TEST (ChunkStore, EnablingEvictionStampsExistingEntriesInKeyOrder)
{
    ChunkStore store;
    store.put (audioChunk (5, 400, 5), false);
    store.put (audioChunk (2, 400, 2), false);
    store.put (audioChunk (8, 100, 8), false);
    store.put (audioChunk (1, 10, 1), false); // without eviction nothing is ever evicted

    store.enableLruEviction ();
    store.setByteBudget (950);
    // Enabling eviction stamped the entries in the order 1, 2, 5, 8. Dropping beat 1 takes 1010
    // bytes to 1000, still over 950, and dropping beat 2 leaves 600. By put order beat 5 would
    // have been the first to go.
    store.put (audioChunk (9, 100, 9), false); // 1010 bytes: the smallest keys go first, not the oldest puts

    const std::vector<engine::Chunk::Key> expected = { audioChunk (5, 1, 1).key, audioChunk (8, 1, 1).key,
                                                       audioChunk (9, 1, 1).key };
    EXPECT_EQ (store.allKeys (), expected);
}

TEST (ChunkStore, DetachedChangesAreJournalledAndReplayedInOrder)
{
    ChunkStore store;
    store.enableLruEviction ();
    // Room for five chunks of 100 bytes plus the 10-byte one put last: that makes exactly 510, and
    // a total equal to the budget evicts nothing. A smaller budget would push out another beat and
    // change the expected erase line.
    store.setByteBudget (510);
    store.put (audioChunk (20, 100, 20), false);
    store.clear ();

    // Eight puts with room for five: the first three are evicted again, so they leave the store journal.
    for (int beat = 0; beat < 8; ++beat)
        store.put (audioChunk (beat, 100, (std::uint8_t) beat), false);

    // A take loaded from the backend's own files is never written back.
    store.put (audioChunk (-1, 10, 0xEE), true);

    RecordingBackend backend;
    store.setBackend (&backend);
    // The replay sends the clear first, then one erase for all the evicted keys, then the stores
    // in key order. A clear sent later would wipe the new takes. Beat 20 appears nowhere because
    // the clear cancelled its pending store, and beat -1 is missing because it came from disk.
    EXPECT_EQ (backend.calls,
               (std::vector<std::string> { "clear", "erase 0/0/0/0 0/0/0/960 0/0/0/1920", "store 0/0/0/2880 takes=1",
                                           "store 0/0/0/3840 takes=1", "store 0/0/0/4800 takes=1",
                                           "store 0/0/0/5760 takes=1", "store 0/0/0/6720 takes=1" }));

    // Once attached, changes go straight to the backend.
    backend.calls.clear ();
    store.clear ();
    EXPECT_EQ (backend.calls, (std::vector<std::string> { "clear" }));
}

TEST (ChunkStore, ReplayRunsInBoundedPassesAndPicksUpChangesMadeMeanwhile)
{
    ChunkStore store;
    for (int beat = 0; beat < 40; ++beat)
        store.put (audioChunk (beat, 8, (std::uint8_t) beat), false);

    // A put from another thread while the first pass writes (outside the lock) lands in the journal. Its key
    // sorts between beats 30 and 31, so it shows where the passes of 16 keys are cut: the second pass takes
    // beats 16..30 and this key, the third the rest.
    const auto injected = makeKey (0, 0, StreamType::audio, 30 * 960 + 1, 31 * 960);
    RecordingBackend backend;
    backend.onStore = [&]
    {
        // True only until the extra chunk is in: the count goes from 40 to 41, so later writes
        // skip the put and it happens once. Without the check every backend write would put the
        // chunk again.
        if (store.getEntryCount () == 40)
            store.put (makeChunk (injected, filled (8, 0xEE), 1), false);
    };
    store.setBackend (&backend);

    // 40 beats plus the injected key. Calls 0 to 15 are the first pass, 16 to 31 the second,
    // ending with beat 30 at tick 28800 and the injected 28801, and 32 to 40 the last nine beats,
    // up to 39 * 960 = 37440.
    ASSERT_EQ (backend.calls.size (), 41u);
    EXPECT_EQ (backend.calls[15], "store 0/0/0/14400 takes=1");
    EXPECT_EQ (backend.calls[30], "store 0/0/0/28800 takes=1");
    EXPECT_EQ (backend.calls[31], "store 0/0/0/28801 takes=1");
    EXPECT_EQ (backend.calls[40], "store 0/0/0/37440 takes=1");

    // Attached now: the next put goes straight to the backend.
    backend.onStore = nullptr;
    store.put (audioChunk (41, 8, 41), false);
    EXPECT_EQ (backend.calls.size (), 42u);
}

TEST (ChunkStore, PersistedTakesAreNotWrittenAgain)
{
    ChunkStore store;
    RecordingBackend backend;
    store.setBackend (&backend);

    store.put (audioChunk (1, 10, 1), true); // from the backend's own files: persisted
    backend.calls.clear ();
    EXPECT_EQ (store.put (audioChunk (1, 10, 1), false), ChunkStore::putUnchanged);
    EXPECT_TRUE (backend.calls.empty ());

    // The same content not yet known to be on disk is written again.
    store.setBackend (nullptr);
    store.put (audioChunk (2, 10, 2), false);
    // Attaching replays the journalled put, so the backend has already been given this take. That
    // alone does not make it persisted: until markPersisted reports it, another put of the same
    // content is unchanged in the store and yet written again.
    store.setBackend (&backend);
    backend.calls.clear ();
    EXPECT_EQ (store.put (audioChunk (2, 10, 2), false), ChunkStore::putUnchanged);
    EXPECT_EQ (backend.calls, (std::vector<std::string> { "store 0/0/0/1920 takes=1" }));

    store.markPersisted (audioChunk (2, 1, 1).key, audioChunk (2, 10, 2).contentHash);
    backend.calls.clear ();
    store.put (audioChunk (2, 10, 2), false);
    EXPECT_TRUE (backend.calls.empty ());
}

TEST (ChunkStore, PersistedFilePartsLiveOnlyInTheBackend)
{
    ChunkStore store;
    RecordingBackend backend;
    store.setBackend (&backend);
    const auto part = filePart (3, 1000, 0x33);
    const auto key = part.key;

    store.put (filePart (3, 1000, 0x33), false);
    store.put (audioChunk (1, 100, 1), false);
    EXPECT_EQ (store.getBytesInMemory (), 1100);

    store.markPersisted (key, part.contentHash + 1); // a stale report changes nothing
    EXPECT_EQ (store.getBytesInMemory (), 1100);
    const auto generation = store.getGeneration ();
    // With the matching hash the file part's 1000 bytes are released and 100 remain for the audio.
    // The generation stays as it was, since the store's logical content is the same with or
    // without the payload in memory.
    store.markPersisted (key, part.contentHash);
    store.markPersisted (audioChunk (1, 1, 1).key, audioChunk (1, 100, 1).contentHash); // audio keeps its payload
    EXPECT_EQ (store.getBytesInMemory (), 100);
    EXPECT_EQ (store.getGeneration (), generation);

    // get reads the part back through the backend without attaching it; listings show it empty.
    engine::Chunk out;
    ASSERT_TRUE (store.get (key, out));
    EXPECT_EQ (toBytes (out.payload), filled (1000, 0x33));
    EXPECT_EQ (backend.loads, 1);
    EXPECT_EQ (store.getBytesInMemory (), 100);
    std::vector<engine::Chunk> takes;
    // Unlike get, this listing does not go to the backend: the take is there with its key and
    // hash, but its payload is empty. Callers that need the bytes of a file part have to use get.
    store.getWithVersions (key, takes);
    EXPECT_EQ (takes.at (0).payload.getSize (), 0u);

    // A corrupted payload under the right hash cannot re-attach; the genuine one can.
    auto corrupted = filePart (3, 1000, 0x33);
    // One bit is flipped while the contentHash field keeps its old value. The store has to hash
    // the bytes again before it attaches them to an entry whose payload was dropped; comparing the
    // two hash fields would let this one in.
    static_cast<std::uint8_t*> (corrupted.payload.getData ())[500] ^= 1;
    EXPECT_EQ (store.put (std::move (corrupted), false), ChunkStore::putHashMismatch);
    // Re-attaching gives the 1000 bytes back to memory but is still reported as unchanged, and the
    // generation does not move.
    EXPECT_EQ (store.put (filePart (3, 1000, 0x33), false), ChunkStore::putUnchanged);
    EXPECT_EQ (store.getBytesInMemory (), 1100);
    EXPECT_EQ (store.getGeneration (), generation);

    // Without a backend a dropped payload cannot be read.
    store.markPersisted (key, part.contentHash);
    store.setBackend (nullptr);
    EXPECT_FALSE (store.get (key, out));
}

TEST (ChunkStore, FilePartCountFollowsEveryWayEntriesComeAndGo)
{
    ChunkStore store;
    store.enableLruEviction();
    store.setByteBudget (2500);
    store.put (audioChunk (0, 10, 1), false);

    // The third part overflows the budget: the oldest entry, the audio, goes; then the first part.
    for (int part = 0; part < 3; ++part)
        store.put (filePart (part, 1000, (std::uint8_t) part), false);
    // The third part makes 3010 bytes against 2500. Dropping the 10 bytes of audio leaves 3000, so
    // part 0 goes as well and parts 1 and 2 remain.
    EXPECT_EQ (store.filePartCount(), 2);
    EXPECT_EQ (store.getEntryCount(), 2);

    // Raised so that eviction cannot disturb the counts that follow: the replaced part keeps its
    // older take, and with the part from disk the store reaches 4000 bytes, well over the former
    // 2500.
    store.setByteBudget (1 << 20);
    store.put (filePart (1, 1000, 0x55), false); // other content replaces; still one entry
    std::vector<engine::Chunk> fromDisk { filePart (7, 1000, 7) };
    ASSERT_TRUE (store.loadFromDisk (fromDisk));
    EXPECT_EQ (store.filePartCount(), 3);

    EXPECT_EQ (store.eraseFileStreamParts ({ 9 }, 1).size(), 1u);
    EXPECT_EQ (store.filePartCount(), 2);
    store.put (audioChunk (1, 10, 1), false);
    store.clear();
    EXPECT_EQ (store.filePartCount(), 0);
}

TEST (ChunkStore, PayloadSizeOfAnswersOnlyForTheCurrentTakeInMemory)
{
    TwoTakesAndAStoredPart held;
    auto& [store, backend, first, second, part] = held;

    struct Case
    {
        const char* what;
        engine::Chunk::Key key;
        std::uint64_t hash;
        bool found;
        std::size_t bytes;
    };
    // The first two cases share one key and differ only in the hash, so the second shows that a
    // retained take is not reported even though its payload is in memory. In the last case the
    // hash is right but there is no payload to measure.
    const Case cases[] = {
        { "current take", second.key, second.contentHash, true, 80 },
        { "older take's hash", first.key, first.contentHash, false, 0 },
        { "absent key", audioChunk (2, 1, 1).key, second.contentHash, false, 0 },
        { "payload only in the backend", part.key, part.contentHash, false, 0 },
    };
    for (const auto& c : cases)
    {
        std::size_t bytes = 0;
        EXPECT_EQ (store.payloadSizeOf (c.key, c.hash, bytes), c.found) << c.what;
        EXPECT_EQ (bytes, c.bytes) << c.what;
    }
    EXPECT_EQ (backend.loads, 0);
}

TEST (ChunkStore, EncodeMessageOfCopiesOnlyTheSameCurrentTakeInMemory)
{
    TwoTakesAndAStoredPart held;
    auto& [store, backend, first, second, part] = held;
    auto resized = second;
    // The copied contentHash is left alone, so this stamp differs from the current take only in
    // its size, 79 against 80. It shows that the match covers the payload size as well as the key
    // and hash.
    resized.payload.setSize (79);

    struct Case
    {
        const char* what;
        engine::TakeStamp take;
        bool found;
    };
    const Case cases[] = {
        { "current take", engine::TakeStamp::of (second), true },
        { "older take", engine::TakeStamp::of (first), false },
        { "same hash, another payload size", engine::TakeStamp::of (resized), false },
        { "absent key", engine::TakeStamp::of (audioChunk (2, 1, 1)), false },
        { "payload only in the backend", engine::TakeStamp::of (part), false },
    };
    for (const auto& c : cases)
    {
        // A buffer the batch already grew for a larger take: the message is written to its start.
        juce::MemoryBlock buffer (4096, true);
        const auto length = store.encodeMessageOf (c.take, buffer);
        const auto expected = engine::encodeChunkMessage (second);
        EXPECT_EQ (length, c.found ? expected.getSize() : 0u) << c.what;
        if (c.found)
        {
            EXPECT_EQ (std::memcmp (buffer.getData(), expected.getData(), expected.getSize()), 0) << c.what;
        }
        // The buffer keeps its 4096 bytes on a hit and on a miss. The returned length, not the
        // buffer size, says how much of it is the message, and 0 means that nothing was found.
        EXPECT_EQ (buffer.getSize(), 4096u) << c.what;
    }
    EXPECT_EQ (backend.loads, 0);
}

TEST (ChunkStore, ReadMessagePieceHandsOverTheSameCurrentTakeInMemoryPieceByPiece)
{
    TwoTakesAndAStoredPart held;
    auto& [store, backend, first, second, part] = held;
    const auto silence = engine::makeSilenceMarker (audioChunk (3, 1, 1).key);
    store.put (engine::makeSilenceMarker (silence.key), false);
    const auto message = engine::encodeChunkMessage (second);
    const auto silenceMessage = engine::encodeChunkMessage (silence);

    // Reassembled from pieces of every size the callers use, across the head's end and the message's end.
    for (const std::size_t piece : { (std::size_t) 1, (std::size_t) 7, (std::size_t) 32, (std::size_t) 33,
                                     (std::size_t) 34, (std::size_t) 100, (std::size_t) 4096 })
    {
        for (const auto* c : { &second, &silence })
        {
            const auto& expected = c == &second ? message : silenceMessage;
            juce::MemoryOutputStream out;
            std::size_t offset = 0;
            // read starts at 1 only to enter the loop. Each pass moves offset by what was
            // delivered, and a read of 0 marks the end of the message. The check against negative
            // results comes before the addition, because -1 converted to an unsigned size would
            // corrupt the offset.
            for (std::int64_t read = 1; read > 0; offset += (std::size_t) read)
            {
                read = store.readMessagePiece (engine::TakeStamp::of (*c), offset, piece,
                                               [&out] (const void* data, std::size_t size) { out.write (data, size); });
                ASSERT_GE (read, 0) << piece;
                ASSERT_LE ((std::size_t) read, piece);
            }
            EXPECT_EQ (out.getMemoryBlock(), expected) << "pieces of " << piece;
        }
    }

    int calls = 0;
    const auto count = [&calls] (const void*, std::size_t) { ++calls; };
    // An offset beyond the end gives 0, the same as a finished message, while -1 below means that
    // the take is not the current one in memory. A caller has to keep the two apart: one is the
    // end, the other a transfer that cannot go on. Neither runs the callback.
    EXPECT_EQ (store.readMessagePiece (engine::TakeStamp::of (second), message.getSize() + 5, 10, count), 0);
    for (const auto& take :
         { engine::TakeStamp::of (first), engine::TakeStamp::of (part), engine::TakeStamp::of (audioChunk (2, 1, 1)) })
        EXPECT_EQ (store.readMessagePiece (take, 0, 4096, count), -1);
    EXPECT_EQ (calls, 0);

    engine::TakeStamp stamp;
    EXPECT_TRUE (store.stampOf (second.key, stamp));
    EXPECT_TRUE (stamp == engine::TakeStamp::of (second));
    EXPECT_FALSE (store.stampOf (part.key, stamp));
    EXPECT_EQ (backend.loads, 0);
}

TEST (ChunkStore, DropPersistedFilePayloadsReleasesOnlyPersistedFileParts)
{
    ChunkStore store;
    store.put (filePart (0, 500, 1), true);  // persisted: loaded from disk
    store.put (filePart (1, 500, 2), false); // not yet on disk
    store.put (audioChunk (1, 100, 3), true);
    // Of the 1100 bytes only the persisted part's 500 go. The second part has not been reported as
    // written, so dropping it would lose its content, and audio keeps its payload even when
    // persisted.
    store.dropPersistedFilePayloads ();
    EXPECT_EQ (store.getBytesInMemory (), 600);

    std::vector<engine::Chunk> takes;
    store.getWithVersions (filePart (0, 1, 1).key, takes);
    EXPECT_EQ (takes.at (0).payload.getSize (), 0u);
    store.getWithVersions (filePart (1, 1, 1).key, takes);
    EXPECT_EQ (takes.at (0).payload.getSize (), 500u);
}

TEST (ChunkStore, PromotingTheRetainedTakeTwiceRestoresTheOriginal)
{
    ChunkStore store;
    const auto key = audioChunk (1, 1, 1).key;
    store.put (audioChunk (1, 100, 0xA1), false);
    EXPECT_FALSE (store.promoteRetainedVersion (key));
    EXPECT_FALSE (store.promoteRetainedVersion (audioChunk (5, 1, 1).key));

    store.put (audioChunk (1, 200, 0xB2), false);
    RecordingBackend backend;
    store.setBackend (&backend);
    // Attaching replayed the journalled put, so that call is cleared away before the promotion is
    // measured.
    backend.calls.clear ();

    const auto generation = store.getGeneration ();
    // Promotion swaps the current and the retained take, which is why memory stays at 300 bytes
    // and a second call restores the first order. It counts as one change, and the backend
    // receives both takes in a single store with the new current one in front.
    ASSERT_TRUE (store.promoteRetainedVersion (key));
    std::vector<engine::Chunk> takes;
    store.getWithVersions (key, takes);
    EXPECT_EQ (hashesOf (takes), (std::vector<std::uint8_t> { 0xA1, 0xB2 }));
    EXPECT_EQ (store.getBytesInMemory (), 300);
    EXPECT_EQ (store.getGeneration (), generation + 1);
    EXPECT_EQ (backend.calls, (std::vector<std::string> { "store 0/0/0/960 takes=2" }));

    ASSERT_TRUE (store.promoteRetainedVersion (key));
    store.getWithVersions (key, takes);
    EXPECT_EQ (hashesOf (takes), (std::vector<std::uint8_t> { 0xB2, 0xA1 }));
}

TEST (ChunkStore, RemoveSelfMasterChunksTakesOnlyTheOwnMasterStreamOfOneType)
{
    ChunkStore store;
    RecordingBackend backend;
    const auto ownAudio1 = makeKey (0, 0, StreamType::audio, 0, 960);
    const auto ownAudio2 = makeKey (0, 0, StreamType::audio, 960, 1920);
    store.put (makeChunk (ownAudio1, filled (10, 1), 1), false);
    store.put (makeChunk (ownAudio2, filled (20, 2), 1), false);
    store.put (makeChunk (makeKey (0, 0, StreamType::midi, 0, 15360), filled (6, 3), 1), false);
    store.put (makeChunk (makeKey (0, 1, StreamType::audio, 0, 960), filled (30, 4), 1), false);
    store.put (makeChunk (makeKey (1, 0, StreamType::audio, 0, 960), filled (40, 5), 1), false);
    store.setBackend (&backend);
    backend.calls.clear ();

    const auto generation = store.getGeneration ();
    // Only peer 0, stream 0 and the given type match; the midi chunk, stream 1 and peer 1 each
    // differ in one of these fields. Of 106 bytes 30 go, leaving 76, and both keys share one erase
    // call and one generation step.
    EXPECT_EQ (store.removeSelfMasterChunks (0), (std::vector<engine::Chunk::Key> { ownAudio1, ownAudio2 }));
    EXPECT_EQ (store.getEntryCount (), 3);
    EXPECT_EQ (store.getBytesInMemory (), 76);
    EXPECT_EQ (store.getGeneration (), generation + 1);
    EXPECT_EQ (backend.calls, (std::vector<std::string> { "erase 0/0/0/0 0/0/0/960" }));

    // When nothing matches, the returned list is empty and the generation stays put, so no change
    // is signalled.
    EXPECT_TRUE (store.removeSelfMasterChunks (2).empty ());
    EXPECT_EQ (store.getGeneration (), generation + 1);
}

TEST (ChunkStore, ListingsFollowKeyOrder)
{
    ChunkStore store;
    const auto a = makeKey (2, 1, StreamType::audio, -960, 0);
    const auto b = makeKey (2, 1, StreamType::audio, 0, 960);
    const auto midi = makeKey (2, 1, StreamType::midi, 0, 15360);
    const auto otherStream = makeKey (2, 0, StreamType::audio, 0, 960);
    const auto otherPeer = makeKey (3, 1, StreamType::audio, 0, 960);
    // The keys go in out of order on purpose, so that listings in insertion order would fail the
    // checks below.
    for (const auto& key : { b, otherPeer, midi, a, otherStream })
        store.put (makeChunk (key, filled (4, (std::uint8_t) key.tickStart), 1), false);

    std::vector<ChunkStore::IndexEntry> rows;
    store.keysOfPeer (2, rows);
    ASSERT_EQ (rows.size (), 4u);
    EXPECT_EQ (rows[0].key, otherStream);
    EXPECT_EQ (rows[1].key, a);
    EXPECT_EQ (rows[2].key, b);
    EXPECT_EQ (rows[3].key, midi);
    EXPECT_EQ (rows[1].contentHash, makeChunk (a, filled (4, (std::uint8_t) a.tickStart)).contentHash);

    // Starts with one default chunk in the list; the size of 2 afterwards shows that the results
    // replace what was there and are not appended.
    std::vector<engine::Chunk> chunks { engine::Chunk {} };
    store.chunksOfStream (2, 1, 0, chunks);
    ASSERT_EQ (chunks.size (), 2u);
    EXPECT_EQ (chunks[0].key, a);
    EXPECT_EQ (chunks[1].key, b);
    EXPECT_EQ (store.countOfStream (2, 1, 0), 2);
    EXPECT_EQ (store.countOfStream (2, 1, 1), 1);
    EXPECT_EQ (store.countOfStream (2, 2, 0), 0);

    const auto set = engine::keySetOfPeer (store, 2);
    EXPECT_EQ (set.size (), 4u);

    // Rows whose hash no longer matches, or of another peer, are not restored.
    std::set<ChunkStore::IndexEntry> wanted = { rows[1], rows[3], { b, 999 }, { otherPeer, 0 } };
    std::vector<engine::Chunk> restored;
    store.chunksOfPeerInKeys (2, wanted, restored);
    ASSERT_EQ (restored.size (), 2u);
    EXPECT_EQ (restored[0].key, a);
    EXPECT_EQ (restored[1].key, midi);
}

TEST (ChunkStore, PersistKeysToWritesOnlyWhileStillAttachedThere)
{
    ChunkStore store;
    RecordingBackend disk, elsewhere;
    for (int beat = 0; beat < 6; ++beat)
        store.put (audioChunk (beat, 1500000, (std::uint8_t) beat), false); // 9 MB in all
    store.setBackend (&disk);
    disk.calls.clear ();

    std::vector<engine::Chunk::Key> keys = store.allKeys ();
    keys.push_back (audioChunk (50, 1, 1).key); // vanished: nothing to write
    // Seven keys are passed and six stores result: the absent one is skipped and does not stop the
    // rest.
    store.persistKeysTo (disk, keys);
    EXPECT_EQ (disk.calls.size (), 6u);

    store.setBackend (&elsewhere);
    disk.calls.clear ();
    // The backend passed in is no longer the attached one, so the call writes nothing there. This
    // keeps a late save from putting the store's chunks into a place it has already left.
    store.persistKeysTo (disk, keys);
    EXPECT_TRUE (disk.calls.empty ());
}

TEST (ChunkStore, DiscardedPendingClearIsNotReplayed)
{
    ChunkStore store;
    store.clear ();
    // A clear made while detached is journalled and would be the first call sent to the next
    // backend, wiping what it holds. Discarding it before attaching leaves the backend's content
    // untouched.
    store.discardPendingClear ();
    RecordingBackend backend;
    store.setBackend (&backend);
    EXPECT_TRUE (backend.calls.empty ());
}

} // namespace
