// The selection journal on real files: its round trip, the files it refuses (and never rewrites), and several
// processes journalling into one project folder at once.

#include "cloud/PlacementFixture.h"
#include "engine/chunks/ChunkDiskStore.h"
#include "engine/chunks/VerifiedChunkFiles.h"
#include "support/NetNamespace.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>
#include <sodium.h>

#include <thread>

#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::CloudSelectionIntents;
using Row = CloudSelectionIntents::Row;

// The same epoch goes into the configuration and into the hand-built receipts further down, so
// both must change together or the receipts stop matching their row.
constexpr const char* epoch = "0a1b2c3d-0000-4000-8000-0000000000e1";
// The environment variable carries the folder and the stream number from the parent test to a
// child writer process, joined by a bar.
constexpr const char* writerVariable = "TAVORINE_JOURNAL_WRITER";
// Four writers each admit this many rows, so the last test expects 4 * 24 = 96 rows in the end.
constexpr int rowsPerWriter = 24;

// Built anew on each call but with fixed values, so threads and child processes that call it
// separately still journal under one account, project and epoch, and a single load sees the rows
// of them all. The project and account also appear literally in the receipt text of the attempts
// test.
engine::CloudConfig journalConfig()
{
    return placementConfig ("https://api.example.test", "prj-journal", epoch, "1001", "https://storage.example.test");
}

/** An own take at bar `index` of stream `stream`, written to the folder's cache. */
CloudSelectionIntents::Candidate durableCandidate (const juce::File& folder, int index, std::uint16_t stream = 0)
{
    // Index 2 on stream 3 gives start tick 1920 and second argument 2 + 21 = 23. That second
    // argument can repeat across streams (index 7 of stream 0 and index 0 of stream 1 both give
    // 7), but start tick and stream together stay unique, so no two calls with different arguments
    // share a key.
    auto chunk = opusChunk (index * 960, index + 7 * stream, stream);
    // This has to be an EXPECT: the ASSERT macros of googletest return without a value and so do
    // not compile in a function that returns one.
    EXPECT_TRUE (writeOwnChunkFile (folder, chunk));
    return { placementEntry (journalConfig(), chunk), chunk };
}

juce::String fileText (const juce::File& folder)
{
    // A missing file reads as an empty string, so a test that needs to know the file is absent
    // checks exists() instead.
    return folder.getChildFile (CloudSelectionIntents::fileName).loadFileAsString();
}

/** A one-row journal text with the given row members replacing the valid ones. */
juce::String journalWith (const juce::String& schema, const juce::String& rowMembers)
{
    // One string of 64 digits serves as scope, id and digest. Both parameters are pasted in
    // unquoted and unchecked, which lets a caller write a schema of 1.0, repeat a key or add a
    // whole attempt object.
    const auto hex = juce::String::repeatedString ("a", 64);
    return "{\"schemaVersion\":" + schema + ",\"rows\":[{\"scope\":\"" + hex + "\",\"id\":\"" + hex + "\",\"sha\":\"" +
           hex + "\",\"stream\":0,\"type\":0,\"start\":0,\"end\":960,\"hash\":\"00000000000000aa\"," + rowMembers +
           "}]}";
}

