// Every way into a pairing from the window: the header's Invite and Join, the start screen's Host, Join and
// paste-link entry, and the pairing popover's controls. Each handler calls the connectivity service and moves the
// popover to the state that fits; what comes back arrives through the hooks of ConnectivityNotices.cpp. Message
// thread only. The link and reply callbacks may run after the window closed: they hold it by a safe pointer.

#include "editor/PluginEditor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/SessionCodes.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
using Popover = shell::PairPopover;
using Toast = shell::ToastStack;

// A LAN peer whose beacon is older than this is listed but cannot be dialled.
constexpr juce::int64 kLanFreshMs = 10000;

void logPair (const juce::String& text)
{
    engine::logToDiagnostics ("PAIR: " + text);
}
} // namespace

void PluginEditor::wirePairing()
{
    const bool broker = isBrokerConfigured();
    sessionStartBody.joinEnabled = broker;
    sessionStartBody.joinButton.setEnabled (broker);
    sessionStartBody.joinCodeField.setEnabled (broker);
    pairPopover.brokerConfigured = broker;
    pairPopover.lanConnectEnabled = true;

    onLanConnect = [this] (juce::String name, juce::String address, juce::uint16 port, Popover::PeerId peerId)
    { dialLanPeer (name, address, port, peerId); };
    onJoinWithCode = [this] (juce::String code) { joinWithCode (code, false); };
    onCreateLink = [this] { createLink(); };
    onPasteLink = [this] (juce::String text) { pasteLink (text); };

    auto& pop = pairPopover;
    pop.onClose = [this] { setPairOpen (false); };
    pop.onCancel = [this] { cancelPairing(); };
    pop.onCancelJoin = [this] { cancelStillConnecting(); };
    pop.onAddAnotherPeer = [this] { addAnotherPeer(); };
    pop.onNewCode = [this] { startNewCode(); };
    // The service keeps only the lifetimes it offers (5, 15 or 30 minutes).
    pop.onInviteLifetimeChosen = [this] (int seconds)
    { processor.getConnectivity().setInviteLifetimeSeconds (seconds); };
    pop.onReconnectPeer = [this] (int slot) { reconnectLane (slot); };
    // A kept lane's Remove asks first, as the lane's card does; the answer checks the lane again.
    pop.onRemovePeer = [this] (int slot) { askToRemovePeerLane ((unsigned) slot); };
    pop.onOpenRecentSessions = [this] { showRecentSessions(); };
    pop.onJoinWithCode = onJoinWithCode;
    pop.onCreateLink = onCreateLink;
    pop.onUseLink = onPasteLink;
    pop.onConnectLanPeer = onLanConnect;

    header.inviteButton.onClick = [this] { openInviteSurface(); };
    header.joinButton.onClick = [this] { openJoinMode(); };

    sessionStartBody.onHostSession = [this] { hostFromStartScreen(); };
    sessionStartBody.onJoinWithCode = [this] (juce::String code) { joinWithCode (code, true); };
    sessionStartBody.onPasteLink = [this] { openPasteLinkSurface(); };
    sessionStartBody.onBrowseLan = [this] { openLanBrowse(); };
    refreshStartFooter();

    // What comes back from these actions.
    wireConnectivityNotices();
}

bool PluginEditor::isBrokerConfigured()
{
    return processor.getConnectivity().getBrokerBase().isNotEmpty();
}

void PluginEditor::movePairPopover (int state)
{
    // setState empties the link fields and the status line: a popover already there keeps what it shows.
    if (pairPopover.state != state)
        pairPopover.setState (state);
}

//==============================================================================================================
// Opening the popover.

void PluginEditor::setPairOpen (bool open)
{
    const juce::String name = open ? "open" : "closed";
    const juce::String mode (pairPopover.mode);
    if (open == pairOpen)
    {
        logPair ("setPairOpen(" + name + ") no-op - already in that state (mode " + mode + ")");
        return;
    }
    pairOpen = open;
    logPair ("setPairOpen(" + name + ") mode " + mode);
    if (! open)
    {
        pairPopover.setVisible (false);
        repaint();
        return;
    }
    if (firstRunStep > 0)
        setFirstRunStep (0);
    if (settingsDialog.isVisible())
        setSettingsOpen (false);
    pairPopover.setVisible (true);
    pairPopover.toFront (false);
    toasts.toFront (false);
    if (pairPopover.lanBrowseActive)
        pairPopover.setLanPeers (processor.getConnectivity().getLanPeers(),
                                 juce::Time::currentTimeMillis() - kLanFreshMs);
    repaint();
}

