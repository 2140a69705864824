// The live reference lanes and the render list the audio callback reads, and the maintenance pass that keeps
// them: the callback takes no lock and frees nothing; a replaced list (and any lane only it still names) is freed
// on the library's own threads once the callback acknowledged a later list.

#include "reference/CloudReferenceLibrary.h"

#include "engine/foundation/WorkerStop.h"

#include <algorithm>

namespace kestrove::rewrite
{

namespace
{
constexpr auto midiType = engine::streamTypeByte (engine::StreamType::midi);
} // namespace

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

std::uint64_t CloudReferenceLibrary::renderBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                                  bool playing, double ppq, double bpm, double sampleRate) noexcept
{
    const auto* generation = published.load (std::memory_order_acquire);
    if (generation == nullptr)
        return 0;

    const int frames = buffer.getNumSamples();
    releaseLanesLeftBehind (*generation, midi);
    for (int i = 0; i < generation->retiredCount; ++i)
        generation->retired[(std::size_t) i]->midi.render (midi, frames, false, ppq, bpm, sampleRate);

    // Signed out: the lanes stay listed but make no sound, and MIDI lanes let go of their notes.
    const bool audible = hasAccount.load (std::memory_order_relaxed);
    const auto& pin = generation->pinned;
    std::uint64_t windowKey = 0;
    for (int i = 0; i < generation->liveCount; ++i)
    {
        auto* node = generation->live[(std::size_t) i];
        if (node == nullptr)
            continue;
        if (audible && node->contributing.load())
        {
            node->mixer->renderBlock (buffer, playing, 0, ppq);
            // The receive lane steps aside only while this lane really sounded from the window it was pinned on
            // and nothing changed since: a mix edit or a new choice moves the counter and brings it back at once.
            if (node == pin.node && pin.counter == changeCounter.load (std::memory_order_relaxed) &&
                node->mixer->renderedThisBlock.load (std::memory_order_relaxed) &&
                node->mixer->renderedWindowId.load (std::memory_order_relaxed) == pin.laneSerial)
                windowKey = pin.receiveSerial;
        }
        // An audio lane's player never holds a schedule: only MIDI lanes spend the player's work.
        if (node->streamType == midiType)
            node->midi.render (midi, frames, playing && audible, ppq, bpm, sampleRate);
    }

    // Only after the lanes were rendered: the publisher frees lists retired at or before this epoch.
    lastRendered = generation;
    acknowledgedEpoch.store (generation->epoch, std::memory_order_release);
    return windowKey;
}

void CloudReferenceLibrary::releaseLanesLeftBehind (const RenderGeneration& generation, juce::MidiBuffer& midi) noexcept
{
    // The list rendered last is still allocated: it is freed only once a later epoch is acknowledged, which
    // happens below. Its MIDI lanes that this list names neither live nor retired (a list has room for only so
    // many retired lanes) would otherwise never be played again, holding whatever notes they sounded.
    const auto* previous = lastRendered;
    if (previous == nullptr || previous == &generation)
        return;

    const auto names = [&generation] (const Node* node)
    {
        const auto liveEnd = generation.live.begin () + generation.liveCount;
        const auto retiredEnd = generation.retired.begin () + generation.retiredCount;
        return std::find (generation.live.begin (), liveEnd, node) != liveEnd ||
               std::find (generation.retired.begin (), retiredEnd, node) != retiredEnd;
    };
    const auto release = [&] (Node* node)
    {
        if (node != nullptr && node->streamType == midiType && !names (node))
            node->midi.releaseHeldNotes (midi);
    };

    for (int i = 0; i < previous->liveCount; ++i)
        release (previous->live[(std::size_t) i]);
    for (int i = 0; i < previous->retiredCount; ++i)
        release (previous->retired[(std::size_t) i]);
}

