// The chat panel on its own: sending, the bottom-anchored rows and scrolling, the shared-file cards' texts and
// gestures, the file drop, the clicks it lets through, and sheets of the panel in two themes.

#include "shell/RegionTestSupport.h"
#include "shell/chat/ChatPopup.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using shell::ChatAttachmentState;
using shell::ChatLogEntry;
using shell::ChatPopup;

// The panel places its card from the right and bottom edges, so the expected positions below are
// written as kW or kH less a distance and follow if these sizes change.
constexpr int kW = 600, kH = 600;

// A panel with the probe theme and a clock that moves only when a test moves it. It starts closed;
// tests that send, click or drop call setOpen first, while texts and row layout can be read
// without it.
struct Popup
{
    Popup()
    {
        pop.setBounds (0, 0, kW, kH);
        pop.applyTokens (&probeTokens());
    }

    // Returns the log's own entry, not a copy, so that callers can read the id the panel gave it.
    // The log drops its oldest entries past 200, and a reference to a dropped entry is no longer
    // valid.
    ChatLogEntry& line (juce::String author, int colour, juce::String text, int bar = -1, int status = 0)
    {
        ChatLogEntry e;
        e.author = std::move (author);
        e.colourIndex = colour;
        e.text = std::move (text);
        e.bar = bar;
        e.sendStatus = status;
        pop.appendEntry (std::move (e));
        return pop.entries.back();
    }

    // The state is stored under the attachment id before the entry is appended, so the card has
    // its state from the start. That id is separate from the entry's own: the attachment callbacks
    // and setArmedDiscard take the attachment id, rowOf takes the entry id.
    ChatLogEntry& file (int id, juce::String name, std::int64_t size, ChatAttachmentState st, int colour = 2)
    {
        ChatLogEntry e;
        e.author = st.mine ? "You" : "Ana";
        e.colourIndex = st.mine ? -1 : colour;
        e.isAttachment = true;
        e.attachmentId = id;
        e.fileName = std::move (name);
        e.fileSize = size;
        pop.attachmentStates[id] = st;
        pop.appendEntry (std::move (e));
        return pop.entries.back();
    }

    // Lays the rows out afresh on each call, so the answer reflects the current scroll and states.
    // The pointer leads into the rows member and the next call invalidates it. Null means that no
    // row was laid out for the id.
    const shell::ChatRowLayout* rowOf (std::uint64_t id)
    {
        rows = pop.layoutRows();
        for (const auto& r : rows)
            if (r.entry->id == id)
                return &r;
        return nullptr;
    }

    // Declared before the panel because members are built in this order, and the panel's clock
    // function reads this value. The function holds the fixture's address, so a Popup must stay
    // where it was made.
    juce::uint32 clock = 1000;
    ChatPopup pop { [this] { return clock; } };
    std::vector<shell::ChatRowLayout> rows;
};

ChatAttachmentState incoming (int got, int total)
{
    ChatAttachmentState st;
    st.receivedParts = got;
    st.totalParts = (std::uint32_t) total;
    st.complete = got >= total;
    return st;
}

// All four parts are present locally, while one of four is sent: the state text has to take its
// 25% from the sending side.
ChatAttachmentState popupOwn (std::uint32_t sendState)
{
    ChatAttachmentState st = incoming (4, 4);
    st.mine = true;
    st.sendState = sendState;
    st.sentParts = 1;
    st.sendTotalParts = 4;
    return st;
}