void PluginEditor::expandDirectConnect()
{
    // The host sub-state carries both the code and the Direct connect section; without a pairing service the
    // section is the only way, so it opens expanded.
    auto& pop = pairPopover;
    const bool broker = isBrokerConfigured();
    if (pop.mode == Popover::hostMode && pop.directConnectOpen == ! broker)
        return;
    pop.mode = Popover::hostMode;
    pop.clearEntryFields();
    pop.directConnectOpen = ! broker;
    if (pop.state == Popover::start)
    {
        pop.refreshControls();
        pop.resized();
        pop.repaint();
    }
}

void PluginEditor::openInviteSurface()
{
    // The session itself is shown while a peer is connected.
    const int pairState = processor.getConnectedPeerCount() > 0 ? 3 : 0;
    const bool broker = isBrokerConfigured();
    logPair ("openInviteSurface - pairState=" + juce::String (pairState) +
             " brokerConfigured=" + juce::String (broker ? 1 : 0));
    if (pairState == 3)
    {
        movePairPopover (Popover::paired);
        setPairOpen (true);
        return;
    }
    movePairPopover (Popover::start);
    expandDirectConnect();
    setPairOpen (true);
    startBrokerInvite();
}

void PluginEditor::openInviteForHosting()
{
    if (isBrokerConfigured())
    {
        movePairPopover (Popover::hosting);
        setPairOpen (true);
        startBrokerInvite();
        return;
    }
    movePairPopover (Popover::start);
    expandDirectConnect();
    setPairOpen (true);
}

void PluginEditor::hostFromStartScreen()
{
    if (isBrokerConfigured())
    {
        openInviteForHosting();
        return;
    }
    movePairPopover (Popover::start);
    auto& pop = pairPopover;
    pop.mode = Popover::hostMode;
    pop.clearEntryFields();
    pop.directConnectOpen = true;
    pop.refreshControls();
    pop.resized();
    pop.repaint();
    setPairOpen (true);
}

void PluginEditor::openJoinMode()
{
    movePairPopover (Popover::start);
    auto& pop = pairPopover;
    if (pop.mode != Popover::joinMode)
    {
        pop.mode = Popover::joinMode;
        pop.clearEntryFields();
        pop.directConnectOpen = ! isBrokerConfigured();
        pop.refreshControls();
        pop.resized();
        pop.repaint();
    }
    setPairOpen (true);
}

void PluginEditor::openPasteLinkSurface()
{
    movePairPopover (Popover::directConnect);
    setPairOpen (true);
}

void PluginEditor::openLanBrowse()
{
    movePairPopover (Popover::lanBrowse);
    setPairOpen (true);
}

void PluginEditor::refreshStartFooter()
{
    // The start screen points to nearby peers only while discovery can find them.
    sessionStartBody.setLanPeersOffered (processor.getConnectivity().isLanAllowed());
}

void PluginEditor::showRecentSessions()
{
    if (processor.getConnectedPeerCount() > 0)
    {
        movePairPopover (Popover::paired);
        setPairOpen (true);
        return;
    }
    // The start screen stays chosen on the passes after this one, until a session takes the window again.
    startChoice = 2;
    setPairOpen (false);
    applyBodyMode (0);
}

//==============================================================================================================
// Hosting by code.

void PluginEditor::discloseIpExposure()
{
    auto& settings = engine::settingsFile();
    if (ipNoticeShown || engine::readSetting (settings, engine::bool_settings::ipExposureDisclosed))
        return;
    // Once per window even when the setting cannot be saved.
    ipNoticeShown = true;
    engine::writeSetting (settings, engine::bool_settings::ipExposureDisclosed, true);
    settings.saveIfDirty();
    pushNotice ({ Toast::Warning, editor::kIpExposureTitle, editor::kIpExposureBody });
}

void PluginEditor::startBrokerInvite()
{
    const bool broker = isBrokerConfigured();
    const int codeStatus = broker ? 0 : 2;
    if (pairPopover.codeStatus != codeStatus)
    {
        pairPopover.codeStatus = codeStatus;
        pairPopover.repaint();
    }
    if (! broker)
    {
        logPair ("invite skipped - no broker origin is configured (an http loopback override is refused by the "
                 "SSRF floor); the local handle and paste-link flow stand");
        return;
    }
    discloseIpExposure();
    auto& connectivity = processor.getConnectivity();
    // The relay credentials and a warm offer are gathered ahead, so the publish adopts a ready offer.
    if (! processor.isTornDown())
        connectivity.maybePrewarmHostOffer();
    connectivity.brokerHostPublish (0);
}

