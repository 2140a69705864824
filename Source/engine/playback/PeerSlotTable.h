#pragma once

#include "engine/chunks/ChunkStore.h"
#include "engine/playback/PlaybackMixer.h"
#include "engine/timeline/CaptureStatus.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrove::rewrite
{
namespace engine
{

/** One peer lane: the peer's chunk store, the mixer of its main audio stream, mixers for its further audio
    streams and its names. Destroying it destroys the names, the stream mixers, the main mixer (each stops its
    own thread) and then releases the store reference. */
struct PeerSlot
{
    /** A further audio stream of the peer with its own mixer. */
    struct StreamMixer
    {
        std::uint16_t streamId = 0;
        /** Skipped by stream lookups. */
        std::uint8_t excluded = 0;
        std::unique_ptr<PlaybackMixer> mixer;
    };

    std::int32_t slotId = 0;
    /** Others (connectivity, the disk-store attachment) may hold further references. */
    std::shared_ptr<ChunkStore> store;
    /** Plays (peer = slotId, stream 0, audio). */
    std::unique_ptr<PlaybackMixer> mainMixer;
    std::vector<StreamMixer> streamMixers;
    /** The peer's names as the connectivity code records them. */
    juce::String helloName;
    juce::String displayName;
    /** The peer is connected now (its link is open). */
    std::atomic<bool> live { false };
};

} // namespace engine

/** The five peer slots of one instance and the render list the audio callback plays.

    The render list is a flat array of every slot mixer, published by epoch: the publisher swaps the pointer,
    raises the epoch and retires the old list tagged with the new epoch; the audio callback stores the epoch
    it has seen before it reads the list. A retired list, and a freed slot with all its mixers, are deleted
    only once the acknowledged epoch has reached their tag, so the audio thread never reads freed memory and
    never takes a lock.

    One mutex guards the slots. Operations documented as "mutex held" expect the caller to hold it
    (getMutex); the others take it themselves. */
class PeerSlotTable
{
public:
    static constexpr int slotCount = 5;
    static constexpr int maxMixersPerSlot = 8;
    static constexpr int renderListCapacity = slotCount * maxMixersPerSlot;

    struct RenderList
    {
        std::array<engine::PlaybackMixer*, renderListCapacity> mixers {};
        std::int32_t count = 0;
    };

    /** A slot's number and store, copied under the mutex; the store stays valid while it is held. */
    struct SlotStore
    {
        int slotId = 0;
        std::shared_ptr<engine::ChunkStore> store;
    };

    explicit PeerSlotTable (const CaptureStatus* transport);
    /** Runs after the audio callback has stopped for good. */
    ~PeerSlotTable ();

    PeerSlotTable (const PeerSlotTable&) = delete;
    PeerSlotTable& operator= (const PeerSlotTable&) = delete;

    /** The first free slot in the order 1..5, created with a fresh store and main mixer; 0 when all are taken.
        `beforePublish` runs with the mutex held before the audio thread can see the slot: the place to prepare
        its mixer, which must never be prepared while it renders. It must not call back into the table. */
    int allocateSlot (const std::function<void (engine::PeerSlot&)>& beforePublish = {});
    /** Creates the given slot when it is free (an existing one is left as it is). 0 for a number outside 1..5. */
    int ensureSlot (int slot);

    /** Mutex held: frees a slot in the order the audio thread relies on (empty the pointer, lower the count,
        publish, retire the slot with the last published epoch, propagate solo). Nothing for a free slot. */
    void freeSlotLocked (int slot);

    /** Mutex held: the slot's lane was given up while the slot itself stays (its person, name and cache are
        gone). Counts as a new seating, as freeing the slot does. */
    void markVacatedLocked (int slot);
    /** How many times the slot has been given up so far: whoever sits on it now is the one asked about while
        this is unchanged, whatever name they show. 0 for a number outside 1..5. */
    std::uint64_t seatingOf (int slot);

    /** Mutex held: recomputes soloSilenced of every slot mixer from the main mixers' solo flags. */
    void propagateSolo ();
    /** Mutex held: deletes what the audio callback has released and publishes a new render list. */
    void publishRenderList ();

    /** The slot's store, or null for a free slot or a number outside 1..5. A shared reference: the store stays
        valid after the mutex is released, even if the slot is freed meanwhile. */
    std::shared_ptr<engine::ChunkStore> storeOf (int slot);
    /** Runs the callback with the mutex held when the slot exists and has a store. It must not call back into
        the table. */
    bool withStore (int slot, const std::function<void (engine::ChunkStore&)>& callback);
    /** Runs the callback with the mutex held when the slot exists. It must not call back into the table. */
    bool withSlot (int slot, const std::function<void (engine::PeerSlot&)>& callback);
    /** The existing slots in slot order, with their stores. */
    std::vector<SlotStore> snapshot ();

    /** Mutex held: the slot, or null. */
    engine::PeerSlot* slotLocked (int slot) noexcept;
    int getSlotCount () const noexcept { return slotCountInUse.load (); }
    /** Without the mutex: whether the slot exists, as the last create or free left it. A glance for callers
        that count per message; it holds nothing, so a slot may be freed right after it answers true. */
    bool isOccupied (int slot) const noexcept
    {
        return slot >= 1 && slot <= slotCount && occupied[(std::size_t)slot - 1].load (std::memory_order_acquire);
    }
    std::mutex& getMutex () noexcept { return mutex; }

    /** Mutex held (or before any other thread uses the table): where propagateSolo stores whether some peer's
        main mixer is soloed, and where it reads whether a lane outside the table is soloed. */
    void wireSolo (std::atomic<bool>* soloOut, const std::atomic<bool>* externalSolo) noexcept;

    /** Audio thread, once per block in which it renders peers: acknowledges the epoch, then returns the list to
        render. Never locks or allocates. */
    const RenderList& acquireRenderList () noexcept;

    /** Audio thread, once per block in which it renders no peers (peer mix off, receive role, bypass). Such a
        block reads no list, so it may acknowledge the newest epoch; without this, lists and slots retired
        while the peer mix is off would pile up until it came back on. Never locks or allocates. */
    void acknowledgeWithoutRendering () noexcept;

    std::uint64_t getEpoch () const noexcept { return epoch.load (); }
    std::uint64_t getAckEpoch () const noexcept { return ackEpoch.load (); }
    std::size_t retiredListCount () const noexcept { return retiredLists.size (); }
    std::size_t retiredSlotCount () const noexcept { return retiredSlots.size (); }

private:
    struct RetiredList
    {
        RenderList* list = nullptr;
        std::uint64_t tag = 0;
    };

    struct RetiredSlot
    {
        std::unique_ptr<engine::PeerSlot> slot;
        std::uint64_t tag = 0;
    };

    int createSlotLocked (int slot, const std::function<void (engine::PeerSlot&)>& beforePublish = {});

    const CaptureStatus* transport;
    std::mutex mutex;
    std::array<std::unique_ptr<engine::PeerSlot>, slotCount> slots;
    std::array<std::uint64_t, slotCount> seatings {};
    std::atomic<int> slotCountInUse { 0 };
    std::array<std::atomic<bool>, slotCount> occupied {};
    std::atomic<bool>* soloOut = nullptr;
    const std::atomic<bool>* externalSolo = nullptr;

    static RenderList emptyList;
    std::atomic<RenderList*> current { &emptyList };
    std::atomic<RenderList*> published { nullptr };
    std::vector<RetiredList> retiredLists;
    std::vector<RetiredSlot> retiredSlots;
    std::atomic<std::uint64_t> epoch { 0 };
    std::atomic<std::uint64_t> ackEpoch { 0 };
    std::uint64_t lastPublishedEpoch = 0;
};

} // namespace kestrove::rewrite
