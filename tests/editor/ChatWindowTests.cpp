// Chat and shared files between three windows of one DAW project: the first instance is the Hub, the other two
// contribute, and lines and files travel through the Hub's port as the track-link passes run (driven by hand).
// Everything is done in the windows' chat popups as a person would (typing, Return, presses on the cards, a file
// dropped on the panel); the file dialogs and the drag out go through the window's seam.

#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "shell/RegionTestSupport.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

#include <random>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
using shell::ChatPopup;

/** One instance and its window, with the dialogs answered by the test. */
struct ChatMember
{
    explicit ChatMember (const juce::String& name) { processor.setDisplayName (name); }

    void open()
    {
        PluginEditor::Seams seams;
        seams.counter = [this] { return *clock; };
        seams.startTimer = false;
        seams.chatFiles.chooseFile =
            [this] (const editor::FileDialogRequest& request, std::function<void (const juce::File&)> done)
        {
            requests.push_back (request);
            done (answer);
        };
        seams.chatFiles.dragFileOut = [this] (const juce::File& file) { dragged.push_back (file); };
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
    }

    ChatPopup& pop() { return editor->getChatPopup(); }

    void type (const juce::String& text)
    {
        auto& input = pop().getInput();
        input.setText (text);
        input.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        pumpMessages();
    }

    juce::MouseEvent event (juce::Point<float> at, juce::Point<float> down)
    {
        return { juce::Desktop::getInstance().getMainMouseSource(),
                 at,
                 {},
                 0.0f,
                 0.0f,
                 0.0f,
                 0.0f,
                 0.0f,
                 &pop(),
                 &pop(),
                 juce::Time(),
                 down,
                 juce::Time(),
                 1,
                 at != down };
    }

    void click (juce::Point<float> at)
    {
        pop().mouseDown (event (at, at));
        pop().mouseUp (event (at, at));
    }

    void dragFrom (juce::Point<float> at)
    {
        const auto to = at.translated (40.0f, 0.0f);
        pop().mouseDown (event (at, at));
        pop().mouseDrag (event (to, at));
        pop().mouseUp (event (to, at));
    }

    const shell::ChatRowLayout* cardOf (int attachmentId)
    {
        rows = pop().layoutRows();
        for (const auto& row : rows)
            if (row.entry->isAttachment && row.entry->attachmentId == attachmentId)
                return &row;
        return nullptr;
    }

    juce::Point<float> cardPoint (int attachmentId)
    {
        return cardOf (attachmentId)->body.toFloat().getCentre().translated (-60, 0);
    }

    const shell::ChatLogEntry* entryWithText (const juce::String& text)
    {
        for (const auto& e : pop().entries)
            if (e.text == text)
                return &e;
        return nullptr;
    }

    int fileIdNamed (const juce::String& name)
    {
        for (const auto& e : pop().entries)
            if (e.isAttachment && e.fileName == name)
                return e.attachmentId;
        return 0;
    }

    juce::StringArray toastTitles()
    {
        juce::StringArray titles;
        auto& toasts = editor->getToasts();
        for (int id = 1; id < 256; ++id)
            if (auto* t = toasts.findToast (id); t != nullptr && ! toasts.isClosing (id))
                titles.add (t->getContent().title);
        return titles;
    }

    juce::String toastBody (const juce::String& title)
    {
        auto& toasts = editor->getToasts();
        for (int id = 255; id >= 1; --id)
            if (auto* t = toasts.findToast (id); t != nullptr && t->getContent().title == title)
                return t->getContent().body;
        return {};
    }

    juce::uint32* clock = nullptr;
    PluginProcessor processor { false };
    std::unique_ptr<PluginEditor> editor;
    std::vector<editor::FileDialogRequest> requests;
    std::vector<juce::File> dragged;
    juce::File answer;
    std::vector<shell::ChatRowLayout> rows;
};

struct ChatWindows : ::testing::Test
{
    ChatWindows()
    {
        for (auto* w : { &a, &b, &c })
        {
            w->clock = &clock;
            w->open();
        }
    }

    /** The track-link passes of every instance, then each window's chat pass. */
    void pass()
    {
        for (auto* w : { &a, &b, &c })
            w->processor.getHubLink().serviceTrackLink();
        pumpMessages();
        clock += PluginEditor::chatPeriodMs;
        for (auto* w : { &a, &b, &c })
            w->editor->runPass();
    }

    bool passUntil (const std::function<bool()>& condition)
    {
        return waitUntil (
            [&]
            {
                pass();
                return condition();
            },
            20000);
    }

