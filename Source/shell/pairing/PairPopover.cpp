/*
 * Drives the pairing popover's state: which card is shown, which controls belong to it, which
 * timers run and what the header says. A click either changes state or mode here or leaves through
 * a callback, and the setters bring the outside answer back. Changes of state go through setState,
 * which resets the link fields and notice, refreshes the controls, sets the timers and then lays
 * out and repaints. Three small timers write flags or a phase into the popover for painting to
 * read. Showing and hiding the popover starts and stops the same timers.
 */
#include "shell/pairing/PairPopover.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
const juce::Colour kPlaceholderColour { 0xff5b5b6a };
// The bytes \xc2\xb7 are a middle dot in UTF-8, so this text has to pass through fromUTF8 before
// it joins a juce::String.
const char* const kAnotherSessionSuffix = " \xc2\xb7 Another Tavorine session is active in this project.";

void configure (widgets::KSButton& b, const juce::String& label, widgets::KSButton::Variant variant,
                widgets::KSButton::Size size)
{
    b.setText (label);
    b.setVariant (variant);
    b.setSize (size);
}

// Multi-line fields also wrap their words, since both arguments of setMultiLine follow the one
// flag. The text, selection and caret colours come later from applyTokens; only the placeholder's
// colour is fixed here.
void configureField (juce::TextEditor& field, bool multiLine, const juce::Font& font, const juce::String& placeholder)
{
    field.setMultiLine (multiLine, multiLine);
    field.setFont (font);
    field.setBorder ({});
    field.setTextToShowWhenEmpty (placeholder, kPlaceholderColour);
}
} // namespace

// Advances the breathing phase while hosting or connecting. Each tick adds 0.02 every 33 ms, so a
// full cycle takes 50 ticks, about 1.65 s.
class PairPopover::Pulse : public juce::Timer
{
public:
    explicit Pulse (PairPopover& p) : owner (p) {}
    void timerCallback() override
    {
        // reduceMotion is a public field that can be written without setReduceMotion, so the tick
        // checks it too and ends the timer itself.
        if (owner.reduceMotion)
        {
            stopTimer();
            return;
        }
        // fmod keeps the phase from 0 up to but not including 1, so it wraps round instead of
        // growing.
        owner.pulsePhase = std::fmod (owner.pulsePhase + kPulseStep, 1.0f);
        owner.repaint();
    }

private:
    PairPopover& owner;
};

// Raises the slow-connection hint once, 30 s after connecting began. A juce::Timer repeats until
// stopped, so the callback stops it first; the state is checked again so that a tick can't put the
// hint on another card.
class PairPopover::ConnectHint : public juce::Timer
{
public:
    explicit ConnectHint (PairPopover& p) : owner (p) {}
    void timerCallback() override
    {
        stopTimer();
        if (owner.state == connecting && ! owner.slowConnectHint)
        {
            owner.slowConnectHint = true;
            owner.repaint();
        }
    }

private:
    PairPopover& owner;
};

// Raises the "no LAN peers" hint once, 4 s after the start card began to wait with an empty peer
// list. Peers found in the meantime make the tick do nothing but stop the timer.
class PairPopover::LanHintTimer : public juce::Timer
{
public:
    explicit LanHintTimer (PairPopover& p) : owner (p) {}
    void timerCallback() override
    {
        stopTimer();
        if (owner.state == start && owner.lanPeers.empty())
        {
            owner.noLanPeersHint = true;
            if (owner.isVisible())
                owner.repaint();
        }
    }

private:
    PairPopover& owner;
};

