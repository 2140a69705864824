// Recording ownership in a running processor against the stand-in cloud: a project folder copied from another
// account's computer keeps its recordings local, while what is captured here is confirmed and uploaded.

#include "plugin/OwnershipTestSupport.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/foundation/FileHelpers.h"
#include "support/CloudStandIn.h"
#include "support/LogWatch.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr const char* bearer = "tok-owner-ann";

/** The settle and batch waits pass in moments. */
void runFast (engine::CloudSyncWorker& worker)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    worker.setClock ([start] { return (std::int64_t) ((juce::Time::getMillisecondCounterHiRes() - start) * 500.0); });
}

/** A take captured here, as the capture hook records it, in a session; true once the worker uploaded one. */
::testing::AssertionResult captureAndAwaitUpload (PluginProcessor& processor, const engine::Chunk& captured)
{
    auto& worker = processor.getCloudSyncWorker();
    processor.getCaptureInventory().recordCapture (captured);
    processor.getOwnStore().put (engine::Chunk (captured), false);
    processor.openCaptureGate ("test");
    worker.requestPass();
    // A bound for a worker that hung, not an expected time: alone this takes seconds, and in a full loaded run
    // the first upload came after more than a minute.
    if (waitUntil ([&] { return worker.getStatus().uploadedChunkCount >= 1; }, 180000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no upload; last error \"" << worker.getStatus().lastErrorCode << "\"";
}

TEST (ProcessorOwnership, ACopiedFolderKeepsItsRecordingsLocalWhileCapturesMadeHereUpload)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    auto processor = std::make_unique<PluginProcessor> (false);
    auto& worker = processor->getCloudSyncWorker();
    runFast (worker);

    // The folder came from another computer: its inventory says it was copied, its recording is bob's.
    const auto folder = processor->getProjectCache().projectFolder();
    const auto copied = ownChunk ("chunks/opus_chunk.bin", 0);
    ASSERT_TRUE (seedCopiedFolder (*processor, copied, "acct-bob"));

    processor->getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor->getAccountCredentials().setAccount ({ bearer, "ann", true });
    ASSERT_TRUE (waitUntil ([&] { return worker.cloudReady.load(); }, 30000));
    auto& inventory = processor->getCaptureInventory();
    EXPECT_TRUE (inventory.boundAccountId().isNotEmpty());
    EXPECT_NE (inventory.boundAccountId(), "acct-bob");
    EXPECT_TRUE (folder.getChildFile (engine::ownership_files::markerName).existsAsFile()) << "the marker names ann";

    // A take captured here after the sign-in: the capture hook records it under ann's file.
    const auto captured = ownChunk ("chunks/lossless_chunk.bin", 3840);
    ASSERT_TRUE (captureAndAwaitUpload (*processor, captured));
    ASSERT_TRUE (waitUntil ([&] { return processor->getUnconfirmedRecordingCount() == 1; }, 30000));
    EXPECT_TRUE (inventory.isConfirmed (captured.key, captured.contentHash));
    EXPECT_FALSE (inventory.isConfirmed (copied.key, copied.contentHash));

    // Every own chunk the check lets through has been offered by the time the worker has nothing pending.
    const auto settled = [&]
    {
        const auto status = worker.getStatus();
        return status.status == engine::CloudSyncWorker::statusUpToDate && status.pendingCount == 0;
    };
    ASSERT_TRUE (waitUntil (settled, 30000)) << worker.getStatus().status;
    EXPECT_TRUE (uploadNamed (standIn, captured.contentHash));
    EXPECT_FALSE (uploadNamed (standIn, copied.contentHash)) << "another account's recording was offered";

    const auto snapshot = processor->getCloudSnapshot();
    EXPECT_TRUE (snapshot->ownershipKnown);
    EXPECT_TRUE (snapshot->sourceRestricted);
    EXPECT_EQ (snapshot->unconfirmedRecordings, 1);
    EXPECT_EQ (snapshot->noticeText, juce::String (snapshot_texts::sourceRestricted));
    processor.reset();
}

// The cache folder moves with the project folder and its ownership file in it: a take captured afterwards is
// recorded in the moved file, so it is still this account's once the DAW project is opened again.
TEST (ProcessorOwnership, ATakeCapturedAfterTheCacheMovesIsRecordedInTheMovedFolder)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    const TempDir elsewhere;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    auto processor = std::make_unique<PluginProcessor> (false);
    auto& worker = processor->getCloudSyncWorker();
    runFast (worker);

    processor->getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor->getAccountCredentials().setAccount ({ bearer, "ann", true });
    ASSERT_TRUE (waitUntil ([&] { return worker.cloudReady.load(); }, 30000));
    auto& inventory = processor->getCaptureInventory();
    const auto account = inventory.boundAccountId();
    ASSERT_TRUE (account.isNotEmpty());

    // Settings > Cache > Change folder.
    auto& cache = processor->getProjectCache();
    cache.waitForAttachPass();
    const auto oldFolder = cache.projectFolder();
    int notMoved = -1;
    juce::String problem;
    ASSERT_TRUE (cache.changeCacheFolder (elsewhere / "cache", notMoved, problem)) << problem;
    cache.waitForAttachPass();
    EXPECT_EQ (notMoved, 0);
    const auto moved = cache.projectFolder();
    ASSERT_EQ (moved.getParentDirectory(), elsewhere / "cache");
    ASSERT_FALSE (oldFolder.exists());

    const auto captured = ownChunk ("chunks/lossless_chunk.bin", 3840);
    ASSERT_TRUE (captureAndAwaitUpload (*processor, captured));
    EXPECT_TRUE (uploadNamed (standIn, captured.contentHash));

    // The project opened again reads the moved folder's ownership file only.
    CaptureSourceInventory reopened;
    reopened.bind (moved, account);
    EXPECT_TRUE (reopened.isConfirmed (captured.key, captured.contentHash)) << "the take's record is not in the "
                                                                               "moved folder's ownership file";
    EXPECT_FALSE (oldFolder.exists()) << "a folder made again under the old cache root";
    processor.reset();
}

