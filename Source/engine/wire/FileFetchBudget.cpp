/*
 * Meters file-part requests from several slots against one shared byte budget. A slot calls admit
 * before requesting; the parts granted join its in-flight figure at once, and setInFlight later
 * overwrites that figure with the slot's own count. A slot granted less than it wanted stays
 * paused until takeRoomToResume finds room or resetSlot clears it.
 */
#include "engine/wire/FileFetchBudget.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{

std::int64_t FileFetchBudget::roomInParts() const
{
    const auto budget = hooks.budgetBytes ? std::max<std::int64_t> (0, hooks.budgetBytes()) : 0;
    auto used = hooks.partsHeld ? hooks.partsHeld() : 0;

    for (const auto& parts : inFlight)
        used += parts.load();

    // Whole parts only: a budget of 1000000 bytes is 7 parts, so with 3 held and 2 in flight the
    // room is 2.
    return budget / partBytes - used;
}

std::size_t FileFetchBudget::admit (std::uint32_t slot, std::size_t wanted)
{
    if (! isSlot (slot) || wanted == 0)
        return wanted;

    const auto i = slot - 1;
    std::size_t admitted = 0;
    bool notify = false;
    {
        const std::lock_guard<std::mutex> lock (admissionMutex);
        const auto room = std::max<std::int64_t> (0, roomInParts());
        admitted = static_cast<std::size_t> (std::min<std::int64_t> (room, static_cast<std::int64_t> (wanted)));
        // Counted before the gossip records the requests, so another slot deciding meanwhile sees them.
        inFlight[i] += static_cast<std::int64_t> (admitted);

        if (admitted < wanted)
        {
            paused[i].store (true);
            const auto budget = hooks.budgetBytes ? hooks.budgetBytes() : 0;
            notify = noticedAtBudget[i].exchange (budget) != budget;
        }
    }

    // Raised after the mutex is released, so a hook that calls admit does not deadlock.
    if (notify && hooks.onPaused)
        hooks.onPaused (slot);

    return admitted;
}

void FileFetchBudget::setInFlight (std::uint32_t slot, std::int64_t parts) noexcept
{
    if (isSlot (slot))
        inFlight[slot - 1].store (parts);
}

bool FileFetchBudget::isPaused (std::uint32_t slot) const noexcept
{
    return isSlot (slot) && paused[slot - 1].load();
}

bool FileFetchBudget::takeRoomToResume (std::uint32_t slot)
{
    if (! isPaused (slot))
        return false;

    const std::lock_guard<std::mutex> lock (admissionMutex);

    if (roomInParts() <= 0)
        return false;

    // The exchange lets one caller win when two ask at once.
    return paused[slot - 1].exchange (false);
}

void FileFetchBudget::resetSlot (std::uint32_t slot) noexcept
{
    if (! isSlot (slot))
        return;

    paused[slot - 1].store (false);
    noticedAtBudget[slot - 1].store (-1);
}

} // namespace kestrove::rewrite::engine