PairPopover::PairPopover()
{
    using V = widgets::KSButton::Variant;
    using S = widgets::KSButton::Size;
    closeButton.setIcon (widgets::IconId::close);
    closeButton.onClick = [this] { widgets::invokeIfSet (onClose); };
    addAndMakeVisible (closeButton);

    configure (revealButton, "Reveal", V::ghost, S::small);
    configure (hostButton, "Host a session", V::primary, S::large);
    configure (joinButton, "Join a session", V::secondary, S::large);
    configure (backButton, "Back", V::ghost, S::small);
    configure (copyCodeButton, "Copy code", V::primary, S::medium);
    copyCodeButton.setIcon (widgets::IconId::copy);
    configure (copyButton, "Copy", V::secondary, S::small);
    copyButton.setIcon (widgets::IconId::copy);
    configure (newCodeButton, "New code", V::ghost, S::small);
    configure (hostNewCodeButton, "New code", V::ghost, S::small);
    configure (cancelButton, "Cancel", V::ghost, S::small);
    configure (endSessionButton, "End session", V::danger, S::small);
    configure (addPeerButton, "Add another peer", V::secondary, S::small);
    configure (joinConnectButton, "Connect", V::secondary, S::small);
    configure (codeConnectButton, "Connect", V::primary, S::small);
    configure (createLinkButton, "Create link", V::secondary, S::small);
    configure (copyLinkButton, "Copy", V::primary, S::small);
    copyLinkButton.setIcon (widgets::IconId::copy);
    configure (pasteUseButton, "Paste & use", V::primary, S::small);
    configure (cancelReInviteButton, "Cancel re-invite", V::ghost, S::small);
    configure (browseLanButton, "Browse LAN", V::ghost, S::small);
    configure (friendsButton, "Friends and invites", V::ghost, S::small);
    configure (recentSessionsButton, "Recent sessions", V::ghost, S::small);
    configure (directConnectToggle, juce::String::fromUTF8 ("\xe2\x96\xbe Direct connect"), V::ghost, S::small);
    configure (cancelJoinButton, "Cancel", V::ghost, S::small);
    // Both copy buttons start disabled because sessionCode starts empty; setSessionCode enables
    // them once there is a code.
    copyCodeButton.setEnabled (false);
    copyButton.setEnabled (false);
    pauseSyncToggle.setLabel ("Pause sync");
    pauseSyncToggle.setSubLabel ("Receive-only until resumed");

    configureField (joinCodeField, false, widgets::fontWithStyle ({}, 13.0f), "e.g. quiet-azure-otter");
    configureField (codeField, false, widgets::fontWithStyle ("Bold", 14.0f), "paste a peer's code");
    configureField (ourLinkField, true, widgets::fontWithStyle ({}, 10.0f),
                    "\"Create link\" (host), or paste theirs then Use");
    // This field only displays our own link: the user can select its text but not edit it, while
    // setText from code still works.
    ourLinkField.setReadOnly (true);
    ourLinkField.setCaretVisible (false);
    configureField (theirLinkField, true, widgets::fontWithStyle ({}, 10.0f),
                    juce::String::fromUTF8 ("Paste the connection link your collaborator sent\xe2\x80\xa6"));
    theirLinkField.setReturnKeyStartsNewLine (true);

    addAndMakeVisible (revealButton);
    // These children are added hidden. refreshControls at the end of the constructor then shows
    // those that the start state needs.
    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &hostButton,           &joinButton,        &backButton,       &copyCodeButton,       &copyButton,
             &newCodeButton,        &hostNewCodeButton, &cancelButton,     &endSessionButton,     &addPeerButton,
             &joinConnectButton,    &codeConnectButton, &createLinkButton, &copyLinkButton,       &pasteUseButton,
             &cancelReInviteButton, &browseLanButton,   &friendsButton,    &recentSessionsButton, &directConnectToggle,
             &pauseSyncToggle,      &joinCodeField,     &codeField,        &ourLinkField,         &theirLinkField,
             &cancelJoinButton })
        addChildComponent (c);
    // The row buttons are a fixed pool of five. Button i belongs to the i-th offline row, not to
    // the i-th peer: with rows A online, B offline, C offline, button 0 acts on B and button 1 on
    // C. The row is looked up at the click, so a changed list is respected and an index past the
    // last offline row does nothing.
    for (int i = 0; i < kRowButtons; ++i)
    {
        peerReconnectButtons[(size_t) i].setSize (S::small);
        peerReconnectButtons[(size_t) i].setText ("Reconnect");
        peerReconnectButtons[(size_t) i].onClick = [this, i]
        {
            if (const auto* row = offlineRow (i))
                widgets::invokeIfSet (onReconnectPeer, row->slot);
        };
        configure (peerRemoveButtons[(size_t) i], "Remove", V::danger, S::small);
        peerRemoveButtons[(size_t) i].onClick = [this, i]
        {
            // Slot 0 is never offered for removal, whereas the reconnect handler above passes on
            // whatever slot the row has.
            if (const auto* row = offlineRow (i); row != nullptr && row->slot != 0)
                widgets::invokeIfSet (onRemovePeer, row->slot);
        };
        configure (lanConnectButtons[(size_t) i], "Connect", V::primary, S::small);
        lanConnectButtons[(size_t) i].onClick = [this, i] { connectLanRow (i); };
        addChildComponent (peerReconnectButtons[(size_t) i]);
        addChildComponent (peerRemoveButtons[(size_t) i]);
        addChildComponent (lanConnectButtons[(size_t) i]);
    }

    revealButton.onClick = [this] { toggleReveal(); };
    hostButton.onClick = [this] { chooseMode (hostMode); };
    joinButton.onClick = [this] { chooseMode (joinMode); };
    backButton.onClick = [this] { goBack(); };
    copyCodeButton.onClick = [this] { copyCode(); };
    copyButton.onClick = [this]
    {
        // An empty code leaves the clipboard's present contents alone.
        if (sessionCode.isNotEmpty())
            juce::SystemClipboard::copyTextToClipboard (sessionCode);
    };
    newCodeButton.onClick = [this] { showInviteLifetimeMenu (newCodeButton); };
    hostNewCodeButton.onClick = [this] { showInviteLifetimeMenu (hostNewCodeButton); };
    cancelButton.onClick = [this] { widgets::invokeIfSet (onCancel); };
    cancelJoinButton.onClick = [this] { widgets::invokeIfSet (onCancelJoin); };
    endSessionButton.onClick = [this] { widgets::invokeIfSet (onEndSession); };
    addPeerButton.onClick = [this] { addAnotherPeer(); };
    joinConnectButton.onClick = [this] { submitCode (joinCodeField); };
    codeConnectButton.onClick = [this] { submitCode (codeField); };
    createLinkButton.onClick = [this] { widgets::invokeIfSet (onCreateLink); };
    copyLinkButton.onClick = [this] { copyOurLink(); };
    pasteUseButton.onClick = [this] { pasteAndUse(); };
    cancelReInviteButton.onClick = [this] { cancelReInvite(); };
    browseLanButton.onClick = [this]
    {
        if (state != lanBrowse)
            setState (lanBrowse);
    };
    friendsButton.onClick = [this]
    {
        if (isVisible() && friendsButton.isVisible())
            widgets::invokeIfSet (onOpenFriends);
    };
    recentSessionsButton.onClick = [this]
    {
        // offerRecentSessions may have changed since the button was last refreshed, so the click
        // asks again.
        if (offerRecentSessions)
            widgets::invokeIfSet (onOpenRecentSessions);
    };
    directConnectToggle.onClick = [this]
    {
        // Opening or closing the section changes which controls exist on the card, so visibility
        // is refreshed first, then the layout, then the picture.
        directConnectOpen = ! directConnectOpen;
        refreshControls();
        resized();
        repaint();
    };
    pauseSyncToggle.onChange = [this] (bool on) { widgets::invokeIfSet (onPauseSyncChanged, on); };

    // setState, setReduceMotion and visibilityChanged use the timers without a null check, so
    // nothing that reaches those methods may run in the constructor before this point.
    pulse = std::make_unique<Pulse> (*this);
    connectHint = std::make_unique<ConnectHint> (*this);
    lanHint = std::make_unique<LanHintTimer> (*this);
    refreshControls();
}

