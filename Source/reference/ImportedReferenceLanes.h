#pragma once

#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/ClipEdits.h"
#include "engine/playback/PlaybackMixer.h"
#include "engine/timeline/CaptureStatus.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kestrove::rewrite
{

/** The processor's bank of up to four playback mixers for imported reference lanes (cloud recordings and own
    earlier takes, all in the processor's own store). The lane list, the per-lane mix and the edits are loaded,
    saved and changed by the reference-lane code; this bank creates and owns the mixers.

    The mutex guards the lane list, the mix map and the retired mixers. The audio callback reads only
    renderMixers, each set once its mixer is fully set up. */
class ImportedReferenceLanes
{
public:
    static constexpr int laneCount = 4;
    static constexpr float defaultLaneGain = 0.8f;
    static constexpr float maxCrossfadeMs = 20.0f;

    struct Lane
    {
        std::uint16_t streamId = 0;
        juce::String label;
        bool midi = false;
    };

    struct LaneMix
    {
        float gain = defaultLaneGain;
        bool muted = false;
        bool audible = true;
    };

    ImportedReferenceLanes (engine::ChunkStore* store, const CaptureStatus* transport);
    /** Stops the lane mixers' threads and destroys them, the retired ones first. */
    ~ImportedReferenceLanes ();

    ImportedReferenceLanes (const ImportedReferenceLanes&) = delete;
    ImportedReferenceLanes& operator= (const ImportedReferenceLanes&) = delete;

    static constexpr const char* markerFileName = "imported-reference.json";
    static constexpr int maxMarkerBytes = 8192;
    static constexpr int maxMarkerDepth = 8;
    static constexpr int maxLabelChars = 32;

    /** Moves every audio and MIDI chunk of the own master stream that is not in keep to the new stream and adds
        the read-only lane that plays it (label "imported", "imported 2", ... when empty). Returns how many chunks
        moved: 0 for stream 0, a used stream id or four lanes. The caller keeps capture quiet meanwhile. */
    int importFromSelfMaster (std::uint16_t streamId, const juce::String& label,
                              const std::set<engine::Chunk::Key>& keep);

    /** Writes the lanes as "imported-reference.json" in the folder (through a temporary file renamed over it),
        or deletes the file when there are none. False when that failed. */
    bool writeTo (const juce::File& folder);

    /** The lanes of another attached folder: the current mixers are retired (kept until the lanes are
        destroyed, so the audio callback never meets a freed one), the lanes emptied, and the folder's marker
        read (at most 8192 bytes, nested at most 8 deep). Returns how many lanes it added. */
    int reloadFrom (const juce::File& folder);

    /** Creates the mixer of lane 0..3 when it is missing and the host rate is known, set up from the lane's
        stored mix (gain 0.8, audible and not muted without one). Takes the mutex: the caller must not hold it.
        A lane whose stream has no usable codec stays without a mixer. */
    void ensureLaneMixer (int laneIndex);

    /** Sets the gain (0..1) of the lane that plays the stream, in its stored mix (which the project saves) and in
        its mixer. Takes the mutex: the caller must not hold it. Nothing when no lane plays that stream. */
    void setLaneGain (std::uint16_t streamId, float gain);

    engine::ChunkStore* const store;
    const CaptureStatus* const transport;

    std::mutex mutex;
    std::vector<Lane> lanes;
    std::map<std::uint16_t, LaneMix> laneMix;
    std::shared_ptr<const engine::ClipEdits> edits;
    std::array<std::unique_ptr<engine::PlaybackMixer>, laneCount> mixers;
    /** What the audio callback renders. */
    std::array<std::atomic<engine::PlaybackMixer*>, laneCount> renderMixers {};
    /** Mixers of removed lanes; emptied while audio processing is stopped. */
    std::vector<std::unique_ptr<engine::PlaybackMixer>> retiredMixers;

    /** The project folder the lanes belong to. */
    juce::File folder;
    /** Set by prepareToPlay; 0 until then. */
    double sampleRate = 0.0;
    float crossfadeMs = engine::PlaybackMixer::defaultCrossfadeMs;
    bool frozen = false;
    /** Lane mixer threads run only while set (between prepareToPlay and releaseResources). */
    bool running = false;
};

} // namespace kestrove::rewrite
