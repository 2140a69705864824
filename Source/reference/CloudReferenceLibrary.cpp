// The library's rows and choices: merging index rows, the take chosen per range, the lane listing, the account
// and Freeze. The index file, the audio files, the mix edits and the render list have their own files.

#include "reference/CloudReferenceLibrary.h"

#include "engine/cloud/CloudIdentifiers.h"

#include <algorithm>

#include <juce_cryptography/juce_cryptography.h>

namespace kestrove::rewrite
{

namespace
{

juce::String sha256HexOf (const juce::String& text)
{
    const auto utf8 = text.toUTF8();
    // The terminating zero counted by sizeInBytes is left out of the hash.
    return juce::SHA256 (utf8.getAddress(), utf8.sizeInBytes() - 1).toHexString();
}

} // namespace

CloudReferenceLibrary::CloudReferenceLibrary (const CaptureStatus* transportRecord) : transport (transportRecord)
{
    // The audio callback always finds a list, empty until lanes are live.
    current = std::make_unique<RenderGeneration>();
    // The callback gets a plain pointer while current keeps the ownership, so a published list
    // must stay owned until the callback is done with it.
    published.store (current.get());
}

CloudReferenceLibrary::~CloudReferenceLibrary()
{
    // clear takes the mutex itself, and std::mutex cannot be locked twice by one thread, so it
    // must finish before the lock below.
    clear();
    const std::lock_guard<std::mutex> lock (mutex);
    // The pointer is withdrawn before the lists it could point to are freed.
    published.store (nullptr);
    replaced.clear();
    current.reset();
}

juce::String CloudReferenceLibrary::recordingDigest (const engine::CloudChunkEntry& row)
{
    // The tick range and content hash are not part of the key, so a changed version of the same
    // placement lands on the same entry. The line feeds keep neighbouring ids from running
    // together.
    return sha256HexOf (row.projectId + "\n" + row.accountId + "\n" + row.placementId);
}

juce::String CloudReferenceLibrary::laneIdentity (const engine::CloudChunkEntry& row) const
{
    return engine::cloudLaneIdentity (scopeId, row);
}

juce::String CloudReferenceLibrary::takeKey (const engine::CloudChunkEntry& row) const
{
    // For lane "L" and ticks 960 to 3840 the key is "L:960:3840". With a control suffix added, it
    // is also the path of the take's edits in localMix.
    return laneIdentity (row) + ":" + juce::String (row.key.tickStart) + ":" + juce::String (row.key.tickEnd);
}

bool CloudReferenceLibrary::copyEntry (const juce::String& digest, engine::CloudChunkEntry& out) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = entries.find (digest);
    if (found == entries.end())
        return false;
    out = found->second;
    return true;
}

// Merges by selectionRevision. With revision 5 stored, an incoming 6 replaces the row, another 5
// can only add to it, and a 4 changes nothing except a missing upload authority. The caller
// rebuilds the cloud selections afterwards.
void CloudReferenceLibrary::mergeEntry (const engine::CloudChunkEntry& row, bool fromCloud)
{
    const auto digest = recordingDigest (row);
    if (deletedKeys.count (digest) != 0)
        return;

    const auto found = entries.find (digest);
    const bool exists = found != entries.end();
    // Upload authority stays once known.
    juce::String grantId = row.grantId;
    juce::String assertedBy = row.assertedBy;
    // grantId and assertedBy are kept as a pair, so a stored grant is not combined with the
    // asserter of another row.
    if (exists && found->second.grantId.isNotEmpty())
    {
        grantId = found->second.grantId;
        assertedBy = found->second.assertedBy;
    }
    // A recording not yet stored counts as having an empty grant, so a new row raises the counter
    // only if it brings one.
    if ((exists ? found->second.grantId : juce::String()) != grantId)
        changeCounter.fetch_add (1);

    if (! exists || found->second.selectionRevision < row.selectionRevision)
    {
        entries[digest] = row;
    }
    else if (found->second.selectionRevision == row.selectionRevision)
    {
        auto& stored = found->second;
        // An unknown size of 0 is filled in only from the cloud, and only when range, content,
        // epoch and authority all match, so that it cannot come from a different version.
        if (fromCloud && stored.sizeBytes == 0 && row.sizeBytes > 35 && stored.key == row.key &&
            stored.contentHash == row.contentHash && stored.epochId == row.epochId && grantId == row.grantId &&
            assertedBy == row.assertedBy)
            stored.sizeBytes = row.sizeBytes;
        // Flags of equal revisions are joined by "or", so the result does not depend on the order
        // in which the rows arrive.
        stored.selected = stored.selected || row.selected;
        stored.selectionRequired = stored.selectionRequired || row.selectionRequired;
    }

    // Replacing the row above may have overwritten the authority, so the pair chosen earlier is
    // put back.
    auto& stored = entries[digest];
    stored.grantId = grantId;
    stored.assertedBy = assertedBy;
}

