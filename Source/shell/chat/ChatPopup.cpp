// The chat panel's state, controls, opening and closing, sending, hover and the press dispatch.

#include "shell/chat/ChatPopup.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
// Keeps the chat card's open state, log rows, input line and short-lived gesture state, and turns
// presses on it into callbacks. A press goes from mouseDown to the fixed buttons or on to
// pressInLog, which records a pending action or drag candidate for the release to settle. The
// highlight, the armed discard and the pin share one timer: code that changes them calls
// updateTimer, and timerCallback expires the first two. Hit rectangles are computed from the
// component's size on each call, so nothing has to be refreshed after a resize except the text
// field.
const juce::Colour kPlaceholderColour { 0xFF808080 };
} // namespace

ChatPopup::ChatPopup (MsCounter c) : counter (std::move (c))
{
    input.setMultiLine (false);
    input.setReturnKeyStartsNewLine (false);
    input.setInputRestrictions (maxInputChars);
    input.setTextToShowWhenEmpty (juce::String::fromUTF8 ("Message\xe2\x80\xa6"), kPlaceholderColour);
    input.setFont (widgets::regularFont13());
    input.onReturnKey = [this] { send(); };
    // Added without being made visible; setOpen shows and hides the field together with the card.
    addChildComponent (input);
    setWantsKeyboardFocus (false);
}

ChatPopup::~ChatPopup()
{
    // Ends the ticks before the members the callback reads, such as the counter, are destroyed.
    stopTimer();
}

juce::uint32 ChatPopup::now() const
{
    return counter ? counter() : juce::Time::getMillisecondCounter();
}

juce::Rectangle<int> ChatPopup::cardBounds() const
{
    // The card sits 16 px from the right edge (316 - 300) and 84 px from the bottom (484 - 400).
    // hitTest spells out the same numbers, so the two must change together.
    return { getWidth() - 316, getHeight() - 484, cardWidth, cardHeight };
}

juce::Rectangle<int> ChatPopup::logArea() const
{
    // Starts 36 px below the card's top and ends 134 px above the component's bottom, 10 px above
    // the input row at 124. Its height of 314 is also behind the 157 in revealEntry.
    return { getWidth() - 316, getHeight() - 448, 300, 314 };
}

juce::Rectangle<int> ChatPopup::minimiseButton() const
{
    return { getWidth() - 48, getHeight() - 477, 24, 22 };
}

juce::Rectangle<int> ChatPopup::restoreButton() const
{
    return { getWidth() - 144, getHeight() - 477, 90, 22 };
}

juce::Rectangle<int> ChatPopup::attachButton() const
{
    return { getWidth() - 94, getHeight() - 124, 30, 30 };
}

juce::Rectangle<int> ChatPopup::pinToggle() const
{
    return { getWidth() - 58, getHeight() - 124, 30, 30 };
}

void ChatPopup::repaintCard()
{
    // The shadow reaches 30 px around the card and 10 px further down.
    const auto card = cardBounds();
    repaint (card.expanded (shadowRadius).withBottom (card.getBottom() + shadowRadius + shadowOffsetY));
}

bool ChatPopup::insideCard (int x, int y) const
{
    return open && cardBounds().contains (x, y);
}

const ChatLogEntry& ChatPopup::appendEntry (ChatLogEntry entry)
{
    // Incremented before use, so counting from 0 the first row gets id 1 and 0 stays free to mean
    // no highlighted entry.
    entry.id = ++lastEntryId;
    entries.push_back (std::move (entry));
    // Trims from the front after the push, so the new row survives and the returned reference
    // stays valid: a deque's pop_front leaves references to other elements alone.
    while (entries.size() > maxEntries)
        entries.pop_front();
    return entries.back();
}

void ChatPopup::appendSessionNotice (const juce::String& text)
{
    ChatLogEntry notice;
    notice.author = "Session";
    notice.text = text;
    notice.isNotice = true;
    appendEntry (std::move (notice));
}

void ChatPopup::updateTimer()
{
    // A pin counts only while the card is open, but it outlives closing, which is why setOpen asks
    // again on reopening.
    const bool needed = highlightedEntryId != 0 || (pinNextToBar && open) || armedDiscardId != 0;
    // A running timer is left alone, because starting it again would restart its interval and put
    // off the next tick.
    if (needed && ! isTimerRunning())
        startTimer (timerMs);
    else if (! needed)
        stopTimer();
}

void ChatPopup::setArmedDiscard (int id)
{
    // Arming the same file again does not extend its deadline; only a disarm followed by a new arm
    // gives it a fresh 4000 ms.
    if (id == armedDiscardId)
        return;
    armedDiscardId = id;
    armedUntilMs = id != 0 ? now() + armedDiscardMs : 0;
    updateTimer();
    repaintCard();
}

