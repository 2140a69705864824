// The session snapshot applied to the window: the lane facts and the session facts derived from it, the pair
// popover's peer rows, seats, pairing flag, latency and LAN list, the footer's status text and the toasts of a
// peer that connected, dropped or left. Also two pass steps that feed them: the invite countdown and the wait for
// a restored project's content. Message thread only.

#include "editor/PluginEditor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace kestrove::rewrite
{
namespace
{
constexpr std::int64_t kLanFreshMs = 10000;
constexpr juce::uint32 kContentWaitMs = 15000;

const char* const kDroppedBody = "Playing from cache. Reconnect to resume their live audio.";
// A connected peer unheard for this long (its link's keep-alives go every 2 s) is held up by the network.
constexpr std::int64_t kHeldUpAfterMs = 5000;
const char* const kHeldUpTitle = "Waiting for ";
const char* const kHeldUpBody = "Their connection is interrupted. What already arrived keeps playing.";
const char* const kBackTitle = " is back";
const char* const kLeftBody = "Back to solo.";
const char* const kConnectedBody = "Their audio is mixing into your output.";

bool wasLiveBefore (const shell::shellsnap::SessionShellSnapshot& previous, std::uint32_t slot)
{
    bool live = false;
    for (const auto& row : previous.peers)
        if ((std::uint32_t) row.slot == slot && row.name.isNotEmpty())
            live = row.connected;
    return live;
}

} // namespace

//==============================================================================================================
// Pass steps.

void PluginEditor::advanceInviteCountdown()
{
    // Only while the window holds a live invite's code; the pass drops the code once the invite is gone.
    if (liveInviteCode.isEmpty())
        return;
    const auto remaining = sources->inviteRemainingMs();
    const int seconds = remaining < 0 ? -1 : (int) juce::jmin<std::int64_t> ((remaining + 999) / 1000, 0x7fffffff);
    if (seconds != pairPopover.inviteSecondsLeft)
    {
        pairPopover.inviteSecondsLeft = seconds;
        pairPopover.repaint();
    }
    if (remaining != 0)
        return;
    // Expired: the code leaves every surface with this pass's code refresh; the card goes back to hosting.
    if (pairPopover.state != shell::PairPopover::hosting)
    {
        pairPopover.setState (shell::PairPopover::hosting);
        pairPopover.repaint();
    }
}

void PluginEditor::waitForRestoredContent (juce::uint32 t)
{
    if (! contentWait)
        return;
    bool present = processor.isStateRestored() || processor.getOwnStore().getEntryCount() > 0 ||
                   ! sources->streamDirectory().empty();
    for (int slot = 1; slot <= PeerSlotTable::slotCount && ! present; ++slot)
        present = processor.getPeerDisplayName ((std::uint32_t) slot).isNotEmpty();
    if (present)
    {
        contentWait = false;
        if (startChoice == 0)
            startChoice = 1;
        refreshLaneFacts (nullptr);
        return;
    }
    if (contentWaitDeadline == 0)
        contentWaitDeadline = t + kContentWaitMs;
    else if ((juce::int32) (t - contentWaitDeadline) >= 0)
        contentWait = false;
}

//==============================================================================================================
// Applying the snapshot.

void PluginEditor::applyShell (const shell::shellsnap::SessionShellSnapshot& snapshot,
                               const shell::shellsnap::SessionShellDiff& diff, juce::uint32 nowMs, bool refreshDue)
{
    // What the friends service holds changed, whichever way it changed (an answer, an account change, a poll).
    if (diff.friendsChanged)
        refreshFriendsPanel();
    refreshLaneFacts (&snapshot);
    laneFacts = editor::buildLaneFacts (snapshot, laneNumbers);

    applyPeerDrops();

    // The own lane's name and colour are not in the facts' signature, yet its header shows them.
    if (laneFacts.signature + ownLaneKey() != lastLaneSignature)
        applyLaneSet (snapshot.roleLabel);
    refreshCoverage (snapshot, diff, refreshDue);

    applySeatTexts (snapshot);
    if (snapshot.pairingInFlight != pairPopover.joinInFlight)
    {
        pairPopover.joinInFlight = snapshot.pairingInFlight;
        pairPopover.refreshControls();
        pairPopover.resized();
        pairPopover.repaint();
    }
    applyLatency (nowMs);
    applyLanList (nowMs);
    if (cloudStatusGate.fire (nowMs))
        refreshCloudSyncStatus();
    if (refreshDue && activeBodyVisibleAtSnapshot && activeBody.isVisible())
        applyPlaylistData (snapshot, diff, nowMs);
    runInspectorPass();
}

void PluginEditor::applyPeerDrops()
{
    const auto& previous = previousSnapshot;
    for (const auto& p : laneFacts.peers)
    {
        const bool wasLive = wasLiveBefore (previous, p.slot);
        if (p.connected && (! wasLive || previous.peers.isEmpty()))
            expectedDropSlots.removeAllInstancesOf ((int) p.slot);
        else if (p.offline && wasLive)
        {
            if (expectedDropSlots.contains ((int) p.slot))
                expectedDropSlots.removeAllInstancesOf ((int) p.slot);
            else
                pushToast (shell::ToastStack::Info, p.name + " dropped", kDroppedBody);
        }
    }
    applyHeldUpLinks();
}

void PluginEditor::applyHeldUpLinks()
{
    // The link stays up through a short outage (the stack resends what was lost once the path is back), so
    // the lane says nothing by itself: the window says when a peer's link is held up and when it recovered.
    const auto wallNow = juce::Time::currentTimeMillis();
    std::map<std::uint32_t, HeldUpLink> stillHeldUp;
    std::vector<std::pair<juce::String, std::int64_t>> recovered;
    for (const auto& p : laneFacts.peers)
    {
        const auto announced = heldUpLinks.find (p.slot);
        const bool heldUp = p.connected && p.quietMs >= kHeldUpAfterMs;
        if (heldUp)
        {
            if (announced != heldUpLinks.end())
            {
                stillHeldUp[p.slot] = announced->second;
                continue;
            }
            shell::ToastStack::Spec spec;
            spec.kind = shell::ToastStack::Warning;
            spec.title = kHeldUpTitle + p.name;
            spec.body = kHeldUpBody;
            spec.sticky = true;
            stillHeldUp[p.slot] = { wallNow - p.quietMs, showToast (spec) };
        }
        else if (announced != heldUpLinks.end() && p.connected)
            recovered.emplace_back (p.name, wallNow - announced->second.sinceMs);
    }
    // "Waiting for" is true only while the wait lasts: the notice stays up through an outage of any length and
    // goes with whatever ended it (the peer back, dropped with a notice of its own, or gone).
    for (const auto& [slot, link] : heldUpLinks)
        if (stillHeldUp.count (slot) == 0)
            toasts.dismiss (link.toastId);
    heldUpLinks = std::move (stillHeldUp);
    for (const auto& [name, quietForMs] : recovered)
    {
        const auto seconds = std::max<std::int64_t> (1, (quietForMs + 500) / 1000);
        pushToast (shell::ToastStack::Info, name + kBackTitle,
                   "The connection recovered after " + juce::String (seconds) +
                       " s. What they played meanwhile is arriving now.");
    }
}

void PluginEditor::applyLaneSet (const juce::String& roleLabel)
{
    lastLaneSignature = laneFacts.signature + ownLaneKey();
    // The panel's "In this session" rows are the lanes' peers: an open panel follows a peer joining or leaving.
    if (friendsPanel.isOpen())
        refreshFriendsPanel();

    if (laneFacts.hideUntilAudio != lastHideUntilAudio)
    {
        juce::StringArray keys;
        for (const auto key : laneFacts.hideUntilAudio)
            keys.add (juce::String (key));
        engine::logToDiagnostics ("LANES: hide-until-audio set now [" + keys.joinIntoString (",") +
                                  "] (store-truth: these lanes' stores hold no audio chunk)");
        lastHideUntilAudio = laneFacts.hideUntilAudio;
    }
    applyPlaylistLanes (roleLabel);

    if (laneFacts.peers.empty())
    {
        if (! sessionHadPeers)
            return;
        sessionHadPeers = false;
        connectedAnnounced = false;
        pairPopover.setPeerRows ({});
        if (! suppressLeftToast)
            pushToast (shell::ToastStack::Info, lastPeerName + " left", kLeftBody);
        suppressLeftToast = false;
        lastPeerName.clear();
        return;
    }

    // A live peer's row counts its time from now; an offline one's from when it was last heard.
    const auto wallNow = juce::Time::currentTimeMillis();
    std::vector<shell::PairPopover::PeerRow> rows;
    rows.reserve (laneFacts.peers.size());
    for (const auto& p : laneFacts.peers)
        rows.push_back (
            { p.name, p.colour, p.connected ? wallNow : p.lastSeenMs, 0.0, p.offline, p.reconnectable, (int) p.slot });
    pairPopover.setPeerRows (std::move (rows));
    if (! sessionHadPeers)
    {
        sessionHadPeers = true;
        lastPeerName = laneFacts.firstPeerName;
    }
    if (laneFacts.firstLivePeerName.isEmpty())
        connectedAnnounced = false;
    else if (! connectedAnnounced)
    {
        connectedAnnounced = true;
        lastPeerName = laneFacts.firstLivePeerName;
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Invite;
        spec.title = laneFacts.firstLivePeerName + " connected";
        spec.body = kConnectedBody;
        spec.avatarName = laneFacts.firstLivePeerName;
        spec.avatarColour = laneFacts.firstLivePeerColour;
        toasts.push (spec);
        toasts.setVisible (true);
        toasts.toFront (false);
    }
    suppressLeftToast = false;
}

void PluginEditor::applySeatTexts (const shell::shellsnap::SessionShellSnapshot& snapshot)
{
    const bool free = snapshot.hasFreeSeat;
    const bool lanesHeld = ! free && ! snapshot.sessionFull;
    if (free == pairPopover.hasFreeLane && lanesHeld == pairPopover.allLanesInUse)
        return;
    pairPopover.hasFreeLane = free;
    pairPopover.allLanesInUse = lanesHeld;
    auto& button = pairPopover.addPeerButton;
    button.setEnabled (free);
    button.setText (free ? "Add another peer" : lanesHeld ? "All lanes in use" : "Session full");
    pairPopover.refreshLanConnectButtons();
    if (pairPopover.isVisible())
    {
        pairPopover.resized();
        pairPopover.repaint();
    }
}

void PluginEditor::applyLatency (juce::uint32 t)
{
    if (laneFacts.peers.empty() || ! pairPopover.isVisible() || ! latencyGate.fire (t))
        return;
    // The first live peer's link: its row is the one that shows the figure.
    double latency = 0.0;
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        if (sources->isPeerLinkConnected (slot))
        {
            latency = sources->peerRoundTripMs (slot);
            break;
        }
    for (auto& row : pairPopover.peerRows)
    {
        if (row.offline)
            continue;
        const bool changed = (juce::int64) row.rttMs != (juce::int64) latency;
        row.rttMs = latency;
        if (changed)
            pairPopover.repaint();
        break;
    }
}

void PluginEditor::applyLanList (juce::uint32 t)
{
    if (! pairPopover.isVisible() || ! pairPopover.lanBrowseActive || ! lanListGate.fire (t))
        return;
    pairPopover.setLanPeers (sources->lanPeers(), juce::Time::currentTimeMillis() - kLanFreshMs);
}

//==============================================================================================================
// Session facts.

std::vector<editor::RosterEntry> PluginEditor::collectPeerRoster (const shell::shellsnap::SessionShellSnapshot* s)
{
    std::vector<editor::RosterEntry> roster;
    if (s != nullptr)
    {
        for (const auto& row : s->peers)
            if (row.name.isNotEmpty())
                roster.push_back ({ (std::uint32_t) row.slot, row.name, row.mixerEnabled });
        return roster;
    }
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        const auto name = processor.getPeerDisplayName ((std::uint32_t) slot);
        if (name.isEmpty())
            continue;
        // The flag is read while the table's mutex keeps the slot (and so its mixer) alive.
        bool enabled = false;
        processor.getPeerSlots().withSlot (slot, [&enabled] (engine::PeerSlot& p)
                                           { enabled = p.mainMixer != nullptr && p.mainMixer->active.load(); });
        roster.push_back ({ (std::uint32_t) slot, name, enabled });
    }
    return roster;
}

