/*
 * Each timer tick asks the host what is due and starts a projects refresh, an invites refresh,
 * both or neither. Failed project refreshes are spaced by a growing delay, and invites are
 * refreshed only while the editor is open.
 */
#include "cloud/CloudInviteTimer.h"

#include <random>

namespace kestrove::rewrite
{
namespace
{
// The bound must be at least 1; 10 gives 0 to 9. Each thread has its own generator, as sharing one
// would need a lock.
int systemRandomBelow (int bound)
{
    thread_local std::mt19937 generator { std::random_device {}() };
    return std::uniform_int_distribution<int> (0, bound - 1) (generator);
}
} // namespace

// An empty function selects the system clock or the random source above.
CloudInviteTimer::CloudInviteTimer (Host& owner, std::function<std::int64_t()> nowMs,
                                    std::function<int (int)> randomBelow)
    : host (owner), clock (nowMs ? std::move (nowMs) : [] { return (std::int64_t) juce::Time::currentTimeMillis(); }),
      random (randomBelow ? std::move (randomBelow) : systemRandomBelow)
{
}

CloudInviteTimer::~CloudInviteTimer()
{
    stopTimer();
}

std::int64_t CloudInviteTimer::projectsRetryPeriodMs (int failures) noexcept
{
    switch (failures)
    {
        case 1:
            return 2000;
        case 2:
            return 5000;
        case 3:
            return 15000;
        // Also taken for 0 failures.
        default:
            return 60000;
    }
}

void CloudInviteTimer::timerCallback()
{
    const auto now = clock();
    const bool editorOpen = host.isEditorOpen();
    const auto due = host.readCloudRefreshDue();

    if (due.needProjects && now - projectsAttemptMs.load() >= projectsRetryPeriodMs (due.failures))
    {
        // Stored before the call, so the delay runs from the start of the attempt.
        projectsAttemptMs.store (now);
        host.refreshCloudProjects();
    }

    if (! (due.needInvites && editorOpen))
    {
        editorWasOpen = editorOpen;
        return;
    }

    // A window that has just opened shows fresh invites at once, however recent the last refresh.
    const bool justOpened = ! editorWasOpen;
    editorWasOpen = true;
    if (! justOpened && now - due.invitesFetchedMs <= invitesPeriodMs + invitesJitterMs)
        return;

    // Drawn anew per refresh and kept until the next, so the waiting time does not change from
    // tick to tick.
    invitesJitterMs = random (jitterSpanMs) - jitterOffsetMs;
    host.refreshCloudInvitesAt (now);
}

} // namespace kestrove::rewrite
