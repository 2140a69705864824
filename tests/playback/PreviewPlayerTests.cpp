// The take preview: what it plays into the output (a lossless take exactly, with its edge fades), the stop fade,
// the refusals by what the keys hold, a take evicted from its store while it plays, and takes replaced while the
// audio thread renders or between the start of a callback and its add.

#include "playback/PlaybackTestSupport.h"

#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/playback/PreviewPlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::PreviewPlayer;

// Drives a PreviewPlayer block by block from an in-memory chunk store and compares its output with
// the audio the chunks were encoded from. A take begins as quantised sines, is cut into lossless
// chunks by captureTake, goes into the store and is started by its keys once prepare has set a
// rate. renderFrames then pulls it through beginBlock, fetchNextPart and render, in that order.
// Two tests call start around a running callback, one from a second thread and one between the
// callback's steps, and check through retiredCount and reclaim when replaced takes may go.
constexpr int kBlock = 512;

std::vector<Chunk::Key> keysOf (const std::vector<Chunk>& chunks)
{
    std::vector<Chunk::Key> keys;
    for (const auto& chunk : chunks)
        keys.push_back (chunk.key);
    return keys;
}

/** One block as the audio callback plays it: the hold and the take's stretch asked for in parts, then the add. */
void playCallbackBlock (PreviewPlayer& player, juce::AudioBuffer<float>& io, int n)
{
    // The order matters: beginBlock opens the callback before any part is fetched, and render
    // closes it. The loop makes kFetchParts + 1 calls, one more than the number of parts.
    player.beginBlock (n);
    for (int part = 0; part <= PreviewPlayer::kFetchParts; ++part)
        player.fetchNextPart();
    player.render (io, n);
}

/** Renders `frames` frames in blocks into a silent buffer, as the audio callback would. */
juce::AudioBuffer<float> renderFrames (PreviewPlayer& player, int frames, int block = kBlock)
{
    juce::AudioBuffer<float> out (2, frames);
    out.clear();
    juce::AudioBuffer<float> io (2, block);
    for (int done = 0; done < frames; done += block)
    {
        const int n = std::min (block, frames - done);
        io.clear();
        // The player writes through view, which shares io's memory but not its cleared flag. With
        // that flag still set, copyFrom would take io for silence and drop what was played.
        io.setNotClear();
        juce::AudioBuffer<float> view (io.getArrayOfWritePointers(), 2, n);
        // The last block may be short: 44100 frames in blocks of 512 end with one of 68, so the
        // player is also asked for sizes other than the usual one.
        playCallbackBlock (player, view, n);
        for (int c = 0; c < 2; ++c)
            out.copyFrom (c, done, io, c, 0, n);
    }
    return out;
}

/** One second of quantised stereo sines as two lossless chunks of one beat at 120 bpm. */
struct LosslessTake
{
    // Must stay declared before chunks, since members are initialised in order and captureTake
    // reads this buffer. Rounding comes before encoding so that the reference equals what a
    // lossless decode returns.
    juce::AudioBuffer<float> audio = []
    {
        auto a = sines (48000, 440.0, 660.0, 0.5f);
        quantise24 (a);
        return a;
    }();
    // One beat at 120 bpm is 24000 samples, exactly 25 frames of 960, so the chunks do not overlap
    // and the two together give 48000 frames.
    std::vector<Chunk> chunks = captureTake (audio, 120.0, 1.0, 0, 2, true);
};

// Expected gain at frame i. With 48000 frames and a fade of 240, frame 0 gets 0, frame 120 gets
// 0.5, frame 47760 still gets 1 and the last frame gets 1/240, so the fade-in starts at silence
// while the fade-out stops one step short of it.
float edgeGain (int i, int frames, int fade)
{
    if (i < fade)
        return (float) i / (float) fade;
    if (i >= frames - fade)
        return 1.0f - (float) (i - (frames - fade)) / (float) fade;
    return 1.0f;
}

