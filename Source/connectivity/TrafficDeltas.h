#pragma once

#include <cstdint>

namespace kestrove::rewrite
{

/** Bytes exchanged with the peers of one kind of network path since the last reading. */
struct TrafficBucket
{
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    int peers = 0;

    bool sawTraffic() const noexcept { return bytesSent != 0 || bytesReceived != 0 || peers != 0; }
};

/** The buckets in report order: relayed, direct (host, server or peer reflexive), unknown. */
struct TrafficDeltas
{
    TrafficBucket relay;
    TrafficBucket direct;
    TrafficBucket unknown;
};

} // namespace kestrove::rewrite
