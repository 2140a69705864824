// The toast stack: timeouts, eviction, callbacks, geometry and the slide and fade, all driven tick by tick with
// a test clock.

#include "shell/ToastStack.h"
#include "ui/UiTestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace kestrove::rewrite;
namespace ui = kestrove::rewrite::testing;
using shell::ToastStack;

namespace
{
// Runs the toast stack against a clock and a hover test that the fixture supplies, so timeouts,
// slides and fades give the same numbers on each run. A test pushes specs, keeps the returned ids,
// moves time with advance, which also calls tick, and then looks the toasts up by id. Pushing over
// the limit or dismissing marks a toast as closing at once, but without reduced motion it stays in
// the stack until later ticks have faded it out. A pointer from findToast is therefore good only
// while its toast is still there.
struct StackFixture
{
    juce::uint32 now = 1000;
    // Plain addresses of toasts that the test treats as hovered; the set owns nothing, so an entry
    // should be cleared before its toast goes away.
    std::set<const widgets::KSToast*> hovered;
    // Both callbacks capture this, so a fixture must not be copied or moved. The clock and the
    // hover set are declared first so that they exist before the stack is built and outlive it.
    ToastStack stack { [this] { return now; },
                       [this] (const widgets::KSToast& toast) { return hovered.count (&toast) > 0; } };

    StackFixture () { stack.setBounds (0, 0, 1000, 800); }

    // Advances the clock in 33 ms steps (the last one shorter) and ticks.
    void advance (int ms)
    {
        // For example, advance (90) ticks at 33, 66 and 90 ms. The stack sees time pass in small
        // steps, as from a running timer, and the last tick lands exactly on the requested time.
        // Zero or less does not tick at all.
        while (ms > 0)
        {
            const int step = std::min (ms, 33);
            now += (juce::uint32)step;
            ms -= step;
            stack.tick ();
        }
    }

