// ".kschunk" files: the bytes, the names of takes and temporary files, the reader, and the start-up scan that
// loads a folder into a chunk store.

#include "projectcache/CacheTestSupport.h"

#include "engine/chunks/ChunkDiskStore.h"
#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkStore.h"

#include <gtest/gtest.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::ChunkFileRead;
using engine::StreamType;

// The result of loading is dropped, so a file that cannot be read comes back as a block without
// its bytes. Callers index into the block at fixed offsets, so they must pass a file they have
// just written whole.
juce::MemoryBlock readAll (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes;
}

/** Replaces the file's bytes in place (an empty block leaves an empty file), without syncing. */
void rewrite (const juce::File& file, const juce::MemoryBlock& bytes)
{
    // Opening with "wb" cuts the file to zero length first, so a shorter block leaves no tail of
    // the old content behind it.
    std::FILE* out = std::fopen (file.getFullPathName ().toRawUTF8 (), "wb");
    // A fatal assertion returns from this helper alone, which is why the helper must return void.
    // The calling test goes on, with the failure recorded.
    ASSERT_NE (out, nullptr);
    if (bytes.getSize () > 0)
    {
        EXPECT_EQ (std::fwrite (bytes.getData (), 1, bytes.getSize (), out), bytes.getSize ());
    }
    std::fclose (out);
}

TEST (ChunkFile, BytesAreMagicVersionBodyHashAndBody)
{
    const auto opus = makeOpusChunk (audioKey (0, 2), sineBuffer (1920, 440, 660, 0.5f));
    const auto flac = makeFlacChunk (audioKey (0, 3), sineBuffer (960, 440, 660, 0.5f));

    // Both codecs go through the same checks because they share one layout: 4 bytes of magic, 1 of
    // version, 8 of hash, then the encoded message from offset 13.
    for (const auto* chunk : { &opus, &flac })
    {
        const auto message = engine::encodeChunkMessage (*chunk);
        const auto file = engine::chunkFileBytes (message);
        const auto* bytes = static_cast<const std::uint8_t*> (file.getData ());

        ASSERT_EQ (file.getSize (), 13 + message.getSize ());
        EXPECT_EQ (juce::String::fromUTF8 ((const char*)bytes, 4), "KSCK");
        // The version byte depends on the chunk: a lossless one is written as 4, any other as 3.
        EXPECT_EQ (bytes[4], chunk->lossless ? 4 : 3);

        std::uint64_t hash = 0;
        // The hash is stored lowest byte first. The loop starts at bytes[12] and ends at bytes[5],
        // which lands in the lowest eight bits, so the result does not depend on the byte order or
        // alignment rules of the host.
        for (int i = 7; i >= 0; --i)
            hash = (hash << 8) | bytes[5 + i];
        EXPECT_EQ (hash, engine::fnv1a64 (message.getData (), message.getSize ()));
        EXPECT_EQ (std::memcmp (bytes + 13, message.getData (), message.getSize ()), 0);
    }

    EXPECT_EQ (engine::chunkFileBytes ({}).getSize (), 13u) << "an empty body still gets a header";
}