// Each timer holds a reference to the popover, so all three are stopped before any member is
// destroyed.
PairPopover::~PairPopover()
{
    pulse->stopTimer();
    connectHint->stopTimer();
    lanHint->stopTimer();
}

juce::Timer& PairPopover::pulseTimer() noexcept
{
    return *pulse;
}

juce::Timer& PairPopover::connectHintTimer() noexcept
{
    return *connectHint;
}

juce::Timer& PairPopover::lanHintTimer() noexcept
{
    return *lanHint;
}

// An injected clock takes precedence over the system time, which lets tests fix the ages of the
// peer rows.
juce::int64 PairPopover::now() const
{
    return wallClock != nullptr ? wallClock() : juce::Time::currentTimeMillis();
}

// Enters a state and brings everything that depends on it into line. Setting the current state
// again is not a no-op: it clears the link fields and the notice and, in start, returns to the
// chooser. Unknown numbers are rejected before anything is touched.
void PairPopover::setState (int newState)
{
    switch (newState)
    {
        case start:
        case hosting:
        case joinByCode:
        case paired:
        case directConnect:
        case connecting:
        case lanBrowse:
        case codeRejected:
            break;
        default:
            return; // 7, 9 and 10 are not states; staying put keeps a valid card on screen
    }
    reInviteActive = false;
    // The false argument suppresses the editor's change notification, so clearing isn't taken for
    // typing.
    ourLinkField.setText ({}, false);
    theirLinkField.setText ({}, false);
    notice.clear();
    repaint();

    // The mode must be reset before refreshControls reads it. A caller that wants another mode in
    // start has to set it after this call, as goBack does.
    if (newState == start)
        mode = chooser;
    state = newState;
    // The rejected code goes back into the field so that the user can correct it instead of typing
    // it again.
    if (state == codeRejected)
        codeField.setText (pendingJoinCode, false);
    refreshControls();
    lanBrowseActive = isVisible() && (state == start || state == lanBrowse);

    // With reduced motion in a breathing state neither branch runs; a pulse still ticking then
    // ends itself in its own callback.
    if ((state == hosting || state == connecting) && ! reduceMotion)
        pulse->startTimer (kPulseMs);
    else if (state != hosting && state != connecting)
        pulse->stopTimer();

    // The 30 s count starts on each entry into connecting, and leaving that state drops the hint
    // along with the timer.
    if (state == connecting)
        connectHint->startTimer (kConnectHintMs);
    else
    {
        connectHint->stopTimer();
        if (slowConnectHint)
        {
            slowConnectHint = false;
            repaint();
        }
    }

    // The LAN hint belongs to the start card alone and is only awaited while no peer is known.
    // Entering start again restarts the 4 s wait.
    if (state == start && lanPeers.empty())
        startLanHint();
    else
        stopLanHint (true);

    resized();
    repaint();
}

