/*
 * Alternates one bounded pump of the session with a check of the deadline, so a deadline that
 * passed is noticed only once the pump returns.
 */
#include "engine/rtc/LanReaderLoop.h"

namespace kestrove::rewrite::engine
{

LanReaderLoop::Exit LanReaderLoop::run (SignalSession& session, const std::atomic<bool>& stop,
                                        std::atomic<std::int64_t>& deadlineMs) const
{
    while (! stop.load())
    {
        // A pump that fails while a stop is requested counts as stopped, so the caller does not
        // take its own teardown for a peer hanging up.
        if (! session.pumpOnce (pumpWaitMs))
            return stop.load() ? Exit::stopped : Exit::sessionEnded;

        const auto deadline = deadlineMs.load();
        if (deadline <= 0 || clockMs() <= deadline)
            continue;
        if (linkConnected && linkConnected())
        {
            // Only the deadline that passed: one set meanwhile (an acceptance) stands.
            auto expected = deadline;
            deadlineMs.compare_exchange_strong (expected, 0);
            continue;
        }
        if (! onDeadline || onDeadline (deadline))
            return Exit::deadline;
    }
    return Exit::stopped;
}

} // namespace kestrove::rewrite::engine