TEST (CloudSelectionIntents, AdmitsFinishesAndAcknowledgesThroughOneFileOnOneLine)
{
    TempDir folder ("tavorine-journal");
    CloudSelectionIntents journal (folder.path());
    const auto config = journalConfig();

    std::vector<Row> rows;
    juce::String error;
    // No journal file exists yet. That counts as an empty journal and not as a failure, so the
    // first load succeeds with no rows.
    ASSERT_TRUE (journal.load (config, rows, error)) << error;
    EXPECT_TRUE (rows.empty());

    // The takes are given as bar 2, then bar 1. The order of the loaded rows is checked by id
    // further down, so it does not rest on the order of admission.
    const std::vector<CloudSelectionIntents::Candidate> candidates { durableCandidate (folder.path(), 2),
                                                                     durableCandidate (folder.path(), 1) };
    const auto first = journal.admitImpl (config, candidates, nullptr);
    ASSERT_TRUE (first.error.isEmpty()) << first.error;
    EXPECT_EQ (first.added.size(), 2u);
    const auto text = fileText (folder.path());
    EXPECT_FALSE (text.containsChar ('\n'));
    // Either spacing after the colon is accepted, so the check fixes the leading key and its value
    // and not how the JSON writer formats them.
    EXPECT_TRUE (text.startsWith ("{\"schemaVersion\": 1") || text.startsWith ("{\"schemaVersion\":1")) << text;

    // Admitting the same takes again finds them and writes nothing.
    const auto again = journal.admitImpl (config, candidates, nullptr);
    EXPECT_TRUE (again.added.empty());
    EXPECT_EQ (again.existing.size(), 2u);
    // Comparing the text shows that the content is unchanged, with both candidates reported as
    // existing and none as added.
    EXPECT_EQ (fileText (folder.path()), text);

    // Finishing is once only: a second finish succeeds and leaves the bytes alone.
    ASSERT_TRUE (journal.finish (first.added[0], CloudSelectionIntents::confirmed, error)) << error;
    const auto finished = fileText (folder.path());
    // The second finish asks for a different state than the first. It reports success, yet the
    // stored row keeps the first outcome, so a caller may repeat a finish without first looking up
    // what was recorded.
    ASSERT_TRUE (journal.finish (first.added[0], CloudSelectionIntents::superseded, error)) << error;
    EXPECT_EQ (fileText (folder.path()), finished);
    ASSERT_TRUE (journal.load (config, rows, error));
    ASSERT_EQ (rows.size(), 2u);
    // Rows come back in ascending id order.
    EXPECT_EQ (rows[0].id < rows[1].id, true);

    // Rows of another account stay in the file and are never loaded under this one.
    auto other = config;
    // Project and epoch stay the same, so the account alone must be enough to keep the two rows
    // out of this load.
    other.accountId = "1002";
    // The vector still holds the two rows of the previous load. Finding it empty afterwards also
    // shows that load replaces the contents and does not append to them.
    ASSERT_TRUE (journal.load (other, rows, error));
    EXPECT_TRUE (rows.empty());
    // Without an epoch the load fails with its own error and does not return an empty list, so a
    // caller can tell "no rows" from "no confirmed context".
    other.epochId = {};
    EXPECT_FALSE (journal.load (other, rows, error));
    EXPECT_EQ (error, "selection_context_unconfirmed");
}

TEST (CloudSelectionIntents, CarriedDigestMakesTheSameRowAndTheCacheMustHoldTheSameTake)
{
    TempDir folder ("tavorine-journal");
    CloudSelectionIntents journal (folder.path());
    const auto config = journalConfig();

    // A digest taken earlier in the pass gives the row that hashing the take here gives.
    auto candidate = durableCandidate (folder.path(), 4);
    // The candidate carries no digest at this point, so this row comes from hashing the take
    // itself and serves as the reference for the carried one.
    const auto hashed = CloudSelectionIntents::fromCandidate (config, candidate);
    const auto message = engine::encodeChunkMessage (candidate.chunk);
    // The digest covers the whole encoded message, head included, and not the payload alone. The
    // byte count on the row measures that same message.
    EXPECT_EQ (hashed.sha, juce::SHA256 (message.getData(), message.getSize()).toHexString());
    EXPECT_EQ (hashed.bytes, (std::int64_t) message.getSize());
    // Digest and size are carried as a pair, since the row records both.
    candidate.wireSha256 = hashed.sha;
    candidate.wireBytes = hashed.bytes;
    EXPECT_TRUE (CloudSelectionIntents::fromCandidate (config, candidate).sameIdentity (hashed));

    // The cache file at the key holds the same content hash but not the same take: not durable, nothing written.
    for (const auto change : { 0, 1, 2 })
    {
        // Indexes 5, 6 and 7 give each change its own key and cache file. The file is written from
        // the unaltered take first and the copy in memory is altered afterwards, while its key and
        // contentHash field stay as they were. Comparing key and hash alone would therefore let
        // all three through.
        auto other = durableCandidate (folder.path(), 5 + change);
        if (change == 0)
            other.chunk.frames += 1;
        else if (change == 1)
            other.chunk.lossless = ! other.chunk.lossless;
        else
            static_cast<std::uint8_t*> (other.chunk.payload.getData())[other.chunk.payload.getSize() - 1] ^= 0x5a;
        const auto refused = journal.admitImpl (config, { other }, nullptr);
        EXPECT_EQ (refused.error, "selection_source_not_durable") << change;
    }
    // The valid candidate has not been admitted yet, so a journal file here could only come from
    // one of the refused admissions.
    EXPECT_FALSE (folder.path().getChildFile (CloudSelectionIntents::fileName).exists());
    EXPECT_TRUE (journal.admitImpl (config, { candidate }, nullptr).error.isEmpty());
}