    juce::uint32 clock = 0x40000000u;
    ChatMember a { "Hana" }, b { "Tom" }, c { "Cleo" };
};

juce::MemoryBlock windowRandomBytes (std::size_t size, unsigned seed)
{
    juce::MemoryBlock block (size);
    std::mt19937 random (seed);
    auto* bytes = static_cast<std::uint8_t*> (block.getData());
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = (std::uint8_t) random();
    return block;
}

juce::String sha256Of (const juce::File& file)
{
    return juce::SHA256 (file).toHexString();
}

TEST_F (ChatWindows, ALineTypedInOnePopupReachesTheOthersAndTheBadgeCountsUntilOpened)
{
    ASSERT_EQ (a.processor.getInstanceRole(), HubLinkOrchestrator::roleHub);
    b.pop().setOpen (true);
    b.type ("  from the track  ");
    ASSERT_TRUE (passUntil ([&] { return a.entryWithText ("from the track") && c.entryWithText ("from the track"); }));

    // The sender sees its own line as "You" on the right; the others see the sender's name in the same upper lane
    // colour, and count it while their popup is closed.
    const auto* own = b.entryWithText ("from the track");
    ASSERT_NE (own, nullptr);
    EXPECT_EQ (own->author, "You");
    EXPECT_EQ (own->colourIndex, -1);
    EXPECT_EQ (own->sendStatus, 0);
    const auto* atHub = a.entryWithText ("from the track");
    const auto* atC = c.entryWithText ("from the track");
    EXPECT_EQ (atHub->author, "Tom");
    EXPECT_EQ (atC->author, "Tom");
    EXPECT_EQ (atHub->colourIndex, atC->colourIndex);
    EXPECT_GE (atC->colourIndex, 6);
    EXPECT_LE (atC->colourIndex, 11);
    EXPECT_EQ (c.editor->getFooter().chatLabel(), "Chat (1)");
    EXPECT_EQ (b.editor->getFooter().chatLabel(), "Chat");

    // The chip opens the popup and clears the count; a line arriving while it is open never counts.
    c.editor->getFooter().onChatClick();
    EXPECT_TRUE (c.pop().isOpen());
    EXPECT_EQ (c.editor->getFooter().chatCount, 0);
    a.pop().setOpen (true);
    a.type ("hub here");
    ASSERT_TRUE (passUntil ([&] { return c.entryWithText ("hub here") && b.entryWithText ("hub here"); }));
    EXPECT_EQ (c.editor->getFooter().chatCount, 0);
    EXPECT_EQ (b.entryWithText ("hub here")->author, "Hana");

    // The eleventh line within the window is kept, marked and warned about once.
    for (int i = 1; i <= 11; ++i)
        c.type ("line " + juce::String (i));
    const auto* refused = c.entryWithText ("line 11");
    ASSERT_NE (refused, nullptr);
    EXPECT_EQ (refused->sendStatus, 2);
    EXPECT_EQ (c.entryWithText ("line 10")->sendStatus, 0);
    EXPECT_EQ (c.toastTitles().indexOf ("Message not sent"), 0);
    EXPECT_EQ (c.toastBody ("Message not sent"), "Too many messages at once - wait a moment, then send it again.");
    ASSERT_TRUE (passUntil ([&] { return b.entryWithText ("line 10") != nullptr; }));
    EXPECT_EQ (b.entryWithText ("line 11"), nullptr);
    // Open, so nothing counts.
    EXPECT_EQ (b.editor->getFooter().chatLabel(), "Chat");

    // With no Hub in the project a line is kept as not sent, with the Hub's warning; once another instance is
    // the Hub, the chat says it comes through a different one.
    a.processor.setInstanceRole (HubLinkOrchestrator::roleSend);
    pass();
    b.type ("anyone there");
    ASSERT_NE (b.entryWithText ("anyone there"), nullptr);
    EXPECT_EQ (b.entryWithText ("anyone there")->sendStatus, 1);
    EXPECT_EQ (b.toastBody ("Message not sent"), "Chat goes through the Hub, and none is reachable. Pick a hub, or "
                                                 "use \"Make this the Hub\" in the track panel.");
    c.processor.setInstanceRole (HubLinkOrchestrator::roleHub);
    ASSERT_TRUE (passUntil ([&] { return b.entryWithText ("Chat reconnected through a different hub.") != nullptr; }));
    EXPECT_EQ (b.entryWithText ("Chat reconnected through a different hub.")->author, "Session");

    // Reopening the window shows the refused line again without a new warning.
    c.editor.reset();
    c.open();
    ASSERT_NE (c.entryWithText ("line 11"), nullptr);
    EXPECT_EQ (c.entryWithText ("line 11")->sendStatus, 2);
    EXPECT_TRUE (c.toastTitles().isEmpty());
}

