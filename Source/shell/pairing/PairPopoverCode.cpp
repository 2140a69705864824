// The session code (display, reveal, copy, entry, invite lifetimes) and the Direct connect link exchange.

#include "engine/foundation/SessionCodes.h"
#include "shell/pairing/PairPopover.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
// Shows, masks, reveals and copies the session code, takes a typed code, and hands pairing links
// to the owner's callbacks. A reveal is remembered as the view kind plus the code it was made for,
// so in streamer mode the full code shows just while both still match. Members are changed first,
// and buttons and painting then follow from them. Delayed work, such as resetting the Copied label
// or running a menu action, holds a SafePointer because the popover may be gone by then.
constexpr int kInviteLifetimes[] = { 300, 900, 1800 };
// The text editor wraps a link, one long word, in time that grows with the square of its length: a paste of a few
// hundred kilobytes would freeze the window. Longer links are passed on whole but not shown.
constexpr int kMaxShownLinkChars = 16384;
const char* const kReplyCopied =
    "Reply copied. Send it back to the host. You connect within a few seconds of them pasting it.";
const char* const kReInviteCancelled = "Re-invite cancelled. This exchange now opens a NEW lane - use the "
                                       "collaborator's own Re-invite to reach their kept one.";
} // namespace

// Numbers the views a reveal can belong to. Zero means the current view has none, so nothing can
// be revealed there. Separate numbers keep a reveal made while hosting (2) from carrying over to
// paired (3).
int PairPopover::displayKind() const
{
    if (state == start && mode == hostMode)
        return 1;
    if (state == hosting)
        return 2;
    if (state == paired)
        return 3;
    return 0;
}

juce::String PairPopover::codeDisplayText() const
{
    if (sessionCode.isEmpty())
        return codeStatus == 1 ? "code expired" : codeStatus == 2 ? "no code available" : "getting your code...";
    if (! streamerMode)
        return sessionCode;
    const int kind = displayKind();
    // The kind and the code are compared here as well, so a new code or view is masked even before
    // refreshRevealButton has cleared the old reveal.
    if (kind != 0 && revealedKind == kind && revealedCode == sessionCode)
        return sessionCode;
    return engine::maskSessionCode (sessionCode);
}

void PairPopover::refreshRevealButton()
{
    const int kind = displayKind();
    if (revealedKind != 0 && (kind == 0 || kind != revealedKind || revealedCode != sessionCode))
    {
        revealedKind = 0;
        revealedCode.clear();
    }
    revealButton.setText (revealedKind != 0 ? "Hide" : "Reveal");
}

void PairPopover::toggleReveal()
{
    const int kind = displayKind();
    if (kind == 0)
        return;
    if (revealedKind == kind && revealedCode == sessionCode)
    {
        revealedKind = 0;
        revealedCode.clear();
    }
    else
    {
        // The code is stored along with the kind so that replacing the code ends the reveal: the
        // new one has to be revealed again.
        revealedKind = kind;
        revealedCode = sessionCode;
    }
    refreshRevealButton();
    repaint();
}

void PairPopover::setStreamerMode (bool on)
{
    if (on == streamerMode)
        return;
    streamerMode = on;
    // A reveal does not survive a switch in either direction, so turning the mode on starts with
    // the code masked.
    if (revealedKind != 0)
    {
        revealedKind = 0;
        revealedCode.clear();
        refreshRevealButton();
        repaint();
    }
    refreshControls();
    resized();
    repaint();
}

void PairPopover::setSessionCode (const juce::String& code)
{
    sessionCode = code;
    copyCodeButton.setEnabled (code.isNotEmpty());
    copyButton.setEnabled (code.isNotEmpty());
    refreshRevealButton();
    repaint();
}

void PairPopover::copyCode()
{
    if (sessionCode.isEmpty())
        return;
    // The full code is copied even while the card shows it masked.
    juce::SystemClipboard::copyTextToClipboard (sessionCode);
    copyCodeButton.setVariant (widgets::KSButton::Variant::secondary);
    copyCodeButton.setIcon (widgets::IconId::check);
    copyCodeButton.setText ("Copied");
    codeCopied = true;
    repaint();

    juce::Component::SafePointer<PairPopover> self (this);
    auto restore = [self]
    {
        if (self != nullptr)
            self->restoreCopyCode();
    };
    // When delayedCall is set it takes the place of the JUCE timer and decides when the label is
    // restored.
    if (delayedCall != nullptr)
        delayedCall (kCopiedMs, std::move (restore));
    else
        juce::Timer::callAfterDelay (kCopiedMs, std::move (restore));
}