void PairPopover::startLanHint()
{
    noLanPeersHint = false;
    lanHint->startTimer (kLanHintMs);
}

// Cancels the wait and withdraws a hint already raised. The caller passes false when the popover
// is being hidden and a repaint would be pointless.
void PairPopover::stopLanHint (bool repaintIfVisible)
{
    lanHint->stopTimer();
    if (noLanPeersHint)
    {
        noLanPeersHint = false;
        if (repaintIfVisible && isVisible())
            repaint();
    }
}

// Compares with the stored flag first, so writing reduceMotion directly and then calling this with
// the same value changes nothing. Switching it off again resumes the pulse only in the two
// breathing states.
void PairPopover::setReduceMotion (bool reduce)
{
    if (reduce == reduceMotion)
        return;
    reduceMotion = reduce;
    if (reduce)
        pulse->stopTimer();
    else if ((state == hosting || state == connecting) && ! pulse->isTimerRunning())
        pulse->startTimer (kPulseMs);
    repaint();
}

// Works out the controls' visibility from state, mode and the editor's flags, without remembering
// what was shown before. It moves nothing itself, so callers that change the set of controls
// follow it with resized and repaint.
void PairPopover::refreshControls()
{
    closeButton.setVisible (true);
    refreshPeerRowButtons();

    const bool inStart = state == start;
    const bool chooserShown = inStart && mode == chooser;
    const bool hostSub = inStart && mode == hostMode;
    const bool joinSub = inStart && mode == joinMode;

    hostButton.setVisible (chooserShown);
    joinButton.setVisible (chooserShown);
    browseLanButton.setVisible (chooserShown);
    backButton.setVisible (hostSub || joinSub || state == codeRejected);
    copyCodeButton.setVisible (state == hosting || hostSub);
    for (auto* c :
         std::initializer_list<juce::Component*> { &copyButton, &newCodeButton, &addPeerButton, &pauseSyncToggle })
        c->setVisible (state == paired);
    // Reveal is offered only in streamer mode and only on cards that carry the session code. Its
    // label is brought up to date only when it is shown.
    revealButton.setVisible (streamerMode && (state == hosting || hostSub || state == paired));
    if (revealButton.isVisible())
        refreshRevealButton();
    hostNewCodeButton.setVisible (state == hosting || (hostSub && brokerConfigured));
    cancelButton.setVisible (state == hosting || state == connecting);
    cancelJoinButton.setVisible (joinInFlight && inStart);
    // Besides the paired card, start and hosting offer the button while a session is live, so it
    // can be ended before anyone has joined.
    endSessionButton.setVisible (state == paired || ((inStart || state == hosting) && sessionLive));
    joinConnectButton.setVisible (joinSub && brokerConfigured);
    joinCodeField.setVisible (joinSub && brokerConfigured);
    codeConnectButton.setVisible (state == joinByCode || state == codeRejected);
    codeField.setVisible (state == joinByCode || state == codeRejected);
    directConnectToggle.setVisible (hostSub || joinSub);
    // The bytes ending in be are a triangle pointing down for the open section, those ending in b8
    // one pointing right for the closed one.
    directConnectToggle.setText (
        juce::String::fromUTF8 (directConnectOpen ? "\xe2\x96\xbe Direct connect" : "\xe2\x96\xb8 Direct connect"));
    // The link exchange appears in two places: as a state of its own, and as the open section
    // inside the host and join modes. Both share the same five controls.
    const bool exchange = state == directConnect || ((hostSub || joinSub) && directConnectOpen);
    for (auto* c : std::initializer_list<juce::Component*> { &createLinkButton, &copyLinkButton, &pasteUseButton,
                                                             &ourLinkField, &theirLinkField })
        c->setVisible (exchange);
    cancelReInviteButton.setVisible (state == directConnect && reInviteActive);
    recentSessionsButton.setVisible (chooserShown && onOpenRecentSessions != nullptr && offerRecentSessions);
    friendsButton.setVisible ((inStart || state == hosting) && onOpenFriends != nullptr);
    refreshLanConnectButtons();
    refreshPeerRowButtons();
}

