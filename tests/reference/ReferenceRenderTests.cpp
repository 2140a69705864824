// Reference lanes in the render: the maintenance pass makes the audible lanes live from their verified files,
// the audio side adds them on their beats without a lock, and local mix edits change what sounds.

#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "reference/ReferenceTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

using Lib = CloudReferenceLibrary;

/** Eight beats of a quantised sine at 120 bpm, cut into one-beat FLAC takes on stream 1. */
struct Take
{
    Take()
    {
        source = sines (9 * 24000 + 960, 300.0, 500.0, 0.5f);
        quantise24 (source);
        chunks = captureTake (source, 120.0, 1.0, 0, 8, true, 0, 1);
        for (const auto& chunk : chunks)
            rows.push_back (rowFor (chunk));
    }

    juce::AudioBuffer<float> source;
    std::vector<engine::Chunk> chunks;
    std::vector<engine::CloudChunkEntry> rows;
};

void deliverAll (LibraryRig& rig, const Take& take)
{
    for (std::size_t i = 0; i < take.chunks.size(); ++i)
        ASSERT_EQ (rig.deliver (take.chunks[i], take.rows[i]), 0);
}

/** One block through the audio callback's side of the library, at 120 bpm and 48 kHz. */
std::uint64_t render (LibraryRig& rig, juce::AudioBuffer<float>& out, bool playing, double ppq)
{
    juce::MidiBuffer midi;
    return rig.library->renderBlock (out, midi, playing, ppq, 120.0, 48000.0);
}

/** One playing block at ppq, after the live lane's mixer has a window that covers it. */
juce::AudioBuffer<float> renderAt (LibraryRig& rig, double ppq, int samples = 512)
{
    rig.transport.set (120.0, ppq, true);
    juce::AudioBuffer<float> out (2, samples);
    // Rendering without playing tells the lane mixers where the host is, so they bake around it.
    const bool baked = waitUntil (
        [&]
        {
            out.clear();
            render (rig, out, false, ppq);
            bool ready = true;
            rig.locked (
                [&] (Lib& lib)
                {
                    for (const auto& [lane, node] : lib.liveLanes)
                        ready = ready && node->mixer->getPublishedWindow() != nullptr && ! node->mixer->isWindowEmpty();
                    return 0;
                });
            if (! ready)
                return false;
            out.clear();
            render (rig, out, true, ppq);
            return out.getMagnitude (0, samples) > 0.0f;
        },
        20000);
    EXPECT_TRUE (baked);
    return out;
}

float maxErrorAgainstSource (const juce::AudioBuffer<float>& out, const Take& take, double ppq, float gain)
{
    const auto first = (int) std::llround (ppq * 24000.0);
    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < out.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (out.getSample (ch, i) - gain * take.source.getSample (ch, first + i)));
    return worst;
}

TEST (ReferenceRender, ALaneSoundsOnItsBeatsExactlyAndFollowsTheLocalMix)
{
    TempDir cache;
    LibraryRig rig (cache.path());
    const Take take;
    deliverAll (rig, take);
    rig.library->setSampleRate (48000.0);
    rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    ASSERT_EQ (rig.locked ([] (Lib& lib) { return lib.liveLanes.size(); }), 1u);

    // Well inside beat 2.5: FLAC plays back sample for sample at the default gain.
    EXPECT_LT (maxErrorAgainstSource (renderAt (rig, 2.5), take, 2.5, 0.8f), 1.0e-5f);

    const auto laneId = rig.locked ([&] (Lib& lib) { return lib.laneIdentity (take.rows[0]); });
    rig.locked (
        [&] (Lib& lib)
        {
            lib.storeControl (laneId + "/gain", laneId, engine::CloudReferenceControl::gain, 0.25);
            return 0;
        });
    EXPECT_LT (maxErrorAgainstSource (renderAt (rig, 2.5), take, 2.5, 0.25f), 1.0e-5f);

    // Hiding the range of beat 2 silences it, and only it.
    rig.locked (
        [&] (Lib& lib)
        {
            const auto path = lib.takeKey (take.rows[2]) + "/hidden";
            lib.storeControl (path, laneId, engine::CloudReferenceControl::hidden, true);
            return 0;
        });
    EXPECT_TRUE (waitUntil (
        [&]
        {
            juce::AudioBuffer<float> out (2, 512);
            out.clear();
            render (rig, out, true, 2.5);
            return out.getMagnitude (0, 512) == 0.0f;
        }));
    EXPECT_LT (maxErrorAgainstSource (renderAt (rig, 4.5), take, 4.5, 0.25f), 1.0e-5f);

    // Signed out: the lane stays listed and makes no sound.
    rig.library->setAccount ({}, true);
    juce::AudioBuffer<float> out (2, 512);
    out.clear();
    render (rig, out, true, 4.5);
    EXPECT_EQ (out.getMagnitude (0, 512), 0.0f);
}

