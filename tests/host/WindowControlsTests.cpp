// Controls of the window that a musician reaches without a session: the footer's Sessions chip, shown once the
// start screen gave way to the session body, brings the start screen back; the header's Invite and Join are
// reached with Tab and pressed with Return or Space. The built module runs in tools/host with its window open on a
// private X server (in a namespace of its own, with no pairing service), driven through the X server as a person
// would; a twin of the window built in this process tells where to press and look.

#include "host/WindowLab.h"

namespace kestrove::rewrite::testing
{
namespace
{
using namespace window_lab;

/** One host's window with no pairing service, opened in a namespace of its own. */
class LoneWindow
{
public:
    explicit LoneWindow (const juce::String& run) : folder (captureFolder (run))
    {
        folder.deleteRecursively();
        folder.createDirectory();
    }

    bool usable() const { return x.usable() && lab.ready(); }

    bool open()
    {
        host = std::make_unique<WindowHost> (lab, WindowHost::Setup { "a", { 0, 0 }, {}, {}, {} }, scratch.path(),
                                             folder, x.display());
        EXPECT_TRUE (host->isOpen()) << host->output() << "\n" << host->whyNotOpened();
        return host->isOpen();
    }

    juce::Image capture (const juce::String& name)
    {
        EXPECT_TRUE (host->capture (name));
        return loadPng (folder.getChildFile (name + ".png"));
    }

    /** Captures until the area differs from the same area of `before` (`differs`) or equals it again, within the
        bound; the last capture. */
    bool captureUntilArea (const juce::String& name, const juce::Image& before, juce::Rectangle<int> area, bool differs)
    {
        return captureUntil (*host, folder, name,
                             [&] (const juce::File& f)
                             {
                                 const auto now = loadPng (f);
                                 return now.isValid() && imagesDiffer (before, now, area) == differs;
                             });
    }

    static bool imagesDiffer (const juce::Image& one, const juce::Image& two, juce::Rectangle<int> area)
    {
        area = area.getIntersection (one.getBounds()).getIntersection (two.getBounds());
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (one.getPixelAt (x, y) != two.getPixelAt (x, y))
                    return true;
        return false;
    }

    const XvfbSession x { kScreenWidth, kScreenHeight };
    const NetNamespaces lab { { "a" } };
    const juce::File folder;
    const TempDir scratch { "tavorine-window-controls" };
    TwinWindow twin;
    std::unique_ptr<WindowHost> host;
};

TEST (WindowSessionControls, WorkSoloShowsTheSessionsChipAndItBringsTheStartScreenBack)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    LoneWindow w ("window-sessions-chip");
    if (! w.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    auto& footer = w.twin.editor->getFooter();
    footer.sessionsShown = true;
    const auto chip = footer.sessionsChip() + w.twin.areaOf (footer).getPosition();
    ASSERT_FALSE (chip.isEmpty());
    const auto solo = w.twin.centreOf (w.twin.editor->getStartBody().soloButton);
    const auto hostCard = w.twin.areaOf (w.twin.editor->getStartBody().hostButton);
    ASSERT_TRUE (w.open());
    auto& a = *w.host;
    const auto start = w.capture ("a-01-start");

    // Working solo, the session body takes the start screen's place and the footer offers the way back.
    ASSERT_TRUE (a.click (solo));
    ASSERT_TRUE (a.waitForLog ("SESSION: capture gate OPEN - chose to work solo", kStepWaitMs)) << a.log();
    ASSERT_TRUE (w.captureUntilArea ("a-02-solo", start, chip.reduced (1), true)) << "the Sessions chip is drawn";
    EXPECT_TRUE (LoneWindow::imagesDiffer (start, loadPng (w.folder.getChildFile ("a-02-solo.png")), hostCard))
        << "the session body stands where the start screen was";

    // The chip brings the start screen back, and goes with the session body.
    ASSERT_TRUE (a.click (chip.getCentre()));
    EXPECT_TRUE (w.captureUntilArea ("a-03-sessions", start, hostCard, false)) << "the start screen again";
    EXPECT_FALSE (
        LoneWindow::imagesDiffer (start, loadPng (w.folder.getChildFile ("a-03-sessions.png")), chip.reduced (1)))
        << "no chip over the start screen";
    EXPECT_EQ (a.finish(), 0) << a.output();
}

/** Whether a capture shows the focus ring of a button: its left edge, inside the outline, differs from the
    same edge in a capture without one. */
bool ringShown (const juce::Image& now, const juce::Image& without, juce::Rectangle<int> button)
{
    return LoneWindow::imagesDiffer (now, without,
                                     { button.getX() + 1, button.getY() + 6, 1, button.getHeight() - 12 });
}

TEST (WindowSessionControls, TabReachesInviteAndJoinAndReturnOrSpacePressesThem)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    LoneWindow w ("window-header-keys");
    if (! w.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    auto& header = w.twin.editor->getHeader();
    const auto invite = w.twin.areaOf (header.inviteButton);
    const auto join = w.twin.areaOf (header.joinButton);
    ASSERT_TRUE (w.open());
    auto& a = *w.host;

    // A press on the header's bare corner gives the window the keyboard; no button shows a ring yet.
    ASSERT_TRUE (a.click ({ 4, 4 }));
    auto without = w.capture ("a-01-focused");

    // Tab moves through the window's controls until Invite shows its ring (seen twice, so that a ring drawn late
    // is not taken for the button focused now); Return presses it.
    const auto tabTo = [&] (juce::Rectangle<int> button, const juce::String& name)
    {
        constexpr int kMostTabs = 60;
        for (int tab = 0; tab < kMostTabs; ++tab)
        {
            if (a.step ("key Tab").startsWith ("FAILED"))
                return false;
            const auto stem = name + "-" + juce::String (tab);
            if (ringShown (w.capture (stem), without, button) && ringShown (w.capture (stem + "b"), without, button))
                return true;
        }
        return false;
    };
    ASSERT_TRUE (tabTo (invite, "a-02-tab-invite"));
    ASSERT_TRUE (WindowHost::ran (a.step ("key Return")));
    ASSERT_TRUE (a.waitForLog ("PAIR: openInviteSurface", kStepWaitMs)) << a.log();
    ASSERT_TRUE (a.waitForLog ("PAIR: setPairOpen(open)", kStepWaitMs)) << a.log();

    // With the popover open (its fields and buttons join the round), Tab goes on to Join; Space presses it and
    // the popover turns to joining.
    // Captured once the popover has come in (two captures alike around Join).
    int shot = 0;
    ASSERT_TRUE (waitUntil (
        [&]
        {
            const auto before = without;
            without = w.capture ("a-03-popover-" + juce::String (shot++));
            return shot > 1 && ! LoneWindow::imagesDiffer (before, without, join.expanded (4));
        },
        kStepWaitMs));
    ASSERT_TRUE (tabTo (join, "a-04-tab-join"));
    ASSERT_TRUE (WindowHost::ran (a.step ("key space")));
    EXPECT_TRUE (a.waitForLog ("PAIR: setPairOpen(open) no-op - already in that state (mode 2)", kStepWaitMs))
        << a.log();
    EXPECT_EQ (a.finish(), 0) << a.output();
}
} // namespace
} // namespace kestrove::rewrite::testing
