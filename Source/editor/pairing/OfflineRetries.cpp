/*
 * Drives automatic re-dials as one small state machine per lane slot, advanced only when step() is
 * called. Each pass takes a lane from idle through waiting to running, then back to waiting or on
 * to gaveUp. The caller supplies the clock, the lane list and the dial itself.
 */
#include "editor/pairing/OfflineRetries.h"

namespace kestrove::rewrite::editor
{
namespace
{
// At or after `at` on a wrapping millisecond counter.
bool reached (juce::uint32 now, juce::uint32 at)
{
    // The signed difference survives the wrap: now 5 and at 0xFFFFFFFE give 7, so the time counts
    // as reached.
    return (std::int32_t) (now - at) >= 0;
}
} // namespace

void OfflineRetries::giveUpOrWait (Record& record, juce::uint32 now)
{
    // attempts counts dials already made, so it indexes the next delay: 5000 after the first, none
    // after the fifth.
    if (record.attempts >= (int) delaysMs.size())
    {
        record.state = gaveUp;
        return;
    }
    record.state = waiting;
    record.nextAtMs = now + delaysMs[(std::size_t) record.attempts];
}

std::vector<int> OfflineRetries::step (juce::uint32 now, bool sessionRunning, const std::vector<Lane>& lanes,
                                       const std::function<bool (int slot)>& reconnect)
{
    std::vector<int> due;
    if (! sessionRunning)
    {
        records.clear();
        announced.clear();
        return due;
    }
    for (const auto& lane : lanes)
    {
        auto& record = records[lane.slot];
        if (lane.live)
        {
            record = {};
            announced.erase (lane.slot);
            continue;
        }
        if (! lane.redialable)
        {
            // The announced mark stays here, so a later give-up is not announced again until the
            // lane has been live.
            record = {};
            continue;
        }
        if (record.state == idle)
        {
            record.state = waiting;
            record.attempts = 0;
            record.nextAtMs = now + delaysMs[0];
        }
        else if (record.state == running)
        {
            if (now - record.lastAttemptMs < attemptWindowMs)
                continue;
            giveUpOrWait (record, now);
        }
        if (record.state == waiting && reached (now, record.nextAtMs))
        {
            record.state = running;
            ++record.attempts;
            record.lastAttemptMs = now;
            if (! (reconnect != nullptr && reconnect (lane.slot)))
                giveUpOrWait (record, now);
        }
        if (record.state == gaveUp && announced.insert (lane.slot).second)
            due.push_back (lane.slot);
    }
    return due;
}

const OfflineRetries::Record* OfflineRetries::find (int slot) const
{
    const auto it = records.find (slot);
    return it != records.end() ? &it->second : nullptr;
}
} // namespace kestrove::rewrite::editor
