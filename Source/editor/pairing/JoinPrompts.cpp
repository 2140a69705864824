// The questions that stand between a pairing and a seated lane: the host's approval of a join held by the
// pairing service, the rejoin identity question, nearby pairing requests and the second-lane guards. Every hook
// here runs on the message thread; the destructor empties them (unwireJoinPrompts), so an event raised after
// the window closed reaches nobody.

#include "editor/PluginEditor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
// This title and kCodeJoinBody are the wording without a name, used when the joiner gave none or
// the hold is already past its deadline.
constexpr const char* kSomeoneJoining = "Someone is joining your session";
constexpr const char* kCodeJoinBody = "They used your session code and are waiting to connect. Admit them?";
constexpr const char* kNearbyBody = "They are on your Wi-Fi. Pair to mix together.";

void logPrompt (const juce::String& text)
{
    engine::logToDiagnostics ("EDITOR: " + text);
}
} // namespace

// Fills the hooks, then replays the nearby requests and the held join that are already waiting,
// through the same paths a new event takes. The lambdas hold a plain pointer to this window, so
// unwireJoinPrompts has to run before the window is gone.
void PluginEditor::wireJoinPrompts()
{
    auto& p = processor;
    p.onJoinApprovalNeeded = [this] { raiseJoinApprovalToast(); };
    p.onDuplicateJoinRefused = [this] (const juce::String& name)
    {
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Warning;
        spec.title = name + " is already in this session";
        spec.body = "A second join from the same account was refused, so they keep one lane. If their plugin crashed, "
                    "their lane goes offline shortly and they can join again.";
        showToast (spec);
    };
    p.onDuplicateJoinAsk = [this] (std::uint64_t requestId, const juce::String& name)
    {
        // Remembered so that onLanConsentExpired, if it comes for the same request, does not add a
        // second toast about it.
        duplicateHandledRequest = requestId;
        // Copied now, because answering another nearby request would overwrite chosenIdentitySlot
        // while this question is still open. It holds the lane picked in acceptLanRequest.
        const auto slot = chosenIdentitySlot;
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Warning;
        spec.sticky = true;
        spec.title = name + " is already in this session";
        spec.body = "Connecting again would give them a second lane here. It is only a different person if two "
                    "accounts share that name. Connect anyway?";
        spec.actionLabel = "Connect anyway";
        auto& connectivity = processor.getConnectivity();
        // The final true marks the second lane as confirmed; acceptLanRequest passes false on its
        // first try.
        spec.onAction = [&connectivity, requestId, slot] { connectivity.acceptLanPair (requestId, slot, true); };
        // Closing the question is a no: the request ends now rather than waiting out its time.
        spec.onDismiss = [&connectivity, requestId] { connectivity.refuseLanPair (requestId); };
        showToast (spec);
    };
    p.onLaneRenamed = [this] (std::uint32_t, const juce::String& laneName, const juce::String& announcedName)
    {
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Warning;
        spec.title = announcedName + " is on " + laneName + "'s lane";
        spec.body = "You re-invited " + laneName + " and this lane now shows " + announcedName +
                    ". If they renamed themselves, nothing is wrong. If this is a different person, both "
                    "collaborators' audio is now kept in this one lane.";
        showToast (spec);
    };
    // The consent state decides what should happen to the toasts and applyLanConsentAction carries
    // it out, for new requests and expired ones alike.
    p.onLanPairRequest = [this] (std::uint64_t requestId, const juce::String& name)
    { applyLanConsentAction (lanConsent.onRequest (requestId), requestId, name); };
    p.onLanConsentExpired = [this] (std::uint64_t requestId, const juce::String& name)
    {
        auto action = lanConsent.onExpired (requestId);
        // Its duplicate question said what there was to say.
        if (requestId == duplicateHandledRequest)
            action.expired = false;
        applyLanConsentAction (action, requestId, name);
    };

    // What arrived while no window was open.
    for (const auto& [requestId, name] : processor.getConnectivity().getPendingLanPairRequests())
        applyLanConsentAction (lanConsent.onRequest (requestId), requestId, name);
    if (processor.getConnectivity().isHeldJoinCurrent())
        raiseJoinApprovalToast();
}

