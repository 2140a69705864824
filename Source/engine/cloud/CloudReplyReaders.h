#pragma once

#include "engine/cloud/CloudRecords.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrove::rewrite::engine
{

// The readers of the cloud's replies. Each checks the size and nesting of the text before parsing it and the
// reply field by field afterwards, and returns true only when the whole reply passed; on false its outputs
// are left as they were (parseCommittedPlacementIds excepted). They never throw.

/** One row of a download-URL reply. */
struct DownloadUrl
{
    std::uint64_t contentHash = 0;
    bool found = false;
    juce::String getUrl;
    std::int64_t expiresMs = 0;
};

/** One row of a placement URL reply: url is the "putUrl" in upload mode and the "getUrl" in download mode,
    present the "alreadyPresent" or the "found" flag. */
struct PlacementUrl
{
    juce::String placementId;
    juce::String url;
    std::uint64_t contentHash = 0;
    bool present = false;
    juce::String accountId;
    juce::String requestedPlacementId;
    juce::String grantId;
    juce::String assertedBy;
    /** The reply's "uploadPermissionVersion" is 1. */
    bool grantVersionOk = false;
};

/** The accepted content of one upload-attempt reply (stage 1..3; putUrl empty when the reply had none). */
struct AttemptReceipt
{
    juce::String attemptId;
    juce::String generation;
    std::int64_t expiresMs = 0;
    std::int32_t stage = CloudUploadAttemptProtocol::stageNone;
    juce::String putUrl;
};

/** {"chunks": [rows]}: a chunk index, a placement index page or a library page. A row that lacks its key
    fields, holds a number that does not fit its field (ticks outside 32-bit signed, peerId outside 32-bit
    unsigned, a stream id or type out of range, a size or time that is not a finite 64-bit number), an empty
    content hash or an unacceptable upload authority is bad: with skipBadRows it is skipped and counted in
    badRows, otherwise the whole reply is refused. A malformed creator declaration only marks its row. */
bool parseCloudChunkIndex (const juce::String& text, std::vector<CloudChunkEntry>& rows, bool skipBadRows,
                           std::int64_t& badRows);

/** parseCloudChunkIndex of a reply already parsed (within the same limits): a page is parsed once. */
bool readCloudChunkIndex (const juce::var& root, std::vector<CloudChunkEntry>& rows, bool skipBadRows,
                          std::int64_t& badRows);

/** {"urls": [{"contentHash", "found"?, "getUrl"?, "expiresMs"?}]}; a row found without a "getUrl" fails. */
bool parseDownloadUrls (const juce::String& text, std::vector<DownloadUrl>& urls);

/** {"urls": [...]} of at most 1000 placement rows (see PlacementUrl). In upload mode a row that names a
    "requestedPlacementId" must be already present. */
bool parsePlacementUrls (const juce::String& text, bool uploadMode, std::vector<PlacementUrl>& urls);

/** {"committedPlacementIds": [...]} of at most 1000 placement ids. The list is cleared first and filled up to
    the first bad id, so callers ignore it when this returns false. */
bool parseCommittedPlacementIds (const juce::String& text, juce::StringArray& placementIds);

/** Exactly {"generation", "accountId", "projectId", "uploadAttemptVersion"}, each written once, matching
    the configuration; the generation is the output. */
bool parseUploadContextReply (const juce::String& text, const CloudConfig& config, juce::String& generation);

/** An upload-attempt receipt for this identity: its twelve keys (and "putUrl" only while reserved and
    accepted by putUrlCheck), each written once, consistent with the identity, never behind its stage. */
bool parseAttemptReply (const juce::String& text, const CloudConfig& config,
                        const CloudUploadAttemptProtocol::Identity& identity,
                        const std::function<bool (const juce::String&)>& putUrlCheck, AttemptReceipt& receipt);

/** {"error": {"code", "message"?}}: the code and the message (empty when absent). */
bool parseCloudErrorBody (const juce::String& body, juce::String& code, juce::String& message);

} // namespace kestrove::rewrite::engine