bool CloudReferenceLibrary::awaitLaneWindows (double ppq, int numFrames, double maxWaitMs)
{
    // The list read here stays alive through the renderBlock that follows: lists are freed only once the callback
    // acknowledged a later one, which it does at the end of that render.
    const auto* generation = published.load (std::memory_order_acquire);
    if (generation == nullptr || ! hasAccount.load (std::memory_order_relaxed))
        return true;
    for (int i = 0; i < generation->liveCount; ++i)
    {
        auto* node = generation->live[(std::size_t) i];
        // A MIDI lane plays through its player, not from a baked window.
        if (node == nullptr || node->streamType == midiType || ! node->contributing.load())
            continue;
        if (! node->mixer->awaitWindowFor (ppq, numFrames, maxWaitMs))
            return false;
    }
    return true;
}

void CloudReferenceLibrary::acknowledgeWithoutRendering (juce::MidiBuffer& midi) noexcept
{
    const auto* generation = published.load (std::memory_order_acquire);
    if (generation == nullptr)
        return;
    for (int i = 0; i < generation->liveCount; ++i)
        if (auto* node = generation->live[(std::size_t) i]; node->streamType == midiType)
            node->midi.releaseHeldNotes (midi);
    for (int i = 0; i < generation->retiredCount; ++i)
        generation->retired[(std::size_t) i]->midi.releaseHeldNotes (midi);
    releaseLanesLeftBehind (*generation, midi);
    lastRendered = generation;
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
    next->pinned = pinnedCopyLocked();

    if (const auto* previous = current.get())
    {
        // MIDI lanes the callback may not have let go of yet: those still waiting in an unacknowledged list, then
        // those that leave the live list now. Past the room of a list the oldest waiting ones are dropped from
        // it; the list the callback rendered last still holds them, so none is freed before the callback moved
        // on, and the callback ends their notes when it finds them gone (releaseLanesLeftBehind).
        std::vector<std::shared_ptr<Node>> retiring;
        const auto heldBy = [previous] (const Node* node)
        {
            for (const auto& held : previous->keep)
                if (held.get() == node)
                    return held;
            return std::shared_ptr<Node>();
        };
        if (acknowledgedEpoch.load (std::memory_order_acquire) < previous->epoch)
            for (int i = 0; i < previous->retiredCount; ++i)
                retiring.push_back (heldBy (previous->retired[(std::size_t) i]));
        for (int i = 0; i < previous->liveCount; ++i)
        {
            auto* node = previous->live[(std::size_t) i];
            const auto liveEnd = next->live.begin() + next->liveCount;
            if (node->streamType != midiType || std::find (next->live.begin(), liveEnd, node) != liveEnd)
                continue;
            node->midi.enabled.store (false);
            retiring.push_back (heldBy (node));
        }
        const auto first = retiring.size() > (std::size_t) maxRetiredNodes ? retiring.size() - maxRetiredNodes : 0;
        for (auto i = first; i < retiring.size(); ++i)
        {
            if (retiring[i] == nullptr)
                continue;
            next->retired[(std::size_t) next->retiredCount++] = retiring[i].get();
            next->keep.push_back (std::move (retiring[i]));
        }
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
    resetPinnedLocked();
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
    // Retired MIDI lanes the callback has played once more (their notes ended) are dropped by a fresh list.
    if (current != nullptr && current->retiredCount > 0 &&
        acknowledgedEpoch.load (std::memory_order_acquire) >= current->epoch && replaced.size() <= 1)
        publishRenderList();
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
    const bool midiLane = lane.streamType == engine::streamTypeByte (engine::StreamType::midi);
    if (! midiLane && lane.streamType != engine::streamTypeByte (engine::StreamType::audio))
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

    // A MIDI lane plays its notes into the host's MIDI output; its mixer never runs.
    if (midiLane)
    {
        engine::rebuildMidiEventSchedule (node->midi, node->store, 0, lane.streamId, engine::StreamType::midi);
        node->midi.enabled.store (true);
        return node;
    }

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
                const bool midiLane = lane.streamType == engine::streamTypeByte (engine::StreamType::midi);
                live->second->contributing.store (! midiLane);
                live->second->midi.enabled.store (midiLane);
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
    resetPinnedLocked();
    changeCounter.fetch_add (1);
    liveLanes = std::move (next);
    publishRenderList();
}

} // namespace kestrove::rewrite
