// Keeping the own earlier takes as a read-only reference lane: the move off the own master stream (with capture
// quiet), the marker file that brings the lanes back when the project folder is attached again, and its retry.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <algorithm>

namespace kestrove::rewrite
{

namespace
{
constexpr const char* limitText =
    "The reference lane limit has been reached. Your earlier takes remain on their original lane.";
constexpr std::uint32_t firstUnusableStreamId = 65536;

/** Names the lane's stream in this instance's directory, which the playlist, the peers and the track instances
    of a Hub read its lanes' names from: without it the lane shows as a bare stream number. */
void labelLaneStream (StreamDirectory& directory, const ImportedReferenceLanes::Lane& lane)
{
    directory.setLabel (lane.streamId, engine::streamTypeByte (engine::StreamType::audio), lane.label);
    if (lane.midi)
        directory.setLabel (lane.streamId, engine::streamTypeByte (engine::StreamType::midi), lane.label);
}

/** The lanes as they stand (a copy taken under the lanes' mutex). */
std::vector<ImportedReferenceLanes::Lane> lanesOf (ImportedReferenceLanes& lanes)
{
    const std::lock_guard<std::mutex> lock (lanes.mutex);
    return lanes.lanes;
}
} // namespace

ReferenceImportOutcome PluginProcessor::importSelfLaneAsReferenceWithOutcome (const std::set<engine::Chunk::Key>& keep)
{
    ReferenceImportOutcome outcome;
    projectCache.waitForAttachPass();

    juce::String label;
    std::uint32_t streamId = std::max<std::uint32_t> (1, hubLink.leases.nextSendStreamId.load());
    std::size_t laneCount = 0;
    {
        const std::lock_guard<std::mutex> lock (importedLanes.mutex);
        laneCount = importedLanes.lanes.size();
        label = laneCount == 0 ? juce::String ("imported") : "imported " + juce::String ((int) laneCount + 1);
        for (const auto& lane : importedLanes.lanes)
            streamId = std::max<std::uint32_t> (streamId, lane.streamId + 1u);
    }
    std::vector<engine::ChunkStore::IndexEntry> index;
    ownStore.keysOfPeer (0, index);
    bool masterHoldsTakes = false;
    for (const auto& entry : index)
    {
        streamId = std::max<std::uint32_t> (streamId, entry.key.streamId + 1u);
        masterHoldsTakes =
            masterHoldsTakes ||
            (entry.key.streamId == 0 && entry.key.streamType <= engine::streamTypeByte (engine::StreamType::midi));
    }

    if ((streamId >= firstUnusableStreamId || (int) laneCount >= ImportedReferenceLanes::laneCount) && masterHoldsTakes)
    {
        outcome.message = limitText;
        return outcome;
    }

    int moved = 0;
    if (streamId < firstUnusableStreamId)
        runWithEncoderQuiesced (
            [&] { moved = importedLanes.importFromSelfMaster ((std::uint16_t) streamId, label, keep); });
    captureHeld.store (false);
    {
        const std::lock_guard<std::mutex> lock (fingerprintMutex);
        fingerprintSettled = true;
    }

    if (moved == 0)
    {
        engine::logToDiagnostics ("IMPORT: nothing on the self master stream to keep as a reference lane");
        return outcome;
    }

    for (const auto& lane : lanesOf (importedLanes))
        if (lane.streamId == streamId)
            labelLaneStream (hubLink.directory, lane);
    hubLink.syncStreamDirectoryFromStores();
    auto& next = hubLink.leases.nextSendStreamId;
    for (auto current = next.load(); current < streamId + 1 && ! next.compare_exchange_weak (current, streamId + 1);)
    {
    }

    outcome.markerSaved = saveImportedReferenceLanes();
    if (! outcome.markerSaved)
        engine::logToDiagnostics ("IMPORT: the reference-lane marker could not be written under " +
                                  engine::abbreviatePathForLog (projectCache.projectFolder().getFullPathName()) +
                                  "; the lane plays now but will not come back on reopen");
    engine::logToDiagnostics ("IMPORT: " + juce::String (moved) +
                              " take(s) moved from the self master stream to stream " + juce::String (streamId) +
                              " as the read-only reference lane \"" + label + "\"; live capture continues on stream 0");
    outcome.imported = true;
    outcome.label = label;
    return outcome;
}

bool PluginProcessor::saveImportedReferenceLanes()
{
    const auto folder = projectCache.projectFolder();
    const bool saved = folder != juce::File() && importedLanes.writeTo (folder);
    const std::lock_guard<std::mutex> lock (importMutex);
    referenceMarkerUnsaved = ! saved;
    referenceMarkerFailedFolder = saved ? juce::File() : folder;
    return saved;
}

bool PluginProcessor::isReferenceMarkerUnsaved()
{
    const std::lock_guard<std::mutex> lock (importMutex);
    return referenceMarkerUnsaved;
}

void PluginProcessor::restoreImportedReferenceLanes (const juce::File& folder)
{
    bool retry = false;
    {
        const std::lock_guard<std::mutex> lock (importMutex);
        // A project folder is named by its cache id: a move of the cache, or a root another instance chose, brings
        // the same folder to another root, where the lanes that play were never written either.
        retry = referenceMarkerUnsaved && referenceMarkerFailedFolder.getFileName() == folder.getFileName();
        if (! retry)
        {
            referenceMarkerUnsaved = false;
            referenceMarkerFailedFolder = juce::File();
        }
    }

    int markerState = 0;
    if (retry)
    {
        // The lanes that play now were never written here: write them instead of reading an older marker.
        markerState = saveImportedReferenceLanes() ? 1 : 0;
    }
    else
    {
        const int lanes = importedLanes.reloadFrom (folder);
        markerState = lanes > 0 ? 1 : 0;
        for (int lane = 0; lane < lanes; ++lane)
            importedLanes.ensureLaneMixer (lane);
    }

    const auto lanes = lanesOf (importedLanes);
    engine::logToDiagnostics ("IMPORT: cache attached at " + engine::abbreviatePathForLog (folder.getFullPathName()) +
                              " marker=" + juce::String (markerState) + " lanes=" + juce::String ((int) lanes.size()));
    for (const auto& lane : lanes)
        labelLaneStream (hubLink.directory, lane);
}

} // namespace kestrove::rewrite
