#pragma once

#include "engine/cloud/CloudRecords.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::engine
{

// The request bodies of the chunk, placement and upload-attempt calls, as JSON texts in the JSON writer's
// multi-line layout. Keys come in the order listed; content hashes are toHex64 texts; "sizeBytes" in chunk
// lists is a floating-point number, every other number an integer.

/** {"chunks": [{peerId, streamId, streamType, tickStart, tickEnd, contentHash, sizeBytes, uploaderId?}]}:
    POST scope + "/upload-urls" in the session scope. */
juce::String sessionUploadUrlsBody (const std::vector<CloudChunkEntry>& entries);

/** {"epochId", "chunks": [{streamId, streamType, tickStart, tickEnd, contentHash, sizeBytes}]}: the project
    scope's upload-urls without placements. */
juce::String chunkListBody (const juce::String& epochId, const std::vector<CloudChunkEntry>& entries);

/** chunkListBody with "placementId" (and, for an entry with a grant, "uploadAuthority" without
    "assertedBy") on each chunk, and "placementVersion": 2 (and "uploadPermissionVersion": 1 when some entry
    has a grant) on the root. Empty when the chunk list did not read back as one object per entry. */
juce::String placementUploadUrlsBody (const juce::String& epochId, const std::vector<CloudChunkEntry>& entries);

/** {"contentHashes": [...]}, in list order. */
juce::String contentHashesBody (const std::vector<std::uint64_t>& contentHashes);

/** {"placementVersion": 2, "placementIds": [...], "accountId"}: the account id as an integer when it is at
    most 16 decimal digits worth at most 2^53 - 1, as a text otherwise, left out when empty. */
juce::String placementIdsBody (const juce::StringArray& placementIds, const juce::String& accountId);

/** {"placementVersion": 2, "uploadAttemptVersion": 1, "attemptId", "generation"} of a consistent progress of
    a live attempt; empty (make no request) for anything else, an invalidated attempt included. */
juce::String attemptIdentityBody (const CloudUploadAttemptProtocol::Progress& progress);

} // namespace kestrove::rewrite::engine
