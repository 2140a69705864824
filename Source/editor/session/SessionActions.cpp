// The beginning and the end of a session as the user sees it: "End session", the notices that the session
// ended, the automatic re-dial of lanes reached on the local network, and the start screen's recent sessions,
// work-solo button and session name. Message thread.

#include "editor/PluginEditor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/wire/WireProtocol.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
constexpr const char* kStillOfflineBody =
    "Tavorine stopped trying to reconnect. Their cached audio keeps playing. Use Reconnect on their lane to try "
    "again.";

// Fills only kind, title and body. A caller that wants a button adds actionLabel and onAction to
// the returned spec before showing it, as noteSessionEndedByUser does.
shell::ToastStack::Spec notice (int kind, const juce::String& title, const juce::String& body)
{
    shell::ToastStack::Spec spec;
    spec.kind = kind;
    spec.title = title;
    spec.body = body;
    return spec;
}
} // namespace

// The callbacks capture this without a guard, so the start body, the popover and the footer must
// not call them once the editor is gone.
void PluginEditor::wireSessionActions()
{
    auto& start = sessionStartBody;
    start.onWorkSolo = [this] { workSolo(); };
    start.onSessionNameCommitted = [this] (juce::String text) { renameSession (text); };
    start.onResumeRecent = [this] (engine::RecentSessionEntry entry) { openRecentSession (entry); };
    start.onForgetRecent = [this] (juce::String sessionId) { forgetRecentSession (sessionId); };
    pairPopover.onEndSession = [this] { endSession(); };
    // The session body's way back to the recent sessions, the resume buttons and the session name.
    footer.onSessionsClick = [this] { showRecentSessions(); };
    wireJoinPrompts();
}

// Both gates are fired with the pass's own time t, which also drives the offline retries. The
// check for a session ended by a peer sits outside the gates, so it runs on every pass.
void PluginEditor::runSessionLifecyclePass (juce::uint32 t)
{
    if (heldJoinGate.fire (t))
        watchHeldJoin();
    auto& connectivity = processor.getConnectivity();
    // Peer slots count from 1, which leaves 0 to mean that no peer ended the session. Whether a
    // capture was running is asked only once a slot has been taken.
    if (const auto slot = connectivity.takeSessionEndedBySlot(); slot != 0)
        notePeerEndedSession (slot, connectivity.wasCapturingWhenSessionEnded());
    if (offlineRetryGate.fire (t))
        announcePeersStillOffline (t);
    announcePendingIdentityIfNeeded();
}

//==============================================================================================================
// Ending the session.

void PluginEditor::endSession()
{
    auto& connectivity = processor.getConnectivity();
    const auto tag = "CONN[" + processor.instanceLogTag() + "] ";
    // A dial still under way is settled first: with peers connected the popover goes to paired,
    // without them to start. The later check then brings paired back to start as well.
    if (pairPopover.state == shell::PairPopover::connecting)
        pairPopover.setState (processor.getConnectedPeerCount() > 0 ? shell::PairPopover::paired
                                                                    : shell::PairPopover::start);

    engine::logToDiagnostics (tag + "rtcAbort ENTER (End session / disconnect)");
    // The goodbye goes out while the links still stand, so the peers hear the session ended rather than a drop.
    connectivity.broadcastToPeers (engine::WireProtocol::encodeEmpty (engine::WireProtocol::MessageType::sessionBye));
    processor.closeCaptureGate ("End session");
    // The session joins the recent ones before the invite is withdrawn and the links are aborted,
    // so the entry is made while the links still stand.
    processor.recordRecentSession();
    engine::logToDiagnostics (tag + "rtcAbort: recordRecentSession done");
    connectivity.withdrawInvite();
    connectivity.abortSessionLinks();

    if (pairPopover.state != shell::PairPopover::start)
        pairPopover.setState (shell::PairPopover::start);
    // Closed through its flag: a popover only hidden stays "open" to setPairOpen, and Invite, Join or Host would
    // then never show it again.
    setPairOpen (false);
    pairPopover.setVisible (false);
    // Comes after the teardown, because its roster and its wording are built from the lanes that
    // still have a name at this point.
    noteSessionEndedByUser();
}

// Each entry is the slot and the name, such as "2:Ana", so two peers with the same name stay
// apart. The sort is case-sensitive and gives the same members the same order, so two rosters can
// be compared as whole arrays.
void PluginEditor::rebuildEndedRoster()
{
    endedRoster.clear();
    for (std::uint32_t slot = 1; slot <= (std::uint32_t) PeerSlotTable::slotCount; ++slot)
        if (const auto name = processor.getPeerDisplayName (slot); name.isNotEmpty())
            endedRoster.add (juce::String (slot) + ":" + name);
    endedRoster.sort (false);
}

