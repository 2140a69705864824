/*
 * Keeps the session's tempo authority and tempo map in terms this instance can use. A named
 * authority becomes a local number: 0 for this instance, a slot for a peer, -1 when no single
 * holder of the name exists. toLocalView does this on a copy of a policy, and it must come before
 * applyPeerTempoPolicy, which stores the peer number as given. The functions that change the state
 * lock its mutex themselves, so a caller must not already hold it.
 */
#include "hub/TempoAuthority.h"

#include "engine/chunks/Chunk.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::tempo_authority
{

namespace
{

// Slot 0 stands for this instance, so a peer's slot starts at 1.
constexpr std::uint32_t highestPeerSlot = 5;

std::vector<TempoPoint> rebuiltPoints (engine::TempoMap& map, const std::vector<TempoPoint>& points)
{
    for (const auto& point : points)
        map.setTempoAt (point.tick, point.bpm);
    return map.getPoints();
}

} // namespace

// Counts the matches instead of stopping at the first. With own name "Mix" and a peer "Mix" in
// slot 2, matches is 2 and the result is -1; without that peer it is 0.
std::int32_t resolveNamed (const juce::String& authName, const juce::String& ownName,
                           const std::vector<NamedPeer>& peers)
{
    int matches = 0;
    std::int32_t candidate = unresolvedPeer;
    // An instance without a name never matches. Both callers here deal with an empty authName
    // before they call.
    if (ownName.isNotEmpty() && ownName == authName)
    {
        ++matches;
        candidate = 0;
    }
    for (const auto& peer : peers)
        if (peer.name == authName)
        {
            ++matches;
            candidate = (std::int32_t) peer.slot;
        }
    return matches == 1 ? candidate : unresolvedPeer;
}

void resolveNamedAuthority (SessionTempoState& state, const juce::String& ownName, const std::vector<NamedPeer>& peers)
{
    // Held over reading the name and writing the slot, so a policy applied meanwhile cannot pair
    // its name with another's slot.
    const std::lock_guard<std::mutex> lock (state.mutex);
    if (state.tempoAuthority == namedAuthority && state.tempoAuthName.isNotEmpty())
        state.tempoAuthPeer = resolveNamed (state.tempoAuthName, ownName, peers);
}

engine::TempoPolicy toLocalView (const engine::TempoPolicy& policy, std::uint32_t senderSlot,
                                 const juce::String& ownName, const std::vector<NamedPeer>& peers)
{
    auto local = policy;
    if (policy.authority != namedAuthority)
        return local;
    // Without a name only the number counts: 0 from the sender in slot 3 becomes 3, while any
    // other number refers to the sender's own slots and becomes -1.
    if (policy.authName.isEmpty())
        local.authPeer = policy.authPeer == 0 ? (std::int32_t) senderSlot : unresolvedPeer;
    else
        local.authPeer = resolveNamed (policy.authName, ownName, peers);
    return local;
}

bool captureHostTempo (SessionTempoState& state, const HostTransportSnapshot& host)
{
    if (! host.isPlaying)
        return false;

    // A play position of 2.5 beats gives tick 2400.
    const auto tick = (std::int64_t) std::llround (host.ppqPosition * ticksPerBeat);
    const auto bpm = engine::TempoMap::clampBpm (host.bpm);

    const std::lock_guard<std::mutex> lock (state.mutex);
    engine::TempoMap own;
    rebuiltPoints (own, state.currentTempoMap);

    if (state.hasOwnMap)
    {
        const auto previous = state.currentBpm;
        state.currentBpm = bpm;
        // A steady tempo is not enough to skip: after a jump the map may hold another tempo at
        // this tick, which must then be recorded.
        if (std::abs (bpm - previous) < engine::TempoMap::sameTempo &&
            std::abs (bpm - own.bpmAtTick (tick)) < engine::TempoMap::sameTempo)
            return false;
        if (! own.setTempoAt (tick, bpm))
            return false;
    }
    else
    {
        // The first capture publishes whatever setTempoAt returns.
        own.setTempoAt (tick, bpm);
        state.hasOwnMap = true;
        state.currentBpm = bpm;
    }

    state.currentTempoMap = own.getPoints();
    state.tempoMap = state.currentTempoMap;
    state.changed = true;
    return true;
}

std::vector<TickSpan> coveredTickRanges (const engine::ChunkStore& store)
{
    std::vector<TickSpan> spans;
    for (const auto& key : store.allKeys())
        if (key.streamType != engine::streamTypeByte (engine::StreamType::file) && key.tickStart < key.tickEnd)
            spans.push_back ({ key.tickStart, key.tickEnd });

    std::sort (spans.begin(), spans.end(),
               [] (const TickSpan& a, const TickSpan& b)
               { return a.start != b.start ? a.start < b.start : a.end < b.end; });

    std::vector<TickSpan> merged;
    for (const auto& span : spans)
    {
        // Sorted by start, a span can only join the last one: 0-960 and 960-1920 become 0-1920.
        // The max keeps the longer end when a span lies inside it.
        if (! merged.empty() && span.start <= merged.back().end)
            merged.back().end = std::max (merged.back().end, span.end);
        else
            merged.push_back (span);
    }
    return merged;
}

// The signed difference orders the epochs: after 7, epoch 6 gives -1 and is refused, while 7 gives
// 0 and is applied again.
bool applyPeerTempoPolicy (engine::RemoteSessionAuthority& authority, SessionTempoState& state, std::uint32_t slot,
                           std::uint64_t generation, const engine::TempoPolicy& policy)
{
    if (slot < 1 || slot > highestPeerSlot)
        return false;

    // Held until the epoch is stored, so two policies cannot both pass the check against the same
    // old epoch.
    const std::lock_guard<std::mutex> authorityLock (authority.mutex);
    if (! authority.authorityConnected || slot != authority.authoritySlot ||
        generation != authority.authorityGeneration)
        return false;
    // Epochs are serial numbers: they may wrap.
    if (authority.tempoApplied &&
        (std::int32_t) ((std::uint32_t) policy.epoch - (std::uint32_t) authority.lastTempoEpoch) < 0)
        return false;

    {
        const std::lock_guard<std::mutex> lock (state.mutex);
        state.tempoAuthority = policy.authority;
        state.tempoAuthPeer = policy.authPeer;
        state.tempoAuthName = policy.authName;
        state.tempoWarn = policy.warn != 0;
        state.tempoEpoch = policy.epoch;
        state.tempoEpochMine = policy.epochMine != 0;
        state.epochOwnerSlot = policy.epochMine != 0 ? slot : 0;
        state.highestEpochSeen = std::max (state.highestEpochSeen, policy.epoch);
    }
    authority.tempoApplied = true;
    authority.lastTempoEpoch = policy.epoch;
    return true;
}

} // namespace kestrove::rewrite::tempo_authority
