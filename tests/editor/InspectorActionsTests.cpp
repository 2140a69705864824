// The cell inspector and the clip toolbar on a real processor whose stores hold real takes: what the inspector
// shows of a clip, its preview heard on the processor's output until the inspector closes, and every take action
// (pin, restore, re-request, audition, delete, move, the lane's restore link) as it lands in the stores.

#include "editor/PluginEditor.h"
#include "editor/SessionEditorSupport.h"
#include "editor/window/EditorReaders.h"
#include "playback/PlaybackTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "support/ScriptedShellSources.h"
#include "ui/UiTestSupport.h"
#include "widgets/KSToast.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::Chunk;
using ActionsInfo = shell::PlaylistLane::SelectedClipInfo;

constexpr int kBeats = 8;
constexpr int kBlock = 512;
constexpr int kSamplesPerBeat = 24000; // 120 bpm at 48 kHz

ActionsInfo clipOf (const std::vector<Chunk::Key>& keys, int slot)
{
    ActionsInfo info;
    info.valid = true;
    info.slot = slot;
    info.keys = keys;
    return info;
}

CellInspectHit clipHit (const Chunk::Key& key, int slot, int number)
{
    CellInspectHit hit;
    hit.point = { 300, 120 };
    hit.laneLabel = "You";
    hit.chunkNumber = number;
    hit.startBeat = (float) key.tickStart / 960.0f;
    hit.endBeat = (float) key.tickEnd / 960.0f;
    hit.slot = slot;
    hit.fromClip = true;
    hit.key = key;
    hit.fromLaneSlot = slot != 0;
    return hit;
}

struct InspectorWindow : ::testing::Test
{
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor> (false);
    std::unique_ptr<PluginEditor> editor;
    juce::AudioBuffer<float> audio = []
    {
        auto a = sines (kBeats * kSamplesPerBeat, 440.0, 660.0, 0.25f);
        quantise24 (a);
        return a;
    }();
    std::vector<Chunk> take = captureTake (audio, 120.0, 1.0, 0, kBeats, true);

    void SetUp() override
    {
        processor->setRateAndBufferSizeDetails (48000.0, kBlock);
        processor->prepareToPlay (48000.0, kBlock);
        putAll (processor->getOwnStore(), take);
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (*processor, std::move (seams));
        editor->setSize (1200, 800);
    }

    void TearDown() override
    {
        editor.reset();
        processor->releaseResources();
    }

    shell::CellInspect& inspector() { return editor->getCellInspect(); }
    shell::PlaylistView& playlist() { return editor->getActiveBody().playlist; }
    engine::ChunkStore& own() { return processor->getOwnStore(); }

    /** The processor's output for `frames` frames of silent input, in host-sized blocks. */
    juce::AudioBuffer<float> output (int frames)
    {
        juce::AudioBuffer<float> out (2, frames);
        juce::AudioBuffer<float> io (2, kBlock);
        juce::MidiBuffer midi;
        for (int done = 0; done < frames; done += kBlock)
        {
            const int n = std::min (kBlock, frames - done);
            juce::AudioBuffer<float> view (io.getArrayOfWritePointers(), 2, n);
            view.clear();
            view.setNotClear();
            processor->processBlock (view, midi);
            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, done, view, c, 0, n);
        }
        return out;
    }

    juce::StringArray toastTitles()
    {
        juce::StringArray out;
        auto& toasts = editor->getToasts();
        for (int id = 1; id < 256; ++id)
            if (auto* t = toasts.findToast (id); t != nullptr && ! toasts.isClosing (id))
                out.add (t->getContent().title);
        return out;
    }
};