TEST (CloudSelectionIntents, ATakeTheCacheWroteIsDurableWithoutBeingReadAndAnyOtherFileIsRead)
{
    TempDir folder ("tavorine-journal");
    CloudSelectionIntents journal (folder.path());
    const auto config = journalConfig();

    // Written as the project cache writes own takes: through a disk store that records them.
    const auto chunk = opusChunk (8 * 960, 21);
    engine::ChunkDiskStore disk;
    // The store is rooted at the `self` folder while the journal is given the folder above it, and
    // the journal has to find the file from there.
    disk.setRoot (folder.path().getChildFile ("self"));
    // Recording is switched on before the store starts and takes its first chunk. The admission
    // below depends on that record, since it carries a digest that reading the file would
    // disprove.
    disk.setRecordsVerifiedTakes (true);
    disk.start();
    disk.store ({ chunk });
    // The file must be on disk before the journal looks for it, so the test waits for the store to
    // finish its work before stopping it.
    disk.waitForIdle();
    disk.stop();

    // A candidate as the worker passes it: the take named without its payload, its digest carried. The digest
    // here is deliberately not the file's: admitted all the same, since the file was not read.
    CloudSelectionIntents::Candidate candidate;
    candidate.entry = placementEntry (config, chunk);
    // The stamp stands in for the take. The chunk of this candidate holds just the key and the
    // content hash, so there is no payload from which the journal could work out a digest itself.
    candidate.take = engine::TakeStamp::of (chunk);
    candidate.chunk.key = chunk.key;
    candidate.chunk.contentHash = chunk.contentHash;
    candidate.wireSha256 = juce::String::repeatedString ("b", 64);
    // The size is taken from the full chunk, because the candidate's own chunk has no payload to
    // measure.
    candidate.wireBytes = (std::int64_t) engine::chunkMessageBytes (chunk);
    EXPECT_TRUE (journal.admitImpl (config, { candidate }, nullptr).error.isEmpty());

    // The same bytes in a file the cache did not write: read back, hashed, and the wrong digest refused; with
    // the right one admitted, and from then on known without reading it again.
    TempDir other ("tavorine-journal");
    CloudSelectionIntents otherJournal (other.path());
    // The take is identical to the one recorded above but lies in another folder. What is known
    // about a verified take belongs to a file and not to the content, so the earlier record does
    // not help here.
    ASSERT_TRUE (writeOwnChunkFile (other.path(), chunk));
    EXPECT_EQ (otherJournal.admitImpl (config, { candidate }, nullptr).error, "selection_source_not_durable");
    EXPECT_FALSE (other.path().getChildFile (CloudSelectionIntents::fileName).exists());
    candidate.wireSha256 = engine::wireMessageSha256 (chunk);
    EXPECT_TRUE (otherJournal.admitImpl (config, { candidate }, nullptr).error.isEmpty());
    // The successful admission read the file back and left a record for this path and stamp, which
    // is what spares the next admission the reading.
    EXPECT_TRUE (engine::VerifiedChunkFiles::holds (other.path().getChildFile (engine::ownChunkFilePath (chunk.key)),
                                                    engine::TakeStamp::of (chunk)));
}

