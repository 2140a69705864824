// The SHA-256 of a take's wire message, as a placement upload carries it and the selection journal checks it,
// for a lossless take of 3 MiB (thread CPU time, the fastest run of each):
//
// - ratio (expected at most 1.1): engine::wireMessageSha256 of the take, hashed from its head and payload without
//   building the message, against libcrypto's raw digest of the same message's bytes already encoded;
// - formerRatio: the path the product took before, the message encoded and hashed with libsodium's portable
//   SHA-256, against the same baseline (how much slower it was);
// - MBps: the path's throughput.
//
// Path, former path and baseline take turns so that drift hits all three.

#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudSelectionIntents.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace
{
using namespace kestrove::rewrite;
using bench::threadSeconds;

const int takeBytes = bench::workload (3 * 1024 * 1024, 64 * 1024);

engine::Chunk losslessTake()
{
    engine::Chunk chunk;
    chunk.key.tickStart = 3840;
    chunk.key.tickEnd = 7680;
    chunk.lossless = true;
    chunk.frames = 4;
    chunk.payload.setSize ((size_t) takeBytes);
    juce::Random (7).fillBitsRandomly (chunk.payload.getData(), chunk.payload.getSize());
    std::memcpy (chunk.payload.getData(), "fLaC", 4);
    chunk.contentHash = engine::fnv1a64 (chunk.payload.getData(), chunk.payload.getSize());
    return chunk;
}

void BM_WireDigestOf3MiBTake (benchmark::State& state)
{
    if (sodium_init() < 0)
    {
        state.SkipWithError ("libsodium did not start");
        return;
    }
    const auto take = losslessTake();
    const auto message = engine::encodeChunkMessage (take);
    const auto expected = engine::wireMessageSha256 (take);

    double bestPath = 1.0e30, bestFormer = 1.0e30, bestBaseline = 1.0e30;
    for (auto _ : state)
    {
        auto start = threadSeconds();
        const auto digest = engine::wireMessageSha256 (take);
        const auto path = threadSeconds() - start;

        start = threadSeconds();
        const auto encoded = engine::encodeChunkMessage (take);
        unsigned char former[crypto_hash_sha256_BYTES];
        crypto_hash_sha256 (former, static_cast<const unsigned char*> (encoded.getData()), encoded.getSize());
        const auto formerTime = threadSeconds() - start;

        start = threadSeconds();
        unsigned char raw[EVP_MAX_MD_SIZE];
        unsigned int rawLength = 0;
        const bool rawOk =
            EVP_Digest (message.getData(), message.getSize(), raw, &rawLength, EVP_sha256(), nullptr) == 1;
        const auto baseline = threadSeconds() - start;

        if (digest != expected || ! rawOk || juce::String::toHexString (former, (int) sizeof (former), 0) != expected ||
            juce::String::toHexString (raw, (int) rawLength, 0) != expected)
            state.SkipWithError ("the digests differ");
        bestPath = std::min (bestPath, path);
        bestFormer = std::min (bestFormer, formerTime);
        bestBaseline = std::min (bestBaseline, baseline);
        state.SetIterationTime (path);
    }
    state.counters["ratio"] = bestPath / bestBaseline;
    state.counters["formerRatio"] = bestFormer / bestBaseline;
    state.counters["MBps"] = (double) message.getSize() / bestPath / 1.0e6;
}

BENCHMARK (BM_WireDigestOf3MiBTake)->Iterations (bench::runs (40))->UseManualTime()->Unit (benchmark::kMillisecond);
} // namespace