    static ToastStack::Spec spec (int kind, juce::String title = "Title")
    {
        ToastStack::Spec s;
        s.kind = kind;
        s.title = std::move (title);
        return s;
    }
};

TEST (ToastStack, TimeoutByKindActionAndStickiness)
{
    // Warnings and errors get 6000 ms and the other kinds 4000, including the unknown kind 42. -1
    // means no timeout: it comes from sticky, or from an error with an action, while a warning
    // with an action still runs out.
    const struct
    {
        int kind;
        const char* action;
        bool sticky;
        int timeout;
    } cases[] = {
        { ToastStack::Info, "", false, 4000 },       { ToastStack::Success, "", false, 4000 },
        { ToastStack::Invite, "Pair", false, 4000 }, { ToastStack::Warning, "Apply", false, 6000 },
        { ToastStack::Error, "", false, 6000 },      { ToastStack::Error, "Retry", false, -1 },
        { ToastStack::Info, "", true, -1 },          { 42, "", false, 4000 },
    };
    for (const auto& c : cases)
    {
        auto s = StackFixture::spec (c.kind);
        s.actionLabel = c.action;
        s.sticky = c.sticky;
        EXPECT_EQ (ToastStack::timeoutFor (s), c.timeout) << c.kind << " " << c.action;
    }
}

TEST (ToastStack, ToastsDisappearAfterTheirTimeoutWithoutCallbacks)
{
    StackFixture f;
    int calls = 0;
    auto info = StackFixture::spec (ToastStack::Info);
    info.onDismiss = [&] { ++calls; };
    auto error = StackFixture::spec (ToastStack::Error);
    auto errorWithAction = StackFixture::spec (ToastStack::Error);
    errorWithAction.actionLabel = "Retry";
    errorWithAction.onAction = [&] { ++calls; };

    const int infoId = f.stack.push (info);
    const int errorId = f.stack.push (error);
    const int stuckId = f.stack.push (errorWithAction);
    // Ids count up from 1 in push order.
    EXPECT_EQ (infoId, 1);
    EXPECT_EQ (stuckId, 3);
    EXPECT_TRUE (f.stack.isVisible ());
    EXPECT_TRUE (f.stack.isTicking ());

    // The clock is now 10 ms short of the 4000 ms timeout; the next 20 ms carry it past.
    f.advance (3990);
    EXPECT_FALSE (f.stack.isClosing (infoId));
    f.advance (20);
    EXPECT_TRUE (f.stack.isClosing (infoId));
    // A closing toast no longer counts as live, though it is still in the stack while it fades.
    EXPECT_EQ (f.stack.getNumLiveToasts (), 2);
    f.advance (200); // faded out: gone
    EXPECT_EQ (f.stack.findToast (infoId), nullptr);

    // 3990 + 20 + 200 = 4210 ms have gone by, so this step ends at 6010, just past the error's
    // 6000. The check accepts a toast that is closing or already gone.
    f.advance (6000 - 4210 + 10);
    EXPECT_TRUE (f.stack.isClosing (errorId) || f.stack.findToast (errorId) == nullptr);
    f.advance (60000);
    ASSERT_NE (f.stack.findToast (stuckId), nullptr);
    EXPECT_FALSE (f.stack.isClosing (stuckId));
    // Running out is silent: the info toast had an onDismiss and it was not called.
    EXPECT_EQ (calls, 0);
}

TEST (ToastStack, HoverFreezesTheCountdownAndLeavingResumesIt)
{
    StackFixture f;
    const int id = f.stack.push (StackFixture::spec (ToastStack::Info));
    f.advance (1000);
    const int before = f.stack.remainingMs (id);
    EXPECT_NEAR (before, 3000, 1);

    f.hovered.insert (f.stack.findToast (id));
    // Ten times the time that was left, so a countdown that ran on under the mouse would have
    // closed the toast.
    f.advance (30000);
    EXPECT_EQ (f.stack.remainingMs (id), before);
    EXPECT_FALSE (f.stack.isClosing (id));

    f.hovered.clear ();
    // The countdown goes on from the frozen value of about 3000 ms and not from a fresh 4000: 2990
    // leaves it open and 20 more closes it.
    f.advance (2990);
    EXPECT_FALSE (f.stack.isClosing (id));
    f.advance (20);
    EXPECT_TRUE (f.stack.isClosing (id));
}

TEST (ToastStack, SixthNonStickyPushClosesTheOldestSilently)
{
    StackFixture f;
    int calls = 0;
    std::vector<int> ids;
    for (int i = 0; i < 6; ++i)
    {
        auto s = StackFixture::spec (ToastStack::Info, "T" + juce::String (i));
        s.actionLabel = "Go";
        s.onAction = [&] { ++calls; };
        s.onDismiss = [&] { ++calls; };
        ids.push_back (f.stack.push (s));
    }
    EXPECT_TRUE (f.stack.isClosing (ids[0]));
    // Five live toasts is the limit. The evicted one still counts in getNumToasts, which is why
    // that gives 6 until ticks have faded it out.
    EXPECT_EQ (f.stack.getNumLiveToasts (), 5);
    EXPECT_EQ (f.stack.getNumToasts (), 6);
    EXPECT_EQ (calls, 0);

    // Its buttons are dead while it fades.
    f.stack.findToast (ids[0])->getActionButton ().onClick ();
    f.stack.findToast (ids[0])->getCloseButton ().onClick ();
    EXPECT_EQ (calls, 0);
}

TEST (ToastStack, EvictionPrefersToastsWithATimeoutThenTheOldestSticky)
{
    StackFixture f;
    std::vector<int> dismissed;
    // Pushes a sticky toast that records its number when its onDismiss runs. The number is
    // captured by value because the callback runs after this lambda has returned; dismissed is
    // captured by reference and has to outlive the stack's use of it.
    auto sticky = [&] (int n, bool keep)
    {
        auto s = StackFixture::spec (ToastStack::Invite, "S" + juce::String (n));
        s.sticky = true;
        s.keepOnEvict = keep;
        s.onDismiss = [&dismissed, n] { dismissed.push_back (n); };
        return f.stack.push (s);
    };

    const int s0 = sticky (0, false);
    const int s1 = sticky (1, true);
    sticky (2, false);
    sticky (3, false);
    const int timed = f.stack.push (StackFixture::spec (ToastStack::Success));

    // The one toast with a timeout goes first, though it is the newest.
    f.stack.push (StackFixture::spec (ToastStack::Info));
    // No time passes in this test, so evicted toasts stay in the stack as closing and can still be
    // asked about by id.
    EXPECT_TRUE (f.stack.isClosing (timed));
    EXPECT_FALSE (f.stack.isClosing (s0));

    // Now: four sticky plus the Info toast with a timeout; that one goes next.
    const int nextInfo = f.stack.getNumLiveToasts ();
    EXPECT_EQ (nextInfo, 5);
    auto stickySix = StackFixture::spec (ToastStack::Warning);
    stickySix.sticky = true;
    f.stack.push (stickySix);
    EXPECT_TRUE (dismissed.empty ());

    // All five sticky: the oldest is evicted and its onDismiss runs...
    sticky (7, false);
    EXPECT_TRUE (f.stack.isClosing (s0));
    EXPECT_EQ (dismissed, std::vector<int> { 0 });
    // ...unless it asked to be kept quiet.
    sticky (8, false);
    // The second toast was pushed with keepOnEvict: it is closed like the first, but its onDismiss
    // is not run, so the list still holds just 0.
    EXPECT_TRUE (f.stack.isClosing (s1));
    EXPECT_EQ (dismissed, std::vector<int> { 0 });
    EXPECT_EQ (f.stack.getNumLiveToasts (), 5);
}

TEST (ToastStack, DismissRunsNothingCloseButtonRunsOnDismissActionRunsOnAction)
{
    StackFixture f;
    int actions = 0, secondaries = 0, dismissals = 0;
    auto s = StackFixture::spec (ToastStack::Warning);
    s.actionLabel = "Apply";
    s.secondaryLabel = "Later";
    s.onAction = [&] { ++actions; };
    s.onSecondary = [&] { ++secondaries; };
    s.onDismiss = [&] { ++dismissals; };

    // The same spec is pushed four times; each push makes a separate toast with its own id, while
    // the counters are shared and add up over the whole test.
    const int a = f.stack.push (s);
    f.stack.dismiss (a);
    EXPECT_TRUE (f.stack.isClosing (a));
    // None of the counters can go below zero, so a sum of 0 shows that no callback ran.
    EXPECT_EQ (actions + secondaries + dismissals, 0);

    const int b = f.stack.push (s);
    f.stack.findToast (b)->getCloseButton ().onClick ();
    EXPECT_EQ (dismissals, 1);
    EXPECT_TRUE (f.stack.isClosing (b));
    // A closing toast has no countdown left to report, so the answer is -1, as for one without a
    // timeout.
    EXPECT_EQ (f.stack.remainingMs (b), -1);

    const int c = f.stack.push (s);
    auto& action = f.stack.findToast (c)->getActionButton ();
    action.setBounds (0, 0, 60, 28);
    // The button acts on the press: the count below is reached with no mouseUp. The toast is still
    // there for the second press because no tick has run.
    action.mouseDown (ui::mouseAt (action, 5, 5));
    action.mouseDown (ui::mouseAt (action, 5, 5)); // a second click while it fades does nothing
    EXPECT_EQ (actions, 1);
    EXPECT_TRUE (f.stack.isClosing (c));

    const int d = f.stack.push (s);
    f.stack.findToast (d)->getSecondaryButton ().onClick ();
    EXPECT_EQ (secondaries, 1);
    // Still 1 from the close button: the secondary button runs its own callback and not onDismiss
    // as well.
    EXPECT_EQ (dismissals, 1);

    // Unknown and negative ids are ignored.
    f.stack.dismiss (-1);
    f.stack.dismiss (999);
    f.stack.removeToast (999);
}

TEST (ToastStack, HeightsAndPlacementBottomRightNewestLowest)
{
    // One character more than the 46 that fit on a line, so it just needs a second.
    const juce::String twoLines = juce::String::repeatedString ("x", 47);
    const struct
    {
        juce::String body;
        bool action;
        int height;
    } heights[] = {
        { {}, false, 48 },
        { "short", false, 57 },
        { twoLines, false, 72 },
        { twoLines, true, 108 },
        { juce::String::repeatedString ("y", 200), false, 87 },
        { {}, true, 76 },
        // Counted in code points, not bytes: 46 two-byte characters are one line.
        { juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 46), false, 57 },
    };
    // For a one-line title the height with a body is 30 + 15 per line + 12: one line gives 57 and
    // two give 72. The button row adds 36 to the two-line case, which makes 108.
    for (const auto& h : heights)
        EXPECT_EQ (widgets::KSToast::heightFor ("Title", h.body, h.action), h.height)
            << h.body.length () << " " << h.action;

