/*
 * Drives the attachment relay between a Hub and two track instances in one simulated process, with
 * real files in a temporary folder and a clock the tests set. A shared file is cut into parts by a
 * queued job, recorded in the sharer's ledger, delivered to the Hub a batch per pass, and mirrored
 * from the Hub's list by other instances, which rebuild it through the Hub. Jobs wait in fileJobs
 * until drain(), and servicePass() does one relay step, so the order of these calls is the
 * scenario itself. The Hub is whichever instance process.hub points at; tests move or clear that
 * pointer to change roles or cut the connection.
 */
#include "chat/AttachmentTexts.h"
#include "chat/ChatTestSupport.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace ft = engine::filetransfer;
namespace text = attachmenttext;

namespace
{

constexpr std::uint8_t fileType = engine::streamTypeByte (engine::StreamType::file);

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on every platform. Each
// byte is the low eight bits of one draw.
juce::MemoryBlock seededBytes (std::size_t count, unsigned seed)
{
    std::mt19937 random (seed);
    juce::MemoryBlock block (count);
    auto* bytes = static_cast<std::uint8_t*> (block.getData());

    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t> (random());

    return block;
}

// Files of equal size written with the default seed have identical content, and the relay treats
// equal content as the same file. Tests that need two distinct files vary the size or pass a seed.
juce::File writeFile (const juce::File& file, std::size_t bytes, unsigned seed = 25)
{
    file.getParentDirectory().createDirectory();

    // replaceWithData deletes the file for no bytes.
    if (bytes == 0)
    {
        file.deleteFile();
        file.create();
    }
    else
        file.replaceWithData (seededBytes (bytes, seed).getData(), bytes);

    return file;
}

// Sets the length without writing data, so a file at the 268435456-byte cap costs little time.
// create() leaves an existing file in place, so this can also grow one, as the cutting test does.
juce::File sparseFile (const juce::File& file, std::int64_t bytes)
{
    file.create();
    std::filesystem::resize_file (file.getFullPathName().toStdString(), static_cast<std::uintmax_t> (bytes));
    return file;
}

/** Shares the file from the instance and runs the cutting job; the new entry's id. */
int share (Instance& instance, const juce::File& file)
{
    juce::String error;
    EXPECT_TRUE (instance.files->sendFileAttachment (file, error)) << error;
    // The job has to run before the ledger is read, since the entry is recorded by the job and not
    // by the call that queues it. Taking back() relies on the newest entry being last; 0 means
    // nothing was recorded.
    instance.drain();
    const auto own = instance.ledger.ownEntries();
    return own.empty() ? 0 : own.back().id;
}

const AttachmentRelayService::FileAttachmentInfo*
rowOf (const std::vector<AttachmentRelayService::FileAttachmentInfo>& rows, int id)
{
    for (const auto& row : rows)
        if (row.id == id)
            return &row;

    return nullptr;
}

// In the tests below, 1 is a delivery under way, 2 a file the Hub holds in full and 3 one that was
// refused or has waited too long for a Hub. -1 is added here for an id with no row, so a vanished
// entry fails the comparison instead of dereferencing null.
int relayStateOf (Instance& instance, int id)
{
    const auto rows = instance.files->getFileAttachments();
    const auto* row = rowOf (rows, id);
    return row == nullptr ? -1 : row->relayState;
}

// Tops the ledger up to its limit whatever it already holds. The ids run from 1000 to at most
// 1255, clear of the low ids the tests hand out.
void fillLedger (engine::FileAttachmentLedger& ledger)
{
    const auto missing = engine::FileAttachmentLedger::maxEntries - ledger.entryCount();
    // add() is called with the ledger's mutex held by the caller, here and wherever these tests
    // add an entry themselves.
    const std::lock_guard<std::mutex> lock (ledger.getMutex());

    for (std::uint16_t id = 1000; id < 1000 + missing; ++id)
    {
        ft::Manifest manifest;
        manifest.streamId = id;
        manifest.size = 1;
        manifest.parts = 1;
        manifest.name = "filler";
        ledger.add (0, manifest, {}, false, false, 0);
    }
}

// Members are destroyed in reverse order: first the instances, then the process they refer to, and
// last the temporary folder that holds their projects.
struct AttachmentRelay : ::testing::Test
{
    TempDir dir;
    Process process;
    Instance hub { process, 1, "Hub", dir / "hub-project" };
    Instance track { process, 2, "Track", dir / "track-project" };
    Instance other { process, 3, "Other", dir / "other-project" };

