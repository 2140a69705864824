#pragma once

#include "engine/chunks/ChunkStore.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::rtcpeer
{

/** What fillWithMix put into a store. */
struct MixSummary
{
    int opus = 0;
    int flac = 0;
    /** Lossless chunks too large for one message: they travel as CHUNK_PARTs. */
    int flacInParts = 0;
    int midi = 0;
    int silences = 0;
    std::uint64_t payloadBytes = 0;
};

/** Fills a store's own index (peer 0) with `count` chunks that look like a session's, all from `seed`: Opus
    chunks and lossless chunks of real encoded audio (every 200th a long noise take of several hundred KB),
    MIDI chunks on their own stream, and silence markers. */
MixSummary fillWithMix (engine::ChunkStore& store, int count, std::uint32_t seed);

/** SHA-256 (hex) over the rows of one peer in key order: every key as its own index would hold it (peer 0),
    its content hash, frames, lossless flag and an FNV-1a of the payload bytes. Equal digests mean the same
    chunks with the same bytes. */
juce::String digestOfPeer (engine::ChunkStore& store, std::uint32_t peer);

} // namespace kestrove::rewrite::rtcpeer
