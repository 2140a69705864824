#pragma once

#include "engine/chunks/Chunk.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::engine
{

/** What one cloud worker talks to and as whom; copied by value under the worker's mutex. A default record has
    every text empty and every flag false. */
struct CloudConfig
{
    /** Scheme, host and optional port, no path: every request URL of the workers begins with it. */
    juce::String apiBase;
    /** The scope when no cloud project is bound: the DAW project's handle, or "reference". */
    juce::String legacySessionId;
    /** Sent as "Authorization: Bearer " + value; empty when signed out. Never logged. */
    juce::String bearer;
    /** The bound cloud project ("prj-..."), "library" in the reference worker's library mode, else empty. */
    juce::String projectId;
    /** This device's recording epoch inside the DAW project: the scope of its placement ids. */
    juce::String epochId;
    bool placements = false;
    bool permissionGrants = false;
    bool uploadAttempts = false;
    /** Every presigned PUT URL of an upload attempt must have this origin. */
    juce::String uploadAttemptStorageOrigin;
    bool libraryMode = false;
    bool placementWrites = false;
    juce::String accountIdentity;
    /** Decimal digits as the project list reply gives them; see isCanonicalAccountId. */
    juce::String accountId;
    juce::String title;
    bool uploads = false;
    bool referenceDelivery = false;
};

/** One row of a cloud chunk index, placement index or library listing, and the unit of the upload queue. */
struct CloudChunkEntry
{
    /** Creator-declaration states of a row. */
    static constexpr std::int32_t noDeclaration = 0;
    static constexpr std::int32_t declared = 1;
    static constexpr std::int32_t malformedDeclaration = 2;

    Chunk::Key key;
    std::uint64_t contentHash = 0;
    std::int64_t sizeBytes = 0;
    std::int64_t uploadedMs = 0;
    /** 0 when the service gave none. */
    std::int64_t expiresMs = 0;
    juce::String uploaderId;
    juce::String accountId;
    juce::String epochId;
    /** 64 lower-case hex digits (chunkIdentityDigest). */
    juce::String placementId;
    /** Empty for legacy session rows. */
    juce::String projectId;
    juce::String legacySessionId;
    bool selected = false;
    bool selectionRequired = false;
    std::int64_t selectionRevision = 0;
    /** The permission grant the placement was uploaded under; empty when the upload carried none. */
    juce::String grantId;
    juce::String assertedBy;
    std::int32_t declarationState = noDeclaration;
    std::int64_t declarationRevision = 0;
    bool declarationRedacted = false;

    /** A placement of this computer's or another account's upload that the placement protocol may act on. */
    bool isValidPlacement() const;
};

/** The outcome of one HTTP call. */
struct TransportResult
{
    /** The transport's own failure codes; a response of any status leaves error empty. */
    static constexpr const char* unsafeUrl = "unsafe_url";
    static constexpr const char* readTimeout = "read_timeout";
    static constexpr const char* networkError = "network_error";

    /** A response with a status in 200..299 was read completely. */
    bool ok = false;
    /** 0 when no response was read. */
    std::int32_t status = 0;
    /** The body as text when its bytes are well-formed UTF-8, else empty. */
    juce::String body;
    juce::String error;
    juce::MemoryBlock bodyBytes;
};

/** Whether the call got a response with a status in 200..299. */
inline bool isSuccess (const TransportResult& result)
{
    return result.status >= 200 && result.status <= 299;
}

/** No response, too many requests or a server error: worth trying again later. */
inline bool isRetryableStatus (int status)
{
    return status == 0 || status == 429 || status >= 500;
}

/** A result that failed with this status and error code, for a reply the worker refuses. */
inline TransportResult statusFailure (int status, const juce::String& error)
{
    TransportResult result;
    result.status = status;
    result.error = error;
    return result;
}

namespace CloudUploadAttemptProtocol
{
/** Stages of one upload attempt. */
constexpr std::int32_t stageNone = 0;
constexpr std::int32_t stageReserved = 1;
constexpr std::int32_t stageSealed = 2;
constexpr std::int32_t stageCommitted = 3;
constexpr std::int32_t stageInvalidated = 4;

/** The state of one upload attempt as the selection journal keeps it. */
struct Progress
{
    juce::String attemptId;
    juce::String generation;
    std::int64_t expiresMs = 0;
    std::int32_t stage = stageNone;
};

/** Everything that identifies one upload attempt. */
struct Identity
{
    juce::String placementId;
    /** SHA-256 hex of the chunk's wire message. */
    juce::String wireSha256;
    Chunk::Key key;
    std::uint64_t contentHash = 0;
    /** Length of the wire message. */
    std::int64_t sizeBytes = 0;
    std::int64_t expectedRevision = 0;
    Progress progress;
};
} // namespace CloudUploadAttemptProtocol

} // namespace kestrove::rewrite::engine
