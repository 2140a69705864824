#pragma once

#include "engine/chunks/Chunk.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

namespace kestrove::rewrite
{

/** What the user has already seen of each peer's lane, so that the digest only points at news. One record per
    peer slot 1..5, all guarded by one mutex; saved with the host state and cleared per slot when a lane is
    reset. */
struct PeerDigestBook
{
    static constexpr int slotCount = 5;

    struct Slot
    {
        /** Chunks of the slot already seen -> the low 32 bits of the content hash they had when seen. */
        std::map<engine::Chunk::Key, std::int32_t> seen;
        /** Everything ending at or before this beat counts as seen. */
        double floor = 0.0;
        /** The slot's digest watermark in beats. */
        double watermark = 0.0;
    };

    std::mutex mutex;
    std::array<Slot, slotCount> slots;

    /** The record of peer slot 1..5; the caller holds the mutex. */
    Slot& slot (int peerSlot) noexcept { return slots[static_cast<std::size_t> (peerSlot - 1)]; }
};

} // namespace kestrove::rewrite
