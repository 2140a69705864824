/*
 * Links the controls of the track-role body to the Hub link and the processor, and keeps the body
 * in step with them. A handler stores the user's choice and then asks for a refresh;
 * refreshTrackRoleBody reads the state back and compares it with what trackRoleView remembers, so
 * that layout and repaint happen on a difference. Fields in linkFields are shared under the link's
 * stateMutex, and the code here copies them out in short scopes before it calls the link again.
 * The copy and different-project notices run from the same pass, while sampleTrackLinkActivity
 * keeps its own slower sampling clock.
 */
#include "editor/PluginEditor.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"

// The track-role body as the role pass fills it, every way into the track link from the window (a stream row,
// the Hub choice, the stream name, the contribute switch, the Hub picker menu) and the notices that settle which
// project an instance is (a copy of an open project, a project that looks different from the one its takes were
// recorded in). Message thread only.

namespace kestrove::rewrite
{
namespace
{
namespace roles = shell::rolemodel;
using HubLink = HubLinkOrchestrator;

// These are compared with the processor's instance role cast to int, so the numbers must stay
// equal to the values of that role.
constexpr int kRoleHub = 0;
constexpr int kRoleContribute = 1;
constexpr int kRolePlayback = 2;
constexpr int kMidiType = 1;
// The activity line samples the chunk count about once a second.
constexpr juce::uint32 kActivitySampleMs = 1000;
// Stands in for the time since the last growth until a store has grown for the first time.
constexpr int kNeverActiveMs = 2000;

constexpr const char* kUnnamedHub = "Session in this project";
constexpr const char* kPickerHeader = "Which session do you want to receive from?";
constexpr const char* kContributeLine = "This track is being captured and sent to the Hub. Nothing else to do here - "
                                        "leave Tavorine on this track and keep working.";
constexpr const char* kMidiHintBitwig =
    "Captures MIDI on an instrument track. To play a peer's MIDI: put a Note Receiver on the target instrument "
    "track pointed at the Tavorine track (a track output is Audio or Notes, not both). CLAP recommended.";
constexpr const char* kMidiHintReaper =
    "Instrument track captures MIDI. To play a peer's MIDI: add a track MIDI send to the target instrument track "
    "(or route via the FX-chain MIDI bus). Routing is flexible here.";
constexpr const char* kMidiHintGeneric = "To play a peer's MIDI, route this plugin's MIDI output to your target "
                                         "instrument's track input (see your DAW's MIDI-routing docs).";

constexpr const char* kCopyTitle = "Copy of an open project";
constexpr const char* kCopyBodyFree =
    "This copy started its own cache and session code so it cannot overwrite the original. Take the saved project "
    "back, or dismiss to keep this as a separate copy.";
constexpr const char* kCopyBodyHeld =
    "This copy started its own cache and session code so it cannot overwrite the original. Close the original to be "
    "offered the saved project back, or dismiss to keep this as a separate copy.";
constexpr const char* kCopyAction = "Use saved project";
constexpr const char* kKeptTitle = "Kept as a separate copy";
constexpr const char* kKeptBody =
    "This instance now saves under its own project identity. The original project's audio was not copied into it.";

constexpr const char* kDifferentTitle = "This looks like a different project";
constexpr const char* kAsReference = "Open here as reference";
constexpr const char* kRecordHere = "Continue recording in this project";

constexpr const char* kRetryHubSearch = "Retry Hub search";

juce::String midiCaptureHint()
{
    const juce::PluginHostType host;
    if (host.isBitwigStudio())
        return kMidiHintBitwig;
    if (host.isReaper())
        return kMidiHintReaper;
    return kMidiHintGeneric;
}

struct ReceiveSource
{
    // A negative slot means that no source is chosen yet; the playback refresh then looks for one
    // itself.
    int slot = -1, streamId = 0, streamType = 0;
};

// Reads the three fields under one lock so that they describe the same selection, and returns a
// copy so the caller can go on using the link without holding the mutex.
ReceiveSource readSource (HubLink& link)
{
    const std::lock_guard<std::mutex> lock (link.stateMutex);
    return { link.linkFields.recvPeerSlot, link.linkFields.recvStreamId, link.linkFields.recvStreamType };
}

std::vector<roles::HubStream> toHubStreams (const std::vector<HubLink::HubStreamRow>& rows)
{
    std::vector<roles::HubStream> streams;
    streams.reserve (rows.size());
    for (const auto& r : rows)
        streams.push_back ({ (int) r.slot, (int) r.streamId, (int) r.streamType, (std::int64_t) r.coveredTicks,
                             r.hasContent, r.name, r.ownerName });
    return streams;
}
} // namespace

void PluginEditor::wireTrackRoleActions()
{
    auto& body = trackRoleBody;
    body.isMidiInstance = processor.isMidiVariant();
    body.onStreamPicked = [this] (int slot, int streamId, int kind) { chooseReceiveSource (slot, streamId, kind); };
    body.onStreamNameCommitted = [this] (juce::String name) { commitStreamName (name); };
    body.onCaptureKindChanged = [this] (int index) { resetCaptureKind (index); };
    body.onContributeChanged = [this] (bool on)
    {
        setContributeEnabled (on);
        refreshRoleSurfaces();
    };
    body.onHubPicked = [this] (juce::String id) { chooseLinkedHub (id); };
    body.hubButton.onClick = [this] { makeThisTheHub(); };
    // The body's second button shows only with the action the role texts name: the Hub search.
    body.openSettingsButton.onClick = [this] { retryHubSearch(); };
    body.contributeToggle.setOn (processor.isSendContributeEnabled());
}

void PluginEditor::chooseReceiveSource (int slot, int streamId, int streamType)
{
    // Out-of-range values are clamped, not refused: slot 7 becomes 5. Slot -1 passes through and
    // means no source, which the next playback refresh may replace with the first stream that has
    // content.
    processor.getHubLink().setReceiveSource (juce::jlimit (-1, 5, slot), juce::jlimit (0, 65535, streamId),
                                             juce::jlimit (0, 2, streamType));
    refreshRoleSurfaces();
}

void PluginEditor::chooseLinkedHub (const juce::String& hubId)
{
    processor.getHubLink().setLinkedHubId (hubId);
    refreshRoleSurfaces();
}

void PluginEditor::resetCaptureKind (int)
{
    // The capture kind follows the loaded edition of the plug-in, whatever was picked.
    processor.setSendStreamType (processor.isMidiVariant() ? kMidiType : 0);
    refreshRoleSurfaces();
}

void PluginEditor::commitStreamName (const juce::String& name)
{
    auto& link = processor.getHubLink();
    {
        // The comparison and the write share one lock, and an unchanged name returns without
        // waking the link. The scope ends before the wake and the refresh because stateMutex is
        // not recursive and the readers in this code lock it again.
        const std::lock_guard<std::mutex> lock (link.stateMutex);
        if (link.linkFields.sendStreamName == name.trim())
            return;
        link.linkFields.sendStreamName = name.trim();
    }
    // The next pass labels the stream on the Hub.
    link.wakeTrackLink();
    refreshRoleSurfaces();
}

// One step of the repeating role pass. The order matters: role-dependent controls come first, then
// the notices, which a Hub needs too, and after that the parts for the individual roles. The Hub
// role stops after the notices, the contribute role after its status line, and playback goes on to
// the picker and the stream rows.
void PluginEditor::refreshTrackRoleBody (int role)
{
    auto& body = trackRoleBody;
    auto& view = trackRoleView;
    auto& link = processor.getHubLink();

    // roleSeen starts at -1, so the first pass runs this block as well. It is tracked apart from
    // body.role, because the body may already show the right role while the name and the capture
    // kind have not been filled in.
    if (role != view.roleSeen)
    {
        view.roleSeen = role;
        if (body.role != role)
        {
            body.role = role;
            body.refreshRoleControls();
            body.resized();
            body.repaint();
        }
        juce::String name;
        {
            const std::lock_guard<std::mutex> lock (link.stateMutex);
            name = link.linkFields.sendStreamName;
        }
        // Text the user is typing is left alone. Passing false keeps the editor from sending a
        // change message for text that came from the link.
        if (! body.streamNameEditor.hasKeyboardFocus (true) && body.streamNameEditor.getText() != name)
            body.streamNameEditor.setText (name, false);
        body.kindChooser.setSelected (processor.isMidiVariant() ? 1 : 0);
    }
    // Checked on every pass and not just on a role change, since the processor's flag can change
    // without this toggle being clicked.
    if (body.contributeToggle.isOn() != processor.isSendContributeEnabled())
        body.contributeToggle.setOn (processor.isSendContributeEnabled());

    const bool locked = ! processor.canLeaveHubRole();
    if (body.hubLocked != locked)
    {
        body.hubLocked = locked;
        body.repaint();
    }

    refreshCopyOfOpenProjectNotice();
    askIfDifferentProject();
    if (role == kRoleHub)
        return;

    refreshHubChoices();
    refreshReceiveSourceAndTexts (role);
    if (role == kRoleContribute)
    {
        const auto chunks = processor.getOwnStore().getEntryCount();
        juce::String line (kContributeLine);
        // An empty store adds nothing to the line. One entry gives "1 chunk encoded", twelve give
        // "12 chunks encoded".
        if (chunks > 0)
            line << juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 ")) << (juce::int64) chunks
                 << (chunks == 1 ? " chunk encoded" : " chunks encoded");
        if (readHostSnapshot (processor.getCaptureStatus()).isPlaying)
            line << juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 ")) << "transport rolling";
        if (line != view.statusLine)
        {
            view.statusLine = line;
            body.contributeNote = line;
            body.repaint();
        }
        return;
    }
    maybeOfferHubPicker();
    refreshStreamRows();
}

// Rebuilds the Hub picker when the registry's list, a label or the selection differs from the last
// pass. All of these go into one signature string: Hubs a and b with b chosen give "a|Name
// A|.;b|Name B|*;". An empty registry gives an empty signature, equal to the initial one, so a
// window that never saw a Hub changes nothing.
void PluginEditor::refreshHubChoices()
{
    auto& body = trackRoleBody;
    auto& link = processor.getHubLink();
    juce::String chosen;
    {
        const std::lock_guard<std::mutex> lock (link.stateMutex);
        chosen = link.linkFields.hubProjectId;
    }
    std::vector<shell::TrackRoleBody::HubChoice> choices;
    juce::String signature;
    // Stays -1 when no Hub is chosen or the chosen one is not registered; the picker is then given
    // no new selection.
    int selected = -1;
    for (const auto& hub : link.listRegistryHubs())
    {
        const bool isSelected = chosen.isNotEmpty() && chosen == hub.projectId;
        const auto label = hub.displayName.isNotEmpty() ? hub.displayName : hub.projectId;
        if (isSelected)
            selected = (int) choices.size();
        choices.push_back ({ hub.projectId, label, isSelected ? 1 : 0 });
        signature << hub.projectId << "|" << label << "|" << (isSelected ? "*" : ".") << ";";
    }
    if (signature == trackRoleView.hubChoicesSignature)
        return;
    trackRoleView.hubChoicesSignature = signature;
    // Has to be taken before body.hubChoices is overwritten. A new number of Hubs needs the
    // controls laid out again, while a renamed or newly selected one needs just the picker
    // repainted.
    const bool countChanged = choices.size() != body.hubChoices.size();
    body.hubChoices = choices;
    juce::StringArray labels;
    for (const auto& c : choices)
        labels.add (c.label);
    body.hubPicker.setSegments (labels);
    if (selected >= 0)
        body.hubPicker.setSelected (juce::jmin (selected, labels.size() - 1));
    body.hubPicker.repaint();
    if (countChanged)
    {
        body.refreshRoleControls();
        body.resized();
        body.repaint();
    }
}

// Settles which stream a playback track receives, gathers the facts about the link, and turns them
// into the texts of the body. For the contribute role the stream part is skipped, so the stream
// and owner names stay empty.
void PluginEditor::refreshReceiveSourceAndTexts (int role)
{
    auto& body = trackRoleBody;
    auto& link = processor.getHubLink();
    auto source = readSource (link);
    juce::String streamName, ownerName;
    if (role == kRolePlayback)
    {
        const auto rows = link.getAvailableHubStreams();
        // With no source chosen, the first listed stream that has content is adopted, so playback
        // can begin without a pick. The source is read again afterwards so that the texts below
        // use what the link now holds.
        if (source.slot < 0)
            for (const auto& row : rows)
                if (row.hasContent)
                {
                    link.setReceiveSource ((int) row.slot, row.streamId, row.streamType);
                    source = readSource (link);
                    break;
                }
        // Slot, stream id and type must all agree, because one peer slot can offer several
        // streams. If the source is not in the list, both names stay empty.
        for (const auto& row : rows)
            if ((int) row.slot == source.slot && row.streamId == source.streamId && row.streamType == source.streamType)
            {
                streamName = row.name;
                ownerName = row.ownerName;
            }
    }

    roles::RoleFacts facts;
    facts.role = role;
    // The visitor copies the name out while it has the endpoint; hubName keeps its default when
    // the callback is not run.
    link.visitLinkedHub ([&facts] (engine::SharedSessionRegistry::HubEndpoint& hub, unsigned long long)
                         { facts.hubName = hub.displayName(); });
    facts.linkState = link.linkStatus.load();
    facts.receivedChunks = (std::int64_t) link.receiveStore.getEntryCount();
    facts.sendStreamId = processor.getSendStreamId();
    facts.hubCount = link.countRegistryHubs();
    {
        const std::lock_guard<std::mutex> lock (link.stateMutex);
        facts.awaitingChosenHub = link.linkFields.awaitingChosenHub;
    }
    facts.streamName = streamName;
    facts.ownerName = ownerName;
    facts.sourceStreamType = source.streamType;
    auto texts = roles::buildRoleTexts (facts);
    // A track that found no Hub may look again: a Hub added since, or one that registered late.
    if (facts.linkState == HubLink::statusNoHub)
        texts.actionLabel = kRetryHubSearch;

    auto& shown = trackRoleView.texts;
    // Changes that show or hide controls, or relabel the button, need a new layout; a change of
    // wording or tone needs a repaint alone. textsShown forces the layout the first time, when the
    // new texts could happen to equal the default ones.
    const bool relayout = ! trackRoleView.textsShown || texts.offerMakeHub != shown.offerMakeHub ||
                          texts.showStreamRows != shown.showStreamRows || texts.actionLabel != shown.actionLabel;
    const bool repaintOnly = texts.title != shown.title || texts.body != shown.body || texts.tone != shown.tone ||
                             texts.headline != shown.headline;
    if (relayout || repaintOnly)
    {
        shown = texts;
        trackRoleView.textsShown = true;
        body.roleHeadline = texts.title;
        body.roleExplainer = texts.body;
        body.headlineState = texts.tone;
        body.compactTitle = texts.headline;
        body.canBecomeHub = texts.offerMakeHub;
        body.showHubStreams = texts.showStreamRows;
        body.settingsPrompt = texts.actionLabel;
        if (texts.actionLabel.isNotEmpty())
            body.openSettingsButton.setText (texts.actionLabel);
        if (relayout)
        {
            body.refreshRoleControls();
            body.resized();
        }
        body.repaint();
    }

    // The routing hint concerns playing a peer's MIDI, so it appears for a playback track with a
    // MIDI source and is empty otherwise.
    const auto hint = role == kRolePlayback && source.streamType == kMidiType ? midiCaptureHint() : juce::String();
    if (hint != trackRoleView.captureHint)
    {
        // The layout is redone when the hint appears or disappears; swapping one text for another
        // just repaints.
        const bool emptinessChanged = hint.isEmpty() != trackRoleView.captureHint.isEmpty();
        trackRoleView.captureHint = hint;
        body.midiRoutingText = hint;
        if (emptinessChanged)
            body.resized();
        body.repaint();
    }
}

// Does one link pass on the calling thread, then wakes the link's own thread.
// stopAwaitingChosenHub must come before that pass, or the pass would still hold out for the Hub
// the project named. If the status has changed since the button was shown, the click just
// refreshes.
void PluginEditor::retryHubSearch()
{
    auto& link = processor.getHubLink();
    if (link.linkStatus.load() == HubLink::statusNoHub)
    {
        // Asked by the user: a track still waiting for the Hub its project named may take the only Hub there is.
        link.stopAwaitingChosenHub();
        // One pass now, so the body shows what it found on this refresh; the thread follows on its own.
        link.serviceTrackLink();
        link.wakeTrackLink();
    }
    refreshRoleSurfaces();
}

// Rebuilds the rows when their signature changes, so the row components survive the passes in
// between. The key of the last build is kept on the body itself, not in trackRoleView.
void PluginEditor::refreshStreamRows()
{
    auto& link = processor.getHubLink();
    const auto source = readSource (link);
    const auto rows = roles::buildStreamRows (toHubStreams (link.getAvailableHubStreams()), source.slot,
                                              source.streamId, source.streamType);
    const auto signature = roles::rowsSignature (rows);
    if (signature == trackRoleBody.editorRowsKey)
        return;
    trackRoleBody.editorRowsKey = signature;
    trackRoleBody.rebuildRows (rows);
    trackRoleBody.resized();
    trackRoleBody.repaint();
}

// Offers a menu when a playback track has no Hub and at least two are registered. The ids of the
// offered Hubs form a signature, so the same set is offered once. The signature is cleared when
// the status is no longer "no Hub" or fewer than two remain, and the same set can then be offered
// again.
void PluginEditor::maybeOfferHubPicker()
{
    auto& view = trackRoleView;
    if ((int) processor.getInstanceRole() != kRolePlayback)
        return;
    auto& link = processor.getHubLink();
    if (link.linkStatus.load() != HubLink::statusNoHub)
    {
        view.lastHubPickerSignature.clear();
        return;
    }
    const auto hubs = link.listRegistryHubs();
    if (hubs.size() < 2)
    {
        view.lastHubPickerSignature.clear();
        return;
    }
    juce::String signature;
    juce::StringArray ids;
    for (const auto& hub : hubs)
    {
        signature << hub.projectId << "|";
        ids.add (hub.projectId);
    }
    if (signature == view.lastHubPickerSignature)
        return;
    // Stored before the menu opens, because showMenuAsync returns at once and the next pass would
    // otherwise open a second menu over the first.
    view.lastHubPickerSignature = signature;

    juce::PopupMenu menu;
    menu.addSectionHeader (kPickerHeader);
    // Item ids start at 1 because a popup menu reports 0 when it is dismissed.
    int id = 1;
    for (const auto& hub : hubs)
        menu.addItem (id++, hub.displayName.isNotEmpty() ? hub.displayName : juce::String (kUnnamedHub), true, false);
    // A strip one pixel high at the top of the body serves as the target, so the menu is placed by
    // that edge and not below the whole body.
    const auto area = trackRoleBody.getScreenBounds().withHeight (1);
    // The window can close while the menu is open, so the callback checks this pointer first. It
    // also carries its own copy of the ids, which keeps the result tied to the list that was shown
    // even if the registry changes meanwhile.
    juce::Component::SafePointer<PluginEditor> safe (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&trackRoleBody).withTargetScreenArea (area),
                        [safe, ids] (int result)
                        {
                            if (safe != nullptr)
                                safe->onHubPickerResult (result, ids);
                        });
    engine::logToDiagnostics ("ROLE: Hub picker of " + juce::String (ids.size()) + " Hubs shown");
}