TEST (ChunkFile, NamesOfTakesAndTemporaryFiles)
{
    // The name joins the five key fields with underscores in the order of the arguments. The
    // stream type appears as a number, 0 for audio here and 2 for file below, and a negative tick
    // keeps its minus sign.
    const auto key = makeKey (2, 0, StreamType::audio, 3840, 7680);
    EXPECT_EQ (engine::chunkFileName (key), "2_0_0_3840_7680");
    EXPECT_EQ (engine::chunkTakeFileName (key, 0), "2_0_0_3840_7680.kschunk");
    EXPECT_EQ (engine::chunkTakeFileName (key, 1), "2_0_0_3840_7680.v1.kschunk");
    // The suffix goes after the whole name, so a temporary file no longer ends in ".kschunk" and
    // cannot pass for a finished take.
    EXPECT_EQ (engine::chunkTempFileName ("2_0_0_3840_7680.kschunk"), "2_0_0_3840_7680.kschunk.tmp");
    EXPECT_EQ (engine::chunkTempFileName ("2_0_0_3840_7680.v1.kschunk"), "2_0_0_3840_7680.v1.kschunk.tmp");
    EXPECT_EQ (engine::chunkFileName (makeKey (0, 65535, StreamType::file, -960, 0)), "0_65535_2_-960_0");

    const struct
    {
        const char* name;
        // Take 0 is also the answer for a name without a well-formed take suffix: ".v", ".vx",
        // ".v0", ".V2" and ".v12x" all give 0. The extension may be in capitals, as
        // "1_0_0_0_960.v2.KSCHUNK" still gives 2.
        int take;
        // This is not the same as take being 0: the ".tmp" name gives take 0 and yet is not a
        // current take. Code that picks current takes has to ask isCurrentTakeFile and not compare
        // the number.
        bool current;
    } cases[] = {
        { "1_0_0_0_960.kschunk", 0, true },     { "1_0_0_0_960.v1.kschunk", 1, false },
        { "1_0_0_0_960.v2.kschunk", 2, false }, { "1_0_0_0_960.v.kschunk", 0, true },
        { "1_0_0_0_960.vx.kschunk", 0, true },  { "1_0_0_0_960.v0.kschunk", 0, true },
        { "1_0_0_0_960.V2.kschunk", 0, true },  { "1_0_0_0_960.v1.kschunk.tmp", 0, false },
        { "1_0_0_0_960.v2.KSCHUNK", 2, false }, { "1_0_0_0_960.v12x.kschunk", 0, true },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (engine::chunkTakeNumberOf (c.name), c.take) << c.name;
        // The test creates no file under "/x"; the expected answer follows from the name alone.
        EXPECT_EQ (engine::isCurrentTakeFile (juce::File ("/x").getChildFile (c.name)), c.current) << c.name;
    }
}

TEST (ChunkFile, ReaderVerifiesEveryByteOfTheBody)
{
    const ScopedFolder dir (otherDeviceFolder ().getChildFile ("tavorine-read-" + juce::Uuid ().toString ()));
    auto chunk = makeOpusChunk (audioKey (1, 4), sineBuffer (2880, 220, 330, 0.3f));
    const auto file = writeChunkFile (dir.path, chunk);
    // Each damaged variant below starts from a fresh copy of these bytes, so one change does not
    // carry over into the next case.
    const auto good = readAll (file);

    engine::Chunk read;
    ASSERT_EQ (engine::readChunkFileChecked (file, read), ChunkFileRead::ok);
    EXPECT_TRUE (read.key == chunk.key);
    EXPECT_EQ (read.contentHash, chunk.contentHash);
    EXPECT_EQ (read.payload, chunk.payload);

    // Starting at 13 leaves the header and its stored hash as they were, so the body no longer
    // matches the hash. A change of one byte cannot collide under FNV-1a, because each step maps
    // different running values to different results.
    for (std::size_t offset = 13; offset < good.getSize (); ++offset)
    {
        auto flipped = good;
        static_cast<std::uint8_t*> (flipped.getData ())[offset] ^= 0x40;
        rewrite (file, flipped);
        ASSERT_EQ (engine::readChunkFileChecked (file, read), ChunkFileRead::corrupt) << "offset " << offset;
    }

    // Versions 2..4 read the same body; 0 is damage, 1 and 5 another format generation.
    const struct
    {
        std::uint8_t version;
        ChunkFileRead result;
    } versions[] = { { 2, ChunkFileRead::ok },
                     { 3, ChunkFileRead::ok },
                     { 4, ChunkFileRead::ok },
                     { 0, ChunkFileRead::corrupt },
                     { 1, ChunkFileRead::legacyVersion },
                     { 5, ChunkFileRead::legacyVersion } };

    for (const auto& v : versions)
    {
        auto changed = good;
        // The hash covers the body alone, so the version can be changed without computing a new
        // one. The chunk is Opus and was written as 3, which makes the case for 3 the unchanged
        // file.
        static_cast<std::uint8_t*> (changed.getData ())[4] = v.version;
        rewrite (file, changed);
        EXPECT_EQ (engine::readChunkFileChecked (file, read), v.result) << "version " << (int)v.version;
    }

    auto wrongMagic = good;
    static_cast<char*> (wrongMagic.getData ())[0] = 'X';
    rewrite (file, wrongMagic);
    EXPECT_EQ (engine::readChunkFileChecked (file, read), ChunkFileRead::corrupt);

    // The header is complete here, but an empty body holds no chunk. The scan tests below use the
    // same bytes as a simple way to make a damaged file.
    rewrite (file, engine::chunkFileBytes ({}));
    EXPECT_EQ (engine::readChunkFileChecked (file, read), ChunkFileRead::corrupt) << "13 bytes, empty body";

    // Seven bytes end inside the hash: 4 of magic, 1 of version and 2 of the 8 hash bytes. The
    // reader has to check the length before it uses the header.
    rewrite (file, juce::MemoryBlock (good.getData (), 7));
    EXPECT_EQ (engine::readChunkFileChecked (file, read), ChunkFileRead::corrupt) << "truncated header";

    rewrite (file, {});
    EXPECT_EQ (engine::readChunkFileChecked (file, read), ChunkFileRead::corrupt) << "empty file";

    // A missing file and a folder are reported as unreadable, not as corrupt. The difference
    // matters to the scan, which deletes corrupt files but leaves unreadable ones in place.
    EXPECT_EQ (engine::readChunkFileChecked (dir.path / "missing.kschunk", read), ChunkFileRead::unreadable);
    (dir.path / "folder.kschunk").createDirectory ();
    EXPECT_EQ (engine::readChunkFileChecked (dir.path / "folder.kschunk", read), ChunkFileRead::unreadable);
}

