// What the window shows of pairing and connectivity events: the connectivity service raises the processor's
// hooks on the message thread (posted through the processor, dropped once it is gone) and each handler here
// turns one into a toast, a move of the pairing popover or a refresh of the code it shows. The window fills the
// hooks when it is built and empties them when it goes, so an event after that reaches nobody.

#include "editor/PluginEditor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"

#include <cmath>
#include <utility>

namespace kestrove::rewrite
{
namespace
{
using Popover = shell::PairPopover;
using Toast = shell::ToastStack;

// Repeated connection failures within this window raise one toast.
constexpr juce::int64 kConnectFailedQuietMs = 9999;
} // namespace

void PluginEditor::wireConnectivityNotices()
{
    auto& p = processor;
    p.onBrokerError = [this] (engine::BrokerError error) { noteBrokerError (error); };
    p.onSessionFull = [this]
    {
        clearLanDialingMark();
        settleConnectingPopover();
        pushNotice ({ Toast::Warning, editor::kSessionFullTitle, editor::sessionFullBody() });
    };
    p.onSessionAuthorityConflict = [this]
    {
        clearLanDialingMark();
        settleConnectingPopover();
        pushNotice ({ Toast::Warning, editor::kAlreadyInSessionTitle, editor::kAlreadyInSessionBody });
    };
    p.onPeerLanesFull = [this]
    {
        clearLanDialingMark();
        pushNotice ({ Toast::Warning, editor::kLanesFullTitle, editor::kLanesFullBody });
    };
    p.onPeerConnectFailed = [this] (std::uint32_t) { notePeerConnectFailed(); };
    p.onPeerConnected = [this] { notePeerConnected(); };
    p.onInviteCodeReady = [this] (const juce::String& code, std::int64_t expiresAtMs)
    { showInviteCode (code, expiresAtMs); };
    p.onPasteAnswerFailure = [this] (engine::PasteAnswerFailure failure)
    {
        const auto text = editor::pasteAnswerFailureText ((int) failure);
        if (text.isEmpty())
            return;
        pairPopover.notice = text;
        pairPopover.repaint();
    };
    p.onReconnectFailed = [this] (const juce::String& name)
    {
        pushNotice ({ Toast::Warning, "Couldn't reconnect " + (name.isNotEmpty() ? name : juce::String ("that peer")),
                      editor::kReconnectFailedBody });
    };
    p.onDuplicateLaneRefused = [this] (const juce::String& name)
    {
        pushNotice ({ Toast::Warning,
                      (name.isNotEmpty() ? name : juce::String ("That collaborator")) + " is already in this session",
                      editor::kDuplicateLaneBody });
    };
    p.onRelayBlocked = [this] (const engine::RelayBlock& block) { showRelayBlock (block); };
    // One update notice per window, however often the check reports the same news.
    p.onUpdateAvailable = [this] (const juce::String& version)
    {
        if (updateNoticeShown || version.isEmpty())
            return;
        updateNoticeShown = true;
        pushNotice ({ Toast::Info, "Update available",
                      "Version " + version + " is available. Download the latest when you get a chance." });
    };
    p.onLosslessPaused = [this] {
        pushNotice ({ Toast::Info, editor::kLosslessPausedTitle, editor::kLosslessPausedBody });
    };
    p.onFileFetchPaused = [this] (const AttachmentRelayService::Notice& notice) {
        pushNotice ({ notice.kind, notice.title, notice.body });
    };

    // LAN dial outcomes: each ends the row's dialing mark, except a second dial to a peer already being dialled.
    const auto lanOutcome = [this] (editor::PairNotice (*notice) (const juce::String&), bool clearsMark)
    {
        return [this, notice, clearsMark] (const juce::String& name)
        {
            if (clearsMark)
                clearLanDialingMark();
            pushNotice (notice (name));
        };
    };
    p.onLanPeerAlreadyConnected = lanOutcome (&editor::lanPeerAlreadyInSessionNotice, true);
    p.onLanPairDeclined = lanOutcome (&editor::lanPairDeclinedNotice, true);
    p.onLanPairTimedOut = lanOutcome (&editor::lanDialTimedOutNotice, true);
    p.onLanPairDropped = lanOutcome (&editor::lanDialDroppedNotice, true);
    p.onLanConnectFailed = lanOutcome (&editor::lanDialRefusedNotice, true);
    p.onLanDialAlreadyRunning = lanOutcome (&editor::lanDialAlreadyRunningNotice, false);
}

void PluginEditor::releaseConnectivityHooks()
{
    auto& p = processor;
    p.onBrokerError = nullptr;
    p.onSessionFull = nullptr;
    p.onSessionAuthorityConflict = nullptr;
    p.onPeerLanesFull = nullptr;
    p.onPeerConnectFailed = nullptr;
    p.onPeerConnected = nullptr;
    p.onInviteCodeReady = nullptr;
    p.onPasteAnswerFailure = nullptr;
    p.onReconnectFailed = nullptr;
    p.onDuplicateLaneRefused = nullptr;
    p.onLosslessPaused = nullptr;
    p.onFileFetchPaused = nullptr;
    p.onRelayBlocked = nullptr;
    p.onUpdateAvailable = nullptr;
    p.onLanPeerAlreadyConnected = nullptr;
    p.onLanPairDeclined = nullptr;
    p.onLanPairTimedOut = nullptr;
    p.onLanPairDropped = nullptr;
    p.onLanConnectFailed = nullptr;
    p.onLanDialAlreadyRunning = nullptr;
}

int PluginEditor::pushNotice (const editor::PairNotice& notice, const juce::String& actionLabel,
                              std::function<void()> action, bool sticky)
{
    shell::ToastStack::Spec spec;
    spec.kind = notice.kind;
    spec.title = notice.title;
    spec.body = notice.body;
    spec.actionLabel = actionLabel;
    spec.onAction = std::move (action);
    spec.sticky = sticky;
    return showToast (spec);
}

//==============================================================================================================
// The pairing service.

void PluginEditor::noteBrokerError (engine::BrokerError error)
{
    const bool joiningByCode = joinAttemptNumber != 0 && joinAttemptKind == 0;
    const auto route = editor::routeForBrokerError (error, joiningByCode);
    if (route.clearsJoinAttempt)
        settleConnectingPopover();
    applyPairFailureRoute (route);
}

void PluginEditor::applyPairFailureRoute (const shell::PairFailureRoute& route)
{
    if (route.popoverMove == 1)
        movePairPopover (Popover::codeRejected);
    else if (route.popoverMove == 2)
        movePairPopover (Popover::directConnect);

    if (route.notice == 5)
    {
        resetPairSurface();
        if (pairPopover.codeStatus != 1)
        {
            pairPopover.codeStatus = 1;
            pairPopover.repaint();
        }
    }
    else if ((route.notice == 6 || route.notice == 8) && ! route.offerAction && pendingInviteCode.isEmpty() &&
             pairPopover.codeStatus != 2)
    {
        pairPopover.codeStatus = 2;
        pairPopover.repaint();
    }

    const auto notice = editor::pairFailureNotice (route);
    if (! notice.has_value())
        return;
    if (route.offerAction && route.notice == 6)
        pushNotice (*notice, "Open paste-link", [this] { openPasteLinkSurface(); });
    else if (route.offerAction)
        pushNotice (*notice, "Try again", [this] { openJoinMode(); });
    else if (route.notice == 5)
        pushNotice (*notice, "Send a new code", [this] { openInviteSurface(); });
    else
        pushNotice (*notice);
}

//==============================================================================================================
// Connections.

int PluginEditor::liveSlotMask()
{
    int mask = 0;
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        bool live = false;
        processor.getPeerSlots().withSlot (slot, [&live] (engine::PeerSlot& s) { live = s.live.load(); });
        if (live)
            mask |= 1 << (slot - 1);
    }
    return mask;
}