    void SetUp() override { process.hub = &hub; }
};

} // namespace

// Each case gets its own process and instance, so job counts and ledgers start afresh. The first
// case is wrong in two ways, no Hub and no file, and its error shows which check wins. The cap
// itself is accepted and one byte more is refused. The job is counted but not run, so the largest
// file is not cut.
TEST_F (AttachmentRelay, SharingChecksComeInOrder)
{
    const auto small = writeFile (dir / "small.wav", 10);
    const auto empty = writeFile (dir / "empty.wav", 0);
    const auto tooLarge = sparseFile (dir / "too large.bin", ft::maxFileBytes + 1);
    const auto largest = sparseFile (dir / "largest.bin", ft::maxFileBytes);

    const struct
    {
        const char* what;
        bool hubLinked;
        juce::File file;
        bool fullLedger;
        const char* error;
    } cases[] = {
        { "no Hub comes first", false, dir / "missing.wav", false, text::noHub },
        { "missing", true, dir / "missing.wav", false, text::fileNotFound },
        { "empty", true, empty, false, text::fileEmpty },
        { "268435457 bytes", true, tooLarge, false, text::fileTooLarge },
        { "ledger of 256 entries", true, small, true, text::ledgerFull },
        { "268435456 bytes", true, largest, false, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Process lonely;
        Instance instance (lonely, 9, "Solo", dir / "solo");
        lonely.hub = c.hubLinked ? &instance : nullptr;

        if (c.fullLedger)
            fillLedger (instance.ledger);

        juce::String error = "untouched";
        EXPECT_EQ (instance.files->sendFileAttachment (c.file, error), c.error == nullptr);
        EXPECT_EQ (error, c.error == nullptr ? juce::String ("untouched") : juce::String (c.error));
        EXPECT_EQ (instance.fileJobs.size(), c.error == nullptr ? 1u : 0u);
    }
}

TEST_F (AttachmentRelay, StreamIdsFollowTheLargestInUse)
{
    // Ids 3 and 4 are left free: the next id is the largest in the store plus one, 5 + 1 = 6, and
    // the gap is not filled.
    for (const std::uint16_t stream : { 1, 2, 5 })
    {
        auto part = engine::Chunk();
        part.key = ft::filePartKey (0, stream, 0);
        part.payload = seededBytes (10, stream);
        part.contentHash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize());
        hub.ownStore.put (std::move (part), false);
    }

    EXPECT_EQ (hub.files->nextFileStreamId(), 6);
    // Nothing was stored under 6, yet the next call moves on, so an id counts as taken once it is
    // handed out. Two files queued before either is cut thus get different ids.
    EXPECT_EQ (hub.files->nextFileStreamId(), 7);

    // 65535 is the top of the 16-bit range, and one more would wrap to 0. The answer 0 says that
    // no id is left, and cutFileIntoStore() refuses stream 0.
    auto last = engine::Chunk();
    last.key = ft::filePartKey (0, 65535, 0);
    last.payload = seededBytes (10, 3);
    last.contentHash = engine::fnv1a64 (last.payload.getData(), last.payload.getSize());
    hub.ownStore.put (std::move (last), false);
    EXPECT_EQ (hub.files->nextFileStreamId(), 0) << "ids never wrap onto a live stream";
}

// A short extension is kept with its case, as the 8 characters of .12345678 are; the 12 of
// .superlongext and the hyphenated .backup-copy give way to .bin, as does a name without a dot.
// Just the last extension counts, so archive.tar.gz ends in .gz.
TEST_F (AttachmentRelay, StagedNamesAndFolders)
{
    const struct
    {
        const char* name;
        const char* extension;
    } cases[] = { { "take 3.WAV", ".WAV" },       { "notes", ".bin" },         { "archive.backup-copy", ".bin" },
                  { "mix.superlongext", ".bin" }, { "archive.tar.gz", ".gz" }, { "a.12345678", ".12345678" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        engine::FileAttachmentLedger::Entry entry;
        entry.manifest.hash = 0xfedcba9876543210ULL;
        entry.manifest.size = 1234;
        entry.manifest.name = c.name;
        const auto staged = AttachmentRelayService::stagedFileName (entry);
        EXPECT_TRUE (staged.endsWith (c.extension));
        // 43 characters of this 64-letter alphabet are what 32 bytes take in unpadded base64url:
        // 256 bits at 6 bits each, rounded up. None of them is a path separator.
        EXPECT_EQ (staged.upToFirstOccurrenceOf (".", false, false).length(), 43);
        EXPECT_TRUE (staged.upToFirstOccurrenceOf (".", false, false)
                         .containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));

        entry.manifest.streamId = 99;
        entry.slot = 4;
        EXPECT_EQ (AttachmentRelayService::stagedFileName (entry), staged) << "the identity alone names it";
        entry.manifest.size = 1235;
        EXPECT_NE (AttachmentRelayService::stagedFileName (entry), staged);
    }

    // The folder is named by slot and stream, with a hub prefix for files listed through the Hub.
    // Without the prefix, a peer's file and a Hub file with the same two numbers would share a
    // folder.
    EXPECT_EQ (hub.files->attachmentDir (0, 7, false), dir / "hub-project/files/0_7");
    EXPECT_EQ (hub.files->attachmentDir (2, 12, true), dir / "hub-project/files/hub2_12");
}