TEST_F (InspectorWindow, AClipsInspectorShowsItsTakeAndItsPreviewIsHeardExactlyUntilClosed)
{
    const auto& chunk = take[2];
    editor->openCellInspect (clipHit (chunk.key, 0, 3));
    ASSERT_TRUE (inspector().isVisible());
    EXPECT_EQ (inspector().titleText(), juce::String (juce::CharPointer_UTF8 ("You \xc2\xb7 chunk #3")));
    EXPECT_EQ (inspector().anchorX, 300 + editor->getActiveBody().getX());

    const auto& view = inspector().getView();
    EXPECT_TRUE (view.stored);
    EXPECT_EQ (view.formatText, "Lossless FLAC");
    EXPECT_EQ (view.encodedBytes, (int) chunk.payload.getSize());
    EXPECT_EQ (view.frameCount, 25);
    EXPECT_EQ (view.storedStartBeat, 2.0);
    EXPECT_EQ (view.storedEndBeat, 3.0);
    EXPECT_EQ (view.takeCount, 1);
    EXPECT_FALSE (view.pinned);
    EXPECT_TRUE (view.canPlay);
    EXPECT_FALSE (view.playing);
    EXPECT_FALSE (view.canReRequest) << "an own take has nobody to ask";
    EXPECT_TRUE (view.previewTitle.isEmpty());
    EXPECT_FALSE (inspector().restoreButton.isEnabled());
    EXPECT_EQ (inspector().pinButton.getText(), "Pin this take");
    EXPECT_TRUE (inspector().playButton.isEnabled());
    EXPECT_EQ (inspector().playButton.getText(), "Play");

    inspector().playButton.onClick();
    ASSERT_TRUE (processor->getPreviewPlayer().isPlaying());
    EXPECT_EQ (inspector().getView().playing, true);
    EXPECT_EQ (inspector().playButton.getText(), "Stop");

    // The chunk's own samples come out of the processor, faded in and out over 5 ms.
    const auto heard = output (kSamplesPerBeat);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kSamplesPerBeat; ++i)
        {
            const float gain = i < 240                      ? (float) i / 240.0f
                               : i >= kSamplesPerBeat - 240 ? 1.0f - (float) (i - (kSamplesPerBeat - 240)) / 240.0f
                                                            : 1.0f;
            ASSERT_EQ (heard.getSample (c, i), audio.getSample (c, 2 * kSamplesPerBeat + i) * gain) << c << " " << i;
        }
    EXPECT_FALSE (processor->getPreviewPlayer().isPlaying());

    // The pass shows the end; played again, then closed (a press outside the card): the preview fades out.
    editor->refreshCellInspect();
    EXPECT_EQ (inspector().playButton.getText(), "Play");
    inspector().playButton.onClick();
    output (1024);
    inspector().mouseDown (mouseAt (inspector(), 2.0f, 2.0f));
    EXPECT_FALSE (inspector().isVisible());
    EXPECT_EQ (processor->getPreviewPlayer().getStopRemaining(), 256);
    const auto after = output (1024);
    EXPECT_GT (after.getMagnitude (0, 0, 256), 0.0f);
    EXPECT_EQ (after.getMagnitude (0, 256, 768), 0.0f);
    EXPECT_FALSE (processor->getPreviewPlayer().isPlaying());
}

TEST_F (InspectorWindow, ACellWhoseChunkIsEvictedWhilePreviewingPlaysOnAndStopsOnClose)
{
    // A peer's take in its slot's store, which evicts what its budget cannot hold.
    auto& slots = processor->getPeerSlots();
    const int slot = processor->getPrimaryPeerSlot();
    slots.ensureSlot (slot);
    const auto peerTake = captureTake (audio, 120.0, 1.0, 0, kBeats, true, (std::uint32_t) slot);
    slots.withStore (slot, [&] (engine::ChunkStore& store) { putAll (store, peerTake); });

    // The coverage cell over beats 2..3 of that peer's lane, previewed.
    CellInspectHit cell;
    cell.point = { 300, 120 };
    cell.laneLabel = "Bea";
    cell.chunkNumber = 3;
    cell.startBeat = 2.0f;
    cell.endBeat = 3.0f;
    editor->openCellInspect (cell);
    ASSERT_TRUE (inspector().getView().stored);
    inspector().playButton.onClick();
    ASSERT_TRUE (processor->getPreviewPlayer().isPlaying());
    const auto first = output (4 * kBlock);

    // The store runs out of room and evicts the take under the preview.
    slots.withStore (slot,
                     [&] (engine::ChunkStore& store)
                     {
                         store.setByteBudget (1);
                         store.enableLruEviction();
                         putAll (store, captureTake (audio, 120.0, 1.0, 7, 1, true, (std::uint32_t) slot, 5));
                     });
    std::vector<Chunk> left;
    slots.withStore (slot,
                     [&] (engine::ChunkStore& store) { store.chunksOfStream ((std::uint32_t) slot, 0, 0, left); });
    ASSERT_TRUE (left.empty()) << "the inspected take was evicted";

    // Nothing lost of what plays: the decoded chunk goes on exactly; the card says it is no longer stored.
    const auto rest = output (2 * kBlock);
    for (int i = 0; i < 2 * kBlock; ++i)
        ASSERT_EQ (rest.getSample (0, i), audio.getSample (0, 2 * kSamplesPerBeat + 4 * kBlock + i)) << i;
    editor->refreshCellInspect();
    EXPECT_FALSE (inspector().getView().stored);
    EXPECT_GT (first.getMagnitude (0, 0, 4 * kBlock), 0.0f);

    // Closed, the preview stops (faded out) though its chunk has left the cache.
    inspector().mouseDown (mouseAt (inspector(), 2.0f, 2.0f));
    EXPECT_FALSE (inspector().isVisible());
    output (1024);
    EXPECT_FALSE (processor->getPreviewPlayer().isPlaying());
}

