#pragma once

// Own recordings for the ownership and upload-review tests: a chunk of the test data filed as this computer's,
// a project folder copied from another account's computer, and whether the stand-in was asked to upload a take.

#include "plugin/ProcessorTestSupport.h"

#include "cloud/CaptureSourceInventory.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/foundation/FileHelpers.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{

/** The test data chunk as this computer's own (peer 0), moved to start at tickStart. */
inline engine::Chunk ownChunk (const char* dataFile, std::int32_t tickStart)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (testDataFile (dataFile).loadFileAsData (bytes));
    engine::Chunk chunk;
    EXPECT_TRUE (engine::decodeChunkMessage (bytes.getData(), bytes.getSize(), chunk));
    chunk.key.peer = 0;
    chunk.key.tickEnd = tickStart + (chunk.key.tickEnd - chunk.key.tickStart);
    chunk.key.tickStart = tickStart;
    return chunk;
}

/** Whether any upload request (upload URLs, an upload attempt, a commit) named this content hash. */
inline bool uploadNamed (CloudStandIn& standIn, std::uint64_t contentHash)
{
    const auto hex = engine::toHex64 (contentHash);
    for (const auto& request : standIn.requests())
        if (request.method == "POST" && request.body.toString().contains (hex))
            return true;
    return false;
}

/** Makes the processor's project folder one copied from `account`'s computer (its inventory says copied, that
    account's file records `copied`) and puts the take in the own store; whether the folder could be made. */
inline bool seedCopiedFolder (PluginProcessor& processor, const engine::Chunk& copied, const juce::String& account)
{
    const auto folder = processor.getProjectCache().projectFolder();
    // The processor's cache probe may be creating the cache root at this moment: a plain mkdir of a missing
    // parent would then fail on the folder the probe just made.
    if (! engine::createDirectoryTree (folder) ||
        ! folder.getChildFile (engine::ownership_files::inventoryName)
              .replaceWithText (R"({"version":1,"copiedSource":true,"knownAttribution":true})"))
        return false;
    {
        CaptureSourceInventory inventory;
        inventory.bind (folder, account);
        inventory.recordCapture (copied);
        inventory.flush();
    }
    processor.getOwnStore().put (engine::Chunk (copied), false);
    return true;
}

} // namespace kestrove::rewrite::testing