    StackFixture f;
    // Without the slide the toasts stand at their resting places right after the push, so the
    // bounds can be checked with no tick.
    f.stack.setReduceMotion (true);
    auto first = StackFixture::spec (ToastStack::Info);
    first.body = twoLines;
    first.actionLabel = "Open";
    const int older = f.stack.push (first);
    const int newer = f.stack.push (StackFixture::spec (ToastStack::Success));

    // The right margin is 20: 1000 - 20 - 360 = 620. The newest sits 64 above the bottom edge, at
    // y 688, and the older one ends 12 above it, at y 568.
    EXPECT_EQ (f.stack.findToast (newer)->getBounds (), juce::Rectangle<int> (620, 800 - 64 - 48, 360, 48));
    EXPECT_EQ (f.stack.findToast (older)->getBounds (), juce::Rectangle<int> (620, 800 - 64 - 48 - 12 - 108, 360, 108));

    // Only the toasts take clicks; the rest of the window stays reachable.
    EXPECT_TRUE (f.stack.hitTest (700, 720));
    EXPECT_FALSE (f.stack.hitTest (100, 100));
    // This point is in the toasts' column but in the margin below the lowest one, which ends at y
    // 736.
    EXPECT_FALSE (f.stack.hitTest (700, 790));
}

// A notice longer than three lines at the toast's width (the one about IP addresses is seven) is shown whole
// at full width: the card grows to its lines instead of squeezing the glyphs and cutting the rest; a title too
// long for one line takes a second.
TEST (ToastStack, ALongBodyAndTitleAreShownWhole)
{
    const juce::String title = "People you collaborate with can see your IP address, wherever they are";
    const juce::String body =
        "Tavorine links your computer to the other computers in the session. The people you collaborate with can "
        "see your IP address, which is a rough indicator of where you are. That holds however the connection is "
        "made, so it is not a setting and Tavorine cannot prevent it.";
    EXPECT_EQ (widgets::KSToast::titleLines (title), 2);
    EXPECT_EQ (widgets::KSToast::titleLines ("Title"), 1);
    const int lines = widgets::KSToast::bodyLines (body);
    EXPECT_GE (lines, 5) << "a 280-character body at the column's width";
    // The 16 is the title's second line; a body line takes 15.
    EXPECT_EQ (widgets::KSToast::heightFor (title, body, false), 30 + 16 + 15 * lines + 12);

    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    widgets::KSToast toast;
    toast.applyTokens (&t);
    widgets::KSToast::Content content;
    content.kind = widgets::KSToast::warning;
    content.title = title;
    content.body = body;
    toast.setContent (content);
    // The height comes from the content, so setContent has to run first.
    toast.setSize (widgets::KSToast::kWidth, toast.preferredHeight());
    const auto image = ui::snapshot (toast);
    // Text in the body's last line band, and none right of the text column (squeezed or cut text ends early,
    // text laid out past its width runs into the margin): pixels away from the card's fill.
    const auto fill = image.getPixelAt (200, toast.getHeight() - 6);
    // Counts the pixels that differ clearly from the card's fill; the fill is sampled in the empty
    // padding under the last line.
    const auto textIn = [&] (juce::Rectangle<int> area)
    {
        int n = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                n += ui::coloursNear (image.getPixelAt (x, y), fill, 40) ? 0 : 1;
        return n;
    };
    const int lastLineTop = 30 + 16 + 15 * (lines - 1);
    EXPECT_GT (textIn ({ 48, lastLineTop, 274, 15 }), 10);
    // The strip from x 324 to 358, right of the column that ends at 48 + 274 = 322. It starts at y
    // 40, below the close button, and stays 2 px off the card's edge, so neither is counted as
    // stray text.
    EXPECT_EQ (textIn ({ 48 + 274 + 2, 40, 360 - 48 - 274 - 4, toast.getHeight() - 52 }), 0);
}

