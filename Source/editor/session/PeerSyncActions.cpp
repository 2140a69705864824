// The per-peer lane popover in the window: the peer's sync view, opening it next to a lane and keeping it up
// to date while it shows (hidden once its peer is gone). Message thread only.

#include "editor/PluginEditor.h"

#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
constexpr std::int64_t kDefaultCloudCapBytes = 5368709120; // 5 GiB
constexpr const char* kSendPausedNotice =
    "Sync is paused - nothing is sent to any peer. Click SEND in the header to resume.";

// Guards the per-slot lookups and the casts to unsigned below: slot 0, negative slots and slots
// past the table are refused.
bool isPeerSlot (int slot)
{
    return slot >= 1 && slot <= PeerSlotTable::slotCount;
}

// A negative figure counts as 0, so one stream type cannot lower the total of the others.
std::int64_t syncPayloadBytesOf (engine::ChunkStore& store)
{
    std::int64_t sum = 0;
    for (const auto bytes : store.bytesByStreamType())
        sum += juce::jmax<std::int64_t> (0, bytes);
    return sum;
}

// Decides whether refreshPeerPopover updates the card: a View field that is not compared here
// would not reach the screen when it alone changes.
bool sameView (const shell::PeerSyncPopover::View& a, const shell::PeerSyncPopover::View& b)
{
    return a.slot == b.slot && a.name == b.name && a.colourIndex == b.colourIndex && a.sendEnabled == b.sendEnabled &&
           a.receiveEnabled == b.receiveEnabled && a.timelineOffset == b.timelineOffset && a.offline == b.offline &&
           a.canReconnect == b.canReconnect && a.hasLink == b.hasLink && a.notice == b.notice &&
           a.sessionBytes == b.sessionBytes && a.cloudUsedBytes == b.cloudUsedBytes &&
           a.cloudCapBytes == b.cloudCapBytes;
}

} // namespace

// A slot outside the table still gets the name "Peer <slot>", while its switches, offset and link
// fields keep the View's defaults.
shell::PeerSyncPopover::View PluginEditor::buildPeerSyncView (int slot)
{
    shell::PeerSyncPopover::View view;
    view.slot = (std::uint32_t) juce::jmax (0, slot);
    const auto name = isPeerSlot (slot) ? processor.getPeerDisplayName ((std::uint32_t) slot) : juce::String();
    view.name = name.isNotEmpty() ? name : "Peer " + juce::String (slot);
    // Counts the named slots before this one, which gives a named slot the same colour as
    // digestColourTable: with names in slots 2 and 4 only, slot 4 gets 1 in both, so the card and
    // the digest rows agree.
    int named = 0;
    for (int s = 1; s < slot && s <= PeerSlotTable::slotCount; ++s)
        named += processor.getPeerDisplayName ((std::uint32_t) s).isNotEmpty() ? 1 : 0;
    view.colourIndex = named % 12;

    auto& connectivity = processor.getConnectivity();
    if (isPeerSlot (slot))
    {
        view.sendEnabled = connectivity.isSendAllowed ((unsigned) slot);
        view.receiveEnabled = connectivity.isReceiveAllowed ((unsigned) slot);
        view.timelineOffset = processor.getPeerOffset (slot);
        view.offline = ! sources->isPeerLinkConnected (slot);
        const int state = sources->laneState (slot);
        view.canReconnect =
            state == ConnectivityService::laneLanRedial || state == ConnectivityService::laneOfflineCanRepublish;
        view.hasLink = connectivity.isLinkOpen ((unsigned) slot);
    }
    view.notice = processor.getChunkSender().isSendPaused() ? juce::String (kSendPausedNotice) : juce::String();

    // The sum covers the whole session, not just this peer: the own store plus the store of each
    // slot that is linked or still holds entries, so an offline peer's chunks keep counting.
    std::int64_t bytes = syncPayloadBytesOf (processor.getOwnStore());
    for (const auto& s : processor.getPeerSlots().snapshot())
        if (s.store != nullptr && (sources->isPeerLinkConnected (s.slotId) || s.store->getEntryCount() > 0))
            bytes += syncPayloadBytesOf (*s.store);
    view.sessionBytes = bytes;

    const auto cloud = processor.getCloudSyncWorker().getStatus();
    // A negative usage falls back to the session sum and a cap below 1 to the default; a usage of
    // 0 is shown as it is.
    view.cloudUsedBytes = cloud.storageUsedBytes >= 0 ? cloud.storageUsedBytes : view.sessionBytes;
    view.cloudCapBytes = cloud.storageCapBytes >= 1 ? cloud.storageCapBytes : kDefaultCloudCapBytes;
    return view;
}

void PluginEditor::openPeerPopover (int slot, juce::Rectangle<int> anchor)
{
    // The own lane's colour is picked elsewhere; only a peer lane has a sync card.
    if (! isPeerSlot (slot))
        return;
    auto& pop = peerSyncPopover;
    // The wiring has already converted the anchor to root's coordinates, and the card hangs on its
    // centre.
    const auto at = anchor.getCentre();
    pop.anchorX = at.x;
    pop.anchorY = at.y;
    // The view is handed over before the actions and controls are brought up to date;
    // refreshPeerPopover keeps the same order.
    pop.showView (buildPeerSyncView (slot));
    pop.refreshActions();
    pop.setBounds (layout.peerSyncPopover);
    pop.setVisible (true);
    pop.toFront (false);
    // Raised after the card so that toasts stay above it; false leaves the keyboard focus where it
    // is.
    toasts.toFront (false);
    pop.layoutControls();
    pop.repaint();
    repaint();
}

void PluginEditor::refreshPeerPopover (juce::uint32 t)
{
    auto& pop = peerSyncPopover;
    // A hidden card returns before the gate is asked, so the gate fires only while the card shows.
    if (! pop.isVisible() || ! peerPopoverGate.fire (t))
        return;
    const int slot = pop.slot;
    // The lane was removed: its name and its slot are gone.
    const bool gone = processor.getPeerDisplayName ((std::uint32_t) slot).isEmpty() &&
                      processor.getPeerSlots().storeOf (slot) == nullptr && ! sources->isPeerLinkConnected (slot);
    // A name, a store or a live link is each enough to keep the card open, so a peer that merely
    // lost its link stays and reads as offline.
    if (gone)
    {
        pop.setVisible (false);
        repaint();
        return;
    }
    const auto view = buildPeerSyncView (slot);
    // An unchanged view ends the pass here, which spares the controls a new layout and repaint.
    if (sameView (view, pop.getShownView()))
        return;
    pop.showView (view);
    pop.refreshActions();
    pop.layoutControls();
    pop.repaint();
}
} // namespace kestrove::rewrite