TEST (ChatPopup, SizeAndStateTextsFollowTheFileAndItsState)
{
    // The KB value is cut, not rounded: 1048575 / 1024 is just under 1024 and shows as 1023, so
    // "1024 KB" does not appear one byte short of a megabyte. 1572864 / 1048576 gives 1.5.
    const std::pair<std::int64_t, const char*> sizes[] = {
        { 1023, "1023 B" },          { 1024, "1 KB" }, { 1048575, "1023 KB" }, { 1572864, "1.5 MB" },
        { 2147483648LL, "2.00 GB" },
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ (ChatPopup::sizeText (bytes), text) << bytes;

    Popup p;
    auto failed = incoming (2, 4);
    failed.failedVerification = true;
    auto preparing = incoming (4, 4);
    preparing.preparing = true;
    auto staged = incoming (4, 4);
    staged.staged = true;
    // The order matters: a state's place, counted from 1, becomes its attachment id. The checks
    // after the loop use 7 for the ready file, 9 for the failed one and 10 for the preparing one,
    // and entries at one less. In "receiving 37%", 3 * 100 / 8 = 37.5 is cut to 37.
    const std::pair<ChatAttachmentState, const char*> states[] = {
        { popupOwn (0), "2 KB \xc2\xb7 waiting for hub" },
        { popupOwn (1), "2 KB \xc2\xb7 sharing 25%" },
        { popupOwn (2), "2 KB \xc2\xb7 shared \xc2\xb7 click to save" },
        { popupOwn (3), "2 KB \xc2\xb7 not shared \xc2\xb7 click to retry" },
        { popupOwn (4), "2 KB \xc2\xb7 no longer shared \xc2\xb7 click to share again" },
        { incoming (3, 8), "2 KB \xc2\xb7 receiving 37%" },
        { incoming (4, 4), "2 KB \xc2\xb7 ready \xc2\xb7 click to save" },
        { staged, "2 KB \xc2\xb7 drag out \xc2\xb7 click to save" },
        { failed, "2 KB \xc2\xb7 failed verification \xc2\xb7 retry or discard" },
        { preparing, "2 KB \xc2\xb7 preparing\xe2\x80\xa6" },
    };
    int id = 1;
    for (const auto& [state, text] : states)
    {
        const auto& entry = p.file (id, "take.wav", 2048, state);
        EXPECT_EQ (p.pop.attachmentStateText (entry), utf8 (text)) << id;
        ++id;
    }
    // Armed: the discard's confirmation text, except for a failed file, which keeps its failure.
    p.pop.setArmedDiscard (7);
    EXPECT_EQ (p.pop.attachmentStateText (p.pop.entries[6]), utf8 ("2 KB \xc2\xb7 click \xc3\x97 again to discard"));
    // The flag changes only the question asked while the card is armed; attachment 7 is still
    // armed from the step before.
    p.pop.attachmentStates[7].withdrawForEveryone = true;
    EXPECT_EQ (p.pop.attachmentStateText (p.pop.entries[6]),
               utf8 ("2 KB \xc2\xb7 click \xc3\x97 again to stop sharing for everyone"));
    p.pop.setArmedDiscard (9);
    EXPECT_EQ (p.pop.attachmentStateText (p.pop.entries[8]),
               utf8 ("2 KB \xc2\xb7 failed verification \xc2\xb7 retry or discard"));
    // A preparing card offers nothing; a failed one Retry and a wide discard.
    EXPECT_FALSE (p.pop.attachmentActions (10).actionable);
    const auto* row = p.rowOf (p.pop.entries[8].id);
    ASSERT_NE (row, nullptr);
    EXPECT_EQ (row->discardButton.getWidth(), 58);
    EXPECT_EQ (row->retryButton.getRight(), row->discardButton.getX() - 5);
}

TEST (ChatPopup, ReturnSendsTrimmedTextAndThePinTakesTheBarOnce)
{
    Popup p;
    p.pop.setOpen (true);
    std::vector<std::pair<juce::String, int>> sent;
    p.pop.onSend = [&sent] (const juce::String& text, int bar) { sent.emplace_back (text, bar); };
    auto& input = p.pop.getInput();
    // The field hands Return on through a posted message.
    const auto pressReturn = [&input]
    {
        input.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        pumpMessages();
    };

    // Blank text is not sent and also not cleared, so a stray Return leaves the field as it was.
    input.setText ("   ");
    pressReturn();
    EXPECT_TRUE (sent.empty());
    EXPECT_EQ (input.getText(), "   ");

    input.setText ("  hello there  ");
    pressReturn();
    input.setText ("pinned");
    // The event is built by hand and given to the panel itself, at the centre of the pin, with one
    // click and no drag. No window is needed for this.
    p.pop.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(),
                                       p.pop.pinToggle().getCentre().toFloat(), {}, 0, 0, 0, 0, 0, &p.pop, &p.pop, {},
                                       p.pop.pinToggle().getCentre().toFloat(), {}, 1, false));
    EXPECT_TRUE (p.pop.isPinNextToBar());
    // No getCurrentBar is set yet, so the pinned line goes out with bar 0; an unpinned one carries
    // -1. Sending also switches the pin off, which is why it is pressed again before "at six".
    pressReturn();
    EXPECT_FALSE (p.pop.isPinNextToBar());
    p.pop.getCurrentBar = [] { return 6; };
    p.pop.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(),
                                       p.pop.pinToggle().getCentre().toFloat(), {}, 0, 0, 0, 0, 0, &p.pop, &p.pop, {},
                                       p.pop.pinToggle().getCentre().toFloat(), {}, 1, false));
    input.setText ("at six");
    pressReturn();
    EXPECT_EQ (sent,
               (std::vector<std::pair<juce::String, int>> { { "hello there", -1 }, { "pinned", 0 }, { "at six", 6 } }));
    EXPECT_TRUE (input.getText().isEmpty());
    // The field takes at most 200 characters.
    input.setText ({});
    // Text is inserted the way typing or pasting inserts it, since that is where the field applies
    // its length limit.
    input.insertTextAtCaret (juce::String::repeatedString ("x", 10000));
    EXPECT_EQ (input.getText().length(), 200);
}

