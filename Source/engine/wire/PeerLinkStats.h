#pragma once

#include <atomic>
#include <cstdint>

namespace kestrove::rewrite::engine
{

/** Link statistics of one peer slot: CHUNK messages and bytes received, arrival-gap jitter and the PING round
    trip. Written only by the slot's receive path; the counters and the published values may be read from any
    thread. */
class PeerLinkStats
{
public:
    /** One round-trip measurement in ms; negative values are ignored. The first sample is taken as it is,
        later ones move the estimate by an eighth of the difference. */
    void addRttSample (double milliseconds) noexcept;

    /** A CHUNK message of this many bytes arrived at nowMs (a negative size counts 0). The jitter follows
        |gap - previous gap| with a gain of 1/16. */
    void recordChunkArrival (std::int64_t nowMs, std::int64_t messageBytes) noexcept;

    std::int64_t chunksReceived () const noexcept { return chunks.load (); }
    std::int64_t bytesReceived () const noexcept { return bytes.load (); }
    std::int64_t lastChunkTimeMs () const noexcept { return lastChunkTime.load (); }
    double jitterMs () const noexcept { return publishedJitter.load (); }
    /** Negative while no sample was taken. */
    double roundTripMs () const noexcept { return publishedRoundTrip.load (); }

private:
    std::atomic<std::int64_t> chunks { 0 };
    std::atomic<std::int64_t> bytes { 0 };
    std::atomic<std::int64_t> lastChunkTime { 0 };

    double jitter = 0.0;
    std::atomic<double> publishedJitter { 0.0 };
    std::int64_t lastGap = 0;
    bool hasLastGap = false;
    std::int64_t lastArrival = 0;
    bool hasLastArrival = false;

    double roundTrip = 0.0;
    bool hasRoundTrip = false;
    std::atomic<double> publishedRoundTrip { -1.0 };
};

} // namespace kestrove::rewrite::engine