TEST_F (InspectorWindow, TakeButtonsAndTheClipToolbarReachTheOwnStore)
{
    const auto key = take[4].key;
    editor->openCellInspect (clipHit (key, 0, 5));

    // Pin, then the toolbar refuses to delete the pinned own clip.
    inspector().pinButton.onClick();
    EXPECT_TRUE (own().isPinned (key));
    EXPECT_EQ (inspector().pinButton.getText(), "Unpin");
    const auto clip = clipOf ({ take[3].key, key }, 0);
    auto state = playlist().onQueryClipActions (clip);
    EXPECT_TRUE (state.pinned && state.pinEnabled && state.auditionEnabled);
    EXPECT_FALSE (state.deleteEnabled);
    playlist().onDeleteClip (clipOf ({ key }, 0));
    std::uint64_t hash = 0;
    ASSERT_TRUE (own().contentHashOf (key, hash));
    EXPECT_NE (hash, engine::silenceMarkerHash) << "a pinned take is never deleted";

    // Unpinned from the toolbar, deleted: a silence marker with the take retained behind it.
    playlist().onPinClip (clip, false);
    EXPECT_FALSE (own().isPinned (key));
    playlist().onDeleteClip (clip);
    ASSERT_TRUE (own().contentHashOf (key, hash));
    EXPECT_EQ (hash, engine::silenceMarkerHash);
    EXPECT_EQ (own().retainedCount (key), 1);
    editor->refreshCellInspect();
    EXPECT_EQ (inspector().getView().previewTitle, "This range was deleted");
    EXPECT_EQ (inspector().getView().takeCount, 2);
    EXPECT_FALSE (inspector().playButton.isEnabled());
    EXPECT_TRUE (inspector().restoreButton.isEnabled());
    state = playlist().onQueryClipActions (clip);
    EXPECT_FALSE (state.auditionEnabled || state.deleteEnabled);
    EXPECT_TRUE (state.restoreEnabled);

    playlist().onAuditionClip (clipOf ({ key }, 0));
    EXPECT_TRUE (toastTitles().contains ("This range was deleted"));

    // "Restore previous take" brings the audio back; the toolbar's restore brings the other chunk's back.
    inspector().restoreButton.onClick();
    ASSERT_TRUE (own().contentHashOf (key, hash));
    EXPECT_EQ (hash, take[4].contentHash);
    EXPECT_TRUE (inspector().getView().canPlay);
    playlist().onRestoreClip (clipOf ({ take[3].key }, 0));
    ASSERT_TRUE (own().contentHashOf (take[3].key, hash));
    EXPECT_EQ (hash, take[3].contentHash);

    // Audition plays the clip, and pressed again stops it.
    playlist().onAuditionClip (clip);
    auto& player = processor->getPreviewPlayer();
    ASSERT_TRUE (player.isPlaying());
    EXPECT_TRUE (playlist().onQueryClipActions (clip).auditioning);
    EXPECT_EQ (player.getFrameCount(), 2 * kSamplesPerBeat);
    playlist().onAuditionClip (clip);
    EXPECT_EQ (player.getStopRemaining(), 256);

    // Re-request of an own take; then the take leaves the cache under the open inspector.
    editor->rerequestInspectedChunk();
    EXPECT_TRUE (toastTitles().contains ("Nobody to ask"));
    output (1024);
    editor->refreshCellInspect();
    own().clear();
    inspector().playButton.onClick();
    EXPECT_TRUE (toastTitles().contains ("Clip no longer cached"));
    EXPECT_FALSE (inspector().getView().stored);
    EXPECT_FALSE (inspector().pinButton.isEnabled());
}