TEST (PreviewPlayer, PlaysALosslessTakeExactlyWithItsEdgeFadesThenEnds)
{
    LosslessTake take;
    engine::ChunkStore store;
    putAll (store, take.chunks);
    PreviewPlayer player;
    player.prepare (48000.0);

    ASSERT_EQ (player.start (&store, 0, keysOf (take.chunks)), PreviewPlayer::started);
    EXPECT_TRUE (player.isPlaying());
    EXPECT_EQ (player.getFrameCount(), 48000);
    EXPECT_EQ (player.getKeys().size(), 2u);
    // One matching key is enough, but the slot must match as well: the same key asked for in slot
    // 1 is not playing.
    EXPECT_TRUE (player.isPlayingAnyOf (0, { take.chunks[1].key }));
    EXPECT_FALSE (player.isPlayingAnyOf (1, { take.chunks[1].key })) << "another lane";

    const auto out = renderFrames (player, 48000 + 4 * kBlock);
    constexpr int fade = 240; // 5 ms at 48 kHz
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 48000; ++i)
            ASSERT_EQ (out.getSample (c, i), take.audio.getSample (c, i) * edgeGain (i, 48000, fade))
                << "channel " << c << " sample " << i;
    // The take ends 384 frames into its 94th block, so this covers the rest of that block as well
    // as the blocks after it.
    for (int i = 48000; i < out.getNumSamples(); ++i)
        ASSERT_EQ (out.getSample (0, i), 0.0f);
    EXPECT_FALSE (player.isPlaying()) << "the end of the take ends the preview";
}