TEST (ChunkFile, LosslessTakesAboveFourMebibytesReadBack)
{
    // Sixteen seconds of 24-bit noise make a FLAC chunk of about 4.6 MB: a valid take that a 4 MiB reader limit
    // would refuse and then delete.
    auto noise = noiseBuffer (16 * 48000, 0.9f, 7);
    quantiseTo24Bits (noise);
    const auto chunk = makeFlacChunk (audioKey (0, 0), noise);
    // This guards the fixture: 4 * 1024 * 1024 is 4194304, and if the noise were to encode smaller
    // than that, the rest of the test would pass without trying the size it is about.
    ASSERT_GT (chunk.payload.getSize (), 4194304u);

    TempDir dir;
    const auto file = writeChunkFile (dir.path (), chunk);
    engine::Chunk read;
    ASSERT_EQ (engine::readChunkFileChecked (file, read), ChunkFileRead::ok);
    EXPECT_EQ (read.payload, chunk.payload);

    engine::ChunkStore store;
    engine::ChunkDiskStore::loadInto (dir.path (), store, -1);
    EXPECT_EQ (store.getEntryCount (), 1);
    EXPECT_TRUE (file.existsAsFile ());

    // Above the shared limit the reader refuses without reading, and the scan leaves the file alone.
    juce::MemoryBlock huge (engine::ChunkFile::maxFileBytes + 1, true);
    // A valid magic and version 3 make the start of the file look normal, so the refusal comes
    // from the size. The block is one byte longer than maxFileBytes, the smallest size above the
    // limit.
    std::memcpy (huge.getData (), "KSCK\x03", 5);
    rewrite (file, huge);
    EXPECT_EQ (engine::readChunkFileChecked (file, read), ChunkFileRead::oversized);

    // A second store is needed because the first already holds the chunk; an entry count of 0
    // would otherwise say nothing about this scan.
    engine::ChunkStore again;
    const LogWatch log;
    engine::ChunkDiskStore::loadInto (dir.path (), again, -1);
    EXPECT_EQ (again.getEntryCount (), 0);
    EXPECT_TRUE (file.existsAsFile ());
    EXPECT_TRUE (log.contains ("quarantined=0 unreadable=0 oversized=1 (left in place)"));
}