bool PluginEditor::isCapturingNow() const
{
    if (! processor.isCaptureGateOpen())
        return false;
    const auto role = processor.getInstanceRole();
    if (role == PluginProcessor::roleHub)
        return processor.isHubCaptureMaster();
    if (role == PluginProcessor::roleTrackSend)
        return processor.isSendContributeEnabled();
    return false;
}

void PluginEditor::refreshLaneFacts (const shell::shellsnap::SessionShellSnapshot* snapshot)
{
    editor::SessionFactsInput in;
    in.roster = collectPeerRoster (snapshot);
    in.livePeers = snapshot != nullptr ? snapshot->connectedPeers : processor.getConnectedPeerCount();
    in.captureGateOpen = snapshot != nullptr ? snapshot->captureGateOpen : processor.isCaptureGateOpen();
    const int role = snapshot != nullptr ? snapshot->role : processor.getInstanceRole();
    in.hubRole = role == PluginProcessor::roleHub;

    const auto text = editor::laneFactsLogText (in.roster);
    if (text != lastLaneFactsText)
    {
        engine::logToDiagnostics ("SHELL: lane facts now [" + (text.isEmpty() ? juce::String ("none") : text) +
                                  "] live peers " + juce::String (in.livePeers));
        lastLaneFactsText = text;
    }

    if (pairPopover.isVisible() && in.livePeers == 0 && pairPopover.state == shell::PairPopover::paired)
        fallBackFromPairedCard();

    if (in.captureGateOpen)
    {
        peerEndedPending = false;
        peerEndedSet.clear();
    }
    in.startChoice = startChoice;
    in.peerEndedPending = peerEndedPending;
    in.peerEndedSet = peerEndedSet;
    in.endedSessionPeersKnown = sessionFacts.endedSessionPeersKnown;
    in.endedSessionPeers = sessionFacts.endedSessionPeers;
    const auto next = editor::deriveSessionFacts (in);
    startChoice = next.startChoice;
    applySessionFacts (next, in.livePeers, in.captureGateOpen);
}

