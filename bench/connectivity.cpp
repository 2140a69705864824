// Sending to peers and the editor's view of outstanding requests, each against its plain baseline in the same
// run:
//
// - BM_BroadcastQuarterMegabyteToFivePeers: ConnectivityService::broadcastToPeers of a 262144-byte message to
//   five slots whose links are in-memory transports, against the same message sent directly on the same five
//   transports. ratio = broadcast / direct sends (expected at most 1.05: the pass only adds its lock and the
//   walk over the slots).
// - BM_OutstandingSpansOfTenThousandRequests: ConnectivityService::getOutstandingByStream over a slot with
//   10000 outstanding requests (ten streams of 1000 contiguous one-beat chunks), against copying those keys
//   out of the slot's gossip into a new list, as the query itself must. ratio = spans / copy (expected at
//   most 2).
//
// - BM_DispatchChunkAgainstGossip: ConnectivityService::onPeerMessage of one-beat Opus CHUNK messages on one
//   slot, against handing the same messages straight to another slot's ChunkGossip::onMessage. ratio =
//   dispatched / direct (expected at most 1.1: the dispatcher adds its gates, a table row and the receive
//   figures). The clock moves a second per message on both paths, so neither meets the gossip's flood guard.
//
// Times are thread CPU times; ratios compare the fastest run of each path, since a busy machine slows runs
// down but never speeds them up.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ScratchSettings.h"
#include "ThreadClock.h"

#include "connectivity/ConnectivityService.h"
#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/wire/WireProtocol.h"
#include "plugin/PluginProcessor.h"
#include "support/EncodedChunk.h"
#include "support/InMemoryTransportPair.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace kestrove::rewrite
{
/** Lends the benchmark a slot's gossip, to copy its request keys as the baseline does. */
class ConnectivityServiceProbe
{
public:
    static engine::ChunkGossip* gossipOf (ConnectivityService& service, unsigned slot)
    {
        return service.gossips[slot - 1].get();
    }
};
} // namespace kestrove::rewrite

namespace
{
using namespace kestrove::rewrite;
using bench::compare;
using bench::threadSeconds;
using testing::InMemoryTransportPair;

constexpr int peers = 5;
constexpr std::size_t broadcastBytes = 262144;
constexpr int broadcastsPerRun = 32;
constexpr int streams = 10;
constexpr int chunksPerStream = 1000;
constexpr int spanQueriesPerRun = 50;
constexpr int chunkMessages = 64;
constexpr int oneBeatSamples = 24000;

/** A slot's link carried by one end of an in-memory pair. */
class PairLink final : public PeerLink
{
public:
    PairLink() : PeerLink (relaySeen, emitted, false) {}

    void send (const juce::MemoryBlock& message) override { pair.a().send (message); }
    std::uint64_t bufferedAmount() override { return pair.a().bufferedAmount(); }
    void openDataChannel() override {}
    bool setRemoteDescription (const std::string&, const std::string&) override { return true; }
    void addRemoteCandidate (const std::string&, const std::string&) override {}
    bool emitLocalDescription() override { return false; }
    bool isOpen() const override { return true; }
    int selectedCandidateType() const override { return 1; }
    std::uint64_t bytesSent() const override { return 0; }
    std::uint64_t bytesReceived() const override { return 0; }

    InMemoryTransportPair pair;

private:
    std::atomic<bool> relaySeen { false };
    std::atomic<bool> emitted { false };
};

/** A processor whose service builds in-memory links, with slots 1..5 seated. */
struct SeatedService
{
    SeatedService()
    {
        service().seams.makeLink = [this] (bool, const engine::IceConfig&)
        {
            auto link = std::make_unique<PairLink>();
            links.push_back (link.get());
            return std::unique_ptr<PeerLink> (std::move (link));
        };
        for (unsigned slot = 1; slot <= peers; ++slot)
        {
            processor.getPeerSlots().ensureSlot ((int) slot);
            service().bringUpSlotTransport (slot, true, {}, {}, engine::RemoteSessionAuthority::Intent::none, false);
        }
    }

    ConnectivityService& service() { return processor.getConnectivity(); }

