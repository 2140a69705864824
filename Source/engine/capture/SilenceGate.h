#pragma once

#include "engine/chunks/ChunkStore.h"

#include <cstdint>

namespace kestrove::rewrite::engine
{

/** Silence detection on stored audio chunks. */
class SilenceGate
{
public:
    /** A chunk is silent when its RMS level is below this and its true peak below silentPeakDb. */
    static constexpr float silentRmsDb = -84.0f;
    static constexpr float silentPeakDb = -78.0f;
    /** Audible Opus at 192 kbit/s needs far more: a chunk above this many bytes per 960-sample frame is never
        decoded to be measured. */
    static constexpr std::int64_t maxCandidateBytesPerFrame = 64;
    /** Samples (all channels counted) beyond which a chunk is left alone. */
    static constexpr std::int64_t maxMeasuredSamples = 960000;

    /** Replaces every current audio chunk of the peer that is silent in practice by a silence marker, through a
        normal put (the old take becomes the retained one and the change reaches the backend). Decodes only
        small candidates; stops at once when no Opus decoder can be opened. */
    static void pruneStoreToMarkers (ChunkStore& store, std::uint32_t peer);
};

} // namespace kestrove::rewrite::engine