TEST (ChatPopup, RowsStackFromTheBottomAndScrollOnlyWhenTheyOverflow)
{
    Popup p;
    p.pop.setOpen (true);
    const auto& mine = p.line ("You", -1, "hi");
    // The size is that of the bubble: the text's width plus 20 px in all, and 29 px high for one
    // line. Each further line adds 17.
    const auto oneWord = p.pop.measureMessage (mine);
    EXPECT_EQ (oneWord.x, widgets::textWidthCeil (widgets::regularFont13(), "hi") + 20);
    EXPECT_EQ (oneWord.y, 29);
    const auto* row = p.rowOf (mine.id);
    ASSERT_NE (row, nullptr);
    EXPECT_EQ (row->body.getRight(), kW - 28);
    EXPECT_EQ (row->body.getBottom(), kH - 152);

    // A pinned line is 21 px taller than the same line unpinned; a "not sent" one 17 px taller and as wide as
    // its status line.
    auto pinned = mine;
    pinned.bar = 3;
    EXPECT_EQ (p.pop.rowHeight (pinned) - p.pop.rowHeight (mine), 21);
    auto refused = mine;
    refused.sendStatus = 2;
    const auto refusedSize = p.pop.measureMessage (refused);
    EXPECT_EQ (refusedSize.y, oneWord.y + 17);
    EXPECT_EQ (
        refusedSize.x,
        std::min (256, widgets::textWidthCeil (widgets::regularFont12(), "Not sent - too many messages at once")) + 20);
    const auto& peer = p.line ("Ana", 3, "a long line that wraps because it goes on and on past the bubble width", 2);
    row = p.rowOf (peer.id);
    ASSERT_NE (row, nullptr);
    EXPECT_EQ (row->body.getX(), kW - 304);
    EXPECT_LE (row->body.getWidth(), 195 + 20);
    EXPECT_GE (row->body.getHeight(), 29 + 17);
    EXPECT_EQ (row->barPill.getY(), row->authorArea.getY() + 14);

    // A word wider than the bubble is cut to fit it rather than running out of it.
    auto longWord = mine;
    longWord.text = juce::String::repeatedString ("w", 200);
    const auto longSize = p.pop.measureMessage (longWord);
    EXPECT_LE (longSize.x, 195 + 20);
    // Text gets at most 195 px of the bubble's 215. The lower bound shows that a line is filled
    // until the next letter would not fit, and not broken far too early.
    EXPECT_GE (longSize.x, 195 + 20 - 20);
    EXPECT_GT (longSize.y, 29 + 17 * 5);

    // Two short rows fit: the wheel does nothing.
    const auto wheel = [&p] (float delta)
    {
        juce::MouseWheelDetails d {};
        d.deltaY = delta;
        p.pop.mouseWheelMove (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { 400.0f, 300.0f },
                                                {}, 0, 0, 0, 0, 0, &p.pop, &p.pop, {}, { 400.0f, 300.0f }, {}, 0,
                                                false),
                              d);
    };
    wheel (1.0f);
    EXPECT_EQ (p.pop.scrollOffset, 0);

    // A thousand lines, with the awkward ones among them: the log keeps the newest 200, ids keep growing, the
    // view scrolls up to the oldest kept row and no further.
    const char* awkward[] = { "\xf0\x9f\x8e\xb8\xf0\x9f\xa5\x81 emoji", "tab\there\x01\x07 bell",
                              "\xc3\x28\xa0\xa1 bad utf-8" };
    // The two lines above took ids 1 and 2, so this loop gives 3 to 1002. Keeping 200 leaves 1002
    // - 199 = 803 as the oldest, which is the line made at i = 800.
    for (int i = 0; i < 1000; ++i)
        p.line ("Bo", i % 14,
                i % 250 == 0 ? juce::String::repeatedString ("w", 10000)
                             : juce::String::fromUTF8 (awkward[i % 3]) + juce::String (i));
    ASSERT_EQ (p.pop.entries.size(), 200u);
    EXPECT_EQ (p.pop.entries.back().id, 1002u);
    EXPECT_EQ (p.pop.entries.front().id, 803u);
    int total = 0;
    for (const auto& e : p.pop.entries)
        total += p.pop.rowHeight (e);
    // One full notch moves 96 px. The end of the scroll is the height of all kept rows less the
    // 298 px in view, so a thousand notches stop there.
    wheel (1.0f);
    EXPECT_EQ (p.pop.scrollOffset, 96);
    for (int i = 0; i < 1000; ++i)
        wheel (1.0f);
    EXPECT_EQ (p.pop.scrollOffset, total - 298);
    EXPECT_EQ (p.pop.layoutRows().back().entry->id, 803u);
    // Painted while scrolled to the oldest rows, emoji, control characters and broken UTF-8
    // included. No pixel is compared; the step is there to show that drawing such text gets
    // through.
    juce::Image image (juce::Image::ARGB, kW, kH, true);
    juce::Graphics g (image);
    p.pop.paintEntireComponent (g, false);

    // Closing drops the scroll; an unknown id reveals nothing; a known one opens and scrolls to it.
    p.pop.setOpen (false);
    EXPECT_EQ (p.pop.scrollOffset, 0);
    // Entry 5 was dropped when the log was cut to 200, so the panel must stay closed. Entry 900
    // lies between 803 and 1002 and is still there.
    p.pop.revealEntry (5);
    EXPECT_FALSE (p.pop.isOpen());
    p.pop.revealEntry (900);
    EXPECT_TRUE (p.pop.isOpen());
    EXPECT_EQ (p.pop.getHighlightedEntryId(), 900u);
    EXPECT_NE (p.rowOf (900), nullptr);
    // The highlight lasts 1400 ms and ends in tick, not by itself: it is still on at 1399 and off
    // at 1400. Ids start at 1, which leaves 0 free to mean no highlight.
    p.clock += 1399;
    p.pop.tick();
    EXPECT_EQ (p.pop.getHighlightedEntryId(), 900u);
    p.clock += 1;
    p.pop.tick();
    EXPECT_EQ (p.pop.getHighlightedEntryId(), 0u);
}