void PairPopover::restoreCopyCode()
{
    copyCodeButton.setVariant (widgets::KSButton::Variant::primary);
    copyCodeButton.setIcon (widgets::IconId::copy);
    copyCodeButton.setText ("Copy code");
    codeCopied = false;
    repaint();
}

void PairPopover::submitCode (juce::TextEditor& field)
{
    // Stored before the callback runs, so a handler that looks at pendingJoinCode sees the code
    // just submitted.
    pendingJoinCode = engine::normaliseSessionCode (field.getText());
    widgets::invokeIfSet (onJoinWithCode, pendingJoinCode);
}

juce::PopupMenu PairPopover::buildInviteLifetimeMenu()
{
    juce::PopupMenu menu;
    juce::Component::SafePointer<PairPopover> self (this);
    for (int seconds : kInviteLifetimes)
    {
        juce::PopupMenu::Item item ("New code: " + juce::String (seconds / 60) + " minutes");
        item.action = [self, seconds]
        {
            if (self == nullptr)
                return;
            if (std::find (std::begin (kInviteLifetimes), std::end (kInviteLifetimes), seconds) ==
                std::end (kInviteLifetimes))
                return;
            // The lifetime is reported before the new code is asked for, so the request follows
            // the choice. The pointer is tested again because the first handler may have deleted
            // the popover.
            widgets::invokeIfSet (self->onInviteLifetimeChosen, seconds);
            if (self != nullptr)
                widgets::invokeIfSet (self->onNewCode);
        };
        menu.addItem (std::move (item));
    }
    return menu;
}

void PairPopover::showInviteLifetimeMenu (juce::Component& anchor)
{
    buildInviteLifetimeMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&anchor));
}

juce::String PairPopover::inviteStatusText() const
{
    return inviteStatusText (inviteSecondsLeft);
}

// A negative value means no countdown is known, zero means expired. Otherwise the seconds are
// padded to two digits: 125 gives 2:05.
juce::String PairPopover::inviteStatusText (int secondsLeft)
{
    if (secondsLeft < 0)
        return "Pick New code to choose a 5, 15 or 30 minute invitation.";
    if (secondsLeft == 0)
        return "Invite expired. Pick New code; connected peers stay connected.";
    return "Invite expires in " + juce::String (secondsLeft / 60) + ":" +
           juce::String (secondsLeft % 60).paddedLeft ('0', 2) + ". Connected peers stay connected.";
}

juce::Font PairPopover::styledMonoFont (const juce::String& style, float height)
{
    return widgets::FontOptions (juce::Font::getDefaultMonospacedFontName(), style, height).toFont();
}

juce::Font PairPopover::fitCodeFont (const juce::String& text, float maxWidth, float height)
{
    auto font = styledMonoFont ("Bold", height);
    if (text.isEmpty())
        return font;
    const float width = widgets::textBounds (font, text).getWidth();
    // Scales the height by the overshoot: text 200 wide at height 30 with 150 available gets 150 *
    // 30 / 200 = 22.5. The minimum height wins over the fit, so very long text can still be wider
    // than maxWidth.
    if (width > maxWidth && width > 0.0f)
        font.setHeight (juce::jmax (kMinCodeFontHeight, maxWidth * height / width));
    return font;
}

void PairPopover::copyOurLink()
{
    const auto text = ourLinkField.getText();
    // An empty field would wipe whatever the user has on the clipboard for nothing.
    if (text.isEmpty())
        return;
    juce::SystemClipboard::copyTextToClipboard (text);
    // A joiner's own link is the reply the host waits for, so this mode alone gets the notice
    // about sending it back.
    if (state == start && mode == joinMode)
    {
        notice = kReplyCopied;
        repaint();
    }
}

void PairPopover::pasteAndUse()
{
    // What the user typed or pasted into the field wins: the clipboard often still holds our own link, copied a
    // moment ago to send it.
    auto link = theirLinkField.getText().trim();
    if (link.isEmpty())
    {
        link = juce::SystemClipboard::getTextFromClipboard().trim();
        // An over-long link stays out of the field but still reaches onUseLink below.
        if (link.length() <= kMaxShownLinkChars)
            theirLinkField.setText (link, false);
    }
    else
        theirLinkField.setText (link, false);
    widgets::invokeIfSet (onUseLink, link);
}

void PairPopover::cancelReInvite()
{
    // Without an active re-invite nothing may be touched, or the call would wipe links the user
    // has entered.
    if (! reInviteActive)
        return;
    reInviteActive = false;
    clearEntryFields();
    notice = kReInviteCancelled;
    refreshControls();
    resized();
    repaint();
}
} // namespace kestrove::rewrite::shell
