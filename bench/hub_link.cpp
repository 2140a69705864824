// The track link pass in its steady state and the Hub stream listing, each against a plain index walk of the
// same store(s) measured in the same run.
//
// BM_SendPassSteady: a contributing track whose 10000 chunks the Hub already holds. One pass (lease renewal,
//   session tempo, contribution visit) against taking the track store's index and reading every row's hash.
//   Target: ratio at most 1.5. copied_chunks must stay 0 (nothing changed, so no payload may move).
// BM_ReceivePassSteady: a receiving track that mirrors a Hub stream of 10000 chunks it already holds. One pass
//   against the same walk of the Hub's store. Target: ratio at most 1.5; copied_chunks 0.
// BM_AvailableHubStreams: the listing a track asks of a Hub whose own store and five peer stores hold 2000
//   chunks each, against walking the six indexes. Target: ratio at most 2.
//
// Times are the calling thread's CPU time, path and baseline alternating over a fixed count (the path may cost
// far less than the walk, so a minimum time would run the baseline for minutes); the ratio compares the best of
// each.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/chunks/Chunk.h"
#include "hub/HubLinkOrchestrator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using Link = HubLinkOrchestrator;

constexpr int passChunks = 10000;
constexpr int listingChunksPerStore = 2000;
constexpr int peerStores = 5;
constexpr int payloadBytes = 1500;
constexpr int ticksPerChunk = 960;
constexpr std::uint16_t contributedStream = 7;

/** One plug-in instance's share of the link, with the hooks a steady session gives it. */
struct Instance
{
    Instance (engine::SharedSessionRegistry& registry, int roleToUse, const juce::String& name)
        : role (roleToUse), identity ("bench-" + name)
    {
        link = std::make_unique<Link> (ownStore, status, tempo, midi, peaks, slots, registry);
        auto& h = link->hooks;
        h.instanceRole = [this] { return role; };
        h.contributingEnabled = [] { return true; };
        h.sendToPeers = [] (const juce::MemoryBlock&) {};
        link->chooseInitialHub (identity, role == Link::roleHub);
    }

    engine::ChunkStore ownStore;
    CaptureStatus status;
    SessionTempoState tempo;
    MidiCaptureRing midi;
    engine::WaveformPeakCache peaks;
    PeerSlotTable slots { &status };
    int role;
    juce::String identity;
    std::unique_ptr<Link> link;
};

void fill (engine::ChunkStore& store, std::uint32_t peer, std::uint16_t streamId, int count)
{
    std::vector<std::uint8_t> payload ((std::size_t) payloadBytes);
    for (int i = 0; i < count; ++i)
    {
        for (std::size_t b = 0; b < payload.size(); ++b)
            payload[b] = (std::uint8_t) (b * 31 + (std::size_t) i);
        engine::Chunk chunk;
        chunk.key.peer = peer;
        chunk.key.streamId = streamId;
        chunk.key.streamType = engine::streamTypeByte (engine::StreamType::audio);
        chunk.key.tickStart = i * ticksPerChunk;
        chunk.key.tickEnd = (i + 1) * ticksPerChunk;
        chunk.payload = juce::MemoryBlock (payload.data(), payload.size());
        chunk.frames = 480;
        chunk.contentHash = engine::fnv1a64 (payload.data(), payload.size());
        store.put (std::move (chunk), false);
    }
}

/** The baseline: take a store's index of one member and read every row's hash. */
std::uint64_t walkIndex (const engine::ChunkStore& store, std::uint32_t peer)
{
    std::vector<engine::ChunkStore::IndexEntry> rows;
    store.keysOfPeer (peer, rows);
    std::uint64_t sum = 0;
    for (const auto& row : rows)
        sum += row.contentHash + (std::uint64_t) row.key.tickStart;
    return sum;
}

template<typename Fn>
double timed (Fn&& fn)
{
    const auto start = bench::threadSeconds();
    fn();
    return bench::threadSeconds() - start;
}

void BM_SendPassSteady (benchmark::State& state)
{
    engine::SharedSessionRegistry registry;
    Instance hub (registry, Link::roleHub, "hub");
    Instance track (registry, Link::roleSend, "snd");
    hub.link->leases.idsReady = true;
    fill (track.ownStore, 0, 0, passChunks);
    track.link->serviceTrackLink();
    if (track.link->linkStatus.load() != Link::statusLinked || hub.ownStore.getEntryCount() != passChunks)
    {
        state.SkipWithError ("the first pass did not contribute the track");
        return;
    }

    const auto generationBefore = hub.ownStore.getGeneration();
    std::uint64_t sink = 0;
    bench::compare (
        state, [&] { return timed ([&] { track.link->serviceTrackLink(); }); },
        [&] { return timed ([&] { sink += walkIndex (track.ownStore, 0); }); });
    benchmark::DoNotOptimize (sink);
    state.counters["copied_chunks"] = (double) (hub.ownStore.getGeneration() - generationBefore);
}

void BM_ReceivePassSteady (benchmark::State& state)
{
    engine::SharedSessionRegistry registry;
    Instance hub (registry, Link::roleHub, "hub");
    Instance track (registry, Link::roleReceive, "rcv");
    fill (hub.ownStore, 0, contributedStream, passChunks);
    track.link->setReceiveSource (0, contributedStream, 0);
    if (track.link->linkStatus.load() != Link::statusLinked || track.link->receiveStore.getEntryCount() != passChunks)
    {
        state.SkipWithError ("the first pass did not mirror the stream");
        return;
    }

    const auto generationBefore = track.link->receiveStore.getGeneration();
    std::uint64_t sink = 0;
    bench::compare (
        state, [&] { return timed ([&] { track.link->serviceTrackLink(); }); },
        [&] { return timed ([&] { sink += walkIndex (hub.ownStore, 0); }); });
    benchmark::DoNotOptimize (sink);
    state.counters["copied_chunks"] = (double) (track.link->receiveStore.getGeneration() - generationBefore);
}

void BM_AvailableHubStreams (benchmark::State& state)
{
    engine::SharedSessionRegistry registry;
    Instance hub (registry, Link::roleHub, "hub");
    Instance track (registry, Link::roleReceive, "rcv");
    fill (hub.ownStore, 0, contributedStream, listingChunksPerStore);
    for (int slot = 1; slot <= peerStores; ++slot)
    {
        hub.slots.ensureSlot (slot);
        hub.slots.withStore (slot, [slot] (engine::ChunkStore& store)
                             { fill (store, (std::uint32_t) slot, 0, listingChunksPerStore); });
    }
    if (track.link->getAvailableHubStreams().size() != (std::size_t) peerStores + 1)
    {
        state.SkipWithError ("the listing misses a store");
        return;
    }

    std::uint64_t sink = 0;
    bench::compare (
        state, [&] { return timed ([&] { sink += track.link->getAvailableHubStreams().size(); }); },
        [&]
        {
            return timed (
                [&]
                {
                    sink += walkIndex (hub.ownStore, 0);
                    for (int slot = 1; slot <= peerStores; ++slot)
                        hub.slots.withStore (slot, [&] (engine::ChunkStore& store)
                                             { sink += walkIndex (store, (std::uint32_t) slot); });
                });
        });
    benchmark::DoNotOptimize (sink);
}

BENCHMARK (BM_SendPassSteady)
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond)
    ->Iterations (kestrove::rewrite::bench::runs (300));
BENCHMARK (BM_ReceivePassSteady)
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond)
    ->Iterations (kestrove::rewrite::bench::runs (300));
BENCHMARK (BM_AvailableHubStreams)
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond)
    ->Iterations (kestrove::rewrite::bench::runs (300));

} // namespace