TEST (PreviewPlayer, StopFadesOver256SamplesAndASecondStopDoesNotRestartIt)
{
    LosslessTake take;
    engine::ChunkStore store;
    putAll (store, take.chunks);
    PreviewPlayer player;
    player.prepare (48000.0);
    ASSERT_EQ (player.start (&store, 0, keysOf (take.chunks)), PreviewPlayer::started);

    // 1024 frames take the position past the 240-sample fade-in, so only the stop fade shapes what
    // follows.
    renderFrames (player, 1024);
    player.requestStop();
    EXPECT_EQ (player.getStopRemaining(), 256);
    // A block of 100 ends inside the fade, which therefore has to carry over to the next block:
    // 256 - 100 leaves 156.
    const auto first = renderFrames (player, 100, 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_NEAR (first.getSample (0, i), take.audio.getSample (0, 1024 + i) * (256.0f - (float) i) / 256.0f, 1e-5f);
    EXPECT_EQ (player.getStopRemaining(), 156);

    player.requestStop();
    EXPECT_EQ (player.getStopRemaining(), 156) << "a running fade is left alone";
    const auto rest = renderFrames (player, 512, 512);
    // Frame 100 here is the 200th of the fade, where the gain is still 56/256; a fade cut off at
    // the block edge would give zero.
    EXPECT_NE (rest.getSample (0, 100), 0.0f);
    for (int i = 156; i < 512; ++i)
        ASSERT_EQ (rest.getSample (0, i), 0.0f) << i;
    EXPECT_FALSE (player.isPlaying());
    player.requestStop();
    EXPECT_FALSE (player.isPlaying()) << "a stop never starts anything";
}

TEST (PreviewPlayer, RefusesByWhatTheKeysHoldAndPlaysOnlyTheAudioOfAMixedClip)
{
    LosslessTake take;
    engine::ChunkStore store;
    putAll (store, take.chunks);
    // The extra keys continue after the take's own ticks, 0 to 1920, so no chunk put here shares a
    // key with another.
    auto midiKey = audioKey (1920, 2880);
    midiKey.streamType = engine::streamTypeByte (engine::StreamType::midi);
    Chunk midi;
    midi.key = midiKey;
    // The size is passed explicitly because the payload contains zero bytes, which would end a C
    // string early.
    midi.payload = juce::MemoryBlock ("\x90\x3c\x64\x00\x00\x00", 6);
    midi.frames = 1;
    midi.contentHash = 5;
    store.put (std::move (midi), false);
    const auto marker = audioKey (2880, 3840);
    store.put (engine::makeSilenceMarker (marker), false);
    // A chunk that is in the store but was given neither payload nor frames. Next to a marker it
    // does not alter the refusal, which stays deleted.
    auto emptyKey = audioKey (3840, 4800);
    Chunk empty;
    empty.key = emptyKey;
    empty.contentHash = 6;
    store.put (std::move (empty), false);

    PreviewPlayer player;
    player.prepare (48000.0);
    const struct
    {
        engine::ChunkStore* store;
        std::vector<Chunk::Key> keys;
        PreviewPlayer::Result expected;
    } cases[] = {
        { nullptr, { take.chunks[0].key }, PreviewPlayer::notCached },
        { &store, {}, PreviewPlayer::notCached },
        { &store, { audioKey (9600, 10560) }, PreviewPlayer::notCached },
        { &store, { marker }, PreviewPlayer::deleted },
        { &store, { marker, emptyKey }, PreviewPlayer::deleted },
        { &store, { midiKey }, PreviewPlayer::noAudio },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (player.start (c.store, 0, c.keys), c.expected) << c.keys.size();
        EXPECT_FALSE (player.isPlaying());
    }

    // Two audio chunks and a MIDI chunk: the audio plays, and only its keys count as playing.
    ASSERT_EQ (player.start (&store, 0, { midiKey, take.chunks[1].key, take.chunks[0].key }), PreviewPlayer::started);
    EXPECT_EQ (player.getKeys(), (std::set<Chunk::Key> { take.chunks[0].key, take.chunks[1].key }));
    EXPECT_FALSE (player.isPlayingAnyOf (0, { midiKey }));
    EXPECT_EQ (player.getFrameCount(), 48000) << "sorted by key and played back to back";

    // A take that decodes to nothing fails and ends what was playing; its keys are forgotten.
    auto brokenKey = audioKey (4800, 5760);
    // Payload and frame count are filled in so that the chunk gets past the checks on what the
    // keys hold and fails in decoding, which is why failed is expected and not one of the refusals
    // above.
    Chunk broken;
    broken.key = brokenKey;
    broken.lossless = true;
    broken.payload.setSize (100, true);
    broken.frames = 1;
    broken.contentHash = 7;
    store.put (std::move (broken), false);
    // The mixed clip started above has not been rendered to its end, so this also shows that a
    // failed start does not leave the earlier take running.
    EXPECT_EQ (player.start (&store, 0, { brokenKey }), PreviewPlayer::failed);
    EXPECT_FALSE (player.isPlaying());
    EXPECT_TRUE (player.getKeys().empty());
    EXPECT_EQ (player.getSlot(), 0);
}

TEST (PreviewPlayer, ATakeEvictedFromItsStoreWhilePlayingPlaysOnUnchanged)
{
    LosslessTake take;
    engine::ChunkStore store;
    putAll (store, take.chunks);
    PreviewPlayer player;
    player.prepare (48000.0);
    ASSERT_EQ (player.start (&store, 0, keysOf (take.chunks)), PreviewPlayer::started);

    // 24064 frames are 47 whole blocks and reach 64 frames into the second chunk, so the store is
    // emptied in the middle of a chunk.
    const auto before = renderFrames (player, 24064);
    store.clear();
    const auto after = renderFrames (player, 48000 - 24064);
    // Stops 240 frames early, as the fade-out scales the end of the take and the raw samples no
    // longer match there.
    for (int i = 0; i < 48000 - 24064 - 240; ++i)
        ASSERT_EQ (after.getSample (1, i), take.audio.getSample (1, 24064 + i)) << i;
    EXPECT_EQ (before.getSample (1, 1000), take.audio.getSample (1, 1000));
}

TEST (PreviewPlayer, TakesAtOtherRatesAreConvertedAndCappedAtSixtySeconds)
{
    // 44.1 kHz: one second of 48 kHz audio becomes about 44100 frames, with 221-sample fades.
    LosslessTake take;
    engine::ChunkStore store;
    putAll (store, take.chunks);
    PreviewPlayer player;
    player.prepare (44100.0);
    ASSERT_EQ (player.start (&store, 0, keysOf (take.chunks)), PreviewPlayer::started);
    EXPECT_NEAR (player.getFrameCount(), 44100, 2);
    const auto out = renderFrames (player, 44100);
    EXPECT_EQ (out.getSample (0, 0), 0.0f);
    // Output frame 20000 falls between two 48 kHz samples (about 21768.7), so the reference is the
    // sine at that time rather than a sample of the take. The frame is clear of both fades, and
    // the tolerance allows for the conversion.
    const double ref = 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * 20000 / 44100.0);
    EXPECT_NEAR (out.getSample (0, 20000), ref, 2e-3);

    // A 90 s take previews its first 60 s.
    juce::AudioBuffer<float> silence (2, 1440000);
    // A new AudioBuffer holds undefined samples until it is cleared.
    silence.clear();
    engine::FlacAudioChunkPayload flac;
    engine::ChunkStore longStore;
    std::vector<Chunk::Key> keys;
    for (int k = 0; k < 3; ++k)
    {
        // Each chunk is 1440000 samples, or 30 s, which at 120 bpm is 60 beats of 960 ticks:
        // 57600. Three make 90 s, and the cap leaves 60 * 48000 = 2880000 frames.
        const auto key = audioKey (k * 57600, (k + 1) * 57600);
        longStore.put (encodeChunk (flac, silence, 0, 1440000, key, true), false);
        keys.push_back (key);
    }
    player.prepare (48000.0);
    ASSERT_EQ (player.start (&longStore, 0, keys), PreviewPlayer::started);
    EXPECT_EQ (player.getFrameCount(), 2880000);
}

