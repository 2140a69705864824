// The session body's extras in the window, against a real processor with in-memory links: the digest's rows,
// its bookkeeping when dismissed (also across windows and for ten thousand chunks), the peer popover's view,
// opening and a peer leaving while it shows, and the coverage block fed from the session.

#include "editor/SessionEditorSupport.h"

#include "editor/session/DigestLines.h"
#include "hoststate/PeerDigestBook.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrove::rewrite::testing
{
namespace
{
const juce::String extrasDot = juce::String::fromUTF8 (" \xc2\xb7 ");
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x93");

std::array<juce::String, 6> extrasNames (std::initializer_list<std::pair<int, const char*>> named)
{
    std::array<juce::String, 6> out;
    for (const auto& [slot, name] : named)
        out[(size_t) slot] = name;
    return out;
}

TEST (DigestLines, BarsTakesNamesAndColoursAsTheRowsReadThem)
{
    struct Case
    {
        engine::DigestEntry entry;
        int num, den;
        juce::String text;
        int colour;
    };
    const auto table = extrasNames ({ { 1, "Ada" }, { 3, "Cy" } });
    for (const auto& c :
         { Case { { 3, 16.0, 31.5, 3 }, 4, 4, "Cy updated bars 5" + dash + "8" + extrasDot + "3 takes", 1 },
           Case { { 3, 16.0, 20.0, 1 }, 4, 4, "Cy updated bar 5" + extrasDot + "1 take", 1 },
           Case { { 1, 0.0, 4.0, 2 }, 4, 4, "Ada updated bar 1" + extrasDot + "2 takes", 0 },
           Case { { 2, 0.0, 6.5, 2 }, 6, 8, "Peer 2 updated bars 1" + dash + "3" + extrasDot + "2 takes", 0 },
           Case { { 2, 8.0, 12.0, 4 }, 0, 4, "Peer 2 updated bar 3" + extrasDot + "4 takes", 0 },
           Case { { 2, 8.0, 12.0, 4 }, 4, 0, "Peer 2 updated bar 3" + extrasDot + "4 takes", 0 },
           Case { { 9, 0.0, 4.0, 1 }, 4, 4, "Peer 9 updated bar 1" + extrasDot + "1 take", 8 } })
    {
        const auto lines = editor::buildDigestLines ({ c.entry }, table, c.num, c.den);
        ASSERT_EQ (lines.size(), 1u);
        EXPECT_EQ (lines[0].text, c.text);
        EXPECT_EQ (lines[0].colourIndex, c.colour) << c.text;
        EXPECT_EQ (lines[0].slot, c.entry.slot);
        EXPECT_FLOAT_EQ (lines[0].startBeat, (float) c.entry.startBeat);
    }
    EXPECT_EQ (editor::digestSignature ({ { 2, 16.0, 31.5, 3 }, { 4, 0.0, 1.0, 1 } }),
               "2:16.000-31.500x3|4:0.000-1.000x1|");
}

engine::Chunk silentChunk (std::uint32_t slot, int tickStart, int tickEnd)
{
    engine::Chunk c;
    c.key = { slot, tickStart, tickEnd, 0, 0 };
    c.silenceMarker = true;
    return c;
}

TEST (DigestLines, DismissalKeepsTheNewestEightThousandAndFoldsTheRestIntoTheFloor)
{
    ConnectivityRig rig;
    auto& table = rig.processor.getPeerSlots();
    auto& book = rig.processor.getPeerDigestBook();
    table.ensureSlot (1);
    table.ensureSlot (2); // empty store: its records stay as they were
    {
        const std::lock_guard<std::mutex> lock (book.mutex);
        book.slot (1).watermark = 1.0e6; // a dismissal never lowers it
        book.slot (2).seen[{ 2, 0, 960, 0, 0 }] = 7;
        book.slot (2).floor = 3.0;
    }
    table.withStore (1,
                     [] (engine::ChunkStore& store)
                     {
                         for (int i = 0; i < 10000; ++i)
                             store.put (silentChunk (1, i * 960, (i + 1) * 960), false);
                     });
    editor::markAllDigestChunksSeen (book, table);

    const std::lock_guard<std::mutex> lock (book.mutex);
    const auto& one = book.slot (1);
    // End beats 1..10000 sorted: w is the one at index 10000 - 8193 = 1807, that is beat 1808.
    EXPECT_DOUBLE_EQ (one.floor, 1808.0);
    EXPECT_EQ (one.seen.size(), 8192u);
    EXPECT_EQ (one.seen.begin()->first.tickEnd, 1809 * 960);
    EXPECT_DOUBLE_EQ (one.watermark, 1.0e6);
    EXPECT_EQ (book.slot (2).seen.size(), 1u);
    EXPECT_DOUBLE_EQ (book.slot (2).floor, 3.0);
}

struct DigestWindow
{
    ConnectivityRig rig;
    std::unique_ptr<EditorOnRig> window;

    DigestWindow()
    {
        rig.processor.getPeerSlots().ensureSlot (2);
        rig.nameLane (2, "Bea");
    }

    void open()
    {
        window = std::make_unique<EditorOnRig> (rig.processor);
        window->editor->setSize (1056, 984);
    }

    // The digest duty runs once a second.
    void passSecond() { window->passFor (1050); }

    shell::DigestPanel& panel() { return window->editor->getDigestPanel(); }
};

TEST (DigestWindow, APeersTakesWhileAwayShowSinceYouLeftAndADismissalKeepsThemSeen)
{
    DigestWindow w;
    // Recorded by the peer while this window was away.
    w.rig.cacheChunk (2, 16);
    w.rig.cacheChunk (2, 17);
    w.open();
    w.passSecond();
    ASSERT_TRUE (w.panel().isVisible());
    ASSERT_EQ (w.panel().lines.size(), 1u);
    EXPECT_EQ (w.panel().lines[0].text, "Bea updated bar 5" + extrasDot + "2 takes");
    EXPECT_EQ (w.panel().getWidth(), 320);
    EXPECT_EQ (w.panel().getHeight(), 26 + 40);
    // With reduced motion it stands at once 12 in from the body's right edge and 36 below its top, and keeps
    // that place when the window is resized.
    w.window->editor->applyReduceMotion (true);
    w.window->editor->getFooter().onUpdatesClick();
    for (const int width : { 1056, 900 })
    {
        w.window->editor->setSize (width, 984);
        const auto body = w.window->editor->getLayout().activeBody;
        EXPECT_EQ (w.panel().getBounds(), juce::Rectangle<int> (body.getRight() - 332, body.getY() + 36, 320, 66));
    }

    // Closing it marks them seen: they do not come back, in this window or the next one.
    w.panel().closeButton.onClick();
    EXPECT_FALSE (w.panel().isVisible());
    EXPECT_TRUE (w.window->editor->isDigestDismissed());
    w.passSecond();
    EXPECT_FALSE (w.panel().isVisible());
    EXPECT_FALSE (w.window->editor->getFooter().updatesShown);
    w.window.reset();
    w.open();
    w.passSecond();
    w.passSecond();
    EXPECT_FALSE (w.panel().isVisible());

    // News after a dismissal in this window raises the footer's chip, which brings the panel back.
    w.window->editor->getDigestPanel().closeButton.onClick();
    w.rig.cacheChunk (2, 40);
    w.passSecond();
    EXPECT_FALSE (w.panel().isVisible());
    EXPECT_TRUE (w.window->editor->getFooter().updatesShown);
    w.window->editor->getFooter().onUpdatesClick();
    EXPECT_TRUE (w.panel().isVisible());
    ASSERT_EQ (w.panel().lines.size(), 1u);
    EXPECT_EQ (w.panel().lines[0].text, "Bea updated bar 11" + extrasDot + "1 take");
    EXPECT_FALSE (w.window->editor->getFooter().updatesShown);
}

TEST (DigestWindow, APeerThatConnectsAgainShowsWhatItBroughtWhileThePanelWasClosed)
{
    DigestWindow w;
    w.open();
    w.passSecond();
    EXPECT_FALSE (w.panel().isVisible()); // nothing new

    // Without a new connection, news the first duty did not show waits: the panel is not dirty.
    w.rig.cacheChunk (2, 0);
    w.passSecond();
    EXPECT_FALSE (w.panel().isVisible());
    // The peer comes back: what it holds that this user has not seen is listed.
    w.rig.connect (2);
    ASSERT_TRUE (pumpUntil ([&] { return w.rig.service().isLinkOpen (2); }));
    w.passSecond();
    ASSERT_TRUE (w.panel().isVisible());
    EXPECT_EQ (w.panel().lines[0].text, "Bea updated bar 1" + extrasDot + "1 take");
}

TEST (DigestWindow, ARowPastTheTimelinePlayedSoFarGrowsItAndScrollsThere)
{
    DigestWindow w;
    // The peer recorded at beat 400 while this instance, which has played nothing yet, was away.
    w.rig.cacheChunk (2, 400);
    w.open();
    w.passSecond();
    ASSERT_TRUE (w.panel().isVisible());
    ASSERT_EQ (w.panel().lines.size(), 1u);
    auto& playlist = w.window->editor->getActiveBody().playlist;
    ASSERT_LT (playlist.getViewState().lengthBeats, 400.0f);

    w.panel().onLineClicked (w.panel().lines[0]);
    const auto& view = playlist.getViewState();
    EXPECT_EQ (view.lengthBeats, 404.0f) << "whole bars holding the take";
    EXPECT_GT (view.scrollBeats, 300.0f) << "the take is brought up";
    EXPECT_LE (view.scrollBeats, 400.0f);
}

TEST (PeerPopoverWindow, TheViewReadsTheSlotAndFallsBackWithoutNamesOrCloudFigures)
{
    ConnectivityRig rig;
    auto& table = rig.processor.getPeerSlots();
    table.ensureSlot (1);
    table.ensureSlot (2);
    table.ensureSlot (3);
    rig.nameLane (1, "Ada");
    rig.nameLane (3, "Cy");
    rig.cacheChunk (1, 0);
    rig.service().setSendAllowed (3, false);
    rig.processor.setPeerOffset (2, -4.0);
    std::atomic<bool> paused { true };
    rig.processor.getChunkSender().setSendPausedFlag (&paused);
    EditorOnRig window (rig.processor);
    auto& editor = *window.editor;

    const auto two = editor.buildPeerSyncView (2);
    EXPECT_EQ (two.name, "Peer 2");
    EXPECT_EQ (two.colourIndex, 1);
    EXPECT_TRUE (two.offline);
    EXPECT_GT (two.sessionBytes, 0);
    EXPECT_EQ (two.cloudUsedBytes, two.sessionBytes);
    EXPECT_EQ (two.cloudCapBytes, (std::int64_t) 5368709120);
    EXPECT_EQ (two.notice, "Sync is paused - nothing is sent to any peer. Click SEND in the header to resume.");

    const auto three = editor.buildPeerSyncView (3);
    EXPECT_EQ (three.name, "Cy");
    EXPECT_EQ (three.colourIndex, 1); // Ada in slot 1 is the only named slot below
    EXPECT_FALSE (three.sendEnabled);
    EXPECT_TRUE (three.receiveEnabled);
    EXPECT_DOUBLE_EQ (three.timelineOffset, -4.0);
    EXPECT_EQ (editor.buildPeerSyncView (1).colourIndex, 0);

    paused = false;
    EXPECT_TRUE (editor.buildPeerSyncView (3).notice.isEmpty());
    for (const int slot : { 0, 6, -1 })
    {
        const auto v = editor.buildPeerSyncView (slot);
        EXPECT_TRUE (v.sendEnabled && v.receiveEnabled && v.offline) << slot;
        EXPECT_EQ (v.timelineOffset, 0.0);
    }
    rig.processor.getChunkSender().setSendPausedFlag (nullptr);
}

TEST (PeerPopoverWindow, OpensNextToTheLaneFollowsThePeerAndClosesWhenItsLaneGoes)
{
    ConnectivityRig rig;
    rig.processor.getPeerSlots().ensureSlot (2);
    rig.nameLane (2, "Bea");
    rig.cacheChunk (2, 0);
    EditorOnRig window (rig.processor);
    auto& editor = *window.editor;
    editor.setSize (1056, 984);
    auto& pop = editor.getPeerSyncPopover();

    editor.openPeerPopover (0, { 100, 100, 1, 1 }); // the own lane has no sync card
    EXPECT_FALSE (pop.isVisible());
    editor.openPeerPopover (2, { 300, 200, 0, 0 });
    ASSERT_TRUE (pop.isVisible());
    EXPECT_EQ (pop.cardBounds().getPosition(), juce::Point<int> (276, 212));
    EXPECT_EQ (pop.getBounds(), editor.getLayout().peerSyncPopover);
    EXPECT_EQ (pop.sendChip.getLabel(), "Send to Bea");
    EXPECT_EQ (pop.reconnectButton.getText(), "Re-invite");
    EXPECT_TRUE (pop.removeLaneButton.isVisible());

    // The peer connects while it shows: the card follows.
    rig.connect (2);
    ASSERT_TRUE (pumpUntil ([&] { return rig.service().isLinkOpen (2); }));
    window.passFor (600);
    EXPECT_FALSE (pop.offline);
    EXPECT_TRUE (pop.resyncButton.isVisible());
    EXPECT_EQ (pop.statusLine(), "Already connected");

    // The switch reaches the connectivity service; the card stays open.
    pop.sendChip.onToggle (false);
    EXPECT_FALSE (rig.service().isSendAllowed (2));
    EXPECT_TRUE (pop.isVisible());
    pop.setOffset (8.0);
    EXPECT_DOUBLE_EQ (rig.processor.getPeerOffset (2), 8.0);

    // The peer leaves and its lane is removed while the card shows: it closes, nothing else happens.
    rig.service().teardownSlot (2, true);
    rig.processor.getPeerSlots().withSlot (2, [] (engine::PeerSlot& p) { p.displayName = {}; });
    {
        const std::lock_guard<std::mutex> lock (rig.processor.getPeerSlots().getMutex());
        rig.processor.getPeerSlots().freeSlotLocked (2);
    }
    window.passFor (600);
    EXPECT_FALSE (pop.isVisible());
    // Clicks that a closing card would have sent go nowhere once it is hidden.
    window.passFor (300);
}

TEST (CoverageWindow, WithTheCoverageViewOnTheBlockIsCompactAndTakesThePeersAsLanes)
{
    ConnectivityRig rig;
    rig.processor.setCoverageViewOn (true);
    rig.processor.getPeerSlots().ensureSlot (2);
    rig.nameLane (2, "Bea");
    rig.cacheChunk (2, 0);
    rig.cacheChunk (2, 1);
    rig.connect (2);
    ASSERT_TRUE (pumpUntil ([&] { return rig.service().isLinkOpen (2); }));
    EditorOnRig window (rig.processor);
    window.editor->setSize (1056, 984);
    window.passFor (1000);

    auto& block = window.editor->getCoverageBlock();
    EXPECT_TRUE (block.isCompact());
    ASSERT_EQ (block.getLanes().size(), 1);
    EXPECT_EQ (block.getLanes()[0].name, "Bea");
    EXPECT_FALSE (block.isCapturing());
    EXPECT_EQ (block.getNumTapes(), 2);

    // A second window of a processor whose switch is off shows the playlist's body: the block is not compact.
    // Without peers the block says it captures the own master.
    rig.processor.setCoverageViewOn (false);
    rig.service().teardownSlot (2, true);
    rig.processor.getPeerSlots().withSlot (2, [] (engine::PeerSlot& p) { p.displayName = {}; });
    {
        const std::lock_guard<std::mutex> lock (rig.processor.getPeerSlots().getMutex());
        rig.processor.getPeerSlots().freeSlotLocked (2);
    }
    EditorOnRig second (rig.processor);
    second.passFor (200);
    EXPECT_TRUE (second.editor->getCoverageBlock().isCapturing());
    EXPECT_TRUE (second.editor->getCoverageBlock().getLanes().isEmpty());
    EXPECT_FALSE (second.editor->getCoverageBlock().isCompact());
    EXPECT_FALSE (second.editor->getCoverageBlock().isVisible());
}
} // namespace
} // namespace kestrove::rewrite::testing