void PluginEditor::onHubPickerResult (int result, const juce::StringArray& projectIds)
{
    // Results count from 1: with Hubs a, b and c, result 2 picks index 1, which is b. A dismissed
    // menu gives 0 and changes nothing.
    if (result <= 0 || result > projectIds.size())
        return;
    const auto& id = projectIds[result - 1];
    if (id.isNotEmpty())
        processor.getHubLink().setLinkedHubId (id);
    refreshRoleSurfaces();
}

void PluginEditor::restoreSavedProjectState()
{
    const int outcome = processor.reclaimSavedIdentity();
    // Cleared whatever the outcome. If the reclaim is still pending, the next pass puts the offer
    // up again, and a dismissal of the old notice that arrives after this is not taken as a wish
    // to keep the copy.
    trackRoleView.copyNoticeUp = false;
    if (outcome == reclaim_outcome::restored)
        pushToast (shell::ToastStack::Success, "Saved project restored",
                   "This instance now uses the saved project's cache, session code and lanes.");
    else if (outcome == reclaim_outcome::stillHeld)
        pushToast (shell::ToastStack::Info, "The original is still open",
                   "Close the original instance of this project, then try again - two instances cannot share one "
                   "cache.");
    else if (outcome == reclaim_outcome::peerConnected)
        pushToast (shell::ToastStack::Info, "A collaborator is connected",
                   "Restoring the saved project changes the session code. End the session first, then try again.");
    // Raises the toasts above the other components without taking the keyboard focus.
    toasts.toFront (false);
}

