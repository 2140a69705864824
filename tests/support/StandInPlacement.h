#pragma once

// A take placed in a cloud project of the stand-in as another account's computer would have placed it.

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "support/CloudStandIn.h"

#include <optional>

namespace kestrove::rewrite::testing
{

/** The placement id the account's epoch gives this chunk. */
inline juce::String placementIdOf (juce::int64 account, const juce::String& epoch, const engine::Chunk& chunk)
{
    return engine::chunkIdentityDigest (juce::String (account) + "\n" + epoch, chunk.key, chunk.contentHash);
}

/** Has the stand-in hold the chunk as the account's placement `placementId` in the project (`selected` as the
    take of its range when given); whether the stand-in took it. */
inline bool placeOnStandInAs (CloudStandIn& standIn, const juce::String& project, juce::int64 account,
                              const juce::String& epoch, const engine::Chunk& chunk, const juce::String& placementId,
                              std::optional<bool> selected = {})
{
    const auto bytes = engine::encodeChunkMessage (chunk);
    auto* command = new juce::DynamicObject();
    command->setProperty ("cmd", "placement");
    command->setProperty ("projectId", project);
    command->setProperty ("placementId", placementId);
    command->setProperty ("contentHash", engine::toHex64 (chunk.contentHash));
    command->setProperty ("streamId", (int) chunk.key.streamId);
    command->setProperty ("streamType", (int) chunk.key.streamType);
    command->setProperty ("tickStart", chunk.key.tickStart);
    command->setProperty ("tickEnd", chunk.key.tickEnd);
    command->setProperty ("accountId", account);
    command->setProperty ("epochId", epoch);
    if (selected.has_value())
        command->setProperty ("selected", *selected);
    command->setProperty ("bytes", juce::Base64::toBase64 (bytes.getData(), bytes.getSize()));
    return (bool) standIn.command (juce::var (command))["ok"];
}

/** The same, under the placement id another account's computer gives the chunk. */
inline bool placeOnStandIn (CloudStandIn& standIn, const juce::String& project, juce::int64 account,
                            const juce::String& epoch, const engine::Chunk& chunk, std::optional<bool> selected = {})
{
    return placeOnStandInAs (standIn, project, account, epoch, chunk, placementIdOf (account, epoch, chunk), selected);
}

} // namespace kestrove::rewrite::testing
