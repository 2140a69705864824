// The mixer as a whole: preparing, freezing, the re-bake decision of its thread and the hand-over of windows
// to the audio thread by epoch.

#include "playback/PlaybackTestSupport.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{

// At this rate a beat at 120 bpm is 24000 samples and a second is 48000, the figures behind the
// sample counts in these tests.
constexpr double publicationRate = 48000.0;

/** A store with an 8-beat FLAC take (beats 0..8 at 120 bpm) and a prepared, active mixer on it. */
struct MixerRig
{
    explicit MixerRig (int beats = 8, double bpm = 120.0)
    {
        // The length is the beats in samples at the given tempo plus 960 spare samples, so the
        // last beat's chunk has audio beyond its end.
        auto audio = sines ((int)(beats * 48000.0 * 60.0 / bpm) + 960, 440.0, 660.0, 0.5f);
        quantise24 (audio);
        putAll (store, captureTake (audio, bpm, 1.0, 0, beats, true));
        transport.set (bpm, 0.0, true);
        EXPECT_TRUE (mixer.prepare (0, 0, 0, publicationRate));
        mixer.active = true;
    }

    // Stands in for one host callback. It moves the play position and also acknowledges the
    // published epoch, so a test decides by calling it when retired windows may be freed.
    void render (double ppq, int samples = 512, bool playing = true)
    {
        juce::AudioBuffer<float> out (2, samples);
        out.clear ();
        mixer.renderBlock (out, playing, 0, ppq);
    }

    engine::ChunkStore store;
    TransportRig transport;
    PlaybackMixer mixer { &store, &transport.status };
};

TEST (PlaybackMixer, PrepareSetsRateTargetAndCodecs)
{
    engine::ChunkStore store;
    TransportRig transport;

    struct Case
    {
        std::uint8_t type;
        double rate;
        bool ready;
        bool codec;
        bool lossless;
        double expectedRate;
    };

    // A rate of zero or below falls back to 48000. Type 3 gets no codec and prepare returns false,
    // yet the rate, peer and stream are still taken over, as the checks after the call show for
    // every case.
    for (const auto& c :
         { Case { 0, 0.0, true, true, true, 48000.0 }, Case { 0, -5.0, true, true, true, 48000.0 },
           Case { 1, 44100.0, true, true, false, 44100.0 }, Case { 2, 96000.0, true, true, false, 96000.0 },
           Case { 3, 48000.0, false, false, false, 48000.0 } })
    {
        SCOPED_TRACE ((int)c.type);
        PlaybackMixer mixer (&store, &transport.status);
        EXPECT_EQ (mixer.prepare (2, 7, c.type, c.rate), c.ready);
        EXPECT_EQ (mixer.hasCodec (), c.codec);
        EXPECT_EQ (mixer.hasLosslessCodec (), c.lossless);
        EXPECT_EQ (mixer.getSampleRate (), c.expectedRate);
        EXPECT_EQ (mixer.getTargetPeer (), 2u);
        EXPECT_EQ (mixer.getTargetStreamId (), 7);
    }

    // The defaults are 512 MiB of decodes for one mixer and 1 GiB for all mixers together. The
    // shared limit is process-wide, so this check relies on other tests putting it back after
    // changing it.
    PlaybackMixer fresh (&store, &transport.status);
    EXPECT_EQ (fresh.gain.load (), 0.8f);
    EXPECT_EQ (fresh.crossfadeMs.load (), 5.0f);
    EXPECT_EQ (fresh.decodeBudgetBytes.load (), 536870912);
    EXPECT_EQ (PlaybackMixer::sharedDecodeCounter ().limit.load (), 1073741824);
    EXPECT_EQ (fresh.getThreadName (), juce::String ("Kestrove Playback"));
}