// Clears what belongs to the link exchange. The two code fields keep their text.
void PairPopover::clearEntryFields()
{
    ourLinkField.setText ({}, false);
    theirLinkField.setText ({}, false);
    notice.clear();
    repaint();
}

// Switches between the chooser, host and join views of the start card. Choosing the present mode
// returns early, so links already entered survive.
void PairPopover::chooseMode (int newMode)
{
    if (mode == newMode)
        return;
    mode = newMode;
    clearEntryFields();
    // Without a broker the code field and its Connect button stay hidden in join mode, so the
    // direct section opens at once; with one it starts folded.
    directConnectOpen = ! brokerConfigured;
    if (state == start)
    {
        refreshControls();
        resized();
        repaint();
    }
}

// From a rejected code the way back leads to the join view, not to the chooser; from the host or
// join view it leads to the chooser.
void PairPopover::goBack()
{
    if (state == codeRejected)
    {
        // setState puts the mode back to chooser and refreshes for it, so joinMode is set
        // afterwards and the controls and layout are worked out a second time.
        setState (start);
        mode = joinMode;
        clearEntryFields();
        directConnectOpen = ! brokerConfigured;
        refreshControls();
        resized();
        repaint();
        return;
    }
    if (mode == chooser)
        return;
    mode = chooser;
    clearEntryFields();
    if (state == start)
    {
        refreshControls();
        resized();
        repaint();
    }
}

