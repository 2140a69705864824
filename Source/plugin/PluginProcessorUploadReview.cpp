// The upload-permission review: a read-only job of the library thread that lists every recording version the own
// store retains with the reason it may, or may not, be given an explicit upload permission, and a confirmation
// job that never saves one. Nothing here writes a file, changes a chunk or touches the ownership store.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/DiagnosticsLog.h"

namespace kestrove::rewrite
{

bool PluginProcessor::prepareCloudUploadPermissions (CloudUploadPermissions::PreviewCallback callback)
{
    if (cloudShuttingDown.load())
        return false;
    const auto generation = cloudCommandGeneration.load();
    return libraryJobs.enqueue ([this, generation, callback = std::move (callback)] (const auto&)
                                { runUploadReviewJob (generation, callback); });
}

bool PluginProcessor::confirmCloudUploadPermissions (CloudUploadPermissions::Preview, std::vector<juce::String>,
                                                     bool confirmed, CloudUploadPermissions::ResultCallback callback)
{
    if (cloudShuttingDown.load())
        return false;
    return libraryJobs.enqueue (
        [this, confirmed, callback = std::move (callback)] (const auto&)
        {
            CloudUploadPermissions::Result result;
            {
                const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
                result = CloudUploadPermissions::confirmationResult (cloudShuttingDown.load(), confirmed);
            }
            if (callback)
                callback (std::move (result));
        });
}

juce::String PluginProcessor::getCloudCaptureEpoch() const
{
    return cloudBinding.binding().epochId;
}

void PluginProcessor::runUploadReviewJob (std::uint64_t generation,
                                          const CloudUploadPermissions::PreviewCallback& callback)
{
    auto preview = buildUploadReview (generation);
    engine::logToDiagnostics ("CLOUD-LIB: upload permission review rows=" + juce::String ((int) preview.rows.size()) +
                              (preview.message.isEmpty() ? juce::String() : " (not built)"));
    // The callback runs after both mutexes are released: it may queue further library work.
    if (callback)
        callback (std::move (preview));
}

CloudUploadPermissions::Preview PluginProcessor::buildUploadReview (std::uint64_t generation)
{
    using Texts = CloudUploadPermissions::Texts;
    CloudUploadPermissions::Preview preview;

    // Held for the whole review, so configureCloudSync and the other cloud commands wait for it.
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    if (cloudCommandGeneration.load() != generation || cloudShuttingDown.load())
    {
        preview.message = Texts::accountChanged;
        return preview;
    }

    // Every retained version of the own store, one key at a time so that at most one key's takes are copied;
    // one version beyond the bound is enough to refuse the review.
    std::vector<CloudUploadPermissions::Version> versions;
    bool tooMany = false;
    {
        std::vector<engine::ChunkStore::IndexEntry> keys;
        ownStore.keysOfPeer (0, keys);
        std::vector<engine::Chunk> takes;
        const auto fileType = engine::streamTypeByte (engine::StreamType::file);
        for (const auto& entry : keys)
        {
            if (entry.key.streamType == fileType)
                continue;
            if (! ownStore.getWithVersions (entry.key, takes))
                continue;
            for (const auto& take : takes)
            {
                if ((int) versions.size() >= CloudUploadPermissions::maxRows)
                {
                    tooMany = true;
                    break;
                }
                versions.push_back (
                    { take.key, take.contentHash,
                      (std::int64_t) take.payload.getSize() + CloudUploadPermissions::wireHeaderBytes });
            }
            if (tooMany)
                break;
        }
    }

    const std::lock_guard<std::mutex> contextLock (uploadContextMutex);
    preview.folder = uploadContext.folder;
    preview.accountId = uploadContext.accountId;
    preview.projectId = uploadContext.projectId;
    preview.epochId = uploadContext.epochId;
    preview.generation = uploadContext.generation;
    if (tooMany)
    {
        preview.message = Texts::tooLarge;
        return preview;
    }
    if (preview.accountId.isEmpty() || preview.projectId.isEmpty() || preview.epochId.isEmpty())
    {
        preview.message = Texts::signIn;
        return preview;
    }
    preview.rows = CloudUploadPermissions::assess (preview.folder, versions, preview.accountId, preview.projectId,
                                                   preview.epochId);
    return preview;
}

} // namespace kestrove::rewrite