void ChatPopup::disarm()
{
    armedDiscardId = 0;
    armedUntilMs = 0;
    updateTimer();
    repaintCard();
}

// Clears only gestures that belong to this file, so a press or armed discard on another card
// carries on.
void ChatPopup::forgetAttachmentGestures (int attachmentId)
{
    if (armedDiscardId == attachmentId)
        disarm();
    if (pendingActionId == attachmentId)
        pendingAction = pendingActionId = 0;
    if (dragCandidateId == attachmentId)
        dragCandidateId = 0;
}

void ChatPopup::setOpen (bool shouldBeOpen)
{
    open = shouldBeOpen;
    if (! open)
    {
        // Closing drops the highlight, pressed button, armed discard and scroll position, so the
        // card reopens at offset 0 with nothing half done. The pin is kept.
        highlightedEntryId = 0;
        pendingAction = pendingActionId = 0;
        armedDiscardId = 0;
        armedUntilMs = 0;
        stopTimer();
        scrollOffset = 0;
    }
    else
    {
        updateTimer();
    }
    input.setVisible (open);
    widgets::invokeIfSet (onOpenChanged, open);
    // The sum is read after onOpenChanged returns, so counts the editor resets in that callback
    // are already reflected here.
    widgets::invokeIfSet (onUnreadCountChanged, unreadMessages + unseenFiles);
    resized();
    repaintCard();
}

void ChatPopup::revealEntry (std::uint64_t id)
{
    // Searches from the newest row back, the same direction in which the heights are added up
    // below.
    const auto target = std::find_if (entries.rbegin(), entries.rend(), [id] (const auto& e) { return e.id == id; });
    if (target == entries.rend())
        return;
    if (! open)
        setOpen (true);
    highlightedEntryId = id;
    highlightUntilMs = now() + highlightMs;

    int sum = 0;
    for (auto it = entries.rbegin(); it != target; ++it)
        sum += rowHeight (*it);
    // The sum covers the rows newer than the target. Adding the target's own height and taking off
    // 157, half the log's height, aims its top edge at the middle of the log. With 140 px of newer
    // rows and a 70 px target the offset is 53; a 70 px newest row gives a negative value and so
    // 0.
    scrollOffset = std::max (0, sum + rowHeight (*target) - 157);
    clampScroll();
    updateTimer();
    repaintCard();
}

// Hands the trimmed line to onSend and adds no row itself. Blank input returns before the field is
// cleared, so typed spaces stay.
void ChatPopup::send()
{
    const auto text = input.getText().trim();
    if (text.isEmpty())
        return;
    input.clear();

    int bar = -1;
    if (pinNextToBar)
    {
        // The pin serves one message and is then spent. A pinned message gets at least bar 0, also
        // when getCurrentBar is unset, because -1 means not pinned.
        pinNextToBar = false;
        bar = std::max (0, getCurrentBar ? getCurrentBar() : 0);
    }
    updateTimer();
    widgets::invokeIfSet (onSend, text, bar);
    repaintCard();
}

void ChatPopup::timerCallback()
{
    const auto t = now();
    // Deadlines are checked only on ticks, so a 1400 ms highlight whose timer starts with it goes
    // at the sixth tick, around 1500 ms.
    if (highlightedEntryId != 0 && t >= highlightUntilMs)
        highlightedEntryId = 0;
    if (armedDiscardId != 0 && t >= armedUntilMs)
    {
        armedDiscardId = 0;
        armedUntilMs = 0;
    }
    // Runs after the expiries, so the timer stops itself once nothing needs it.
    updateTimer();
    repaintCard();
}

void ChatPopup::resized()
{
    input.setBounds (getWidth() - 304, getHeight() - 124, 202, 30);
}

bool ChatPopup::hitTest (int x, int y)
{
    // Returning false while closed or outside the card is what lets the mouse reach the components
    // beneath.
    return open && x >= getWidth() - 316 && x < getWidth() - 16 && y >= getHeight() - 484 && y < getHeight() - 84;
}

void ChatPopup::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    if (newTokens == nullptr)
        return;
    const auto& t = *newTokens;
    input.setColour (juce::TextEditor::backgroundColourId, t.surface0);
    input.setColour (juce::TextEditor::textColourId, t.textStrong);
    input.setColour (juce::TextEditor::outlineColourId, t.surface5);
    input.setColour (juce::TextEditor::focusedOutlineColourId, t.accent);
    input.setColour (juce::TextEditor::highlightColourId, t.accent.withAlpha (0.3f));
    input.applyFontToAllText (widgets::regularFont13());
    repaintCard();
}