// Does nothing when no lane is free. A callback, if set, replaces the built-in step to the
// direct-connect card.
void PairPopover::addAnotherPeer()
{
    if (! hasFreeLane)
        return;
    if (onAddAnotherPeer != nullptr)
        widgets::invokeIfSet (onAddAnotherPeer);
    else if (state != directConnect)
        setState (directConnect);
}

void PairPopover::mouseDown (const juce::MouseEvent& e)
{
    const auto card = cardBounds();
    const auto p = e.getPosition();
    // Clicks on the card stay here; clicks on the backdrop close. The right and bottom edges are
    // exclusive: a 560 px wide card at x = 100 covers 100 to 659, and a click at 660 closes.
    if (p.x >= card.getX() && p.x < card.getRight() && p.y >= card.getY() && p.y < card.getBottom())
        return;
    widgets::invokeIfSet (onClose);
}

void PairPopover::visibilityChanged()
{
    if (! isVisible())
    {
        // A revealed code doesn't outlast the popover being hidden: both the kind and the stored
        // text are dropped, so it has to be revealed again.
        if (revealedKind != 0 || revealedCode.isNotEmpty())
        {
            revealedKind = 0;
            revealedCode.clear();
            refreshRevealButton();
            repaint();
        }
        lanBrowseActive = false;
        reInviteActive = false;
        stopLanHint (false);
        // Nothing is seen breathing while hidden; the pulse comes back with the popover.
        pulse->stopTimer();
        return;
    }
    // The state is kept while hidden, so showing the popover resumes browsing, the pulse and the
    // LAN wait from it, without passing through setState.
    lanBrowseActive = state == start || state == lanBrowse;
    if ((state == hosting || state == connecting) && ! reduceMotion)
        pulse->startTimer (kPulseMs);
    if (state == start && lanPeers.empty())
        startLanHint();
}

juce::String PairPopover::titleText() const
{
    switch (state)
    {
        case start:
            return juce::String::fromUTF8 (mode == hostMode   ? "Pair \xc2\xb7 host a session"
                                           : mode == joinMode ? "Pair \xc2\xb7 join a session"
                                                              : "Pair");
        case hosting:
            return juce::String::fromUTF8 ("Pair \xc2\xb7 host a session");
        case joinByCode:
        // A rejected code is still part of joining, so the title stays the same and the subtitle
        // tells the two apart.
        case codeRejected:
            return juce::String::fromUTF8 ("Pair \xc2\xb7 joining");
        case paired:
            return "Paired";
        case directConnect:
            return juce::String::fromUTF8 ("Pair \xc2\xb7 direct connect");
        case connecting:
            return juce::String::fromUTF8 ("Pair \xc2\xb7 connecting");
        case lanBrowse:
            return juce::String::fromUTF8 ("Pair \xc2\xb7 LAN browse");
        default:
            return {};
    }
}

