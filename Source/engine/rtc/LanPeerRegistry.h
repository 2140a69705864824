#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrove::rewrite::engine
{
// One peer found on the local network, as a snapshot of the LAN peer registry hands it out: a copy that the
// reader may keep after the registry moved on.
struct DiscoveredPeer
{
    std::array<juce::uint8, 16> peerId {};
    juce::String name;          // may be empty
    juce::String address;       // passed on unchanged when dialling
    juce::uint16 port = 0;      // 0: the peer's signal listener is not running, so it cannot be dialled
    juce::int64 lastSeenMs = 0; // on the wall clock the reader compares against
    bool confirmed = false;     // a second beacon with this id arrived
};

/** The peers whose beacons arrived lately, each forgotten `ttlMs` after its last beacon.

    A flood of beacons with ever new ids cannot grow it without bound: per 10 s window at most 4 new ids are
    admitted from one sender address and 64 in all, the admission table remembers at most 64 addresses, and
    the table holds `capacity` entries, making room by evicting the least recently seen unconfirmed entry (the
    least recently seen of all when every entry is confirmed).

    Thread-safe: the discovery thread observes and prunes, the message thread takes snapshots. */
class LanPeerRegistry
{
public:
    using Clock = std::function<std::int64_t()>;
    using PeerId = std::array<juce::uint8, 16>;

    static constexpr std::int64_t defaultTtlMs = 10000;
    static constexpr int defaultCapacity = 256;
    static constexpr std::int64_t admissionWindowMs = 10000;
    static constexpr int maxNewIdsPerSource = 4;
    static constexpr int maxNewIdsInAll = 64;
    static constexpr std::size_t maxSources = 64;

    /** A null clock means the wall clock. */
    LanPeerRegistry (Clock clock, std::int64_t ttlMs, int capacity);

    /** Records a beacon. The entry of a new id, when it was admitted; nothing for a known id (refreshed) or a
        refused one. */
    std::optional<DiscoveredPeer> observe (const PeerId& peerId, const juce::String& name, const juce::String& address,
                                           juce::uint16 port);

    /** Forgets every entry not refreshed within the time-to-live. */
    void prune();

    /** A copy of every entry, in peer-id order. */
    std::vector<DiscoveredPeer> snapshot() const;

    std::size_t sourceCount() const;

private:
    struct Source
    {
        std::int64_t windowStartMs = 0;
        int count = 0;
        std::int64_t lastSeenMs = 0;
    };

    bool admitFromSource (const juce::String& address, std::int64_t nowMs);
    bool admitGlobally (std::int64_t nowMs);
    void evictOne();

    Clock clock;
    const std::int64_t ttlMs;
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::map<PeerId, DiscoveredPeer> peers;
    std::map<juce::String, Source> sourceAdmission;
    std::int64_t globalWindowStartMs = 0;
    int globalCount = 0;
    bool globalWindowStarted = false;
};
} // namespace kestrove::rewrite::engine
