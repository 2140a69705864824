#pragma once

#include "engine/rtc/SignalSession.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrove::rewrite::engine
{

/** The pump of one LAN pairing's reader thread: pumps the session every `pumpWaitMs` and watches the pairing's
    deadline, so that a peer that says nothing ends the pairing when its time is up.

    A deadline of 0 or less means none. When the deadline passes while the pairing's link is already
    connected, the deadline is cleared and reading goes on: the link made it, the signalling may idle. */
struct LanReaderLoop
{
    static constexpr int pumpWaitMs = 50;

    enum class Exit
    {
        stopped,      ///< `stop` was set
        sessionEnded, ///< the session closed, the peer hung up, or a frame was invalid
        deadline      ///< the deadline passed and `onDeadline` asked to end
    };

    std::function<std::int64_t()> clockMs;
    /** Whether the pairing's link is connected now. */
    std::function<bool()> linkConnected;
    /** The deadline passed without a connected link (the deadline value that passed): true ends the loop,
        false goes on reading (the deadline may have been moved meanwhile). */
    std::function<bool (std::int64_t passedDeadline)> onDeadline;

    Exit run (SignalSession& session, const std::atomic<bool>& stop, std::atomic<std::int64_t>& deadlineMs) const;
};

} // namespace kestrove::rewrite::engine
