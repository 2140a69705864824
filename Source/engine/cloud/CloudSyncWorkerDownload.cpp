// The session download pass: the scope's chunk index, the chunks this computer lacks in batches of download
// URLs, each body verified before the processor's sink stores it.
//
// A pass only reports success when every requested chunk was either stored or answered as unavailable by the
// cloud (not found, or a GET answering 404 or 410; counted). A requested hash the reply leaves out, an unsafe
// URL or a body that fails its checks (counted) lets the rest run, then ends the pass as an invalid reply, so
// the status never reads "Up to date" while chunks the cloud promised are missing. Entries for hashes not asked
// for are ignored.
//
// What the pass wants is decided per key, not per content: this computer's own uploads are never wanted (they
// would play as a partner's take), of the other rows of one key only the newest upload is current (an older
// take must not replace a re-recording), and the same bytes placed at several keys are fetched once and
// handed over once for every key.

#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/MidiChunkPayload.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "engine/cloud/CloudRequestBodies.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "engine/foundation/Environment.h"

#include <set>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr const char* malformedIndex = "malformed index response";
constexpr const char* malformedDownloadUrls = "malformed download-urls response";
constexpr const char* invalidDownloadResponse = "invalid_download_response";
constexpr int downloadStatusNotFound = 404;
constexpr int downloadStatusGone = 410;
constexpr int downloadStatusOk = 200;

} // namespace

bool CloudSyncWorker::acceptDownloadedChunk (const TransportResult& result, std::uint64_t contentHash,
                                             Chunk& chunk) const
{
    if (! decodeChunkMessage (result.bodyBytes.getData(), result.bodyBytes.getSize(), chunk))
        return false;
    if (chunk.silenceMarker || chunk.contentHash != contentHash || computeChunkContentHash (chunk) != contentHash)
        return false;
    return chunk.key.streamType != streamTypeByte (StreamType::midi) || isValidMidiChunkPayload (chunk);
}

void CloudSyncWorker::downloadMissingChunks (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen)
{
    // A project with placements is read through its placement index, which also brings its selected takes.
    if (isPlacementMode (passConfig))
    {
        fetchLibraryIndex (passConfig, nowMs, gen);
        return;
    }

    CloudHttpTransport::WorkerTransport json;
    CloudHttpTransport::GetTransport get;
    ChunkSink sink;
    ChunkTest held;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        json = jsonTransport;
        get = getTransport;
        sink = onSessionChunkDownloaded;
        held = hasSessionChunk;
        passRequestSnapshot = passRequestCount;
        // The count describes the latest pass: what the cloud could not provide this time.
        unavailablePlacementCount = 0;
    }
    if (! isGenerationCurrent (gen) || ! json)
        return;

    const auto scopeUrl = cloudScopeUrl (passConfig);
    const auto index = json ("GET", scopeUrl + "/chunks", passConfig.bearer, {}, {});
    if (! isGenerationCurrent (gen))
        return;
    if (! isSuccess (index))
    {
        if (index.status == downloadStatusNotFound)
            completePassAndResetRetry (gen);
        else if (isRetryableStatus (index.status))
            scheduleRetryAfter (nowMs, index, gen);
        else
            handlePermanentFailure (nowMs, index, {}, true, gen, {});
        return;
    }

    std::vector<CloudChunkEntry> rows;
    std::int64_t badRows = 0;
    if (! parseCloudChunkIndex (index.body, rows, false, badRows))
    {
        scheduleRetryAfter (nowMs, statusFailure (index.status, malformedIndex), gen);
        return;
    }

    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return;
        for (const auto& row : rows)
            remotePlacements.insert ({ row.key, row.contentHash });
        if (config.referenceDelivery)
        {
            passRequested = passRequestCount != passRequestSnapshot;
            resetRetryStateLocked();
            return;
        }
    }

    // The index may take a while: a cache that began loading again meanwhile is waited for once more.
    if (! isCacheReadyNow())
        return;

    std::map<std::uint64_t, std::vector<CloudChunkEntry>> placementsByHash;
    std::vector<std::uint64_t> missing;
    for (const auto& row : currentForeignRows (passConfig, rows))
    {
        std::uint64_t storedHash = 0;
        if (ownStore.contentHashOf (row.key, storedHash) && storedHash == row.contentHash)
            continue;
        if (held && held (row.key, row.contentHash))
            continue;
        auto& placements = placementsByHash[row.contentHash];
        if (placements.empty())
            missing.push_back (row.contentHash);
        placements.push_back (row);
    }

    if (missing.empty() || ! get || ! sink)
    {
        completePassAndResetRetry (gen);
        return;
    }

    bool invalidReply = false;
    for (std::size_t start = 0; start < missing.size(); start += downloadBatchSize)
    {
        const auto end = std::min (missing.size(), start + downloadBatchSize);
        const std::vector<std::uint64_t> batch (missing.begin() + (std::ptrdiff_t) start,
                                                missing.begin() + (std::ptrdiff_t) end);
        if (! downloadBatch (passConfig, nowMs, gen, batch, placementsByHash, invalidReply))
            return;
    }

    if (! isGenerationCurrent (gen))
        return;
    if (invalidReply)
        handlePermanentFailure (nowMs, statusFailure (downloadStatusOk, invalidDownloadResponse), {}, true, gen,
                                invalidDownloadResponse);
    else
        completePassAndResetRetry (gen);
}

