#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kestrove::rewrite::engine
{

/** How much of the peers' shared files this computer fetches: the parts of every peer's file streams that the
    peer slots' stores hold, together with the parts requested and not yet arrived, stay within the cache
    budget. A shared file that is still listed keeps all of its parts in its store whatever the store's own
    budget says, so without this bound a peer offering its 32 largest files could make this computer hold
    8 GiB per lane, in memory while no disk store is attached.

    Past the budget a slot's fetches of file parts pause (what was requested still lands) and onPaused is
    raised once for the pause; the slot resumes by asking its peer for the whole index again once room
    appears (files discarded or pruned, the budget raised). Counted in parts of 131072 bytes, the size of
    every part but a file's last, so the count never falls below the bytes held.

    Shared by the gossips of all slots. Admission decisions are taken under one leaf mutex, so two slots never
    both take the last room; the per-slot figures are atomics. Never used on the audio thread. */
class FileFetchBudget
{
public:
    static constexpr std::int64_t partBytes = 131072;
    static constexpr std::size_t slotCount = 5;

    struct Hooks
    {
        /** The cache budget in bytes, read at every decision. */
        std::function<std::int64_t()> budgetBytes;
        /** The file parts the peer slots' stores hold now, all slots together. Must not call back here. */
        std::function<std::int64_t()> partsHeld;
        /** A slot's fetches just paused; raised on the deciding (receive) thread, so it must only hand over. */
        std::function<void (std::uint32_t slot)> onPaused;
    };

    /** Hooks are set before any gossip is given the budget and not changed afterwards. */
    Hooks hooks;

    /** How many of `wanted` further file parts the slot may request now, counted as in flight at once; when
        fewer than wanted, the slot pauses (and onPaused is raised when this pause is news to the user). */
    std::size_t admit (std::uint32_t slot, std::size_t wanted);

    /** The slot's gossip reports its outstanding file-part requests whenever they change. */
    void setInFlight (std::uint32_t slot, std::int64_t parts) noexcept;

    bool isPaused (std::uint32_t slot) const noexcept;

    /** True, clearing the pause, when the slot is paused and room has appeared: the caller then asks the peer
        for its index again. */
    bool takeRoomToResume (std::uint32_t slot);

    /** A new link on the slot (or none): it is not paused, and a pause is news again. */
    void resetSlot (std::uint32_t slot) noexcept;

    /** Parts that may still be requested, all slots together (negative when over the budget). */
    std::int64_t roomInParts() const;

private:
    static bool isSlot (std::uint32_t slot) noexcept { return slot >= 1 && slot <= slotCount; }

    std::mutex admissionMutex;
    std::array<std::atomic<std::int64_t>, slotCount> inFlight {};
    std::array<std::atomic<bool>, slotCount> paused {};
    /** The budget the slot's last notice was raised under; -1 when none was raised on its current link. A
        pause under the same budget is not news: the user saw the notice and has not raised the budget. */
    std::array<std::atomic<std::int64_t>, slotCount> noticedAtBudget { { -1, -1, -1, -1, -1 } };
};

} // namespace kestrove::rewrite::engine