// A person without a lane colour (a nearby peer asking to pair) gets their initial in the badge, not an empty
// circle.
TEST (ToastStack, AnAvatarWithoutAColourShowsTheInitial)
{
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    // Counts accent-coloured pixels in the 24 x 24 badge at (12, 12). A new toast is built for
    // each name, so nothing carries over between the two calls.
    const auto strongAccentPixels = [&] (const juce::String& avatarName)
    {
        widgets::KSToast toast;
        toast.applyTokens (&t);
        widgets::KSToast::Content content;
        content.kind = widgets::KSToast::invite;
        content.title = "Ann wants to pair";
        content.avatarName = avatarName;
        toast.setContent (content);
        toast.setSize (widgets::KSToast::kWidth, toast.preferredHeight());
        const auto image = ui::snapshot (toast);
        int n = 0;
        for (int y = 12; y < 36; ++y)
            for (int x = 12; x < 36; ++x)
                n += ui::coloursNear (image.getPixelAt (x, y), t.accent, 30) ? 1 : 0;
        return n;
    };
    // The count without a name is the baseline: as it is 0, the pixels found with a name come from
    // the initial.
    EXPECT_EQ (strongAccentPixels ({}), 0) << "the invite kind has no badge icon";
    EXPECT_GT (strongAccentPixels ("Ann"), 8);
}