TEST (CloudSelectionIntents, WireDigestOfATakeIsTheDigestOfItsEncodedMessage)
{
    // Hashed from the take's head and payload without building the message: the digest the former path (the
    // whole message through libsodium) gave, for every message type and size.
    ASSERT_GE (sodium_init(), 0);
    // The marker keeps the payload that opusChunk gave it. Its message must still consist of the
    // head alone, which the join at the end of the loop relies on.
    auto marker = opusChunk (0, 1);
    marker.silenceMarker = true;
    marker.lossless = true;
    auto lossless = opusChunk (960, 2);
    lossless.lossless = true;
    // A payload of 3145733 bytes makes a message that spans many SHA-256 blocks, next to the small
    // ones. The contentHash field is not recomputed for the new payload, which does no harm here
    // because the digests are compared only with each other.
    lossless.payload.setSize (3 * 1024 * 1024 + 5, true);
    // The fixed seed makes the random payload the same on each run, so a failure can be repeated.
    juce::Random random (3);
    random.fillBitsRandomly (lossless.payload.getData(), lossless.payload.getSize());
    auto midi = opusChunk (1920, 4, 0, engine::streamTypeByte (engine::StreamType::midi));
    auto empty = opusChunk (2880, 5);
    // No payload and no frames: the message has nothing after its head, although this chunk is not
    // a silence marker.
    empty.payload.reset();
    empty.frames = 0;

    for (const auto* take : { &marker, &lossless, &midi, &empty })
    {
        const auto message = engine::encodeChunkMessage (*take);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256 (digest, static_cast<const unsigned char*> (message.getData()), message.getSize());
        // A group size of 0 gives one unbroken run of hex digits. The default would put spaces
        // between the bytes and the comparison would fail.
        const auto expected = juce::String::toHexString (digest, (int) sizeof (digest), 0);
        EXPECT_EQ (engine::wireMessageSha256 (*take), expected) << message.getSize();
        // A second library hashes the same bytes, so the expected value does not depend on one
        // implementation.
        EXPECT_EQ (expected, juce::SHA256 (message.getData(), message.getSize()).toHexString());
        EXPECT_EQ (engine::chunkMessageBytes (*take), message.getSize());

        // Head and payload joined by hand must equal the encoded message byte for byte. If the two
        // encoders drift apart, hashing by parts no longer describes what is sent.
        auto joined = engine::encodeChunkMessageHead (*take);
        if (! take->silenceMarker)
            joined.append (take->payload.getData(), take->payload.getSize());
        EXPECT_TRUE (joined == message) << message.getSize();
    }
}

