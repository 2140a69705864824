#pragma once

#include "engine/chunks/ChunkPayload.h"

#include <array>
#include <memory>

namespace kestrove::rewrite::engine
{

/** One lazily created codec per stream type (Opus audio, MIDI, file part). Never makes a FLAC codec: users
    that decode lossless chunks keep their own. Used by one thread at a time. */
class ChunkPayloadSet
{
public:
    ChunkPayloadSet ();
    ~ChunkPayloadSet ();
    ChunkPayloadSet (const ChunkPayloadSet&) = delete;
    ChunkPayloadSet& operator= (const ChunkPayloadSet&) = delete;

    /** The codec of that stream type, created and made ready on first use; null for a type above 2 or while
        the codec cannot be made ready (the next call tries again). Owned by the set. */
    ChunkPayload* forType (std::uint8_t streamType);

private:
    struct Slot
    {
        std::unique_ptr<ChunkPayload> codec;
        bool ready = false;
    };

    std::array<Slot, 3> slots;
};

} // namespace kestrove::rewrite::engine