TEST (ReferenceRender, ARestartWithoutTheCloudPlaysFromTheSavedFolder)
{
    TempDir cache;
    const Take take;
    {
        LibraryRig first (cache.path());
        deliverAll (first, take);
    }
    LibraryRig restarted (cache.path());
    restarted.library->setSampleRate (48000.0);
    restarted.library->runMaintenancePass (juce::Time::currentTimeMillis());
    EXPECT_LT (maxErrorAgainstSource (renderAt (restarted, 6.25), take, 6.25, 0.8f), 1.0e-5f);
}

TEST (ReferenceRender, TheAudioSideNeitherLocksNorAllocatesAndOldListsWaitForItsAcknowledgement)
{
    TempDir cache;
    LibraryRig rig (cache.path());
    const Take take;
    deliverAll (rig, take);
    rig.library->setSampleRate (48000.0);
    rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    renderAt (rig, 1.5);

    // Without an audio callback, replaced lists stay allocated.
    rig.library->clear();
    rig.library->clear();
    EXPECT_EQ (rig.library->waitingGenerations(), 2);

    juce::AudioBuffer<float> out (2, 512);
    out.clear();
    {
        // The library's mutex is held by another thread the whole time: the audio side never waits for it.
        const std::lock_guard<std::mutex> lock (rig.library->getMutex());
        if (! ScopedAllocationCounter::isAvailable())
            GTEST_SKIP() << ScopedAllocationCounter::unavailableReason();
        ScopedAllocationCounter counter;
        render (rig, out, true, 1.5);
        EXPECT_EQ (counter.count(), 0);
    }
    // Acknowledged: the next pass frees both.
    rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    EXPECT_EQ (rig.library->waitingGenerations(), 0);
}

TEST (ReferenceRender, AThousandLanesKeepEightLiveInLaneOrder)
{
    TempDir cache;
    LibraryRig rig (cache.path());
    auto silence = juce::AudioBuffer<float> (2, 24960);
    silence.clear();
    silence.setSample (0, 100, 0.25f);
    const auto chunk = captureTake (silence, 120.0, 1.0, 0, 1, true, 0, 1).front();

    std::vector<juce::String> laneIds;
    rig.locked (
        [&] (Lib& lib)
        {
            for (int lane = 0; lane < 1000; ++lane)
            {
                auto row = rowFor (chunk, otherAccount, "epoch-" + juce::String (lane));
                lib.mergeEntry (row, true);
                const auto bytes = engine::chunkFileBytes (engine::encodeChunkMessage (chunk));
                Lib::referenceFileIn (lib.referenceFolder, row).getParentDirectory().createDirectory();
                Lib::referenceFileIn (lib.referenceFolder, row).replaceWithData (bytes.getData(), bytes.getSize());
                laneIds.push_back (lib.laneIdentity (row));
            }
            lib.rebuildCloudSelections();
            lib.reverifyPending = true;
            lib.lanesChanged = true;
            return lib.saveIndex();
        });
    std::sort (laneIds.begin(), laneIds.end());

    rig.library->setSampleRate (48000.0);
    rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    std::vector<juce::String> live;
    rig.locked (
        [&] (Lib& lib)
        {
            EXPECT_EQ (lib.verifiedFiles.size(), 1000u);
            for (const auto& [laneId, node] : lib.liveLanes)
                live.push_back (laneId);
            return 0;
        });
    EXPECT_EQ (live, std::vector<juce::String> (laneIds.begin(), laneIds.begin() + Lib::maxLiveLanes));
}

} // namespace
} // namespace kestrove::rewrite::testing