// Counts slots by name alone, connected or not. A lane whose peer has left still counts, which is
// why the notices use this to choose between speaking of cached audio and of a new session.
int PluginEditor::countNamedLanes()
{
    int named = 0;
    for (std::uint32_t slot = 1; slot <= (std::uint32_t) PeerSlotTable::slotCount; ++slot)
        named += processor.getPeerDisplayName (slot).isNotEmpty() ? 1 : 0;
    return named;
}

void PluginEditor::noteSessionEndedByUser()
{
    // Clears what notePeerEndedSession may have left from an earlier ending, so this one does not
    // pass for a peer's.
    peerEndedSession = false;
    peerEndedRoster.clear();
    sessionEnded = true;
    rebuildEndedRoster();
    connectedNoticeShown = false;

    auto spec = notice (shell::ToastStack::Info, "Session ended", {});
    if (countNamedLanes() > 0)
        spec.body = "Their cached audio keeps playing. Click a lane to reconnect or remove it.";
    else
    {
        spec.body = "Resume a recent session or start a new one.";
        if (bodyMode != 0)
        {
            spec.actionLabel = "Recent sessions";
            // The toast can still be on screen when the editor is deleted. The SafePointer turns
            // null then, and a late click does nothing.
            juce::Component::SafePointer<PluginEditor> self (this);
            spec.onAction = [self]
            {
                if (self != nullptr)
                    self->showRecentSessions();
            };
        }
    }
    showToast (spec);
}

// The counterpart of noteSessionEndedByUser for a goodbye from a peer. The slot enters endedSlots
// and expectedDropSlots at most once, however often it is reported, while the toast is shown on
// each call.
void PluginEditor::notePeerEndedSession (std::uint32_t slot, bool recordingStopped)
{
    if (std::find (endedSlots.begin(), endedSlots.end(), slot) == endedSlots.end())
        endedSlots.push_back (slot);
    peerEndedSession = true;
    sessionEnded = true;
    rebuildEndedRoster();
    // Copied only after the rebuild. Taken earlier, it would hold the roster of the previous
    // ending.
    peerEndedRoster = endedRoster;
    // The lane facts remember who was in the session that ended, and this notice stands for the slot's drop.
    if (! expectedDropSlots.contains ((int) slot))
        expectedDropSlots.add ((int) slot);
    peerEndedPending = true;
    peerEndedSet = peerEndedRoster;
    connectedNoticeShown = false;

    const auto name = processor.getPeerDisplayName (slot);
    // The first sentence ends in a space because another one always follows. A stopped recording
    // with one named lane reads "Your recording has stopped. Their cached audio keeps playing."
    juce::String body = recordingStopped ? "Your recording has stopped. " : "";
    body += countNamedLanes() < 1 ? "Start a new session when you are ready." : "Their cached audio keeps playing.";
    showToast (notice (shell::ToastStack::Warning,
                       (name.isNotEmpty() ? name : juce::String ("Your collaborator")) + " ended the session", body));
}

//==============================================================================================================
// Re-dialling lanes of the local network.

void PluginEditor::announcePeersStillOffline (juce::uint32 t)
{
    auto& connectivity = processor.getConnectivity();
    // The list is built afresh on each call from the named slots. Whatever the retries need to
    // remember between calls has to live in offlineRetries.
    std::vector<editor::OfflineRetries::Lane> lanes;
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        if (processor.getPeerDisplayName ((std::uint32_t) slot).isEmpty())
            continue;
        editor::OfflineRetries::Lane lane;
        lane.slot = slot;
        // Must come before redialable is worked out, since that expression reads lane.live.
        processor.getPeerSlots().withSlot (slot, [&lane] (engine::PeerSlot& peer) { lane.live = peer.live.load(); });
        // A live lane is never redialable, and its lane state is not even asked for. An offline
        // one qualifies only in the laneLanRedial state.
        lane.redialable =
            ! lane.live && connectivity.getLaneState ((unsigned) slot) == ConnectivityService::laneLanRedial;
        lanes.push_back (lane);
    }
    // step decides which lanes to dial and does so through the lambda, which hands back whether
    // requestReconnect accepted. The slots it returns are the ones to announce, not the ones
    // dialled.
    const auto due =
        offlineRetries.step (t, processor.isCaptureGateOpen(), lanes,
                             [&connectivity] (int slot) { return connectivity.requestReconnect ((unsigned) slot); });
    for (const auto slot : due)
    {
        const auto name = processor.getPeerDisplayName ((std::uint32_t) slot);
        showToast (notice (shell::ToastStack::Warning,
                           (name.isNotEmpty() ? name : juce::String ("A collaborator")) + " is still offline",
                           kStillOfflineBody));
    }
}

//==============================================================================================================
// The start screen.

