// The upload-permission review in a running processor: against the stand-in cloud, a project folder copied from
// another account's computer lists its recordings with their reasons and uploads none of them, whatever the
// review is asked to confirm, while the takes captured here are this account's and upload; without a context or
// beyond its bound, the review says why it was not built.

#include "plugin/OwnershipTestSupport.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/UploadPermissionGrants.h"
#include "engine/foundation/FileHelpers.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr const char* reviewBearer = "tok-review-ann";
using ReviewTexts = CloudUploadPermissions::Texts;

/** Runs a review (or a confirmation) and waits for the record its callback hands over. */
template<typename Record, typename Start>
std::optional<Record> await (Start start)
{
    std::mutex mutex;
    std::optional<Record> result;
    const bool queued = start (
        [&] (Record record)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            result = std::move (record);
        });
    EXPECT_TRUE (queued);
    waitUntil (
        [&]
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return result.has_value();
        },
        30000);
    const std::lock_guard<std::mutex> lock (mutex);
    return result;
}

std::optional<CloudUploadPermissions::Preview> review (PluginProcessor& processor)
{
    return await<CloudUploadPermissions::Preview> ([&] (auto callback)
                                                   { return processor.prepareCloudUploadPermissions (callback); });
}

const CloudUploadReviewRow* rowOf (const CloudUploadPermissions::Preview& preview, const engine::Chunk& chunk)
{
    for (const auto& row : preview.rows)
        if (row.key == chunk.key && row.hash == chunk.contentHash)
            return &row;
    return nullptr;
}

TEST (ProcessorUploadReview, ACopiedFolderIsListedWithItsReasonsAndOnlyThisAccountsCapturesUpload)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto annId = standIn.account (reviewBearer);
    auto* project = new juce::DynamicObject();
    project->setProperty ("cmd", "project");
    project->setProperty ("accountId", annId);
    project->setProperty ("title", "Copied song");
    const auto projectId = standIn.command (juce::var (project))["projectId"].toString();

    auto processor = std::make_unique<PluginProcessor> (false);
    auto& worker = processor->getCloudSyncWorker();
    const auto start = juce::Time::getMillisecondCounterHiRes();
    worker.setClock ([start] { return (std::int64_t) ((juce::Time::getMillisecondCounterHiRes() - start) * 500.0); });

    // The folder came from bob's computer: its inventory says it was copied and bob's file records the take.
    const auto folder = processor->getProjectCache().projectFolder();
    const auto copied = ownChunk ("chunks/opus_chunk.bin", 0);
    ASSERT_TRUE (seedCopiedFolder (*processor, copied, "acct-bob"));

    // Before a sign-in there is nothing to review for.
    const auto signedOut = review (*processor);
    ASSERT_TRUE (signedOut.has_value());
    EXPECT_EQ (signedOut->message, ReviewTexts::signIn);
    EXPECT_TRUE (signedOut->rows.empty());

    processor->getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor->getAccountCredentials().setAccount ({ reviewBearer, "ann", true });
    ASSERT_TRUE (waitUntil ([&] { return processor->isActiveCloudProject (projectId, false); }, 30000));
    processor->bindCloudProject (projectId);
    ASSERT_EQ (processor->getCloudProjectId(), projectId);

    const auto captured = ownChunk ("chunks/lossless_chunk.bin", 3840);
    processor->getCaptureInventory().recordCapture (captured);
    processor->getOwnStore().put (engine::Chunk (captured), false);
    processor->getCaptureInventory().flush();

    const auto listed = review (*processor);
    ASSERT_TRUE (listed.has_value());
    EXPECT_TRUE (listed->message.isEmpty()) << listed->message;
    EXPECT_EQ (listed->projectId, projectId);
    EXPECT_EQ (listed->accountId, juce::String (annId));
    EXPECT_EQ (listed->epochId, processor->getCloudCaptureEpoch());
    ASSERT_EQ (listed->rows.size(), 2u);
    for (const auto* chunk : { &copied, &captured })
    {
        const auto* row = rowOf (*listed, *chunk);
        ASSERT_NE (row, nullptr);
        // Copied recordings keep the restrictions of where they came from, and a copied folder cannot tell
        // the ones captured here apart from them in the review.
        EXPECT_EQ (row->reason, ReviewTexts::copied);
        EXPECT_FALSE (row->eligible);
        EXPECT_EQ (row->wireBytes, (std::int64_t) chunk->payload.getSize() + 33);
        EXPECT_EQ (row->id, engine::cloudRecordingId (chunk->key, chunk->contentHash, row->wireBytes));
    }

    // Whatever the user confirms, nothing is saved.
    const auto grantsFile = folder.getChildFile (engine::upload_grants::fileName);
    for (const bool confirmed : { true, false })
    {
        const auto result = await<CloudUploadPermissions::Result> (
            [&] (auto callback)
            {
                return processor->confirmCloudUploadPermissions (*listed, { listed->rows[0].id, listed->rows[1].id },
                                                                 confirmed, callback);
            });
        ASSERT_TRUE (result.has_value());
        EXPECT_FALSE (result->saved);
        EXPECT_EQ (result->savedCount, 0);
        EXPECT_EQ (result->message, confirmed ? ReviewTexts::unavailable : ReviewTexts::notConfirmed);
    }
    EXPECT_FALSE (grantsFile.exists());

    // The session worker uploads the take captured here, which this account's file confirms, and never bob's.
    processor->openCaptureGate ("test");
    worker.requestPass();
    ASSERT_TRUE (waitUntil ([&] { return worker.getStatus().uploadedChunkCount >= 1; }, 60000))
        << worker.getStatus().lastErrorCode;
    const auto settled = [&]
    {
        const auto status = worker.getStatus();
        return status.status == engine::CloudSyncWorker::statusUpToDate && status.pendingCount == 0;
    };
    ASSERT_TRUE (waitUntil (settled, 30000)) << worker.getStatus().status;
    EXPECT_TRUE (uploadNamed (standIn, captured.contentHash));
    EXPECT_FALSE (uploadNamed (standIn, copied.contentHash)) << "another account's recording was offered";
    EXPECT_TRUE (processor->getCaptureInventory().isConfirmed (captured.key, captured.contentHash));
    EXPECT_FALSE (grantsFile.exists());
    processor.reset();
}

TEST (ProcessorUploadReview, MoreRetainedVersionsThanTheBoundAreRefusedWithoutRows)
{
    PluginProcessor processor (false);
    auto& store = processor.getOwnStore();
    // Each key keeps its current and one older version: 8193 keys hold 16386 versions, 8192 keys exactly 16384.
    const auto fill = [&store] (int keys)
    {
        for (int k = 0; k < keys; ++k)
            for (std::uint64_t take = 1; take <= 2; ++take)
            {
                engine::Chunk chunk;
                chunk.key = { 0, k * 960, (k + 1) * 960, 1, 0 };
                chunk.contentHash = (std::uint64_t) k * 4 + take;
                chunk.payload.setSize (4);
                store.put (std::move (chunk), false);
            }
    };
    fill (8192);
    const auto atBound = review (processor);
    ASSERT_TRUE (atBound.has_value());
    // Within the bound the review goes on to the context, which is missing here.
    EXPECT_EQ (atBound->message, ReviewTexts::signIn);

    fill (8193);
    const auto beyond = review (processor);
    ASSERT_TRUE (beyond.has_value());
    EXPECT_EQ (beyond->message, ReviewTexts::tooLarge);
    EXPECT_TRUE (beyond->rows.empty());
}

} // namespace
