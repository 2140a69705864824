/*
 * Applies a parsed state blob to the running instance. It first settles which cache identity the
 * instance may take, and that outcome (claimed, held back, or no valid id) together with whether
 * peers are connected decides where the remaining parts go. Collaborator lanes and tempo maps go
 * to the instance, to the deferred state or to the pending identity, while link, role, engine,
 * digest, attachment and clip data are handled in a fixed order after that. Numbers are
 * range-checked or clamped before they are narrowed. The pending identity is changed under
 * codecMutex, the tempo and digest structures under their own mutexes.
 */
#include "hoststate/ProjectStateCodec.h"

#include "engine/chunks/FileAttachmentLedger.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/StateAttributes.h"
#include "engine/playback/LaneQueries.h"
#include "hoststate/PeerDigestBook.h"
#include "projectcache/CacheRoot.h"

#include <cmath>
#include <map>

namespace kestrove::rewrite
{

namespace
{

using namespace engine::stateattr;

// The shortest chunk length is also the fallback when a state has no chunkBeats attribute or the
// value is not a number.
constexpr double minChunkBeats = 0.25;
constexpr double maxChunkBeats = 8.0;
constexpr std::int64_t highestStreamId = 65535;
constexpr std::int64_t highestStreamType = 2;
constexpr std::int64_t highestRole = 2;

// Counts characters, not bytes. A missing attribute yields an empty string, so callers treat
// missing and empty alike.
juce::String firstChars (const juce::XmlElement& root, const char* name, int count)
{
    return root.getStringAttribute (name).substring (0, count);
}

/** A label shown and announced to peers: control characters dropped, then cut. */
juce::String printableLabel (const juce::String& text, int maxChars)
{
    juce::String kept;
    // Four bytes is the most one UTF-8 character needs, so maxChars * 4 bounds the reservation
    // however long the saved text is.
    kept.preallocateBytes ((size_t) std::min (text.getNumBytesAsUTF8(), (size_t) maxChars * 4));
    for (auto p = text.getCharPointer(); ! p.isEmpty() && kept.length() < maxChars;)
    {
        const auto c = p.getAndAdvance();
        // Drops the C0 controls, DEL and the C1 range 0x80 to 0x9f. Because filtering happens
        // before counting, dropped characters use up none of the maxChars allowance.
        if (c >= 0x20 && c != 0x7f && (c < 0x80 || c > 0x9f))
            kept += c;
    }
    return kept;
}

/** The JUCE MemoryBlock base64 form ("<size>.<JUCE alphabet>"), refusing a size prefix that is not plain
    decimal or that claims more bytes than the text carries: JUCE would allocate whatever the prefix says. */
bool decodeSizedBase64 (const juce::String& text, juce::MemoryBlock& out)
{
    const auto dot = text.indexOfChar ('.');

    // At most nine digits may precede the dot, so the prefix stays below one billion. Signs and
    // spaces are refused as well.
    if (dot <= 0 || dot > 9 || ! text.substring (0, dot).containsOnly ("0123456789"))
        return false;

    const auto declared = text.substring (0, dot).getLargeIntValue();
    // Each character carries six bits. A 16-byte block takes 22 characters, and 22 * 6 / 8 = 16,
    // so an honest prefix of 16 passes while 17 is refused.
    const auto carried = static_cast<juce::int64> (text.length() - dot - 1) * 6 / 8;

    if (declared > carried)
        return false;

    return out.fromBase64Encoding (text);
}

/** Reads the clip key of a "clipOffset" or "hiddenRange" element; false when any part is missing or out of
    range. */
bool readClipKey (const juce::XmlElement& element, engine::Chunk::Key& key)
{
    // The default of -1 makes a missing attribute fail the range check below, so absence needs no
    // separate test.
    const auto peer = readInt64 (element, "peer", -1);
    const auto stream = readInt64 (element, "stream", -1);
    const auto type = readInt64 (element, "type", -1);
    const auto t0 = readInt64 (element, "t0", -1);
    const auto t1 = readInt64 (element, "t1", -1);

    // Checked on 64-bit values before any cast, so an oversized number cannot wrap into a valid
    // key. An empty range (t1 equal to t0) is refused, and key is left untouched on failure.
    if (peer < 0 || peer > ProjectStateCodec::peerSlotCount || stream < 0 || stream > highestStreamId || type < 0 ||
        type > highestStreamType || t0 < 0 || t1 <= t0 || t1 > ProjectStateCodec::maxClipTick)
        return false;

    key.peer = static_cast<std::uint32_t> (peer);
    key.streamId = static_cast<std::uint16_t> (stream);
    key.streamType = static_cast<std::uint8_t> (type);
    key.tickStart = static_cast<std::int32_t> (t0);
    key.tickEnd = static_cast<std::int32_t> (t1);
    return true;
}

// Returns the first match in document order, or null; later siblings with the same tag are
// ignored. The pointer belongs to root and lives only as long as it does.
const juce::XmlElement* firstChildTagged (const juce::XmlElement& root, const char* tag)
{
    for (auto* child : root.getChildIterator())
        if (hasTag (*child, tag))
            return child;

    return nullptr;
}

} // namespace

// All refusals happen inside parseStateBlob, before the first call to the host, which is what lets
// a bad blob leave the instance unchanged.
void ProjectStateCodec::restore (const void* data, int sizeInBytes)
{
    if (auto root = parseStateBlob (data, sizeInBytes))
        applyState (*root);
}

// Order matters: the identity is settled first, because holdPendingIdentity resets the pending
// record that applyKeptLanes and applyPeerTempoMaps then append to. markStateRestored comes last,
// once every part has been handled.
void ProjectStateCodec::applyState (const juce::XmlElement& root)
{
    // Whatever an earlier restore put aside belongs to the previous state, so it is dropped before
    // this one can add its own.
    deferred = {};
    ++restoreGeneration;

    const auto displayName = firstChars (root, "displayName", maxNameChars);

    if (displayName.isNotEmpty())
        host.restoreDisplayName (displayName);

    // Read once, so that lanes and tempo maps of the same restore are both applied or both
    // deferred even if a peer connects or leaves meanwhile.
    const auto live = host.hasConnectedPeers();
    const auto cacheId = root.getStringAttribute ("projectCacheId");
    const auto duplicateId = root.getStringAttribute (duplicateCacheIdAttribute);
    bool pending = false;

    // The claim is the last operand, so it is attempted only for two valid, different ids. If it
    // fails, control falls through to the ordinary branches, which try cacheId itself.
    if (isCacheIdText (cacheId) && isCacheIdText (duplicateId) && duplicateId != cacheId &&
        host.claimProjectCacheId (duplicateId))
    {
        host.adoptProjectCacheIdentity (duplicateId, {});
        // The original's id is held without trying to claim it, even if it is free at this moment.
        // That keeps the result independent of which instance is restored first.
        holdPendingIdentity (root, cacheId);
        pending = true;
    }
    else if (! isCacheIdText (cacheId))
    {
        // With peers connected, the current project handle is kept; only an idle instance has it
        // cleared.
        if (! live)
            host.applyProjectHandle ({});

        clearPendingRestore();
        applyCloudPart (root, cacheId, false);
    }
    else if (host.claimProjectCacheId (cacheId))
    {
        host.adoptProjectCacheIdentity (cacheId, {});
        clearPendingRestore();
        applyCloudPart (root, cacheId, true);
    }
    else
    {
        // The cloud part is skipped here: the binding belongs to the identity that another
        // instance holds, and it stays in the held element.
        holdPendingIdentity (root, cacheId);
        pending = true;
    }

    host.setSessionLabel (firstChars (root, "sessionLabel", maxNameChars).trim());
    applyKeptLanes (root, pending, live);
    applyLinkAndSendState (root);
    applyRole (root);
    applyEngineValues (root);
    applyOwnTempo (root);
    applyPeerTempoMaps (root, pending, live);
    readPeerMaps (root);
    readAttachmentLedger (root);
    readClipEdits (root);
    host.markStateRestored();
}

void ProjectStateCodec::holdPendingIdentity (const juce::XmlElement& root, const juce::String& cacheId)
{
    // A deep copy, since root is destroyed when restore returns. It is made before locking to keep
    // the critical section short.
    auto held = std::make_unique<juce::XmlElement> (root);
    held->removeAttribute ("sessionCode");
    // This attribute names the duplicate that wrote the old blob. Left in, it would stay attached
    // to the original's state as that state is carried along.
    held->removeAttribute (duplicateCacheIdAttribute);

    const std::lock_guard<std::mutex> lock (codecMutex);
    // Clears lanes and tempo maps of an earlier pending identity, so the later appends start from
    // empty lists.
    pendingIdentity = {};
    pendingIdentity.cacheId = cacheId;
    heldElement = std::move (held);
    pendingIdentity.pending = true;
}

// Runs when no foreign identity is held back. The imported reference controls are tied to a cache
// id, so they are passed on only when that id was actually claimed.
void ProjectStateCodec::applyCloudPart (const juce::XmlElement& root, const juce::String& cacheId, bool claimed)
{
    const auto projectId = root.getStringAttribute ("cloudProjectId");
    const auto epochId = root.getStringAttribute ("cloudEpochId");
    const auto epochDevice = root.getStringAttribute ("cloudEpochDevice");

    if (claimed)
        host.applyImportedReferenceControls (cacheId, root.getStringAttribute ("importedReferenceControls"));

    host.setCloudReferenceChoices (root.getStringAttribute ("cloudReferenceChoices"));
    // The last argument tells the host whether cloudReferenceOpen was saved at all, since a
    // missing attribute and a saved false both read as false.
    host.applyCloudReferenceState (
        root.getStringAttribute ("cloudReferenceProject"), root.getBoolAttribute ("cloudReferencePersonal", false),
        root.getBoolAttribute ("cloudReferenceOpen", false), root.getStringAttribute ("cloudCaptureOwner"),
        root.hasAttribute ("cloudReferenceOpen"));
    host.setSavedDawFingerprint (root.getStringAttribute ("dawFingerprint"));

    // One of the two ids is enough to apply a binding; with both empty the host is not called.
    if (projectId.isNotEmpty() || epochId.isNotEmpty())
        host.applyCloudBinding (projectId, epochId, epochDevice, root.getBoolAttribute ("cloudProjectAdopted", false));
}

// Sends each named lane to one of three places. Pending outranks live: lanes of a held-back
// identity must wait with it, whether or not peers are connected.
void ProjectStateCodec::applyKeptLanes (const juce::XmlElement& root, bool pending, bool live)
{
    for (int slot = 1; slot <= peerSlotCount; ++slot)
    {
        const auto suffix = juce::String (slot);
        const auto name = root.getStringAttribute ("peerName_" + suffix).substring (0, maxNameChars);

        // An empty name means no lane was saved for this slot, so its last-seen time is not read.
        if (name.isEmpty())
            continue;

        const KeptLane lane { slot, name, readInt64 (root, "peerLastSeen_" + suffix, 0) };

        if (pending)
        {
            const std::lock_guard<std::mutex> lock (codecMutex);
            pendingIdentity.lanes.push_back (lane);
        }
        else if (live)
        {
            deferred.lanes.push_back (lane);
            deferred.hasDeferred = true;
        }
        else
        {
            host.restoreKeptLane (lane.slot, lane.name, lane.lastSeen);
        }
    }
}

// Missing names fall back to what the host currently has, and these pass through the same filters
// as saved ones. A missing recvPeerSlot instead leaves the receive fields at their defaults with
// recvPresent false.
void ProjectStateCodec::applyLinkAndSendState (const juce::XmlElement& root)
{
    LinkState link;
    link.recvPresent = root.hasAttribute ("recvPeerSlot");

    if (link.recvPresent)
    {
        const auto slot = readInt64 (root, "recvPeerSlot", -1);
        // Too high a slot is pulled down to the last one and negative values collapse to -1: 7
        // becomes 5, -3 becomes -1, and 0 stays 0.
        link.recvPeerSlot = slot > peerSlotCount ? peerSlotCount : (slot < 0 ? -1 : static_cast<std::int32_t> (slot));
        link.recvStreamId = static_cast<std::int32_t> (readClamped (root, "recvStreamId", 0, 0, highestStreamId));
        link.recvStreamType = static_cast<std::int32_t> (readClamped (root, "recvStreamType", 0, 0, highestStreamType));
    }

    link.sendStreamName =
        printableLabel (root.hasAttribute ("sendStreamName") ? root.getStringAttribute ("sendStreamName")
                                                             : host.getLinkSendStreamName(),
                        maxNameChars);
    // A Hub is found by its project cache id; any other text could never name one, so none is kept.
    const auto hubProjectId =
        root.hasAttribute ("hubProjectId") ? root.getStringAttribute ("hubProjectId") : host.getLinkHubProjectId();
    link.hubProjectId = isCacheIdText (hubProjectId) ? hubProjectId : juce::String();
    host.applyRestoredLinkState (link);

    host.setSendStreamType (static_cast<std::int32_t> (readClamped (root, "sendStreamType", 0, INT32_MIN, INT32_MAX)));
    host.setSendStreamId (static_cast<std::int32_t> (readClamped (root, "sendStreamId", 0, 0, highestStreamId)));

    // Without the attribute the host's counter is not touched, rather than being given the default
    // of 1.
    if (root.hasAttribute ("hubNextSendStreamId"))
        host.raiseNextSendStreamId (
            static_cast<std::uint32_t> (readClamped (root, "hubNextSendStreamId", 1, 1, highestStreamId)));

    host.setSendContributeEnabled (root.getBoolAttribute ("sendContributeEnabled", false));
}

// Clamps the saved role to 0..2, so 7 becomes 2. On a MIDI instance a missing, zero or negative
// role becomes 1.
void ProjectStateCodec::applyRole (const juce::XmlElement& root)
{
    const auto saved = readInt64 (root, "instanceRole", 0);
    auto role = static_cast<std::int32_t> (juce::jlimit<std::int64_t> (0, highestRole, saved));

    if (saved < 1 && host.isMidiInstance())
        role = 1;

    // Only a change from role 0 to another role is deferred, and only while the host forbids
    // changing. The role is then left as it is for applyDeferredState.
    if (host.getInstanceRole() == 0 && role != 0 && ! host.canChangeRole())
    {
        deferred.hasDeferred = true;
        deferred.roleDeferred = true;
        deferred.role = role;
        return;
    }

    host.setInstanceRole (role);
}

void ProjectStateCodec::applyEngineValues (const juce::XmlElement& root)
{
    host.setHubCaptureMaster (root.getBoolAttribute ("hubCaptureMaster", true));
    host.setHubAcceptSpokeCaptures (root.getBoolAttribute ("hubAcceptSpokeCaptures", true));

    std::set<std::uint16_t> paused;

    for (const auto& token :
         juce::StringArray::fromTokens (root.getStringAttribute ("spokeStreamCapturePaused"), ",", ""))
    {
        const auto streamId = engine::leadingDecimalInteger (token);

        // Unusable tokens are skipped and repeats merge: "3,0,70000,3" leaves just stream 3. The
        // set replaces the host's previous one, so a missing attribute unpauses every stream.
        if (streamId >= 1 && streamId <= highestStreamId)
            paused.insert (static_cast<std::uint16_t> (streamId));
    }

    host.setSpokeStreamCapturePaused (paused);

    auto beats = root.hasAttribute ("chunkBeats") ? root.getDoubleAttribute ("chunkBeats") : minChunkBeats;
    // NaN is tested first because every comparison with it is false, so jlimit would hand it
    // through unchanged.
    host.setChunkBeats (std::isnan (beats) ? minChunkBeats : juce::jlimit (minChunkBeats, maxChunkBeats, beats));

    host.refreshHubLink();

    // These attribute names count from 0, unlike the peerName_ attributes, so peerOffset_0 belongs
    // to peer slot 1. Slots without an attribute keep their current offset.
    for (int index = 0; index < host.getPeerSlotCount(); ++index)
    {
        const auto name = "peerOffset_" + juce::String (index);

        if (root.hasAttribute (name))
            host.setPeerOffset (index, root.getDoubleAttribute (name));
    }

    auto gain = root.hasAttribute ("selfDryGain") ? root.getDoubleAttribute ("selfDryGain") : 1.0;
    // A missing gain means full level, but NaN becomes silence.
    host.setSelfDryGain (static_cast<float> (std::isnan (gain) ? 0.0 : juce::jlimit (0.0, 1.0, gain)));
}

// Replaces the instance's own map, then its tempo authority settings. Missing and undecodable text
// both give an empty map, which resets the tempo to the default.
void ProjectStateCodec::applyOwnTempo (const juce::XmlElement& root)
{
    const auto text = root.getStringAttribute ("tempoMap");
    const auto points = text.isEmpty() ? std::vector<TempoPoint>() : tempoMapFromText (text);

    {
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        // Ticks must match exactly, while tempos may differ by less than sameTempo. The size test
        // comes first and stops the loop from indexing past a shorter map.
        auto unchanged = points.size() == tempo.currentTempoMap.size();

        for (std::size_t i = 0; unchanged && i < points.size(); ++i)
            unchanged = points[i].tick == tempo.currentTempoMap[i].tick &&
                        std::abs (points[i].bpm - tempo.currentTempoMap[i].bpm) < engine::TempoMap::sameTempo;

        tempo.currentTempoMap = points;
        tempo.tempoMap = points;
        // The tempo of the last point becomes the current one: a map going from 120 to 90 leaves
        // 90.
        tempo.currentBpm = points.empty() ? engine::TempoMap::defaultBpm : points.back().bpm;
        tempo.hasOwnMap = ! points.empty();

        // The flag is only raised here. An identical map must not clear a change that was already
        // noted.
        if (! unchanged)
            tempo.changed = true;
    }

    // A state with neither attribute leaves the authority, warning and epoch settings as they are.
    if (! root.hasAttribute ("tempoEpoch") && ! root.hasAttribute ("tempoAuthority"))
        return;

    const auto kind = static_cast<std::uint8_t> (readClamped (root, "tempoAuthority", 0, 0, 2));
    const auto peer = static_cast<std::int32_t> (readClamped (root, "tempoAuthPeer", 0, 0, INT32_MAX));
    const auto name = root.getStringAttribute ("tempoAuthName");
    const auto autoApply = readNonZero (root, "tempoAutoApply", false);
    const auto warn = readNonZero (root, "tempoWarn", true);
    const auto epoch = static_cast<std::int32_t> (readClamped (root, "tempoEpoch", 0, 0, INT32_MAX));
    const auto epochMine = readNonZero (root, "tempoEpochMine", false);

    const std::lock_guard<std::mutex> lock (tempo.mutex);
    // Must run before tempoEpoch is overwritten. If the instance was at epoch 7 and the state
    // brings back 3, the highest seen still records at least 7.
    tempo.highestEpochSeen = std::max (tempo.highestEpochSeen, tempo.tempoEpoch);
    tempo.tempoAuthority = kind;
    // For kind 1 a saved name takes precedence over the slot number, which is then stored as -1.
    tempo.tempoAuthPeer = kind == 1 && name.isNotEmpty() ? -1 : peer;
    tempo.tempoAuthName = name;
    tempo.tempoAutoApply = autoApply;
    tempo.tempoWarn = warn;
    // An epoch that was not this instance's own is restored as 0, not as the saved number.
    tempo.tempoEpoch = epochMine ? epoch : 0;
    tempo.tempoEpochMine = epochMine;
}

// Collects the valid maps first, then hands them to the pending identity, the deferred state or
// the live tempo state, with the same precedence as applyKeptLanes.
void ProjectStateCodec::applyPeerTempoMaps (const juce::XmlElement& root, bool pending, bool live)
{
    std::map<std::int32_t, std::vector<TempoPoint>> restored;

    if (const auto* peers = firstChildTagged (root, "TempoPeers"))
    {
        for (auto* peer : peers->getChildIterator())
        {
            if (! hasTag (*peer, "Peer"))
                continue;

            const auto slot = readInt64 (*peer, "slot", 0);

            if (slot < 1 || slot > peerSlotCount)
                continue;

            auto points = tempoMapFromText (peer->getStringAttribute ("map"));

            // An unreadable map is skipped without erasing an earlier good one for the slot.
            // Between two good ones the later wins.
            if (! points.empty())
                restored[static_cast<std::int32_t> (slot)] = std::move (points);
        }
    }

    if (pending)
    {
        const std::lock_guard<std::mutex> lock (codecMutex);

        for (auto& [slot, points] : restored)
            pendingIdentity.peerTempoMaps.push_back ({ slot, points });

        return;
    }

    if (live)
    {
        deferred.peerTempoMaps.clear();

        for (auto& [slot, points] : restored)
            deferred.peerTempoMaps.push_back ({ slot, points });

        // Set even when no maps were found, whereas hasDeferred rises only if there is something
        // to apply.
        deferred.peerTempoMapsDeferred = true;
        deferred.hasDeferred = deferred.hasDeferred || ! restored.empty();
        return;
    }

    const std::lock_guard<std::mutex> lock (tempo.mutex);

    // Emptied first so that a slot absent from the state does not keep a map from before the
    // restore.
    for (auto& [slot, entry] : tempo.TempoPeers)
        entry.points.clear();

    for (auto& [slot, points] : restored)
        tempo.TempoPeers[static_cast<std::uint32_t> (slot)].points = points;
}

// Rebuilds the record of chunks seen per peer. If no slot has any of the three attributes, the
// book is left alone; if even one has, all five slots are reset and reread.
void ProjectStateCodec::readPeerMaps (const juce::XmlElement& root)
{
    bool any = false;

    for (int slot = 1; slot <= peerSlotCount && ! any; ++slot)
    {
        const auto suffix = juce::String (slot);
        any = root.hasAttribute ("peerWatermark_" + suffix) || root.hasAttribute ("peerDigestSeen_" + suffix) ||
              root.hasAttribute ("peerDigestFloor_" + suffix);
    }

    if (! any)
        return;

    const std::lock_guard<std::mutex> lock (digestBook.mutex);

    for (int slot = 1; slot <= peerSlotCount; ++slot)
    {
        const auto suffix = juce::String (slot);
        auto& record = digestBook.slot (slot);
        record = {};

        if (root.hasAttribute ("peerWatermark_" + suffix))
            record.watermark = root.getDoubleAttribute ("peerWatermark_" + suffix);

        juce::MemoryBlock block;
        const auto seenName = "peerDigestSeen_" + suffix;

        if (! root.hasAttribute (seenName) || ! decodeSizedBase64 (root.getStringAttribute (seenName), block) ||
            block.getSize() == 0 || block.getSize() % digestRecordBytes != 0)
        {
            // Without a usable list of seen chunks, the watermark also serves as the floor. The
            // block must be a whole number of 16-byte records, so 48 bytes are three records and
            // 50 bytes are refused.
            record.floor = record.watermark;
            continue;
        }

        juce::MemoryInputStream in (block, false);
        // Records beyond the per-slot cap are ignored, which bounds the memory a state can claim.
        const auto records = std::min<std::size_t> (block.getSize() / digestRecordBytes, maxDigestEntriesPerSlot);
        int kept = 0;

        for (std::size_t i = 0; i < records; ++i)
        {
            engine::Chunk::Key key;
            key.peer = static_cast<std::uint32_t> (slot);
            key.tickStart = in.readInt();
            key.tickEnd = in.readInt();
            key.streamId = static_cast<std::uint16_t> (in.readShort());
            key.streamType = static_cast<std::uint8_t> (in.readByte());
            // Skips the filler byte: 4 + 4 + 2 + 1 + 1 + 4 makes the 16 bytes of one record.
            in.readByte();
            const auto value = in.readInt();

            // Tested only after the whole record has been read, so skipping a bad one leaves the
            // stream at the start of the next.
            if (key.tickStart >= key.tickEnd || key.streamType > highestStreamType)
                continue;

            record.seen[key] = value;
            ++kept;
        }

        // The saved floor counts only when at least one record survived; a list made up of bad
        // records is treated like a missing one.
        record.floor = kept > 0 ? root.getDoubleAttribute ("peerDigestFloor_" + suffix, 0.0) : record.watermark;
    }
}

void ProjectStateCodec::readAttachmentLedger (const juce::XmlElement& root)
{
    // The ledger is replaced before the callback runs, so the listener drops its old records when
    // the new entries are already in place.
    attachmentLedger.readFromState (root);

    if (onAttachmentLedgerRestored)
        onAttachmentLedgerRestored();
}

// Replaces all offsets and hidden ranges inside a single edit call and publishes afterwards. A
// state without such elements therefore clears existing edits.
void ProjectStateCodec::readClipEdits (const juce::XmlElement& root)
{
    clipEdits.edit (
        [&root] (ClipEditState::Offsets& offsets, ClipEditState::Hidden& hidden)
        {
            offsets.clear();
            hidden.clear();

            for (auto* child : root.getChildIterator())
            {
                engine::Chunk::Key key;
                const auto isOffset = hasTag (*child, "clipOffset");

                if ((! isOffset && ! hasTag (*child, "hiddenRange")) || ! readClipKey (*child, key))
                    continue;

                if (! isOffset)
                {
                    // readClipKey also accepts peer 0, which is valid for an offset but not for a
                    // hidden range.
                    if (key.peer >= 1)
                        hidden.insert (key);

                    continue;
                }

                const auto ticks = juce::jlimit<std::int64_t> (-maxClipOffsetTicks, maxClipOffsetTicks,
                                                               readInt64 (*child, "ticks", 0));

                // A zero offset needs no entry, and a clip may not start before tick 0. For a clip
                // at 480, an offset of -480 is kept and -960 is dropped.
                if (ticks != 0 && key.tickStart + ticks >= 0)
                    offsets[key] = static_cast<std::int32_t> (ticks);
            }
        });

    clipEdits.publish();
}

} // namespace kestrove::rewrite
