// Window baking: placement on the beat grid, window geometry, the chunk list and its edits, the decode cache
// and its budgets, and the diagnostics lines.

#include "playback/PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrove::rewrite::testing
{
namespace
{

using BakeSessionAudio = PlaybackMixer::SessionAudio;

/** A FLAC chunk whose audio is a single impulse `at` samples after its start (the rest silent). */
Chunk impulseChunk (const Chunk::Key& key, int samples, int at, float value = 0.5f)
{
    // A new juce::AudioBuffer holds undefined samples, so it is cleared before the impulse is
    // written. Leftover values could otherwise pass the threshold that impulsePosition searches
    // with.
    juce::AudioBuffer<float> audio (2, samples);
    audio.clear ();
    audio.setSample (0, at, value);
    audio.setSample (1, at, value);
    engine::FlacAudioChunkPayload flac;
    return encodeChunk (flac, audio, 0, samples, key, true);
}

/** A quiet FLAC chunk of the given length (cheap content for geometry tests). */
Chunk quietChunk (const Chunk::Key& key, int samples)
{
    // A peak of 0.01 stays far below the 0.25 that impulsePosition looks for, so these chunks fill
    // a window without being taken for an impulse.
    return impulseChunk (key, samples, samples / 2, 0.01f);
}

std::shared_ptr<const std::vector<Chunk>> setOf (std::vector<Chunk> chunks)
{
    return std::make_shared<const std::vector<Chunk>> (std::move (chunks));
}

// Returns the index of the first loud sample in the window's own audio, or -1 when channel 0 has
// none above 0.25. Add the window's start to get a timeline sample when the window may not begin
// at zero.
int impulsePosition (const BakeSessionAudio& window)
{
    for (int i = 0; i < window.audio.getNumSamples (); ++i)
        if (std::abs (window.audio.getSample (0, i)) > 0.25f)
            return i;
    return -1;
}

// The mixer's thread is not started here. Tests call runCycle themselves, so a bake is complete
// when the call returns and its results can be read without waiting.
struct BakeRig
{
    explicit BakeRig (double rate = 48000.0)
    {
        transport.set (120.0, 0.0, true);
        EXPECT_TRUE (mixer.prepare (0, 0, 0, rate));
        mixer.active = true;
    }

    /** Tells the mixer where the host is (as a stopped render does) and bakes a live window. */
    const BakeSessionAudio* bakeLiveAt (double ppq, int block = 128)
    {
        juce::AudioBuffer<float> out (2, block);
        // The render has to come first: it is what gives the mixer the play position around which
        // the live window is laid. The explicit request then makes runCycle bake even if nothing
        // else has changed.
        mixer.renderBlock (out, false, 0, ppq);
        mixer.requestRebake ();
        EXPECT_TRUE (mixer.runCycle ());
        // The mixer keeps ownership of the window. A later bake retires it and it can then be
        // freed, so take the pointer afresh after each bake.
        return mixer.getPublishedWindow ();
    }

    // The mixer holds pointers to the store and the transport's status, so it is declared last:
    // members are destroyed in reverse order and it goes first.
    engine::ChunkStore store;
    TransportRig transport;
    PlaybackMixer mixer { &store, &transport.status };
};

TEST (PlaybackMixerBake, PlacesAChunkAtTheSampleOfItsStartTick)
{
    struct Case
    {
        double bpm;
        int expected;
    };

    // The chunk starts at tick 960, which is one beat. At 48 kHz a beat is 48000 * 60 / 120 =
    // 24000 samples at 120 bpm and 32000 at 90 bpm.
    for (const auto& c : { Case { 120.0, 24000 }, Case { 90.0, 32000 } })
    {
        SCOPED_TRACE (c.bpm);
        BakeRig rig;
        PlaybackMixer::WindowBake request;
        // The 33600 samples of audio are longer than the chunk's one beat at either tempo, so the
        // slower case does not run out of material.
        request.chunks = setOf ({ impulseChunk (audioKey (960, 1920), 33600, 100) });
        request.windowStart = 0;
        request.windowLength = 80000;
        request.crossfadeMs = 0.0f;
        const auto window = bakeRequested (rig.mixer, request, c.bpm);
        ASSERT_NE (window, nullptr);
        EXPECT_EQ (window->start, 0);
        EXPECT_EQ (window->firstChunkStart, c.expected);
        EXPECT_EQ (impulsePosition (*window), c.expected + 100);
        EXPECT_DOUBLE_EQ (window->samplesPerBeat, 48000.0 * 60.0 / c.bpm);
    }
}

TEST (PlaybackMixerBake, RejectsChunksSpanningMoreThanSixtyFourBeatsOnceLogged)
{
    BakeRig rig;
    LogWatch log;
    PlaybackMixer::WindowBake request;
    // 64 beats of 960 ticks are 61440 ticks. The first chunk spans exactly that and is accepted;
    // the second spans 122881 - 61440 = 61441 ticks, one too many.
    request.chunks = setOf ({ quietChunk (audioKey (0, 61440), 960), quietChunk (audioKey (61440, 122881), 960) });
    request.windowLength = 48000;

    auto window = bakeRequested (rig.mixer, request, 120.0);
    ASSERT_NE (window, nullptr);
    // A tick is 25 samples at 120 bpm and 48 kHz, so the accepted chunk ends at 1536000, plus one.
    // The value describes the placed chunks and may lie far beyond the 48000-sample window.
    EXPECT_EQ (window->lastChunkEnd, (std::int64_t)std::llround (61440 * 25.0) + 1) << "only the 61440-tick chunk";
    EXPECT_EQ (rig.mixer.getRejectedChunkCount (), 1);

    // The same list is baked again: the rejection counter adds up over bakes, while the log line
    // stays at one.
    window = bakeRequested (rig.mixer, request, 120.0);
    EXPECT_EQ (rig.mixer.getRejectedChunkCount (), 2);
    EXPECT_EQ (
        log.countOccurrences ("MIXER: rejected 1 chunk(s) with an out-of-range tick span peer=0 stream=0 (forged or "
                              "oversized chunk ticks?)"),
        1);
}

TEST (PlaybackMixerBake, LiveWindowStartsThreeSecondsBeforeThePlayHeadAndLastsTwelve)
{
    // The chunks hold 192000 samples for four seconds, which is 48 kHz material. Preparing at 44.1
    // kHz makes the bake resample, hence the non-zero resampler bytes checked below.
    BakeRig rig (44100.0);
    // Content from 0 s to 60 s at 120 bpm: fifteen 8-beat chunks.
    for (int k = 0; k < 15; ++k)
        rig.store.put (quietChunk (audioKey (k * 7680, (k + 1) * 7680), 192000), false);

    const auto* window = rig.bakeLiveAt (20.0); // 10 s
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->start, 7 * 44100);
    EXPECT_EQ (window->length, 12 * 44100);
    EXPECT_EQ (window->lastChunkEnd, 60 * 44100 + 1);
    EXPECT_DOUBLE_EQ (window->samplesPerBeat, 22050.0);
    EXPECT_GT (rig.mixer.getBakeStatistics ().resamplerBytes, 0);

    // Twelve seconds from 55 s would reach 67 s, but the content ends at 60 s, so the window is
    // cut there.
    window = rig.bakeLiveAt (116.0); // 58 s: the window ends at the content's end + 1
    EXPECT_EQ (window->start + window->length, 60 * 44100 + 1);

    rig.store.clear ();
    for (int k = 2; k < 4; ++k)
        rig.store.put (quietChunk (audioKey (k * 7680, (k + 1) * 7680), 192000), false);
    window = rig.bakeLiveAt (1.0); // before the first chunk
    // Beat 1 is 0.5 s, and three seconds earlier would be negative. The window starts at the first
    // chunk instead: tick 15360, beat 16, 8 s.
    EXPECT_EQ (window->start, 8 * 44100);
}

TEST (PlaybackMixerBake, LoopWindowOnlyWhenTheLoopAndItsSeamFitInTwelveSeconds)
{
    BakeRig rig;
    for (int k = 0; k < 8; ++k)
        rig.store.put (quietChunk (audioKey (k * 7680, (k + 1) * 7680), 192000), false);

    rig.transport.set (120.0, 0.0, true, true, 4.0, 12.0); // 4 s from 2 s
    const auto* window = rig.bakeLiveAt (6.0);
    EXPECT_TRUE (window->loopWindow);
    // The play head is at beat 6, or 3 s, so the live rule would give a start of 0. A start at 2 s
    // shows that the loop start was used.
    EXPECT_EQ (window->start, 2 * 48000);

    // 11.995 s fits only without the 312-sample seam.
    rig.transport.set (120.0, 0.0, true, true, 4.0, 4.0 + 11.995 * 2.0);
    // 11.995 s are 575760 samples. With the 312-sample seam that makes 576072, just over the
    // 576000 samples of twelve seconds, so the bake falls back to a live window but still records
    // the loop.
    window = rig.bakeLiveAt (6.0);
    EXPECT_FALSE (window->loopWindow);
    EXPECT_TRUE (window->loop.valid);
    EXPECT_EQ (window->start, 0) << "3 s before the play head (3 s), as any live window";
}

TEST (PlaybackMixerBake, HiddenChunksAreNeitherPlacedNorCached)
{
    BakeRig rig;
    rig.store.put (impulseChunk (audioKey (0, 960), 24000, 1000), false);
    rig.store.put (impulseChunk (audioKey (1920, 2880), 24000, 1000), false);

    const auto* window = rig.bakeLiveAt (0.0);
    EXPECT_EQ (rig.mixer.cachedKeys ().size (), 2u);
    EXPECT_EQ (impulsePosition (*window), 1000);

    auto edits = std::make_shared<engine::ClipEdits> ();
    edits->hidden.insert (audioKey (0, 960));
    rig.mixer.setClipEdits (edits);
    window = rig.bakeLiveAt (0.0);
    // With the first chunk hidden the window may begin later, so its start is added to get a
    // timeline sample. The remaining chunk begins at beat 2, sample 48000.
    EXPECT_EQ (impulsePosition (*window) + window->start, 48000 + 1000);
    // The size is asserted, not just expected, because the next line indexes the first key. Hiding
    // a chunk also drops the decode that the earlier bake had cached.
    ASSERT_EQ (rig.mixer.cachedKeys ().size (), 1u);
    EXPECT_EQ (rig.mixer.cachedKeys ()[0], audioKey (1920, 2880));
    EXPECT_FALSE (window->noEdits);
}

TEST (PlaybackMixerBake, ClipOffsetsMoveChunksButNeverBelowTickZero)
{
    BakeRig rig;
    rig.store.put (impulseChunk (audioKey (960, 1920), 24000, 100), false);

    struct Case
    {
        std::int32_t offset;
        std::int64_t expected;
    };

    // At 25 samples per tick, offset 960 moves the start to tick 1920 (48000) and -480 to tick 480
    // (12000); the impulse adds 100. Offset -960 lands exactly on tick 0 and is applied, while
    // -961 would give tick -1, so the offset is ignored and the chunk stays at 24000.
    for (const auto& c : { Case { 960, 48100 }, Case { -480, 12100 }, Case { -961, 24100 }, Case { -960, 100 } })
    {
        SCOPED_TRACE (c.offset);
        auto edits = std::make_shared<engine::ClipEdits> ();
        edits->offsets[audioKey (960, 1920)] = c.offset;
        rig.mixer.setClipEdits (edits);
        const auto* window = rig.bakeLiveAt (0.0);
        EXPECT_EQ (impulsePosition (*window) + window->start, c.expected);
    }
}

TEST (PlaybackMixerBake, IslandsAreLoggedOncePerKey)
{
    BakeRig rig;
    LogWatch log;
    rig.store.put (quietChunk (audioKey (0, 960), 24000), false);
    rig.store.put (quietChunk (audioKey (960, 1920), 24000), false);
    // Eight beats are 7680 ticks. This chunk has 18080 empty ticks before it and 19040 after it.
    rig.store.put (quietChunk (audioKey (20000, 20960), 24000), false); // gaps of more than 8 beats both sides
    rig.store.put (quietChunk (audioKey (40000, 40960), 24000), false);

    rig.bakeLiveAt (0.0);
    rig.bakeLiveAt (0.0);
    // The last chunk has a neighbour on one side only, 19040 ticks away, and counts as an island
    // too. The count stays at two after the second bake instead of adding up.
    EXPECT_EQ (rig.mixer.getIslandCount (), 2);
    EXPECT_EQ (
        log.countOccurrences ("MIXER: ISLAND chunk (candidate misanchor) peer=0 stream=0 ticks=20000..20960 (nearest "
                              "neighbour > 8 beats away)"),
        1);
    EXPECT_EQ (log.countOccurrences ("ticks=40000..40960"), 1);
    EXPECT_EQ (log.countOccurrences ("ticks=0..960"), 0);
}

TEST (PlaybackMixerBake, GridLineSummarisesPlacementAndTheLoop)
{
    BakeRig rig;
    LogWatch log;
    rig.store.put (quietChunk (audioKey (0, 960), 24000), false);
    rig.store.put (quietChunk (audioKey (1000, 1960), 24000), false); // not on its own grid
    // At 100 bpm a beat is 28800 samples at 48 kHz, so the one-beat loop is reported as samples
    // 0..28800.
    rig.transport.set (100.0, 0.0, true, true, 0.0, 1.0);
    rig.bakeLiveAt (0.5);

    // 100 bpm: 28.8 samples per tick; tick 1000 rounds by 0.0 and tick 0 too.
    EXPECT_EQ (log.countOccurrences (
                   "MIXER-GRID: peer=0 stream=0 baked 2 chunk(s) | max placement rounding 0.000 samples | host "
                   "loop samples 0..28800 prefix=ready/0 | 1 pre-true-grid chunk(s) present (re-captured as "
                   "the session plays)"),
               1)
        << log.text ();
}

TEST (PlaybackMixerBake, DecodeBudgetDefersChunksButPlacesEveryOne)
{
    BakeRig rig;
    LogWatch log;
    // Six overlapping 4-beat takes, each with its own impulse; together far over a 1 MiB budget.
    std::vector<Chunk> takes;
    for (int take = 0; take < 6; ++take)
    {
        // Each take starts one tick, or 25 samples, after the one before and has its impulse 100
        // samples further in. The impulses land at 1000, 1125, 1250 and so on, so no two share a
        // sample and they can be counted.
        auto chunk = impulseChunk (audioKey (take, 3840 + take), 96000, 1000 + take * 100);
        takes.push_back (std::move (chunk));
    }
    putAll (rig.store, takes);

    // One take is 96000 stereo float samples, or 768000 bytes, so the budget holds one whole take
    // and not two.
    rig.mixer.decodeBudgetBytes = 1048576;
    const auto* window = rig.bakeLiveAt (0.0);
    const auto stats = rig.mixer.getBakeStatistics ();
    EXPECT_LE (rig.mixer.getDecodedBytes (), 1048576);
    EXPECT_GT (stats.deferredChunkCount, 0);
    EXPECT_EQ (log.countOccurrences ("MIXER: on-demand decode budget (1048576 bytes) reached - "), 1);

    int impulses = 0;
    for (int i = 0; i < window->audio.getNumSamples (); ++i)
        impulses += std::abs (window->audio.getSample (0, i)) > 0.25f ? 1 : 0;
    EXPECT_EQ (impulses, 6) << "every needed chunk is in the window";

    rig.bakeLiveAt (0.0);
    EXPECT_EQ (log.countOccurrences ("MIXER: on-demand decode budget"), 1) << "logged once per mixer";
}

// The diagnostics drawer's playback figures: every chunk a bake decodes counts once on the transport's record,
// as decoded or, when its payload does not decode whole, as an error.
TEST (PlaybackMixerBake, CountsDecodedChunksAndDecodeErrorsOnTheTransportsRecord)
{
    BakeRig rig;
    auto take = captureTake (sines (3 * 24000, 440.0, 660.0, 0.3f), 120.0, 1.0, 0, 3, false);
    // Cut short inside a packet record: the walk through the payload overruns before its end.
    auto& damaged = take.back ().payload;
    damaged.setSize (damaged.getSize () / 2 + 1);
    PlaybackMixer::WindowBake request;
    request.chunks = setOf (std::move (take));
    // The window covers four beats and the take has three, so each chunk is needed and gets a
    // decode attempt. The damaged one counts as an error only, which leaves two decoded.
    request.windowStart = 0;
    request.windowLength = 96000;
    request.crossfadeMs = 0.0f;
    ASSERT_NE (bakeRequested (rig.mixer, request, 120.0), nullptr);
    EXPECT_EQ (rig.transport.status.chunksDecoded.load (), 2u);
    EXPECT_EQ (rig.transport.status.decodeErrors.load (), 1u);
}

TEST (PlaybackMixerBake, SharedLimitBoundsTheCacheOfEveryMixer)
{
    auto& shared = PlaybackMixer::sharedDecodeCounter ();
    // The counter is shared by all mixers in the process, so the test works relative to the bytes
    // already in use. The old limit is kept because a changed one would carry over into other
    // tests.
    const auto before = shared.bytesInUse.load ();
    const auto savedLimit = shared.limit.load ();
    shared.limit = before + 2 * 1048576;

    BakeRig rig;
    // A chunk decodes to 48000 * 2 * 4 = 384000 bytes. Eight need 3072000, more than the 2097152
    // allowed here, so they cannot all be cached.
    for (int k = 0; k < 8; ++k)
        rig.store.put (quietChunk (audioKey (k * 1920, (k + 1) * 1920), 48000), false);
    rig.bakeLiveAt (0.0);
    // The added 768000 bytes allow the total to pass the limit by up to two decoded chunks.
    EXPECT_LE (shared.bytesInUse.load (), before + 2 * 1048576 + 48000 * 8 * 2);
    EXPECT_LT (rig.mixer.cachedKeys ().size (), 8u);

    shared.limit = savedLimit;
    rig.mixer.requestRebake ();
    rig.bakeLiveAt (0.0);
    EXPECT_EQ (rig.mixer.cachedKeys ().size (), 8u);
    EXPECT_EQ (shared.bytesInUse.load () - before, rig.mixer.getDecodedBytes ());
}

TEST (PlaybackMixerBake, CacheReusesDecodesAndRedecodesWhenNeighboursChange)
{
    BakeRig rig;
    putAll (rig.store, captureTake (sines (6 * 24000 + 960, 300, 500, 0.4f), 120.0, 1.0, 0, 4, false));
    rig.bakeLiveAt (0.0);
    const auto uses = rig.mixer.getBakeStatistics ().cacheUseCounter;
    const auto bytes = rig.mixer.getDecodedBytes ();

    // Following the play position decodes nothing new.
    rig.bakeLiveAt (0.5);
    // The counter rises by one for each of the four chunks the bake uses, while the decoded bytes
    // stay the same: the chunks came from the cache.
    EXPECT_EQ (rig.mixer.getBakeStatistics ().cacheUseCounter, uses + 4);
    EXPECT_EQ (rig.mixer.getDecodedBytes (), bytes);

    // A chunk appended after the last one changes that chunk's successor: it and the new one are decoded.
    putAll (rig.store, captureTake (sines (6 * 24000 + 960, 300, 500, 0.4f), 120.0, 1.0, 4, 1, false));
    rig.bakeLiveAt (0.5);
    EXPECT_EQ (rig.mixer.cachedKeys ().size (), 5u);
}

TEST (PlaybackMixerBake, StopRequestAbandonsTheBakeAndFreesEverything)
{
    BakeRig rig;
    putAll (rig.store, captureTake (sines (4 * 24000 + 960, 300, 500, 0.4f), 120.0, 1.0, 0, 4, true));
    // The thread was never started; this only sets its exit flag, which the bake sees when
    // runCycle is called from the test.
    rig.mixer.signalThreadShouldExit ();
    juce::AudioBuffer<float> out (2, 128);
    rig.mixer.renderBlock (out, false, 0, 0.0);
    EXPECT_FALSE (rig.mixer.runCycle ());
    EXPECT_EQ (rig.mixer.getPublishedWindow (), nullptr);
    EXPECT_EQ (rig.mixer.getLiveWindows (), 0);
}

TEST (PlaybackMixerBake, RequestsWithoutAUsableRateAreRefused)
{
    BakeRig rig;
    // NaN is listed because it compares false with everything, so a plain check for rates at or
    // below zero would let it through.
    for (const double rate : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN () })
    {
        PlaybackMixer::WindowBake request;
        request.chunks = setOf ({ quietChunk (audioKey (0, 960), 24000) });
        request.sampleRate = rate;
        request.windowLength = 48000;
        // Starts as true so that the check below proves the refusal was actually reported.
        bool ok = true;
        EXPECT_EQ (bakeRequested (rig.mixer, request, 120.0, &ok), nullptr);
        EXPECT_FALSE (ok);
    }
    EXPECT_EQ (rig.mixer.getLiveWindows (), 0);
}

TEST (PlaybackMixerBake, NonAudioStreamsPublishNothing)
{
    engine::ChunkStore store;
    TransportRig transport;
    PlaybackMixer mixer (&store, &transport.status);
    ASSERT_TRUE (mixer.prepare (0, 0, engine::streamTypeByte (engine::StreamType::midi), 48000.0));
    mixer.active = true;
    // The cycle returns true although no window results: it settles that the lane is empty, so
    // true does not imply a published window.
    EXPECT_TRUE (mixer.runCycle ());
    EXPECT_EQ (mixer.getPublishedWindow (), nullptr);
    EXPECT_TRUE (mixer.isWindowEmpty ());
}

} // namespace
} // namespace kestrove::rewrite::testing
