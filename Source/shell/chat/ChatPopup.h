#pragma once

#include "shell/Region.h"
#include "widgets/CachedDropShadow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace kestrove::rewrite::shell
{
/** One row of the chat log: a message, a session notice or a shared file. */
struct ChatLogEntry
{
    std::uint64_t id = 0;
    juce::String author;
    /** -1 for own rows and notices; 0..11 selects lane0..lane11 (above 11: lane11). */
    int colourIndex = -1;
    juce::String text;
    /** 0-based bar the message is pinned to; -1 none. */
    int bar = -1;
    /** 0 this instance; -1 no slot (notices, shared files, lines relayed by a Hub). */
    int senderSlot = -1;
    bool isAttachment = false;
    int attachmentId = 0;
    juce::String fileName;
    std::int64_t fileSize = 0;
    /** The editor's key of the record the row came from; the popup never reads it. */
    std::int64_t sourceId = 0;
    /** 0 none; 1 not sent, no hub reachable; 2 not sent, too many messages at once. */
    int sendStatus = 0;
    bool isNotice = false;
};

/** Display state of one shared file. */
struct ChatAttachmentState
{
    int receivedParts = 0;
    std::uint32_t totalParts = 0;
    bool complete = false;
    bool failedVerification = false;
    bool preparing = false;
    bool staged = false;
    bool mine = false;
    bool withdrawForEveryone = false;
    /** Own files: 0 waiting for the hub, 1 sharing, 2 shared, 3 not shared, 4 no longer shared. */
    std::uint32_t sendState = 0;
    int sentParts = 0;
    int sendTotalParts = 0;

    bool operator== (const ChatAttachmentState& o) const noexcept
    {
        return receivedParts == o.receivedParts && totalParts == o.totalParts && complete == o.complete &&
               failedVerification == o.failedVerification && preparing == o.preparing && staged == o.staged &&
               mine == o.mine && withdrawForEveryone == o.withdrawForEveryone && sendState == o.sendState &&
               sentParts == o.sentParts && sendTotalParts == o.sendTotalParts;
    }
    bool operator!= (const ChatAttachmentState& o) const noexcept { return ! (*this == o); }
};

/** What a shared-file card offers. */
struct ChatAttachmentActions
{
    bool canDragOut = false;
    bool canSave = false;
    bool failed = false;
    bool actionable = false;
    juce::String hint;
};

/** Geometry of one visible row; an empty rectangle is absent. */
struct ChatRowLayout
{
    const ChatLogEntry* entry = nullptr;
    juce::Rectangle<int> authorArea, barPill, body, statusLine, retryButton, discardButton;
};

/** The session chat panel: a 300 x 400 card measured from the component's bottom-right corner, over the area
    the editor gives it. It shows the log the editor appends to, sends typed lines, and turns presses on
    shared-file cards and dropped files into callbacks; it never calls a service. Outside the card the
    component lets clicks through. Message thread only. */
class ChatPopup final : public Region, public juce::FileDragAndDropTarget, private juce::Timer
{
public:
    using MsCounter = std::function<juce::uint32()>;

    static constexpr int cardWidth = 300;
    static constexpr int cardHeight = 400;
    static constexpr std::size_t maxEntries = 200;
    static constexpr int maxInputChars = 200;
    static constexpr int timerMs = 250;
    static constexpr juce::uint32 armedDiscardMs = 4000;
    static constexpr juce::uint32 highlightMs = 1400;
    static constexpr int attachmentRowHeight = 70;
    static constexpr int dragThresholdPx = 8;
    static constexpr int wheelStepPx = 96;
    static constexpr int shadowRadius = 30;
    static constexpr int shadowOffsetY = 10;

    /** `counter` replaces the millisecond counter (tests). */
    explicit ChatPopup (MsCounter counter = {});
    ~ChatPopup() override;

    // Callbacks, each raised only while set.
    std::function<void (const juce::String& text, int bar)> onSend;
    std::function<void (int count)> onUnreadCountChanged;
    std::function<void()> onPinnedMessagesChanged;
    std::function<void (int bar, int senderSlot)> onBarPillClicked;
    std::function<int()> getCurrentBar;
    std::function<void (bool open)> onOpenChanged;
    std::function<void()> onAttachClicked;
    std::function<void (const juce::StringArray& files)> onFilesDropped;
    std::function<void (int attachmentId)> onDragAttachment;
    std::function<void (int attachmentId)> onSaveAttachment;
    std::function<void (int attachmentId)> onRetryAttachment;
    std::function<void (int attachmentId)> onDiscardAttachment;
    std::function<void()> onRestoreClicked;

    // Written by the editor, which repaints after writing.
    std::deque<ChatLogEntry> entries;
    std::vector<int> announcedAttachmentIds;
    std::uint64_t lastEntryId = 0;
    int unreadMessages = 0;
    int unseenFiles = 0;
    std::uint64_t attachmentsRevision = 0;
    int restoreCount = 0;
    bool attachEnabled = true;
    std::map<int, ChatAttachmentState> attachmentStates;
    int scrollOffset = 0;

    /** Repaints the card and its shadow: the popup covers the window but draws nothing elsewhere, so a repaint
        of all of it would repaint the whole window beneath it. */
    void repaintCard();

    void setOpen (bool shouldBeOpen);
    bool isOpen() const noexcept { return open; }
    /** Opens the panel, flashes the entry and scrolls it into view; an unknown id does nothing. */
    void revealEntry (std::uint64_t id);
    /** Appends a row; gives it the next id and drops the oldest rows beyond 200. Neither repaints nor raises. */
    const ChatLogEntry& appendEntry (ChatLogEntry entry);
    void appendSessionNotice (const juce::String& text);
    void updateTimer();
    void setArmedDiscard (int id);

    // Row layout and scrolling.
    juce::Point<int> measureMessage (const ChatLogEntry& entry) const;
    int rowHeight (const ChatLogEntry& entry) const;
    std::vector<ChatRowLayout> layoutRows() const;
    void clampScroll();

    // Shared files.
    ChatAttachmentActions attachmentActions (int attachmentId) const;
    juce::String attachmentStateText (const ChatLogEntry& entry) const;
    static juce::String sizeText (std::int64_t bytes);

    // Read-outs for the editor and the tests.
    juce::TextEditor& getInput() noexcept { return input; }
    bool isPinNextToBar() const noexcept { return pinNextToBar; }
    bool isDropHover() const noexcept { return dropHover; }
    int getArmedDiscardId() const noexcept { return armedDiscardId; }
    std::uint64_t getHighlightedEntryId() const noexcept { return highlightedEntryId; }
    bool isTimerRunningNow() const noexcept { return isTimerRunning(); }
    /** Forgets a shared file's pressed button, drag and armed discard: its card leaves the log. */
    void forgetAttachmentGestures (int attachmentId);
    void clearHighlight() noexcept { highlightedEntryId = 0; }
    /** One tick of the 250 ms timer. */
    void tick() { timerCallback(); }

    // Geometry, from the component's size.
    juce::Rectangle<int> cardBounds() const;
    juce::Rectangle<int> logArea() const;
    juce::Rectangle<int> minimiseButton() const;
    juce::Rectangle<int> restoreButton() const;
    juce::Rectangle<int> attachButton() const;
    juce::Rectangle<int> pinToggle() const;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    bool hitTest (int x, int y) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragMove (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

private:
    void timerCallback() override;
    juce::uint32 now() const;
    void send();
    bool insideCard (int x, int y) const;
    bool overClickable (juce::Point<int> p) const;
    void disarm();
    void pressInLog (juce::Point<int> p, int rememberedArmed);

    void paintRow (juce::Graphics& g, const ChatRowLayout& row) const;
    void paintAttachmentCard (juce::Graphics& g, const ChatRowLayout& row, juce::Colour c) const;
    void paintFooterButtons (juce::Graphics& g) const;
    void paintPinBanner (juce::Graphics& g) const;
    void paintDropOverlay (juce::Graphics& g) const;
    juce::Colour rowColour (const ChatLogEntry& entry) const;

    MsCounter counter;
    juce::TextEditor input;
    bool open = false;
    bool pinNextToBar = false;
    std::uint64_t highlightedEntryId = 0;
    juce::uint32 highlightUntilMs = 0;
    bool closeHover = false, restoreHover = false, pinHover = false, attachHover = false;
    bool dropHover = false;
    int dragCandidateId = 0;
    bool dragStarted = false;
    int pendingAction = 0;
    int pendingActionId = 0;
    int armedDiscardId = 0;
    juce::uint32 armedUntilMs = 0;
    widgets::CachedDropShadow cardShadow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChatPopup)
};
} // namespace kestrove::rewrite::shell