// Follows one file through its whole life on the Hub. The 77 bytes beyond two full parts need a
// third, short part, so the count of 3 checks that the division rounds up.
TEST_F (AttachmentRelay, ASharedFileIsCutAnnouncedStagedAndSaved)
{
    const auto source = writeFile (dir / "take 3.WAV", 2 * ft::partBytes + 77);
    const auto id = share (hub, source);
    ASSERT_NE (id, 0);

    ASSERT_EQ (hub.sendResults, (std::vector<std::pair<bool, juce::String>> { { true, {} } }));
    ASSERT_EQ (hub.announced.size(), 1u);
    juce::MemoryBlock bytes;
    source.loadFileAsData (bytes);
    EXPECT_EQ (hub.announced[0].hash, engine::fnv1a64 (bytes.getData(), bytes.getSize()));
    EXPECT_EQ (hub.announced[0].parts, 3);
    EXPECT_EQ (hub.announced[0].name, "take 3.WAV");
    EXPECT_GT (hub.wakes, 0);

    hub.files->stageFileAttachment (id);
    hub.files->stageFileAttachment (id);
    EXPECT_EQ (hub.fileJobs.size(), 1u) << "a second staging while the first is queued does nothing";
    hub.drain();
    ASSERT_EQ (hub.stageResults.size(), 1u);
    EXPECT_TRUE (std::get<1> (hub.stageResults[0]));

    const auto rows = hub.files->getFileAttachments();
    const auto staged = juce::File (rowOf (rows, id)->stagedPath);
    EXPECT_EQ (staged.getParentDirectory(), hub.files->attachmentDir (0, hub.announced[0].streamId, false));
    EXPECT_TRUE (staged.hasIdenticalContentTo (source));
    EXPECT_TRUE (rowOf (rows, id)->complete);

    hub.files->stageFileAttachment (id);
    EXPECT_TRUE (hub.fileJobs.empty()) << "an existing staged copy is not made again";

    const auto saved = dir / "out/copy.wav";
    // An empty optional means that the save was accepted and its outcome will arrive in
    // saveResults; a notice is an immediate refusal. The second call comes while the first job is
    // still queued and is turned away, which is why one result is counted afterwards.
    EXPECT_FALSE (hub.files->saveFileAttachmentAs (id, saved).has_value());
    const auto busy = hub.files->saveFileAttachmentAs (id, saved);
    ASSERT_TRUE (busy.has_value());
    EXPECT_EQ (busy->title, text::stillWorking);
    hub.drain();
    EXPECT_TRUE (saved.hasIdenticalContentTo (source));
    EXPECT_EQ (hub.saveResults.size(), 1u);

    hub.files->discardFileAttachment (id);
    const auto gone = hub.files->saveFileAttachmentAs (id, saved);
    ASSERT_TRUE (gone.has_value());
    EXPECT_EQ (gone->kind, AttachmentRelayService::noticeError);
    EXPECT_EQ (gone->title, text::nothingSaved);
}