// Every upload receipt names the account the cloud placed the take under; a sign-in that gives no account
// identity has nothing to check it against. The take stays here, the cloud is not asked to place it, and the
// sync log and the cloud card say why rather than reporting each answer as a receipt that did not match.
TEST (ProcessorOwnership, ASignInWithoutAnAccountIdentityUploadsNothingAndSaysWhy)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const LogWatch log;
    auto processor = std::make_unique<PluginProcessor> (false);
    auto& worker = processor->getCloudSyncWorker();
    runFast (worker);
    processor->getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor->getAccountCredentials().setAccount ({ bearer, {}, true });
    auto& inventory = processor->getCaptureInventory();
    ASSERT_TRUE (waitUntil ([&] { return inventory.boundAccountId().isNotEmpty(); }, 30000))
        << log.text().getLastCharacters (6000);

    const auto captured = ownChunk ("chunks/lossless_chunk.bin", 3840);
    inventory.recordCapture (captured);
    processor->getOwnStore().put (engine::Chunk (captured), false);
    processor->openCaptureGate ("test");
    const auto told = [&]
    {
        worker.requestPass();
        return worker.getStatus().selectionIssue.isNotEmpty() || log.contains ("CLOUD-SYNC: refused the ");
    };
    ASSERT_TRUE (waitUntil (told, 180000)) << worker.getStatus().lastErrorCode << log.text().getLastCharacters (6000);

    const auto issue = worker.getStatus().selectionIssue;
    EXPECT_EQ (issue, "upload_account_identity_missing");
    EXPECT_EQ (engine::cloudSelectionIssueText (issue),
               "Recordings stay on this computer: this sign-in gives no account identity to upload them under.");
    EXPECT_TRUE (log.contains ("CLOUD-SYNC: recordings stay on this computer: the sign-in gives no account "
                               "identity, so the cloud's upload receipts could not be checked"))
        << log.text().getLastCharacters (3000);
    EXPECT_FALSE (log.contains ("receipt_mismatch"));
    EXPECT_FALSE (uploadNamed (standIn, captured.contentHash));
    for (const auto& request : standIn.requests())
        EXPECT_FALSE (request.path().contains ("upload-context")) << "a question whose answer cannot be checked";
    processor.reset();
}

TEST (ProcessorOwnership, SigningOutUnbindsAndUnknownStorageStaysUnknown)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    auto processor = std::make_unique<PluginProcessor> (false);

    const auto fresh = processor->getCloudSnapshot();
    EXPECT_EQ (fresh->storageUsedBytes, -1);
    EXPECT_EQ (fresh->storageCapBytes, -1);
    EXPECT_FALSE (fresh->ownershipKnown);

    processor->getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor->getAccountCredentials().setAccount ({ bearer, "ann", true });
    auto& inventory = processor->getCaptureInventory();
    ASSERT_TRUE (waitUntil ([&] { return inventory.isOwnershipKnown(); }, 30000));
    EXPECT_TRUE (processor->getCloudSnapshot()->ownershipKnown);

    processor->getAccountCredentials().setAccount ({});
    ASSERT_TRUE (waitUntil ([&] { return ! inventory.isOwnershipKnown(); }, 30000));
    const auto take = ownChunk ("chunks/opus_chunk.bin", 0);
    inventory.recordCapture (take);
    EXPECT_FALSE (inventory.isRecordedHere (take.key, take.contentHash)) << "nobody's capture while signed out";
    processor.reset();
}

} // namespace
