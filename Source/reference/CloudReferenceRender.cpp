// The live reference lanes and the render list the audio callback reads, and the maintenance pass that keeps
// them: the callback takes no lock and frees nothing; a replaced list (and any lane only it still names) is freed
// on the library's own threads once the callback acknowledged a later list.

#include "reference/CloudReferenceLibrary.h"

#include "engine/foundation/WorkerStop.h"

#include <algorithm>

namespace kestrove::rewrite
{

CloudReferenceLibrary::Node::Node (const CaptureStatus* transport)
    : mixer (engine::makePlaybackMixer (&store, transport))
{
    mixer->decodeBudgetBytes = engine::PlaybackMixer::referenceLaneDecodeBudgetBytes;
}

CloudReferenceLibrary::Node::~Node()
{
    contributing.store (false);
    if (mixer != nullptr)
        engine::stopWorkerThread (*mixer, "PlaybackMixer");
}

//==============================================================================================================
// The audio callback's side.

void CloudReferenceLibrary::renderBlock (juce::AudioBuffer<float>& buffer, bool playing, double ppq) noexcept
{
    const auto* generation = published.load (std::memory_order_acquire);
    if (generation == nullptr)
        return;

    if (hasAccount.load (std::memory_order_relaxed))
        for (int i = 0; i < generation->liveCount; ++i)
            if (auto* node = generation->live[(std::size_t) i]; node != nullptr && node->contributing.load())
                node->mixer->renderBlock (buffer, playing, 0, ppq);

    // Only after the lanes were rendered: the publisher frees lists retired at or before this epoch.
    acknowledgedEpoch.store (generation->epoch, std::memory_order_release);
}

void CloudReferenceLibrary::acknowledgeWithoutRendering() noexcept
{
    if (const auto* generation = published.load (std::memory_order_acquire))
        acknowledgedEpoch.store (generation->epoch, std::memory_order_release);
}

//==============================================================================================================
// Publication.

void CloudReferenceLibrary::publishRenderList()
{
    auto next = std::make_unique<RenderGeneration>();
    next->epoch = ++renderEpoch;
    for (const auto& [laneId, node] : liveLanes)
    {
        if (next->liveCount >= maxLiveLanes)
            break;
        next->live[(std::size_t) next->liveCount++] = node.get();
        next->keep.push_back (node);
    }

    auto previous = std::move (current);
    current = std::move (next);
    published.store (current.get(), std::memory_order_release);
    if (previous != nullptr)
        replaced.emplace_back (current->epoch, std::move (previous));
    freeAcknowledgedLocked();
}

void CloudReferenceLibrary::freeAcknowledgedLocked()
{
    const auto acknowledged = acknowledgedEpoch.load (std::memory_order_acquire);
    replaced.erase (std::remove_if (replaced.begin(), replaced.end(),
                                    [acknowledged] (const auto& entry) { return entry.first <= acknowledged; }),
                    replaced.end());
}

int CloudReferenceLibrary::waitingGenerations() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return (int) replaced.size();
}

void CloudReferenceLibrary::clear()
{
    const std::lock_guard<std::mutex> lock (mutex);
    sampleRate = 0.0;
    silenceLiveLanesLocked();
    liveLanes.clear();
    publishRenderList();
    changeCounter.fetch_add (1);
}

void CloudReferenceLibrary::setCrossfadeMs (float ms)
{
    const std::lock_guard<std::mutex> lock (mutex);
    crossfadeMs = juce::jlimit (0.0f, maxCrossfadeMs, ms);
    for (auto& [laneId, node] : liveLanes)
        node->mixer->crossfadeMs = crossfadeMs;
}

void CloudReferenceLibrary::setSampleRate (double rate)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (rate == sampleRate)
        return;
    sampleRate = rate;
    lanesChanged = true;
}

//==============================================================================================================
// The maintenance pass.

void CloudReferenceLibrary::runMaintenancePass (std::int64_t nowMs)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (reverifyPending)
        reverifyLocked();
    if (sweepPending)
        sweepStaleFoldersLocked (nowMs);
    if (indexSavePending)
        saveIndex();
    processPendingRemovals();
    enforceBudgetLocked();

    freeAcknowledgedLocked();
    if (lanesChanged)
        rebuildLiveLanesLocked();
}

void CloudReferenceLibrary::reverifyLocked()
{
    reverifyPending = false;
    for (const auto& [digest, row] : entries)
        if (evictedKeys.count (digest) == 0)
            hasVerifiedAudio (row);
    if (! entries.empty() || ! audibleLanes.empty() || ! localSelections.empty())
        saveIndex();
    lanesChanged = true;
}

void CloudReferenceLibrary::sweepStaleFoldersLocked (std::int64_t nowMs)
{
    sweepPending = false;
    const auto parent = referenceFolder.getParentDirectory();
    if (referenceFolder == juce::File() || ! parent.isDirectory() || parent.getFileName() != folderParentName)
        return;

    const auto cutoff = nowMs - staleFolderAgeMs;
    int deleted = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (parent, false, "*", juce::File::findDirectories))
    {
        const auto folder = entry.getFile();
        if (deleted >= maxSweepDeletions)
            break;
        if (folder == referenceFolder || folder.getFileName().length() != folderNameChars || folder.isSymbolicLink())
            continue;

        auto newest = (folder.getLastModificationTime().toMilliseconds() / 1000) * 1000;
        for (const auto& inner : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
            newest = std::max (newest, (inner.getModificationTime().toMilliseconds() / 1000) * 1000);
        if (newest < cutoff && folder.deleteRecursively (false))
            ++deleted;
    }
}

