/*
 * Smooths link timings by moving each estimate a fixed fraction toward the newest sample. The
 * plain fields carry the running state between calls; the atomics hold copies for readers.
 */
#include "engine/wire/PeerLinkStats.h"

#include <cstdlib>

namespace kestrove::rewrite::engine
{

namespace
{
constexpr double roundTripGain = 0.125;
constexpr double jitterGain = 0.0625;
} // namespace

void PeerLinkStats::addRttSample (double milliseconds) noexcept
{
    if (milliseconds < 0.0)
        return;

    roundTrip = hasRoundTrip ? roundTrip + (milliseconds - roundTrip) * roundTripGain : milliseconds;
    hasRoundTrip = true;
    publishedRoundTrip.store (roundTrip);
}

void PeerLinkStats::recordChunkArrival (std::int64_t nowMs, std::int64_t messageBytes) noexcept
{
    chunks.fetch_add (1);
    bytes.fetch_add (messageBytes < 0 ? 0 : messageBytes);
    lastChunkTime.store (nowMs);

    if (hasLastArrival)
    {
        const auto gap = nowMs - lastArrival;

        if (hasLastGap)
        {
            // Needs three arrivals: at 0, 100 and 230 ms the gaps are 100 and 130, so jitter goes
            // from 0 to 30 / 16 = 1.875.
            jitter += (static_cast<double> (std::llabs (gap - lastGap)) - jitter) * jitterGain;
            publishedJitter.store (jitter);
        }

        lastGap = gap;
        hasLastGap = true;
    }

    lastArrival = nowMs;
    hasLastArrival = true;
}

} // namespace kestrove::rewrite::engine
