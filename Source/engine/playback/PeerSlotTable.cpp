/*
 * Builds and frees peer slots and hands the audio callback a flat list of their mixers without
 * making it wait. A change edits the slots under the mutex, then publishRenderList swaps in a new
 * list and raises the epoch. The callback reports the epoch it has seen, and a later publish
 * deletes what that report covers, so deletion runs on the publishing thread and retired items
 * stay allocated until then or until the destructor. Creating or freeing a slot also recomputes
 * solo silencing.
 */
#include "engine/playback/PeerSlotTable.h"

#include <utility>

namespace kestrove::rewrite
{

namespace
{

using SlotLock = std::lock_guard<std::mutex>;

bool isSlotNumber (int slot) noexcept
{
    return slot >= 1 && slot <= PeerSlotTable::slotCount;
}

/** Removes the entries whose tag the audio thread has acknowledged, moving the last entry into each gap. */
template<typename Entries, typename Release>
void releaseAcknowledged (Entries& entries, std::uint64_t acknowledged, Release&& release)
{
    // After a removal the index stays put, because the entry moved into the gap still has to be
    // checked. With tags 3, 7, 4 and 4 acknowledged: 3 goes and 4 takes its place, 4 goes and 7
    // takes its place, 7 stays.
    for (std::size_t i = 0; i < entries.size ();)
    {
        if (entries[i].tag > acknowledged)
        {
            ++i;
            continue;
        }

        release (entries[i]);

        if (i + 1 != entries.size ())
            entries[i] = std::move (entries.back ());

        entries.pop_back ();
    }
}

} // namespace

PeerSlotTable::RenderList PeerSlotTable::emptyList;

PeerSlotTable::PeerSlotTable (const CaptureStatus* transportRecord) : transport (transportRecord) {}

PeerSlotTable::~PeerSlotTable ()
{
    // Point current at the static empty list first, so it never refers to the list deleted on the
    // next line.
    current = &emptyList;
    delete published.exchange (nullptr);

    for (auto& retired : retiredLists)
        delete retired.list;

    retiredLists.clear ();
    retiredSlots.clear ();

    for (int index = slotCount - 1; index >= 0; --index)
        slots[(std::size_t)index].reset ();
}

int PeerSlotTable::createSlotLocked (int slot, const std::function<void (engine::PeerSlot&)>& beforePublish)
{
    // The slot is built completely in a local before it enters the array. The mixer receives a raw
    // store pointer, so the store must outlive it; PeerSlot declares the store before its mixers,
    // and members are destroyed in reverse order.
    auto created = std::make_unique<engine::PeerSlot> ();
    created->slotId = slot;
    created->store = std::make_shared<engine::ChunkStore> ();
    created->mainMixer = engine::makePlaybackMixer (created->store.get (), transport);
    if (beforePublish)
        beforePublish (*created);

    slots[(std::size_t)slot - 1] = std::move (created);
    // Pairs with the acquire load in isOccupied, which reads this flag without the mutex.
    occupied[(std::size_t)slot - 1].store (true, std::memory_order_release);
    ++slotCountInUse;
    publishRenderList ();
    propagateSolo ();
    return slot;
}

int PeerSlotTable::allocateSlot (const std::function<void (engine::PeerSlot&)>& beforePublish)
{
    const SlotLock lock (mutex);

    for (int slot = 1; slot <= slotCount; ++slot)
        if (slots[(std::size_t)slot - 1] == nullptr)
            return createSlotLocked (slot, beforePublish);

    return 0;
}

int PeerSlotTable::ensureSlot (int slot)
{
    if (!isSlotNumber (slot))
        return 0;

    const SlotLock lock (mutex);

    if (slots[(std::size_t)slot - 1] != nullptr)
        return slot;

    return createSlotLocked (slot);
}

void PeerSlotTable::freeSlotLocked (int slot)
{
    if (!isSlotNumber (slot) || slots[(std::size_t)slot - 1] == nullptr)
        return;

    // Moving the slot into a local empties its array entry, so the next list leaves it out while
    // the mixers stay alive. It is retired after publishing because its tag must be the new epoch:
    // if the epoch was 6, the list becomes 7 and the slot waits until 7 is acknowledged.
    auto freed = std::move (slots[(std::size_t)slot - 1]);
    occupied[(std::size_t)slot - 1].store (false, std::memory_order_release);
    markVacatedLocked (slot);
    --slotCountInUse;
    publishRenderList ();
    // The list just published no longer holds the slot's mixers: once the audio thread has acknowledged it,
    // nothing can still be rendering them.
    retiredSlots.push_back ({ std::move (freed), lastPublishedEpoch });
    propagateSolo ();
}

void PeerSlotTable::markVacatedLocked (int slot)
{
    if (isSlotNumber (slot))
        ++seatings[(std::size_t)slot - 1];
}

std::uint64_t PeerSlotTable::seatingOf (int slot)
{
    if (!isSlotNumber (slot))
        return 0;

    const SlotLock lock (mutex);
    return seatings[(std::size_t)slot - 1];
}

void PeerSlotTable::propagateSolo ()
{
    bool anySolo = false;

    for (const auto& slot : slots)
        if (slot != nullptr && slot->mainMixer != nullptr && slot->mainMixer->soloed.load ())
            anySolo = true;

    // This flag reports the peers' solo alone, so it is stored before the external solo is merged
    // in below.
    if (soloOut != nullptr)
        soloOut->store (anySolo);

    if (!anySolo && externalSolo != nullptr)
        anySolo = externalSolo->load ();

    for (const auto& slot : slots)
    {
        if (slot == nullptr || slot->mainMixer == nullptr)
            continue;

        auto& main = *slot->mainMixer;
        const bool mainSoloed = main.soloed.load ();
        // Stream mixers follow their slot's main mixer; their own solo flags are not consulted.
        main.soloSilenced = anySolo && (!mainSoloed || main.muted.load ());

        // Muting a soloed main mixer does not silence its streams. With slot 1 soloed and muted
        // and slot 2 neither, slot 1's main mixer is silenced but its streams are not, while slot
        // 2 is silenced throughout.
        for (const auto& stream : slot->streamMixers)
            if (stream.mixer != nullptr)
                stream.mixer->soloSilenced = anySolo && !mainSoloed;
    }
}

void PeerSlotTable::publishRenderList ()
{
    const auto acknowledged = ackEpoch.load ();
    releaseAcknowledged (retiredLists, acknowledged, [] (RetiredList& retired) { delete retired.list; });
    releaseAcknowledged (retiredSlots, acknowledged, [] (RetiredSlot& retired) { retired.slot.reset (); });

    auto list = std::make_unique<RenderList> ();

    for (const auto& slot : slots)
    {
        if (slot == nullptr)
            continue;

        const auto add = [&list] (engine::PlaybackMixer* mixer)
        {
            // A mixer beyond the 5 * 8 = 40 entries is left out of the list rather than written
            // past the array.
            if (mixer != nullptr && list->count < renderListCapacity)
                list->mixers[(std::size_t)list->count++] = mixer;
        };

        add (slot->mainMixer.get ());

        for (const auto& stream : slot->streamMixers)
            add (stream.mixer.get ());
    }

    // A callback that acknowledged n or more has read the list published here (or a newer one).
    const auto next = epoch.load () + 1;
    auto* newList = list.release ();
    auto* old = published.exchange (newList);
    // The pointer must change before the epoch. The other way round, the callback could
    // acknowledge the new epoch and still read the old list, which the next publish would then
    // delete under it.
    current = newList;
    epoch = next;

    if (old != nullptr)
        retiredLists.push_back ({ old, next });

    lastPublishedEpoch = next;
}

std::shared_ptr<engine::ChunkStore> PeerSlotTable::storeOf (int slot)
{
    if (!isSlotNumber (slot))
        return {};

    const SlotLock lock (mutex);
    const auto& found = slots[(std::size_t)slot - 1];
    return found != nullptr ? found->store : nullptr;
}

bool PeerSlotTable::withStore (int slot, const std::function<void (engine::ChunkStore&)>& callback)
{
    if (!isSlotNumber (slot))
        return false;

    const SlotLock lock (mutex);
    const auto& found = slots[(std::size_t)slot - 1];

    if (found == nullptr || found->store == nullptr)
        return false;

    callback (*found->store);
    return true;
}

bool PeerSlotTable::withSlot (int slot, const std::function<void (engine::PeerSlot&)>& callback)
{
    if (!isSlotNumber (slot))
        return false;

    const SlotLock lock (mutex);
    const auto& found = slots[(std::size_t)slot - 1];

    if (found == nullptr)
        return false;

    callback (*found);
    return true;
}

std::vector<PeerSlotTable::SlotStore> PeerSlotTable::snapshot ()
{
    std::vector<SlotStore> existing;
    const SlotLock lock (mutex);

    for (const auto& slot : slots)
        if (slot != nullptr)
            existing.push_back ({ slot->slotId, slot->store });

    return existing;
}

engine::PeerSlot* PeerSlotTable::slotLocked (int slot) noexcept
{
    return isSlotNumber (slot) ? slots[(std::size_t)slot - 1].get () : nullptr;
}

void PeerSlotTable::wireSolo (std::atomic<bool>* soloOutFlag, const std::atomic<bool>* externalSoloFlag) noexcept
{
    soloOut = soloOutFlag;
    externalSolo = externalSoloFlag;
}

const PeerSlotTable::RenderList& PeerSlotTable::acquireRenderList () noexcept
{
    // Acknowledge before reading the pointer. If a publish falls between the two steps, the
    // callback gets a newer list than it acknowledged, which merely delays a deletion; the reverse
    // order could acknowledge away the list about to be rendered.
    ackEpoch.store (epoch.load ());
    return *current.load ();
}

void PeerSlotTable::acknowledgeWithoutRendering () noexcept
{
    ackEpoch.store (epoch.load ());
}

} // namespace kestrove::rewrite
