#pragma once

#include "cloud/CloudSyncWorkerFixture.h"
#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudSelectionIntents.h"
#include "engine/foundation/FileHelpers.h"

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::testing
{
/** A project-bound configuration with placements, placement writes and upload attempts on. */
inline engine::CloudConfig placementConfig (const juce::String& apiBase, const juce::String& projectId,
                                            const juce::String& epochId, const juce::String& accountId,
                                            const juce::String& storageOrigin)
{
    engine::CloudConfig config;
    config.apiBase = apiBase;
    config.legacySessionId = "amber-brook-cedar-dune";
    config.bearer = "ann-token";
    config.projectId = projectId;
    config.epochId = epochId;
    config.accountId = accountId;
    config.accountIdentity = "ann@example.test";
    config.placements = true;
    config.placementWrites = true;
    config.uploadAttempts = true;
    config.uploadAttemptStorageOrigin = storageOrigin;
    config.uploads = true;
    return config;
}

/** Writes the chunk where the project cache keeps an own take, so the journal finds it durable. */
inline bool writeOwnChunkFile (const juce::File& projectFolder, const engine::Chunk& chunk)
{
    const auto file = projectFolder.getChildFile (engine::ownChunkFilePath (chunk.key));
    const auto bytes = engine::chunkFileBytes (engine::encodeChunkMessage (chunk));
    return engine::createDirectoryTree (file.getParentDirectory()) &&
           engine::writeFileAtomically (file, bytes.getData(), bytes.getSize());
}

/** The queue entry the worker would make for an own chunk under this configuration. */
inline engine::CloudChunkEntry placementEntry (const engine::CloudConfig& config, const engine::Chunk& chunk)
{
    engine::CloudChunkEntry entry;
    entry.key = chunk.key;
    entry.contentHash = chunk.contentHash;
    entry.sizeBytes = (std::int64_t) engine::encodeChunkMessage (chunk).getSize();
    entry.epochId = config.epochId;
    entry.placementId = engine::chunkIdentityDigest (config.epochId, chunk.key, chunk.contentHash);
    return entry;
}
} // namespace kestrove::rewrite::testing