TEST_F (ChatWindows, ATrackSaysWhenItsChatStopsAndStartsReachingAHub)
{
    const juce::String lost = "Chat is not reaching a hub - messages go nowhere. Pick a hub, or use \"Make this the "
                              "Hub\", in the track panel.";
    const juce::String back = "Chat is reaching the hub again.";
    const auto count = [] (ChatMember& w, const juce::String& text)
    {
        return std::count_if (w.pop().entries.begin(), w.pop().entries.end(),
                              [&] (const auto& e) { return e.text == text; });
    };

    // While the Hub is there nobody is told anything.
    pass();
    pass();
    for (auto* w : { &a, &b, &c })
        EXPECT_EQ (count (*w, lost) + count (*w, back), 0);

    // The Hub steps down: lines from others stop arriving at the tracks, and each track says so once.
    a.processor.setInstanceRole (HubLinkOrchestrator::roleSend);
    EXPECT_TRUE (passUntil ([&] { return count (b, lost) == 1 && count (c, lost) == 1; }));
    pass();
    EXPECT_EQ (count (b, lost), 1);
    EXPECT_EQ (count (c, lost), 1);
    ASSERT_NE (b.entryWithText (lost), nullptr);
    EXPECT_EQ (b.entryWithText (lost)->author, "Session");

    // A Hub again: both say, once, that their chat is back.
    c.processor.setInstanceRole (HubLinkOrchestrator::roleHub);
    ASSERT_TRUE (passUntil ([&] { return count (b, back) == 1 && count (c, back) == 1; }));
    pass();
    EXPECT_EQ (count (b, back), 1);
    EXPECT_EQ (count (c, back), 1);
    EXPECT_EQ (count (b, lost), 1);

    // A window opened while the Hub is reachable starts without either notice.
    b.editor.reset();
    b.open();
    pass();
    EXPECT_EQ (count (b, lost) + count (b, back), 0);
}

TEST_F (ChatWindows, ArrivingLinesKeepTheNewestInViewUnlessTheReaderScrolledUp)
{
    // Enough of Tom's lines to overflow Cleo's log.
    c.pop().setOpen (true);
    b.pop().setOpen (true);
    for (int i = 1; i <= 8; ++i)
        b.type ("verse " + juce::String (i));
    ASSERT_TRUE (passUntil ([&] { return c.entryWithText ("verse 8") != nullptr; }));
    EXPECT_EQ (c.pop().scrollOffset, 0);
    const auto rowOf = [&] (const juce::String& text)
    {
        for (const auto& row : c.pop().layoutRows())
            if (row.entry->text == text)
                return row.body;
        return juce::Rectangle<int>();
    };

    // Cleo scrolls up to an older line: a line arriving now leaves it where she reads it.
    const juce::Point<float> inLog { (float) c.pop().getWidth() - 150.0f, (float) c.pop().getHeight() - 300.0f };
    juce::MouseWheelDetails up {};
    up.deltaY = 1.0f;
    c.pop().mouseWheelMove (c.event (inLog, inLog), up);
    ASSERT_EQ (c.pop().scrollOffset, 96);
    const auto reading = rowOf ("verse 3");
    ASSERT_FALSE (reading.isEmpty());
    a.pop().setOpen (true);
    a.type ("hub here");
    ASSERT_TRUE (passUntil ([&] { return c.entryWithText ("hub here") != nullptr; }));
    EXPECT_EQ (c.pop().scrollOffset, 96 + c.pop().rowHeight (*c.entryWithText ("hub here")));
    EXPECT_EQ (rowOf ("verse 3"), reading);

    // Her own line brings the view back down to the newest row.
    c.type ("back to it");
    EXPECT_EQ (c.pop().scrollOffset, 0);
    EXPECT_FALSE (rowOf ("back to it").isEmpty());
}

