#pragma once

#include "engine/chunks/ChunkStore.h"
#include "engine/timeline/HostTransportSnapshot.h"
#include "engine/timeline/TempoMap.h"
#include "engine/timeline/TempoPolicy.h"
#include "engine/wire/RemoteSessionAuthority.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::tempo_authority
{

/** A connected peer as the authority resolution sees it. */
struct NamedPeer
{
    std::uint32_t slot = 0;
    juce::String name;
};

/** tempoAuthPeer for an authority nobody here can be told apart as. */
constexpr std::int32_t unresolvedPeer = -1;
constexpr std::uint8_t namedAuthority = 1;
constexpr double ticksPerBeat = 960.0;

/** 0 when only this instance carries the name, the slot when only one peer does, else -1. Exact, case included:
    two members with one display name are never guessed between. */
std::int32_t resolveNamed (const juce::String& authName, const juce::String& ownName,
                           const std::vector<NamedPeer>& peers);

/** Re-resolves a named authority into the state, under its mutex; nothing for other kinds. */
void resolveNamedAuthority (SessionTempoState& state, const juce::String& ownName, const std::vector<NamedPeer>& peers);

/** A peer's policy seen from here: a named authority the sender numbered as itself becomes the sender's slot,
    one it numbered as one of its own peers is not reachable from here (-1). Other kinds pass unchanged. */
engine::TempoPolicy toLocalView (const engine::TempoPolicy& policy, std::uint32_t senderSlot,
                                 const juce::String& ownName, const std::vector<NamedPeer>& peers);

/** Records the host's tempo at its play position into the own map, only while the host plays. True when the
    published map changed (and the state is marked for a TEMPO_MAP). */
bool captureHostTempo (SessionTempoState& state, const HostTransportSnapshot& host);

/** The merged tick ranges of the store's audio and MIDI chunks (ranges that touch are joined). */
std::vector<TickSpan> coveredTickRanges (const engine::ChunkStore& store);

/** The processor's acceptance of a peer's tempo policy: only slots 1..5, only from the connected remote
    authority on its transport generation and, once an epoch was applied, an epoch equal or newer in serial
    order. Takes the authority's mutex, then the state's. The local auto-apply choice is never taken from a
    peer. */
bool applyPeerTempoPolicy (engine::RemoteSessionAuthority& authority, SessionTempoState& state, std::uint32_t slot,
                           std::uint64_t generation, const engine::TempoPolicy& policy);

} // namespace kestrove::rewrite::tempo_authority