TEST (ChunkFileScan, LoadsGoodTakesAndQuarantinesOnlyDamagedFiles)
{
    TempDir dir;
    const auto folder = dir / "peer-3";
    const auto current = makeOpusChunk (audioKey (7, 0), sineBuffer (1920, 300, 300, 0.4f));
    auto older = makeOpusChunk (audioKey (7, 0), sineBuffer (1920, 500, 500, 0.4f));
    writeChunkFile (folder, current);
    // Both chunks have the same key, so the file name is what makes this one take 1. The file
    // written without an explicit name above is the current take.
    writeChunkFile (folder, older, engine::chunkTakeFileName (older.key, 1));

    const auto marker = engine::makeSilenceMarker (audioKey (7, 1));
    writeChunkFile (folder, marker);
    const auto lossless = makeFlacChunk (audioKey (7, 2), sineBuffer (960, 100, 200, 0.2f));
    writeChunkFile (folder, lossless);

    const auto damaged = writeChunkFile (folder, makeSmallChunk (makeKey (7, 1, StreamType::midi, 0, 960), 9));
    auto bytes = readAll (damaged);
    // Offset 20 is past the 13 header bytes, so this damages the body and leaves the header
    // readable. The next file is damaged in another way, with a header and no body.
    static_cast<std::uint8_t*> (bytes.getData ())[20] ^= 1;
    rewrite (damaged, bytes);
    const auto alsoDamaged = writeChunkFile (folder, makeSmallChunk (makeKey (7, 1, StreamType::midi, 960, 1920), 9));
    rewrite (alsoDamaged, engine::chunkFileBytes ({}));

    const auto legacy = writeChunkFile (folder, makeSmallChunk (makeKey (7, 2, StreamType::midi, 0, 960), 4));
    bytes = readAll (legacy);
    // A version of 5 makes the file one of another format generation: the scan must skip and count
    // it but not delete it, as the user may still have a program that reads it.
    static_cast<std::uint8_t*> (bytes.getData ())[4] = 5;
    rewrite (legacy, bytes);

    // The scan removes an unfinished temporary file without counting it as quarantined: the log
    // line below reports 2, which are the two damaged takes. A file with another extension, such
    // as notes.txt, is left alone.
    const auto leftover = folder / "7_0_0_2880_3840.kschunk.tmp";
    leftover.replaceWithText ("partial");
    (folder / "notes.txt").replaceWithText ("kept");

    engine::ChunkStore store;
    store.clear (); // journalled while detached: must not be replayed over what the scan loads
    const LogWatch log;
    engine::ChunkDiskStore::loadInto (folder, store, 3);

    // The peer written in each file is replaced by the slot number.
    EXPECT_EQ (store.getEntryCount (), 3);
    engine::Chunk got;
    ASSERT_TRUE (store.get (audioKey (3, 0), got));
    EXPECT_EQ (got.contentHash, current.contentHash) << "the current take stays current";
    // The retained count leaves out the current take, so two files of one key give 1.
    EXPECT_EQ (store.retainedCount (audioKey (3, 0)), 1) << "take 1 is the retained older take";
    ASSERT_TRUE (store.get (audioKey (3, 1), got));
    EXPECT_TRUE (got.silenceMarker);
    ASSERT_TRUE (store.get (audioKey (3, 2), got));
    EXPECT_TRUE (got.lossless);
    EXPECT_EQ (got.payload, lossless.payload);

    EXPECT_FALSE (damaged.exists ());
    EXPECT_FALSE (alsoDamaged.exists ());
    EXPECT_FALSE (leftover.exists ());
    EXPECT_TRUE (legacy.existsAsFile ());
    EXPECT_TRUE ((folder / "notes.txt").existsAsFile ());

    const auto shown = engine::abbreviatePathForLog (folder.getFullPathName ());
    // Four takes under three keys: the current and the older take of the first key, the silence
    // marker and the lossless chunk. The entry count of the store counts keys, hence 3 above.
    EXPECT_TRUE (log.contains ("ChunkDiskStore::loadInto scan done: " + shown +
                               " takes=4 keys=3 legacySkipped=1 quarantined=2"));
    EXPECT_EQ (log.countLinesContaining ("ChunkDiskStore::loadInto quarantine: corrupt/truncated "), 1)
        << "only the first is named";
    const auto quarantine = log.firstLineFrom ("ChunkDiskStore::loadInto quarantine:");
    EXPECT_TRUE (quarantine.endsWith (" under " + shown + " (deleted; further this scan counted only)")) << quarantine;
    EXPECT_FALSE (quarantine.contains (dir.path ().getFullPathName ())) << "the full path stays out of the log";

    // Loaded takes count as persisted and nothing is written back or cleared.
    int writes = 0;
    // The weights tell the calls apart in a failure: storing adds 1, clearing or erasing adds 100.
    // A total of 0 after attaching shows that no loaded take was pending and that the clear made
    // before the scan was not replayed.
    struct CountingBackend : engine::ChunkStore::Backend
    {
        int& writes;
        explicit CountingBackend (int& w) : writes (w) {}
        void store (const std::vector<engine::Chunk>&) override { ++writes; }
        void clear () override { writes += 100; }
        void erase (const std::vector<engine::Chunk::Key>&) override { writes += 100; }
        bool load (const engine::Chunk::Key&, engine::Chunk&) override { return false; }
    } backend (writes);
    store.setBackend (&backend);
    EXPECT_EQ (writes, 0);
    // The backend is declared after the store and so is destroyed first. Detaching here keeps the
    // store from holding a pointer to it while the store itself is destroyed.
    store.setBackend (nullptr);
}