TEST (CloudSelectionIntents, AttemptsOnlyMoveForwardAndNeedADurableTake)
{
    TempDir folder ("tavorine-journal");
    CloudSelectionIntents journal (folder.path());
    const auto config = journalConfig();

    // A take whose cache file is missing is not admitted.
    auto volatileChunk = opusChunk (9600, 99);
    const auto refused =
        journal.admitImpl (config, { { placementEntry (config, volatileChunk), volatileChunk } }, nullptr);
    EXPECT_EQ (refused.error, "selection_source_not_durable");
    EXPECT_FALSE (folder.path().getChildFile (CloudSelectionIntents::fileName).exists());

    const auto candidate = durableCandidate (folder.path(), 3);
    // The attempt id is derived from the row's identity and the generation, so the row has to be
    // worked out before it is admitted.
    const auto planned = CloudSelectionIntents::fromCandidate (config, candidate);
    engine::CloudUploadAttemptProtocol::Progress progress;
    const auto generation = juce::String::repeatedString ("b", 64);
    progress.attemptId = engine::makeAttemptId (planned, generation);
    progress.generation = generation;
    // The plan has one entry for the one candidate that is admitted with it.
    const std::vector<engine::CloudUploadAttemptProtocol::Progress> plan { progress };
    auto admission = journal.admitImpl (config, { candidate }, &plan);
    ASSERT_TRUE (admission.error.isEmpty()) << admission.error;
    // A journal whose row carries an attempt is written as schema 2, whereas the rows without one
    // in the first test were written as schema 1.
    EXPECT_TRUE (fileText (folder.path()).contains ("\"schemaVersion\": 2") ||
                 fileText (folder.path()).contains ("\"schemaVersion\":2"));

    auto row = admission.added.front();
    // Builds a server receipt that agrees with the admitted row in each field, so state and expiry
    // are the only things a call varies. Id, digest and size are read from the row at the time of
    // the call.
    const auto receipt = [&] (const juce::String& state, std::int64_t expires)
    {
        return "{\"uploadAttemptVersion\":1,\"projectId\":\"prj-journal\",\"attemptId\":\"" + progress.attemptId +
               "\",\"accountId\":1001,\"placementId\":\"" + row.id + "\",\"generation\":\"" + generation +
               "\",\"wireSha256\":\"" + row.sha + "\",\"epochId\":\"" + epoch +
               "\",\"expectedRevision\":0,\"sizeBytes\":" + juce::String (row.bytes) + ",\"state\":\"" + state +
               "\",\"expiresMs\":" + juce::String (expires) + "}";
    };
    // Turns down any URL it is asked about. The receipts here contain none, so it does not stand
    // in the way of a success.
    const auto noUrl = [] (const juce::String&) { return false; };
    juce::String error;
    // The stage may skip ahead: the row goes straight from a fresh attempt to sealed without a
    // reserved receipt in between.
    ASSERT_TRUE (journal.acknowledgeAttempt (config, row, receipt ("sealed", 9000), noUrl, error)) << error;
    const auto sealed = fileText (folder.path());
    // The test brings its own copy of the row level with what the file now holds, because the
    // following calls present it as the caller's view of the attempt. The stale copy below shows
    // what happens when that view lags behind.
    row.attempt->stage = engine::CloudUploadAttemptProtocol::stageSealed;
    row.attempt->expiresMs = 9000;
    // Not behind the stored stage, and the expiry once known never changes.
    EXPECT_FALSE (journal.acknowledgeAttempt (config, row, receipt ("reserved", 9000), noUrl, error));
    EXPECT_EQ (error, "upload_attempt_receipt_mismatch");
    // The same receipt a second time is a success that changes nothing, so a repeated answer is
    // harmless.
    ASSERT_TRUE (journal.acknowledgeAttempt (config, row, receipt ("sealed", 9000), noUrl, error)) << error;
    EXPECT_EQ (fileText (folder.path()), sealed);
    // The stage would move forward here, but the expiry differs from the stored one, 9001 against
    // 9000, and that alone is enough to refuse the receipt.
    EXPECT_FALSE (journal.acknowledgeAttempt (config, row, receipt ("committed", 9001), noUrl, error));
    EXPECT_EQ (error, "upload_attempt_receipt_mismatch");
    // This copy claims no stage and no expiry while the file holds sealed and 9000. The refusal
    // names a conflict with the caller's row, distinct from the mismatch reported for a receipt
    // that does not fit.
    auto stale = row;
    stale.attempt->expiresMs = 0;
    stale.attempt->stage = engine::CloudUploadAttemptProtocol::stageNone;
    EXPECT_FALSE (journal.acknowledgeAttempt (config, stale, receipt ("committed", 9002), noUrl, error));
    EXPECT_EQ (error, "selection_intent_conflict");
    EXPECT_EQ (fileText (folder.path()), sealed);

    // Invalidating twice works like finishing twice: the second call succeeds and the text stays
    // the same.
    ASSERT_TRUE (journal.invalidateAttempt (row, error)) << error;
    const auto invalidated = fileText (folder.path());
    ASSERT_TRUE (journal.invalidateAttempt (row, error)) << error;
    EXPECT_EQ (fileText (folder.path()), invalidated);
    std::vector<Row> rows;
    ASSERT_TRUE (journal.load (config, rows, error));
    ASSERT_EQ (rows.size(), 1u);
    // The invalidated attempt stays in the journal and is still loaded, marked by its stage.
    EXPECT_EQ (rows[0].attempt->stage, engine::CloudUploadAttemptProtocol::stageInvalidated);
}