TEST (ChatPopup, CardClicksSaveOrRetryDragsOnceAndDiscardAsksTwice)
{
    Popup p;
    p.pop.setOpen (true);
    // Declared after the popup, so it is destroyed first and takes the panel off the desktop while
    // the panel still exists. The panel is already open, as a closed one lets clicks through.
    DesktopDriver mouse (p.pop);
    ASSERT_TRUE (mouse.ready());
    std::vector<juce::String> raised;
    p.pop.onSaveAttachment = [&raised] (int id) { raised.push_back ("save " + juce::String (id)); };
    p.pop.onRetryAttachment = [&raised] (int id) { raised.push_back ("retry " + juce::String (id)); };
    p.pop.onDiscardAttachment = [&raised] (int id) { raised.push_back ("discard " + juce::String (id)); };
    p.pop.onDragAttachment = [&raised] (int id) { raised.push_back ("drag " + juce::String (id)); };

    auto preparing = incoming (4, 4);
    preparing.preparing = true;
    const auto idOwn = p.file (1, "mine.wav", 10, popupOwn (3)).id;
    const auto idPrep = p.file (2, "prep.wav", 10, preparing).id;
    const auto idReady = p.file (3, "ready.wav", 10, incoming (4, 4)).id;
    // A point 60 px left of the card's middle, on the card but off its discard button. It is
    // worked out again on each call from a fresh layout.
    const auto centre = [&p] (std::uint64_t id)
    { return p.rowOf (id)->body.toFloat().getCentre().translated (-60, 0); };

    mouse.click (centre (idReady));
    mouse.click (centre (idOwn));
    mouse.click (centre (idPrep));
    // A click on one's own file that was not shared asks for a retry, and on a received one for a
    // save. The numbers are attachment ids, although the points were found through entry ids.
    EXPECT_EQ (raised, (std::vector<juce::String> { "save 3", "retry 1" }));

    // 7 px is still a click; 8 px is a drag, raised once, and no click follows.
    raised.clear();
    auto at = centre (idReady);
    mouse.press (at);
    mouse.drag (at.translated (7, 0));
    mouse.release (at.translated (7, 0));
    mouse.press (at);
    mouse.drag (at.translated (8, 0));
    mouse.drag (at.translated (30, 0));
    mouse.release (at.translated (30, 0));
    EXPECT_EQ (raised, (std::vector<juce::String> { "save 3", "drag 3" }));

    // The discard arms on the first click and fires on the second within 4000 ms; a lapse re-arms.
    raised.clear();
    // Looked up before each click, as arming may change the card's layout and an old position
    // could miss the button.
    const auto discardAt = [&p, idReady] { return p.rowOf (idReady)->discardButton.toFloat().getCentre(); };
    mouse.click (discardAt());
    EXPECT_EQ (p.pop.getArmedDiscardId(), 3);
    EXPECT_TRUE (raised.empty());
    p.clock += 4000;
    p.pop.tick();
    EXPECT_EQ (p.pop.getArmedDiscardId(), 0);
    mouse.click (discardAt());
    // The driver puts presses 5000 ms apart in its event times, yet the second click still counts.
    // The limit is measured on the panel's own clock, which only this test moves: 3999 is in time,
    // 4000 above was not.
    p.clock += 3999;
    p.pop.tick();
    mouse.click (discardAt());
    EXPECT_EQ (raised, std::vector<juce::String> { "discard 3" });
    // A press elsewhere on the panel lapses an armed discard.
    mouse.click (discardAt());
    mouse.click (p.pop.cardBounds().toFloat().getCentre().withY ((float) p.pop.cardBounds().getY() + 20.0f));
    EXPECT_EQ (p.pop.getArmedDiscardId(), 0);
}