TEST (PreviewPlayer, TakesReplacedWhileTheAudioThreadRendersAreAllFreedOnceReclaimed)
{
    LosslessTake take;
    engine::ChunkStore store;
    putAll (store, take.chunks);
    PreviewPlayer player;
    player.prepare (48000.0);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> io (2, 64);
            while (! stop.load())
            {
                io.clear();
                playCallbackBlock (player, io, 64);
                blocks.fetch_add (1);
            }
        });
    // Each preview replaces the one playing (a stress for the sanitizers, which see a block reading a freed take).
    for (int i = 0; i < 40; ++i)
    {
        ASSERT_EQ (player.start (&store, 0, { take.chunks[(std::size_t) i % 2].key }), PreviewPlayer::started);
        const int seen = blocks.load();
        // Waits for two more blocks because the first to finish may have begun before the new take
        // started; the second began after it. The spin limit keeps a stalled audio thread from
        // hanging the test.
        for (int spin = 0; spin < 100000 && blocks.load() < seen + 2; ++spin)
            std::this_thread::yield();
    }
    stop.store (true);
    // Join before reclaim: once the thread has ended no callback can still hold a take, so a
    // single reclaim has to free all that were retired.
    audio.join();
    player.reclaim();
    EXPECT_EQ (player.retiredCount(), 0);
    EXPECT_GT (blocks.load(), 40);
}

TEST (PreviewPlayer, ATakeReplacedDuringACallbackIsHeldUntilItsRenderEnds)
{
    LosslessTake take;
    engine::ChunkStore store;
    putAll (store, take.chunks);
    PreviewPlayer player;
    player.prepare (48000.0);
    ASSERT_EQ (player.start (&store, 0, { take.chunks[1].key }), PreviewPlayer::started);

    juce::AudioBuffer<float> io (2, kBlock);
    io.clear();
    player.beginBlock (kBlock);
    player.fetchNextPart();
    // Replaces the take between the callback's steps. The first take is retired at once but must
    // outlive the reclaim below, as the open callback may still read it.
    ASSERT_EQ (player.start (&store, 0, { take.chunks[0].key }), PreviewPlayer::started);
    player.reclaim();
    EXPECT_EQ (player.retiredCount(), 1) << "the callback began with the first take";

    player.fetchNextPart();
    player.render (io, kBlock);
    // render has ended the callback and its hold, so the same call that freed nothing before now
    // frees the first take.
    player.reclaim();
    EXPECT_EQ (player.retiredCount(), 0);
    // The add takes the take playing when it runs: the second one, from its start (silent under its fade-in).
    EXPECT_EQ (io.getSample (0, 0), 0.0f);
    // Frame 300 lies past the 240-sample fade-in, so the sample comes through at full gain.
    EXPECT_EQ (io.getSample (0, 300), take.audio.getSample (0, 300));
    EXPECT_EQ (player.getPosition(), kBlock);
}

TEST (PreviewPlayer, PreparationAndReleaseEndThePreview)
{
    LosslessTake take;
    engine::ChunkStore store;
    putAll (store, take.chunks);
    PreviewPlayer player;
    player.prepare (48000.0);
    // Slot 2 differs from the 0 that prepare resets to, which lets the checks below tell a kept
    // slot from a reset one.
    ASSERT_EQ (player.start (&store, 2, keysOf (take.chunks)), PreviewPlayer::started);
    player.release();
    EXPECT_FALSE (player.isPlaying());
    EXPECT_EQ (player.getSlot(), 2) << "release keeps what played last";
    player.prepare (48000.0);
    EXPECT_TRUE (player.getKeys().empty());
    EXPECT_EQ (player.getSlot(), 0);
    EXPECT_EQ (renderFrames (player, 512).getMagnitude (0, 512), 0.0f);

    PreviewPlayer unprepared;
    EXPECT_EQ (unprepared.start (&store, 0, keysOf (take.chunks)), PreviewPlayer::failed)
        << "no host rate yet: nothing can play";
}

} // namespace
} // namespace kestrove::rewrite::testing