std::vector<CloudChunkEntry> CloudSyncWorker::currentForeignRows (const CloudConfig& passConfig,
                                                                  const std::vector<CloudChunkEntry>& rows)
{
    // Rows without an epoch (the session form carries none) can only be told apart by their content.
    std::set<std::uint64_t> ownHashes;
    {
        std::vector<ChunkStore::IndexEntry> own;
        ownStore.keysOfPeer (0, own);
        for (const auto& entry : own)
            ownHashes.insert (entry.contentHash);
    }
    const auto isOwnUpload = [&] (const CloudChunkEntry& row)
    {
        if (row.epochId.isNotEmpty() && passConfig.epochId.isNotEmpty())
            return row.epochId == passConfig.epochId;
        return ownHashes.count (row.contentHash) != 0;
    };

    // The newest upload of a key is its current take; of two uploaded in the same millisecond the later row.
    std::map<Chunk::Key, std::size_t> newest;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const auto& row = rows[i];
        if (row.contentHash == silenceMarkerHash || row.key.streamType == streamTypeByte (StreamType::file) ||
            isOwnUpload (row))
            continue;
        const auto found = newest.find (row.key);
        if (found == newest.end())
            newest.emplace (row.key, i);
        else if (row.uploadedMs >= rows[found->second].uploadedMs)
            found->second = i;
    }

    std::vector<CloudChunkEntry> current;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const auto found = newest.find (rows[i].key);
        if (found != newest.end() && found->second == i)
            current.push_back (rows[i]);
    }
    return current;
}

bool CloudSyncWorker::downloadBatch (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen,
                                     const std::vector<std::uint64_t>& hashes,
                                     const std::map<std::uint64_t, std::vector<CloudChunkEntry>>& placementsByHash,
                                     bool& invalidReply)
{
    CloudHttpTransport::WorkerTransport json;
    CloudHttpTransport::GetTransport get;
    ChunkSink sink;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        json = jsonTransport;
        get = getTransport;
        sink = onSessionChunkDownloaded;
    }
    if (! isGenerationCurrent (gen) || ! json || ! get || ! sink)
        return false;

    const auto reply =
        json ("POST", cloudScopeUrl (passConfig) + "/download-urls", passConfig.bearer, {}, contentHashesBody (hashes));
    if (! isGenerationCurrent (gen))
        return false;
    if (! isSuccess (reply))
    {
        if (isRetryableStatus (reply.status))
            scheduleRetryAfter (nowMs, reply, gen);
        else
            handlePermanentFailure (nowMs, reply, {}, true, gen, {});
        return false;
    }

    std::vector<DownloadUrl> urls;
    if (! parseDownloadUrls (reply.body, urls))
    {
        scheduleRetryAfter (nowMs, statusFailure (reply.status, malformedDownloadUrls), gen);
        return false;
    }

    const std::set<std::uint64_t> requested (hashes.begin(), hashes.end());
    std::set<std::uint64_t> answered;
    for (const auto& url : urls)
    {
        if (! isGenerationCurrent (gen))
            return false;
        // An entry for a hash not asked for in this batch, or a second one for the same hash, is ignored.
        if (requested.count (url.contentHash) == 0 || ! answered.insert (url.contentHash).second)
            continue;
        if (! url.found)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen == generation)
                ++unavailablePlacementCount;
            continue;
        }
        // Presigned storage is always reached over https, whatever the API origin allows.
        if (! isSafeServiceUrl (url.getUrl, false))
        {
            invalidReply = true;
            continue;
        }

        const auto body = get (url.getUrl);
        if (! isGenerationCurrent (gen))
            return false;
        if (body.status == downloadStatusNotFound || body.status == downloadStatusGone)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen == generation)
                ++unavailablePlacementCount;
            continue;
        }
        if (! isSuccess (body))
        {
            scheduleRetryAfter (nowMs, body, gen);
            return false;
        }

        Chunk chunk;
        if (! acceptDownloadedChunk (body, url.contentHash, chunk))
        {
            invalidReply = true;
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen == generation)
                ++rejectedDownloadCount;
            continue;
        }
        const auto placements = placementsByHash.find (url.contentHash);
        if (placements == placementsByHash.end())
            continue;
        const auto& rows = placements->second;
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            const auto& row = rows[i];
            // The bytes are the take; where it plays is the row's. A row of another stream type is not this take.
            if (row.key.streamType != chunk.key.streamType)
            {
                invalidReply = true;
                const std::lock_guard<std::mutex> lock (mutex);
                if (gen == generation)
                    ++rejectedDownloadCount;
                continue;
            }
            if (! isGenerationCurrent (gen) || ! isCacheReadyNow())
                return false;
            // Only a content placed at several keys needs copies; the last placement takes the chunk itself.
            auto placed = i + 1 < rows.size() ? chunk : std::move (chunk);
            placed.key = row.key;
            sink (std::move (placed), row.uploaderId);
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen == generation)
                ++downloadedChunkCount;
        }
    }

    if (answered.size() != requested.size())
        invalidReply = true;
    return true;
}

} // namespace kestrove::rewrite::engine