TEST (ChatPopup, FilesDropOnlyOnTheOpenCardAndClicksPassAroundIt)
{
    Popup p;
    juce::StringArray dropped;
    p.pop.onFilesDropped = [&dropped] (const juce::StringArray& files) { dropped.addArray (files); };
    const juce::StringArray files { "/tmp/a.wav" };
    const auto inside = p.pop.cardBounds().getCentre();

    // While closed, the panel covers its whole area but takes neither drops nor clicks, even at
    // the middle of the card.
    p.pop.filesDropped (files, inside.x, inside.y);
    EXPECT_TRUE (dropped.isEmpty());
    EXPECT_FALSE (p.pop.hitTest (inside.x, inside.y));

    p.pop.setOpen (true);
    p.pop.fileDragEnter (files, inside.x, inside.y);
    EXPECT_TRUE (p.pop.isDropHover());
    // Hover follows the position, not only enter and exit: moving to a point outside the card,
    // though still inside the component, ends it.
    p.pop.fileDragMove (files, 10, 10);
    EXPECT_FALSE (p.pop.isDropHover());
    p.pop.filesDropped (files, 10, 10);
    EXPECT_TRUE (dropped.isEmpty());
    p.pop.filesDropped (files, inside.x, inside.y);
    EXPECT_EQ (dropped, files);
    EXPECT_TRUE (p.pop.hitTest (inside.x, inside.y));
    EXPECT_FALSE (p.pop.hitTest (10, 10));
    EXPECT_FALSE (p.pop.hitTest (kW - 10, kH - 40));

    // The attach button while sharing is off takes the press and raises nothing.
    int attaches = 0;
    p.pop.onAttachClicked = [&attaches] { ++attaches; };
    p.pop.attachEnabled = false;
    DesktopDriver mouse (p.pop);
    mouse.click (p.pop.attachButton().toFloat().getCentre());
    p.pop.attachEnabled = true;
    // The flag is read at the time of the press, so switching it on needs no further call. The
    // single count comes from this second click.
    mouse.click (p.pop.attachButton().toFloat().getCentre());
    EXPECT_EQ (attaches, 1);
}

