#include "reference/ImportedReferenceLanes.h"

#include "engine/foundation/WorkerStop.h"

#include <algorithm>

namespace kestrove::rewrite
{

ImportedReferenceLanes::ImportedReferenceLanes (engine::ChunkStore* laneStore, const CaptureStatus* transportRecord)
    : store (laneStore), transport (transportRecord)
{
}

ImportedReferenceLanes::~ImportedReferenceLanes ()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        running = false;

        for (auto& mixer : mixers)
            if (mixer != nullptr)
                engine::stopWorkerThread (*mixer, "PlaybackMixer");

        retiredMixers.clear ();
    }

    for (int lane = laneCount - 1; lane >= 0; --lane)
    {
        renderMixers[(std::size_t)lane] = nullptr;
        mixers[(std::size_t)lane].reset ();
    }

    edits.reset ();
}

void ImportedReferenceLanes::ensureLaneMixer (int laneIndex)
{
    const std::lock_guard<std::mutex> lock (mutex);

    if (laneIndex < 0 || laneIndex >= laneCount || laneIndex >= (int)lanes.size () || !(sampleRate > 0.0) ||
        mixers[(std::size_t)laneIndex] != nullptr)
        return;

    const auto streamId = lanes[(std::size_t)laneIndex].streamId;
    auto mixer = engine::makePlaybackMixer (store, transport);
    mixer->decodeBudgetBytes = engine::PlaybackMixer::referenceLaneDecodeBudgetBytes;
    mixer->crossfadeMs = juce::jlimit (0.0f, maxCrossfadeMs, crossfadeMs);

    if (!mixer->prepare (0, streamId, engine::streamTypeByte (engine::StreamType::audio), sampleRate))
        return;

    const auto mix = laneMix.find (streamId);

    if (mix != laneMix.end ())
    {
        mixer->muted = mix->second.muted;
        mixer->gain = juce::jlimit (0.0f, 1.0f, mix->second.gain);
        mixer->active = mix->second.audible;
    }
    else
    {
        mixer->active = true;
        mixer->muted = false;
        mixer->gain = defaultLaneGain;
    }

    mixer->setClipEdits (edits);
    mixer->setFrozen (frozen);

    if (running && !mixer->isThreadRunning ())
        mixer->startThread ();

    mixers[(std::size_t)laneIndex] = std::move (mixer);
    renderMixers[(std::size_t)laneIndex] = mixers[(std::size_t)laneIndex].get ();
}

} // namespace kestrove::rewrite
