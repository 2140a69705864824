/*
 * Asks for the current id on each pass and, once refusals have lasted long enough, for a fresh
 * one.
 */
#include "engine/hub/SendStreamLease.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{

bool SendStreamLease::renew (std::int32_t& sendStreamId, const LeaseRequest& request, std::int64_t nowMs)
{
    const auto preferred = (std::uint16_t) std::clamp<std::int32_t> (sendStreamId, 0, 65535);
    if (const auto granted = request (preferred); granted != 0)
    {
        refusedSinceMs = 0;
        sendStreamId = granted;
        return true;
    }

    if (refusedSinceMs == 0)
    {
        refusedSinceMs = nowMs;
        return false;
    }
    // An id below 1 already asked for a fresh one above, so asking again would only repeat that.
    // Id 7, first refused at 1000, is given up from 9000 on.
    if (sendStreamId < 1 || nowMs - refusedSinceMs < refusalPatienceMs)
        return false;

    const auto fresh = request (0);
    if (fresh == 0)
        return false;
    sendStreamId = fresh;
    refusedSinceMs = 0;
    return true;
}

} // namespace kestrove::rewrite::engine
