// The audible reference lanes as sources of a session mix export: fresh mixers over the live lanes' stores with
// the takes and local mix that play now, one attribution row per exported recording, and a digest of the
// selection and mix so the export notices a change while it waits. It never waits itself: a lane still moving
// answers with a retry flag and a sentence.

#include "reference/CloudReferenceLibrary.h"

#include "engine/cloud/CloudIdentifiers.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cmath>

namespace kestrove::rewrite
{

namespace
{

// The stop lambda turns a gate into the answer: message becomes the error, retry sets
// referencesPending, and kick sets passRequested.
struct Gate
{
    const char* message;
    bool retry;
    bool kick;
};

// The flags fall into three groups. A held lock or busy store clears by waiting; missing or stale
// audio also asks for a pass; a lost sign-in, an unchosen version, a decoder failure or a refused
// selection sets neither flag.
constexpr Gate busyGate { "Reference audio is being updated. Wait for it to finish, then retry export.", true, false };
constexpr Gate signedOutGate { "Reference access is unavailable. Sign in again before exporting references.", false,
                               false };
constexpr Gate preparingGate { "Reference audio is still preparing. Wait for it to finish, then retry export.", true,
                               true };
constexpr Gate noChoiceGate { "Choose a version for each audible reference before exporting.", false, false };
constexpr Gate notLiveGate {
    "An audible reference is not available. Finish downloading it or turn it off before exporting.", true, true
};
constexpr Gate refreshingGate { "An audible reference is being refreshed. Retry when it is ready.", true, true };
constexpr Gate versionMissingGate { "An audible reference version is missing. Finish downloading it before exporting.",
                                    true, true };
constexpr Gate decoderGate { "A reference decoder could not be prepared.", false, false };
constexpr Gate storeBusyGate { "Selected reference audio is busy. Retry when it is ready.", true, false };
constexpr Gate tooLargeGate {
    "Selected reference audio exceeds the export selection limit or has an unsupported format.", false, false
};
constexpr Gate incompleteGate { "The selected reference audio is incomplete. Retry after it has downloaded.", true,
                                true };
constexpr Gate bakingGate { "Reference audio is being rendered. Retry when it is ready.", true, false };

// A fixed number of places keeps the digest text steady: gain 0.5 with nine places prints as
// 0.500000000. NaN and infinity print as zero.
juce::String decimals (double value, int places)
{
    return juce::String (std::isfinite (value) ? value : 0.0, places);
}

// With a grant id, the row's account is recorded as the storage payer and not as the contributor,
// whose field stays present but null.
juce::var attributionRow (const engine::CloudChunkEntry& row)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("projectId", row.projectId);
    const bool granted = row.grantId.isNotEmpty();
    object->setProperty ("contributor", granted ? juce::var() : juce::var (row.accountId));
    if (granted)
    {
        object->setProperty ("storagePayer", row.accountId);
        object->setProperty ("uploadAuthority", engine::uploadAuthorityToVar (row));
    }
    object->setProperty ("placementId", row.placementId);
    object->setProperty ("epochId", row.epochId);
    object->setProperty ("contentHash", engine::toHex64 (row.contentHash));
    object->setProperty ("tickStart", row.key.tickStart);
    object->setProperty ("tickEnd", row.key.tickEnd);
    return juce::var (object);
}

} // namespace