juce::String PairPopover::subtitleText() const
{
    juce::String text;
    switch (state)
    {
        case start:
            text = mode == hostMode ? "Connect via server and share your code, or open Direct connect if they're on a "
                                      "locked-down network."
                   : mode == joinMode ? "Connect via server with a code they sent you, or open Direct connect below."
                                      : "Your session is live. Host to invite someone, or join a session they started.";
            break;
        case hosting:
            text = "Share this code so your collaborator can request to join.";
            break;
        case joinByCode:
            text = "Paste a session code to join.";
            break;
        case paired:
        {
            int live = 0;
            // Offline rows keep their lane but don't count as connected: three rows with one
            // offline read "2 peers connected", and a count of exactly 1 takes the singular.
            for (const auto& row : peerRows)
                live += row.offline ? 0 : 1;
            text = juce::String (live) + (live == 1 ? " peer connected" : " peers connected") +
                   ". Share your code or make a new one to invite more.";
            break;
        }
        case directConnect:
            text = "Direct connect, for locked-down networks. Generate a connection link, share it, paste their reply.";
            break;
        case connecting:
            text = juce::String::fromUTF8 ("Negotiating connection with your collaborator. Should take 1\xe2\x80\x93"
                                           "5 seconds.");
            break;
        case lanBrowse:
            text =
                "Nearby Tavorine instances on this Wi-Fi. Each side stays discoverable whenever its session is live.";
            break;
        case codeRejected:
            text = "That code doesn't look right.";
            break;
        default:
            break;
    }
    // Where a code is on display and its invite has a countdown, the status replaces the state's
    // own text. Zero still counts as a countdown; a negative value, such as the initial -1, means
    // there is none.
    if (displayKind() != 0 && inviteSecondsLeft >= 0)
        text = inviteStatusText();
    // The note about another session is appended last, so it follows whichever text was chosen
    // above.
    if (anotherSessionInProject)
        text += juce::String::fromUTF8 (kAnotherSessionSuffix);
    return text;
}

void PairPopover::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    closeButton.applyTokens (newTokens);
    for (auto* b :
         { &revealButton,        &hostButton,           &joinButton,        &backButton,       &copyCodeButton,
           &copyButton,          &newCodeButton,        &hostNewCodeButton, &cancelButton,     &endSessionButton,
           &addPeerButton,       &joinConnectButton,    &codeConnectButton, &createLinkButton, &copyLinkButton,
           &pasteUseButton,      &cancelReInviteButton, &browseLanButton,   &friendsButton,    &recentSessionsButton,
           &directConnectToggle, &cancelJoinButton })
        b->applyTokens (newTokens);
    for (int i = 0; i < kRowButtons; ++i)
    {
        peerReconnectButtons[(size_t) i].applyTokens (newTokens);
        peerRemoveButtons[(size_t) i].applyTokens (newTokens);
        lanConnectButtons[(size_t) i].applyTokens (newTokens);
    }
    pauseSyncToggle.applyTokens (newTokens);
    // A null set has already been passed on to the base and the controls; the text fields keep
    // their last colours because there is nothing to read new ones from.
    if (newTokens == nullptr)
        return;
    const auto& t = *newTokens;
    for (auto* field : { &joinCodeField, &codeField, &ourLinkField, &theirLinkField })
    {
        // Background, outlines and shadow are made transparent, so the field itself draws only its
        // text, selection and caret.
        for (auto id : { juce::TextEditor::backgroundColourId, juce::TextEditor::outlineColourId,
                         juce::TextEditor::focusedOutlineColourId, juce::TextEditor::shadowColourId })
            field->setColour (id, juce::Colours::transparentBlack);
        field->setColour (juce::TextEditor::textColourId, t.textStrong);
        field->setColour (juce::TextEditor::highlightedTextColourId, t.textStrong);
        field->setColour (juce::TextEditor::highlightColourId, t.accent.withAlpha (0.3f));
        field->setColour (juce::CaretComponent::caretColourId, t.accentStrong);
        // Setting textColourId affects text inserted later; this call recolours what the field
        // already holds, so a theme change reaches it too.
        field->applyColourToAllText (t.textStrong);
    }
    repaint();
}
} // namespace kestrove::rewrite::shell
