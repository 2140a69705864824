// The pinned lane: the live reference lane that plays exactly what the receive lane plays (this computer's own
// recordings of the bound project, come back from the cloud as the project's automatic reference). While it
// plays that window the audio callback hands the receive lane the window key, and the receive lane fades out
// so the same recordings do not sound twice.

#include "reference/CloudReferenceLibrary.h"

#include "engine/cloud/CloudIdentifiers.h"

namespace kestrove::rewrite
{

namespace
{

/** What the search compares of a mixer's published window, copied under that mixer's bake lock. */
struct WindowView
{
    bool present = false;
    bool reusable = false;
    std::uint64_t serial = 0;
    std::shared_ptr<const std::vector<engine::Chunk>> chunks;
    double sampleRate = 0.0;
    double bpm = 0.0;
    float crossfadeMs = engine::PlaybackMixer::defaultCrossfadeMs;
};

WindowView viewOf (engine::PlaybackMixer& mixer)
{
    const std::lock_guard<std::mutex> lock (mixer.getBakeMutex());
    WindowView view;
    if (const auto* window = mixer.getPublishedWindow())
    {
        view.present = true;
        view.reusable = mixer.canReuseBakedWindow (*window);
        view.serial = window->windowId;
        view.chunks = window->chunkSet;
        view.sampleRate = window->hostSampleRate;
        view.bpm = window->bpm;
        view.crossfadeMs = window->crossfadeMs;
    }
    return view;
}

bool sameChunk (const engine::Chunk& a, const engine::Chunk& b)
{
    return a.key == b.key && a.contentHash == b.contentHash && a.frames == b.frames &&
           a.silenceMarker == b.silenceMarker && a.lossless == b.lossless && a.payload == b.payload;
}

/** The lane's window holds the same recording under the same key. */
bool windowHolds (const std::vector<engine::Chunk>& chunks, const engine::Chunk& chunk)
{
    const auto found =
        std::lower_bound (chunks.begin(), chunks.end(), chunk.key,
                          [] (const engine::Chunk& c, const engine::Chunk::Key& key) { return c.key < key; });
    return found != chunks.end() && sameChunk (*found, chunk);
}

} // namespace

void CloudReferenceLibrary::resetPinnedLocked()
{
    pinned = PinnedLane {};
}

CloudReferenceLibrary::PinnedCopy CloudReferenceLibrary::pinnedCopyLocked() const
{
    if (pinned.node == nullptr)
        return {};
    for (const auto& [laneId, node] : liveLanes)
        if (node.get() == pinned.node)
            return { pinned.node, pinned.receiveSerial, pinned.laneSerial, pinned.counter };
    return {};
}

void CloudReferenceLibrary::updatePinnedLane (const PinSource& source)
{
    // The receive lane's window first, under its own lock, never inside the library's.
    const auto receive = source.receiveMixer != nullptr ? viewOf (*source.receiveMixer) : WindowView {};

    const std::lock_guard<std::mutex> lock (mutex);
    const auto ownership = source.ownershipGeneration ? source.ownershipGeneration() : 0;
    const bool searchable = automaticRestore && source.accountId.isNotEmpty() && source.accountId == accountId &&
                            source.projectId == scopeId && source.projectId == sessionBindingProject &&
                            source.deviceEpochId.isNotEmpty() && source.deviceEpochId == sessionBindingEpoch &&
                            receive.present && receive.reusable && receive.chunks != nullptr &&
                            ! receive.chunks->empty() && ! liveLanes.empty();

    const Node* candidate = nullptr;
    std::uint64_t candidateSerial = 0;
    if (searchable)
    {
        bool firstPlainLane = true;
        for (const auto& [laneId, node] : liveLanes)
        {
            // Only a lane the user left alone (no audible entry, an audio lane playing at its defaults) can stand
            // in for the receive lane, and only when its window was baked the same way.
            if (audibleLanes.count (laneId) != 0 ||
                node->streamType != engine::streamTypeByte (engine::StreamType::audio) || ! node->contributing.load())
                continue;
            const auto lane = viewOf (*node->mixer);
            if (! lane.present || ! lane.reusable || lane.chunks == nullptr || lane.sampleRate != receive.sampleRate ||
                lane.bpm != receive.bpm || lane.crossfadeMs != receive.crossfadeMs)
                continue;

            // Nothing moved since the pin: the chunk-by-chunk comparison is not repeated.
            if (firstPlainLane && pinned.node == node.get() && pinned.receiveSerial == receive.serial &&
                pinned.laneSerial == lane.serial && pinned.counter == changeCounter.load() &&
                pinned.ownershipGeneration == ownership && current != nullptr && current->pinned == pinnedCopyLocked())
                return;
            firstPlainLane = false;

            if (laneRepeatsReceiveLocked (laneId, *lane.chunks, *receive.chunks, source))
            {
                candidate = node.get();
                candidateSerial = lane.serial;
                break;
            }
        }
    }

    const bool ownershipMoved = source.ownershipGeneration && source.ownershipGeneration() != ownership;
    if (ownershipMoved || candidate == nullptr)
    {
        if (pinned.node != nullptr)
            changeCounter.fetch_add (1);
        pinned = PinnedLane {};
        pinned.counter = changeCounter.load();
        pinned.ownershipGeneration = ownership;
        return;
    }

    const auto counter = changeCounter.load();
    const bool same = pinned.node == candidate && pinned.receiveSerial == receive.serial &&
                      pinned.laneSerial == candidateSerial && pinned.counter == counter &&
                      pinned.ownershipGeneration == ownership && current != nullptr &&
                      current->pinned == pinnedCopyLocked();
    if (same)
        return;
    pinned = { candidate, receive.serial, candidateSerial, counter, ownership, receive.chunks };
    if (replaced.size() <= 1)
        publishRenderList();
    else
        lanesChanged = true;
}

bool CloudReferenceLibrary::laneRepeatsReceiveLocked (const juce::String& laneId,
                                                      const std::vector<engine::Chunk>& laneChunks,
                                                      const std::vector<engine::Chunk>& receiveChunks,
                                                      const PinSource& source) const
{
    for (const auto& chunk : receiveChunks)
    {
        if (chunk.key.streamType != engine::streamTypeByte (engine::StreamType::audio) || chunk.contentHash == 0)
            return false;
        if (! source.isConfirmed || ! source.isConfirmed (chunk))
            return false;

        // The row the cloud lists for this very upload of this computer's take.
        engine::CloudChunkEntry probe;
        probe.projectId = source.projectId;
        probe.accountId = source.accountId;
        probe.placementId = engine::chunkIdentityDigest (source.deviceEpochId, chunk.key, chunk.contentHash);
        const auto row = entries.find (recordingDigest (probe));
        if (row == entries.end())
            return false;
        const auto& entry = row->second;
        if (entry.grantId.isNotEmpty() || entry.accountId != source.accountId || entry.projectId != source.projectId ||
            entry.epochId != source.deviceEpochId || entry.key != chunk.key || entry.contentHash != chunk.contentHash ||
            ! isSelectedTake (entry) || laneIdentity (entry) != laneId)
            return false;
        if (! windowHolds (laneChunks, chunk))
            return false;
    }
    return true;
}

} // namespace kestrove::rewrite