int PluginEditor::reconnectRedialableLanes()
{
    // The result counts accepted requests, not finished connections: with three redialable lanes
    // and one refusal it is 2. Callers take 0 as the sign to open an invite instead.
    auto& connectivity = processor.getConnectivity();
    int started = 0;
    for (unsigned slot = 1; slot <= (unsigned) PeerSlotTable::slotCount; ++slot)
        if (connectivity.getLaneState (slot) == ConnectivityService::laneLanRedial)
            started += connectivity.requestReconnect (slot) ? 1 : 0;
    return started;
}

void PluginEditor::openRecentSession (const engine::RecentSessionEntry& entry)
{
    const auto current = processor.getProjectCacheId();
    // The entry counts as another project's only when both ids are known and differ. If either id
    // is empty it is handled like a session of this project, and no cache is copied.
    if (entry.projectId.isNotEmpty() && current.isNotEmpty() && entry.projectId != current)
    {
        // The lanes are dialled after the identity has been applied, so their states are read as
        // that call leaves them. A false result does not stop the path; it only changes the
        // wording of the notice.
        const bool copied = processor.applySessionIdentity (entry);
        const int reconnecting = reconnectRedialableLanes();
        juce::String body;
        if (copied)
            body = reconnecting > 0 ? "Cached audio was copied into this project. Reconnecting when possible."
                                    : "Cached audio was copied into this project. Opening a fresh invite for the "
                                      "session.";
        else
            body = reconnecting > 0 ? "That cache folder was not found, but the session reconnected."
                                    : "That cache folder was not found; opening a fresh invite for the session.";
        showToast (
            notice (shell::ToastStack::Info, copied ? "Session cache cloned" : "Session cache unavailable", body));
        // An invite is the fallback: one accepted re-dial is enough to leave it closed.
        if (reconnecting == 0)
            openInviteForHosting();
        refreshRecentSessionRows();
        return;
    }
    // Checked before any dialling, so opening the session that is already running starts nothing
    // new.
    if (processor.getConnectedPeerCount() > 0)
    {
        showToast (notice (shell::ToastStack::Info, "Already in this session", "Its lanes are on the playlist."));
        return;
    }
    // The title goes through CharPointer_UTF8 because its ellipsis is three UTF-8 bytes, and a
    // plain char pointer given to juce::String is meant for ASCII text only.
    if (reconnectRedialableLanes() > 0)
        showToast (notice (shell::ToastStack::Info, juce::String (juce::CharPointer_UTF8 ("Reconnecting\xe2\x80\xa6")),
                           "Re-dialing your last collaborators. Cached audio is already here."));
    else
        openInviteForHosting();
}

void PluginEditor::forgetRecentSession (const juce::String& sessionId)
{
    processor.forgetRecentSession (sessionId);
    refreshRecentSessionRows();
}

void PluginEditor::refreshSessionsChip()
{
    // Offered wherever the session body stands in for the start screen; the start screen needs no way to itself.
    const bool shown = activeBody.isVisible();
    // The footer repaints only when the chip appears or disappears, so calling this often costs
    // little.
    if (shown == footer.sessionsShown)
        return;
    footer.sessionsShown = shown;
    footer.repaint();
}

// The gate is opened and the choice stored on every call. Only the notice is limited to one
// showing, so the early return must stay below those steps.
void PluginEditor::workSolo()
{
    processor.openCaptureGate ("chose to work solo");
    startChoice = 1;
    repaint();
    if (workSoloNoticeShown)
        return;
    // Set ahead of both notices, so whichever of the two is shown uses up the single showing.
    workSoloNoticeShown = true;
    // With a bound cloud project the user returns to a song rather than starting alone. A label
    // "Demo" gives the title "Back on Demo", and a blank one gives "Back on this song".
    if (processor.getCloudBinding().binding().boundProjectId.isNotEmpty())
    {
        const auto label = processor.getSessionLabel().trim();
        showToast (notice (shell::ToastStack::Info,
                           label.isNotEmpty() ? "Back on " + label : juce::String ("Back on this song"),
                           "Tavorine is ready to record into this song again. Nothing was recorded while the song "
                           "was only open."));
        return;
    }
    showToast (notice (shell::ToastStack::Info, "Working solo",
                       "Recent sessions, Resume and the session name are one click away: the Sessions chip in the "
                       "footer brings them back."));
}

void PluginEditor::renameSession (const juce::String& text)
{
    // Trimmed before the comparison, so committing " Demo " over "Demo" neither stores the label
    // nor records the session again. An empty text is accepted and clears the label.
    const auto label = text.trim();
    if (label != processor.getSessionLabel())
    {
        processor.setSessionLabel (label);
        processor.recordRecentSession();
    }
    // Read back from the processor, and done even when nothing changed, so the header always ends
    // up with the stored label, or with "session" when that is empty.
    header.sessionLabel =
        processor.getSessionLabel().isNotEmpty() ? processor.getSessionLabel() : juce::String ("session");
    header.resized();
    header.repaint();
    refreshRecentSessionRows();
}
} // namespace kestrove::rewrite