void PluginEditor::fallBackFromPairedCard()
{
    const bool invited = sources->brokerOrigin().isNotEmpty();
    engine::logToDiagnostics (juce::String ("PAIR: last live peer gone - converting open Paired panel to ") +
                              (invited ? "Invited" : "Solo"));
    auto& popover = pairPopover;
    if (invited)
    {
        if (popover.state != shell::PairPopover::hosting)
            popover.setState (shell::PairPopover::hosting);
        startBrokerInvite();
        return;
    }
    if (popover.state != shell::PairPopover::start)
        popover.setState (shell::PairPopover::start);
    // As the invite opens without a broker: the direct-connect exchange is what is left.
    if (! popover.directConnectOpen)
    {
        popover.directConnectOpen = true;
        popover.clearEntryFields();
        if (popover.state == shell::PairPopover::start)
        {
            popover.refreshControls();
            popover.resized();
            popover.repaint();
        }
    }
    startBrokerInvite();
}

void PluginEditor::applySessionFacts (const editor::SessionFacts& next, int livePeers, bool gate)
{
    const auto before = sessionFacts;
    sessionFacts = next;
    activeBody.playlist.setWorkingAlone (next.workingAlone);

    if (next.sessionMode != before.sessionMode || next.bodyMode != before.bodyMode)
    {
        // The window's edge glows while a session runs.
        if (const bool live = next.sessionMode == 1; live != edgeGlow.isActive())
            edgeGlow.setActive (live);
        applyBodyMode (next.bodyMode);
        if (next.sessionMode != before.sessionMode)
            refreshStatusPill();
        resized();
        repaint();
    }
    // The active body and the footer's live and start-ready marks take their flags once they are in the window.
    if (gate != pairPopover.sessionLive)
    {
        pairPopover.sessionLive = gate;
        pairPopover.refreshControls();
        pairPopover.resized();
        pairPopover.repaint();
    }
    if (next.startReady != pairPopover.offerRecentSessions)
    {
        pairPopover.offerRecentSessions = next.startReady;
        if (pairPopover.state == shell::PairPopover::start)
            pairPopover.refreshControls();
        if (pairPopover.isVisible())
        {
            pairPopover.resized();
            pairPopover.repaint();
        }
    }

    const bool capturing = isCapturingNow();
    auto& memory = statusPillMemory;
    if (next.sessionMode != before.sessionMode || memory.livePeers != livePeers ||
        memory.namedPeers != next.namedPeerCount || memory.gate != gate || memory.capturing != capturing)
    {
        memory = { livePeers, next.namedPeerCount, gate, capturing };
        refreshStatusPill();
    }
}

std::pair<editor::SessionStatusFlags, editor::PeerStatusFlags> PluginEditor::headerStatusFlags() const
{
    editor::SessionStatusFlags session;
    session.namedPeerCount = (std::uint32_t) juce::jmax (0, sessionFacts.namedPeerCount);
    session.workingAlone = sessionFacts.workingAlone;
    session.hosting = liveInviteCode.isNotEmpty();
    session.sessionEnded = sessionFacts.endedSessionPeersKnown;
    session.capturing = isCapturingNow();
    editor::PeerStatusFlags peers;
    peers.notPlayback = processor.getInstanceRole() != PluginProcessor::roleTrackReceive;
    peers.livePeers = (std::uint32_t) juce::jmax (0, processor.getConnectedPeerCount());
    return { session, peers };
}

void PluginEditor::refreshStatusPill()
{
    const auto [session, peers] = headerStatusFlags();
    const auto pill = editor::statusPillText (sessionFacts.sessionMode, session, peers);
    pairState = pill.showsSession ? 3 : 0;
    if (pill.text == footer.statusText)
        return;
    footer.statusText = pill.text;
    footer.repaint();
}
} // namespace kestrove::rewrite