void PluginEditor::clearJoinAttempt()
{
    joinAttemptNumber = 0;
    joinAttemptKind = 0;
    joinAttemptSlotsBefore = 0;
}

void PluginEditor::settleConnectingPopover()
{
    clearJoinAttempt();
    if (pairPopover.state == Popover::connecting)
        pairPopover.setState (processor.getConnectedPeerCount() > 0 ? Popover::paired : Popover::start);
}

void PluginEditor::settlePairPopoverOnPeerJoin()
{
    const bool wasConnecting = pairPopover.state == Popover::connecting;
    settleOnPeerJoin();
    // The pass can see the new peer live before its connected hook arrives; the hook then still closes the popover.
    if (wasConnecting && pairPopover.state == Popover::paired)
        pairedBeforeConnectedHook = true;
}

void PluginEditor::settleOnPeerJoin()
{
    if (joinAttemptNumber != 0)
    {
        // A peer that was live before the attempt began does not answer it; only a newly live one does.
        if ((liveSlotMask() & ~joinAttemptSlotsBefore) == 0)
            return;
        clearJoinAttempt();
        if (pairPopover.state == Popover::connecting)
            pairPopover.setState (Popover::paired);
        return;
    }
    settleConnectingPopover();
}

void PluginEditor::notePeerConnected()
{
    const int before = std::exchange (pairedBeforeConnectedHook, false) ? (int) Popover::connecting : pairPopover.state;
    settlePairPopoverOnPeerJoin();
    pairedBeforeConnectedHook = false;
    clearLanDialingMark();
    const int now = pairPopover.state;
    // A closed popover stays closed without a line in the log for every peer that connects.
    const auto close = [this]
    {
        if (pairOpen)
            setPairOpen (false);
    };
    if (before == Popover::connecting)
    {
        if (now != Popover::connecting)
            close();
        return;
    }
    switch (now)
    {
        case Popover::start:
        case Popover::hosting:
        case Popover::joinByCode:
        case Popover::directConnect:
        case Popover::lanBrowse:
        case Popover::codeRejected:
            pairPopover.setState (Popover::paired);
            close();
            break;
        default:
            break;
    }
}