void PluginEditor::startNewCode()
{
    auto& connectivity = processor.getConnectivity();
    if (isBrokerConfigured())
    {
        connectivity.withdrawInvite();
        if (connectivity.brokerHostPublish (0))
            return; // the new code arrives through the invite-code hook
    }
    processor.setProjectHandle (engine::makeWordId());
    resetPairSurface();
    if (pairPopover.codeStatus != 2)
    {
        pairPopover.codeStatus = 2;
        pairPopover.repaint();
    }
}

void PluginEditor::addAnotherPeer()
{
    if (! isBrokerConfigured())
    {
        movePairPopover (Popover::directConnect);
        return;
    }
    processor.getConnectivity().brokerHostPublish (0);
    movePairPopover (Popover::hosting);
}

//==============================================================================================================
// Joining by code.

void PluginEditor::beginJoinAttempt (int kind)
{
    joinAttemptNumber = joinAttempts++;
    joinAttemptKind = kind;
    joinAttemptSlotsBefore = liveSlotMask();
    movePairPopover (Popover::connecting);
    // Every attempt gets the whole 30 s before the slow-connect hint, also when the popover was connecting.
    auto& hint = pairPopover.connectHintTimer();
    hint.stopTimer();
    if (pairPopover.slowConnectHint)
    {
        pairPopover.slowConnectHint = false;
        pairPopover.repaint();
    }
    hint.startTimer (Popover::kConnectHintMs);
}

void PluginEditor::joinWithCode (const juce::String& typed, bool fromStartScreen)
{
    const auto code = typed.trim();
    if (code.isEmpty())
        return;
    if (! isBrokerConfigured())
    {
        pushNotice ({ Toast::Warning, editor::kNoBrokerJoinTitle, editor::kNoBrokerJoinBody });
        movePairPopover (Popover::directConnect);
        return;
    }
    discloseIpExposure();
    // With one collaborator's lane kept here, the code may be theirs: asked first, the join then goes on into
    // that lane or a new one. The lane may change before the answer; it is given back only while it is still
    // the one asked about.
    const auto prompt = shell::joinidentity::promptForCodeJoin (readKeptLanes());
    const auto seating = processor.getPeerSlots().seatingOf ((int) prompt.reuseSlot);
    juce::Component::SafePointer<PluginEditor> self (this);
    askJoinIdentityThen (prompt,
                         [self, code, fromStartScreen, seating] (std::uint32_t slot)
                         {
                             if (self == nullptr)
                                 return;
                             if (slot != 0 && self->processor.getPeerSlots().seatingOf ((int) slot) != seating)
                             {
                                 logPair ("the kept lane on slot " + juce::String (slot) +
                                          " changed before the identity answer - joining on a new lane");
                                 self->pushToast (Toast::Info, editor::kKeptLaneChangedTitle,
                                                  editor::kKeptLaneChangedBody);
                                 slot = 0;
                             }
                             self->joinWithCodeInto (code, (int) slot, fromStartScreen);
                         });
}

void PluginEditor::joinWithCodeInto (const juce::String& code, int slot, bool fromStartScreen)
{
    auto& connectivity = processor.getConnectivity();
    connectivity.cancelPendingNegotiations();
    beginJoinAttempt (0);
    if (fromStartScreen)
    {
        setPairOpen (true);
        // The refused-code state puts it back into the code entry.
        pairPopover.pendingJoinCode = engine::normaliseSessionCode (code);
    }
    connectivity.brokerJoinWithCode (code, (unsigned) slot);
}

//==============================================================================================================
// Pasted connection links.

void PluginEditor::createLink()
{
    discloseIpExposure();
    pairPopover.notice = editor::kCreatingLink;
    pairPopover.repaint();
    juce::Component::SafePointer<PluginEditor> self (this);
    const unsigned lane = pairPopover.reInviteActive ? (unsigned) reinviteSlot : 0u;
    processor.getConnectivity().rtcHostCreateOffer (
        [self] (juce::String link)
        {
            if (self == nullptr)
                return;
            auto& pop = self->pairPopover;
            pop.ourLinkField.setText (link, false);
            pop.notice = editor::kLinkReady;
            pop.repaint();
        },
        lane);
}

