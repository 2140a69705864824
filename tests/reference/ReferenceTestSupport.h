#pragma once

// A reference library over a fresh cache folder, and cloud index rows for real FLAC takes.

#include "engine/cloud/CloudIdentifiers.h"
#include "playback/PlaybackTestSupport.h"
#include "reference/CloudReferenceLibrary.h"
#include "support/TestEnvironment.h"

#include <memory>
#include <mutex>

namespace kestrove::rewrite::testing
{

constexpr const char* selfAccount = "1001";
constexpr const char* otherAccount = "1002";
constexpr const char* scopeProject = "prj-alpha";

/** The index row the cloud lists for a take of one contributor's stream. */
inline engine::CloudChunkEntry rowFor (const engine::Chunk& chunk, const juce::String& account = otherAccount,
                                       const juce::String& epoch = "epoch-a", std::int64_t revision = 1,
                                       bool selected = true)
{
    engine::CloudChunkEntry row;
    row.key = chunk.key;
    row.key.peer = 0;
    row.contentHash = chunk.contentHash;
    row.sizeBytes = (std::int64_t) chunk.payload.getSize() + 33;
    row.accountId = account;
    row.epochId = epoch;
    row.projectId = scopeProject;
    row.placementId = engine::chunkIdentityDigest (account + "\n" + epoch, row.key, chunk.contentHash);
    row.selected = selected;
    row.selectionRevision = revision;
    return row;
}

/** A library signed in and opened on the project scope in a temporary cache root. */
struct LibraryRig
{
    explicit LibraryRig (const juce::File& cacheRoot, const juce::String& account = selfAccount)
        : root (cacheRoot), library (std::make_unique<CloudReferenceLibrary> (&transport.status))
    {
        transport.set (120.0, 0.0, false);
        open (account);
    }

    void open (const juce::String& account)
    {
        library->setAccount (account, true);
        const std::lock_guard<std::mutex> lock (library->getMutex());
        library->switchFolder (CloudReferenceLibrary::folderFor (root, account, scopeProject), scopeProject);
    }

    /** Delivers the take as the reference worker does. */
    int deliver (const engine::Chunk& chunk, const engine::CloudChunkEntry& row)
    {
        auto copy = chunk;
        return library->receiveResult (std::move (copy), scopeProject, row, std::make_shared<std::atomic<bool>> (true));
    }

    juce::File folder() const { return library->referenceFolder; }

    template<typename Fn>
    auto locked (Fn&& fn)
    {
        const std::lock_guard<std::mutex> lock (library->getMutex());
        return fn (*library);
    }

    juce::File root;
    TransportRig transport;
    std::unique_ptr<CloudReferenceLibrary> library;
};

} // namespace kestrove::rewrite::testing