TEST (PlaybackMixer, FirstCycleBakesAndPublishesThenStaysQuietWhileNothingChanges)
{
    MixerRig rig;
    rig.render (0.0);
    EXPECT_TRUE (rig.mixer.windowMiss.load ()) << "an active lane with no window yet misses";

    EXPECT_TRUE (rig.mixer.runCycle ());
    const auto* window = rig.mixer.getPublishedWindow ();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->start, 0);
    EXPECT_EQ (window->firstChunkStart, 0);
    // Eight beats of 24000 samples end at 192000; the stored end is one sample further.
    EXPECT_EQ (window->lastChunkEnd, 8 * 24000 + 1);
    EXPECT_EQ (rig.mixer.getPublishEpoch (), 1u);

    rig.render (0.0);
    EXPECT_FALSE (rig.mixer.windowMiss.load ());
    EXPECT_TRUE (rig.mixer.renderedThisBlock.load ());

    // False means the thread found no reason to bake. The epoch check after the loop confirms that
    // nothing was published on the side.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE (rig.mixer.runCycle ());
    EXPECT_EQ (rig.mixer.getPublishEpoch (), 1u);

    // A tempo change inside the tolerance bakes nothing; beyond it the window is baked again.
    rig.transport.set (120.005, 0.0, true);
    EXPECT_FALSE (rig.mixer.runCycle ());
    rig.transport.set (121.0, 0.0, true);
    EXPECT_TRUE (rig.mixer.runCycle ());

    // So do a crossfade change and a store change.
    rig.mixer.crossfadeMs = 10.0f;
    EXPECT_TRUE (rig.mixer.runCycle ());
    // The new chunk is at beat 20, far behind the eight beats of the take. A change in the store
    // is enough to bake again, even where it does not touch the chunks already placed.
    putAll (rig.store, captureTake (sines (48000, 100, 200, 0.1f), 121.0, 1.0, 20, 1, true));
    EXPECT_TRUE (rig.mixer.runCycle ());
}

TEST (PlaybackMixer, SteadyPlayReBakesWhenLessThanThreeSecondsRemain)
{
    MixerRig rig (40); // 20 s of content
    // With only eight beats the window would end at the content's end; twenty seconds let it reach
    // its full twelve.
    rig.render (0.0);
    ASSERT_TRUE (rig.mixer.runCycle ());
    EXPECT_EQ (rig.mixer.getPublishedWindow ()->length, 12 * 48000);

    // Walk the play head in 512-sample blocks; the window (12 s from 0) lasts until fewer than 3 s remain.
    int rebakeAtBlock = -1;
    // The limit of 2000 blocks is over 21 s of audio, well past the expected trigger, and only
    // keeps a mixer that never bakes from hanging the test.
    for (int block = 1; block < 2000 && rebakeAtBlock < 0; ++block)
    {
        rig.render (block * 512 / 24000.0);
        if (rig.mixer.runCycle ())
            rebakeAtBlock = block;
    }

    // The first block whose end lies less than 3 s before the window's end (12 s) triggers it.
    ASSERT_GT (rebakeAtBlock, 0);
    // Worked through: block 843 starts at 431616, and 431616 + 512 + 144000 = 576128 exceeds
    // 576000. Block 842 gives 575616 and does not, so the two checks pin the trigger to a single
    // block.
    const std::int64_t blockStart = (std::int64_t)rebakeAtBlock * 512;
    EXPECT_GT (blockStart + 512 + 3 * 48000, 12 * 48000);
    EXPECT_LE (blockStart - 512 + 512 + 3 * 48000, 12 * 48000);

    // The new window starts 3 s before the play position.
    EXPECT_EQ (rig.mixer.getPublishedWindow ()->start, blockStart - 3 * 48000);
}

// renderBlock silences a lane whose window id matches the duplicate id it is given. The id must
// therefore follow the material and settings, not the stretch of timeline that happens to be
// baked.
TEST (PlaybackMixer, WindowIdIsStableForTheSameMaterialAndNewForAnyChange)
{
    MixerRig rig (40);
    rig.render (0.0);
    ASSERT_TRUE (rig.mixer.runCycle ());
    const auto firstId = rig.mixer.getPublishedWindow ()->windowId;

    // Following the play position keeps the material: same id.
    rig.render (16.0);
    // Beat 16 is 8 s, still more than three seconds from the window's end, so the bake has to be
    // requested.
    rig.mixer.requestRebake ();
    ASSERT_TRUE (rig.mixer.runCycle ());
    EXPECT_EQ (rig.mixer.getPublishedWindow ()->windowId, firstId);
    EXPECT_EQ (rig.mixer.getPublishedWindow ()->sequence, rig.mixer.getPublishEpoch ());

    auto edits = std::make_shared<engine::ClipEdits> ();
    rig.mixer.setClipEdits (edits);
    rig.render (16.0);
    // No request is needed here: a new edits object is itself a reason to bake. It changes the id
    // as well, even though it holds no edits.
    ASSERT_TRUE (rig.mixer.runCycle ());
    const auto editsId = rig.mixer.getPublishedWindow ()->windowId;
    EXPECT_NE (editsId, firstId);
    EXPECT_TRUE (rig.mixer.getPublishedWindow ()->noEdits) << "an empty edits object counts as no edits";

    rig.mixer.crossfadeMs = 2.0f;
    rig.render (16.0);
    ASSERT_TRUE (rig.mixer.runCycle ());
    EXPECT_NE (rig.mixer.getPublishedWindow ()->windowId, editsId);
}

