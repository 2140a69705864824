// The actions on single takes: the cell and clip inspector with its take buttons, the preview that plays a take
// through the plug-in's output, and the clip toolbar over a selected clip (audition, restore, pin, delete) with
// the two clip gestures that change a lane's local edits (moving a clip, restoring a lane's deletions). Message
// thread only; every action reads the stores again, one lock at a time, so a take that left the cache since the
// inspector opened is reported rather than used.

#include "editor/PluginEditor.h"

#include "engine/playback/LaneQueries.h"
#include "engine/wire/WireProtocol.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite
{
namespace
{
using Toast = shell::ToastStack;
using ClipInfo = shell::PlaylistLane::SelectedClipInfo;

// Both limits stand for the same distance, in ticks and in beats, and must change together: 983040
// / 1024 gives 960 ticks to a beat. moveClip compares in beats and substitutes the tick value.
constexpr std::int64_t kMaxMoveTicks = 983040; // 1024 beats
constexpr double kMaxMoveBeats = 1024.0;
// File lanes carry no deletions to bring back here: restoreLaneEdits leaves both stores and the
// hidden set alone for this type.
constexpr std::uint8_t kFileStream = engine::streamTypeByte (engine::StreamType::file);
// The preview box's picture: a column every two pixels across its 308.
constexpr int kWaveformColumns = 154;

// One title and hint pair, worded so that the inspector's preview box and a toast can both show
// it.
struct IssueText
{
    const char* title;
    const char* hint;
};

// The inspector's issue line and the preview's failure toasts, by issue code 1..4.
constexpr IssueText kIssues[] = {
    { "Nothing to preview", "It is no longer cached. Try Re-request." },
    { "This range was deleted", "Restore previous take brings the audio back." },
    { "No audio in this stream", "MIDI plays through a Track Receive, not the preview." },
    { "Preview failed", "Try Restore previous take, or Re-request it." },
};

// Maps a code to its row, so code 1 gives kIssues[0] and code 4 gives kIssues[3]. Any other code,
// 0 included, gives null, which callers take as "no issue to show". The upper bound is written
// out, so a fifth row also needs the 4 here raised.
const IssueText* issueFor (int code)
{
    return code >= 1 && code <= 4 ? &kIssues[code - 1] : nullptr;
}

constexpr const char* kNotCachedTitle = "Clip no longer cached";
constexpr const char* kNotCachedBody = "The take you selected is not in the cache any more.";
constexpr const char* kNobodyTitle = "Nobody to ask";
constexpr const char* kNobodyBody = "This take is your own, so there is no peer to re-send it.";
// Also the wording for a missing link, a slot that is not a peer and any result code that
// rerequestInspectedChunk does not name.
constexpr const char* kOfflineTitle = "That peer is offline";
constexpr const char* kOfflineBody = "Reconnect to them and try again; the cached take stays either way.";
constexpr const char* kReceiveOffTitle = "Receiving from that peer is off";
constexpr const char* kReceiveOffBody = "Turn Receive back on for them in their sync panel, then try again.";
constexpr const char* kAskedTitle = "Asked for that chunk again";
constexpr const char* kAskedBody = "Their lane shows a dashed range until it arrives.";
constexpr const char* kNotAcceptedTitle = "The request was not accepted";
constexpr const char* kNotAcceptedBody = "The link is busy. Try again in a moment.";

// Slot 0 is the own lane and the peers are numbered from 1, so slotCount itself is a valid slot
// and the comparison is inclusive.
bool isLaneSlot (int slot)
{
    return slot >= 0 && slot <= PeerSlotTable::slotCount;
}

// The store of a lane: the own store for slot 0 (not owned), a peer slot's store (kept alive while used, so a
// slot freed meanwhile cannot take it away), null for anything else.
std::shared_ptr<engine::ChunkStore> storeOfSlot (PluginProcessor& processor, int slot)
{
    // The processor owns this store, so the shared pointer gets a deleter that does nothing; a
    // default one would delete a store that is still in use. The pointer must therefore not be
    // kept beyond the processor's life.
    if (slot == 0)
        return { &processor.getOwnStore(), [] (engine::ChunkStore*) {} };
    if (slot < 1 || slot > PeerSlotTable::slotCount)
        return nullptr;
    return processor.getPeerSlots().storeOf (slot);
}
// What the stores hold of a hit now: a clip names its chunk; a cell names no lane, and a numbered cell is the
// first peer's.
ChunkInspection inspectionOf (PluginProcessor& processor, const CellInspectHit& hit)
{
    auto* own = &processor.getOwnStore();
    auto* table = &processor.getPeerSlots();
    // A clip hit carries its exact key, so the answer is about that chunk or nothing. A cell hit
    // is looked up by its beat span and may resolve to a different chunk once the store has
    // changed. The jmax calls come before the unsigned casts because a slot of -1 would otherwise
    // turn into 4294967295.
    if (hit.fromClip)
        return describeChunkByKey (own, table, (std::uint32_t) juce::jmax (0, hit.slot), hit.key);
    const int slot = hit.chunkNumber >= 1 ? processor.getPrimaryPeerSlot() : 0;
    return describeChunkNearCell (own, table, (std::uint32_t) juce::jmax (0, slot), hit.startBeat, hit.endBeat);
}
} // namespace

//==============================================================================================================
// Wiring.

void PluginEditor::wireInspectorActions()
{
    // Added without being shown; openCellInspect makes it visible once it has a hit to describe.
    root.addChildComponent (cellInspect);
    cellInspect.applyTokens (&tokens::tokensForTheme (themeId));
    cellInspect.setBounds (root.getLocalBounds());
    cellInspect.onClose = [this] { closeCellInspect(); };
    // The flag is the button's state at the press: true means a take is playing, so the press asks
    // for a stop.
    cellInspect.onPlayToggle = [this] (bool playing) { playOrStopInspected (playing); };
    cellInspect.onRestoreTake = [this] { restoreInspectedTake(); };
    cellInspect.onSetPinned = [this] (bool pinned) { pinInspectedTake (pinned); };
    cellInspect.onReRequest = [this] { rerequestInspectedChunk(); };

    // The coverage block lies where the session body does; its cell hits come in its own coordinates.
    coverageBlock.onCellInspect = [this] (const CellInspectHit& cell)
    {
        // The hit is copied because its point has to change. openCellInspect adds the body's
        // position to whatever it receives, so the difference is added here and the body's part
        // cancels out. With the block at (10, 200) and the body at (0, 40), a point (5, 5) becomes
        // (15, 165) and then (15, 205), which is the block's corner plus (5, 5).
        auto hit = cell;
        hit.point += coverageBlock.getPosition() - activeBody.getPosition();
        openCellInspect (hit);
    };
    activeBody.setOnClipInspect ([this] (const CellInspectHit& hit) { openCellInspect (hit); });
    wireClipToolbarActions();
}

// Binds the toolbar and the clip gestures to their handlers. The clip info handed over describes
// the selection, not the stores, so the handlers look its keys up again before they act on a
// chunk.
void PluginEditor::wireClipToolbarActions()
{
    auto& playlist = activeBody.playlist;
    playlist.onQueryClipActions = [this] (const ClipInfo& info) { return clipToolbarState (info); };
    playlist.onAuditionClip = [this] (const ClipInfo& info) { auditionClip (info); };
    playlist.onRestoreClip = [this] (const ClipInfo& info) { restoreClip (info); };
    playlist.onPinClip = [this] (const ClipInfo& info, bool on) { pinClip (info, on); };
    playlist.onDeleteClip = [this] (const ClipInfo& info) { deleteClip (info); };
    playlist.onMoveClip = [this] (const ClipInfo& info, double beats) { moveClip (info, beats); };
    playlist.onRestoreLaneClips = [this] (std::uint32_t slot, std::uint16_t streamId, std::uint8_t type)
    { restoreLaneEdits (slot, streamId, type); };
}

//==============================================================================================================
// The inspector.

ChunkInspection PluginEditor::inspectKeptHit()
{
    // Resolves the remembered hit afresh on each call. The actions use this instead of an
    // inspection kept from the opening, since the chunk may have been replaced or dropped since.
    return inspectionOf (processor, inspectHit);
}

void PluginEditor::openCellInspect (const CellInspectHit& hit)
{
    // What is kept is the hit, not what it resolved to; refreshes and button presses start again
    // from it. inspectOpened tells them that a hit has been stored at all.
    inspectHit = hit;
    inspectOpened = true;
    // The hit's point is in the body's coordinates and the inspector covers the whole root, so the
    // body's position is added.
    const auto anchor = hit.point + activeBody.getPosition();
    cellInspect.anchorX = anchor.x;
    cellInspect.anchorY = anchor.y;
    cellInspect.laneLabel = hit.laneLabel;
    cellInspect.colourIndex = hit.colourIndex;
    cellInspect.chunkNumber = hit.chunkNumber;
    cellInspect.spanStartBeat = hit.startBeat;
    cellInspect.spanEndBeat = hit.endBeat;
    cellInspect.setView (buildCellInspectView (hit));
    cellInspect.refreshTakeButtons();
    cellInspect.setBounds (root.getLocalBounds());
    cellInspect.setVisible (true);
    // JUCE calls resized from setBounds when the size changes. Reopening at the same size with
    // another anchor would keep the old layout without this explicit call.
    cellInspect.resized();
    cellInspect.repaint();
    // The toasts are raised after the inspector so that they stay on top of it, including those
    // its own buttons cause. Passing false leaves the keyboard focus where it is.
    cellInspect.toFront (false);
    toasts.toFront (false);
}

// Turns a fresh inspection into the plain values the inspector draws. Nothing is changed in the
// stores, so refreshCellInspect can call it repeatedly and compare the results. A hit that is no
// longer found gives a default view, with none of the fields below filled in.
shell::CellInspectView PluginEditor::buildCellInspectView (const CellInspectHit& hit)
{
    const auto inspection = inspectionOf (processor, hit);
    shell::CellInspectView view;
    if (! inspection.found)
        return view;

    view.stored = true;
    view.formatText = inspection.kindLabel;
    // The size is unsigned and the view's field is an int, so it is capped before the cast:
    // 3000000000 bytes would show as 2147483647 rather than as a negative number.
    view.encodedBytes = (int) juce::jmin<std::uint32_t> (inspection.payloadBytes, (std::uint32_t) INT32_MAX);
    view.frameCount = inspection.frames;
    view.storedStartBeat = inspection.startBeat;
    view.storedEndBeat = inspection.endBeat;
    view.cacheText = inspection.hashText;
    // The current take counts as well: two retained versions make three takes.
    view.takeCount = 1 + inspection.retainedTakes;
    view.pinned = inspection.pinned;
    view.unitWord = inspection.unitLabel;
    view.canPlay = inspection.audioState == ChunkInspection::audioDecodable;
    if (view.canPlay)
        view.waveform = waveformOf (inspection);
    if (const auto* issue = issueFor (inspection.audioState))
    {
        view.previewTitle = issue->title;
        view.previewHint = issue->hint;
    }
    view.playing = processor.getPreviewPlayer().isPlayingAnyOf (inspection.slot, { inspection.key });
    // The slot range is tested first, so an own take never reaches the connectivity question,
    // whose slot is a peer's.
    view.canReRequest = inspection.slot >= 1 && inspection.slot <= PeerSlotTable::slotCount &&
                        processor.getConnectivity().canRerequestChunk ((unsigned) inspection.slot);
    return view;
}

// Keeps the peaks of the last inspected take, because a view is built on each refresh and
// summarising a chunk again each time would be wasted work. Slot and key alone do not identify a
// take, as a restore puts other content under the same key; the hash text and size catch that. The
// result refers to the kept member, so a call for another take replaces what it shows.
const std::vector<float>& PluginEditor::waveformOf (const ChunkInspection& inspection)
{
    auto& kept = inspectedWaveform;
    if (kept.slot == inspection.slot && kept.key == inspection.key && kept.hash == inspection.hashText &&
        kept.bytes == inspection.payloadBytes)
        return kept.peaks;
    // The new identity is stored with empty peaks before the chunk is read. If the chunk left the
    // store after the inspection, the result is empty rather than the previous take's picture.
    kept = { inspection.slot, inspection.key, inspection.hashText, inspection.payloadBytes, {} };
    engine::Chunk chunk;
    if (const auto store = storeOfSlot (processor, inspection.slot);
        store != nullptr && store->get (inspection.key, chunk))
        kept.peaks = summariseWaveform (chunk, kWaveformColumns);
    return kept.peaks;
}

// Rebuilds the view and redraws on a difference alone, so an unchanged take costs no repaint when
// this runs in a regular pass.
void PluginEditor::refreshCellInspect()
{
    if (! inspectOpened || ! cellInspect.isVisible())
        return;
    const auto view = buildCellInspectView (inspectHit);
    if (view == cellInspect.getView())
        return;
    cellInspect.setView (view);
    cellInspect.refreshTakeButtons();
    cellInspect.repaint();
}

void PluginEditor::closeCellInspect()
{
    // The take the inspector plays stops with it (faded out), even when it has left the cache meanwhile.
    auto& player = processor.getPreviewPlayer();
    // A cell names its chunk only while the store holds it: the chunk it played is kept for that.
    if (cellInspect.getView().playing ||
        (inspectHit.fromClip && player.isPlayingAnyOf (inspectHit.slot, { inspectHit.key })) ||
        (inspectPreviewSlot >= 0 && player.isPlayingAnyOf (inspectPreviewSlot, { inspectPreviewKey })))
        player.requestStop();
    // Slot 0 is the own lane, so -1 stands for "no chunk played from here", which is why the test
    // above is for 0 or more.
    inspectPreviewSlot = -1;
    // The hit stays: a later opening replaces it.
    cellInspect.setVisible (false);
    repaint();
}

void PluginEditor::runInspectorPass()
{
    processor.getPreviewPlayer().reclaim();
    refreshCellInspect();
}

// The refresh after the toast lets the inspector itself show that the take is gone.
void PluginEditor::showTakeNotCachedToast()
{
    pushToast (Toast::Info, kNotCachedTitle, kNotCachedBody);
    refreshCellInspect();
}

// A stop needs no lookup, so it comes before the inspection and still works when the take has left
// the cache.
void PluginEditor::playOrStopInspected (bool stop)
{
    if (stop)
    {
        processor.getPreviewPlayer().requestStop();
        refreshCellInspect();
        return;
    }
    if (! inspectOpened)
        return;
    const auto inspection = inspectKeptHit();
    if (! inspection.found)
    {
        showTakeNotCachedToast();
        return;
    }
    // Noted before the start, so that closeCellInspect can recognise and stop this chunk even if
    // the cell later resolves to another one.
    inspectPreviewSlot = inspection.slot;
    inspectPreviewKey = inspection.key;
    previewChunks (inspection.slot, { inspection.key });
}

// Shared by the inspector and the clip toolbar, so both are refreshed whatever the outcome. The
// local shared pointer holds a peer's store for the length of the call, because start takes it as
// a raw pointer.
void PluginEditor::previewChunks (int slot, const std::vector<engine::Chunk::Key>& keys)
{
    const auto store = storeOfSlot (processor, slot);
    const auto result = processor.getPreviewPlayer().start (store.get(), slot, keys);
    if (const auto* issue = issueFor (result))
        pushToast (Toast::Warning, issue->title, issue->hint);
    activeBody.playlist.refreshClipToolbar();
    refreshCellInspect();
}

void PluginEditor::restoreInspectedTake()
{
    if (! inspectOpened)
        return;
    const auto inspection = inspectKeptHit();
    if (! inspection.found)
    {
        showTakeNotCachedToast();
        return;
    }
    const auto store = storeOfSlot (processor, inspection.slot);
    // A false result means no take was swapped in, so neither the digest nor the view needs an
    // update.
    if (store == nullptr || ! store->promoteRetainedVersion (inspection.key))
        return;
    // The digest covers peers' chunks, so an own take is left out.
    if (inspection.slot != 0)
        noteRestoredPeerChunks (inspection.slot, { inspection.key });
    refreshCellInspect();
}

void PluginEditor::pinInspectedTake (bool pinned)
{
    if (! inspectOpened)
        return;
    const auto inspection = inspectKeptHit();
    if (! inspection.found)
    {
        showTakeNotCachedToast();
        return;
    }
    const auto store = storeOfSlot (processor, inspection.slot);
    if (store == nullptr)
        return;
    store->setPinned (inspection.key, pinned);
    if (inspection.slot == 0)
        sendTakeFlag (inspection.key, pinned);
    refreshCellInspect();
}

void PluginEditor::sendTakeFlag (const engine::Chunk::Key& key, bool pinned)
{
    // A pin on an own take reaches the connected peers unless sync is paused; a pin on a peer's stays local.
    if (processor.isSendPaused())
        return;
    // A key's peer field holds this instance's own slot number, which means nothing to another
    // instance. It is cleared in a copy, and the caller's key stays as it is.
    auto wireKey = key;
    wireKey.peer = 0;
    processor.getConnectivity().broadcastToPeers (engine::WireProtocol::encodeTakeFlag (wireKey, pinned));
}

void PluginEditor::noteRestoredPeerChunks (int slot, const std::vector<engine::Chunk::Key>& keys)
{
    // A take the user restored was seen: the digest does not point at it as news.
    editor::markDigestChunksSeen (processor.getPeerDigestBook(), processor.getPeerSlots(), slot, keys);
}

void PluginEditor::rerequestInspectedChunk()
{
    if (! inspectOpened)
        return;
    const auto inspection = inspectKeptHit();
    if (! inspection.found)
    {
        showTakeNotCachedToast();
        return;
    }
    // Slot 0 is the own lane. It is turned away before the cast to unsigned and the request, with
    // a message of its own.
    if (inspection.slot < 1 || inspection.slot > PeerSlotTable::slotCount)
    {
        pushToast (Toast::Warning, kNobodyTitle, kNobodyBody);
        refreshCellInspect();
        return;
    }
    auto& connectivity = processor.getConnectivity();
    switch (connectivity.rerequestChunk ((unsigned) inspection.slot, inspection.key, juce::Time::currentTimeMillis()))
    {
        case ConnectivityService::rerequestAsked:
            pushToast (Toast::Info, kAskedTitle, kAskedBody);
            break;
        case ConnectivityService::rerequestReceiveOff:
            pushToast (Toast::Warning, kReceiveOffTitle, kReceiveOffBody);
            break;
        case ConnectivityService::rerequestNotAccepted:
            pushToast (Toast::Warning, kNotAcceptedTitle, kNotAcceptedBody);
            break;
        case ConnectivityService::rerequestNoLink:
        case ConnectivityService::rerequestNotPeer:
        default:
            pushToast (Toast::Warning, kOfflineTitle, kOfflineBody);
            break;
    }
    refreshCellInspect();
}

//==============================================================================================================
// The clip toolbar.

shell::ClipToolbar::State PluginEditor::clipToolbarState (const ClipInfo& info)
{
    // The flags are gathered over all the clip's keys, and one matching chunk is enough to set
    // most of them. With one chunk gone, one silence marker that has a retained take, and one
    // audible chunk, the clip offers both restore and delete.
    shell::ClipToolbar::State state;
    bool anyFound = false;
    bool audible = false;
    bool pinned = false;
    const auto store = isLaneSlot (info.slot) ? storeOfSlot (processor, info.slot) : nullptr;
    if (store != nullptr)
        for (const auto& key : info.keys)
        {
            engine::Chunk chunk;
            if (! store->get (key, chunk))
                continue;
            anyFound = true;
            // Audible here means real content, which is what delete needs. Audition asks for more,
            // a stream type the player can preview, so a clip may be deletable without being
            // playable.
            if (! chunk.silenceMarker && chunk.payload.getSize() > 0)
            {
                audible = true;
                if (engine::PreviewPlayer::typePreviews (chunk.key.streamType))
                    state.auditionEnabled = true;
            }
            pinned = pinned || store->isPinned (key);
            state.restoreEnabled = state.restoreEnabled || store->retainedCount (key) > 0;
        }
    // Comes after the store loop so that a clip being played keeps its button enabled and can be
    // stopped even if its chunks have left the store.
    if (processor.getPreviewPlayer().isPlayingAnyOf (info.slot, info.keys))
        state.auditioning = state.auditionEnabled = true;
    state.pinEnabled = anyFound;
    state.pinned = pinned;
    // An own clip with a pinned chunk cannot be deleted; hiding a peer's clip is always possible.
    state.deleteEnabled = anyFound && audible && (info.slot != 0 || ! pinned);
    return state;
}

// Works as a toggle. The playing test comes before the validity test, so a running preview can be
// stopped even when the selection is no longer valid.
void PluginEditor::auditionClip (const ClipInfo& info)
{
    auto& player = processor.getPreviewPlayer();
    if (player.isPlayingAnyOf (info.slot, info.keys))
    {
        player.requestStop();
        activeBody.playlist.refreshClipToolbar();
        return;
    }
    if (info.valid)
        previewChunks (info.slot, info.keys);
    else
        activeBody.playlist.refreshClipToolbar();
}

void PluginEditor::restoreClip (const ClipInfo& info)
{
    if (! info.valid || ! isLaneSlot (info.slot) || info.keys.empty())
        return;
    const auto store = storeOfSlot (processor, info.slot);
    if (store == nullptr)
        return;
    // The promotion stands left of the || on purpose: the other way round, the first success would
    // short-circuit and the clip's remaining chunks would keep their current take.
    bool restored = false;
    for (const auto& key : info.keys)
        if (store->retainedCount (key) > 0)
            restored = store->promoteRetainedVersion (key) || restored;
    if (! restored)
        return;
    if (info.slot != 0)
        noteRestoredPeerChunks (info.slot, info.keys);
    activeBody.playlist.refreshClipToolbar();
}

void PluginEditor::pinClip (const ClipInfo& info, bool on)
{
    if (! info.valid || info.keys.empty())
        return;
    const auto store = isLaneSlot (info.slot) ? storeOfSlot (processor, info.slot) : nullptr;
    if (store != nullptr)
        for (const auto& key : info.keys)
        {
            // The hash value is not used; the call just tells whether the store still holds the
            // key. Keys that are gone are neither pinned nor announced to the peers.
            std::uint64_t hash = 0;
            if (! store->contentHashOf (key, hash))
                continue;
            store->setPinned (key, on);
            if (info.slot == 0)
                sendTakeFlag (key, on);
        }
    activeBody.playlist.refreshClipToolbar();
}

void PluginEditor::deleteClip (const ClipInfo& info)
{
    if (! info.valid)
        return;
    const auto store = isLaneSlot (info.slot) ? storeOfSlot (processor, info.slot) : nullptr;
    if (store != nullptr && info.slot != 0)
    {
        // A peer's chunks stay in the cache; this instance only stops playing them.
        std::vector<engine::Chunk::Key> present;
        // The store is asked before edit is entered, so the store's lock and the edit state's are
        // not held together. The peer field must match the lane, since it is part of the key the
        // hidden set is searched by.
        for (const auto& key : info.keys)
            if (std::uint64_t hash = 0; key.peer == (std::uint32_t) info.slot && store->contentHashOf (key, hash))
                present.push_back (key);
        // insert reports false for a key that was hidden already, so deleting the same clip twice
        // publishes once. The insert stands left of the || so that it runs for each key.
        bool added = false;
        auto& edits = processor.getClipEditState();
        edits.edit (
            [&] (ClipEditState::Offsets&, ClipEditState::Hidden& hidden)
            {
                for (const auto& key : present)
                    added = hidden.insert (key).second || added;
            });
        if (added)
            edits.publish();
    }
    else if (store != nullptr)
    {
        // An own chunk becomes a silence marker; the replaced take stays as the entry's retained version, which
        // "Restore" brings back. Pinned takes are kept.
        for (const auto& key : info.keys)
        {
            engine::Chunk chunk;
            // Skipping markers keeps a second delete from putting a marker over a marker, which
            // would push the real take further back among the retained versions.
            if (! store->get (key, chunk) || chunk.silenceMarker || store->isPinned (key))
                continue;
            store->put (engine::makeSilenceMarker (key), false);
        }
    }
    activeBody.playlist.refreshClipToolbar();
}

void PluginEditor::moveClip (const ClipInfo& info, double beats)
{
    if (! info.valid)
        return;
    // Beats are limited before they are converted: 1.5 beats become 1440 ticks at 960 to the beat,
    // while 2000 beats become 983040. Infinities are caught by the comparisons too. NaN fails both
    // comparisons and gets through the multiplication, so the isfinite test below turns it into 0,
    // meaning no offset.
    const double x = beats < -kMaxMoveBeats  ? (double) -kMaxMoveTicks
                     : beats > kMaxMoveBeats ? (double) kMaxMoveTicks
                                             : beats * engine::ticksPerBeat;
    const auto t = std::isfinite (x) ? (std::int64_t) std::llround (x) : 0;
    auto& edits = processor.getClipEditState();
    edits.edit (
        [&] (ClipEditState::Offsets& offsets, ClipEditState::Hidden&)
        {
            for (const auto& key : info.keys)
            {
                // Measured from the chunk's own place, never before tick 0.
                const auto d = std::max<std::int64_t> (t, -(std::int64_t) key.tickStart);
                // A move of -1920 ticks on a chunk at tick 960 gives -960, which puts it at tick
                // 0. Zero offsets are erased instead of stored, so a chunk back in its place has
                // no entry. The move limit keeps the value well inside 32 bits.
                if (d != 0)
                    offsets[key] = (std::int32_t) d;
                else
                    offsets.erase (key);
            }
        });
    edits.publish();
    // The snapshot is taken after the edit, so the playlist gets the new offsets at once instead
    // of waiting for a later pass.
    activeBody.playlist.setChunkIndex (edits.snapshot());
}

// Undoes deletions on one lane, in the way deleteClip made them: a peer's chunks are taken out of
// the hidden set, own silence markers give way to their retained take. Offsets from moved clips
// are left as they are.
void PluginEditor::restoreLaneEdits (std::uint32_t slot, std::uint16_t streamId, std::uint8_t streamType)
{
    if (slot != 0)
    {
        bool removed = false;
        auto& edits = processor.getClipEditState();
        if (streamType != kFileStream)
            edits.edit (
                [&] (ClipEditState::Offsets&, ClipEditState::Hidden& hidden)
                {
                    // Erasing invalidates the current iterator, so the loop continues from the one
                    // erase returns and steps on by itself only when the key stays.
                    for (auto it = hidden.begin(); it != hidden.end();)
                    {
                        const bool match = it->peer == slot && it->streamId == streamId && it->streamType == streamType;
                        removed = removed || match;
                        it = match ? hidden.erase (it) : std::next (it);
                    }
                });
        if (removed)
            edits.publish();
    }
    else if (streamType != kFileStream)
    {
        auto& own = processor.getOwnStore();
        // The rows are collected first and promoted afterwards, so the store is not changed while
        // it is being listed.
        std::vector<engine::ChunkStore::IndexEntry> rows;
        own.keysOfPeer (0, rows);
        // Needs both a marker as the current content and a retained take behind it. A chunk that
        // still has sound is passed over even if it has older takes, so this never swaps a take
        // the user can hear.
        for (const auto& row : rows)
            if (row.key.streamId == streamId && row.key.streamType == streamType &&
                row.contentHash == engine::silenceMarkerHash && own.retainedCount (row.key) > 0)
                own.promoteRetainedVersion (row.key);
    }
    // The next pass recounts every lane's edits and refreshes the toolbar and the inspector.
    storedKeysRefreshPending = true;
}
} // namespace kestrove::rewrite
