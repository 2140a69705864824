// The pairing popover's three timers (pulse, slow-connect hint, no-LAN-peers hint), driven directly, and what
// hiding the popover stops.

#include "shell/pairing/PairFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
TEST (PairPopoverTimers, PulseAdvancesOnlyWhileWaitingAndWithoutReduceMotion)
{
    PairRig rig;
    auto& p = rig.pop;
    auto& pulse = p.pulseTimer();
    p.setState (1);
    ASSERT_TRUE (pulse.isTimerRunning());
    EXPECT_EQ (pulse.getTimerInterval(), 33);
    for (int i = 0; i < 3; ++i)
        pulse.timerCallback();
    EXPECT_NEAR (p.pulsePhase, 0.06f, 1.0e-5f);
    for (int i = 0; i < 50; ++i)
        pulse.timerCallback();
    EXPECT_NEAR (p.pulsePhase, 0.06f, 1.0e-4f); // a full cycle every 50 ticks

    p.setState (3);
    EXPECT_FALSE (pulse.isTimerRunning());

    p.setReduceMotion (true);
    const float phase = p.pulsePhase;
    for (int s : { 1, 5 })
    {
        p.setState (s);
        EXPECT_FALSE (pulse.isTimerRunning()) << s;
    }
    EXPECT_EQ (p.pulsePhase, phase);
    p.setReduceMotion (false); // in connecting: starts again
    EXPECT_TRUE (pulse.isTimerRunning());
    p.reduceMotion = true; // a tick that finds the flag set stops the timer and leaves the phase
    pulse.timerCallback();
    EXPECT_FALSE (pulse.isTimerRunning());
    EXPECT_EQ (p.pulsePhase, phase);
}

TEST (PairPopoverTimers, SlowConnectHintOnlyInConnecting)
{
    PairRig rig;
    auto& p = rig.pop;
    auto& hint = p.connectHintTimer();
    p.setState (5);
    ASSERT_TRUE (hint.isTimerRunning());
    EXPECT_EQ (hint.getTimerInterval(), 30000);
    hint.timerCallback();
    EXPECT_TRUE (p.slowConnectHint);
    EXPECT_FALSE (hint.isTimerRunning());

    p.setState (5); // entered again: the countdown starts over, a fired hint stays
    EXPECT_TRUE (hint.isTimerRunning());
    EXPECT_TRUE (p.slowConnectHint);

    p.setState (3); // leaving clears it
    EXPECT_FALSE (hint.isTimerRunning());
    EXPECT_FALSE (p.slowConnectHint);
    hint.timerCallback(); // a late tick outside connecting sets nothing
    EXPECT_FALSE (p.slowConnectHint);
}

TEST (PairPopoverTimers, NoLanPeersHintAfterFourSecondsOfAnEmptyChooser)
{
    PairRig rig;
    auto& p = rig.pop;
    auto& hint = p.lanHintTimer();
    p.setVisible (true);
    p.setState (0);
    EXPECT_TRUE (p.lanBrowseActive);
    ASSERT_TRUE (hint.isTimerRunning());
    EXPECT_EQ (hint.getTimerInterval(), 4000);
    hint.timerCallback();
    EXPECT_TRUE (p.noLanPeersHint);

    p.setLanPeers (lanPeers (1), kPairNow); // the first peer removes it
    EXPECT_FALSE (p.noLanPeersHint);
    EXPECT_FALSE (hint.isTimerRunning());
    p.setLanPeers ({}, kPairNow); // empty again in the chooser: counts again
    EXPECT_TRUE (hint.isTimerRunning());
    hint.timerCallback();
    EXPECT_TRUE (p.noLanPeersHint);

    p.setState (6);
    EXPECT_FALSE (p.noLanPeersHint);
    EXPECT_TRUE (p.lanBrowseActive);
    p.setState (1);
    EXPECT_FALSE (p.lanBrowseActive);
}

TEST (PairPopoverTimers, HidingStopsTheTimersAndClearsTheExchangeFlags)
{
    PairRig rig;
    auto& p = rig.pop;
    p.setVisible (true);
    p.setState (1);
    p.setVisible (false);
    EXPECT_FALSE (p.pulseTimer().isTimerRunning());
    p.setVisible (true);
    EXPECT_TRUE (p.pulseTimer().isTimerRunning());

    p.setState (0);
    p.lanHintTimer().timerCallback();
    p.reInviteActive = true;
    p.setVisible (false);
    EXPECT_FALSE (p.lanHintTimer().isTimerRunning());
    EXPECT_FALSE (p.noLanPeersHint);
    EXPECT_FALSE (p.lanBrowseActive);
    EXPECT_FALSE (p.reInviteActive);
    EXPECT_EQ (p.state, 0); // hiding keeps the state
    p.setVisible (true);
    EXPECT_TRUE (p.lanBrowseActive);
    EXPECT_TRUE (p.lanHintTimer().isTimerRunning());
}
} // namespace
