#pragma once

#include <cstdint>
#include <functional>

namespace kestrove::rewrite::engine
{

/** A track instance's hold on the send stream id its track is contributed under at the Hub.

    The track keeps its id as long as the Hub grants it. When the Hub refuses it (another track holds it), the
    track waits a full lease lifetime for the id to come free before it gives it up for a fresh one: a Hub
    restored from a saved project hands the saved ids back to their tracks this way. Not thread-safe: one pass
    runs it at a time. */
class SendStreamLease
{
public:
    static constexpr std::int64_t refusalPatienceMs = 8000;

    /** Asks the Hub for (preferred) and answers the granted id or 0. */
    using LeaseRequest = std::function<std::uint16_t (std::uint16_t preferred)>;

    /** Renews the lease of sendStreamId (clamped to 0..65535, 0 asking for a fresh id) and stores the granted
        id there. False while the track waits for an id. */
    bool renew (std::int32_t& sendStreamId, const LeaseRequest& request, std::int64_t nowMs);

    std::int64_t refusedSince() const noexcept { return refusedSinceMs; }

private:
    std::int64_t refusedSinceMs = 0;
};

} // namespace kestrove::rewrite::engine