TEST (PlaybackMixer, RetiredWindowsWaitForTheAudioThreadAndCapPublication)
{
    MixerRig rig;
    LogWatch log;
    rig.render (0.0);

    // Four publications without any render: four retired windows, the fifth publication is dropped.
    for (int i = 0; i < 5; ++i)
    {
        rig.mixer.requestRebake ();
        rig.mixer.runCycle ();
    }
    EXPECT_EQ (rig.mixer.getPublishEpoch (), 5u);
    EXPECT_EQ (rig.mixer.getRetiredCount (), 4);
    EXPECT_EQ (rig.mixer.getLiveWindows (), 5);

    for (int i = 0; i < 3; ++i)
    {
        // Another publication would need a fifth retired slot, so these cycles return false and
        // leave the current window in place. Three drops produce a single log line.
        rig.mixer.requestRebake ();
        EXPECT_FALSE (rig.mixer.runCycle ());
    }
    EXPECT_EQ (rig.mixer.getPublishEpoch (), 5u);
    EXPECT_EQ (
        log.countOccurrences ("MIXER: retired-buffer cap (4) full - publish dropped; reader stalled, bake will retry"),
        1);

    // One render acknowledges every epoch so far: the next cycle frees them all and publishes again.
    rig.render (0.0);
    EXPECT_EQ (rig.mixer.getAckEpoch (), 5u);
    // There is no new request before this cycle: the dropped one is still pending. The four
    // retired windows are freed, then the sixth publication retires the fifth window, leaving one
    // retired and one current.
    EXPECT_TRUE (rig.mixer.runCycle ());
    EXPECT_EQ (rig.mixer.getRetiredCount (), 1);
    EXPECT_EQ (rig.mixer.getLiveWindows (), 2);
}

TEST (PlaybackMixer, ConcurrentAudioThreadNeverReadsAFreedWindow)
{
    // A simulated audio callback renders continuously while the mixer thread re-bakes as fast as it can;
    // under AddressSanitizer any read of a freed window fails the run.
    MixerRig rig (16);
    rig.mixer.crossfadeMs = 5.0f;
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };

    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> out (2, 256);
            double ppq = 0.0;
            while (!stop.load ())
            {
                out.clear ();
                rig.mixer.renderBlock (out, true, 0, ppq);
                // Every output sample is looked at, so garbage copied from a bad window can show
                // up even without a sanitizer. A failed assertion returns from the lambda only,
                // and the thread can still be joined.
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 256; ++i)
                        ASSERT_TRUE (std::isfinite (out.getSample (c, i)));
                // The position wraps after eight of the sixteen beats, so the simulated playback
                // stays inside the material.
                ppq = std::fmod (ppq + 256.0 / 24000.0, 8.0);
                ++blocks;
            }
        });

    int published = 0;
    // The test's own thread plays the mixer thread's part. A cycle may be dropped at the retired
    // cap when the audio thread lags behind, so the publications are counted rather than expected
    // each time.
    for (int i = 0; i < 300; ++i)
    {
        rig.mixer.requestRebake ();
        published += rig.mixer.runCycle () ? 1 : 0;
        EXPECT_LE (rig.mixer.getRetiredCount (), 4);
    }

    // The audio thread uses the rig and both atomics by reference, so it must be joined before any
    // of them goes out of scope.
    stop = true;
    audio.join ();
    EXPECT_GT (blocks.load (), 0);
    EXPECT_GT (published, 0);

    // Everything acknowledged is freed once the audio thread has moved past it.
    rig.render (0.0);
    // The result is ignored because it depends on whether the last request of the loop was
    // dropped. In either case at most the current window and one just retired remain.
    rig.mixer.runCycle ();
    EXPECT_LE (rig.mixer.getLiveWindows (), 2);
}

TEST (PlaybackMixer, ThreadPublishesOnItsOwnAndStopsInTheDestructor)
{
    // Held by pointer so that the destructor runs inside the test body, while the mixer's thread
    // is still running.
    auto rig = std::make_unique<MixerRig> ();
    rig->render (0.0);
    rig->mixer.startThread ();

    const auto deadline = juce::Time::getMillisecondCounter () + 10000;
    while (rig->mixer.getPublishedWindow () == nullptr && juce::Time::getMillisecondCounter () < deadline)
        juce::Thread::sleep (5);

    EXPECT_NE (rig->mixer.getPublishedWindow (), nullptr);
    rig.reset (); // stops the thread and frees every window
}