// A store can already hold takes of a key when its folder is scanned: captured or received while detached, or
// carried over from the folder it was attached to before. Those are newer than any file, so they stay on top,
// and the folder is written again wherever it holds something else.
TEST (ChunkFileScan, TakesTheStoreHoldsStayNewerThanTheFolders)
{
    const auto key = makeKey (0, 1, StreamType::midi, 0, 960);
    // Takes made with the same fill have the same content hash, and the test identifies takes by
    // it. Different fills under the one key stand for different takes.
    const auto take = [&key] (std::uint8_t fill) { return makeSmallChunk (key, fill); };

    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> held;  // put in this order: the last is current, the one before it older
        std::vector<std::uint8_t> files; // the current take's file, then take 1's
        std::vector<std::uint8_t> after; // current, then older, in the store and in the folder
        // True when attaching the folder must persist at least one take, false when its files
        // already match what the store holds.
        bool written;
    };
    // A key ends with two takes at most: held 3 then 4 over files 1 and 2 leaves 4 and 3, and both
    // file takes drop out. Equal content is not listed twice: held 1 then 2 over a file of 1 gives
    // 2 and 1, not three takes.
    const Case cases[] = {
        { "newer take over an older file", { 2 }, { 1 }, { 2, 1 }, true },
        { "newer take and its older one over other files", { 3, 4 }, { 1, 2 }, { 4, 3 }, true },
        { "folder one take behind", { 1, 2 }, { 1 }, { 2, 1 }, true },
        { "the folder's older take fills the empty older place", { 2 }, { 2, 1 }, { 2, 1 }, false },
        { "same takes", { 1, 2 }, { 2, 1 }, { 2, 1 }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempDir dir;
        const auto folder = dir / "self";
        for (std::size_t k = 0; k < c.files.size(); ++k)
            writeChunkFile (folder, take (c.files[k]), engine::chunkTakeFileName (key, (int) k));

        // The held takes were written elsewhere: nothing of them is journalled for this folder.
        engine::ChunkStore store;
        engine::ChunkDiskStore elsewhere;
        store.setBackend (&elsewhere);
        for (const auto fill : c.held)
            store.put (take (fill), false);
        // The store must be detached before the scan, so that what the scan loads does not go to
        // the other backend.
        store.setBackend (nullptr);

        engine::ChunkDiskStore::loadInto (folder, store, -1);

        std::vector<engine::Chunk> takes;
        ASSERT_TRUE (store.getWithVersions (key, takes));
        // The sizes must agree before the loop, which uses the index of one list to read the
        // other.
        ASSERT_EQ (takes.size(), c.after.size());
        for (std::size_t k = 0; k < takes.size(); ++k)
            EXPECT_EQ (takes[k].contentHash, take (c.after[k]).contentHash) << "take " << k;

        CaptureStatus status;
        engine::ChunkDiskStore disk;
        // The root and the counter record are set before the start, and the store is attached
        // after it. Attaching is what hands over the takes this folder lacks.
        disk.setRoot (folder);
        disk.setCounterRecord (&status);
        disk.start();
        store.setBackend (&disk);
        // Without this wait the counters and files below could be read before the writes are done.
        // The store is then detached before the backend stops.
        disk.waitForIdle();
        store.setBackend (nullptr);
        disk.stop();

        // The comparison asks whether anything was written, not how many takes, since that differs
        // between the cases.
        EXPECT_EQ (status.takesPersisted.load() > 0, c.written);
        for (std::size_t k = 0; k < c.after.size(); ++k)
        {
            engine::Chunk read;
            // The files are checked in the cases without a write too: there they must already hold
            // the right takes under the right names.
            ASSERT_TRUE (engine::readChunkFile (folder / engine::chunkTakeFileName (key, (int) k), read)) << k;
            EXPECT_EQ (read.contentHash, take (c.after[k]).contentHash) << "file of take " << k;
        }
    }
}

