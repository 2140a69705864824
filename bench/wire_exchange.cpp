// Chunk exchange between two members over the in-memory link, against the same chunks moved through the same
// link without the protocol, in the same run:
//
// - BM_ExchangeOneBeatOpusChunks, BM_ExchangeEightBeatFlacChunks: a member connects to one holding the chunks
//   and receives all of them (offers, requests, serving, parts, reassembly, stores). chunks_per_s and
//   bytes_per_s are for the exchange; ratio = exchange / raw move, where the raw move encodes each chunk's
//   message(s), carries them and decodes and stores them on the other side, nothing else.
// - BM_ServeCpuPerChunk: the serving side alone answering requests for every chunk; cpu_us_per_chunk and
//   ratio = serving / the plain store read + message encode + send of each chunk.
// - BM_TranscodeEightBeatFlacToOpus: the transcode for a peer without lossless support against a plain FLAC
//   decode and Opus encode of the same chunk (ratio, expected at most 1.2).
// - BM_AnswerOneEntryOffersToALargeLane: 4096 one-entry INDEX_OFFERs answered by the gossip against a lane of
//   100000 keys (half of them offer a held chunk, half one the lane lacks, which is requested and tracked),
//   against answering them by copying the lane's whole index for every offer and searching the copy.
//   offers_per_s for each; ratio = gossip / whole-index copy.
//
// All times are thread CPU times (everything runs on the benchmark thread); ratios compare the fastest run
// of each path, since a busy machine slows runs down but never speeds them up.

#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/timeline/CaptureStatus.h"
#include "engine/wire/ChunkGossip.h"
#include "engine/wire/ChunkSender.h"
#include "engine/wire/WireProtocol.h"
#include "support/EncodedChunk.h"
#include "support/InMemoryTransportPair.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include <stdlib.h>

namespace
{
using namespace kestrove::rewrite;
using bench::threadSeconds;
using testing::encodedChunk;
using testing::InMemoryTransportPair;

constexpr int sampleRate = 48000;
constexpr int oneBeatSamples = sampleRate / 2;   // one beat at 120 bpm
constexpr int eightBeatSamples = 4 * sampleRate; // eight beats at 120 bpm
const int opusChunkCount = kestrove::rewrite::bench::workload (1000, 50);
constexpr int flacChunkCount = 12;
constexpr std::int64_t startMs = 1700000000000;

/** Settings and the diagnostics log go to a private folder for the run, never to the user's. */
struct PrivateSettingsFolder
{
    PrivateSettingsFolder ()
        : folder (
              juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tavorine-bench", ""))
    {
        folder.createDirectory ();
        setenv ("TAVORINE_SETTINGS_DIR", folder.getFullPathName ().toRawUTF8 (), 1);
    }

    ~PrivateSettingsFolder () { folder.deleteRecursively (); }

    juce::File folder;
} privateSettings;

/** Music-like test audio: a chord with a little noise, different for every chunk. */
juce::AudioBuffer<float> chordAudio (int samples, int seed)
{
    juce::AudioBuffer<float> audio (2, samples);
    std::mt19937 random ((unsigned)seed);
    std::normal_distribution<float> noise (0.0f, 0.02f);
    const double freqs[] = { 220.0, 277.18, 329.63, 440.0 };

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < samples; ++i)
        {
            double v = 0.0;
            for (const auto f : freqs)
                v += 0.12 * std::sin (2.0 * juce::MathConstants<double>::pi * f * (1.0 + 0.002 * ch + 0.01 * seed) * i /
                                      sampleRate);
            audio.setSample (ch, i, (float)v + noise (random));
        }

