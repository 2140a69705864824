// Peer slot playback, solo and mute across the lanes, and the display names of this user and of each peer.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"

#include <cmath>

namespace kestrove::rewrite
{

namespace
{
// The largest value a 16-bit stream id can hold. Ids arrive as 32-bit numbers and are narrowed
// later; without this bound 65536 would wrap to 0, the main stream.
constexpr std::uint32_t peersMaxStreamId = 65535;

// NaN and infinity become 0. The explicit test is needed because NaN fails every comparison and
// would pass through jlimit unchanged.
float clampedCrossfade (float milliseconds)
{
    return std::isfinite (milliseconds) ? juce::jlimit (0.0f, PluginProcessor::maxCrossfadeMs, milliseconds) : 0.0f;
}

// Same guard as for the crossfade, but the range is symmetric, since a lane may be shifted earlier
// or later.
double clampedLaneOffset (double beats)
{
    if (! std::isfinite (beats))
        return 0.0;
    return juce::jlimit (-PluginProcessor::maxLaneOffsetBeats, PluginProcessor::maxLaneOffsetBeats, beats);
}

// Peer slots count from 1. Slot 0 stands for this user's own lanes and is rejected here.
bool isSlotNumber (std::uint32_t slot)
{
    return slot >= 1 && slot <= (std::uint32_t) PeerSlotTable::slotCount;
}

/** Table mutex held: the mixer that plays the stream, or null. Stream 0 is the main mixer. */
engine::PlaybackMixer* findStreamMixer (engine::PeerSlot& peer, std::uint32_t streamId)
{
    if (streamId == 0)
        return peer.mainMixer.get();
    // Excluded entries are passed over, so a stream that has only an excluded entry counts as
    // having no mixer.
    for (auto& stream : peer.streamMixers)
        if (stream.streamId == streamId && stream.excluded == 0 && stream.mixer != nullptr)
            return stream.mixer.get();
    return nullptr;
}
} // namespace

// Collects the main mixer first, then the stream mixers, including excluded ones, which
// findStreamMixer leaves out. The pointers are borrowed from the slot, and no lock is taken here,
// so the caller must keep the slot alive and unchanged.
std::vector<engine::PlaybackMixer*> PluginProcessor::mixersOfSlot (engine::PeerSlot& slot) const
{
    std::vector<engine::PlaybackMixer*> mixers;
    if (slot.mainMixer != nullptr)
        mixers.push_back (slot.mainMixer.get());
    for (auto& stream : slot.streamMixers)
        if (stream.mixer != nullptr)
            mixers.push_back (stream.mixer.get());
    return mixers;
}

void PluginProcessor::setPeerMixLive (bool live)
{
    // exchange returns the old value, so only the change from off to on goes further. Switching
    // off records the flag and leaves the mixers' active state alone.
    if (peerMixLive.exchange (live) == live || ! live)
        return;
    const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
    // Only peers that are live or already hold chunks get their main mixer activated; an empty,
    // idle slot stays inactive.
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        if (auto* peer = peerSlots.slotLocked (slot); peer != nullptr && peer->mainMixer != nullptr)
            if (peer->live.load() || (peer->store != nullptr && peer->store->getEntryCount() > 0))
                peer->mainMixer->active.store (true);
}

void PluginProcessor::configurePeerSlotPlayback (engine::PeerSlot& slot)
{
    if (slot.store != nullptr)
    {
        // Each slot gets an equal share of the cache budget, but never less than the minimum. With
        // a small cache budget the shares may therefore add up to more than the whole.
        slot.store->setByteBudget (
            std::max (projectCache.cacheBudgetBytes.load() / PeerSlotTable::slotCount, minPeerStoreBudgetBytes));
        slot.store->enableLruEviction();
    }

    const float crossfade = clampedCrossfade (getSettingsMirror().crossfadeMs);
    for (auto* mixer : mixersOfSlot (slot))
    {
        mixer->decodeBudgetBytes.store (peerMixerDecodeBudgetBytes);
        mixer->crossfadeMs.store (crossfade);
    }
}

// Shows or hides one audio lane. Hiding only clears a flag on an existing mixer; showing may first
// have to create, prepare and publish one.
void PluginProcessor::autoSurfacePeerStream (std::uint32_t slot, std::uint32_t streamId, std::uint32_t streamType,
                                             bool audible)
{
    const auto audio = (std::uint32_t) engine::streamTypeByte (engine::StreamType::audio);

    // The own imported reference lanes.
    if (slot == 0 && streamType == audio && streamId >= 1 && streamId <= peersMaxStreamId)
    {
        const std::lock_guard<std::mutex> lock (importedLanes.mutex);
        // Bounded by both lists, so a lane without a matching mixer is not read out of range.
        for (std::size_t i = 0; i < importedLanes.lanes.size() && i < importedLanes.mixers.size(); ++i)
        {
            if (importedLanes.lanes[i].streamId != streamId)
                continue;
            // The choice is kept in laneMix as well as on the mixer, so it is recorded even when
            // the mixer is still null.
            importedLanes.laneMix[(std::uint16_t) streamId].audible = audible;
            if (importedLanes.mixers[i] != nullptr)
                importedLanes.mixers[i]->active.store (audible);
        }
        return;
    }

    if (! isSlotNumber (slot) || streamType != audio || streamId > peersMaxStreamId)
        return;

    if (! audible)
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        if (auto* peer = peerSlots.slotLocked ((int) slot))
            if (auto* mixer = findStreamMixer (*peer, streamId))
                mixer->active.store (false);
        return;
    }

