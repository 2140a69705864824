#pragma once

#include "engine/capture/Resampler.h"
#include "engine/chunks/ChunkInspection.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/ClipEdits.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kestrove::rewrite
{

class PeerSlotTable;

namespace engine
{
class PlaybackMixer;
}

/** The chunk of a lane (slot 0 the own store, 1..5 a peer slot) that overlaps the beat range between beatA and
    beatB most (the first on equal overlaps; file parts are never inspected). The default record when there is
    none, the slot is free or outside 0..5. */
ChunkInspection describeChunkNearCell (engine::ChunkStore* ownStore, PeerSlotTable* slotTable, std::uint32_t slot,
                                       float beatA, float beatB);

/** The record of one key of a lane; the default record for a file part, a missing chunk or slot. */
ChunkInspection describeChunkByKey (engine::ChunkStore* ownStore, PeerSlotTable* slotTable, std::uint32_t slot,
                                    const engine::Chunk::Key& key);

/** Ranges of the own stream deleted (replaced by a silence marker) that can still be brought back with their
    previous take. */
int countSilenceMarkerChunks (engine::ChunkStore& ownStore, std::uint16_t streamId, std::uint8_t streamType);

/** The processor's editable clip edits (offsets and hidden chunks, keyed by the stored key), handed out as
    immutable snapshots to every mixer that plays own or peer material.

    Lock order: this object's mutex alone; then the receive mixer's edits mutex alone; then the slot table's
    mutex with each slot mixer's edits mutex inside it. The audio thread never comes here. */
class ClipEditState
{
public:
    using Offsets = std::map<engine::Chunk::Key, std::int32_t>;
    using Hidden = std::set<engine::Chunk::Key>;

    ClipEditState (engine::ChunkStore* ownStore, engine::PlaybackMixer* receiveMixer, PeerSlotTable* slotTable);

    ClipEditState (const ClipEditState&) = delete;
    ClipEditState& operator= (const ClipEditState&) = delete;

    /** Receives each newly published snapshot; set by the processor before use. */
    std::function<void (std::shared_ptr<const engine::ClipEdits>)> onPublished;

    /** Changes the editable maps under the mutex (editor actions, project restore); publish afterwards. */
    void edit (const std::function<void (Offsets&, Hidden&)>& change);

    /** Builds a snapshot of the editable maps and hands it to the receive mixer, onPublished and every slot
        mixer, then raises the revision. */
    void publish ();

    /** The last published snapshot (empty before the first). */
    std::shared_ptr<const engine::ClipEdits> snapshot () const;

    /** Hidden keys of that stream; file streams are never counted. */
    int countEditsFor (std::int32_t peer, std::uint16_t streamId, std::uint8_t streamType) const;

    /** Removes the hidden chunks from the list, keeping the order of the others. */
    void dropHiddenChunks (std::vector<engine::Chunk>& chunks) const;

    std::uint64_t getEditsRevision () const noexcept { return editsRevision.load (); }

private:
    engine::ChunkStore* ownStore;
    engine::PlaybackMixer* receiveMixer;
    PeerSlotTable* slotTable;
    mutable std::mutex mutex;
    Offsets offsets;
    Hidden hidden;
    std::shared_ptr<const engine::ClipEdits> published;
    std::atomic<std::uint64_t> editsRevision { 0 };
};

/** A decode callback that converts a chunk to the host rate while it is being decoded (the editor's take
    preview): each decoded block goes through a streaming resampler into the destination, and decoding stops
    once the destination is full. The destination belongs to the creator; the sink only writes into it. */
class ResamplingDecodeSink
{
public:
    /** ratio: source rate / host rate. The destination is made 2 channels x capacity samples, of which only the
        first written() are set. */
    ResamplingDecodeSink (double ratio, juce::AudioBuffer<float>& destination, int capacity);

    /** The engine::ChunkPayload::DecodeSink signature: false once the destination is full. */
    bool operator() (const juce::AudioBuffer<float>& block, int samples);

    /** Converts the input the resampler still holds back as right-hand context (the end of the last chunk) and
        appends it within the capacity. Once, after the last chunk. */
    void finish ();

    int written () const noexcept { return writtenSamples; }

private:
    void append (const juce::AudioBuffer<float>& source, int count);

    double ratio;
    juce::AudioBuffer<float>& destination;
    int capacity;
    int writtenSamples = 0;
    engine::Resampler resampler;
    juce::AudioBuffer<float> input { 2, 0 };
    int carry = 0;
    juce::AudioBuffer<float> output { 2, 0 };
};

} // namespace kestrove::rewrite
