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

    /** Creates the mixer of lane 0..3 when it is missing and the host rate is known, set up from the lane's
        stored mix (gain 0.8, audible and not muted without one). Takes the mutex: the caller must not hold it.
        A lane whose stream has no usable codec stays without a mixer. */
    void ensureLaneMixer (int laneIndex);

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

    /** Set by prepareToPlay; 0 until then. */
    double sampleRate = 0.0;
    float crossfadeMs = engine::PlaybackMixer::defaultCrossfadeMs;
    bool frozen = false;
    /** Lane mixer threads run only while set (between prepareToPlay and releaseResources). */
    bool running = false;
};

} // namespace kestrove::rewrite
