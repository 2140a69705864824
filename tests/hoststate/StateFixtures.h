/*
 * Builds chunk keys, file manifests and one densely filled StateRig for save and restore tests,
 * and locates the stored golden state. fillRichState writes straight into the host double and the
 * collaborators instead of going through a restore, so the host's call log stays empty. Digest,
 * ledger and tempo data are written under their own mutexes, each held only for its block.
 */
#pragma once

#include "hoststate/StateTestSupport.h"

#include "support/TestEnvironment.h"

namespace kestrove::rewrite::testing
{

inline engine::Chunk::Key clipKey (std::uint32_t peer, std::int32_t t0, std::int32_t t1, std::uint16_t stream = 0,
                                   std::uint8_t type = 0)
{
    engine::Chunk::Key key;
    key.peer = peer;
    key.tickStart = t0;
    key.tickEnd = t1;
    key.streamId = stream;
    key.streamType = type;
    return key;
}

inline engine::filetransfer::Manifest manifestOf (std::uint16_t streamId, std::int64_t size, std::uint64_t hash,
                                                  const juce::String& name)
{
    engine::filetransfer::Manifest manifest;
    manifest.streamId = streamId;
    manifest.size = size;
    // The part count is derived from the size, so a manifest built here cannot have the two
    // disagree.
    manifest.parts = engine::filetransfer::partCountForSize (size);
    manifest.hash = hash;
    manifest.name = name;
    return manifest;
}

/** A state that uses every attribute and child kind the format has, in values that survive a restore
    unchanged (so a save after restoring it gives the same bytes). */
inline void fillRichState (StateRig& rig)
{
    auto& state = rig.host.state;
    // The angle bracket, ampersand and quotes need escaping in XML, so this name breaks if the
    // text is written or read raw.
    state.displayName = "Ann <&\"Mix\">";
    state.sessionLabel = "Tuesday demo";
    state.cloudProjectId = "prj-Demo_1.x~y";
    state.cloudEpochId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    state.cloudProjectAdopted = true;
    state.cloudReferenceSave = true;
    state.cloudReferenceOpen = true;
    state.cloudReferencePersonal = false;
    state.cloudReferenceProject = "prj-ref";
    state.cloudCaptureOwner = "acct-42";
    state.cloudReferenceChoices = "{\"accountId\":\"acct-42\",\"projectId\":\"prj-ref\",\"automaticRestore\":true}";
    state.importedReferenceControls = "[{\"streamId\":3,\"gain\":0.5,\"muted\":false,\"audible\":true}]";
    state.dawFingerprint = "sr=48000;host=X;bpm=120.00;lanes=2";
    state.instanceRole = 1;
    state.hubCaptureMaster = false;
    state.sendContributeEnabled = true;
    state.hubAcceptSpokeCaptures = false;
    state.chunkBeats = 2.0;
    state.sendStreamId = 7;
    state.hubNextSendStreamId = 12;
    // Keep these ascending and free of duplicates: the host gets them back as a std::set, so any
    // other order would change on restore.
    state.spokeStreamCapturePaused = { 3, 9, 40 };
    // One entry for each of the host's five peer slots; setPeerOffset drops any index outside 0 to
    // 4.
    state.peerOffsets = { 0.0, 1.5, 0.0, -0.25, 0.0 };
    state.selfDryGain = 0.5f;

    // The slot is given twice on purpose of lookup and saving: captureState copies only the map's
    // values, so the slot inside the lane is the one that reaches a snapshot.
    rig.host.lanes[2] = { 2, "Bo", 1700000000123 };
    rig.host.lanes[4] = { 4, "Cy", 1700000000456 };
    rig.host.link.recvPresent = true;
    // This slot, not the recvPresent flag above, makes captureState report a receive link, because
    // it tests for a slot of 0 or more.
    rig.host.link.recvPeerSlot = 2;
    rig.host.link.recvStreamId = 5;
    rig.host.link.recvStreamType = 1;
    rig.host.link.sendStreamName = "Bass DI";
    rig.host.link.hubProjectId = "00000000-0000-4000-8000-0000000000aa";

    {
        const std::lock_guard<std::mutex> lock (rig.digest.mutex);
        auto& first = rig.digest.slot (1);
        first.seen[clipKey (1, 0, 3840)] = 11;
        // A negative value here and the largest signed 32-bit value below cover both signs of the
        // stored number.
        first.seen[clipKey (1, 3840, 7680)] = -5;
        first.seen[clipKey (1, 0, 960, 2, 1)] = 0x7fffffff;
        first.floor = 2.0;
        first.watermark = 10.5;
        // A slot without seen records restores with its floor at its watermark.
        rig.digest.slot (3).watermark = 4.0;
        rig.digest.slot (3).floor = 4.0;
    }

    {
        // The caller holds the ledger's mutex across the add calls and gives it up before
        // markAllSeen, recordDiscarded and recordWithdrawn run.
        const std::lock_guard<std::mutex> lock (rig.ledger.getMutex());
        rig.ledger.add (0, manifestOf (1, 4096, 0x0123456789abcdefULL, "notes.txt"), {}, true, false, 0);
        // The top bit of this hash is set, so it survives only if all 64 bits are kept; read as a
        // signed number it would be negative.
        rig.ledger.add (2, manifestOf (3, 300000, 0xfedcba9876543210ULL, "take 2.wav"), "Bo", false, false, 0);
        rig.ledger.add (0, manifestOf (9, 1, 42, "hub.pdf"), "Cy", false, true, 77);
    }
    rig.ledger.markAllSeen();
    {
        // Only the manifest is filled in, and the same entry goes into both the discarded and the
        // withdrawn records.
        engine::FileAttachmentLedger::Entry gone;
        gone.manifest = manifestOf (4, 2048, 0x8000000000000001ULL, "old.mid");
        rig.ledger.recordDiscarded (gone);
        rig.ledger.recordWithdrawn (gone);
    }

    rig.clipEdits.edit (
        [] (ClipEditState::Offsets& offsets, ClipEditState::Hidden& hidden)
        {
            offsets[clipKey (0, 960, 4800)] = 480;
            offsets[clipKey (2, 3840, 7680, 1, 1)] = -960;
            hidden.insert (clipKey (3, 0, 3840));
        });

    {
        const std::lock_guard<std::mutex> lock (rig.tempo.mutex);
        rig.tempo.currentTempoMap = { { 0, 120.0 }, { 3840, 96.5 } };
        rig.tempo.tempoAuthority = 1;
        rig.tempo.tempoAuthPeer = -1;
        rig.tempo.tempoAuthName = "Bo";
        rig.tempo.tempoAutoApply = true;
        rig.tempo.tempoWarn = false;
        rig.tempo.tempoEpoch = 7;
        rig.tempo.tempoEpochMine = true;
        // Slots 2 and 4 are also the ones with kept lanes above, so tempo and lane data belong to
        // the same peers.
        rig.tempo.TempoPeers[2].points = { { 0, 100.0 } };
        rig.tempo.TempoPeers[4].points = { { 0, 140.0 }, { 1920, 70.0 } };
    }
}

inline juce::File goldenStateFile()
{
    return testDataFile ("state/golden-state.bin");
}

} // namespace kestrove::rewrite::testing