// A persisted file part keeps its bytes only on disk. When the scanned folder holds other content under its key,
// the bytes come back from the folder the store was attached to before, so the part stays current and the
// folder is written again; with the bytes gone there, the folder's part is all there is.
TEST (ChunkFileScan, AFilePartKeptOnlyOnDiskIsBroughtFromTheFormerFolder)
{
    const auto key = makeKey (0, 9, StreamType::file, 0, 1);
    const auto mine = makeChunk (key, filled (4000, 7));
    const auto theirs = makeChunk (key, filled (4000, 8));

    for (const bool formerHasIt : { true, false })
    {
        SCOPED_TRACE (formerHasIt ? "former folder holds the bytes" : "bytes gone");
        TempDir dir;
        const auto former = dir / "former";
        const auto folder = dir / "self";
        former.createDirectory();
        if (formerHasIt)
            writeChunkFile (former, mine);
        writeChunkFile (folder, theirs);

        engine::ChunkStore store;
        // The part is put in as already persisted, which lets the next call drop its payload from
        // memory. The store then knows the key and hash but has no bytes, and the assertion on 0
        // bytes confirms that starting point.
        store.put (engine::Chunk (mine), true);
        store.dropPersistedFilePayloads();
        ASSERT_EQ (store.getBytesInMemory(), 0);

        engine::ChunkDiskStore::loadInto (folder, store, -1, former);

        std::vector<engine::Chunk> takes;
        ASSERT_TRUE (store.getWithVersions (key, takes));
        // Both contents stay listed in either pass; what changes is which is current. The part
        // whose bytes are gone moves to the older place, so for that place only the hash is
        // compared.
        ASSERT_EQ (takes.size(), 2u);
        const auto& current = formerHasIt ? mine : theirs;
        EXPECT_EQ (takes[0].contentHash, current.contentHash);
        EXPECT_EQ (takes[0].payload, current.payload);
        EXPECT_EQ (takes[1].contentHash, (formerHasIt ? theirs : mine).contentHash);

        engine::ChunkDiskStore disk;
        disk.setRoot (folder);
        disk.start();
        store.setBackend (&disk);
        disk.waitForIdle();
        store.setBackend (nullptr);
        disk.stop();

        engine::Chunk read;
        // When the former folder had the bytes, this file started as the other content and must
        // have been replaced. In the second pass it already held the current part.
        ASSERT_TRUE (engine::readChunkFile (folder / engine::chunkTakeFileName (key, 0), read));
        EXPECT_EQ (read.payload, current.payload) << "the folder holds the part the store plays";
    }
}