void PluginEditor::keepAsSeparateCopy()
{
    processor.keepAsSeparateCopy();
    pushToast (shell::ToastStack::Info, kKeptTitle, kKeptBody);
}

// Keeps one notice in step with the pending reclaim. A notice whose availability still matches
// stays as it is; when the original closes or opens again, the notice is replaced, because both
// its text and its button depend on that.
void PluginEditor::refreshCopyOfOpenProjectNotice()
{
    auto& view = trackRoleView;
    const auto reclaim = processor.pendingIdentityReclaim();
    if (! reclaim.pending)
    {
        // Settled elsewhere (taken back on its own once the original closed): the offer is gone.
        if (view.copyNoticeUp)
            toasts.dismiss (view.copyNoticeId);
        view.copyNoticeUp = false;
        return;
    }
    if (view.copyNoticeUp && view.copyNoticeAvailable == reclaim.free)
        return;
    if (view.copyNoticeUp)
        toasts.dismiss (view.copyNoticeId);
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Warning;
    spec.title = kCopyTitle;
    spec.body = reclaim.free ? kCopyBodyFree : kCopyBodyHeld;
    spec.sticky = true;
    juce::Component::SafePointer<PluginEditor> safe (this);
    // The button is offered only while the saved identity is free. Without it, the user can
    // dismiss the notice or wait for the version that has the button.
    if (reclaim.free)
    {
        spec.actionLabel = kCopyAction;
        spec.onAction = [safe]
        {
            if (safe != nullptr)
                safe->restoreSavedProjectState();
        };
    }
    // A notice replaced because its offer changed is no answer.
    spec.keepOnEvict = true;
    spec.onDismiss = [safe]
    {
        // Dismissing counts as the answer "keep the copy" only while the notice is marked as up.
        // The flag is cleared before the call, so a repeated dismissal cannot answer twice.
        if (safe != nullptr && safe->trackRoleView.copyNoticeUp)
        {
            safe->trackRoleView.copyNoticeUp = false;
            safe->keepAsSeparateCopy();
        }
    };
    view.copyNoticeUp = true;
    view.copyNoticeAvailable = reclaim.free;
    view.copyNoticeId = toasts.push (spec);
}