void PluginEditor::notePeerConnectFailed()
{
    settleConnectingPopover();
    const auto nowMs = juce::Time::currentTimeMillis();
    if (lastConnectFailedToastMs == 0 || nowMs - lastConnectFailedToastMs > kConnectFailedQuietMs)
    {
        lastConnectFailedToastMs = nowMs;
        pushNotice ({ Toast::Error, editor::kConnectFailedTitle, juce::String::fromUTF8 (editor::kConnectFailedBody) });
    }
    clearLanDialingMark();
}

void PluginEditor::clearLanDialingMark()
{
    if (! pairPopover.lanDialing)
        return;
    pairPopover.lanDialing = false;
    pairPopover.dialingPeerId = {};
    pairPopover.refreshLanConnectButtons();
    if (pairPopover.state == Popover::lanBrowse)
        pairPopover.layoutLanRows();
    if (pairPopover.isVisible())
        pairPopover.repaint();
}

void PluginEditor::showRelayBlock (const editor::RelayBlock& block)
{
    const auto notice = editor::relayBlockNotice (block);
    if (! notice)
        return;
    // Every relay fetch that runs into the limit raises it again (the warm offer's keeper renews once a
    // minute): while the same sticky card is still up, it says it.
    const auto text = notice->title + "\n" + notice->body;
    if (text == relayBlockText && toasts.findToast (relayBlockToastId) != nullptr &&
        ! toasts.isClosing (relayBlockToastId))
        return;
    relayBlockText = text;
    relayBlockToastId = pushNotice (*notice, {}, {}, true);
}

//==============================================================================================================
// The session code.

void PluginEditor::showInviteCode (const juce::String& code, std::int64_t expiresAtMs)
{
    pendingInviteCode = code;
    pairPopover.setSessionCode (code);
    if (code.isNotEmpty())
        pairPopover.codeStatus = 0;

    // The service's monotonic deadline when it has one, else the wall-clock expiry the broker gave the code.
    auto& connectivity = processor.getConnectivity();
    auto remainingMs = connectivity.inviteRemainingMs();
    if (remainingMs < 0 && expiresAtMs > 0 && connectivity.getInviteCode().isNotEmpty())
        remainingMs = juce::jmax<std::int64_t> (0, expiresAtMs - juce::Time::currentTimeMillis());
    const int seconds = remainingMs < 0 ? -1 : (int) ((remainingMs + 999) / 1000);
    if (seconds != pairPopover.inviteSecondsLeft)
    {
        pairPopover.inviteSecondsLeft = seconds;
        pairPopover.repaint();
    }

    firstRunOverlay.sessionCode = code;
    firstRunOverlay.repaint();
    refreshSessionLabel();
}

void PluginEditor::resetPairSurface()
{
    pendingInviteCode.clear();
    pairPopover.setSessionCode ({});
    firstRunOverlay.sessionCode.clear();
    firstRunOverlay.repaint();
    refreshSessionLabel();
}

void PluginEditor::refreshHostJoinStatus()
{
    // While hosting, the status line says who is joining: waiting for the host's answer, or admitted and on
    // their way in, rather than still waiting for a code to be pasted.
    auto& connectivity = processor.getConnectivity();
    auto joiner = Popover::Joiner::none;
    juce::String name;
    if (connectivity.isHeldJoinCurrent())
    {
        joiner = Popover::Joiner::waiting;
        name = connectivity.getHeldJoinName();
    }
    else if (const auto admitted = connectivity.getAdmittedJoinName())
    {
        joiner = Popover::Joiner::admitted;
        name = *admitted;
    }
    if (joiner == pairPopover.joiner && name == pairPopover.joinerName)
        return;
    pairPopover.joiner = joiner;
    pairPopover.joinerName = name;
    if (pairPopover.state == Popover::hosting)
        pairPopover.repaint();
}

void PluginEditor::refreshSessionLabel()
{
    const auto label = processor.getSessionLabel();
    header.sessionLabel = label.isNotEmpty() ? label : juce::String ("session");
    header.resized();
    header.repaint();
}
} // namespace kestrove::rewrite