TEST (CloudSelectionIntents, AFileItCannotTrustIsRefusedAndNeverRewritten)
{
    struct Case
    {
        const char* name;
        juce::String text;
    };
    // The members that the bad cases vary. They are acceptable as they stand, so a case built on
    // them fails for its own change alone.
    const auto valid = "\"bytes\":41,\"revision\":0,\"state\":0";
    // Builds a schema 2 journal with `count` rows, each with an attempt of its own, to reach both
    // sides of the limit.
    const auto liveAttempts = [valid] (int count)
    {
        juce::String text = "{\"schemaVersion\":2,\"rows\":[";
        for (int i = 0; i < count; ++i)
        {
            // Row 10 gets 63 zeros followed by "a". The ids are unique and already ascending, and
            // the attempt id swaps the first digit for an "e", which keeps it 64 digits long and
            // unique too.
            const auto id = juce::String::toHexString (i).paddedLeft ('0', 64);
            text << (i > 0 ? "," : "") << "{\"scope\":\"" << juce::String::repeatedString ("a", 64) << "\",\"id\":\""
                 << id << "\",\"sha\":\"" << juce::String::repeatedString ("a", 64)
                 << "\",\"stream\":0,\"type\":0,\"start\":0,\"end\":960,\"hash\":\"00000000000000aa\"," << valid
                 << ",\"attempt\":{\"id\":\""
                 << "e" + id.substring (1) << "\",\"generation\":\"" << juce::String::repeatedString ("d", 64)
                 << "\",\"expiresMs\":0,\"stage\":0}}";
        }
        return text + "]}";
    };
    // Most texts start from a valid journal and depart from it in one respect. Dropping 9
    // characters from the end, for instance, cuts the text inside the last key and leaves it
    // ending in "st. The count of 65 is one more than the limit that is accepted below.
    const std::vector<Case> cases {
        { "truncated", journalWith ("1", valid).dropLastCharacters (9) },
        { "malformed JSON", "{\"schemaVersion\":1,\"rows\":[}" },
        { "duplicate key", journalWith ("1", juce::String (valid) + ",\"state\":0") },
        { "v1 with an attempt",
          journalWith ("1", juce::String (valid) + ",\"attempt\":{\"id\":\"" + juce::String::repeatedString ("c", 64) +
                                "\",\"generation\":\"" + juce::String::repeatedString ("d", 64) +
                                "\",\"expiresMs\":0,\"stage\":0}") },
        { "state 4", journalWith ("1", "\"bytes\":41,\"revision\":0,\"state\":4") },
        { "type 2", journalWith ("1", valid).replace ("\"type\":0", "\"type\":2") },
        { "35 bytes", journalWith ("1", "\"bytes\":35,\"revision\":0,\"state\":0") },
        { "upper-case hash", journalWith ("1", valid).replace ("00000000000000aa", "00000000000000AA") },
        { "schema as a float", journalWith ("1.0", valid) },
        { "65 live attempts", liveAttempts (65) },
        { "10 MB of nesting", juce::String::repeatedString ("[", 10 * 1024 * 1024) },
    };
    const auto config = journalConfig();
    for (const auto& c : cases)
    {
        TempDir folder ("tavorine-journal");
        const auto file = folder.path().getChildFile (CloudSelectionIntents::fileName);
        // A null line ending makes JUCE write the text exactly as given.
        ASSERT_TRUE (file.replaceWithText (c.text, false, false, nullptr));
        // The size is compared again after the refused load and admission. This spares reading
        // back the largest case, which is 10485760 bytes long.
        const auto before = file.getSize();
        CloudSelectionIntents journal (folder.path());
        std::vector<Row> rows;
        juce::String error;
        const bool loaded = journal.load (config, rows, error);
        EXPECT_FALSE (loaded) << c.name;
        EXPECT_EQ (error, "selection_journal_unreadable") << c.name;
        // The take is properly written to the cache, so the unreadable journal is the one reason
        // left for refusing it.
        const auto admission = journal.admitImpl (config, { durableCandidate (folder.path(), 1) }, nullptr);
        EXPECT_EQ (admission.error, "selection_journal_unreadable") << c.name;
        EXPECT_EQ (file.getSize(), before) << c.name;
    }

    {
        // 64 live attempts are the most a journal holds.
        TempDir folder ("tavorine-journal");
        ASSERT_TRUE (folder.path().getChildFile (CloudSelectionIntents::fileName).replaceWithText (liveAttempts (64)));
        CloudSelectionIntents journal (folder.path());
        // Starts as false, so the true expected below must have been set by the call.
        bool any = false;
        juce::String error;
        EXPECT_TRUE (journal.containsAttempts (any, error)) << error;
        EXPECT_TRUE (any);
    }
    {
        // A NUL byte after a valid document.
        TempDir folder ("tavorine-journal");
        // sizeof counts the written \0 and also the terminator the compiler adds, so 29 characters
        // of JSON are followed by two NUL bytes. The bytes are written as raw data because a
        // string would end at the first NUL.
        const char bytes[] = "{\"schemaVersion\":1,\"rows\":[]}\0";
        ASSERT_TRUE (
            folder.path().getChildFile (CloudSelectionIntents::fileName).replaceWithData (bytes, sizeof (bytes)));
        CloudSelectionIntents journal (folder.path());
        std::vector<Row> rows;
        juce::String error;
        EXPECT_FALSE (journal.load (config, rows, error));
        EXPECT_EQ (error, "selection_journal_unreadable");
    }

    // Links are never followed: not the file, and not the folder.
    TempDir real ("tavorine-journal");
    // The target is a valid empty journal, so its content gives no reason for a refusal.
    ASSERT_TRUE (real.path().getChildFile ("target.json").replaceWithText ("{\"schemaVersion\":1,\"rows\":[]}"));
    ASSERT_EQ (::symlink (real.path().getChildFile ("target.json").getFullPathName().toRawUTF8(),
                          real.path().getChildFile (CloudSelectionIntents::fileName).getFullPathName().toRawUTF8()),
               0);
    TempDir parent ("tavorine-journal");
    const auto linkedFolder = parent.path().getChildFile ("linked");
    ASSERT_EQ (::symlink (real.path().getFullPathName().toRawUTF8(), linkedFolder.getFullPathName().toRawUTF8()), 0);
    for (const auto& folder : { real.path(), linkedFolder })
    {
        CloudSelectionIntents journal (folder);
        std::vector<Row> rows;
        juce::String error;
        EXPECT_FALSE (journal.load (config, rows, error)) << folder.getFullPathName();
        EXPECT_EQ (error, "selection_journal_unreadable");
    }
}