void PluginEditor::askIfDifferentProject()
{
    auto& view = trackRoleView;
    // A modal question needs a screen to stand on (a host without one would crash laying it out).
    if (view.differentProjectPromptOpen || juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return;
    const auto check = processor.checkDawProjectFingerprint();
    if (! check.differs)
        return;
    // Set before the window opens, since the role pass keeps running behind the question and would
    // otherwise stack a second one on it.
    view.differentProjectPromptOpen = true;
    // Not owned here: the last argument of enterModalState makes the window delete itself when it
    // is dismissed.
    auto* window =
        new juce::AlertWindow (kDifferentTitle,
                               "Your takes were recorded in " + check.saved + ". This project is " + check.current +
                                   ".\n\nKeep the earlier takes as a reference lane, or record over "
                                   "them here?",
                               juce::MessageBoxIconType::QuestionIcon, this);
    // The return key is tied to keeping the takes as a reference, so recording over them needs its
    // own button.
    window->addButton (kAsReference, 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton (kRecordHere, 2);
    juce::Component::SafePointer<PluginEditor> safe (this);
    window->enterModalState (true,
                             juce::ModalCallbackFunction::create (
                                 [safe] (int result)
                                 {
                                     if (safe != nullptr)
                                         safe->onDifferentProjectAnswer (result);
                                 }),
                             true);
}

// Result 2 is the one answer that continues recording over the takes; other results, including a
// window closed without a button, go the reference way.
void PluginEditor::onDifferentProjectAnswer (int result)
{
    trackRoleView.differentProjectPromptOpen = false;
    if (result == 2)
        processor.keepRecordingInThisProject();
    else
    {
        // Asked once per window: a refused import (the lane limit) leaves the takes and the question as they were.
        trackRoleView.differentProjectDeferred = true;
        keepEarlierTakesAsReference();
    }
    refreshLaneFacts (nullptr);
}

// Feeds the activity line. The pulse advances on each call while the body is visible in a
// contribute or playback role, but the store is counted about once a second, so that the rate
// covers a steady span.
void PluginEditor::sampleTrackLinkActivity (juce::uint32 t)
{
    auto& body = trackRoleBody;
    const int role = (int) processor.getInstanceRole();
    if (! body.isVisible() || (role != kRoleContribute && role != kRolePlayback))
        return;
    // One step of the activity dot's pulse per pass.
    body.advancePulse();
    auto& view = trackRoleView;
    // A negative lastCount lets the first sample through at once. The unsigned subtraction stays
    // right when the millisecond counter wraps: a last sample 256 ms before the wrap and a t of
    // 200 give 456.
    if (view.lastCount >= 0 && t - view.lastSampleMs < kActivitySampleMs)
        return;
    auto& link = processor.getHubLink();
    const std::int64_t count = role == kRoleContribute ? (std::int64_t) processor.getOwnStore().getEntryCount()
                                                       : (std::int64_t) link.receiveStore.getEntryCount();
    // The growth since the last sample, never below zero. From 40 to 46 entries the rate is 6;
    // from 46 down to 10, as when a store is emptied, it is 0. The first sample has nothing to
    // compare with and also gives 0.
    const int rate = view.lastCount >= 0 ? (int) juce::jmax<std::int64_t> (0, count - view.lastCount) : 0;
    if (view.lastCount >= 0 && count > view.lastCount)
    {
        view.lastGrowthMs = t;
        view.everGrew = true;
    }
    view.lastCount = count;
    view.lastSampleMs = t;
    // If the store last grew at 5000 and t is 8000, this is 3000.
    const int since = view.everGrew ? (int) (t - view.lastGrowthMs) : kNeverActiveMs;
    juce::String source;
    // Only a receiving track names the Hub as its source; for a contributing one the name stays
    // empty.
    if (role == kRolePlayback)
        link.visitLinkedHub ([&source] (engine::SharedSessionRegistry::HubEndpoint& hub, unsigned long long)
                             { source = hub.displayName(); });
    body.setLinkActivity (roles::buildLinkActivity (role == kRoleContribute, rate, since, source));
}
} // namespace kestrove::rewrite