TEST (ToastStack, ButtonsOfATwoActionToast)
{
    StackFixture f;
    auto s = StackFixture::spec (ToastStack::Invite);
    s.body = "Pair to mix together.";
    s.actionLabel = "Pair";
    const int single = f.stack.push (s);
    auto* toast = f.stack.findToast (single);
    EXPECT_TRUE (toast->getActionButton ().isVisible ());
    EXPECT_FALSE (toast->getSecondaryButton ().isVisible ());
    // The row starts 40 above the bottom edge and is 28 high, which leaves 12 below it.
    EXPECT_EQ (toast->getActionButton ().getBounds (),
               juce::Rectangle<int> (48, toast->getHeight () - 40, toast->getActionButton ().getIdealWidth (), 28));
    EXPECT_EQ (toast->getCloseButton ().getBounds (), juce::Rectangle<int> (324, 12, 22, 22));

    s.secondaryLabel = "Not now";
    const int both = f.stack.push (s);
    toast = f.stack.findToast (both);
    const auto& action = toast->getActionButton ();
    const auto& secondary = toast->getSecondaryButton ();
    EXPECT_TRUE (secondary.isVisible ());
    // Both fit beside each other: each gets its ideal width, but never less than 48.
    EXPECT_EQ (action.getWidth (), std::max (48, action.getIdealWidth ()));
    // 56 is the left inset of 48 plus a gap of 8 between the buttons.
    EXPECT_EQ (secondary.getX (), action.getWidth () + 56);
    EXPECT_EQ (secondary.getWidth (), std::max (48, secondary.getIdealWidth ()));

    // Two long labels share the row: a = 360 - 70 = 290, each squeezed to 145.
    s.actionLabel = juce::String::repeatedString ("Accept ", 8);
    s.secondaryLabel = juce::String::repeatedString ("Decline ", 8);
    toast = f.stack.findToast (f.stack.push (s));
    // Checks the premise: a label that fitted into 145 would not show any squeezing.
    ASSERT_GT (toast->getActionButton ().getIdealWidth (), 145);
    ASSERT_GT (toast->getSecondaryButton ().getIdealWidth (), 145);
    EXPECT_EQ (toast->getActionButton ().getWidth (), 145);
    // 145 + 56 = 201, and the row ends at 201 + 145 = 346, the same right edge as the close
    // button's 324 + 22.
    EXPECT_EQ (toast->getSecondaryButton ().getBounds (),
               juce::Rectangle<int> (201, toast->getHeight () - 40, 145, 28));

    // A secondary label alone shows no buttons.
    auto lonely = StackFixture::spec (ToastStack::Info);
    // The secondary button depends on the action: without an actionLabel its own label is not
    // enough to show it.
    lonely.secondaryLabel = "Orphan";
    toast = f.stack.findToast (f.stack.push (lonely));
    EXPECT_FALSE (toast->getActionButton ().isVisible ());
    EXPECT_FALSE (toast->getSecondaryButton ().isVisible ());
}