// The hooks are emptied before the held join is declined, so nothing the refusal sets off can come
// back through them into a closing window.
void PluginEditor::unwireJoinPrompts()
{
    auto& p = processor;
    p.onJoinApprovalNeeded = nullptr;
    p.onDuplicateJoinRefused = nullptr;
    p.onDuplicateJoinAsk = nullptr;
    p.onLaneRenamed = nullptr;
    p.onLanPairRequest = nullptr;
    p.onLanConsentExpired = nullptr;

    // Nobody is left to answer the joiner this window was asking about: they are told no now rather than
    // waiting out the request with no question on any screen.
    auto& connectivity = processor.getConnectivity();
    // Only the join this window asked about is refused. If approvalRequestId is 7 and the service
    // now holds request 8, that one stays held, and the next window's wireJoinPrompts asks about
    // it.
    if (approvalToastId >= 0 && connectivity.isHeldJoinCurrent() &&
        connectivity.getHeldJoinRequestId() == approvalRequestId)
    {
        logPrompt ("window closed with a join held for approval - refusing it");
        connectivity.declineHeldJoin();
    }
    approvalToastId = -1;
}

//==============================================================================================================
// The host's approval.

void PluginEditor::raiseJoinApprovalToast()
{
    auto& connectivity = processor.getConnectivity();
    if (! connectivity.isHeldJoinCurrent())
        return;
    // The id is taken once and copied into both answers below, which ties the card to this join
    // even if the service later holds another.
    const auto requestId = connectivity.getHeldJoinRequestId();
    // An id whose toast can no longer be found does not count as a question on screen, so the join
    // is asked about again.
    if (approvalToastId >= 0 && toasts.findToast (approvalToastId) != nullptr)
    {
        // The hook may fire again for the same join; the card already up stays as it is.
        if (requestId == approvalRequestId)
            return;
        // A newer join replaced the one on screen: that question no longer names who would be admitted.
        toasts.dismiss (approvalToastId);
    }

    // Deadline and clock are both wall-clock milliseconds, and a deadline equal to the present
    // counts as past. The card then falls back to the wording without a name.
    const bool pastDeadline = connectivity.getHeldJoinDeadlineMs() <= connectivity.seams.wallClockMs();
    const auto name = connectivity.getHeldJoinName().trim();
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Info;
    spec.sticky = true;
    spec.title = kSomeoneJoining;
    spec.body = kCodeJoinBody;
    if (! pastDeadline && name.isNotEmpty())
    {
        // The quote marks are given as UTF-8 bytes and need CharPointer_UTF8, since juce::String
        // expects plain ASCII from an ordinary char pointer.
        spec.title = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9c")) + name +
                     juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9d")) + " is joining your session";
        spec.body = "They used your session code and are waiting to connect. The name is what they typed in. Admit "
                    "them?";
    }
    spec.actionLabel = "Admit";
    // Each answer acts only on the join it was asked about; a join that replaced it meanwhile is not touched.
    spec.onAction = [&connectivity, requestId]
    {
        if (connectivity.isHeldJoinCurrent() && connectivity.getHeldJoinRequestId() == requestId)
            connectivity.decideHeldJoin();
    };
    spec.onDismiss = [&connectivity, requestId]
    {
        // The test is hasHeldJoin here, not isHeldJoinCurrent as for admitting: a refusal still
        // goes through when the hold is there but no longer current.
        if (connectivity.hasHeldJoin() && connectivity.getHeldJoinRequestId() == requestId)
            connectivity.declineHeldJoin();
    };
    // This id and approvalToastId belong together: watchHeldJoin and unwireJoinPrompts use the
    // pair to tell whether the card still matches the join the service holds.
    approvalRequestId = requestId;
    approvalToastId = showToast (spec);
    logPrompt ("asking whether to admit a held join");
}

