#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/cloud/CloudRecords.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace kestrove::rewrite::engine
{

/** The durable record of this computer's intent to make each of its uploaded takes the selected take of its
    range: "cloud-selection-intents.json" in the project's cache folder, one row per placement, with the
    progress of the upload attempt carrying it.

    Several instances of one process and several DAW processes may open the same project folder, so nothing is
    cached: every operation takes the process-wide lock and the folder's inter-process lock (100 ms each, else
    "selection_journal_busy"), reads and fully validates the file, runs one mutation and writes the file back
    atomically only when something changed. A file that fails validation is never rewritten: every operation
    fails with "selection_journal_unreadable" until someone replaces it, so a damaged journal cannot silently
    lose the intents it still holds. Worker thread only; never the audio or message thread. */
class CloudSelectionIntents final
{
public:
    static constexpr const char* fileName = "cloud-selection-intents.json";
    static constexpr std::int64_t maxFileBytes = 16777216;
    static constexpr std::size_t maxRows = 16384;
    static constexpr int maxLiveAttempts = 64;
    static constexpr int lockTimeoutMs = 100;
    static constexpr int maxDepth = 8;

    enum State : std::int32_t
    {
        open = 0,
        confirmed = 1,
        superseded = 2,
        abandoned = 3
    };

    struct Row
    {
        juce::String scope;
        juce::String id;
        juce::String sha;
        Chunk::Key key;
        std::uint64_t hash = 0;
        std::int64_t bytes = 0;
        std::int64_t revision = 0;
        std::int32_t state = open;
        std::optional<CloudUploadAttemptProtocol::Progress> attempt;

        /** Same key, content hash, wire length and wire SHA-256 as the chunk. */
        bool matchesChunk (const Chunk& chunk) const;
        /** The attempt, when there is one, is consistent (ids, expiry and stage). */
        bool isWellFormed() const;
        /** scope, id, key, hash, sha and bytes are equal. */
        bool sameIdentity (const Row& other) const;
    };

    struct Candidate
    {
        Candidate() = default;
        Candidate (CloudChunkEntry placement, Chunk take) : entry (std::move (placement)), chunk (std::move (take)) {}

        CloudChunkEntry entry;
        Chunk chunk;
        /** The SHA-256 and length of the chunk's wire message when this pass already took them (fromCandidate
            does), else empty and 0: hashing a take of several MiB costs more than the exchanges it rides on, so
            it is done once per pass and carried. */
        juce::String wireSha256;
        std::int64_t wireBytes = 0;
        /** With a carried digest, the take it was taken of may stand here in place of `chunk`, whose payload is
            then left empty: a batch need not hold a copy of every take it places. */
        std::optional<TakeStamp> take;

        /** The take this candidate describes: `take` when set, else the chunk's. */
        TakeStamp stamp() const { return take.has_value() ? *take : TakeStamp::of (chunk); }
    };

    struct Admission
    {
        std::vector<Row> added;
        std::vector<Row> existing;
        juce::String error;
    };

    explicit CloudSelectionIntents (juce::File projectFolder);

    const juce::File& getFolder() const noexcept { return folder; }

    static Row fromCandidate (const CloudConfig& config, const Candidate& candidate);

    bool load (const CloudConfig& config, std::vector<Row>& rows, juce::String& error) const;
    Admission admitImpl (const CloudConfig& config, const std::vector<Candidate>& candidates,
                         const std::vector<CloudUploadAttemptProtocol::Progress>* progress) const;
    bool containsAttempts (bool& any, juce::String& error) const;
    bool finish (const Row& row, State state, juce::String& error) const;
    bool invalidateAttempt (const Row& row, juce::String& error) const;
    bool acknowledgeAttempt (const CloudConfig& config, const Row& row, const juce::String& receiptBody,
                             const std::function<bool (const juce::String&)>& putUrlTest, juce::String& error) const;

private:
    using RowMap = std::map<juce::String, Row>;
    using Mutation = std::function<bool (RowMap&, bool& changed)>;

    bool update (const Mutation& mutation, juce::String& error) const;

    juce::File folder;
    // Derived from the folder alone, once: the file's contents are never kept between operations.
    juce::File file;
    juce::String lockName;
};

/** SHA-256 of apiBase (trailing "/" removed), accountIdentity, accountId, projectId and epochId joined by line
    feeds; empty when apiBase, accountId, bearer, projectId or epochId is empty. The bearer is required but never
    hashed, so a renewed credential keeps the same rows. */
juce::String journalScope (const CloudConfig& config);

/** SHA-256 of "upload-attempt-v1", scope, id, sha, revision and the upload context's generation, joined by line
    feeds: the same row under the same generation always names the same attempt. */
juce::String makeAttemptId (const CloudSelectionIntents::Row& row, const juce::String& generation);

/** The attempt identity of a journal row (its progress empty when the row carries no attempt). */
CloudUploadAttemptProtocol::Identity makeAttemptIdentity (const CloudSelectionIntents::Row& row);

/** SHA-256, 64 lower-case hex, of a chunk's wire message (encodeChunkMessage), hashed from the chunk without
    encoding the message; empty only when hashing failed (out of memory). */
juce::String wireMessageSha256 (const Chunk& chunk);

/** The journal's file name of an own chunk: "self/<peer>_<streamId>_<streamType>_<tickStart>_<tickEnd>.kschunk". */
juce::String ownChunkFilePath (const Chunk::Key& key);

} // namespace kestrove::rewrite::engine