TEST_F (AttachmentRelay, ALedgerThatFillsWhileTheFileIsCutAnnouncesNothing)
{
    const auto source = writeFile (dir / "late.wav", ft::partBytes + 5);
    juce::String error;
    ASSERT_TRUE (hub.files->sendFileAttachment (source, error));
    // The call above found room in the ledger, but the job runs later and meets a full one. It
    // must therefore know that the entry was recorded before it announces anything, and remove its
    // stored parts when it was not.
    fillLedger (hub.ledger);
    hub.drain();

    EXPECT_EQ (hub.sendResults, (std::vector<std::pair<bool, juce::String>> { { false, text::ledgerFull } }));
    EXPECT_TRUE (hub.announced.empty()) << "peers would fetch a file whose parts the prune takes";
    EXPECT_TRUE (hub.ownStore.fileStreamIds().empty()) << "the parts of the unrecorded file are erased at once";
    EXPECT_EQ (hub.ledger.entryCount(), engine::FileAttachmentLedger::maxEntries);
}

// Calls the cutting step directly, since the checks made when a file is offered say nothing about
// its state when the job runs. Each case changes the file in between.
TEST_F (AttachmentRelay, CuttingJobRechecksTheFile)
{
    const auto source = writeFile (dir / "grows.bin", 10);
    const struct
    {
        const char* what;
        std::uint16_t streamId;
        std::function<void()> meanwhile;
        const char* error;
    } cases[] = {
        { "stream 0", 0, [] {}, text::streamIdZero },
        { "deleted", 3, [&] { source.deleteFile(); }, text::fileNotFound },
        { "emptied", 3, [&] { writeFile (source, 0); }, text::fileEmpty },
        { "grew past the cap", 3, [&] { sparseFile (source, ft::maxFileBytes + 1); }, text::grewPastCap },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        writeFile (source, 10);
        c.meanwhile();
        engine::ChunkStore store;
        const auto outcome = AttachmentRelayService::cutFileIntoStore (store, source, c.streamId);
        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.error, c.error);
    }
}

// The Hub takes 16 parts per pass: 18 passes bring 288, and the 19th brings the remaining 12 and
// turns the state from 1 to 2. Each batch of 16 wakes the link thread once; the final 12 do not.
TEST_F (AttachmentRelay, ATrackDeliversA300PartFileIn19Passes)
{
    const auto source = writeFile (dir / "long.wav", 300 * ft::partBytes);
    const auto id = share (track, source);
    ASSERT_NE (id, 0);

    for (int pass = 1; pass <= 19; ++pass)
    {
        const auto wakesBefore = track.wakes;
        track.files->servicePass();
        const auto rows = track.files->getFileAttachments();
        ASSERT_EQ (rowOf (rows, id)->hubParts, std::min (16 * pass, 300)) << pass;
        EXPECT_EQ (rowOf (rows, id)->relayState, pass < 19 ? 1 : 2) << pass;
        EXPECT_EQ (track.wakes - wakesBefore, pass < 19 ? 1 : 0) << "a full batch wakes the link thread";
    }

    // The Hub holds the file for the track and lists it; a third instance mirrors it and rebuilds it through the
    // Hub, batch by batch.
    const auto held = hub.ledger.snapshot().first;
    ASSERT_EQ (held.size(), 1u);
    EXPECT_EQ (held[0].originHandle, track.handle);
    EXPECT_EQ (hub.announced.size(), 1u);

    other.files->servicePass();
    const auto mirrored = other.ledger.snapshot().first;
    ASSERT_EQ (mirrored.size(), 1u);
    EXPECT_TRUE (mirrored[0].viaHub);
    EXPECT_EQ (mirrored[0].sender, "Track");

    const auto rebuilt = dir / "rebuilt.wav";
    EXPECT_EQ (other.files->reassembleAttachment (mirrored[0], rebuilt), ft::rebuildWritten);
    EXPECT_TRUE (rebuilt.hasIdenticalContentTo (source));

    track.files->servicePass();
    EXPECT_TRUE (track.ledger.snapshot().first.size() == 1u) << "the track's own file is not mirrored back";
}