TEST_F (ChatWindows, AFileDroppedOnOnePopupIsSavedFromAnothersCardWithTheSameBytes)
{
    const auto folder = juce::File::createTempFile ("chat-files");
    ASSERT_TRUE (folder.createDirectory());
    const auto content = windowRandomBytes (2 * 131072 + 777, 9);
    const auto source = folder.getChildFile ("bridge take.wav");
    ASSERT_TRUE (source.replaceWithData (content.getData(), content.getSize()));
    const auto link = folder.getChildFile ("link to take.wav");
    ASSERT_TRUE (source.createSymbolicLink (link, true));
    const auto empty = folder.getChildFile ("empty.wav");
    ASSERT_TRUE (empty.create());

    // Drops outside the card, or on a closed popup, share nothing; two items share the first file among them.
    b.pop().setOpen (true);
    const auto inside = b.pop().cardBounds().getCentre();
    b.pop().filesDropped ({ source.getFullPathName() }, 5, 5);
    b.pop().filesDropped ({ folder.getFullPathName(), link.getFullPathName() }, inside.x, inside.y);
    EXPECT_TRUE (b.toastTitles().contains ("One file at a time"));
    ASSERT_TRUE (passUntil ([&] { return c.fileIdNamed ("link to take.wav") != 0; }));
    EXPECT_EQ (c.editor->getFooter().chatLabel(), "Chat (1)");
    EXPECT_EQ (b.fileIdNamed ("link to take.wav") != 0, true);

    // An empty file is refused with the service's reason.
    b.pop().filesDropped ({ empty.getFullPathName() }, inside.x, inside.y);
    EXPECT_EQ (b.toastBody ("Couldn't share file"), "File is empty");
    // One byte over the limit (a sparse file) is refused the same way.
    const auto huge = folder.getChildFile ("huge.wav");
    ASSERT_TRUE (huge.create());
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), 268435457), 0);
    b.pop().filesDropped ({ huge.getFullPathName() }, inside.x, inside.y);
    EXPECT_EQ (b.toastBody ("Couldn't share file"), "Files up to 256 MB can be shared");

    // C's card fills as the parts reach the Hub; a click saves where the dialog says.
    const int id = c.fileIdNamed ("link to take.wav");
    ASSERT_TRUE (passUntil ([&] { return c.pop().attachmentStates[id].complete; }));
    c.pop().setOpen (true);
    EXPECT_EQ (c.editor->getFooter().chatCount, 0);
    const auto target = folder.getChildFile ("saved.wav");
    c.answer = target;
    c.click (c.cardPoint (id));
    ASSERT_EQ (c.requests.size(), 1u);
    EXPECT_EQ (c.requests[0].title, "Save attachment");
    EXPECT_TRUE (c.requests[0].save);
    EXPECT_EQ (c.requests[0].initial, editor::userMusicFolder().getChildFile ("link to take.wav"));
    ASSERT_TRUE (passUntil ([&] { return c.toastTitles().contains ("Attachment saved"); }));
    EXPECT_EQ (sha256Of (target), sha256Of (source));

    // A cancelled dialog does nothing.
    c.answer = juce::File();
    c.click (c.cardPoint (id));
    EXPECT_EQ (c.requests.size(), 2u);

    // Dragging the card first prepares a copy, then drags it out.
    c.dragFrom (c.cardPoint (id));
    EXPECT_TRUE (c.toastTitles().contains (juce::String::fromUTF8 ("Preparing file\xe2\x80\xa6")));
    ASSERT_TRUE (passUntil ([&] { return c.toastTitles().contains ("File ready"); }));
    c.dragFrom (c.cardPoint (id));
    ASSERT_EQ (c.dragged.size(), 1u);
    EXPECT_EQ (sha256Of (c.dragged[0]), sha256Of (source));

    // Discard asks twice, then the card leaves the log.
    const auto discardAt = [&] { return c.cardOf (id)->discardButton.toFloat().getCentre(); };
    c.click (discardAt());
    EXPECT_EQ (c.pop().getArmedDiscardId(), id);
    c.click (discardAt());
    EXPECT_TRUE (c.toastTitles().contains ("Attachment discarded"));
    EXPECT_EQ (c.fileIdNamed ("link to take.wav"), 0);
    EXPECT_EQ (c.pop().restoreCount, 1);

    // Restore brings it back once the Hub is polled again.
    c.pop().onRestoreClicked();
    EXPECT_TRUE (c.toastTitles().contains ("Restoring shared files"));
    EXPECT_EQ (c.toastBody ("Restoring shared files"), "1 file will reappear as the hub is polled again.");
    ASSERT_TRUE (passUntil (
        [&]
        {
            const int back = c.fileIdNamed ("link to take.wav");
            return back != 0 && c.pop().attachmentStates[back].complete;
        }));

    // A folder that cannot be written: the save fails with the job's reason and nothing is written.
    const auto notAFolder = folder.getChildFile ("plain file");
    ASSERT_TRUE (notAFolder.replaceWithText ("x"));
    c.answer = notAFolder.getChildFile ("saved.wav");
    c.click (c.cardPoint (c.fileIdNamed ("link to take.wav")));
    ASSERT_TRUE (passUntil ([&] { return c.toastTitles().contains ("Save failed"); }));
    EXPECT_FALSE (c.answer.exists());

    // The card then asks for a retry, which checks the stored copy again.
    const int again = c.fileIdNamed ("link to take.wav");
    ASSERT_TRUE (c.pop().attachmentStates[again].failedVerification);
    c.click (c.cardOf (again)->retryButton.toFloat().getCentre());
    EXPECT_TRUE (c.toastTitles().contains ("Checking it again"));
    ASSERT_TRUE (passUntil ([&] { return c.pop().attachmentStates[again].staged; }));

    folder.deleteRecursively();
}
TEST_F (ChatWindows, AFileCutOffMidTransferByAHubChangeReachesTheNewHubWhole)
{
    const auto folder = juce::File::createTempFile ("chat-resend");
    ASSERT_TRUE (folder.createDirectory());
    // More parts than one pass hands over.
    const auto content = windowRandomBytes (40 * 131072 + 5, 21);
    const auto source = folder.getChildFile ("long take.wav");
    ASSERT_TRUE (source.replaceWithData (content.getData(), content.getSize()));

    b.pop().setOpen (true);
    const auto inside = b.pop().cardBounds().getCentre();
    b.pop().filesDropped ({ source.getFullPathName() }, inside.x, inside.y);
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return ! b.processor.getAttachments().getFileAttachments().empty();
        }));

    // One pass of the sender hands part of the file to the Hub; then the Hub moves to another instance, which
    // never had it.
    b.processor.getHubLink().serviceTrackLink();
    pumpMessages();
    const auto atHub = [&]
    {
        for (const auto& row : a.processor.getAttachments().getFileAttachments())
            if (row.name == "long take.wav")
                return row.partsHere;
        return -1;
    };
    ASSERT_GT (atHub(), 0);
    ASSERT_LT (atHub(), 41);
    a.processor.setInstanceRole (HubLinkOrchestrator::roleSend);
    c.processor.setInstanceRole (HubLinkOrchestrator::roleHub);
    // The sender offers it to the new Hub from the start on its own; nothing tells the user that a Hub stopped
    // sharing anything (the old one's copy went with its role, and none of the user's files is lost).
    ASSERT_TRUE (passUntil ([&] { return b.fileIdNamed ("long take.wav") != 0; }));
    const int id = b.fileIdNamed ("long take.wav");
    ASSERT_TRUE (passUntil ([&] { return b.pop().attachmentStates[id].sendState == 2; }));
    for (const auto& title : b.toastTitles())
        EXPECT_FALSE (title.startsWith ("The Hub stopped sharing")) << title;
    ASSERT_TRUE (passUntil (
        [&]
        {
            const int there = a.fileIdNamed ("long take.wav");
            return there != 0 && a.pop().attachmentStates[there].complete;
        }));
    a.pop().setOpen (true);
    a.answer = folder.getChildFile ("saved.wav");
    a.click (a.cardPoint (a.fileIdNamed ("long take.wav")));
    ASSERT_TRUE (passUntil ([&] { return a.toastTitles().contains ("Attachment saved"); }));
    EXPECT_EQ (sha256Of (a.answer), sha256Of (source));
    folder.deleteRecursively();
}

TEST_F (ChatWindows, TheSaveDialogProposesOnlyACleanNameInsideTheMusicFolder)
{
    // A sender's name that climbs out of the folder: only a cleaned last component is proposed.
    auto& ledger = c.processor.getAttachmentLedger();
    engine::filetransfer::Manifest manifest;
    manifest.name = "../../escape.wav";
    manifest.streamId = 77;
    {
        const std::lock_guard<std::mutex> lock (ledger.getMutex());
        ASSERT_NE (ledger.add (0, manifest, "Mallory", false, false, 0), 0);
    }
    pass();
    const int id = c.fileIdNamed ("../../escape.wav");
    ASSERT_NE (id, 0);
    c.pop().setOpen (true);
    c.click (c.cardPoint (id));
    ASSERT_EQ (c.requests.size(), 1u);
    const auto proposed = c.requests[0].initial;
    EXPECT_EQ (proposed.getParentDirectory(), editor::userMusicFolder());
    EXPECT_FALSE (proposed.getFileName().contains ("..")) << proposed.getFullPathName();
    EXPECT_TRUE (proposed.getFileName().endsWith ("escape.wav")) << proposed.getFullPathName();
}
} // namespace
} // namespace kestrove::rewrite::testing