void CloudReferenceLibrary::rebuildCloudSelections()
{
    struct Group
    {
        // Starts below 0 so that a row of revision 0 already opens the group.
        std::int64_t revision = -1;
        std::vector<juce::String> selected;
        bool required = false;
    };
    std::map<juce::String, Group> groups;
    for (const auto& [digest, row] : entries)
    {
        auto& group = groups[takeKey (row)];
        // A higher revision discards what lower ones selected: with A selected at 3 and B at 4,
        // only B remains.
        if (row.selectionRevision > group.revision)
            group = { row.selectionRevision, {}, false };
        if (row.selectionRevision != group.revision)
            continue;
        if (row.selected)
            group.selected.push_back (digest);
        group.required = group.required || row.selectionRequired;
    }

    cloudSelection.clear();
    rangesNeedingChoice.clear();
    for (const auto& [range, group] : groups)
    {
        // Zero or several selected takes at the highest revision, or a row that requires a choice,
        // leave the range undecided.
        if (group.selected.size() == 1 && ! group.required)
            cloudSelection[range] = group.selected.front();
        else
            rangesNeedingChoice.insert (range);
    }
}

bool CloudReferenceLibrary::isSelectedTake (const engine::CloudChunkEntry& row) const
{
    const auto digest = recordingDigest (row);
    // Freeze comes first, then the local choice, then the cloud's. A local choice settles its
    // range, so the cloud is not asked even for the takes it does not name.
    if (freezeSelection)
        return frozenSelection.count (digest) != 0;

    const auto range = takeKey (row);
    if (const auto local = localSelections.find (range); local != localSelections.end())
        return local->second == digest;
    if (const auto cloud = cloudSelection.find (range); cloud != cloudSelection.end())
        return cloud->second == digest;
    return false;
}

bool CloudReferenceLibrary::isTakeHiddenLocally (const engine::CloudChunkEntry& row) const
{
    const auto found = localMix.find (takeKey (row) + controlSuffix (engine::CloudReferenceControl::hidden));
    return found != localMix.end() && found->second.isBool() && (bool) found->second;
}

bool CloudReferenceLibrary::isLaneAudible (const juce::String& laneId) const
{
    const auto found = audibleLanes.find (laneId);
    return found == audibleLanes.end() || found->second;
}