TEST (ChatPopup, SheetsOfThreePeersAndEveryCardStateInTwoThemes)
{
    for (const auto theme : { tokens::ThemeId::tavorine, tokens::ThemeId::daylight })
    {
        // Hides the probe theme of the same name, so that the sheets are drawn in a real theme's
        // colours.
        const auto& t = tokens::tokensForTheme (theme);
        const auto sheet = [&] (const juce::String& name, const std::function<void (Popup&)>& fill)
        {
            Popup p;
            // Replaces the fixture's 600 by 600 with the sheet's size. It comes before the fill,
            // so the lines are added to a panel that already has its final size.
            p.pop.setBounds (0, 0, 340, 520);
            p.pop.applyTokens (&t);
            p.pop.setOpen (true);
            fill (p);
            juce::Image image (juce::Image::ARGB, 340, 520, true);
            {
                // The inner block ends the drawing before the pixels are read. The background is
                // filled first because the panel leaves the area around its card unpainted.
                juce::Graphics g (image);
                g.fillAll (t.surface0);
                p.pop.paintEntireComponent (g, false);
            }
            EXPECT_TRUE (anyPixelNear (image, p.pop.cardBounds(), t.surface2, 2));
            // The theme's number is part of the file name, so the second theme does not overwrite
            // the first one's sheet.
            EXPECT_TRUE (writePng (image, renderedSheetFolder ("chat-sheets")
                                              .getChildFile (name + "-theme-" + juce::String ((int) theme) + ".png")));
        };
        sheet ("chat-lines",
               [] (Popup& p)
               {
                   p.line ("Ana", 2, "Can we loop the bridge?", 7);
                   p.line ("Bo", 4, utf8 ("Sure \xe2\x80\x94 after the second chorus \xf0\x9f\x8e\xb8"));
                   p.line ("Cleo", 9, juce::String::repeatedString ("w", 40));
                   p.line ("You", -1, "Sending the stems now", 8);
                   p.line ("You", -1, "one more", -1, 2);
                   p.pop.appendSessionNotice ("Chat reconnected through a different hub.");
               });
        sheet ("chat-cards",
               [] (Popup& p)
               {
                   auto failed = incoming (2, 4);
                   failed.failedVerification = true;
                   p.file (1, "bridge loop.wav", 1572864, incoming (3, 8), 2);
                   p.file (2, "stems.zip", 1048575, popupOwn (1));
                   p.file (3, "click.wav", 2048, failed, 4);
                   p.file (4, "vocals.flac", 2147483648LL, incoming (4, 4), 9);
                   // Attachment 4 is complete, so arming it puts the discard question on the
                   // sheet. Arming the failed file 3 would show its failure text unchanged.
                   p.pop.setArmedDiscard (4);
               });
    }
}
} // namespace
} // namespace kestrove::rewrite::testing