/** One writer process: admits its own rows one at a time, retrying while the journal is busy. */
TEST (CloudSelectionIntents, DISABLED_WriterProcess)
{
    // The DISABLED_ prefix keeps this test out of a normal run; the parent test starts it with the
    // flag and filter that select it. The value has the form "/some/folder|1", where the part
    // before the first bar is the folder and the part after it is the stream.
    const auto spec = juce::SystemStats::getEnvironmentVariable (writerVariable, {});
    const juce::File folder (spec.upToFirstOccurrenceOf ("|", false, false));
    const auto stream = (std::uint16_t) spec.fromFirstOccurrenceOf ("|", false, false).getIntValue();
    CloudSelectionIntents journal (folder);
    for (int i = 0; i < rowsPerWriter; ++i)
    {
        const auto candidate = durableCandidate (folder, i, stream);
        // The error starts out as "busy" so that the loop is entered. A success or any other error
        // ends it at once, while a journal that stays busy for 200 tries leaves the busy error for
        // the check below.
        juce::String error = "selection_journal_busy";
        for (int attempt = 0; attempt < 200 && error == "selection_journal_busy"; ++attempt)
            error = journal.admitImpl (journalConfig(), { candidate }, nullptr).error;
        // A failed assertion makes the child exit with a non-zero code, which the parent checks.
        ASSERT_TRUE (error.isEmpty()) << error;
    }
}

