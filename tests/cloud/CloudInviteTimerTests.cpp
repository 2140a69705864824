#include "cloud/CloudInviteTimer.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace kestrove::rewrite
{
namespace
{
/** The owner's side as plain fields; records what each tick asked for. */
struct FakeHost final : CloudInviteTimer::Host
{
    CloudInviteTimer::Due due;
    bool editorOpen = false;
    std::vector<std::int64_t> projectRequests;
    std::vector<std::int64_t> inviteRequests;
    std::int64_t now = 1000000;

    CloudInviteTimer::Due readCloudRefreshDue() override { return due; }
    bool isEditorOpen() override { return editorOpen; }
    void refreshCloudProjects() override { projectRequests.push_back (now); }
    void refreshCloudInvitesAt (std::int64_t nowMs) override
    {
        inviteRequests.push_back (nowMs);
        due.invitesFetchedMs = nowMs;
    }
};

struct TimerRig
{
    FakeHost host;
    std::deque<int> draws;
    std::vector<int> bounds;
    CloudInviteTimer timer { host, [this] { return host.now; },
                             [this] (int bound)
                             {
                                 bounds.push_back (bound);
                                 const int value = draws.empty() ? 5000 : draws.front();
                                 if (! draws.empty())
                                     draws.pop_front();
                                 return value;
                             } };

    /** One tick per second until the clock reaches `until`. */
    void runUntil (std::int64_t until)
    {
        while (host.now < until)
        {
            host.now += CloudInviteTimer::periodMs;
            timer.timerCallback();
        }
    }
};

TEST (CloudInviteTimer, RetriesTheProjectsAfterTheFailureSchedule)
{
    struct Case
    {
        int failures;
        std::int64_t gapMs;
    };
    const Case cases[] = { { 0, 60000 }, { 1, 2000 }, { 2, 5000 }, { 3, 15000 }, { 4, 60000 }, { 8, 60000 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.failures);
        TimerRig rig;
        rig.host.due.needProjects = true;
        rig.host.due.failures = c.failures;
        rig.runUntil (rig.host.now + 3 * c.gapMs + 500);
        ASSERT_EQ (rig.host.projectRequests.size(), 4u) << "the first tick, then every gap";
        for (size_t i = 1; i < rig.host.projectRequests.size(); ++i)
            EXPECT_EQ (rig.host.projectRequests[i] - rig.host.projectRequests[i - 1], c.gapMs);
    }

    // An account change makes the request due on the next tick.
    TimerRig rig;
    rig.host.due.needProjects = true;
    rig.runUntil (rig.host.now + 10000);
    ASSERT_EQ (rig.host.projectRequests.size(), 1u);
    rig.timer.resetProjectsAttempt();
    rig.runUntil (rig.host.now + 1000);
    EXPECT_EQ (rig.host.projectRequests.size(), 2u);

    // Not needed (signed out, busy or the account known): never asked.
    rig.host.due.needProjects = false;
    rig.timer.resetProjectsAttempt();
    rig.runUntil (rig.host.now + 200000);
    EXPECT_EQ (rig.host.projectRequests.size(), 2u);
}

TEST (CloudInviteTimer, RefreshesInvitesWhenTheWindowOpensThenAfterThePeriodAndItsJitter)
{
    TimerRig rig;
    rig.host.due.needInvites = true;
    rig.host.due.invitesFetchedMs = rig.host.now; // fetched a moment ago, by an answer
    rig.draws = { 0, 9999, 5000 };                // offsets -5000, +4999, 0

    // No window: nothing, however long.
    rig.runUntil (rig.host.now + 120000);
    EXPECT_TRUE (rig.host.inviteRequests.empty());

    // The first tick after the window opens asks at once.
    rig.host.editorOpen = true;
    rig.runUntil (rig.host.now + 1000);
    ASSERT_EQ (rig.host.inviteRequests.size(), 1u);
    EXPECT_EQ (rig.timer.currentJitterMs(), -5000);

    // Then more than 44999 - 5000 ms must pass: 39999 is not enough, 40000 is.
    const auto first = rig.host.inviteRequests.back();
    rig.runUntil (first + 39000);
    EXPECT_EQ (rig.host.inviteRequests.size(), 1u);
    rig.runUntil (first + 40000);
    ASSERT_EQ (rig.host.inviteRequests.size(), 2u);
    EXPECT_EQ (rig.host.inviteRequests.back() - first, 40000);
    EXPECT_EQ (rig.timer.currentJitterMs(), 4999);

    // A fresh offset each time: now more than 49998 ms.
    const auto second = rig.host.inviteRequests.back();
    rig.runUntil (second + 49000);
    EXPECT_EQ (rig.host.inviteRequests.size(), 2u);
    rig.runUntil (second + 50000);
    EXPECT_EQ (rig.host.inviteRequests.size(), 3u);
    EXPECT_EQ (rig.bounds, std::vector<int> ({ 10000, 10000, 10000 }));

    // Busy (or the account unknown): nothing while it lasts, and the window opening meanwhile is not lost on
    // closing and reopening.
    rig.host.due.needInvites = false;
    rig.runUntil (rig.host.now + 120000);
    EXPECT_EQ (rig.host.inviteRequests.size(), 3u);
    rig.host.editorOpen = false;
    rig.runUntil (rig.host.now + 1000);
    rig.host.due.needInvites = true;
    rig.host.editorOpen = true;
    rig.runUntil (rig.host.now + 1000);
    EXPECT_EQ (rig.host.inviteRequests.size(), 4u) << "reopening the window asks again at once";
}

} // namespace
} // namespace kestrove::rewrite