std::vector<engine::CloudReferenceLane> CloudReferenceLibrary::listLanes() const
{
    std::map<juce::String, engine::CloudReferenceLane> lanes;
    // Returns null for a control without a local edit, so the field keeps its default, such as a
    // gain of 0.8. The pointer refers into localMix and is valid only while the caller holds the
    // mutex.
    const auto mixValue = [this] (const juce::String& path) -> const juce::var*
    {
        const auto found = localMix.find (path);
        return found == localMix.end() ? nullptr : &found->second;
    };

    // Lanes arise from rows alone, so a mix edit or audible setting without a recording lists
    // nothing. Walking entries in key order puts the takes in digest order.
    for (const auto& [digest, row] : entries)
    {
        const auto laneId = laneIdentity (row);
        auto& lane = lanes[laneId];
        lane.laneId = laneId;
        lane.accountId = row.accountId;
        lane.epochId = row.epochId;
        lane.projectId = row.projectId.isNotEmpty() ? row.projectId : scopeId;
        lane.streamId = row.key.streamId;
        lane.streamType = row.key.streamType;
        ++lane.takeCount;
        lane.live = liveLanes.count (laneId) != 0;
        lane.choiceIsLocal = ! placementWrites;
        // When placement writes are on, only lanes of the signed-in account can be changed;
        // otherwise the choice is local and open for every lane. Freeze blocks both.
        lane.canChooseTake = ! freezeSelection && (! placementWrites || row.accountId == accountId);

        engine::CloudReferenceTake take;
        take.digest = digest;
        take.tickStart = row.key.tickStart;
        take.tickEnd = row.key.tickEnd;
        take.selected = isSelectedTake (row);
        take.selectionRevision = row.selectionRevision;
        take.hasUploadAuthority = row.grantId.isNotEmpty();
        const auto range = takeKey (row);
        if (const auto* offset = mixValue (range + controlSuffix (engine::CloudReferenceControl::offset)))
            take.offsetTicks = (std::int32_t) (juce::int64) *offset;
        if (const auto* hidden = mixValue (range + controlSuffix (engine::CloudReferenceControl::hidden)))
            take.hidden = (bool) *hidden;
        lane.hasUploadAuthority = lane.hasUploadAuthority || take.hasUploadAuthority;
        lane.takes.push_back (take);
    }

    std::vector<engine::CloudReferenceLane> out;
    out.reserve (lanes.size());
    // Lane controls have paths without a tick range, so they are applied once per lane after its
    // takes are gathered.
    for (auto& [laneId, lane] : lanes)
    {
        if (const auto* gain = mixValue (laneId + controlSuffix (engine::CloudReferenceControl::gain)))
            lane.gain = (float) (double) *gain;
        if (const auto* muted = mixValue (laneId + controlSuffix (engine::CloudReferenceControl::muted)))
            lane.muted = (bool) *muted;
        if (const auto* timeline = mixValue (laneId + controlSuffix (engine::CloudReferenceControl::timeline)))
            lane.timelineBeats = (double) *timeline;
        out.push_back (std::move (lane));
    }
    return out;
}

void CloudReferenceLibrary::setAccount (const juce::String& newAccountId, bool newPlacementWrites)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const bool accountChanged = newAccountId != accountId;
    // The save runs while accountId still names the old account. If it fails, the edits stay dirty
    // and the message is kept for the next folder reset.
    if (accountChanged && ! dirtyLocalMix.empty() && ! saveIndex())
        mixSaveErrorText = Texts::mixSaveFailed;

    if (accountChanged || newPlacementWrites != placementWrites)
    {
        lanesChanged = true;
        changeCounter.fetch_add (1);
        if (accountChanged)
            frozenSelection.clear();
    }
    if (lanesChanged)
        silenceLiveLanesLocked();

    // Atomic so that hasAccountNow can read it without the mutex.
    hasAccount.store (newAccountId.isNotEmpty());
    accountId = newAccountId;
    placementWrites = newPlacementWrites;
}

void CloudReferenceLibrary::setFreeze (bool on)
{
    // Turning Freeze on twice must not rebuild the set, which would replace the takes frozen
    // first.
    if (on == freezeSelection)
        return;

    frozenSelection.clear();
    if (on)
    {
        for (const auto& [digest, row] : entries)
        {
            const auto live = liveLanes.find (laneIdentity (row));
            // A live lane is judged by the digests in its keyText, which is what it was built
            // from, and not by the current choice, which may have changed since. Lanes that are
            // not live fall back on the choice.
            const bool frozen =
                live != liveLanes.end() ? live->second->keyText.contains (digest + ";") : isSelectedTake (row);
            if (frozen)
                frozenSelection.insert (digest);
        }
    }
    else if (statusText == Texts::freezeBlocks)
    {
        statusText.clear();
    }
    // Set after the loop because isSelectedTake would otherwise consult the half-built
    // frozenSelection.
    freezeSelection = on;
    changeCounter.fetch_add (1);
    lanesChanged = true;
}

// Only atomics are written, since the audio callback may be rendering these Nodes from a published
// list; the map and the lists stay untouched.
void CloudReferenceLibrary::silenceLiveLanesLocked()
{
    for (auto& [laneId, node] : liveLanes)
    {
        node->contributing.store (false);
        node->midi.enabled.store (false);
    }
}

} // namespace kestrove::rewrite
