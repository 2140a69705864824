// Controls of the window that a musician reaches without a session: the footer's Sessions chip, shown once the
// start screen gave way to the session body, brings the start screen back. The built module runs in tools/host with its window open on a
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

} // namespace
} // namespace kestrove::rewrite::testing