TEST_F (InspectorWindow, PeerClipsAreHiddenPinnedAndRestoredLocally)
{
    const int slot = processor->getPrimaryPeerSlot();
    ASSERT_GE (slot, 1);
    std::vector<Chunk> peerTake = captureTake (audio, 120.0, 1.0, 0, 2, true, (std::uint32_t) slot);
    ASSERT_TRUE (processor->getPeerSlots().withStore (slot, [&] (engine::ChunkStore& s) { putAll (s, peerTake); }));
    const auto store = processor->getPeerSlots().storeOf (slot);
    const auto clip = clipOf ({ peerTake[0].key, peerTake[1].key }, slot);

    editor->openCellInspect (clipHit (peerTake[1].key, slot, 2));
    EXPECT_TRUE (inspector().getView().stored);
    EXPECT_FALSE (inspector().getView().canReRequest) << "no link to that peer";
    inspector().reRequestButton.onClick();
    editor->rerequestInspectedChunk();
    EXPECT_TRUE (toastTitles().contains ("That peer is offline"));

    inspector().pinButton.onClick();
    EXPECT_TRUE (store->isPinned (peerTake[1].key));
    EXPECT_TRUE (playlist().onQueryClipActions (clip).deleteEnabled) << "a peer's clip can be hidden, pinned or not";

    // Hidden, not deleted: the chunks stay in the cache and only this instance stops playing them.
    playlist().onDeleteClip (clip);
    auto& edits = processor->getClipEditState();
    EXPECT_EQ (edits.countEditsFor (slot, 0, 0), 2);
    EXPECT_EQ (store->getEntryCount(), 2);
    ASSERT_NE (edits.snapshot(), nullptr);
    EXPECT_EQ (edits.snapshot()->hidden.size(), 2u);
    playlist().onRestoreLaneClips ((std::uint32_t) slot, 0, 0);
    EXPECT_EQ (edits.countEditsFor (slot, 0, 0), 0);

    // The peer's preview plays from its slot's store.
    playlist().onAuditionClip (clip);
    EXPECT_TRUE (processor->getPreviewPlayer().isPlayingAnyOf (slot, { peerTake[0].key }));
    EXPECT_FALSE (processor->getPreviewPlayer().isPlayingAnyOf (0, { peerTake[0].key }));
}

// "Restore previous take" on a peer's clip the user had already seen: the restored take is not news in the digest,
// while a take that arrived after the digest was closed stays news even when restored.
TEST_F (InspectorWindow, ARestoredPeerTakeTheUserHadSeenIsNotNewsInTheDigest)
{
    const int slot = processor->getPrimaryPeerSlot();
    ASSERT_GE (slot, 1);
    auto other = sines (kBeats * kSamplesPerBeat, 550.0, 770.0, 0.25f);
    quantise24 (other);
    const auto first = captureTake (audio, 120.0, 1.0, 0, 4, true, (std::uint32_t) slot);
    const auto second = captureTake (other, 120.0, 1.0, 0, 4, true, (std::uint32_t) slot);
    const auto put = [&] (const Chunk& chunk)
    { processor->getPeerSlots().withStore (slot, [&] (engine::ChunkStore& s) { s.put (Chunk (chunk), false); }); };
    const auto news = [&]
    { return editor::collectDigestEntries (processor->getPeerDigestBook(), processor->getPeerSlots()); };

    // Two takes of beat 1, the second seen when the user closed the digest.
    put (first[0]);
    put (first[1]);
    put (second[1]);
    editor->getDigestPanel().onDismiss();
    ASSERT_TRUE (news().empty());

    editor->openCellInspect (clipHit (first[1].key, slot, 2));
    inspector().restoreButton.onClick();
    std::uint64_t hash = 0;
    ASSERT_TRUE (processor->getPeerSlots().storeOf (slot)->contentHashOf (first[1].key, hash));
    ASSERT_EQ (hash, first[1].contentHash) << "the earlier take is back";
    EXPECT_TRUE (news().empty()) << "the user restored it: no news";

    // Beat 3 came after the digest was closed, twice; restoring its first version does not make it seen.
    put (first[3]);
    put (second[3]);
    editor->openCellInspect (clipHit (second[3].key, slot, 4));
    inspector().restoreButton.onClick();
    const auto after = news();
    ASSERT_EQ (after.size(), 1u);
    EXPECT_EQ (after[0].slot, slot);
    EXPECT_DOUBLE_EQ (after[0].startBeat, 3.0);
}