// Works in two passes over the lanes: the first builds the digest, the second checks readiness and
// builds the mixers. On a refusal the record may already hold sources of earlier lanes, so a
// caller has to look at error before using them.
ExportService::MixdownSources
CloudReferenceLibrary::prepareMixdownReferences (double exportSampleRate, const ExportService::MixdownSources& session,
                                                 std::uint64_t ownershipGeneration)
{
    ExportService::MixdownSources record;
    // Moves the record out, so its result must be returned at once and record not touched again.
    const auto stop = [this, &record] (const Gate& gate)
    {
        record.error = gate.message;
        record.referencesPending = gate.retry;
        if (gate.kick)
            passRequested.store (true);
        return std::move (record);
    };

    // A busy mutex is answered with a retry instead of a wait. Once taken, the lock is held to the
    // end, because rows and chosen hold plain pointers to the library's entries.
    std::unique_lock<std::mutex> lock (mutex, std::try_to_lock);
    if (! lock.owns_lock())
        return stop (busyGate);

    if (! hasAccount.load())
    {
        // With no account and nothing loaded there is nothing to export, so the empty record goes
        // back without an error.
        if (liveLanes.empty() && entries.empty())
            return record;
        return stop (signedOutGate);
    }

    const auto lanes = listLanes();
    const auto rows = rowsByLaneLocked();
    const auto audioType = engine::streamTypeByte (engine::StreamType::audio);

    // The digest covers every audible audio lane with what it would play and how, so a change while the export
    // waits is noticed.
    juce::String digestText;
    digestText << accountId << "\n" << scopeId << "\n" << scopeEpochId << "\n" << (freezeSelection ? "1" : "0");
    for (const auto& lane : lanes)
    {
        // Muted and zero-gain lanes count here although the second loop skips them, so unmuting
        // one during the wait changes the signature.
        if (lane.streamType != audioType || ! isLaneAudible (lane.laneId))
            continue;
        digestText << "\n" << lane.laneId;
        for (const auto* entry : rows.at (lane.laneId))
            if (isSelectedTake (entry->second))
                digestText << ":" << entry->first;

        const auto live = liveLanes.find (lane.laneId);
        const auto settings =
            live != liveLanes.end() ? live->second->mixer->mixSettings() : engine::PlaybackMixer::RenderSnapshot {};
        // A live lane is described by its mixer's current settings, another by the stored lane
        // values and freshly built clip edits.
        const bool fromMixer = live != liveLanes.end();
        const auto edits = fromMixer ? settings.edits : buildClipEdits (lane.laneId);
        digestText << ":" << decimals (fromMixer ? settings.gain : lane.gain, 9) << ":"
                   << ((fromMixer ? settings.muted : lane.muted) ? "1" : "0") << ":"
                   << (fromMixer && settings.soloSilenced ? "1" : "0") << ":"
                   << decimals (fromMixer ? settings.offsetBeats : lane.timelineBeats, 12) << ":"
                   << decimals (crossfadeMs, 9);
        if (edits != nullptr)
        {
            for (const auto& [key, ticks] : edits->offsets)
                digestText << ":move:" << (int) key.streamId << ":" << key.tickStart << ":" << key.tickEnd << ":"
                           << ticks;
            for (const auto& key : edits->hidden)
                digestText << ":hide:" << (int) key.streamId << ":" << key.tickStart << ":" << key.tickEnd;
        }
    }
    const auto utf8 = digestText.toUTF8();
    // sizeInBytes counts the terminating zero, which the minus one keeps out of the hash. Being
    // set before the later gates, the signature also comes with their refusals.
    record.referenceSignature = juce::SHA256 (utf8.getAddress(), utf8.sizeInBytes() - 1).toHexString();

    if (lanesChanged || reverifyPending)
        return stop (preparingGate);

    juce::Array<juce::var> attribution;
    for (const auto& lane : lanes)
    {
        // Silent lanes are skipped ahead of the gates, so a muted reference that is not ready
        // cannot block the export. Writing the gain test as a negation skips NaN as well.
        if (lane.streamType != audioType || ! isLaneAudible (lane.laneId) || lane.muted || ! (lane.gain > 0.0f))
            continue;

        std::vector<const engine::CloudChunkEntry*> chosen;
        for (const auto* entry : rows.at (lane.laneId))
            if (isSelectedTake (entry->second))
                chosen.push_back (&entry->second);
        if (chosen.empty())
            return stop (noChoiceGate);
        // Both lists are needed: chosen is what the store must contain, audible is what gets
        // attributed. A lane whose takes are all hidden adds nothing and raises no error.
        std::vector<const engine::CloudChunkEntry*> audible;
        for (const auto* row : chosen)
            if (! isTakeHiddenLocally (*row))
                audible.push_back (row);
        if (audible.empty())
            continue;

        const auto live = liveLanes.find (lane.laneId);
        if (live == liveLanes.end())
            return stop (notLiveGate);
        auto& node = *live->second;
        if (! node.contributing.load())
            return stop (refreshingGate);
        // The semicolon keeps a digest from matching the front of a longer entry in keyText.
        for (const auto* row : chosen)
            if (! node.keyText.contains (recordingDigest (*row) + ";"))
                return stop (versionMissingGate);

        auto mixer = engine::makePlaybackMixer (&node.store, transport);
        if (! mixer->prepare (0, lane.streamId, lane.streamType, exportSampleRate))
            return stop (decoderGate);
        const auto settings = node.mixer->mixSettings();
        mixer->active = true;
        mixer->crossfadeMs = juce::jlimit (0.0f, maxCrossfadeMs, settings.crossfadeMs);
        mixer->gain = juce::jlimit (0.0f, 1.0f, settings.gain);
        mixer->muted = settings.muted;
        mixer->soloed = settings.soloed;
        mixer->soloSilenced = settings.soloSilenced;
        mixer->offsetBeats = std::isfinite (settings.offsetBeats)
                                 ? juce::jlimit (-maxTimelineBeats, maxTimelineBeats, settings.offsetBeats)
                                 : 0.0;
        mixer->setClipEdits (settings.edits);

        // The export copies these versions out of the lane's store when it starts, so later changes of the live
        // lane do not reach the file.
        ExportService::MixdownSources::Selection selection;
        const auto collected = node.store.collectExportSelection (0, lane.streamId, false, selection.refs);
        if (collected == engine::ChunkStore::selectionBusy)
            return stop (storeBusyGate);
        if (collected != engine::ChunkStore::selectionCollected)
            return stop (tooLargeGate);
        // Hidden takes count too: with three chosen and one hidden, the store must give three
        // refs, not two. The hiding itself travels in the clip edits set above.
        if (selection.refs.size() != chosen.size())
            return stop (incompleteGate);
        selection.store = &node.store;

        // The pinned lane plays the session's own lane: the export is told, so those recordings sound once.
        const bool sessionHasLane = ! session.mixers.empty() && ! session.chunkSets.empty();
        // A storeControl call since pinning has raised changeCounter, so the pin no longer counts
        // and the lane is exported without a duplicate entry.
        if (sessionHasLane && pinned.node == &node && pinned.payload != nullptr &&
            pinned.counter == changeCounter.load() && pinned.ownershipGeneration == ownershipGeneration)
        {
            // The lock is held to the end of this block, so that it covers the reads of the window
            // below.
            std::unique_lock<std::mutex> bake (node.mixer->getBakeMutex(), std::try_to_lock);
            if (! bake.owns_lock())
                return stop (bakingGate);
            const auto* window = node.mixer->getPublishedWindow();
            // A window baked at 44100 Hz does not match an export at 48000 Hz, and then no
            // duplicate is noted. The index is taken before this lane's mixer is pushed: with two
            // mixers already in the record, the entry names index 2, this lane's own.
            if (window != nullptr && node.mixer->canReuseBakedWindow (*window) &&
                window->windowId == pinned.laneSerial && window->hostSampleRate == exportSampleRate)
                record.duplicateSources.push_back ({ (std::uint64_t) record.mixers.size(), pinned.payload });
        }

        for (const auto* row : audible)
            attribution.add (attributionRow (*row));
        // The store lives in the Node; the record keeps the Node alive through the store's shared pointer.
        record.stores.push_back (std::shared_ptr<engine::ChunkStore> (live->second, &node.store));
        record.selections.push_back (std::move (selection));
        // These vectors run in parallel with mixers, so a lane must push one item to each of them,
        // even a null set or false, or later indices would slip.
        record.chunkSets.push_back (nullptr);
        record.pinnedFromSnapshot.push_back (false);
        record.mixers.push_back (std::move (mixer));
    }
    record.references = attribution;
    return record;
}

} // namespace kestrove::rewrite