TEST (ToastStack, SlideInStaggersAndEasesThenFadeOutIsCubic)
{
    StackFixture f;
    const int a = f.stack.push (StackFixture::spec (ToastStack::Info));
    const int b = f.stack.push (StackFixture::spec (ToastStack::Info));
    auto* toastA = f.stack.findToast (a);
    auto* toastB = f.stack.findToast (b);
    // Before the first tick a toast is already placed at the start of its slide, 200 px to the
    // right and invisible, so it cannot flash at its final place.
    EXPECT_EQ (f.stack.slideOffset (a), 200);
    EXPECT_EQ (toastA->getAlpha (), 0.0f);
    EXPECT_EQ (toastA->getX (), 620 + 200);

    f.advance (20); // a: p = 0.1; b still waits for its 40 ms
    const double eased = 1.0 - std::pow (0.9, 3.0);
    // The slide lasts 200 ms, so 20 ms is p = 0.1; eased = 1 - 0.9^3 = 0.271 and the offset is
    // 0.729 x 200 = 145.8, rounded to 146.
    EXPECT_EQ (f.stack.slideOffset (a), juce::roundToInt ((1.0 - eased) * 200.0));
    EXPECT_NEAR (toastA->getAlpha (), eased, 1.0 / 255.0); // a component keeps its alpha in 8 bits
    EXPECT_EQ (f.stack.slideOffset (b), 200);
    EXPECT_EQ (toastB->getAlpha (), 0.0f);

    f.advance (40); // b: 20 ms into its slide, the same point a was at
    EXPECT_EQ (f.stack.slideOffset (b), juce::roundToInt ((1.0 - eased) * 200.0));

    // 260 ms in all: the second toast starts 40 ms late and needs 200, so it has settled at 240.
    f.advance (200);
    EXPECT_EQ (f.stack.slideOffset (a), 0);
    EXPECT_EQ (f.stack.slideOffset (b), 0);
    EXPECT_EQ (toastB->getAlpha (), 1.0f);
    EXPECT_EQ (toastA->getX (), 620);

    f.stack.dismiss (a);
    // The fade takes 180 ms from the dismiss call, so 90 ms is halfway and 0.5^3 = 0.125; the next
    // 90 ms end it and remove the toast.
    f.advance (90); // half the fade: alpha (1 - 0.5)^3
    EXPECT_NEAR (toastA->getAlpha (), 0.125f, 1.0f / 255.0f);
    f.advance (90);
    EXPECT_EQ (f.stack.findToast (a), nullptr);
    f.stack.dismiss (b);
    f.advance (200);
    EXPECT_EQ (f.stack.getNumToasts (), 0);
    // Once the last toast is gone the stack hides itself and stops ticking.
    EXPECT_FALSE (f.stack.isVisible ());
    EXPECT_FALSE (f.stack.isTicking ());
}