void CloudReferenceLibrary::enforceBudgetLocked()
{
    if (referenceByteBudget <= 0 || ! (sampleRate > 0.0) || verifiedFiles.empty())
        return;

    std::int64_t total = 0;
    for (const auto& [digest, file] : verifiedFiles)
        total += file.sizeBytes;
    if (total <= referenceByteBudget)
        return;

    struct Candidate
    {
        int chosen = 0;
        std::int64_t modifiedMs = 0;
        juce::String digest;
    };
    std::vector<Candidate> candidates;
    for (const auto& [digest, file] : verifiedFiles)
    {
        const auto row = entries.find (digest);
        if (row == entries.end())
            continue;
        const bool chosen = isSelectedTake (row->second);
        if (chosen && liveLanes.count (laneIdentity (row->second)) != 0)
            continue;
        candidates.push_back ({ chosen ? 1 : 0, file.modifiedMs, digest });
    }
    std::stable_sort (candidates.begin(), candidates.end(),
                      [] (const Candidate& a, const Candidate& b)
                      { return a.chosen != b.chosen ? a.chosen < b.chosen : a.modifiedMs < b.modifiedMs; });

    bool evicted = false;
    for (const auto& candidate : candidates)
    {
        if (total <= referenceByteBudget)
            break;
        const auto file = referenceFileFor (entries[candidate.digest]);
        if (file.existsAsFile() && ! file.deleteFile())
            continue;
        total -= verifiedFiles[candidate.digest].sizeBytes;
        verifiedFiles.erase (candidate.digest);
        evictedKeys.insert (candidate.digest);
        evicted = true;
    }
    if (evicted)
    {
        lanesChanged = true;
        saveIndex();
    }
}

std::map<juce::String, CloudReferenceLibrary::LaneRows> CloudReferenceLibrary::rowsByLaneLocked() const
{
    std::map<juce::String, LaneRows> lanes;
    for (const auto& entry : entries)
        lanes[laneIdentity (entry.second)].push_back (&entry);
    return lanes;
}

juce::String CloudReferenceLibrary::laneKeyTextLocked (const LaneRows& rows)
{
    juce::String keyText;
    for (const auto* entry : rows)
        if (isSelectedTake (entry->second) && hasVerifiedAudio (entry->second))
            keyText << entry->first << ";";
    return keyText;
}

std::shared_ptr<CloudReferenceLibrary::Node>
CloudReferenceLibrary::buildNodeLocked (const engine::CloudReferenceLane& lane, const juce::String& keyText,
                                        const LaneRows& rows)
{
    // Only audio lanes play through a mixer; MIDI reference lanes are listed but not played.
    if (lane.streamType != engine::streamTypeByte (engine::StreamType::audio))
        return nullptr;

    auto node = std::make_shared<Node> (transport);
    node->laneId = lane.laneId;
    node->keyText = keyText;
    node->streamId = lane.streamId;
    node->streamType = lane.streamType;
    for (const auto* entry : rows)
    {
        const auto& row = entry->second;
        if (! isSelectedTake (row))
            continue;
        engine::Chunk chunk;
        if (! verifySavedAudio (row, chunk))
            continue;
        chunk.key = row.key;
        chunk.key.peer = 0;
        node->store.put (std::move (chunk), false);
    }
    if (node->store.countOfStream (0, lane.streamId, lane.streamType) == 0)
        return nullptr;

    auto& mixer = *node->mixer;
    applyLaneMix (lane.laneId, mixer);
    mixer.crossfadeMs = juce::jlimit (0.0f, maxCrossfadeMs, crossfadeMs);
    if (! mixer.prepare (0, lane.streamId, lane.streamType, sampleRate))
        return nullptr;
    mixer.active = true;
    if (! mixer.isThreadRunning())
        mixer.startThread();
    node->contributing.store (true);
    return node;
}

void CloudReferenceLibrary::rebuildLiveLanesLocked()
{
    // A list the callback may still read: wait for it before replacing lanes again.
    if (sampleRate > 0.0 && replaced.size() >= 2)
        return;

    std::map<juce::String, std::shared_ptr<Node>> next;
    if (sampleRate > 0.0)
    {
        const auto rows = rowsByLaneLocked();
        for (const auto& lane : listLanes())
        {
            if ((int) next.size() >= maxLiveLanes)
                break;
            if (! isLaneAudible (lane.laneId))
                continue;
            const auto& laneRows = rows.at (lane.laneId);
            const auto keyText = laneKeyTextLocked (laneRows);
            if (keyText.isEmpty())
                continue;
            if (const auto live = liveLanes.find (lane.laneId);
                live != liveLanes.end() && live->second->keyText == keyText)
            {
                live->second->contributing.store (lane.streamType == 0);
                next[lane.laneId] = live->second;
                continue;
            }
            if (auto node = buildNodeLocked (lane, keyText, laneRows))
                next[lane.laneId] = std::move (node);
        }
    }

    lanesChanged = false;
    if (next == liveLanes)
        return;
    changeCounter.fetch_add (1);
    liveLanes = std::move (next);
    publishRenderList();
}

} // namespace kestrove::rewrite
