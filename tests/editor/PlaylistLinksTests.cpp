// The window's links between the session body's pieces, against a real processor with in-memory links: the peer
// popover's lane actions, a digest row revealing its range in the playlist, the chat's pinned lines as ruler
// markers that bring their line up, and the own lane's colour picker.

#include "editor/SessionEditorSupport.h"

#include "engine/timeline/HostTransportSnapshot.h"
#include "shell/ColorPickerPopover.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrove::rewrite::testing
{
namespace
{
juce::MouseEvent pressAt (juce::Component& target, juce::Point<int> at)
{
    const auto p = at.toFloat();
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                             &target, &target, now, p, now, 1, false);
}

struct LinksWindow
{
    ConnectivityRig rig;
    std::unique_ptr<EditorOnRig> window;

    explicit LinksWindow (std::initializer_list<std::pair<int, const char*>> peers)
    {
        for (const auto& [slot, name] : peers)
        {
            rig.processor.getPeerSlots().ensureSlot (slot);
            rig.nameLane ((unsigned) slot, name);
        }
    }

    void open()
    {
        window = std::make_unique<EditorOnRig> (rig.processor);
        window->editor->setSize (1056, 984);
        window->passFor (200);
    }

    PluginEditor& editor() { return *window->editor; }
    shell::PlaylistView& playlist() { return editor().getActiveBody().playlist; }
};

TEST (PeerPopoverLinks, ResyncEndWithPeerAndRemoveLaneRunTheLaneActionsAndCloseTheCard)
{
    LinksWindow w ({ { 2, "Bea" } });
    w.rig.cacheChunk (2, 0);
    w.rig.connect (2);
    ASSERT_TRUE (pumpUntil ([&] { return w.rig.service().isLinkOpen (2); }));
    w.open();
    auto& pop = w.editor().getPeerSyncPopover();
    int dismissed = 0;
    const auto onDismissed = pop.onDismissed;
    pop.onDismissed = [&]
    {
        ++dismissed;
        onDismissed();
    };

    // Linked: a resync asks the peer again.
    w.editor().openPeerPopover (2, { 300, 200, 0, 0 });
    ASSERT_TRUE (pop.resyncButton.isVisible());
    pop.resyncButton.onClick();
    EXPECT_NE (w.window->toast ("Resyncing with Bea"), nullptr) << w.window->titles().joinIntoString (" | ");
    EXPECT_FALSE (pop.isVisible());
    EXPECT_EQ (dismissed, 1);

    // Ending the link keeps the lane, offline, with its cached take.
    w.editor().openPeerPopover (2, { 300, 200, 0, 0 });
    pop.endButton.onClick();
    EXPECT_FALSE (pop.isVisible());
    EXPECT_EQ (dismissed, 2);
    ASSERT_TRUE (pumpUntil ([&] { return ! w.rig.service().isLinkOpen (2); }));
    EXPECT_EQ (w.rig.processor.getPeerDisplayName (2), "Bea");
    ASSERT_NE (w.rig.processor.getPeerSlots().storeOf (2), nullptr);
    EXPECT_EQ (w.rig.processor.getPeerSlots().storeOf (2)->getEntryCount(), 1);

    // The kept lane's card offers its removal, which asks first.
    w.window->passFor (600);
    w.editor().openPeerPopover (2, { 300, 200, 0, 0 });
    ASSERT_TRUE (pop.offline);
    ASSERT_TRUE (pop.removeLaneButton.isVisible());
    pop.removeLaneButton.onClick();
    EXPECT_FALSE (pop.isVisible());
    EXPECT_EQ (dismissed, 3);
    EXPECT_NE (w.window->toast ("Remove Bea's lane?"), nullptr);
    EXPECT_EQ (w.rig.processor.getPeerDisplayName (2), "Bea") << "nothing goes before the answer";
}

TEST (DigestLinks, ARowRevealsItsRangeOnThePeersLane)
{
    LinksWindow w ({ { 2, "Bea" } });
    // Far past the first screen: bar 101.
    w.rig.cacheChunk (2, 400);
    w.rig.cacheChunk (2, 401);
    // The host played past it once, so the timeline reaches it; then it went back to the start.
    w.open();
    for (const auto& [playing, ppq] : { std::pair { true, 480.0 }, std::pair { false, 0.0 } })
    {
        juce::AudioPlayHead::PositionInfo info;
        info.setIsPlaying (playing);
        info.setPpqPosition (ppq);
        info.setBpm (120.0);
        publishHostSnapshot (w.rig.processor.getCaptureStatus(), info);
        w.window->passFor (1050);
    }
    ASSERT_GE (w.playlist().getViewState().lengthBeats, 480.0f);
    auto& panel = w.editor().getDigestPanel();
    ASSERT_TRUE (panel.isVisible());
    ASSERT_EQ (panel.lines.size(), 1u);
    ASSERT_NE (w.playlist().findLaneByKey (2), nullptr);
    // The user scrolls back to the start.
    w.playlist().scrollBarMoved (&w.playlist().getScrollBar(), 0.0);
    ASSERT_EQ (w.playlist().getViewState().scrollBeats, 0.0f);

    int row = -1;
    for (int y = 0; y < panel.getHeight() && row < 0; ++y)
        if (panel.rowAt ({ panel.getWidth() / 2, y }) == 0)
            row = y;
    ASSERT_GE (row, 0);
    panel.mouseDown (pressAt (panel, { panel.getWidth() / 2, row }));

    const auto& view = w.playlist().getViewState();
    EXPECT_GT (view.scrollBeats, 300.0f);
    EXPECT_LE (view.scrollBeats, 400.0f);
    auto* flash = w.playlist().getRevealFlash();
    ASSERT_NE (flash, nullptr);
    EXPECT_TRUE (flash->isVisible());
    const auto lane =
        w.playlist().getLocalArea (w.playlist().findLaneByKey (2), w.playlist().findLaneByKey (2)->getLocalBounds());
    // On Bea's lane, not on another one.
    EXPECT_TRUE (lane.getVerticalRange().contains (flash->getBounds().getVerticalRange()));
    EXPECT_TRUE (panel.isVisible()) << "the panel stays";
}

TEST (ChatMarkerLinks, PinnedLinesBecomeRulerMarkersAndAMarkerBringsItsLineUp)
{
    LinksWindow w ({ { 2, "Bea" } });
    w.open();
    auto& chat = w.editor().getChatPopup();
    ASSERT_TRUE (chat.onSend != nullptr);

    // A pinned line and an unpinned one: only the pinned one is a marker.
    chat.onSend ("Listen here", 0);
    chat.onSend ("No bar", -1);
    const auto* pinned = [&]() -> const shell::ChatLogEntry*
    {
        for (const auto& e : chat.entries)
            if (e.text == "Listen here")
                return &e;
        return nullptr;
    }();
    ASSERT_NE (pinned, nullptr);
    const auto pinnedId = pinned->id;
    ASSERT_EQ (w.playlist().getChatMarkers().size(), 1u);
    EXPECT_EQ (w.playlist().getChatMarkers()[0].messageId, pinnedId);
    EXPECT_EQ (w.playlist().getChatMarkers()[0].bar, 0);
    EXPECT_EQ (w.playlist().getChatMarkers()[0].colourIndex, pinned->colourIndex);

    // A press on its marker in the ruler opens the chat on that line, highlighted.
    chat.setOpen (false);
    ASSERT_EQ (w.playlist().getViewState().scrollBeats, 0.0f);
    w.playlist().mouseDown (pressAt (w.playlist(), { w.playlist().headerWidth() + 2, 8 }));
    EXPECT_TRUE (chat.isOpen());
    EXPECT_EQ (chat.getHighlightedEntryId(), pinnedId);

    // Forty pinned lines: the 32 newest stand, oldest first.
    for (int bar = 1; bar <= 40; ++bar)
        chat.onSend ("line " + juce::String (bar), bar);
    const auto& markers = w.playlist().getChatMarkers();
    ASSERT_EQ (markers.size(), 32u);
    EXPECT_EQ (markers.front().bar, 9);
    EXPECT_EQ (markers.back().bar, 40);
    EXPECT_EQ (markers.back().messageId, chat.entries.back().id);

    // A window opened on the same chat shows the markers from the start.
    w.window.reset();
    w.open();
    EXPECT_EQ (w.playlist().getChatMarkers().size(), 32u);
}

TEST (ColourPickerLinks, TheOwnLanesDotOpensThePickerWithPeersColoursTakenAndAPickAppliesAndCloses)
{
    LinksWindow w ({ { 1, "Ada" }, { 2, "Bea" } });
    w.open();
    auto& editor = w.editor();
    editor.applyOwnLaneColour (-1);
    w.window->passFor (100);
    ASSERT_TRUE (editor.getActiveBody().onOpenColourPicker != nullptr);

    const juce::Rectangle<int> anchor (40, 60, 1, 1);
    const auto open = [&]
    {
        editor.getActiveBody().onOpenColourPicker (anchor);
        auto* box = editor.getColourPickerBox();
        EXPECT_NE (box, nullptr);
        return box;
    };
    const auto pickerOf = [] (juce::CallOutBox* box)
    {
        for (auto* child : box->getChildren())
            if (auto* picker = dynamic_cast<shell::ColorPickerPopover*> (child))
                return picker;
        return static_cast<shell::ColorPickerPopover*> (nullptr);
    };

    auto* box = open();
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getParentComponent(), &editor.getRoot());
    EXPECT_TRUE (box->isVisible());
    // It points at the press: the body's anchor moved into the window's content.
    const auto target = editor.getRoot().getLocalArea (&editor.getActiveBody(), anchor).getPosition();
    EXPECT_TRUE (box->getBounds().expanded (24).contains (target));
    auto* picker = pickerOf (box);
    ASSERT_NE (picker, nullptr);
    EXPECT_EQ (picker->getWidth(), shell::ColorPickerPopover::kWidth);
    EXPECT_EQ (picker->getHeight(), shell::ColorPickerPopover::kHeight);
    EXPECT_EQ (picker->getCurrent(), shell::ColorPickerPopover::kAutomatic);
    std::set<int> peersColours;
    for (const auto& peer : editor.getLaneFacts().peers)
        peersColours.insert (peer.colour);
    ASSERT_EQ (peersColours.size(), 2u);
    EXPECT_EQ (picker->getTaken(), peersColours);

    // A pick of a free colour is stored, closes the box and colours the own lane on the next pass.
    int free = 0;
    while (peersColours.count (free) != 0)
        ++free;
    const auto swatch = shell::ColorPickerPopover::swatchArea (free).getCentre().roundToInt();
    picker->mouseUp (pressAt (*picker, swatch));
    EXPECT_EQ (w.rig.processor.getSettingsMirror().selfColorIndex, free);
    ASSERT_TRUE (pumpUntil ([&] { return editor.getColourPickerBox() == nullptr; }));
    w.window->passFor (100);
    ASSERT_NE (w.playlist().findLaneByKey (0), nullptr);
    EXPECT_EQ (w.playlist().findLaneByKey (0)->colourIndex, free);

    // Opened again it shows the pick; a press outside closes it and changes nothing.
    box = open();
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (pickerOf (box)->getCurrent(), free);
    box->inputAttemptWhenModal();
    EXPECT_FALSE (box->isVisible());
    ASSERT_TRUE (pumpUntil ([&] { return editor.getColourPickerBox() == nullptr; }));
    EXPECT_EQ (w.rig.processor.getSettingsMirror().selfColorIndex, free);

    // The window closing under an open picker takes it along.
    editor.applyOwnLaneColour (-1);
    ASSERT_NE (open(), nullptr);
    w.window.reset();
    pumpMessages();
}
} // namespace
} // namespace kestrove::rewrite::testing