// Compares the card on screen with the join the service holds now. It sets no timer, so a deadline
// that passes is noticed only at the next call. While the same join is held and in time, nothing
// changes.
void PluginEditor::watchHeldJoin()
{
    if (approvalToastId < 0)
        return;
    if (toasts.findToast (approvalToastId) == nullptr || toasts.isClosing (approvalToastId))
    {
        // The card is gone or on its way out, so only its id is dropped; the join itself is left
        // alone here.
        approvalToastId = -1;
        return;
    }
    auto& connectivity = processor.getConnectivity();
    const bool same = connectivity.isHeldJoinCurrent() && connectivity.getHeldJoinRequestId() == approvalRequestId;
    // Expiry counts only for the join that was asked about. With a deadline of 60000, a clock at
    // 59999 keeps the card and one at 60000 ends it.
    const bool expired = same && connectivity.getHeldJoinDeadlineMs() <= connectivity.seams.wallClockMs();
    if (same && ! expired)
        return;
    // The joiner hung up (their request ran out), the invite ended, or another join took its place: the question
    // goes, and an expired hold is refused so that its seat is free again.
    toasts.dismiss (approvalToastId);
    // Cleared before raiseJoinApprovalToast can run, because that method reads an id of 0 or more
    // as a possible card on screen and might dismiss it a second time.
    approvalToastId = -1;
    if (expired)
    {
        logPrompt ("held join request ran out unanswered - withdrawing its approval question");
        connectivity.declineHeldJoin();
    }
    else if (connectivity.isHeldJoinCurrent())
        raiseJoinApprovalToast();
}

//==============================================================================================================
// The identity question.

void PluginEditor::askJoinIdentityThen (const shell::joinidentity::Prompt& prompt,
                                        std::function<void (std::uint32_t)> then)
{
    // Runs the callback with the lane to reuse, or with 0 for a new one. It may run inside this
    // call or much later from a button, so the callback must guard whatever it captures.
    if (then == nullptr)
        return;
    if (! prompt.ask)
    {
        then (0);
        return;
    }
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Invite;
    spec.sticky = true;
    spec.avatarColour = -1;
    spec.title = prompt.title;
    spec.body = prompt.body;
    spec.actionLabel = prompt.joinLabel;
    spec.secondaryLabel = prompt.newLabel;
    // Copied out because the prompt is only a reference and may be gone when the button is
    // pressed.
    const auto slot = prompt.reuseSlot;
    spec.onAction = [then, slot] { then (slot); };
    spec.onSecondary = [then] { then (0); };
    // Closing this question is not a refusal: the pairing goes on with 0, just as if the new-lane
    // button had been pressed.
    spec.onDismiss = [then] { then (0); };
    showToast (spec);
}

// Reads the kept lanes afresh at each call and copies just the three fields the identity prompt
// needs.
std::vector<shell::joinidentity::KeptLane> PluginEditor::readKeptLanes()
{
    std::vector<shell::joinidentity::KeptLane> lanes;
    for (const auto& lane : processor.getConnectivity().getKeptLanes())
        lanes.push_back ({ lane.slot, lane.name, lane.offline });
    return lanes;
}

//==============================================================================================================
// Nearby pairing requests.