// The scan reads several files before it hashes their bodies together: each file must still be judged by its own
// bytes, whatever the sizes and states of the files listed next to it.
TEST (ChunkFileScan, EachFileOfALargeFolderIsJudgedByItsOwnBytes)
{
    TempDir dir;
    const auto folder = dir / "self";
    std::vector<engine::Chunk> good;
    std::vector<juce::File> damaged;
    juce::File legacy;

    // Of the 30 files, 8 have an index with remainder 1 (1, 5, up to 29), index 10 is cut short
    // and index 14 has another version. That leaves 9 damaged, 1 legacy and 20 good. The payload
    // sizes run from 50 to 2863 bytes and all differ, so a mix-up of lengths between neighbours
    // would show.
    for (int i = 0; i < 30; ++i)
    {
        const auto chunk = makeSmallChunk (makeKey (0, 1, StreamType::midi, i * 960, (i + 1) * 960),
                                           static_cast<std::uint8_t> (i), 50 + 97 * static_cast<std::size_t> (i));
        const auto file = writeChunkFile (folder, chunk);
        auto bytes = readAll (file);
        auto* raw = static_cast<std::uint8_t*> (bytes.getData());

        if (i % 4 == 1)
        {
            // Changing the last byte catches a hash that stops early or uses the length of another
            // file.
            raw[bytes.getSize() - 1] ^= 0x01;
            rewrite (file, bytes);
            damaged.push_back (file);
        }
        else if (i == 10)
        {
            // Nine bytes end halfway through the hash, so this file has no body to hash while its
            // neighbours do.
            rewrite (file, juce::MemoryBlock (raw, 9));
            damaged.push_back (file);
        }
        else if (i == 14)
        {
            raw[4] = 5;
            rewrite (file, bytes);
            legacy = file;
        }
        else
        {
            good.push_back (chunk);
        }
    }

    engine::ChunkStore store;
    const LogWatch log;
    engine::ChunkDiskStore::loadInto (folder, store, -1);

    EXPECT_EQ (store.getEntryCount(), static_cast<int> (good.size()));

    for (const auto& chunk : good)
    {
        engine::Chunk got;
        // With -1 as the slot, the chunks are found under the keys they were written with.
        ASSERT_TRUE (store.get (chunk.key, got)) << chunk.key.tickStart;
        EXPECT_EQ (got.contentHash, chunk.contentHash);
        EXPECT_EQ (got.payload, chunk.payload);
    }

    for (const auto& file : damaged)
        EXPECT_FALSE (file.exists()) << file.getFileName();

    EXPECT_TRUE (legacy.existsAsFile());
    // Each key has one take here, so the takes and the keys are the same number.
    EXPECT_TRUE (log.lastLineFrom ("scan done:")
                     .endsWith (" takes=" + juce::String ((int) good.size()) +
                                " keys=" + juce::String ((int) good.size()) +
                                " legacySkipped=1 quarantined=" + juce::String ((int) damaged.size())));
}

TEST (ChunkFileScan, MissingFoldersAndFoldersOfLeftoversLoadNothing)
{
    TempDir dir;
    engine::ChunkStore store;
    const LogWatch log;
    engine::ChunkDiskStore::loadInto (dir / "self", store, -1);
    EXPECT_TRUE (log.contains (
        "ChunkDiskStore::loadInto scan done: " + engine::abbreviatePathForLog ((dir / "self").getFullPathName ()) +
        " takes=0 keys=0 legacySkipped=0 quarantined=0 absent=1 (no cache directory yet - "
        "nothing has been captured here)"));

    (dir / "self").createDirectory ();
    (dir / "self" / "0_0_0_0_960.kschunk.tmp").replaceWithText ("x");
    (dir / "self" / "0_0_0_0_960.v1.kschunk.tmp").replaceWithText ("x");
    engine::ChunkDiskStore::loadInto (dir / "self", store, -1);
    // Removing the two temporary files leaves the folder empty, and neither is counted as
    // quarantined.
    EXPECT_TRUE (chunkFileNamesIn (dir / "self").isEmpty ());
    // The log still holds the line of the first scan, so the last one is taken. Matching its end
    // also shows that the note about an absent folder is gone now that the folder exists.
    EXPECT_TRUE (log.lastLineFrom ("scan done:").endsWith (" takes=0 keys=0 legacySkipped=0 quarantined=0"));
}

