#pragma once

#include <atomic>
#include <cstdint>

namespace kestrove::rewrite
{

/** What the service keeps of one slot's peer for the user interface and the session driver: the peer's
    transport as it last announced it, how the link came up, and the receive figures of its chunks. Written by
    the slot's link thread; every field is atomic so readers on other threads need no lock. */
struct PeerFigures
{
    std::atomic<float> playPosition { 0.0f };
    std::atomic<bool> playing { false };
    /** 0 when unknown. */
    std::atomic<float> tempo { 0.0f };
    /** The selected candidate pair's local type when the link opened (0 unknown, 1..4). */
    std::atomic<int> routeKind { 0 };
    std::atomic<std::int64_t> storeChunks { 0 };

    std::atomic<std::uint64_t> chunksReceived { 0 };
    std::atomic<std::uint64_t> bytesReceived { 0 };
    std::atomic<std::int64_t> lastChunkMs { 0 };
    /** Smoothed inter-arrival jitter (ms) as last published. */
    std::atomic<double> jitterMs { 0.0 };
    /** Smoothed round-trip time (ms); valid once `rttMeasured`. */
    std::atomic<double> smoothedRttMs { 0.0 };
    std::atomic<bool> rttMeasured { false };

    // The link thread's own jitter working values.
    double jitterState = 0.0;
    std::int64_t lastArrivalMs = 0;
    std::int64_t lastIntervalMs = 0;
    bool arrivalKnown = false;
    bool intervalKnown = false;

    /** Back to "nothing known" (a new link on the slot). */
    void reset() noexcept
    {
        playPosition.store (0.0f);
        playing.store (false);
        tempo.store (0.0f);
        routeKind.store (0);
        chunksReceived.store (0);
        bytesReceived.store (0);
        lastChunkMs.store (0);
        jitterMs.store (0.0);
        smoothedRttMs.store (0.0);
        rttMeasured.store (false);
        jitterState = 0.0;
        lastArrivalMs = 0;
        lastIntervalMs = 0;
        arrivalKnown = false;
        intervalKnown = false;
    }
};

} // namespace kestrove::rewrite