    // Once teardown has begun no lane may be shown, since that could create a mixer and start its
    // thread.
    if (tornDown.load())
        return;

    engine::PlaybackMixer* mixer = nullptr;
    bool created = false;
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        auto* peer = peerSlots.slotLocked ((int) slot);
        if (peer == nullptr || peer->store == nullptr)
            return;
        mixer = findStreamMixer (*peer, streamId);
        // Stream 0 is played by the slot's main mixer, which this method never creates.
        if (mixer == nullptr && streamId == 0)
            return;
        if (mixer == nullptr)
        {
            // Excluded stream entries and the main mixer count towards the limit too.
            const auto mixerCount = (peer->mainMixer != nullptr ? 1 : 0) + (int) peer->streamMixers.size();
            if (mixerCount >= PeerSlotTable::maxMixersPerSlot)
                return;
            auto fresh = engine::makePlaybackMixer (peer->store.get(), &status);
            // Taken before ownership moves into the slot's list. The mixer itself does not move,
            // so the pointer stays valid.
            mixer = fresh.get();
            // Prepared before it is published: a prepare resets what a render is using.
            mixer->decodeBudgetBytes.store (peerMixerDecodeBudgetBytes);
            mixer->crossfadeMs.store (clampedCrossfade (getSettingsMirror().crossfadeMs));
            // Slots count from 1 and the offsets from 0, so slot 1 reads index 0.
            mixer->offsetBeats.store (clampedLaneOffset (peerOffsetBeats[slot - 1].load()));
            const double rate = recordedOrCurrentSampleRate();
            mixer->prepare (slot, (std::uint16_t) streamId, (std::uint8_t) audio,
                            rate > 0.0 ? rate : fallbackSampleRate);
            peer->streamMixers.push_back ({ (std::uint16_t) streamId, 0, std::move (fresh) });
            // The render list is published after the mixer joins the slot, and solo is propagated
            // last so that it covers the new lane.
            peerSlots.publishRenderList();
            peerSlots.propagateSolo();
            created = true;
        }
    }

    // A slot's mixers live until the slot is retired by epoch, so the pointer stays good outside the lock.
    if (created)
    {
        // Checked again because teardown may have started since the first check; no new thread may
        // start then.
        if (! tornDown.load())
            mixer->startThread();
        engine::logToDiagnostics ("PROC[" + instanceLogTag() +
                                  "] auto-surfaced peer stream slot=" + juce::String (slot) +
                                  " streamId=" + juce::String (streamId) + " type=" + juce::String (0) +
                                  " -> now audible" + " (non-master: resurfaced/adopted stream?)");
    }

    // Applied on every showing, not just on creation, so the lane matches the current freeze state
    // before it becomes active.
    mixer->setFrozen (freezeEnabled.load());
    mixer->active.store (true);
    // Locks the slot table's mutex itself, so it must run after the block above has released it.
    applySoloState();
}