    return audio;
}

engine::Chunk::Key keyAt (int index, int samplesPerChunk)
{
    const auto ticks = samplesPerChunk / (sampleRate / 2) * 960;
    engine::Chunk::Key key;
    key.tickStart = index * ticks;
    key.tickEnd = (index + 1) * ticks;
    return key;
}

const std::vector<engine::Chunk>& opusChunks ()
{
    static const auto chunks = []
    {
        std::vector<engine::Chunk> out;
        engine::AudioChunkPayload codec;
        codec.codecReady ();

        for (int i = 0; i < opusChunkCount; ++i)
        {
            engine::EncodedPayload encoded;
            codec.encode (chordAudio (oneBeatSamples, i % 16), oneBeatSamples, encoded);
            out.push_back (encodedChunk (keyAt (i, oneBeatSamples), std::move (encoded)));
        }

        return out;
    }();
    return chunks;
}

const std::vector<engine::Chunk>& flacChunks ()
{
    static const auto chunks = []
    {
        std::vector<engine::Chunk> out;
        engine::FlacAudioChunkPayload codec;

        for (int i = 0; i < flacChunkCount; ++i)
        {
            engine::EncodedPayload encoded;
            codec.encode (chordAudio (eightBeatSamples, i), eightBeatSamples, encoded);
            out.push_back (encodedChunk (keyAt (i, eightBeatSamples), std::move (encoded), true));
        }

        return out;
    }();
    return chunks;
}

double payloadBytes (const std::vector<engine::Chunk>& chunks)
{
    double total = 0.0;
    for (const auto& chunk : chunks)
        total += (double)chunk.payload.getSize ();
    return total;
}

struct Member
{
    engine::ChunkStore own, lane;
    CaptureStatus status;
    std::atomic<bool> paused { false };
    engine::ChunkSender sender { own, status };
    engine::ChunkGossip gossip { own, lane, 1, &paused };
};

/** One member receives every chunk of another through offers, requests and serving. */
double exchangeOnce (const std::vector<engine::Chunk>& chunks)
{
    Member a, b;
    for (const auto& chunk : chunks)
        a.own.put (engine::Chunk (chunk), false);

    std::int64_t now = startMs;
    InMemoryTransportPair pair;
    pair.a ().onMessage = [&] (const juce::MemoryBlock& m) { a.gossip.onMessage (m, now); };
    pair.b ().onMessage = [&] (const juce::MemoryBlock& m) { b.gossip.onMessage (m, now); };
    pair.a ().onWritable = [&]
    {
        a.gossip.servePump ();
        a.gossip.pumpIndexDump ();
    };
    a.gossip.setPeerLossless (true);
    b.gossip.setPeerLossless (true);

    const auto start = threadSeconds ();
    a.gossip.setTransport (&pair.a ());
    b.gossip.setTransport (&pair.b ());
    a.sender.addPeer (&pair.a ());
    b.sender.addPeer (&pair.b ());

    for (int pass = 0; pass < 10000 && b.lane.getEntryCount () < (int)chunks.size (); ++pass)
    {
        a.sender.runPass ();
        b.sender.runPass ();
        pair.drain (10000);
        now += engine::ChunkSender::passIntervalMs;
    }

    const auto elapsed = threadSeconds () - start;

    if (b.lane.getEntryCount () != (int)chunks.size ())
        throw std::runtime_error ("exchange did not complete");

    return elapsed;
}

/** The same chunks moved without the protocol: message(s) encoded, carried, decoded and stored. */
double rawMoveOnce (const std::vector<engine::Chunk>& chunks)
{
    engine::ChunkStore own, lane;
    for (const auto& chunk : chunks)
        own.put (engine::Chunk (chunk), false);

    InMemoryTransportPair pair;
    juce::MemoryBlock joined;
    pair.b ().onMessage = [&] (const juce::MemoryBlock& m)
    {
        engine::Chunk chunk;
        engine::WireProtocol::ChunkPart part;

        if (engine::decodeChunkMessage (m.getData (), m.getSize (), chunk))
        {
            chunk.key.peer = 1;
            lane.put (std::move (chunk), false);
        }
        else if (engine::WireProtocol::decodeChunkPart (m.getData (), m.getSize (), part))
        {
            joined.append (part.bytes, part.size);

            if (part.index + 1 == part.count)
            {
                chunk.key = part.key;
                chunk.key.peer = 1;
                chunk.contentHash = part.contentHash;
                chunk.frames = (std::int32_t)part.frameField;
                chunk.lossless = true;
                chunk.payload = std::move (joined);
                joined = {};
                lane.put (std::move (chunk), false);
            }
        }
    };

    const auto start = threadSeconds ();
    std::vector<engine::ChunkStore::IndexEntry> index;
    own.keysOfPeer (0, index);

    for (const auto& row : index)
    {
        engine::Chunk chunk;
        own.get (row.key, chunk);

        if (chunk.payload.getSize () + engine::ChunkMessage::payloadHeaderBytes <=
            engine::WireProtocol::maxLosslessMessageBytes)
            pair.a ().send (engine::encodeChunkMessage (chunk));
        else
            for (const auto& part : engine::WireProtocol::encodeChunkParts (chunk.key, chunk.contentHash,
                                                                            (std::uint32_t)chunk.frames, chunk.payload))
                pair.a ().send (part);

        if (pair.a ().bufferedAmount () >= engine::ChunkGossip::bufferedLimit)
            pair.drain (10000);
    }

    pair.drain (10000);
    return threadSeconds () - start;
}

/** The serving side alone: requests for every chunk answered into a link whose far end discards them. */
double serveOnce (const std::vector<engine::Chunk>& chunks)
{
    engine::ChunkStore own, lane;
    for (const auto& chunk : chunks)
        own.put (engine::Chunk (chunk), false);

    std::atomic<bool> paused { false };
    engine::ChunkGossip gossip (own, lane, 1, &paused);
    InMemoryTransportPair pair;
    pair.b ().onMessage = [] (const juce::MemoryBlock&) {};
    pair.a ().onWritable = [&] { gossip.servePump (); };
    gossip.setTransport (&pair.a ());
    gossip.setPeerLossless (true);

    std::vector<engine::Chunk::Key> keys;
    for (const auto& chunk : chunks)
        keys.push_back (chunk.key);

    const auto request = engine::WireProtocol::encodeChunkRequest (keys);
    const auto start = threadSeconds ();
    gossip.onMessage (request, startMs);

    while (gossip.serveQueueLength () > 0 || !pair.isIdle ())
        pair.step ();

    return threadSeconds () - start;
}

double plainServeOnce (const std::vector<engine::Chunk>& chunks)
{
    engine::ChunkStore own;
    for (const auto& chunk : chunks)
        own.put (engine::Chunk (chunk), false);

    InMemoryTransportPair pair;
    pair.b ().onMessage = [] (const juce::MemoryBlock&) {};
    const auto start = threadSeconds ();

    for (const auto& source : chunks)
    {
        engine::Chunk chunk;
        own.get (source.key, chunk);
        pair.a ().send (engine::encodeChunkMessage (chunk));

        if (pair.a ().bufferedAmount () >= engine::ChunkGossip::bufferedLimit)
            pair.drain (10000);
    }

    pair.drain (10000);
    return threadSeconds () - start;
}

/** Path and baseline in alternating order; the path's time is the iteration time. */
void compare (benchmark::State& state, const std::function<double ()>& path, const std::function<double ()>& baseline,
              double& bestPath, double& bestBaseline)
{
    bestPath = bestBaseline = 1.0e30;
    bool pathFirst = true;

    for (auto _ : state)
    {
        double pathTime = 0.0, baselineTime = 0.0;

        if (pathFirst)
        {
            pathTime = path ();
            baselineTime = baseline ();
        }
        else
        {
            baselineTime = baseline ();
            pathTime = path ();
        }

        pathFirst = !pathFirst;
        bestPath = std::min (bestPath, pathTime);
        bestBaseline = std::min (bestBaseline, baselineTime);
        state.SetIterationTime (pathTime);
    }

    state.counters["ratio"] = bestPath / bestBaseline;
}

void exchangeBenchmark (benchmark::State& state, const std::vector<engine::Chunk>& chunks)
{
    double best = 0.0, raw = 0.0;
    compare (
        state, [&] { return exchangeOnce (chunks); }, [&] { return rawMoveOnce (chunks); }, best, raw);
    state.counters["chunks_per_s"] = (double)chunks.size () / best;
    state.counters["bytes_per_s"] = payloadBytes (chunks) / best;
    state.counters["raw_chunks_per_s"] = (double)chunks.size () / raw;
    state.counters["chunk_bytes"] = payloadBytes (chunks) / (double)chunks.size ();
}

void BM_ExchangeOneBeatOpusChunks (benchmark::State& state)
{
    exchangeBenchmark (state, opusChunks ());
}

void BM_ExchangeEightBeatFlacChunks (benchmark::State& state)
{
    exchangeBenchmark (state, flacChunks ());
}

void BM_ServeCpuPerChunk (benchmark::State& state)
{
    const auto& chunks = opusChunks ();
    double best = 0.0, plain = 0.0;
    compare (
        state, [&] { return serveOnce (chunks); }, [&] { return plainServeOnce (chunks); }, best, plain);
    state.counters["cpu_us_per_chunk"] = best / (double)chunks.size () * 1.0e6;
    state.counters["plain_cpu_us_per_chunk"] = plain / (double)chunks.size () * 1.0e6;
}

void BM_TranscodeEightBeatFlacToOpus (benchmark::State& state)
{
    const auto& chunks = flacChunks ();
    engine::ChunkStore own, lane;
    engine::ChunkGossip gossip (own, lane, 1, nullptr);
    engine::Chunk warm;
    gossip.transcodeLosslessToOpus (chunks.front (), warm); // opens the gossip's Opus codec once

    engine::AudioChunkPayload opus;
    engine::FlacAudioChunkPayload flac;
    opus.codecReady ();
    juce::AudioBuffer<float> audio (2, eightBeatSamples);

    const auto transcodeAll = [&]
    {
        const auto start = threadSeconds ();
        for (const auto& chunk : chunks)
        {
            engine::Chunk out;
            if (!gossip.transcodeLosslessToOpus (chunk, out))
                throw std::runtime_error ("transcode failed");
        }
        return threadSeconds () - start;
    };

    const auto decodeAndEncodeAll = [&]
    {
        const auto start = threadSeconds ();
        for (const auto& chunk : chunks)
        {
            int written = 0;
            flac.decodeAll (chunk,
                            [&] (const juce::AudioBuffer<float>& block, int n)
                            {
                                for (int ch = 0; ch < 2; ++ch)
                                    audio.copyFrom (ch, written, block, ch, 0, n);
                                written += n;
                                return true;
                            });
            engine::EncodedPayload encoded;
            opus.encode (audio, written, encoded);
        }
        return threadSeconds () - start;
    };

    double best = 0.0, plain = 0.0;
    compare (state, transcodeAll, decodeAndEncodeAll, best, plain);
    state.counters["transcode_ms_per_chunk"] = best / (double)chunks.size () * 1.0e3;
    state.counters["plain_ms_per_chunk"] = plain / (double)chunks.size () * 1.0e3;
}

constexpr std::uint32_t laneSlot = 1;
const int laneKeys = kestrove::rewrite::bench::workload (100000, 5000);
constexpr int oneEntryOffers = 4096;

engine::Chunk::Key laneKey (int index)
{
    auto key = keyAt (index, oneBeatSamples);
    key.peer = laneSlot;
    return key;
}

std::uint64_t laneHash (int index)
{
    return 0x9e3779b97f4a7c15ULL * (std::uint64_t)(index + 1);
}

engine::ChunkStore& largeLane ()
{
    static const auto lane = []
    {
        auto store = std::make_unique<engine::ChunkStore> ();
        for (int i = 0; i < laneKeys; ++i)
        {
            engine::Chunk chunk;
            chunk.key = laneKey (i);
            chunk.contentHash = laneHash (i);
            store->put (std::move (chunk), false);
        }
        return store;
    }();
    return *lane;
}

/** Even offers name a chunk held with the same hash, spread over the lane; odd ones a chunk it lacks. */
const std::vector<juce::MemoryBlock>& oneEntryOfferMessages ()
{
    static const auto messages = []
    {
        std::vector<juce::MemoryBlock> out;
        for (int i = 0; i < oneEntryOffers; ++i)
        {
            const int index = i % 2 == 0 ? (int)((std::int64_t)i * 24413 % laneKeys) : laneKeys + i;
            engine::ChunkStore::IndexEntry entry { keyAt (index, oneBeatSamples), laneHash (index) };
            out.push_back (engine::WireProtocol::encodeIndexOffer (&entry, 1));
        }
        return out;
    }();
    return messages;
}

/** The offers through the gossip's receive path. */
double answerOffersThroughGossip (engine::ChunkStore& lane)
{
    engine::ChunkStore own;
    engine::ChunkGossip gossip (own, lane, laneSlot, nullptr);
    InMemoryTransportPair pair;
    gossip.setTransport (&pair.a ());
    std::int64_t now = startMs;

    const auto start = threadSeconds ();
    for (const auto& offer : oneEntryOfferMessages ())
        gossip.onMessage (offer, ++now);
    const auto elapsed = threadSeconds () - start;

    if (gossip.outstandingCount () != oneEntryOffers / 2)
        throw std::runtime_error ("the gossip did not ask for what the lane lacks");

    return elapsed;
}

/** The same answers found the way the receive path once found them: a copy of the lane's whole index, taken
    under the store's lock for every offer, searched for each entry. */
double answerOffersByCopyingTheIndex (engine::ChunkStore& lane)
{
    engine::ChunkStore own;
    engine::ChunkGossip tracker (own, lane, laneSlot, nullptr);
    InMemoryTransportPair pair;
    std::vector<engine::ChunkStore::IndexEntry> scratch;
    std::int64_t now = startMs;

    const auto start = threadSeconds ();
    for (const auto& message : oneEntryOfferMessages ())
    {
        std::vector<engine::ChunkStore::IndexEntry> offer;
        if (!engine::WireProtocol::decodeIndexOffer (message.getData (), message.getSize (), offer) || offer.empty ())
            continue;

        lane.keysOfPeer (laneSlot, scratch);
        const auto byKey = [] (const engine::ChunkStore::IndexEntry& row, const engine::Chunk::Key& key)
        { return row.key < key; };
        std::vector<engine::Chunk::Key> wanted, slotKeys;

        for (const auto& entry : offer)
        {
            auto slotKey = entry.key;
            slotKey.peer = laneSlot;
            const auto held = std::lower_bound (scratch.begin (), scratch.end (), slotKey, byKey);
            if (held != scratch.end () && held->key == slotKey && held->contentHash == entry.contentHash)
                continue;
            wanted.push_back (entry.key);
            slotKeys.push_back (slotKey);
        }

        if (wanted.empty ())
            continue;

        pair.a ().send (engine::WireProtocol::encodeChunkRequest (wanted));
        tracker.trackRequests (slotKeys, ++now);
    }
    const auto elapsed = threadSeconds () - start;

    if (tracker.outstandingCount () != oneEntryOffers / 2)
        throw std::runtime_error ("the baseline did not ask for what the lane lacks");

    return elapsed;
}

void BM_AnswerOneEntryOffersToALargeLane (benchmark::State& state)
{
    auto& lane = largeLane ();
    oneEntryOfferMessages ();
    double best = 0.0, copying = 0.0;
    compare (
        state, [&] { return answerOffersThroughGossip (lane); }, [&] { return answerOffersByCopyingTheIndex (lane); },
        best, copying);
    state.counters["offers_per_s"] = oneEntryOffers / best;
    state.counters["copying_offers_per_s"] = oneEntryOffers / copying;
}

} // namespace

BENCHMARK (BM_ExchangeOneBeatOpusChunks)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->MinTime (kestrove::rewrite::bench::minSeconds (2.0));
BENCHMARK (BM_ExchangeEightBeatFlacChunks)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->MinTime (kestrove::rewrite::bench::minSeconds (2.0));
BENCHMARK (BM_ServeCpuPerChunk)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->MinTime (kestrove::rewrite::bench::minSeconds (2.0));
BENCHMARK (BM_TranscodeEightBeatFlacToOpus)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->MinTime (kestrove::rewrite::bench::minSeconds (2.0));
// Every run of the baseline copies the lane 4096 times (seconds), so the run count is fixed.
BENCHMARK (BM_AnswerOneEntryOffersToALargeLane)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (6));