// The manifest promises 30 parts and the Hub's store has 0 to 19, so the rebuild must stop at part
// 20. The hash of 1 need not match anything, because the missing part ends the work first.
TEST_F (AttachmentRelay, ViaHubRebuildReadsEightPartsPerVisit)
{
    ft::Manifest manifest;
    manifest.streamId = 12;
    manifest.size = 30 * ft::partBytes;
    manifest.parts = 30;
    manifest.hash = 1;
    manifest.name = "gaps.bin";

    for (int i = 0; i < 20; ++i)
    {
        engine::Chunk part;
        part.key = ft::filePartKey (0, 12, i);
        part.payload = seededBytes (ft::partBytes, static_cast<unsigned> (i));
        part.contentHash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize());
        hub.ownStore.put (std::move (part), false);
    }

    {
        const std::lock_guard<std::mutex> lock (hub.ledger.getMutex());
        hub.ledger.add (0, manifest, {}, true, false, 0);
    }

    track.files->servicePass();
    const auto mirrored = track.ledger.snapshot().first;
    ASSERT_EQ (mirrored.size(), 1u);

    // The mirroring pass also visited the Hub, so the count restarts here. A visit reads at most 8
    // parts and stops at a gap: the third gets 16..19, and a fourth asks for part 20 before the
    // rebuild gives up.
    process.hubVisits = 0;
    const auto target = dir / "gaps.bin";
    EXPECT_EQ (track.files->reassembleAttachment (mirrored[0], target), ft::rebuildPartMissing);
    EXPECT_EQ (process.hubVisits, 4) << "0..7, 8..15, 16..19, then once more for part 20";
    EXPECT_FALSE (target.exists());
    EXPECT_FALSE ((dir / "gaps.bin.kspart").exists());

    const auto rows = track.files->getFileAttachments();
    EXPECT_EQ (rows[0].partsHere, 20);
    EXPECT_FALSE (rows[0].complete);
    EXPECT_EQ (rows[0].senderKey, AttachmentRelayService::hubSlotSenderKeyBase);

    // The parts of a mirrored file are counted in the Hub's store at the time of the call, so
    // unlinking the Hub drops the number from 20 to 0 with no pass in between.
    process.hub = nullptr;
    EXPECT_EQ (track.files->getFileAttachments()[0].partsHere, 0) << "no Hub, no parts to count";
}

TEST_F (AttachmentRelay, RefusedFilesWaitLongerEachTime)
{
    const auto source = writeFile (dir / "withdrawn.wav", 100);
    const auto id = share (track, source);
    // With the track's own manifest recorded as withdrawn, the Hub refuses the file when it is
    // offered. Each refusal doubles the passes sat out, up to 32: tried in pass 1, the file skips
    // 2 and 3, is tried in 4, then skips 5 to 8 and is tried in 9.
    engine::FileAttachmentLedger::Entry withdrawn;
    withdrawn.manifest = track.ledger.findById (id)->manifest;
    hub.ledger.recordWithdrawn (withdrawn);

    std::vector<int> tries;

    for (int pass = 1; pass <= 101; ++pass)
    {
        const auto before = hub.endpoint.acceptCalls;
        track.files->servicePass();

        if (hub.endpoint.acceptCalls != before)
            tries.push_back (pass);
    }

    EXPECT_EQ (tries, (std::vector<int> { 1, 4, 9, 18, 35, 68, 101 })) << "sits out 2, 4, 8, 16, 32, 32 passes";
    EXPECT_EQ (relayStateOf (track, id), 3);

    // Two sides hold the file back: the Hub's withdrawn record and the track's wait. Restoring
    // clears the first and retrying the second; without the retry, the track would sit out more
    // passes after pass 101.
    EXPECT_EQ (hub.files->restoreDiscardedAttachments()->body, "1 file will reappear as the hub is polled again.");
    track.files->retryFileAttachment (id);
    track.drain();
    track.files->servicePass();
    EXPECT_EQ (relayStateOf (track, id), 2) << "retry starts the delivery over";
}

TEST_F (AttachmentRelay, AnUnreachableHubStallsFilesAfter30Seconds)
{
    const auto id = share (track, writeFile (dir / "a.wav", 100));
    // The file has to be shared while a Hub is linked, because sending without one is refused
    // outright.
    process.hub = nullptr;
    const auto start = process.clockMs;

    // The clock still stands at start when this pass misses the Hub. The limit is inclusive: 29999
    // ms later the file is not yet stalled, and at 30000 ms it reads as state 3.
    track.files->servicePass();
    process.clockMs = start + 29999;
    track.files->servicePass();
    EXPECT_NE (relayStateOf (track, id), 3);

    process.clockMs = start + 30000;
    track.files->servicePass();
    EXPECT_EQ (relayStateOf (track, id), 3);
}

