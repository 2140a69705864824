/*
 * Tests the small stateful helpers an editor consults from pass to pass, without opening a window.
 * The gate, splash and size-saver tests pass the millisecond time in as a plain number, so they
 * run without waiting and can start just before the 32-bit counter wraps. The warning tests feed
 * in successive readings and look at the text that comes back, if any. Each object remembers what
 * it did last, so the calls within a test form one sequence and their order matters.
 */
#include "editor/session/TempoWarnings.h"
#include "editor/window/EditorWarnings.h"
#include "editor/window/PassGate.h"
#include "editor/window/SplashSequence.h"
#include "editor/window/WindowSizeSaver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrove::rewrite::editor
{
namespace
{
// 21 ms before the counter returns to 0: nearWrap + 249 comes out as 228. Code that compares times
// directly instead of subtracting them as unsigned values fails from this start.
constexpr std::uint32_t nearWrap = 0xFFFFFFFFu - 20u;

TEST (PassGate, FiresAfterMoreThanPeriodMinusOneMillisecondsAcrossTheCounterWrap)
{
    for (std::uint32_t start : { 100000u, nearWrap })
    {
        SCOPED_TRACE (start);
        PassGate gate (250);
        ASSERT_TRUE (gate.fire (start));
        EXPECT_FALSE (gate.fire (start + 249));
        // The period counts from the last call that fired. The refused call at 249 must not
        // restart it, or this one would be refused too.
        EXPECT_TRUE (gate.fire (start + 250));
        EXPECT_FALSE (gate.fire (start + 250 + 100));
        EXPECT_TRUE (gate.fire (start + 250 + 250));
    }
}

TEST (PassGate, SharedGateRunsOneDutyPerPeriodForSeveralEditors)
{
    SharedPassGate heartbeat (kHeartbeatPeriodMs);
    int lines = 0;
    // Two windows pass every 50 ms, a little out of step, for 30 s that straddle the counter's wrap.
    for (std::uint32_t t = 0; t < 30000; t += 50)
        for (std::uint32_t skew : { 0u, 20u })
            lines += heartbeat.fire (nearWrap - 15000 + t + skew) ? 1 : 0;
    // Both windows share one gate, so the count stays at ten, a fire about every 3 s with the very
    // first call included. A gate per window would give twice as many. The wrap falls about
    // halfway, near t = 15021.
    EXPECT_EQ (lines, 10);
}

TEST (SplashSequence, RevealsAtTheScheduledTimeThenFadesOut)
{
    // With the second start the reveal time wraps to 429 while the current time is still close to
    // the maximum. A plain "now >= revealTime" would then uncover the root on the first advance.
    for (std::uint32_t t0 : { 5000u, nearWrap - 100 })
    {
        SCOPED_TRACE (t0);
        SplashSequence splash;
        splash.schedule (t0 + kSplashRevealDelayMs);
        auto step = splash.advance (t0 + 10);
        EXPECT_FALSE (step.revealRoot);
        EXPECT_FLOAT_EQ (step.alpha, 1.0f);
        step = splash.advance (t0 + 549);
        EXPECT_FALSE (step.revealRoot);
        step = splash.advance (t0 + 550);
        EXPECT_TRUE (step.revealRoot);
        EXPECT_FALSE (step.failsafeFired);
        // The fade runs for 220 ms from the reveal, so 110 ms in the alpha is about one half.
        // revealRoot is true for a single step and is already false here.
        step = splash.advance (t0 + 550 + 110);
        EXPECT_FALSE (step.revealRoot);
        EXPECT_NEAR (step.alpha, 0.5f, 0.01f);
        EXPECT_FALSE (step.gone);
        step = splash.advance (t0 + 550 + 220);
        EXPECT_TRUE (step.gone);
        EXPECT_TRUE (splash.isDone());
        // This is well past the four-second failsafe, yet a finished splash must not reveal the
        // root a second time.
        EXPECT_FALSE (splash.advance (t0 + 10000).revealRoot);
    }
}

TEST (SplashSequence, ALateFirstFrameKeepsTheCoverForTheWholeDelay)
{
    SplashSequence splash;
    const std::uint32_t t0 = nearWrap - 300;
    splash.schedule (t0 + kSplashRevealDelayMs);
    splash.noteFirstPaint (t0 - 5); // a frame drawn before the schedule was made changes nothing
    EXPECT_TRUE (splash.advance (t0 + 550).revealRoot);

    SplashSequence slow;
    slow.schedule (t0 + kSplashRevealDelayMs);
    EXPECT_FALSE (slow.advance (t0 + 30).revealRoot);
    // The first paint comes after the scheduled time of 550, so the whole delay starts again from
    // it: 1400 + 550 = 1950, and 1949 is still too early.
    slow.noteFirstPaint (t0 + 1400);
    EXPECT_FALSE (slow.advance (t0 + 1450).revealRoot);
    EXPECT_FALSE (slow.advance (t0 + 1949).revealRoot);
    EXPECT_TRUE (slow.advance (t0 + 1950).revealRoot);

    SplashSequence unscheduled;
    EXPECT_FALSE (unscheduled.advance (t0).revealRoot);
    // Without a schedule the paint starts no countdown. The failsafe runs from the first advance
    // at t0, so it fires at 4000 and not at 4010.
    unscheduled.noteFirstPaint (t0 + 10);
    EXPECT_FALSE (unscheduled.advance (t0 + 3000).revealRoot);
    EXPECT_TRUE (unscheduled.advance (t0 + 4000).failsafeFired);
}

TEST (SplashSequence, FailsafeRevealsFourSecondsAfterTheFirstPassWhenNothingWasScheduled)
{
    SplashSequence splash;
    const std::uint32_t first = 123456;
    EXPECT_FALSE (splash.advance (first).revealRoot);
    EXPECT_FALSE (splash.advance (first + 3999).revealRoot);
    const auto step = splash.advance (first + 4000);
    EXPECT_TRUE (step.failsafeFired);
    EXPECT_TRUE (step.revealRoot);
    // failsafeFired is reported by one step only, so a caller acting on it does so once.
    EXPECT_FALSE (splash.advance (first + 4050).failsafeFired);
}

TEST (WindowSizeSaver, ManyResizesWriteOnceHalfASecondAfterTheLast)
{
    WindowSizeSaver saver ({ 1056, 984 });
    const WindowSize processorHolds { 0, 0 };
    std::uint32_t t = nearWrap - 200;
    for (int i = 0; i < 10; ++i, t += 40)
    {
        saver.noteResized ({ 1056 + i, 984 }, t);
        EXPECT_FALSE (saver.due ({ 1056 + i, 984 }, processorHolds, t + 20).has_value());
    }
    // The loop adds 40 once more after its final resize, so this steps back to the time of that
    // resize, from which the 500 ms of quiet are counted.
    const std::uint32_t last = t - 40;
    EXPECT_FALSE (saver.due ({ 1065, 984 }, processorHolds, last + 499).has_value());
    const auto written = saver.due ({ 1065, 984 }, processorHolds, last + 500);
    ASSERT_TRUE (written.has_value());
    EXPECT_EQ (*written, (WindowSize { 1065, 984 }));
    // The processor's size is still passed as 0 by 0, so it is the saver's own state that prevents
    // a second write.
    EXPECT_FALSE (saver.due ({ 1065, 984 }, processorHolds, last + 2000).has_value());
}

TEST (WindowSizeSaver, TheSizeTheProcessorHoldsOrACollapsedWindowWritesNothing)
{
    WindowSizeSaver saver ({ 800, 700 });
    saver.noteResized ({ 900, 700 }, 1000);
    EXPECT_FALSE (saver.due ({ 900, 700 }, { 900, 700 }, 1600).has_value());
    saver.noteResized ({ 0, 700 }, 2000);
    EXPECT_FALSE (saver.due ({ 0, 700 }, { 900, 700 }, 2600).has_value());
    // This is the size the saver was constructed with, but the processor holds 900 by 700, so it
    // is still written. The comparison that counts is with the processor's size.
    saver.noteResized ({ 800, 700 }, 3000);
    EXPECT_TRUE (saver.due ({ 800, 700 }, { 900, 700 }, 3600).has_value());
}

TEST (TempoWarnings, BarNumberFollowsTheHostMetre)
{
    struct Case
    {
        std::int64_t tick;
        int num, den;
        std::int64_t bar;
    };
    // A quarter note is 960 ticks, so 6/8 has 2880 ticks to the bar and tick 5760 opens bar 3. A
    // zero or negative metre part falls back to 4/4. Tick -960 gives bar 0 because the division
    // rounds down; truncation would give 1.
    const Case cases[] = {
        { 11520, 3, 4, 5 }, { 11520, 4, 4, 4 }, { 0, 4, 4, 1 },     { 3839, 4, 4, 1 },   { 3840, 4, 4, 2 },
        { 5760, 6, 8, 3 },  { 11520, 0, 4, 4 }, { 11520, 4, 0, 4 }, { 11520, -3, 4, 4 }, { -960, 4, 4, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (barOfTick (c.tick, c.num, c.den), c.bar) << c.tick << " in " << c.num << "/" << c.den;

    TempoWarnings warnings;
    const auto body = warnings.checkSession (true, 11520, 96.0, 3, 4);
    ASSERT_TRUE (body.has_value());
    EXPECT_EQ (*body, "Session tempo near bar 5 is 96 BPM. Set your project to match. Captured audio is never "
                      "time-stretched.");
}

TEST (TempoWarnings, SessionNoticeIsNotRepeatedForTheSameRoundedTempo)
{
    TempoWarnings warnings;
    EXPECT_TRUE (warnings.checkSession (true, 0, 120.2, 4, 4).has_value());
    // 120.2 and 119.8 both round to 120, so the second is silent even though the tick moved.
    EXPECT_FALSE (warnings.checkSession (true, 960, 119.8, 4, 4).has_value());
    EXPECT_TRUE (warnings.checkSession (true, 0, 121.0, 4, 4).has_value());
    // Passing false gives no notice and also forgets the last tempo, which is why 121 is announced
    // again on the next call.
    EXPECT_FALSE (warnings.checkSession (false, 0, 121.0, 4, 4).has_value());
    EXPECT_TRUE (warnings.checkSession (true, 0, 121.0, 4, 4).has_value());
    // A tie goes to the even number, so 122.5 reads 122; rounding halves up would give 123.
    const auto tie = warnings.checkSession (true, 0, 122.5, 4, 4);
    ASSERT_TRUE (tie.has_value());
    EXPECT_TRUE (tie->contains (" is 122 BPM"));
}

TEST (TempoWarnings, PeerTempoNoticesByHundredthsOfABeat)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double own, peer;
        const char* body; // nullptr: silent
    };
    // 120.004 equals 120 to the hundredth and stays silent. The remaining silent rows hold a tempo
    // that is not finite or not plausible on one side, where a mismatch notice would be
    // meaningless.
    const Case cases[] = {
        { 120.0, 120.004, nullptr },
        { 120.0, 120.5, "You are at 120 BPM, Ann is at 120.5. Lanes will not line up until you match tempos." },
        { 120.0, 120.25, "You are at 120 BPM, Ann is at 120.25. Lanes will not line up until you match tempos." },
        { 0.0, 120.0, nullptr },
        { 120.0, 0.0, nullptr },
        { 120.0, -90.0, nullptr },
        { 120.0, 1000.5, nullptr },
        { 120.0, nan, nullptr },
        { nan, 120.0, nullptr },
        { 120.0, inf, nullptr },
        { 120.0, 0.5, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.own) + " / " + juce::String (c.peer));
        // A fresh object for each row, so a notice from an earlier row cannot silence a later one.
        TempoWarnings warnings;
        const auto body = warnings.checkPeer (2, c.own, c.peer, "Ann");
        if (c.body == nullptr)
            EXPECT_FALSE (body.has_value());
        else
        {
            ASSERT_TRUE (body.has_value());
            EXPECT_EQ (*body, c.body);
        }
    }

    TempoWarnings warnings;
    EXPECT_TRUE (warnings.checkPeer (3, 100.0, 90.0, {})->contains ("Peer 3 is at 90."));
    EXPECT_FALSE (warnings.checkPeer (3, 100.0, 90.0, {}).has_value());
    EXPECT_TRUE (warnings.checkPeer (3, 100.0, 91.0, {}).has_value());
    // Matching tempos end the episode, so the same 91 that was already announced is announced
    // again afterwards.
    EXPECT_FALSE (warnings.checkPeer (3, 100.0, 100.0, {}).has_value());
    EXPECT_TRUE (warnings.checkPeer (3, 100.0, 91.0, {}).has_value());
    // Slots 0 and 6 stay silent although the tempos differ.
    EXPECT_FALSE (warnings.checkPeer (0, 100.0, 91.0, {}).has_value());
    EXPECT_FALSE (warnings.checkPeer (6, 100.0, 91.0, {}).has_value());
}

TEST (EditorWarnings, EachNoticeOncePerEpisodeAndTheDiskOneRearmedAfterMoreThanThreeGoodWrites)
{
    // The constructor takes the render count already reached, so 7 is old news and only the step
    // to 8 gives a notice.
    EditorWarnings warnings (7);
    WarningInputs in;
    in.offlineRenders = 7;
    EXPECT_TRUE (warnings.check (in).empty());

    in.offlineRenders = 8;
    in.captureCodecReady = false;
    auto out = warnings.check (in);
    ASSERT_EQ (out.size(), 2u);
    EXPECT_EQ (out[0].title, "Render filled your coverage");
    EXPECT_EQ (out[0].kind, 1);
    EXPECT_EQ (out[1].title, "Capture unavailable");
    EXPECT_EQ (out[1].kind, 3);
    EXPECT_TRUE (warnings.check (in).empty());
    // The codec becoming ready is silent in itself but re-arms the notice for the next loss.
    in.captureCodecReady = true;
    EXPECT_TRUE (warnings.check (in).empty());
    in.captureCodecReady = false;
    EXPECT_EQ (warnings.check (in).size(), 1u);
    in.captureCodecReady = true;

    in.diskFailures = 1;
    in.diskSuccesses = 10;
    out = warnings.check (in);
    ASSERT_EQ (out.size(), 1u);
    EXPECT_EQ (out[0].title, "Takes are not being saved to disk");
    in.diskFailures = 2;
    EXPECT_TRUE (warnings.check (in).empty()); // same episode
    in.diskSuccesses = 13;                     // three good writes since the last failure: not yet
    EXPECT_TRUE (warnings.check (in).empty());
    // Only three writes succeeded since the failure at 10, so this failure belongs to the same
    // episode and moves the starting point to 13. At 17 successes four have followed, which
    // re-arms the notice for the fourth failure.
    in.diskFailures = 3;
    EXPECT_TRUE (warnings.check (in).empty());
    in.diskSuccesses = 17; // four since the failure at 13
    EXPECT_TRUE (warnings.check (in).empty());
    in.diskFailures = 4;
    EXPECT_EQ (warnings.check (in).size(), 1u);
}
} // namespace
} // namespace kestrove::rewrite::editor