TEST (CloudSelectionIntents, ProcessesAndInstancesJournallingAtOnceLoseNoIntent)
{
    TempDir folder ("tavorine-journal");
    // On Linux this link points at the running executable, so the children run the very same test
    // binary.
    const auto self = juce::File ("/proc/self/exe").getLinkedTarget();
    std::vector<std::unique_ptr<LabProcess>> writers;
    for (int stream = 1; stream <= 2; ++stream)
    {
        juce::StringPairArray environment;
        // The two processes use streams 1 and 2 and the two threads 3 and 4, so no row is admitted
        // by more than one writer.
        environment.set (writerVariable, folder.path().getFullPathName() + "|" + juce::String (stream));
        writers.push_back (std::make_unique<LabProcess> (
            juce::StringArray { self.getFullPathName(), "--gtest_also_run_disabled_tests",
                                "--gtest_filter=CloudSelectionIntents.DISABLED_WriterProcess" },
            environment));
        ASSERT_TRUE (writers.back()->started());
    }

    // Two instances of this process on the same folder, each its own journal object, beside the two processes.
    std::vector<std::thread> instances;
    for (std::uint16_t stream : { (std::uint16_t) 3, (std::uint16_t) 4 })
        instances.emplace_back (
            [&folder, stream]
            {
                // Each thread has its own journal object, so nothing held in one object can keep
                // the threads in order. What they share is the folder.
                CloudSelectionIntents journal (folder.path());
                for (int i = 0; i < rowsPerWriter; ++i)
                {
                    const auto candidate = durableCandidate (folder.path(), i, stream);
                    juce::String error = "selection_journal_busy";
                    for (int attempt = 0; attempt < 200 && error == "selection_journal_busy"; ++attempt)
                        error = journal.admitImpl (journalConfig(), { candidate }, nullptr).error;
                    EXPECT_TRUE (error.isEmpty()) << error;
                }
            });
    // The threads are joined before the first assertion that could leave the test early, because
    // destroying a std::thread that is still joinable ends the program.
    for (auto& instance : instances)
        instance.join();
    for (auto& writer : writers)
    {
        // Each child has up to 120000 ms, two minutes, to finish.
        EXPECT_EQ (writer->waitForExit (120000), 0);
        // The child's remaining output is collected before its lines are searched, so that its own
        // failure messages show up in this test's report.
        writer->collect (100);
        for (const auto& line : writer->seenLines())
            if (line.contains ("Failure"))
                ADD_FAILURE() << line;
    }

    CloudSelectionIntents journal (folder.path());
    std::vector<Row> rows;
    juce::String error;
    ASSERT_TRUE (journal.load (journalConfig(), rows, error)) << error;
    // An update lost between two writers would leave fewer than 96 rows, even if each admission
    // had reported success.
    EXPECT_EQ (rows.size(), (std::size_t) (4 * rowsPerWriter));
}
} // namespace
} // namespace kestrove::rewrite::testing