void PluginEditor::applyLanConsentAction (const shell::LanConsentPrompt::Action& action, std::uint64_t requestId,
                                          const juce::String& name)
{
    // One action can ask for several things at once, done in this order: take down an old card,
    // raise a new one, report an expiry. A negative id means there is no card to take down.
    if (action.dismissToastId >= 0)
        toasts.dismiss (action.dismissToastId);
    // The name is what the requester's plug-in announced: shown as typed, without the blanks around it.
    const auto shown = name.trim();
    if (action.raise)
    {
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Invite;
        spec.sticky = true;
        spec.title = (shown.isNotEmpty() ? shown : juce::String ("A nearby collaborator")) + " wants to pair";
        spec.body = kNearbyBody;
        spec.actionLabel = "Pair";
        spec.avatarName = shown;
        // The answers may run after the editor is deleted; a SafePointer turns null then, where a
        // plain this would dangle.
        juce::Component::SafePointer<PluginEditor> self (this);
        spec.onAction = [self, requestId, name]
        {
            if (self != nullptr)
                self->acceptLanRequest (requestId, name);
        };
        spec.onDismiss = [self, requestId]
        {
            if (self == nullptr)
                return;
            // Forgotten first, so the consent state no longer tracks this request by the time the
            // service is told no.
            self->lanConsent.forget (requestId);
            self->processor.getConnectivity().refuseLanPair (requestId);
        };
        // The id exists only once the toast is shown. It is handed back so that a later action can
        // name this card for dismissal.
        lanConsent.setNewestToastId (showToast (spec));
        if (! action.expired)
            return;
    }
    if (action.expired)
    {
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Info;
        // The name is trimmed and may be empty: "  Sam " gives "Sam's pairing request is no longer
        // open", while blanks alone give "That pairing request is no longer open".
        spec.title = (shown.isNotEmpty() ? shown + "'s pairing request" : juce::String ("That pairing request")) +
                     " is no longer open";
        spec.body = "It expired, they hung up, or it was dropped here. Ask them to connect again from their Nearby "
                    "list.";
        showToast (spec);
    }
}

// Accepting takes two steps: the request leaves the consent state, then the identity question
// settles which lane it gets. The service hears the yes only after that, at once if there is
// nothing to ask.
void PluginEditor::acceptLanRequest (std::uint64_t requestId, const juce::String& name)
{
    lanConsent.forget (requestId);
    juce::Component::SafePointer<PluginEditor> self (this);
    askJoinIdentityThen (shell::joinidentity::promptForNearbyRequest (readKeptLanes(), name),
                         [self, requestId] (std::uint32_t slot)
                         {
                             if (self == nullptr)
                                 return;
                             // Must be stored before acceptLanPair, since onDuplicateJoinAsk reads
                             // it to keep the same choice if the service asks about a second lane.
                             self->chosenIdentitySlot = slot;
                             self->processor.getConnectivity().acceptLanPair (requestId, slot, false);
                         });
}

//==============================================================================================================
// Re-invites.

juce::String PluginEditor::describeReinvite (int slot)
{
    // Raised to at least 0 before the cast, so -1 asks for slot 0 and not for 4294967295.
    const auto name = processor.getPeerDisplayName ((std::uint32_t) juce::jmax (0, slot));
    bool settled = false;
    if (slot >= 1 && slot <= PeerSlotTable::slotCount)
    {
        auto& connectivity = processor.getConnectivity();
        // The callback does nothing; only the return value matters, which tells whether the table
        // has an entry for this slot.
        const bool hasLane = processor.getPeerSlots().withSlot (slot, [] (engine::PeerSlot&) {});
        // A kept lane can be reconnected only when no earlier link still occupies it: either there
        // is none, or the one there is dead.
        settled = hasLane && (! connectivity.hasLink ((unsigned) slot) || connectivity.isLinkDead ((unsigned) slot));
    }
    if (settled)
        return "Re-inviting " + name +
               " - create a link for them, or paste the one they sent you. Either way it reconnects their kept lane.";
    return "Re-inviting " + name +
           " - but their lane is still finishing an earlier connection attempt, so an exchange started now would "
           "open a NEW lane for them. Wait for that attempt to end, or cancel it, then re-invite from their lane "
           "again.";
}

// The shared way to put up a card. The id it returns matters to callers that later look up or
// dismiss their toast; the others ignore it.
int PluginEditor::showToast (const shell::ToastStack::Spec& spec)
{
    const int id = toasts.push (spec);
    toasts.setVisible (true);
    // Passing false brings the stack to the front without taking the keyboard focus from what the
    // user is typing in.
    toasts.toFront (false);
    return id;
}
} // namespace kestrove::rewrite
