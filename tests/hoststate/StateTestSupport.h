/*
 * Sets up a ProjectStateCodec over in-memory parts so that tests can save and restore state in
 * isolation. StateRig owns the host double, the collaborators and the codec; captureState supplies
 * the values to save, while the host's setters store restored values and log their own names in
 * calls. Rigs can share one FakeIdentityRegistry, which decides whether a project cache id is
 * free. The registry must outlive its hosts, since each host releases its entry on destruction.
 * blobOf and xmlOf convert between XML text and the framed binary form.
 */
#pragma once

#include "engine/chunks/FileAttachmentLedger.h"
#include "engine/playback/LaneQueries.h"
#include "hoststate/PeerDigestBook.h"
#include "hoststate/ProjectStateCodec.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrove::rewrite::testing
{

/** The process-wide list of which instance holds which project cache id (and which of them are Hubs), as the
    session registry keeps it. */
class FakeIdentityRegistry
{
public:
    /** False when another holder has the id; otherwise the holder's entry moves to it. */
    bool claim (const void* holder, const juce::String& id)
    {
        // A holder may claim the id it already has, because its own entry is not counted. A
        // refused claim returns before any write, so the holder keeps its earlier id.
        if (isHeldByAnother (holder, id))
            return false;

        // Only the id is written: an existing entry keeps its hub flag, and a new one starts as a
        // non-hub.
        entries[holder].id = id;
        return true;
    }

    void release (const void* holder) { entries.erase (holder); }

    /** An entry as another part of the process registers it, whatever else carries the id. */
    void addEntry (const void* holder, const juce::String& id, bool hub) { entries[holder] = { id, hub }; }

    // The null holder matches no real instance, so every entry registered under a real address is
    // considered.
    bool isHeld (const juce::String& id) const { return isHeldByAnother (nullptr, id); }

    bool isHeldByAnother (const void* holder, const juce::String& id, bool hubsOnly = false) const
    {
        // addEntry can put one id under several holders, so the scan goes on past entries that
        // fail the test. With hubsOnly set, a non-hub carrying the id is passed over.
        for (const auto& [heldBy, entry] : entries)
            if (heldBy != holder && entry.id == id && (entry.hub || ! hubsOnly))
                return true;

        return false;
    }

private:
    struct Entry
    {
        juce::String id;
        bool hub = false;
    };

    // Keyed by holder, so each has at most one id at a time. The pointers serve as identities and
    // are not dereferenced.
    std::map<const void*, Entry> entries;
};

/** A stand-alone ProjectStateCodec::Host: a plain record of the values the codec reads and writes, which
    applies what a restore hands it without further rules and logs every operation it receives. */
class FakeStateHost final : public ProjectStateCodec::Host
{
public:
    static constexpr const char* deviceTag = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

    // The claim's result is not kept. If another holder already has ownCacheId, this host still
    // carries it in state but has no entry in the registry.
    FakeStateHost (FakeIdentityRegistry& registryToUse, const juce::String& ownCacheId) : registry (registryToUse)
    {
        state.projectCacheId = ownCacheId;
        registry.claim (this, ownCacheId);
        state.peerOffsets.assign (5, 0.0);
    }

    ~FakeStateHost() override { registry.release (this); }

    ProjectStateCodec::Snapshot state;
    std::vector<std::string> calls;
    int connectedPeers = 0;
    std::vector<bool> savesFromLiveState;
    std::map<std::int32_t, ProjectStateCodec::KeptLane> lanes;
    ProjectStateCodec::LinkState link;
    bool refreshedHubLink = false;
    bool restored = false;

    ProjectStateCodec::Snapshot captureState() override
    {
        // The copy is then overwritten from lanes and link, so peers or link values that a test
        // sets directly in state do not reach the snapshot; set them in lanes and link. The map's
        // order puts the peers in ascending slot order.
        auto snapshot = state;
        snapshot.peers.clear();

        for (const auto& [slot, lane] : lanes)
            snapshot.peers.push_back (lane);

        snapshot.recvPeerSlot = link.recvPeerSlot;
        // Presence follows from the slot: -1 means no receive link, while 0 is a valid slot.
        // link.recvPresent is not consulted here.
        snapshot.recvPresent = link.recvPeerSlot >= 0;
        snapshot.recvStreamId = link.recvStreamId;
        snapshot.recvStreamType = link.recvStreamType;
        snapshot.sendStreamName = link.sendStreamName;
        snapshot.hubProjectId = link.hubProjectId;
        return snapshot;
    }

    juce::String getCloudDeviceTag() override { return deviceTag; }

    void noteStateSaved (bool fromLiveState) override { savesFromLiveState.push_back (fromLiveState); }

    bool hasConnectedPeers() override { return connectedPeers > 0; }
    // Role 0 can change only while no peer is connected; any other role can change at any time.
    bool canChangeRole() override { return state.instanceRole != 0 || connectedPeers == 0; }
    std::int32_t getInstanceRole() override { return state.instanceRole; }
    juce::String getProjectHandle() override { return "quiet-azure-otter-lake"; }
    juce::String getProjectCacheId() override { return state.projectCacheId; }
    juce::String getLinkSendStreamName() override { return link.sendStreamName; }
    juce::String getLinkHubProjectId() override { return link.hubProjectId; }
    std::int32_t getPeerSlotCount() override { return 5; }

    // A successful claim changes the registry alone. state.projectCacheId keeps its old value
    // until adoptProjectCacheIdentity is called.
    bool claimProjectCacheId (const juce::String& id) override
    {
        note ("claimProjectCacheId");
        return registry.claim (this, id);
    }

    void restoreDisplayName (const juce::String& name) override
    {
        note ("restoreDisplayName");
        state.displayName = name;
    }

    void adoptProjectCacheIdentity (const juce::String& id, const juce::String&) override
    {
        note ("adoptProjectCacheIdentity");
        state.projectCacheId = id;
    }

    void applyProjectHandle (const juce::String&) override { note ("applyProjectHandle"); }

    void applyCloudBinding (const juce::String& projectId, const juce::String& epochId, const juce::String& epochDevice,
                            bool adopted) override
    {
        note ("applyCloudBinding");
        state.cloudProjectId = projectId;
        // The saved epoch is kept only if it was saved under this host's deviceTag. Any other
        // device, or none, gives the fixed text "fresh-epoch", which a test can compare against.
        state.cloudEpochId = epochDevice == deviceTag ? epochId : juce::String ("fresh-epoch");
        state.cloudProjectAdopted = adopted;
    }

    void applyImportedReferenceControls (const juce::String&, const juce::String& json) override
    {
        note ("applyImportedReferenceControls");
        state.importedReferenceControls = json;
    }

    void setCloudReferenceChoices (const juce::String& choices) override
    {
        note ("setCloudReferenceChoices");
        state.cloudReferenceChoices = choices;
    }

    void applyCloudReferenceState (const juce::String& project, bool personal, bool open,
                                   const juce::String& captureOwner, bool openPresent) override
    {
        note ("applyCloudReferenceState");
        state.cloudReferenceProject = project;
        state.cloudReferencePersonal = personal;
        state.cloudReferenceOpen = open;
        state.cloudCaptureOwner = captureOwner;
        // This follows openPresent, not open: a restore with open false but present still sets
        // cloudReferenceSave to true.
        state.cloudReferenceSave = openPresent;
    }

    void setSavedDawFingerprint (const juce::String& fingerprint) override
    {
        note ("setSavedDawFingerprint");
        state.dawFingerprint = fingerprint;
    }

    void setSessionLabel (const juce::String& label) override
    {
        note ("setSessionLabel");
        state.sessionLabel = label;
    }

    void restoreKeptLane (std::int32_t slot, const juce::String& name, std::int64_t lastSeen) override
    {
        note ("restoreKeptLane");
        // A second restore for the same slot replaces the first.
        lanes[slot] = { slot, name, lastSeen };
    }

    void applyRestoredLinkState (const ProjectStateCodec::LinkState& restoredLink) override
    {
        note ("applyRestoredLinkState");
        link = restoredLink;
    }

    void setSendStreamType (std::int32_t) override
    {
        note ("setSendStreamType");
        // The type passed in is ignored; isMidiInstance() alone decides the flag, so a restored
        // type cannot change it.
        state.sendStreamIsMidi = isMidiInstance();
    }

    void setSendStreamId (std::int32_t streamId) override
    {
        note ("setSendStreamId");
        state.sendStreamId = streamId;
    }

    void raiseNextSendStreamId (std::uint32_t streamId) override
    {
        note ("raiseNextSendStreamId");
        // The counter only moves up, so ids already handed out are not reached again: with 12
        // stored, 9 leaves 12 and 20 gives 20.
        state.hubNextSendStreamId = std::max (state.hubNextSendStreamId, streamId);
    }

    void setSendContributeEnabled (bool enabled) override
    {
        note ("setSendContributeEnabled");
        state.sendContributeEnabled = enabled;
    }

    void setInstanceRole (std::int32_t role) override
    {
        note ("setInstanceRole");
        state.instanceRole = role;
    }

    void setHubCaptureMaster (bool enabled) override
    {
        note ("setHubCaptureMaster");
        state.hubCaptureMaster = enabled;
    }

    void setHubAcceptSpokeCaptures (bool enabled) override
    {
        note ("setHubAcceptSpokeCaptures");
        state.hubAcceptSpokeCaptures = enabled;
    }

    void setSpokeStreamCapturePaused (const std::set<std::uint16_t>& streamIds) override
    {
        note ("setSpokeStreamCapturePaused");
        // The set delivers the ids ascending and without duplicates, so the vector has that order
        // too.
        state.spokeStreamCapturePaused.assign (streamIds.begin(), streamIds.end());
    }

    void setChunkBeats (double beats) override
    {
        note ("setChunkBeats");
        state.chunkBeats = beats;
    }

    void setPeerOffset (std::int32_t index, double beats) override
    {
        note ("setPeerOffset");

        // An index out of range changes nothing, yet the call has already been logged, so
        // wasCalled does not prove that an offset was stored.
        if (index >= 0 && index < 5)
            state.peerOffsets[static_cast<std::size_t> (index)] = beats;
    }

    void setSelfDryGain (float gain) override
    {
        note ("setSelfDryGain");
        state.selfDryGain = gain;
    }

    void refreshHubLink() override
    {
        note ("refreshHubLink");
        refreshedHubLink = true;
    }

    void markStateRestored() override
    {
        note ("markStateRestored");
        restored = true;
    }

    bool wasCalled (const std::string& name) const
    {
        // Tells only whether the name occurs. To check order or repeats, a test has to read calls
        // itself.
        return std::find (calls.begin(), calls.end(), name) != calls.end();
    }

private:
    void note (const char* name) { calls.push_back (name); }

    FakeIdentityRegistry& registry;
};

/** One instance's worth of state: the host double, the four collaborators and the codec over them. */
struct StateRig
{
    // Rigs sharing a registry need different cache ids if each is to hold its own claim; with the
    // default, only the first one does.
    explicit StateRig (FakeIdentityRegistry& registry,
                       const juce::String& cacheId = "00000000-0000-4000-8000-000000000001")
        : host (registry, cacheId)
    {
        // The callback captures this, so the rig must stay at the address where it was built.
        codec.onAttachmentLedgerRestored = [this] { ++ledgerRestoredCalls; };
    }

    FakeStateHost host;
    PeerDigestBook digest;
    engine::FileAttachmentLedger ledger;
    ClipEditState clipEdits { nullptr, nullptr, nullptr };
    SessionTempoState tempo;
    // Declared after the five objects it is built from, so it is constructed after them and
    // destroyed before them. Moving it up would hand it members that do not exist yet.
    ProjectStateCodec codec { host, digest, ledger, clipEdits, tempo };
    int ledgerRestoredCalls = 0;

    juce::MemoryBlock save()
    {
        juce::MemoryBlock blob;
        codec.save (blob);
        return blob;
    }

    void restore (const juce::MemoryBlock& blob) { codec.restore (blob.getData(), static_cast<int> (blob.getSize())); }

    /** The XML text of a blob this codec wrote. */
    static juce::String xmlOf (const juce::MemoryBlock& blob)
    {
        // Skips the two 4-byte integers in front and drops the closing zero byte as well, hence 8
        // and 9: a 13-byte blob holds 4 bytes of text. The blob must have at least those 9 bytes.
        return juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8,
                                       static_cast<int> (blob.getSize()) - 9);
    }

    static std::unique_ptr<juce::XmlElement> rootOf (const juce::MemoryBlock& blob)
    {
        // The result is null when the text does not parse as XML, so check it before use.
        return juce::parseXML (xmlOf (blob));
    }

    /** A blob exactly as the DAW would hand it back, around any text. */
    static juce::MemoryBlock blobOf (const juce::String& xmlText)
    {
        juce::MemoryOutputStream out;
        out.writeInt (static_cast<int> (ProjectStateCodec::blobMagic));
        const auto utf8 = xmlText.toRawUTF8();
        // The count is in bytes, not characters, and leaves out the terminator, which is written
        // separately below. For "<a/>" the length field says 4 and the blob is 4 + 4 + 4 + 1 = 13
        // bytes.
        const auto bytes = xmlText.getNumBytesAsUTF8();
        out.writeInt (static_cast<int> (bytes));
        out.write (utf8, bytes);
        out.writeByte (0);
        return out.getMemoryBlock();
    }
};

} // namespace kestrove::rewrite::testing
