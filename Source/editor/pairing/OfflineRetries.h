#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace kestrove::rewrite::editor
{
// The automatic re-dial of named lanes whose peer was reached on the local network and dropped out: attempts
// about 2, 7, 22, 52 and 112 s after the lane was first seen offline, then one "still offline" notice. Times are
// the editor's millisecond counter (wrapping). Message thread only.
class OfflineRetries
{
public:
    static constexpr std::array<std::uint32_t, 5> delaysMs { 2000, 5000, 15000, 30000, 60000 };
    static constexpr std::uint32_t attemptWindowMs = 10000;

    enum State : int
    {
        idle = 0,
        waiting = 1,
        running = 2,
        gaveUp = 3
    };

    struct Record
    {
        int state = idle;
        int attempts = 0;
        juce::uint32 nextAtMs = 0;
        juce::uint32 lastAttemptMs = 0;
    };

    // One named peer lane as the pass sees it.
    struct Lane
    {
        int slot = 0;
        bool live = false;
        bool redialable = false; // offline, paired on the local network, can be re-dialled there
    };

    // One pass. While no session runs every record and mark is forgotten. `reconnect` starts a re-dial (true when
    // one started). Returns the slots whose "still offline" notice is due now (each once until it is live again).
    std::vector<int> step (juce::uint32 now, bool sessionRunning, const std::vector<Lane>& lanes,
                           const std::function<bool (int slot)>& reconnect);

    const Record* find (int slot) const;
    bool isAnnounced (int slot) const { return announced.count (slot) != 0; }

private:
    void giveUpOrWait (Record& record, juce::uint32 now);

    std::map<int, Record> records;
    std::set<int> announced;
};
} // namespace kestrove::rewrite::editor