TEST_F (AttachmentRelay, RoleChangesClearCopiesWithANotice)
{
    share (track, writeFile (dir / "t.wav", 100));
    share (other, writeFile (dir / "o.wav", 200, 7));
    // Both tracks deliver first, so that the track's second pass finds the other's file in the
    // Hub's list and mirrors it.
    track.files->servicePass();
    other.files->servicePass();
    hub.files->servicePass();
    track.files->servicePass();
    track.drain();

    ASSERT_EQ (track.ledger.snapshot().first.size(), 2u) << "its own file and the other's through the Hub";
    ASSERT_EQ (hub.ledger.snapshot().first.size(), 2u);

    // The former Hub runs its pass first. It drops the two files it held and mirrors one from the
    // new Hub, so its ledger goes from 2 to 1; the track then drops its one mirror, as it is now
    // the Hub itself.
    process.hub = &track;
    hub.files->servicePass();
    track.files->servicePass();
    hub.drain();
    track.drain();

    EXPECT_EQ (track.notices, (std::vector<std::pair<juce::String, int>> { { "hub copies cleared", 1 } }));
    EXPECT_EQ (hub.notices, (std::vector<std::pair<juce::String, int>> { { "held copies cleared", 2 } }));
    const auto left = hub.ledger.snapshot().first;
    ASSERT_EQ (left.size(), 1u);
    EXPECT_TRUE (left[0].viaHub) << "the former Hub now mirrors the new Hub's list";
}

TEST_F (AttachmentRelay, DiscardedHubFilesStayOutUntilRestored)
{
    const auto shared = share (hub, writeFile (dir / "from hub.wav", 100));
    track.files->servicePass();
    const auto mirrored = track.ledger.snapshot().first;
    ASSERT_EQ (mirrored.size(), 1u);

    // Discarding a mirrored file has to be remembered as well as removing the row; otherwise the
    // next pass would mirror it again from the Hub's list. The second discard finds no row and
    // says so.
    const auto discarded = track.files->discardFileAttachment (mirrored[0].id);
    EXPECT_EQ (discarded.title, text::discardedTitle);
    EXPECT_EQ (discarded.body, text::discardedRestorableBody);
    EXPECT_EQ (track.files->discardFileAttachment (mirrored[0].id).title, text::alreadyGone);

    share (hub, writeFile (dir / "second.wav", 50, 4));
    track.files->servicePass();
    track.drain();
    EXPECT_EQ (track.ledger.snapshot().first.size(), 1u) << "only the new file";
    EXPECT_TRUE (track.notices.empty()) << "a discarded row does not count as gone";

    // The first call lifts the discards and returns a notice; the second has nothing left to lift
    // and returns none. The row itself comes back with the next pass, which reads the Hub's list
    // again.
    EXPECT_EQ (track.files->restoreDiscardedAttachments()->title, text::restoring);
    EXPECT_FALSE (track.files->restoreDiscardedAttachments().has_value());
    track.files->servicePass();
    EXPECT_EQ (track.ledger.snapshot().first.size(), 2u);

    // The Hub stops sharing its file: the mirror goes with a notice.
    EXPECT_EQ (hub.files->discardFileAttachment (shared).body, text::stoppedSharingFinal);
    track.files->servicePass();
    track.drain();
    EXPECT_EQ (track.notices, (std::vector<std::pair<juce::String, int>> { { "hub files gone", 1 } }));
}

TEST_F (AttachmentRelay, RetryingABrokenPeerCopy)
{
    // A peer on slot 2 offered a file whose stored copy fails its check.
    const auto bytes = seededBytes (ft::partBytes + 10, 5);
    ft::Manifest manifest;
    manifest.streamId = 4;
    manifest.size = static_cast<std::int64_t> (bytes.getSize());
    manifest.parts = 2;
    // Flipping one bit makes the whole-file hash wrong, while each part below gets a correct
    // contentHash. The failure thus surfaces when the assembled file is checked, not part by part.
    manifest.hash = engine::fnv1a64 (bytes.getData(), bytes.getSize()) ^ 1;
    manifest.name = "peer.wav";

    for (int i = 0; i < 2; ++i)
    {
        engine::Chunk part;
        part.key = ft::filePartKey (2, 4, i);
        part.payload = juce::MemoryBlock (static_cast<const char*> (bytes.getData()) + i * ft::partBytes,
                                          static_cast<std::size_t> (ft::expectedPartBytes (manifest, i)));
        part.contentHash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize());
        track.peerStores[2].put (std::move (part), false);
    }

    std::int32_t id = 0;
    {
        const std::lock_guard<std::mutex> lock (track.ledger.getMutex());
        id = track.ledger.add (2, manifest, "Pat", false, false, 0);
    }

    track.files->stageFileAttachment (id);
    track.drain();
    ASSERT_EQ (track.stageResults.size(), 1u);
    EXPECT_EQ (std::get<2> (track.stageResults[0]), text::failedVerification);
    EXPECT_TRUE (track.files->getFileAttachments()[0].failed);

    // With the sender offline, retry can do no more than check the stored parts again. Once slot 2
    // is connected it asks the sender instead, and the stored parts have to go first, which the
    // count of 0 confirms.
    EXPECT_EQ (track.files->retryFileAttachment (id).title, text::checkingAgain) << "the sender is offline";
    track.drain();

    track.peerConnected[2] = true;
    EXPECT_EQ (track.files->retryFileAttachment (id).title, text::askingAgain);
    EXPECT_EQ (track.peerStores[2].countOfStream (2, 4, fileType), 0);
}