    // Made before the processor, which reads the settings folder.
    const juce::File& scratch = bench::useScratchSettings();
    PluginProcessor processor { false };
    std::vector<PairLink*> links;
};

void BM_BroadcastQuarterMegabyteToFivePeers (benchmark::State& state)
{
    SeatedService seated;
    juce::MemoryBlock message (broadcastBytes, true);
    static_cast<std::uint8_t*> (message.getData())[0] = 8;
    static_cast<std::uint8_t*> (message.getData())[1] = 2;

    // What the sends queued is carried away after the clock stops, so every run starts with empty queues.
    const auto drainAll = [&]
    {
        for (auto* link : seated.links)
            link->pair.drain (1000);
    };
    compare (
        state,
        [&]
        {
            const auto start = threadSeconds();
            for (int i = 0; i < broadcastsPerRun; ++i)
                seated.service().broadcastToPeers (message);
            const auto took = threadSeconds() - start;
            drainAll();
            return took;
        },
        [&]
        {
            const auto start = threadSeconds();
            for (int i = 0; i < broadcastsPerRun; ++i)
                for (auto* link : seated.links)
                    link->pair.a().send (message);
            const auto took = threadSeconds() - start;
            drainAll();
            return took;
        });
    state.counters["bytes_per_broadcast"] = (double) broadcastBytes * peers;
}

void BM_OutstandingSpansOfTenThousandRequests (benchmark::State& state)
{
    SeatedService seated;
    auto& service = seated.service();
    constexpr unsigned slot = 2;
    seated.processor.getChunkSender().stop();
    seated.links[slot - 1]->onOpen();
    seated.processor.getChunkSender().stop();

    std::vector<engine::ChunkStore::IndexEntry> offer;
    for (int stream = 0; stream < streams; ++stream)
        for (int k = 0; k < chunksPerStream; ++k)
        {
            engine::ChunkStore::IndexEntry entry;
            entry.key = { 0, k * 960, (k + 1) * 960, (std::uint16_t) (stream + 1), 0 };
            entry.contentHash = 0x9e3779b97f4a7c15ull + (std::uint64_t) (stream * chunksPerStream + k);
            offer.push_back (entry);
        }
    seated.links[slot - 1]->onMessage (engine::WireProtocol::encodeIndexOffer (offer.data(), offer.size()));

    auto* gossip = ConnectivityServiceProbe::gossipOf (service, slot);
    std::vector<engine::Chunk::Key> keys;
    gossip->copyOutstandingKeys (keys);
    if (keys.size() != offer.size())
    {
        state.SkipWithError ("the offer did not leave 10000 outstanding requests");
        return;
    }

    std::vector<ConnectivityService::OutstandingRow> rows;
    compare (
        state,
        [&]
        {
            const auto start = threadSeconds();
            for (int i = 0; i < spanQueriesPerRun; ++i)
            {
                service.getOutstandingByStream (slot, rows);
                benchmark::DoNotOptimize (rows.data());
            }
            return threadSeconds() - start;
        },
        [&]
        {
            const auto start = threadSeconds();
            for (int i = 0; i < spanQueriesPerRun; ++i)
            {
                std::vector<engine::Chunk::Key> copy;
                gossip->copyOutstandingKeys (copy);
                benchmark::DoNotOptimize (copy.data());
            }
            return threadSeconds() - start;
        });
    state.counters["rows"] = (double) rows.size();
    state.counters["spans_first_row"] = rows.empty() ? 0.0 : (double) rows.front().spans.size();
}

/** One-beat Opus chunks of a 440 Hz tone, as a peer sends them for its own lane. */
std::vector<juce::MemoryBlock> chunkMessagesOfATake()
{
    engine::AudioChunkPayload opus;
    opus.codecReady();
    juce::AudioBuffer<float> part (2, oneBeatSamples);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < oneBeatSamples; ++i)
            part.setSample (ch, i, 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / 48000.0));
    engine::EncodedPayload encoded;
    opus.encode (part, oneBeatSamples, encoded);

    std::vector<juce::MemoryBlock> messages;
    for (int beat = 0; beat < chunkMessages; ++beat)
    {
        auto copy = encoded;
        messages.push_back (engine::encodeChunkMessage (
            testing::encodedChunk ({ 0, beat * 960, (beat + 1) * 960, 0, 0 }, std::move (copy))));
    }
    return messages;
}

void BM_DispatchChunkAgainstGossip (benchmark::State& state)
{
    // The clock outlives the service that reads it.
    std::atomic<std::int64_t> clockMs { 1700000000000 };
    SeatedService seated;
    auto& service = seated.service();
    service.seams.wallClockMs = [&clockMs] { return clockMs.load(); };
    constexpr unsigned dispatched = 2, direct = 3;
    for (const auto slot : { dispatched, direct })
        seated.links[slot - 1]->onOpen();
    seated.processor.getChunkSender().stop();
    auto* gossip = ConnectivityServiceProbe::gossipOf (service, direct);
    const auto messages = chunkMessagesOfATake();

    compare (
        state,
        [&]
        {
            const auto start = threadSeconds();
            for (const auto& message : messages)
            {
                clockMs += 1000;
                service.onPeerMessage (dispatched, message, 0);
            }
            return threadSeconds() - start;
        },
        [&]
        {
            const auto start = threadSeconds();
            for (const auto& message : messages)
            {
                clockMs += 1000;
                gossip->onMessage (message, clockMs.load());
            }
            return threadSeconds() - start;
        });
    state.counters["chunks_received"] = (double) service.getPeerFigures (dispatched).chunksReceived.load();
}

} // namespace

BENCHMARK (BM_DispatchChunkAgainstGossip)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->MinTime (kestrove::rewrite::bench::minSeconds (2.0));
BENCHMARK (BM_BroadcastQuarterMegabyteToFivePeers)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->MinTime (kestrove::rewrite::bench::minSeconds (2.0));
BENCHMARK (BM_OutstandingSpansOfTenThousandRequests)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->MinTime (kestrove::rewrite::bench::minSeconds (2.0));
