// The chat panel's shared-file cards: what each offers, their texts and painting, the gestures on them (save,
// retry, two-step discard, drag out) and files dropped on the panel. The popup only decides what a gesture
// means; the editor does the work in the callbacks.

#include "shell/chat/ChatPopup.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell
{
namespace
{
// Decides what a shared-file card shows and what a gesture on it means, from the state held in
// attachmentStates under the row's attachment id. The status text and the click handling both
// build on attachmentActions, so wording and behaviour have to be changed together. A press
// recorded by pressInLog is finished here: mouseDrag may turn it into a drag out, and mouseUp into
// a retry, a save, or the first or second step of a discard. File drops follow a separate path
// that shares only dropHover and the insideCard test.
const juce::String kDot = juce::String::fromUTF8 (" \xc2\xb7 ");

// Rounds down, so 3 of 8 parts gives 37 and 199 of 200 gives 99; 100 appears only once p reaches
// q. A total of zero or less gives 0 instead of dividing.
int filePercent (std::int64_t p, std::int64_t q)
{
    return q <= 0 ? 0 : (int) (p * 100 / q);
}

bool movedFar (const juce::MouseEvent& e)
{
    // True from 8 px on, the value of dragThresholdPx. Drag and release share this test, so a
    // movement is read as either a click or a drag by the same limit.
    return juce::roundToInt (e.getDistanceFromDragStart()) > ChatPopup::dragThresholdPx - 1;
}
} // namespace

ChatAttachmentActions ChatPopup::attachmentActions (int attachmentId) const
{
    ChatAttachmentActions acts;
    const auto found = attachmentStates.find (attachmentId);
    // A file with no state, or one still being prepared, offers nothing: every flag stays false
    // and the hint empty.
    if (found == attachmentStates.end() || found->second.preparing)
        return acts;
    const auto& st = found->second;
    // Checked before complete, so a file that failed verification can't be saved or dragged out
    // even if it is also marked complete.
    if (st.failedVerification)
    {
        acts.failed = acts.actionable = true;
        acts.hint = kDot + "retry or discard";
    }
    else if (st.complete)
    {
        acts.canSave = acts.actionable = true;
        acts.canDragOut = st.staged;
    }
    else
    {
        // Still in transfer: the card counts as actionable but offers neither saving nor dragging.
        acts.actionable = true;
    }
    return acts;
}

juce::String ChatPopup::sizeText (std::int64_t s)
{
    if (s < 1024)
        return juce::String (s) + " B";
    // Whole kilobytes, rounded down: 1536 bytes reads 1 KB. Megabytes keep one decimal and
    // gigabytes two, so 1572864 bytes reads 1.5 MB.
    if (s < 1048576)
        return juce::String (s / 1024) + " KB";
    if (s < 1073741824)
        return juce::String ((double) s / 1048576.0, 1) + " MB";
    return juce::String ((double) s / 1073741824.0, 2) + " GB";
}

juce::String ChatPopup::attachmentStateText (const ChatLogEntry& entry) const
{
    const auto size = sizeText (entry.fileSize);
    const auto found = attachmentStates.find (entry.attachmentId);
    const auto acts = attachmentActions (entry.attachmentId);
    // The armed prompt replaces the usual status, even for a file with no state. A failed file
    // keeps its failure text, whose hint already names both choices.
    if (armedDiscardId == entry.attachmentId && ! acts.failed)
    {
        const bool everyone = found != attachmentStates.end() && found->second.withdrawForEveryone;
        return size + kDot +
               juce::String::fromUTF8 (everyone ? "click \xc3\x97 again to stop sharing for everyone"
                                                : "click \xc3\x97 again to discard");
    }
    if (found == attachmentStates.end())
        return size;
    const auto& st = found->second;
    if (st.failedVerification)
        return size + kDot + "failed verification" + acts.hint;
    if (st.preparing)
        return size + kDot + juce::String::fromUTF8 ("preparing\xe2\x80\xa6");
    // The sending state of an own file takes precedence over complete. Values above 4 skip the
    // switch and get the same text as a received file.
    if (st.mine && st.sendState <= 4)
    {
        switch (st.sendState)
        {
            case 0:
                return size + kDot + "waiting for hub";
            case 1:
                return size + kDot + "sharing " + juce::String (filePercent (st.sentParts, st.sendTotalParts)) + "%";
            case 2:
                return size + kDot + "shared" + kDot + (st.staged ? "drag out" : "click to save");
            case 3:
                return size + kDot + "not shared" + kDot + "click to retry";
            // Reached only by state 4, as the condition above lets nothing higher in.
            default:
                return size + kDot + "no longer shared" + kDot + "click to share again";
        }
    }
    if (st.complete)
        return size + kDot + (st.staged ? "drag out" + kDot + "click to save" : "ready" + kDot + "click to save");
    return size + kDot + "receiving " + juce::String (filePercent (st.receivedParts, st.totalParts)) + "%";
}

void ChatPopup::paintAttachmentCard (juce::Graphics& g, const ChatRowLayout& row, juce::Colour c) const
{
    // The tokens are dereferenced unchecked, so the panel needs its tokens before a card is
    // painted.
    const auto& t = *getTokens();
    const auto& entry = *row.entry;
    const auto found = attachmentStates.find (entry.attachmentId);
    const bool hasState = found != attachmentStates.end();
    const bool failed = hasState && found->second.failedVerification;
    const bool complete = hasState && found->second.complete;
    const auto b = row.body;

    widgets::fillRounded (g, b.toFloat(), 5.0f, t.surface1);
    widgets::outlineRounded (g, b.toFloat(), 5.0f,
                             failed     ? t.danger.withAlpha (0.7f)
                             : complete ? c.withAlpha (0.55f)
                                        : t.surface4);

    // The icon is a page 13 px wide and 18 px high; taking 9 from the card's middle centres it
    // vertically.
    const float x0 = (float) b.getX() + 12.0f, y0 = (float) b.getY() + (float) b.getHeight() / 2.0f - 9.0f;
    juce::Path icon;
    icon.startNewSubPath (x0, y0);
    icon.lineTo (x0 + 9.0f, y0);
    icon.lineTo (x0 + 13.0f, y0 + 4.0f);
    icon.lineTo (x0 + 13.0f, y0 + 18.0f);
    icon.lineTo (x0, y0 + 18.0f);
    icon.closeSubPath();
    // A second, open sub-path draws the crease of the folded corner.
    icon.startNewSubPath (x0 + 9.0f, y0);
    icon.lineTo (x0 + 9.0f, y0 + 4.0f);
    icon.lineTo (x0 + 13.0f, y0 + 4.0f);
    g.setColour (failed ? t.danger : complete ? c : t.textFaint);
    g.strokePath (icon, juce::PathStrokeType (1.3f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));

    const int left = b.getX() + 34;
    // The text ends 10 px inside the card, or 6 px before the leftmost button present. On a 280 px
    // card at x 0 with a button at 200 it runs from 34 to 194, 160 px wide. The width is held at 0
    // if the buttons leave no room.
    int right = b.getRight() - 10;
    if (! row.retryButton.isEmpty())
        right = std::min (right, row.retryButton.getX() - 6);
    if (! row.discardButton.isEmpty())
        right = std::min (right, row.discardButton.getX() - 6);
    const int width = std::max (0, right - left);

    g.setFont (widgets::boldFont12());
    g.setColour (t.textStrong);
    g.drawText (entry.fileName, left, b.getY() + 6, width, 16, juce::Justification::centredLeft, true);
    g.setFont (widgets::regularFont12());
    g.setColour (failed ? t.danger : t.textFaint);
    g.drawText (attachmentStateText (entry), left, b.getY() + 23, width, 14, juce::Justification::centredLeft, true);

    if (! row.retryButton.isEmpty())
    {
        const auto r = row.retryButton.toFloat();
        widgets::fillRounded (g, r, 4.0f, c.withAlpha (0.14f));
        widgets::outlineRounded (g, r, 4.0f, c.withAlpha (0.55f));
        g.setColour (c);
        g.drawText ("Retry", row.retryButton, juce::Justification::centred, false);
    }
    if (! row.discardButton.isEmpty())
    {
        const bool armed = armedDiscardId == entry.attachmentId;
        const auto k = armed ? t.danger : t.textFaint;
        const auto r = row.discardButton.toFloat();
        widgets::fillRounded (g, r, 4.0f, k.withAlpha (0.14f));
        widgets::outlineRounded (g, r, 4.0f, k.withAlpha (0.55f));
        g.setColour (k);
        // Below 58 px the button shows only the cross, armed or not. The danger colour and the
        // status line then carry the request for a second click.
        const auto label = row.discardButton.getWidth() >= 58 ? juce::String (armed ? "Confirm" : "Discard")
                                                              : juce::String::fromUTF8 ("\xc3\x97");
        g.drawText (label, row.discardButton, juce::Justification::centred, false);
    }
    // The check on totalParts also keeps the division below from dividing by zero.
    if (hasState && ! failed && ! complete && found->second.totalParts != 0)
    {
        const auto p =
            juce::jlimit (0.0f, 1.0f, (float) found->second.receivedParts / (float) found->second.totalParts);
        g.setColour (c.withAlpha (0.8f));
        // Inset 1.5 px at both sides to stay within the outline: on a 280 px card, 3 of 4 parts
        // fill 207.75 of 277 px.
        g.fillRect (juce::Rectangle<float> ((float) b.getX() + 1.5f, (float) b.getBottom() - 3.0f,
                                            ((float) b.getWidth() - 3.0f) * p, 2.0f));
    }
}

void ChatPopup::mouseDrag (const juce::MouseEvent& e)
{
    if (dragCandidateId == 0 || dragStarted || ! movedFar (e))
        return;
    // Set before the callback, so further drag events of this press raise nothing, and mouseUp
    // knows the press was not a click. The next press in the log resets it.
    dragStarted = true;
    widgets::invokeIfSet (onDragAttachment, dragCandidateId);
}

void ChatPopup::mouseUp (const juce::MouseEvent& e)
{
    // Copied and cleared before any callback runs, so the release is settled once whatever the
    // callback does to the panel.
    const int action = pendingAction, actionId = pendingActionId;
    pendingAction = pendingActionId = 0;
    const bool far = movedFar (e);

    if (action != 0)
    {
        // Moving 8 px or more before release cancels the button and also lapses a discard that was
        // armed.
        if (far)
        {
            if (armedDiscardId != 0)
                disarm();
            return;
        }
        if (action == 1)
        {
            setArmedDiscard (0);
            widgets::invokeIfSet (onRetryAttachment, actionId);
        }
        else if (actionId == armedDiscardId)
        {
            disarm();
            widgets::invokeIfSet (onDiscardAttachment, actionId);
        }
        else
        {
            // First step: nothing is discarded yet. The file stays armed for 4000 ms unless
            // another press or a tick ends it sooner.
            armedDiscardId = actionId;
            armedUntilMs = now() + armedDiscardMs;
            updateTimer();
            repaintCard();
        }
        return;
    }

    const int candidate = dragCandidateId;
    dragCandidateId = 0;
    // Only a press on a card body that stayed put counts as a click.
    if (candidate == 0 || dragStarted || far)
        return;
    const auto found = attachmentStates.find (candidate);
    // For an own file that is waiting, not shared or no longer shared, a click means share again,
    // even if the file is complete and could be saved. States 1 and 2 fall through to the save
    // test, and so does a failed file, for which canSave is false.
    if (found != attachmentStates.end() && found->second.mine && ! found->second.failedVerification &&
        (found->second.sendState == 0 || found->second.sendState == 3 || found->second.sendState == 4))
        widgets::invokeIfSet (onRetryAttachment, candidate);
    else if (attachmentActions (candidate).canSave)
        widgets::invokeIfSet (onSaveAttachment, candidate);
}

bool ChatPopup::isInterestedInFileDrag (const juce::StringArray& files)
{
    // Accepts by content alone, as no position is given here; insideCard decides later whether the
    // card is the target.
    return ! files.isEmpty();
}

void ChatPopup::fileDragEnter (const juce::StringArray&, int x, int y)
{
    dropHover = insideCard (x, y);
    repaintCard();
}

void ChatPopup::fileDragMove (const juce::StringArray&, int x, int y)
{
    const bool inside = insideCard (x, y);
    // Moves arrive in quick succession, so only crossing the card's edge causes a repaint.
    if (inside == dropHover)
        return;
    dropHover = inside;
    repaintCard();
}

void ChatPopup::fileDragExit (const juce::StringArray&)
{
    if (! dropHover)
        return;
    dropHover = false;
    repaintCard();
}

void ChatPopup::filesDropped (const juce::StringArray& files, int x, int y)
{
    // Cleared before the position test, so the hover state also goes when the drop lands outside
    // the card and is ignored.
    dropHover = false;
    repaintCard();
    if (insideCard (x, y) && ! files.isEmpty())
        widgets::invokeIfSet (onFilesDropped, files);
}
} // namespace kestrove::rewrite::shell