TEST_F (InspectorWindow, MovingAClipStoresItsOffsetFromItsOwnPlace)
{
    const auto& edits = processor->getClipEditState();
    const auto offsetOf = [&] (const Chunk::Key& key)
    {
        const auto snap = edits.snapshot();
        const auto it = snap->offsets.find (key);
        return it == snap->offsets.end() ? 0 : it->second;
    };
    const struct
    {
        int chunk;
        double beats;
        std::int32_t expected;
    } cases[] = {
        { 0, 2000.0, 983040 }, { 0, -2000.0, 0 }, { 2, -5.0, -1920 }, { 2, 0.5, 480 }, { 2, 0.0, 0 },
    };
    for (const auto& c : cases)
    {
        playlist().onMoveClip (clipOf ({ take[(std::size_t) c.chunk].key }, 0), c.beats);
        EXPECT_EQ (offsetOf (take[(std::size_t) c.chunk].key), c.expected) << c.beats;
    }
    EXPECT_TRUE (edits.snapshot()->offsets.empty()) << "moved back to their place, the offsets are erased";
}

TEST (InspectorOnLinks, ReRequestAsksTheLinkedPeerAndAnOwnPinReachesThePeersUnlessPaused)
{
    ConnectivityRig rig;
    rig.processor.getPeerSlots().ensureSlot (2);
    rig.nameLane (2, "Bea");
    rig.cacheChunk (2, 3);
    auto* link = rig.connect (2);
    ASSERT_TRUE (pumpUntil ([&] { return rig.service().isLinkOpen (2); }));
    EditorOnRig window (rig.processor);
    window.editor->setSize (1056, 984);
    window.passFor (200);
    auto& editor = *window.editor;
    const auto requests = [&]
    { return link->sentOfType ((std::uint8_t) engine::WireProtocol::MessageType::chunkRequest); };
    const auto flags = [&] { return link->sentOfType ((std::uint8_t) engine::WireProtocol::MessageType::takeFlag); };

    const Chunk::Key peerKey { 2, 3 * 960, 4 * 960, 0, 0 };
    editor.openCellInspect (clipHit (peerKey, 2, 1));
    ASSERT_TRUE (editor.getCellInspect().getView().stored);
    EXPECT_TRUE (editor.getCellInspect().getView().canReRequest);
    const int before = requests();
    editor.getCellInspect().reRequestButton.onClick();
    EXPECT_NE (window.toast ("Asked for that chunk again"), nullptr) << window.titles().joinIntoString (" | ");
    EXPECT_EQ (requests(), before + 1) << "one CHUNK_REQUEST for the inspected chunk";

    rig.service().setReceiveAllowed (2, false);
    editor.refreshCellInspect();
    EXPECT_FALSE (editor.getCellInspect().getView().canReRequest);
    editor.rerequestInspectedChunk();
    EXPECT_NE (window.toast ("Receiving from that peer is off"), nullptr);
    EXPECT_EQ (requests(), before + 1);

    // An own take's pin goes to the peer; with sync paused it stays local.
    auto& own = rig.processor.getOwnStore();
    own.put (toneChunk (0, 5), false);
    const Chunk::Key ownKey { 0, 5 * 960, 6 * 960, 0, 0 };
    editor.openCellInspect (clipHit (ownKey, 0, 1));
    const int flagsBefore = flags();
    editor.getCellInspect().pinButton.onClick();
    EXPECT_TRUE (own.isPinned (ownKey));
    EXPECT_EQ (flags(), flagsBefore + 1);
    rig.processor.setSendPaused (true);
    editor.getCellInspect().pinButton.onClick();
    EXPECT_FALSE (own.isPinned (ownKey));
    EXPECT_EQ (flags(), flagsBefore + 1) << "paused: nothing sent";
    rig.processor.setSendPaused (false);
}

} // namespace
} // namespace kestrove::rewrite::testing
