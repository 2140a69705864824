#pragma once

#include "engine/timeline/TempoMap.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kestrove::rewrite
{

struct PeerDigestBook;
class ClipEditState;

namespace engine
{
class FileAttachmentLedger;
}

/** Turns an instance's state into the opaque blob the DAW keeps in its project, and back.

    The blob is exactly what juce::AudioProcessor::copyXmlToBinary writes ("VC2!", the text length, one line of
    UTF-8 XML, a zero byte) with the root "Tavorine". The codec reads and writes the instance only through Host
    and the four collaborators it is built with, so the format is tested without a processor.

    A restored state whose cache id another live instance of this process holds (a duplicated track) is not
    taken: the whole element is held back and every later save writes it again, until the identity is
    reclaimed or forked, so neither instance can overwrite the other's recordings. Once the duplicate has
    recordings of its own, the copy written back names the duplicate's cache id too; restoring it, the duplicate
    takes that id (and the recordings it made under it) and holds the original's state back again, whichever
    instance the DAW restores first. */
class ProjectStateCodec
{
public:
    static constexpr std::uint32_t blobMagic = 0x21324356;
    static constexpr int minBlobBytes = 9;
    static constexpr int maxBlobBytes = 8388608;
    static constexpr int maxNestingDepth = 32;
    static constexpr int stateVersion = 3;
    static constexpr int maxNameChars = 64;
    static constexpr int peerSlotCount = 5;
    /** Seen-chunk records saved across all peer slots, and per slot. */
    static constexpr int digestBudget = 16384;
    static constexpr int maxDigestEntriesPerSlot = 8192;
    static constexpr int digestRecordBytes = 16;
    static constexpr std::int32_t maxClipOffsetTicks = 983040;
    static constexpr std::int64_t maxClipTick = 1073741823;

    static constexpr const char* rootTag = "Tavorine";
    static constexpr const char* legacyRootTag = "Kestrove";
    /** Written beside a held-back state: the cache id of the duplicate that saved it, so that the duplicate
        comes back with its own recordings. */
    static constexpr const char* duplicateCacheIdAttribute = "duplicateCacheId";

    /** A saved peer lane. */
    struct KeptLane
    {
        std::int32_t slot = 0;
        juce::String name;
        /** Milliseconds since 1970 of the peer's last HELLO. */
        std::int64_t lastSeen = 0;
    };

    struct PeerTempoMap
    {
        std::int32_t slot = 0;
        std::vector<TempoPoint> points;
    };

    /** The instance's values that a save writes, read in one go by Host::captureState. */
    struct Snapshot
    {
        juce::String displayName;
        juce::String projectCacheId;
        juce::String sessionLabel;
        juce::String cloudProjectId;
        juce::String cloudEpochId;
        bool cloudProjectAdopted = false;
        juce::String cloudReferenceProject;
        juce::String cloudCaptureOwner;
        juce::String cloudReferenceChoices;
        juce::String importedReferenceControls;
        bool cloudReferenceOpen = false;
        bool cloudReferencePersonal = false;
        /** The reference view's state is saved at all. */
        bool cloudReferenceSave = false;
        juce::String dawFingerprint;
        /** Named peer lanes in slot order. */
        std::vector<KeptLane> peers;
        std::int32_t instanceRole = 0;
        bool hubCaptureMaster = true;
        bool sendContributeEnabled = false;
        bool hubAcceptSpokeCaptures = true;
        double chunkBeats = 0.0;
        bool recvPresent = false;
        std::int32_t recvPeerSlot = -1;
        std::int32_t recvStreamId = 0;
        std::int32_t recvStreamType = 0;
        juce::String sendStreamName;
        juce::String hubProjectId;
        bool sendStreamIsMidi = false;
        std::int32_t sendStreamId = 0;
        std::uint32_t hubNextSendStreamId = 1;
        /** Ascending. */
        std::vector<std::uint16_t> spokeStreamCapturePaused;
        /** Lane offsets in beats of peer slots 1..5. */
        std::vector<double> peerOffsets;
        float selfDryGain = 1.0f;
    };

    /** The hub-link part of a restored state. */
    struct LinkState
    {
        bool recvPresent = false;
        std::int32_t recvPeerSlot = -1;
        std::int32_t recvStreamId = 0;
        std::int32_t recvStreamType = 0;
        juce::String sendStreamName;
        juce::String hubProjectId;
    };

    /** A restored identity that another live instance holds, waiting to be reclaimed. */
    struct PendingIdentity
    {
        bool pending = false;
        juce::String cacheId;
        /** The format carries no handle: always empty. */
        juce::String handle;
        std::vector<KeptLane> lanes;
        std::vector<PeerTempoMap> peerTempoMaps;
    };

    /** What a restore kept aside because a session was running; the editor may apply it later. */
    struct DeferredState
    {
        bool hasDeferred = false;
        bool roleDeferred = false;
        std::int32_t role = 0;
        std::vector<KeptLane> lanes;
        bool peerTempoMapsDeferred = false;
        std::vector<PeerTempoMap> peerTempoMaps;
    };

    /** Everything the codec reads from or applies to the instance. The processor implements it; every
        operation takes its owner's locks itself. */
    class Host
    {
    public:
        virtual ~Host() = default;

        virtual Snapshot captureState() = 0;
        /** This computer's cloud device tag, made and saved on first use. */
        virtual juce::String getCloudDeviceTag() = 0;
        /** After every save; fromLiveState is false when a held-back element was written. */
        virtual void noteStateSaved (bool fromLiveState) = 0;
        virtual bool hasConnectedPeers() = 0;
        virtual bool isMidiInstance() { return midiInstance; }
        virtual bool canChangeRole() = 0;
        virtual std::int32_t getInstanceRole() = 0;
        virtual juce::String getProjectHandle() = 0;
        virtual juce::String getProjectCacheId() = 0;
        virtual juce::String getLinkSendStreamName() = 0;
        virtual juce::String getLinkHubProjectId() = 0;
        virtual std::int32_t getPeerSlotCount() = 0;
        /** False when another live instance of this process holds the id. */
        virtual bool claimProjectCacheId (const juce::String& id) = 0;
        virtual void restoreDisplayName (const juce::String& name) = 0;
        virtual void adoptProjectCacheIdentity (const juce::String& id, const juce::String& handle) = 0;
        virtual void applyProjectHandle (const juce::String& handle) = 0;
        virtual void applyCloudBinding (const juce::String& projectId, const juce::String& epochId,
                                        const juce::String& epochDevice, bool adopted) = 0;
        virtual void applyImportedReferenceControls (const juce::String& cacheId, const juce::String& json) = 0;
        virtual void setCloudReferenceChoices (const juce::String& choices) = 0;
        virtual void applyCloudReferenceState (const juce::String& project, bool personal, bool open,
                                               const juce::String& captureOwner, bool openPresent) = 0;
        virtual void setSavedDawFingerprint (const juce::String& fingerprint) = 0;
        virtual void setSessionLabel (const juce::String& label) = 0;
        virtual void restoreKeptLane (std::int32_t slot, const juce::String& name, std::int64_t lastSeen) = 0;
        virtual void applyRestoredLinkState (const LinkState& link) = 0;
        virtual void setSendStreamType (std::int32_t type) = 0;
        virtual void setSendStreamId (std::int32_t streamId) = 0;
        virtual void raiseNextSendStreamId (std::uint32_t streamId) = 0;
        virtual void setSendContributeEnabled (bool enabled) = 0;
        virtual void setInstanceRole (std::int32_t role) = 0;
        virtual void setHubCaptureMaster (bool enabled) = 0;
        virtual void setHubAcceptSpokeCaptures (bool enabled) = 0;
        virtual void setSpokeStreamCapturePaused (const std::set<std::uint16_t>& streamIds) = 0;
        virtual void setChunkBeats (double beats) = 0;
        virtual void setPeerOffset (std::int32_t index, double beats) = 0;
        virtual void setSelfDryGain (float gain) = 0;
        virtual void refreshHubLink() = 0;
        virtual void markStateRestored() = 0;

    protected:
        /** The base's own answer; the processor answers isMidiInstance with its edition instead. */
        bool midiInstance = false;
    };

    ProjectStateCodec (Host& host, PeerDigestBook& digestBook, engine::FileAttachmentLedger& attachmentLedger,
                       ClipEditState& clipEdits, SessionTempoState& tempo);

    ProjectStateCodec (const ProjectStateCodec&) = delete;
    ProjectStateCodec& operator= (const ProjectStateCodec&) = delete;

    /** Called after a restore replaced the attachment ledger, so the attachment service forgets its staging
        and retry records of the previous entries. Set once by the owner. */
    std::function<void()> onAttachmentLedgerRestored;

    /** Whether the instance holds recordings of its own in its cache. While a held-back state is written, only
        then does the blob name the instance's own cache as well. Set once by the owner. */
    std::function<bool()> holdsOwnRecordings;

    /** Replaces dest with the blob. */
    void save (juce::MemoryBlock& dest);

    /** Applies a blob the host hands back. A blob that fails any check changes nothing at all. */
    void restore (const void* data, int sizeInBytes);

    /** Forgets a pending identity and drops the held-back element. */
    void clearPendingRestore();

    /** A copy of the pending identity (without the held element). */
    PendingIdentity getPendingIdentity() const;

    /** Message thread only, like restore. */
    const DeferredState& getDeferredState() const noexcept { return deferred; }
    void clearDeferredState();
    /** Applies what the last restore kept aside (the saved role, the saved collaborator lanes, the
        collaborators' tempo maps) and clears it. The caller makes sure no peer is connected: applying it changes
        who this instance is. Message thread only. */
    void applyDeferredState();
    int getRestoreGeneration() const noexcept { return restoreGeneration.load(); }

    /** The checks made before any XML parser sees the bytes, then the parse and the root checks. Null when the
        blob is refused. */
    static std::unique_ptr<juce::XmlElement> parseStateBlob (const void* data, int sizeInBytes);

    /** The own and peers' tempo maps in the saved text form: the TEMPO_MAP wire message in RFC 4648 base64. */
    static juce::String tempoMapToText (const std::vector<TempoPoint>& points);
    /** Empty for text that is not valid base64 or not a valid TEMPO_MAP message. */
    static std::vector<TempoPoint> tempoMapFromText (const juce::String& text);

    /** How many seen records each of the five slots keeps when they share the budget, given how many each has. */
    static std::vector<int> allotDigestBudget (const std::vector<int>& entryCounts);

private:
    void writeSnapshot (juce::XmlElement& root, const Snapshot& snapshot);
    void writeDigest (juce::XmlElement& root);
    void writeClipEdits (juce::XmlElement& root);
    void writeTempo (juce::XmlElement& root);

    void applyState (const juce::XmlElement& root);
    void holdPendingIdentity (const juce::XmlElement& root, const juce::String& cacheId);
    void applyCloudPart (const juce::XmlElement& root, const juce::String& cacheId, bool claimed);
    void applyKeptLanes (const juce::XmlElement& root, bool pending, bool live);
    void applyLinkAndSendState (const juce::XmlElement& root);
    void applyRole (const juce::XmlElement& root);
    void applyEngineValues (const juce::XmlElement& root);
    void applyOwnTempo (const juce::XmlElement& root);
    void applyPeerTempoMaps (const juce::XmlElement& root, bool pending, bool live);
    void readPeerMaps (const juce::XmlElement& root);
    void readAttachmentLedger (const juce::XmlElement& root);
    void readClipEdits (const juce::XmlElement& root);

    Host& host;
    PeerDigestBook& digestBook;
    engine::FileAttachmentLedger& attachmentLedger;
    ClipEditState& clipEdits;
    SessionTempoState& tempo;

    mutable std::mutex codecMutex;
    std::unique_ptr<juce::XmlElement> heldElement;
    PendingIdentity pendingIdentity;

    DeferredState deferred;
    std::atomic<int> restoreGeneration { 0 };
};

} // namespace kestrove::rewrite