void PluginProcessor::setFreezeEnabled (bool on)
{
    // Stored first: a peer lane that appears meanwhile takes the new state when its mixer is made.
    freezeEnabled.store (on);
    const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        auto* lane = peerSlots.slotLocked (slot);
        if (lane == nullptr)
            continue;
        if (lane->mainMixer != nullptr)
            lane->mainMixer->setFrozen (on);
        for (auto& stream : lane->streamMixers)
            if (stream.mixer != nullptr)
                stream.mixer->setFrozen (on);
    }
}

bool PluginProcessor::applySoloState()
{
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        peerSlots.propagateSolo();
    }

    // The own reference lanes follow the user's own solo: with only a peer soloed they are
    // silenced, with self soloed too they keep playing.
    const bool silenced = anyLaneSoloed.load() && ! selfSoloed.load();
    {
        const std::lock_guard<std::mutex> lock (importedLanes.mutex);
        for (auto& mixer : importedLanes.mixers)
            if (mixer != nullptr)
                mixer->soloSilenced.store (silenced);
    }
    return anyLaneSoloed.load() && selfSoloed.load();
}

// An invalid slot clears nothing, but the solo state is still reapplied and its result returned.
bool PluginProcessor::clearPeerSoloMute (std::uint32_t slot)
{
    if (isSlotNumber (slot))
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        if (auto* peer = peerSlots.slotLocked ((int) slot))
            for (auto* mixer : mixersOfSlot (*peer))
            {
                mixer->soloed.store (false);
                mixer->muted.store (false);
                mixer->soloSilenced.store (false);
            }
    }
    return applySoloState();
}

void PluginProcessor::setSelfSoloed (bool soloed)
{
    // Stored first, because applySoloState reads it to decide whether the reference lanes are
    // silenced.
    selfSoloed.store (soloed);
    applySoloState();
}

//==============================================================================================================
// Display names.

juce::String PluginProcessor::getDisplayName() const
{
    const std::lock_guard<std::mutex> lock (namesMutex);
    return accountDisplayName.isNotEmpty() ? accountDisplayName : localDisplayName;
}

void PluginProcessor::setDisplayName (const juce::String& name)
{
    {
        const std::lock_guard<std::mutex> lock (namesMutex);
        localDisplayName = engine::normaliseDisplayName (name);
        // Written under the names lock, so two renames at once cannot leave the setting and the
        // member with different names.
        engine::writeDisplayName (engine::settingsFile(), localDisplayName);
    }
    engine::settingsFile().saveIfDirty();
    // Sends the name in effect, which is still the account name if one is set. getDisplayName
    // locks namesMutex, so the lock above has to be released by now.
    connectivity.onDisplayNameChanged (getDisplayName());
}

void PluginProcessor::setAccountDisplayName (const juce::String& name)
{
    const std::lock_guard<std::mutex> lock (namesMutex);
    // A name of only spaces becomes empty, which makes getDisplayName fall back to the local name.
    accountDisplayName = name.trim();
}

juce::String PluginProcessor::getAccountDisplayName() const
{
    const std::lock_guard<std::mutex> lock (namesMutex);
    return accountDisplayName;
}

juce::String PluginProcessor::getPeerDisplayName (std::uint32_t slot)
{
    if (! isSlotNumber (slot))
        return {};

    juce::String name;
    bool holdsChunks = false;
    // Copies what is needed inside the callback, so the peer reference is not used after withSlot
    // returns.
    const bool exists = peerSlots.withSlot ((int) slot,
                                            [&] (engine::PeerSlot& peer)
                                            {
                                                name = peer.displayName;
                                                holdsChunks = peer.store != nullptr && peer.store->getEntryCount() > 0;
                                            });
    if (! exists)
        return {};
    // An unnamed peer in slot 3 shows as "Peer 3" once its store holds chunks, and as an empty
    // name before that.
    if (name.isEmpty())
        return holdsChunks ? "Peer " + juce::String (slot) : juce::String();
    return friendNameForPeer (slot, name);
}

} // namespace kestrove::rewrite