bool ChatPopup::overClickable (juce::Point<int> p) const
{
    if (minimiseButton().contains (p) || pinToggle().contains (p) || (attachEnabled && attachButton().contains (p)) ||
        (restoreCount > 0 && restoreButton().contains (p)))
        return true;
    // The row layout is built only for points inside the log, which also keeps parts of rows
    // scrolled past its edges from counting as clickable.
    if (! logArea().contains (p))
        return false;
    for (const auto& row : layoutRows())
        if (row.barPill.contains (p) || row.retryButton.contains (p) || row.discardButton.contains (p) ||
            (row.entry->isAttachment && row.body.contains (p)))
            return true;
    return false;
}

void ChatPopup::mouseMove (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    const bool close = open && minimiseButton().contains (p);
    const bool pin = open && pinToggle().contains (p);
    const bool attach = open && attachEnabled && attachButton().contains (p);
    const bool restore = open && restoreCount >= 1 && restoreButton().contains (p);
    // Set before the early return, since the cursor also depends on the log rows, which have no
    // hover flag.
    setMouseCursor (open && overClickable (p) ? juce::MouseCursor::PointingHandCursor
                                              : juce::MouseCursor::NormalCursor);
    if (close == closeHover && pin == pinHover && attach == attachHover && restore == restoreHover)
        return;
    closeHover = close;
    pinHover = pin;
    attachHover = attach;
    restoreHover = restore;
    repaintCard();
}

void ChatPopup::mouseExit (const juce::MouseEvent&)
{
    setMouseCursor (juce::MouseCursor::NormalCursor);
    if (! (closeHover || pinHover || attachHover || restoreHover))
        return;
    closeHover = pinHover = attachHover = restoreHover = false;
    repaintCard();
}

void ChatPopup::mouseDown (const juce::MouseEvent& e)
{
    if (! open)
        return;
    const auto p = e.getPosition();

    // Any press lapses a pending discard; a press on a discard button re-arms it below.
    const int remembered = armedDiscardId;
    if (remembered != 0)
        disarm();

    if (minimiseButton().contains (p))
    {
        setOpen (false);
        return;
    }
    if (restoreCount > 0 && restoreButton().contains (p))
    {
        widgets::invokeIfSet (onRestoreClicked);
        return;
    }
    if (pinToggle().contains (p))
    {
        pinNextToBar = ! pinNextToBar;
        updateTimer();
        repaintCard();
        return;
    }
    // A press on a disabled attach button is still consumed here and raises nothing.
    if (attachButton().contains (p))
    {
        if (attachEnabled)
            widgets::invokeIfSet (onAttachClicked);
        return;
    }
    pressInLog (p, remembered);
}

void ChatPopup::pressInLog (juce::Point<int> p, int rememberedArmed)
{
    dragCandidateId = 0;
    dragStarted = false;
    pendingAction = 0;
    pendingActionId = 0;
    if (! logArea().contains (p))
        return;

    const auto hits = [p] (const juce::Rectangle<int>& r) { return ! r.isEmpty() && r.contains (p); };
    // The first match wins. The buttons are tested before the card body, so a press on Retry or
    // Discard does not also become a drag candidate. The bar pill acts on the press itself; the
    // two buttons wait for mouseUp, so sliding away can cancel them.
    for (const auto& row : layoutRows())
    {
        const auto& entry = *row.entry;
        if (hits (row.barPill))
        {
            widgets::invokeIfSet (onBarPillClicked, entry.bar, entry.senderSlot);
            return;
        }
        if (hits (row.retryButton))
        {
            pendingAction = 1;
            pendingActionId = entry.attachmentId;
            return;
        }
        if (hits (row.discardButton))
        {
            pendingAction = 2;
            pendingActionId = entry.attachmentId;
            // Puts back what mouseDown disarmed, with a fresh deadline. For file 7 the first press
            // restores 0, which changes nothing, and the release arms 7; the second press restores
            // 7, and the release finds it armed and discards. If the button is held past the
            // deadline, a tick clears it and the release only arms again.
            setArmedDiscard (rememberedArmed);
            return;
        }
        if (entry.isAttachment && hits (row.body))
        {
            dragCandidateId = entry.attachmentId;
            return;
        }
    }
}

void ChatPopup::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (! open || ! logArea().contains (e.getPosition()))
        return;
    // A deltaY of 0.5 moves the log by 48 px; clampScroll then has to bring the offset back into
    // range.
    scrollOffset += juce::roundToInt (wheelStepPx * wheel.deltaY);
    clampScroll();
    repaintCard();
}
} // namespace kestrove::rewrite::shell