TEST (ToastStack, ClosingMidSlideContinuesFromTheVisibleAlpha)
{
    StackFixture f;
    const int id = f.stack.push (StackFixture::spec (ToastStack::Info));
    f.advance (100);
    const float visible = f.stack.findToast (id)->getAlpha ();
    ASSERT_GT (visible, 0.1f);
    ASSERT_LT (visible, 1.0f);
    f.stack.dismiss (id);
    // Dismissing drops what is left of the slide at once, 25 px at this point, so the toast fades
    // at its resting place.
    EXPECT_EQ (f.stack.slideOffset (id), 0);
    f.now += 1;
    f.stack.tick ();
    // Halfway through the slide alpha is 1 - 0.5^3 = 0.875. One ms of fading gives 0.875 x (179 /
    // 180)^3, about 0.86, which is within 0.02; a fade that started from 1 would show about 0.98
    // and fail.
    EXPECT_NEAR (f.stack.findToast (id)->getAlpha (), visible, 0.02f);
}

TEST (ToastStack, ReduceMotionShowsAndRemovesAtOnce)
{
    StackFixture f;
    f.stack.setReduceMotion (true);
    const int id = f.stack.push (StackFixture::spec (ToastStack::Info));
    EXPECT_EQ (f.stack.findToast (id)->getAlpha (), 1.0f);
    EXPECT_EQ (f.stack.slideOffset (id), 0);

    f.stack.dismiss (id);
    // Removed inside dismiss itself, with no tick in between.
    EXPECT_EQ (f.stack.findToast (id), nullptr);
    EXPECT_EQ (f.stack.getNumChildComponents (), 0);
    EXPECT_FALSE (f.stack.isVisible ());
    EXPECT_FALSE (f.stack.isTicking ());

    // A button whose click removes its own toast at once survives the click.
    auto s = StackFixture::spec (ToastStack::Warning);
    s.actionLabel = "Do it";
    int actions = 0;
    s.onAction = [&] { ++actions; };
    auto* toast = f.stack.findToast (f.stack.push (s));
    auto& button = toast->getActionButton ();
    // The press takes the toast out of the stack, so toast and button must not be used after this
    // line.
    button.mouseDown (ui::mouseAt (button, 2, 2));
    EXPECT_EQ (actions, 1);
    EXPECT_EQ (f.stack.getNumToasts (), 0);
}

TEST (ToastStack, TokensReachEveryToastAndItsButtons)
{
    StackFixture f;
    const int id = f.stack.push (StackFixture::spec (ToastStack::Info));
    EXPECT_EQ (f.stack.findToast (id)->getTokens (), nullptr);
    const auto* t = &tokens::tokensForTheme (tokens::ThemeId::sunset);
    f.stack.applyTokens (t);
    auto* toast = f.stack.findToast (id);
    // Compares addresses: the toast keeps the pointer it was given and not a copy, so the tokens
    // have to outlive the stack.
    EXPECT_EQ (toast->getTokens (), t);
    EXPECT_EQ (toast->getCloseButton ().getTokens (), t);
    EXPECT_EQ (toast->getActionButton ().getTokens (), t);

    // A toast pushed later starts with the stack's tokens.
    EXPECT_EQ (f.stack.findToast (f.stack.push (StackFixture::spec (ToastStack::Error)))->getTokens (), t);
}
} // namespace
