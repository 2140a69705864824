/*
 * Turns the current project state into the binary block that JUCE builds from an XML element. When
 * a held element exists, save writes a copy of it back instead of the live state. Otherwise it
 * captures one snapshot from the host and passes a single root element through the section
 * writers, which add attributes or child elements to it. The digest and tempo writers take the
 * mutex of the state they read, so the sections are read one after another and not at one instant.
 * Many attributes are written only when they differ from a value tested for here.
 */
#include "hoststate/ProjectStateCodec.h"

#include "engine/chunks/FileAttachmentLedger.h"
#include "engine/playback/LaneQueries.h"
#include "hoststate/PeerDigestBook.h"
#include "projectcache/CacheRoot.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>

namespace kestrove::rewrite
{

namespace
{

// The chunk length for which writeSnapshot leaves the attribute out; 0.25 is exact in binary, so
// the plain comparison there is reliable.
constexpr double defaultChunkBeats = 0.25;
// The largest value an unsigned 16-bit stream id can hold.
constexpr std::uint32_t saveHighestStreamId = 65535;

/** The slot's seen records that fit its allotment, as 16-byte little-endian records in map order; floor may
    rise to the end of what was dropped. */
juce::MemoryBlock keptDigestRecords (const PeerDigestBook::Slot& slot, int allotment, double& floor)
{
    // Works on a copy, so trimming for the save leaves the live book's records in place.
    auto seen = slot.seen;
    const auto count = static_cast<int> (seen.size());

    // A slot with no records never gets in here with an allotment of 0, so ends has an element
    // when back() is called.
    if (allotment < count)
    {
        std::vector<double> ends;
        ends.reserve (seen.size());

        for (const auto& entry : seen)
            ends.push_back (entry.first.tickEnd / static_cast<double> (engine::ticksPerBeat));

        std::sort (ends.begin(), ends.end());
        // Takes the largest end that has to go. With ends 1, 2, 3, 4 and an allotment of 2 the
        // index is 4 - 2 - 1 = 1, so the cutoff is 2 and the records ending at 3 and 4 stay.
        const auto cutoff = allotment == 0 ? ends.back() : ends[static_cast<std::size_t> (count - allotment - 1)];

        for (auto it = seen.begin(); it != seen.end();)
        {
            // Records that tie with the cutoff go too: ends 1, 2, 2, 4 with an allotment of 2 keep
            // only the last. The result can therefore be smaller than the allotment but not
            // larger. The division matches the one that filled ends, so equal ticks compare equal.
            if (allotment == 0 || it->first.tickEnd / static_cast<double> (engine::ticksPerBeat) <= cutoff)
                it = seen.erase (it);
            else
                ++it;
        }

        // The floor only rises, and it reaches the end of each dropped record, so the saved floor
        // still accounts for them.
        floor = std::max (floor, cutoff);
    }

    juce::MemoryOutputStream out; // JUCE's stream writes little-endian

    for (const auto& [key, value] : seen)
    {
        // The field order and widths are the saved format: 4 + 4 + 2 + 1 + 1 + 4 = 16 bytes.
        // Changing one of them shifts every later record.
        out.writeInt (key.tickStart);
        out.writeInt (key.tickEnd);
        // Ids above 32767 become negative as a short but keep their bits, so 65535 is written as
        // FF FF.
        out.writeShort (static_cast<short> (key.streamId));
        out.writeByte (static_cast<char> (key.streamType));
        // A filler byte that brings the key to 12 bytes and the record to 16.
        out.writeByte (0);
        out.writeInt (value);
    }

    return out.getMemoryBlock();
}

juce::String streamIdList (const std::vector<std::uint16_t>& streamIds)
{
    juce::StringArray parts;

    for (const auto streamId : streamIds)
        parts.add (juce::String (streamId));

    return parts.joinIntoString (",");
}

// Shared by clipOffset and hiddenRange elements, so both identify a chunk by the same five
// attributes.
void writeKeyAttributes (juce::XmlElement& element, const engine::Chunk::Key& key)
{
    element.setAttribute ("peer", static_cast<int> (key.peer));
    element.setAttribute ("stream", static_cast<int> (key.streamId));
    element.setAttribute ("type", static_cast<int> (key.streamType));
    element.setAttribute ("t0", static_cast<int> (key.tickStart));
    element.setAttribute ("t1", static_cast<int> (key.tickEnd));
}

} // namespace

// Both paths end by telling the host which kind of save took place: false for a held element
// written back, true for one built from live state.
void ProjectStateCodec::save (juce::MemoryBlock& dest)
{
    std::unique_ptr<juce::XmlElement> held;
    {
        // The lock covers only the copying; the host and the holdsOwnRecordings callback are
        // called later without it. The attribute added below goes on the copy, so heldElement
        // itself does not change.
        const std::lock_guard<std::mutex> lock (codecMutex);

        if (heldElement != nullptr)
            held = std::make_unique<juce::XmlElement> (*heldElement);
    }

    if (held != nullptr)
    {
        // The held state names the original's cache; the recordings this copy made itself live under its own
        // id, which the project must keep naming or they would be left behind when the project is reopened.
        const auto ownId = host.getProjectCacheId();

        // The callback may be unset, and an id equal to the held one needs no second attribute
        // because projectCacheId already names it.
        if (holdsOwnRecordings != nullptr && holdsOwnRecordings() && isCacheIdText (ownId) &&
            ownId != held->getStringAttribute ("projectCacheId"))
            held->setAttribute (duplicateCacheIdAttribute, ownId);

        juce::AudioProcessor::copyXmlToBinary (*held, dest);
        host.noteStateSaved (false);
        return;
    }

    const auto snapshot = host.captureState();
    juce::XmlElement root (rootTag);
    writeSnapshot (root, snapshot);
    writeDigest (root);
    attachmentLedger.writeToState (root);
    writeClipEdits (root);
    writeTempo (root);

    juce::AudioProcessor::copyXmlToBinary (root, dest);
    host.noteStateSaved (true);
}

// Writes the plain settings as attributes of the root. Values come from the one snapshot, except
// the cloud device tag, which is asked of the host here.
void ProjectStateCodec::writeSnapshot (juce::XmlElement& root, const Snapshot& snapshot)
{
    root.setAttribute ("stateVersion", stateVersion);
    root.setAttribute ("displayName", snapshot.displayName);
    root.setAttribute ("projectCacheId", snapshot.projectCacheId);

    // The open flag is written even when false, so a closed reference differs from one that was
    // not to be saved. A personal reference has no project attribute.
    if (snapshot.cloudReferenceSave)
    {
        root.setAttribute ("cloudReferenceOpen", snapshot.cloudReferenceOpen);

        if (snapshot.cloudReferenceOpen)
        {
            root.setAttribute ("cloudReferencePersonal", snapshot.cloudReferencePersonal);

            if (! snapshot.cloudReferencePersonal)
                root.setAttribute ("cloudReferenceProject", snapshot.cloudReferenceProject);
        }
    }

    const auto setWhenNotEmpty = [&root] (const char* name, const juce::String& value)
    {
        if (value.isNotEmpty())
            root.setAttribute (name, value);
    };

    setWhenNotEmpty ("importedReferenceControls", snapshot.importedReferenceControls);
    setWhenNotEmpty ("cloudReferenceChoices", snapshot.cloudReferenceChoices);
    setWhenNotEmpty ("cloudCaptureOwner", snapshot.cloudCaptureOwner);
    setWhenNotEmpty ("dawFingerprint", snapshot.dawFingerprint);

    if (snapshot.cloudProjectId.isNotEmpty())
    {
        root.setAttribute ("cloudProjectId", snapshot.cloudProjectId);

        if (snapshot.cloudProjectAdopted)
            root.setAttribute ("cloudProjectAdopted", "1");
    }

    if (snapshot.cloudEpochId.isNotEmpty())
    {
        // The epoch id is stored together with the tag of the device that saves it, and neither is
        // written without the other.
        root.setAttribute ("cloudEpochId", snapshot.cloudEpochId);
        root.setAttribute ("cloudEpochDevice", host.getCloudDeviceTag());
    }

    setWhenNotEmpty ("sessionLabel", snapshot.sessionLabel);

    for (const auto& lane : snapshot.peers)
    {
        // Attribute names carry the slot number, so a lane outside 1 to peerSlotCount, or one
        // without a name, leaves no trace in the state.
        if (lane.slot < 1 || lane.slot > peerSlotCount || lane.name.isEmpty())
            continue;

        root.setAttribute ("peerName_" + juce::String (lane.slot), lane.name);
        root.setAttribute ("peerLastSeen_" + juce::String (lane.slot), juce::String (lane.lastSeen));
    }

    root.setAttribute ("instanceRole", snapshot.instanceRole);

    if (! snapshot.hubCaptureMaster)
        root.setAttribute ("hubCaptureMaster", "0");

    if (snapshot.chunkBeats != defaultChunkBeats)
        root.setAttribute ("chunkBeats", snapshot.chunkBeats);

    // A negative slot means that no receive stream is chosen; the three attributes are written
    // together or not at all.
    if (snapshot.recvPeerSlot >= 0)
    {
        root.setAttribute ("recvPeerSlot", snapshot.recvPeerSlot);
        root.setAttribute ("recvStreamId", snapshot.recvStreamId);
        root.setAttribute ("recvStreamType", snapshot.recvStreamType);
    }

    setWhenNotEmpty ("sendStreamName", snapshot.sendStreamName);
    setWhenNotEmpty ("hubProjectId", snapshot.hubProjectId);

    if (snapshot.sendStreamIsMidi)
        root.setAttribute ("sendStreamType", "1");

    if (snapshot.sendStreamId > 0)
        root.setAttribute ("sendStreamId", snapshot.sendStreamId);

    // A counter still at 0 or 1 is left out, and a larger one is capped to the 16-bit range: 70000
    // is saved as 65535.
    if (snapshot.hubNextSendStreamId > 1)
        root.setAttribute ("hubNextSendStreamId",
                           static_cast<int> (std::min (snapshot.hubNextSendStreamId, saveHighestStreamId)));

    if (snapshot.sendContributeEnabled)
        root.setAttribute ("sendContributeEnabled", "1");

    if (! snapshot.hubAcceptSpokeCaptures)
        root.setAttribute ("hubAcceptSpokeCaptures", "0");

    if (! snapshot.spokeStreamCapturePaused.empty())
        root.setAttribute ("spokeStreamCapturePaused", streamIdList (snapshot.spokeStreamCapturePaused));

    // The suffix is the array index and counts from 0, unlike peerName_, whose suffix starts at 1.
    for (std::size_t index = 0; index < snapshot.peerOffsets.size() && index < peerSlotCount; ++index)
        if (snapshot.peerOffsets[index] != 0.0)
            root.setAttribute ("peerOffset_" + juce::String (index), snapshot.peerOffsets[index]);

    if (snapshot.selfDryGain != 1.0f)
        root.setAttribute ("selfDryGain", static_cast<double> (snapshot.selfDryGain));
}

void ProjectStateCodec::writeDigest (juce::XmlElement& root)
{
    // Held over both passes, so the record counts behind the allotment still match the records
    // being trimmed.
    const std::lock_guard<std::mutex> lock (digestBook.mutex);

    std::vector<int> counts;

    for (int slot = 1; slot <= peerSlotCount; ++slot)
        counts.push_back (static_cast<int> (digestBook.slot (slot).seen.size()));

    // Holds one entry per slot in slot order, so slot 1 is at index 0.
    const auto allotment = allotDigestBudget (counts);

    for (int slot = 1; slot <= peerSlotCount; ++slot)
    {
        const auto& record = digestBook.slot (slot);
        // A copy that keptDigestRecords may raise; the live record keeps its own floor.
        auto floor = record.floor;
        const auto kept = keptDigestRecords (record, allotment[static_cast<std::size_t> (slot - 1)], floor);
        const auto suffix = juce::String (slot);

        // This is JUCE's own text form, with the byte count in front, and not standard Base64, so
        // it has to be read back with the matching MemoryBlock function.
        if (kept.getSize() > 0)
            root.setAttribute ("peerDigestSeen_" + suffix, kept.toBase64Encoding());

        if (floor > 0.0)
            root.setAttribute ("peerDigestFloor_" + suffix, floor);

        if (record.watermark > 0.0)
            root.setAttribute ("peerWatermark_" + suffix, record.watermark);
    }
}

void ProjectStateCodec::writeClipEdits (juce::XmlElement& root)
{
    ClipEditState::Offsets offsets;
    ClipEditState::Hidden hidden;
    // The callback only copies both containers, and the XML is built after edit has returned.
    clipEdits.edit (
        [&] (ClipEditState::Offsets& currentOffsets, ClipEditState::Hidden& currentHidden)
        {
            offsets = currentOffsets;
            hidden = currentHidden;
        });

    for (const auto& [key, ticks] : offsets)
    {
        auto* element = root.createNewChildElement ("clipOffset");
        writeKeyAttributes (*element, key);
        element->setAttribute ("ticks", static_cast<int> (ticks));
    }

    for (const auto& key : hidden)
        writeKeyAttributes (*root.createNewChildElement ("hiddenRange"), key);
}

// Copies tempo state under its mutex and does the text conversion and XML work outside it, so
// other users of the mutex wait only for the copying.
void ProjectStateCodec::writeTempo (juce::XmlElement& root)
{
    std::vector<TempoPoint> ownMap;
    {
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        ownMap = tempo.currentTempoMap;
    }

    if (! ownMap.empty())
        root.setAttribute ("tempoMap", tempoMapToText (ownMap));

    std::uint8_t kind = 0;
    std::int32_t authPeer = 0, epoch = 0;
    juce::String authName;
    bool autoApply = false, warn = true;
    {
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        kind = tempo.tempoAuthority;
        authPeer = tempo.tempoAuthPeer;
        authName = tempo.tempoAuthName;
        autoApply = tempo.tempoAutoApply;
        warn = tempo.tempoWarn;
        epoch = tempo.tempoEpoch;
    }

    // The authority settings are written as a group once an epoch, an authority kind or auto-apply
    // is set; otherwise none of them appears.
    if (epoch != 0 || kind != 0 || autoApply)
    {
        root.setAttribute ("tempoAuthority", static_cast<int> (kind));
        root.setAttribute ("tempoAuthPeer", authPeer);
        root.setAttribute ("tempoAuthName", authName);
        root.setAttribute ("tempoAutoApply", autoApply);
        root.setAttribute ("tempoWarn", warn);
        root.setAttribute ("tempoEpoch", epoch);

        bool epochMine = false;
        {
            const std::lock_guard<std::mutex> lock (tempo.mutex);
            epochMine = tempo.tempoEpochMine;
        }
        root.setAttribute ("tempoEpochMine", epochMine);
    }

    std::vector<PeerTempoMap> peerMaps;
    {
        const std::lock_guard<std::mutex> lock (tempo.mutex);

        // Peers without tempo points are passed over, and when no peer is left the TempoPeers
        // element is not created.
        for (const auto& [slot, entry] : tempo.TempoPeers)
            if (! entry.points.empty())
                peerMaps.push_back ({ static_cast<std::int32_t> (slot), entry.points });
    }

    if (peerMaps.empty())
        return;

    auto* peers = root.createNewChildElement ("TempoPeers");

    for (const auto& map : peerMaps)
    {
        auto* peer = peers->createNewChildElement ("Peer");
        peer->setAttribute ("slot", map.slot);
        peer->setAttribute ("map", tempoMapToText (map.points));
    }
}

} // namespace kestrove::rewrite
