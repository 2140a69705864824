/*
 * Keeps a bounded table of peers heard on the network, keyed by peer id, and limits how fast new
 * ids may enter it. observe refreshes a known id directly; an unknown one has to pass the
 * per-address limit and then the overall one, and may push out an older entry. prune drops entries
 * that have gone quiet, and snapshot copies out what is left. One mutex guards all of this, and
 * the private helpers expect observe to hold it already.
 */
#include "engine/rtc/LanPeerRegistry.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{

// An empty clock falls back to the system time, and a capacity below 1 is raised to 1.
LanPeerRegistry::LanPeerRegistry (Clock clockToUse, std::int64_t ttl, int capacityToUse)
    : clock (clockToUse ? std::move (clockToUse) : Clock ([] { return juce::Time::currentTimeMillis(); })), ttlMs (ttl),
      capacity ((std::size_t) std::max (1, capacityToUse))
{
}

std::optional<DiscoveredPeer> LanPeerRegistry::observe (const PeerId& peerId, const juce::String& name,
                                                        const juce::String& address, juce::uint16 port)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto now = clock();

    // A known id spends no admission budget. Its second sighting confirms it, and the empty result
    // tells the caller that nothing new appeared.
    if (auto known = peers.find (peerId); known != peers.end())
    {
        auto& entry = known->second;
        entry.name = name;
        entry.address = address;
        entry.port = port;
        entry.lastSeenMs = now;
        entry.confirmed = true;
        return std::nullopt;
    }

    // The order matters: an id refused for its address stops here and takes nothing from the
    // budget shared by all addresses.
    if (! admitFromSource (address, now) || ! admitGlobally (now))
        return std::nullopt;

    // Making room before the insert keeps the table within capacity.
    if (peers.size() >= capacity)
        evictOne();

    DiscoveredPeer entry;
    entry.peerId = peerId;
    entry.name = name;
    entry.address = address;
    entry.port = port;
    entry.lastSeenMs = now;
    peers.emplace (peerId, entry);
    return entry;
}

bool LanPeerRegistry::admitFromSource (const juce::String& address, std::int64_t nowMs)
{
    auto source = sourceAdmission.find (address);
    if (source == sourceAdmission.end())
    {
        // Bounds this table as well: at maxSources the address heard from longest ago gives way.
        if (sourceAdmission.size() >= maxSources)
            sourceAdmission.erase (std::min_element (sourceAdmission.begin(), sourceAdmission.end(),
                                                     [] (const auto& a, const auto& b)
                                                     { return a.second.lastSeenMs < b.second.lastSeenMs; }));
        source = sourceAdmission.emplace (address, Source { nowMs, 0, nowMs }).first;
    }

    auto& window = source->second;
    window.lastSeenMs = nowMs;
    // The window is fixed, not sliding: it runs from its first id, and the first id after it has
    // ended opens the next with a count of 1.
    if (nowMs - window.windowStartMs < admissionWindowMs)
    {
        if (window.count >= maxNewIdsPerSource)
            return false;
        ++window.count;
        return true;
    }
    window.windowStartMs = nowMs;
    window.count = 1;
    return true;
}

bool LanPeerRegistry::admitGlobally (std::int64_t nowMs)
{
    // The flag makes the very first id open a window whatever the clock reads.
    if (! globalWindowStarted || nowMs - globalWindowStartMs >= admissionWindowMs)
    {
        globalWindowStarted = true;
        globalWindowStartMs = nowMs;
        globalCount = 1;
        return true;
    }
    if (globalCount >= maxNewIdsInAll)
        return false;
    ++globalCount;
    return true;
}

// Prefers the stalest peer seen only once and falls back to the stalest of all when every peer is
// confirmed. With A confirmed at 100 and B unconfirmed at 900, B goes although it is more recent.
void LanPeerRegistry::evictOne()
{
    auto victim = peers.end();
    for (auto it = peers.begin(); it != peers.end(); ++it)
        if (! it->second.confirmed && (victim == peers.end() || it->second.lastSeenMs < victim->second.lastSeenMs))
            victim = it;
    if (victim == peers.end())
        victim =
            std::min_element (peers.begin(), peers.end(),
                              [] (const auto& a, const auto& b) { return a.second.lastSeenMs < b.second.lastSeenMs; });
    if (victim != peers.end())
        peers.erase (victim);
}

void LanPeerRegistry::prune()
{
    const std::lock_guard<std::mutex> lock (mutex);
    // An entry exactly ttlMs old stays: at 12000 with a ttl of 5000 the cutoff is 7000, so 7000 is
    // kept and 6999 is dropped.
    const auto cutoff = clock() - ttlMs;
    for (auto it = peers.begin(); it != peers.end();)
        it = it->second.lastSeenMs < cutoff ? peers.erase (it) : std::next (it);
}

// Returns copies, so the caller can use them without the lock while the table changes. Expired
// entries are included until prune has run.
std::vector<DiscoveredPeer> LanPeerRegistry::snapshot() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    std::vector<DiscoveredPeer> out;
    out.reserve (peers.size());
    for (const auto& [id, entry] : peers)
        out.push_back (entry);
    return out;
}

std::size_t LanPeerRegistry::sourceCount() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return sourceAdmission.size();
}

} // namespace kestrove::rewrite::engine