/** Polls the published window (no render runs meanwhile, so none is freed) until it holds the key, within a
    bound. */
bool publishesWith (const PlaybackMixer& mixer, const Chunk::Key& key)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        // The pointer is null until the first publication. The search goes through the chunk list
        // the window was baked from, so it finds the key without looking at the audio.
        if (const auto* window = mixer.getPublishedWindow(); window != nullptr && window->chunkSet != nullptr)
            for (const auto& chunk : *window->chunkSet)
                if (chunk.key == key)
                    return true;
        juce::Thread::sleep (5);
    }
    return false;
}

TEST (PlaybackMixer, AChunkLandingWithinTheWindowsReachWakesTheThread)
{
    // With a ten-minute period only the store's landing news can get the new chunk baked within the bound.
    constexpr int period = 600000;
    const auto beatNine = captureTake (sines (10 * 24000 + 960, 300.0, 500.0, 0.3f), 120.0, 1.0, 9, 1, true);
    // Beat 9 spans ticks 9 * 960 = 8640 to 9600.
    const auto nineKey = audioKey (8640, 9600);

    {
        SCOPED_TRACE ("past the end of the material, inside the 12 seconds the window reaches");
        auto rig = std::make_unique<MixerRig>();
        rig->render (0.0);
        rig->mixer.setRunInterval (period);
        rig->mixer.startThread();
        // Waiting for the first window matters: were the chunk stored earlier, the first cycle
        // could bake it and the test would say nothing about waking the thread.
        ASSERT_TRUE (publishesWith (rig->mixer, audioKey (0, 960)));
        const auto* first = rig->mixer.getPublishedWindow();
        // The material ends at sample 192001 and beat 9 starts at 216000, so the new chunk is
        // outside the baked audio but inside the 576000 samples a window can reach.
        ASSERT_LE (first->start + first->length, 9 * 24000) << "the window ends with the material";

        putAll (rig->store, beatNine);
        EXPECT_TRUE (publishesWith (rig->mixer, nineKey));
    }
    {
        SCOPED_TRACE ("the first chunk of an empty lane");
        // Built by hand because MixerRig fills its store, and this case needs a lane with no
        // chunks.
        engine::ChunkStore store;
        TransportRig transport;
        transport.set (120.0, 0.0, true);
        PlaybackMixer mixer (&store, &transport.status);
        ASSERT_TRUE (mixer.prepare (0, 0, 0, publicationRate));
        mixer.active = true;
        mixer.setRunInterval (period);
        mixer.startThread();
        const auto deadline = juce::Time::getMillisecondCounter() + 10000;
        // The empty flag is the only sign that the first cycle has run, as an empty lane publishes
        // no window to wait for.
        while (! mixer.isWindowEmpty() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (5);
        ASSERT_TRUE (mixer.isWindowEmpty()) << "the first cycle found nothing to play";

        putAll (store, beatNine);
        EXPECT_TRUE (publishesWith (mixer, nineKey));
    }
}

TEST (PlaybackMixer, FreezeKeepsTheMaterialAndEditsStillApply)
{
    MixerRig rig;
    rig.render (0.0);
    ASSERT_TRUE (rig.mixer.runCycle ());
    const auto* before = rig.mixer.getPublishedWindow ();
    // Copying the shared pointer keeps the set alive and comparable after the window it came from
    // has been retired or freed.
    const auto frozenSet = before->chunkSet;

    rig.mixer.setFrozen (true);
    putAll (rig.store, captureTake (sines (48000, 100, 200, 0.1f), 120.0, 1.0, 20, 1, true));
    rig.transport.set (90.0, 0.0, true);
    EXPECT_FALSE (rig.mixer.runCycle ()) << "store and tempo changes do not re-bake a frozen lane";

    auto edits = std::make_shared<engine::ClipEdits> ();
    edits->hidden.insert (audioKey (0, 960));
    rig.mixer.setClipEdits (edits);
    EXPECT_TRUE (rig.mixer.runCycle ()) << "changed edits do";
    const auto* after = rig.mixer.getPublishedWindow ();
    // The same set object is expected: hiding a chunk is applied on top of the frozen list and
    // removes nothing from it. The tempo likewise stays at 120, not the 90 the transport now
    // reports.
    EXPECT_EQ (after->chunkSet, frozenSet);
    EXPECT_EQ (after->bpm, 120.0);
    EXPECT_FALSE (after->noEdits);

    const auto snapshot = rig.mixer.renderSnapshot ();
    EXPECT_TRUE (snapshot.frozen);
    EXPECT_EQ (snapshot.chunks, frozenSet);
    EXPECT_EQ (snapshot.bpm, 120.0);
    EXPECT_EQ (snapshot.edits, edits);

    // Re-preparing the same target keeps the frozen set and forces a bake; another target drops it.
    ASSERT_TRUE (rig.mixer.prepare (0, 0, 0, publicationRate));
    EXPECT_EQ (rig.mixer.renderSnapshot ().chunks, frozenSet);
    rig.render (0.0);
    // Nothing but the repeated prepare has changed since the last bake, so this cycle shows that
    // prepare alone forces one, even on a frozen lane.
    EXPECT_TRUE (rig.mixer.runCycle ());
    ASSERT_TRUE (rig.mixer.prepare (0, 1, 0, publicationRate));
    EXPECT_EQ (rig.mixer.renderSnapshot ().chunks, nullptr);
}

TEST (PlaybackMixer, FreezingBeforeAnythingWasPublishedMarksTheLaneEmpty)
{
    MixerRig rig;
    // There is no published window to take a chunk set from, so the lane counts as empty and the
    // render below does not report a miss.
    rig.mixer.setFrozen (true);
    EXPECT_TRUE (rig.mixer.isWindowEmpty ());
    rig.render (0.0);
    EXPECT_FALSE (rig.mixer.windowMiss.load ());
}

TEST (PlaybackMixer, CanReuseBakedWindowOnlyForAPlainLane)
{
    MixerRig rig;
    rig.render (0.0);
    ASSERT_TRUE (rig.mixer.runCycle ());
    // The reference stays valid because no cycle runs in the rest of this test, so the window is
    // neither retired nor freed.
    const auto& window = *rig.mixer.getPublishedWindow ();
    EXPECT_TRUE (rig.mixer.canReuseBakedWindow (window));

    // The value is only a tiny step away from 0.8f, which shows that the gain is compared exactly.
    // Each setting is put back afterwards so that the next check tests one condition alone.
    rig.mixer.gain = 0.8000001f;
    EXPECT_FALSE (rig.mixer.canReuseBakedWindow (window));
    rig.mixer.gain = 0.8f;
    rig.mixer.muted = true;
    EXPECT_FALSE (rig.mixer.canReuseBakedWindow (window));
    rig.mixer.muted = false;
    rig.mixer.offsetBeats = 0.5;
    EXPECT_FALSE (rig.mixer.canReuseBakedWindow (window));
    rig.mixer.offsetBeats = 0.0;
    rig.mixer.soloed = true;
    EXPECT_TRUE (rig.mixer.canReuseBakedWindow (window)) << "solo alone is not looked at";
    rig.mixer.setClipEdits (std::make_shared<engine::ClipEdits> ());
    EXPECT_FALSE (rig.mixer.canReuseBakedWindow (window)) << "until the next bake";
    rig.mixer.setFrozen (true);
    EXPECT_FALSE (rig.mixer.canReuseBakedWindow (*rig.mixer.getPublishedWindow ()));
}

TEST (PlaybackMixer, PinnedBakesUseThePinnedSetAndIgnoreTheLoop)
{
    MixerRig rig;
    rig.transport.set (120.0, 0.0, true, true, 0.0, 4.0);
    // The requested 500 bpm is kept with the set and limited to 300, as the window's tempo shows
    // at the end.
    const auto set = rig.mixer.pinChunkSet (500.0);
    ASSERT_NE (set, nullptr);
    EXPECT_EQ (set->size (), 8u);
    EXPECT_TRUE (rig.mixer.isPinChunkSetTaken ());

    {
        // bakeWindow is called directly here instead of through runCycle, so the test takes the
        // bake mutex itself, and sets the pinned flag under the same lock.
        const std::lock_guard<std::mutex> lock (rig.mixer.getBakeMutex ());
        rig.mixer.setPinned (true);
        // The 120 bpm passed in does not decide the result: a pinned bake uses the tempo stored
        // with its set. It also leaves the loop invalid, although the transport is looping over
        // beats 0 to 4.
        ASSERT_TRUE (rig.mixer.bakeWindow (120.0, nullptr));
    }
    const auto* window = rig.mixer.getPublishedWindow ();
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->pinned);
    EXPECT_FALSE (window->loop.valid);
    EXPECT_EQ (window->bpm, 300.0) << "the pinned tempo, clamped";
}

} // namespace
} // namespace kestrove::rewrite::testing