// A file the scan cannot read (here: EACCES for an unprivileged user) is not damage: it stays and is counted.
TEST (ChunkFileScan, FilesThatCannotBeReadStayOnDisk)
{
    // Root is needed twice over: to switch to another user, and because root itself would read the
    // locked file whatever its mode.
    if (::geteuid () != 0)
        GTEST_SKIP () << "needs root to run the scan as an unprivileged user";

    TempDir dir;
    const auto folder = dir / "self";
    const auto readable = writeChunkFile (folder, makeSmallChunk (makeKey (0, 1, StreamType::midi, 0, 960), 1));
    const auto locked = writeChunkFile (folder, makeSmallChunk (makeKey (0, 1, StreamType::midi, 960, 1920), 2));
    const auto damaged = writeChunkFile (folder, makeSmallChunk (makeKey (0, 1, StreamType::midi, 1920, 2880), 3));
    rewrite (damaged, engine::chunkFileBytes ({}));
    ASSERT_EQ (::chmod (locked.getFullPathName ().toRawUTF8 (), 0), 0);
    // Deleting a file takes write permission on its folder, not on the file. The child could
    // therefore delete the locked file as well, so its survival shows a choice of the scan and not
    // a lack of rights.
    ASSERT_EQ (::chmod (folder.getFullPathName ().toRawUTF8 (), 0777), 0);
    // The child must be able to pass through the parent folder to reach the one it scans.
    ASSERT_EQ (::chmod (dir.path ().getFullPathName ().toRawUTF8 (), 0755), 0);

    // A child test makes its sandbox (settings, and the log this one reads) inside its parent's, in a "children"
    // folder the first child makes. Once an earlier child test of this process made that folder as root, the
    // unprivileged child could make nothing there and logged nothing: it gets a parent folder it can write.
    TempDir childrenParent;
    ASSERT_EQ (::chmod (childrenParent.path().getFullPathName().toRawUTF8(), 0777), 0);
    const ScopedEnv sandbox ("TAVORINE_TEST_PARENT_SANDBOX", childrenParent.path().getFullPathName());

    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName ();
    // The child process inherits these variables: the first tells the disabled test to run, the
    // second names the folder to scan.
    const ScopedEnv role (childRoleVariable, "1");
    const ScopedEnv where (childFolderVariable, folder.getFullPathName ());
    const auto result =
        runProcess ({ "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                      "--gtest_filter=ChunkFileScan.DISABLED_ChildLoadsFolder", "--gtest_also_run_disabled_tests" });
    ASSERT_TRUE (result.finished) << result.output;
    EXPECT_EQ (result.exitCode, 0) << result.output;
    // An exit code of 0 is not enough, since a skipped test gives it too. The printed text shows
    // that the scan ran and loaded just the readable file.
    EXPECT_TRUE (result.output.contains ("entries=1")) << result.output;
    EXPECT_TRUE (result.output.contains ("quarantined=1 unreadable=1 oversized=0 (left in place)")) << result.output;

    EXPECT_TRUE (locked.existsAsFile ()) << "a file that could not be read is never deleted";
    EXPECT_TRUE (readable.existsAsFile ());
    EXPECT_FALSE (damaged.exists ());
}

TEST (ChunkFileScan, DISABLED_ChildLoadsFolder)
{
    // The prefix keeps this out of normal runs, and this check covers a run with disabled tests
    // switched on, where no folder has been handed over.
    if (!runningAsChild ())
        GTEST_SKIP ();

    engine::ChunkStore store;
    const LogWatch log;
    engine::ChunkDiskStore::loadInto (juce::File (childEnv (childFolderVariable)), store, -1);
    // Standard output is the channel back to the parent test, which searches it for the entry
    // count and the totals of the scan. Changing this text means changing the checks there.
    std::cout << "entries=" << store.getEntryCount () << "\n" << log.firstLineFrom ("scan done:") << std::endl;
}

} // namespace