TEST_F (AttachmentRelay, AFileTheHubPartlyHoldsResumesWithoutCopyingItAgain)
{
    const auto source = writeFile (dir / "resumed.wav", 300 * ft::partBytes);
    const auto id = share (track, source);
    const auto own = *track.ledger.findById (id);

    // From an earlier session the Hub lists the file under its stream 40 and holds parts 0..99.
    auto held = own.manifest;
    // The same hash, size and name stand under another stream: the Hub has to recognise the file
    // by its content and continue stream 40 instead of opening a second one.
    held.streamId = 40;
    {
        const std::lock_guard<std::mutex> lock (hub.ledger.getMutex());
        hub.ledger.add (0, held, "Track", false, false, track.handle);
    }

    for (int i = 0; i < 100; ++i)
    {
        engine::Chunk part;
        ASSERT_TRUE (track.ownStore.get (ft::filePartKey (0, own.manifest.streamId, i), part));
        part.key.streamId = 40;
        hub.ownStore.put (std::move (part), false);
    }

    // A pass that copies a batch visits the Hub twice; one that sits out visits it once.
    std::vector<int> batchPasses;
    int deliveredAt = 0;
    const auto wakesBefore = track.wakes;

    for (int pass = 1; pass <= 60 && deliveredAt == 0; ++pass)
    {
        process.hubVisits = 0;
        track.files->servicePass();

        if (pass > 1 && process.hubVisits == 2)
            batchPasses.push_back (pass);

        if (relayStateOf (track, id) == 2)
            deliveredAt = pass;
    }

    // Parts 0..95 gain nothing after the first batch: one stale batch without a wait, then waits of 2, 4, 8
    // and 16 passes; the batch from part 96 brings 100..111 and the rest follows a batch per pass.
    const std::vector<int> expected { 2, 3, 6, 11, 20, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49 };
    // Pass 1 copies 0..15, and passes 2, 3, 6, 11 and 20 go over 16..95. Pass 37 reads 96..111, of
    // which 12 are new, passes 38 to 48 read 112..287, and pass 49 the last 12, 288..299.
    EXPECT_EQ (batchPasses, expected);
    EXPECT_EQ (deliveredAt, 49);
    EXPECT_EQ (track.wakes - wakesBefore, 11) << "only the batches of 16 new parts (112..287) copied a full batch";
    EXPECT_EQ (hub.ownStore.countOfStream (0, 40, fileType), 300);
    EXPECT_EQ (hub.ledger.entryCount(), 1u);
}

TEST_F (AttachmentRelay, TheSameFileFromTwoTrackInstancesIsAcceptedOnce)
{
    const auto source = writeFile (dir / "same.wav", ft::partBytes + 1);
    const auto fromTrack = share (track, source);
    const auto fromOther = share (other, source);

    // The second offer finds the file already held, so it counts as delivered without a new entry
    // or announcement. One pass each is enough, as the two parts fit in a batch of 16.
    track.files->servicePass();
    other.files->servicePass();

    EXPECT_EQ (relayStateOf (track, fromTrack), 2);
    EXPECT_EQ (relayStateOf (other, fromOther), 2);
    EXPECT_EQ (hub.ledger.entryCount(), 1u);
    EXPECT_EQ (hub.announced.size(), 1u);
    EXPECT_EQ (other.ledger.entryCount(), 1u) << "its own file is not mirrored as the Hub's";
}