void PluginEditor::pasteLink (const juce::String& text)
{
    if (text.trim().isEmpty())
    {
        // Also what a press gets when the clipboard's owner (another program, maybe busy) did not hand its text
        // over in time: logged, so that a pairing stuck there shows why.
        engine::logToDiagnostics ("PAIR: Paste & use found no link in the field or on the clipboard");
        pairPopover.notice = editor::kPasteFirst;
        pairPopover.repaint();
        return;
    }
    discloseIpExposure();
    pairPopover.notice = editor::kWorking;
    pairPopover.repaint();
    juce::Component::SafePointer<PluginEditor> self (this);
    const unsigned lane = pairPopover.reInviteActive ? (unsigned) reinviteSlot : 0u;
    processor.getConnectivity().rtcJoinWithOffer (
        text,
        [self] (juce::String reply)
        {
            if (self == nullptr)
                return;
            // An empty reply: the pasted answer was applied and the link is connecting.
            if (reply.isEmpty())
            {
                self->beginJoinAttempt (1);
                return;
            }
            auto& pop = self->pairPopover;
            pop.ourLinkField.setText (reply, false);
            pop.notice = editor::kReplyReady;
            pop.repaint();
        },
        lane);
}

//==============================================================================================================
// Cancelling, reconnecting, dialling.

void PluginEditor::cancelPairing()
{
    auto& connectivity = processor.getConnectivity();
    const bool live = processor.getConnectedPeerCount() > 0;
    clearJoinAttempt();
    if (pairPopover.state == Popover::connecting)
    {
        pairPopover.setState (live ? Popover::paired : Popover::start);
        connectivity.cancelPendingNegotiations();
    }
    else
    {
        // The parked code goes at the broker too: a cancelled invite must not stay redeemable.
        connectivity.withdrawInvite();
        connectivity.abandonPendingPairings();
        resetPairSurface();
        clearLanDialingMark();
    }
    if (live)
    {
        movePairPopover (Popover::paired);
        return;
    }
    movePairPopover (Popover::start);
    setPairOpen (false);
}

void PluginEditor::cancelStillConnecting()
{
    processor.getConnectivity().cancelPendingNegotiations();
    settleConnectingPopover();
}

void PluginEditor::reconnectLane (int slot)
{
    if (slot < 1 || slot > ConnectivityService::slotCount)
        return;
    auto& connectivity = processor.getConnectivity();
    if (connectivity.requestReconnect ((unsigned) slot))
    {
        // A broker invite was published again for the lane: its code is what the person joins with.
        if (isBrokerConfigured() &&
            connectivity.getLaneState ((unsigned) slot) == ConnectivityService::laneOfflineCanRepublish)
            movePairPopover (Popover::hosting);
        return;
    }
    // No way back on its own: a link exchange aimed at that lane, with what it will do for the lane said.
    movePairPopover (Popover::directConnect);
    auto& pop = pairPopover;
    pop.clearEntryFields();
    pop.reInviteActive = true;
    reinviteSlot = slot;
    reinviteHint = describeReinvite (slot);
    pop.notice = reinviteHint;
    pop.refreshControls();
    pop.resized();
    pop.repaint();
}

void PluginEditor::refreshReinviteHint()
{
    auto& pop = pairPopover;
    const bool reinviting = pop.isVisible() && pop.state == Popover::directConnect && pop.reInviteActive &&
                            reinviteSlot >= 1 && reinviteSlot <= ConnectivityService::slotCount;
    if (! reinviting)
    {
        reinviteHint.clear();
        return;
    }
    // The lane's earlier attempt may end (or a new one start) while the guidance shows: it follows, until the
    // exchange puts its own status there.
    const auto hint = describeReinvite (reinviteSlot);
    if (reinviteHint.isEmpty() || hint == pop.notice || pop.notice != reinviteHint)
        return;
    reinviteHint = hint;
    pop.notice = hint;
    pop.repaint();
}

void PluginEditor::dialLanPeer (const juce::String& name, const juce::String& address, juce::uint16 port,
                                const Popover::PeerId& peerId)
{
    discloseIpExposure();
    processor.getConnectivity().connectToLanPeer (address, (int) port, peerId, name);
}
} // namespace kestrove::rewrite