// A file can leave the list without the user discarding it: the Hub stops sharing it, the peer whose lane held it
// is removed, a reloaded project does not list it. Its staged copy in the project's files folder would then stay
// with no chip left to reach it; it goes with the row, unless a row still listed names the same copy.
TEST_F (AttachmentRelay, AStagedCopyGoesWithItsRowHoweverTheRowLeaves)
{
    // A row that has left yields an empty File, for which existsAsFile() is false, so the
    // assertions on a staged path also catch a missing row.
    const auto stagedPathOf = [] (Instance& instance, int id)
    {
        const auto rows = instance.files->getFileAttachments();
        const auto* row = rowOf (rows, id);
        return row == nullptr ? juce::File() : juce::File (row->stagedPath);
    };
    const auto stage = [&] (Instance& instance, int id)
    {
        instance.files->stageFileAttachment (id);
        instance.drain();
        return stagedPathOf (instance, id);
    };

    // The Hub stops sharing a file the track staged from its list.
    const auto shared = share (hub, writeFile (dir / "from hub.wav", ft::partBytes + 5));
    track.files->servicePass();
    const auto mirrored = track.ledger.snapshot().first;
    ASSERT_EQ (mirrored.size(), 1u);
    // The path is taken while the row exists, because afterwards no row names it; the checks below
    // look at the disk directly.
    const auto viaHub = stage (track, mirrored[0].id);
    ASSERT_TRUE (viaHub.existsAsFile());
    hub.files->discardFileAttachment (shared);
    track.files->servicePass();
    EXPECT_TRUE (track.ledger.snapshot().first.empty());
    EXPECT_FALSE (viaHub.exists()) << "the copy of a file the Hub no longer shares";
    EXPECT_FALSE (viaHub.getParentDirectory().exists());

    // A peer's file, staged, whose lane is then removed; another of its files is being staged at that moment.
    const auto addPeerFile = [&] (std::uint16_t streamId, unsigned seed)
    {
        // Unlike the broken copy in the retry test, the hash here matches the bytes, so staging
        // succeeds. Calling this again with the same stream and seed offers the same file anew, as
        // the reload part does.
        const auto bytes = seededBytes (ft::partBytes + 10, seed);
        ft::Manifest manifest;
        manifest.streamId = streamId;
        manifest.size = static_cast<std::int64_t> (bytes.getSize());
        manifest.parts = 2;
        manifest.hash = engine::fnv1a64 (bytes.getData(), bytes.getSize());
        manifest.name = "peer " + juce::String (streamId) + ".wav";
        for (int i = 0; i < 2; ++i)
        {
            engine::Chunk part;
            part.key = ft::filePartKey (2, streamId, i);
            part.payload = juce::MemoryBlock (static_cast<const char*> (bytes.getData()) + i * ft::partBytes,
                                              static_cast<std::size_t> (ft::expectedPartBytes (manifest, i)));
            part.contentHash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize());
            track.peerStores[2].put (std::move (part), false);
        }
        const std::lock_guard<std::mutex> lock (track.ledger.getMutex());
        return (int) track.ledger.add (2, manifest, "Pat", false, false, 0);
    };
    const auto peerFile = addPeerFile (4, 5);
    const auto staged = stage (track, peerFile);
    ASSERT_TRUE (staged.existsAsFile());
    const auto stagingMeanwhile = addPeerFile (5, 6);
    // This job stays queued while its row is removed, so the first pass cannot clear a copy that
    // does not exist yet. drain() lets the job finish, and the pass after it has to clear what the
    // job left.
    track.files->stageFileAttachment (stagingMeanwhile);
    ASSERT_EQ (track.fileJobs.size(), 1u);
    EXPECT_EQ (track.ledger.forgetPeerOffers (2), 2);
    track.files->servicePass();
    EXPECT_FALSE (staged.exists()) << "the copy of a removed peer's file";
    track.drain();
    track.files->servicePass();
    EXPECT_EQ (track.files->attachmentDir (2, 5, false).findChildFiles (juce::File::findFiles, true).size(), 0)
        << "the copy a job finished after its row left";

    // A reload that lists the same file again keeps the copy it names, under its new row.
    const auto again = addPeerFile (4, 5);
    const auto kept = stage (track, again);
    ASSERT_TRUE (kept.existsAsFile());
    juce::XmlElement state ("Tavorine");
    // Reading the state back replaces the rows, so the old row is gone while a new one names the
    // same copy. The clearing in servicePass() must look at the paths still in use, or it would
    // delete a file that is listed.
    track.ledger.writeToState (state);
    track.ledger.readFromState (state);
    track.files->servicePass();
    EXPECT_TRUE (kept.existsAsFile());
}
