/*
 * Plays generated signals through the capture rig and checks which chunks the encoder stores, the
 * ticks they are keyed to and where their decoded audio lands. A test sets up the rig, plays some
 * beats with encoder passes in between, and then reads the store; tests that need the tail also
 * stop the transport and run a closing pass first. Keys count 960 ticks to a beat, and encoded
 * length is counted in frames of 960 samples at 48 kHz. Alignment is judged sample by sample for
 * lossless chunks and by correlation for Opus.
 */
#include "capture/CaptureRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kestrove::rewrite::testing
{
namespace
{

using engine::Chunk;

constexpr double encoderPi = juce::MathConstants<double>::pi;

// The signal is a pure function of the beat, so a loop pass replays the same samples and a decoded
// chunk can be compared with the source at any position. The tempo must match the rig's, or the
// tone comes out at another frequency. Sine on the left and cosine on the right keep the channels
// distinguishable.
CaptureRig::Signal sine (double frequency = 440.0, float amplitude = 0.5f, double bpm = 120.0)
{
    return [=] (double beat, int channel)
    {
        const double t = beat * 60.0 / bpm;
        return amplitude * static_cast<float> (channel == 0 ? std::sin (2.0 * encoderPi * frequency * t)
                                                            : std::cos (2.0 * encoderPi * frequency * t));
    };
}

std::vector<std::pair<int, int>> ticksOf (const std::vector<Chunk>& chunks)
{
    std::vector<std::pair<int, int>> out;
    for (const auto& c : chunks)
        out.emplace_back (c.key.tickStart, c.key.tickEnd);
    return out;
}

TEST (ChunkEncoder, FirstChunkOfATakeStartsOnTheNextSlot)
{
    struct Case
    {
        const char* what;
        double chunkBeats, startBeat;
        int firstTick, secondTick;
        juce::String gridLine;
    };
    // Slot boundaries are multiples of the chunk length counted from beat 0. Beat 11 is tick 11 x
    // 960 = 10560, and a quarter-beat chunk spans 240 ticks, from 2400 to 2640. A start at
    // 10.99995 is about 1.2 samples early and still waits for beat 11, while a start exactly on
    // 2.5 skips nothing.
    for (const auto& c : { Case { "10.3 -> slot 11", 1.0, 10.3, 10560, 11520,
                                  "GRID: anchored at beat 11.0000 (grid 1.000 beats, slot 24000.0 samples48) - capture "
                                  "starts ON a true slot boundary from here" },
                           Case { "one sample short of the boundary", 1.0, 10.99995, 10560, 11520,
                                  "GRID: anchored at beat 11.0000 (grid 1.000 beats, slot 24000.0 samples48)" },
                           Case { "quarter beat on a boundary", 0.25, 2.5, 2400, 2640,
                                  "GRID: anchored at beat 2.5000 (grid 0.250 beats, slot 6000.0 samples48)" } })
    {
        LogWatch log;
        CaptureRig rig (48000.0, c.chunkBeats);
        rig.signal = sine ();
        // The start must be set before play, which carries on from wherever the transport stands.
        rig.locate (c.startBeat);
        rig.play (3.0);
        const auto chunks = rig.audioChunks ();
        ASSERT_GE (chunks.size (), 2u) << c.what;
        EXPECT_EQ (chunks[0].key.tickStart, c.firstTick) << c.what;
        EXPECT_EQ (chunks[0].key.tickEnd, c.secondTick) << c.what;
        EXPECT_EQ (chunks[1].key.tickStart, c.secondTick) << c.what;
        // Exactly one line: the grid is anchored once per take and not again for each chunk.
        EXPECT_EQ (log.countOccurrences (c.gridLine), 1) << c.what << "\n" << log.text ().toStdString ();
    }
}

TEST (ChunkEncoder, ChunkLengthChangeDuringLeadInRecomputesOnTheNewGrid)
{
    LogWatch log;
    CaptureRig rig (48000.0, 1.0);
    rig.signal = sine ();
    rig.locate (10.3);
    // Five blocks of 512 make 2560 frames, well short of the 16800 in the lead-in. A pass after
    // every block makes sure the encoder has already begun skipping towards beat 11 when the
    // length changes.
    rig.play (0.1, 1); // the 0.7-beat lead-in is still being skipped
    ASSERT_TRUE (rig.audioChunks ().empty ());
    rig.encoder.setChunkBeats (2.0);
    // Playback continues from about beat 10.41 without a stop, so the new boundary has to be
    // worked out in the middle of the take.
    rig.play (4.0);
    const auto chunks = rig.audioChunks ();
    ASSERT_FALSE (chunks.empty ());
    EXPECT_EQ (chunks[0].key.tickStart, 11520); // beat 12, the next boundary of the 2-beat grid
    EXPECT_EQ (chunks[0].key.tickEnd, 13440);
    EXPECT_EQ (rig.encoder.outcomes ().gridChanges, 1u);
    EXPECT_TRUE (log.contains ("GRID: anchored at beat 12.0000 (grid 2.000 beats, slot 48000.0 samples48)"));
}

TEST (ChunkEncoder, OfflineWithoutAnyAnchorStartsAtOnce)
{
    LogWatch log;
    CaptureRig rig (48000.0, 1.0);
    // Offline mode has to be on before the first audio arrives, as it decides whether a take with
    // no anchor starts straight away.
    rig.encoder.setOffline (true);
    rig.signal = sine ();
    // Beat 10.999 is 24 samples before the slot at beat 11, close enough that the nearest slot is
    // clear and far enough that a skipped lead-in would show in the log.
    rig.locate (10.999);
    // A stopped block publishes the transport but pushes no audio, so the encoder learns a
    // position without receiving a take.
    rig.stop (); // the last position the host reported; from here on it reports none
    rig.hostReportsPosition = false;
    rig.publishBlockAnchor = false;
    rig.play (3.0);
    const auto chunks = rig.audioChunks ();
    ASSERT_FALSE (chunks.empty ());
    EXPECT_EQ (chunks[0].key.tickStart, 10560);                              // keyed to the nearest slot
    EXPECT_EQ (log.countOccurrences ("GRID: anchored at beat 10.9"), 1) << log.text (); // no lead-in was skipped
}

TEST (ChunkEncoder, SlotsFollowEachOtherWithTheOvershootCarried)
{
    struct Case
    {
        double rate, bpm, chunkBeats;
        int framesPerChunk, ticksPerChunk;
    };
    // A slot is rounded up to whole frames: 0.25 beats at 120 bpm is 6000 samples, or 6.25 frames,
    // stored as 7. One beat at 90 bpm is 32000 samples, 33.3 frames, stored as 34. At 44.1 kHz the
    // count is taken after resampling, so one beat is 24000 samples and exactly 25 frames.
    for (const auto c : { Case { 48000.0, 120.0, 0.25, 7, 240 }, Case { 48000.0, 90.0, 1.0, 34, 960 },
                          Case { 44100.0, 120.0, 1.0, 25, 960 } })
    {
        CaptureRig rig (c.rate, c.chunkBeats, c.bpm);
        rig.signal = sine (440.0, 0.5f, c.bpm);
        rig.play (4.0);
        const auto chunks = rig.audioChunks ();
        ASSERT_GE (chunks.size (), 3u) << c.bpm << " bpm, " << c.chunkBeats;
        for (std::size_t i = 0; i < chunks.size (); ++i)
        {
            // Seven frames cover 6720 samples, 720 more than the slot, yet the keys still advance
            // by exactly 240 ticks. The rounding must not build up from chunk to chunk.
            EXPECT_EQ (chunks[i].key.tickStart, static_cast<int> (i) * c.ticksPerChunk) << c.bpm << " bpm, chunk " << i;
            EXPECT_EQ (chunks[i].frames, c.framesPerChunk) << c.bpm << " bpm, chunk " << i;
        }
    }
}

TEST (ChunkEncoder, TempoAboveTheRangeIsPlacedAsAt300)
{
    // At 400 bpm the host plays 7200 samples a beat, but a chunk is filled with 9600. Chunks
    // therefore fall behind the host's beats, which is why the keys are checked only for lying on
    // the grid and rising, not for being consecutive.
    CaptureRig rig (48000.0, 1.0, 400.0);
    rig.signal = sine (440.0, 0.5f, 400.0);
    rig.play (8.0);
    const auto chunks = rig.audioChunks ();
    ASSERT_GE (chunks.size (), 4u);
    for (std::size_t i = 0; i < chunks.size (); ++i)
    {
        EXPECT_EQ (chunks[i].frames, 10) << i; // 9600 samples a beat, as at 300 bpm
        EXPECT_EQ (chunks[i].key.tickStart % 960, 0) << i;
        EXPECT_EQ (chunks[i].key.tickEnd - chunks[i].key.tickStart, 960) << i;
        if (i > 0)
        {
            EXPECT_GT (chunks[i].key.tickStart, chunks[i - 1].key.tickStart);
        }
    }
}

TEST (ChunkEncoder, LosslessChunksPlacedAtTheirTicksReproduceTheSource)
{
    // At 48 kHz nothing is resampled and FLAC is exact to 24 bits: every sample must sit where its ticks say.
    for (const double chunkBeats : { 1.0, 0.25 })
    {
        CaptureRig rig (48000.0, chunkBeats, 90.0);
        // Set before any audio is played, so that no chunk of the take is stored as Opus.
        rig.encoder.setLossless (true);
        rig.signal = sine (1000.0, 0.5f, 90.0);
        rig.locate (0.6);
        rig.play (6.0);
        // Stopping and then running the closing pass comes before the store is read, so the
        // comparison can run on to beat 6.6, through a slot the host left unfinished.
        rig.stop ();
        rig.encoder.processPass (true);

        const auto chunks = rig.audioChunks ();
        ASSERT_FALSE (chunks.empty ());
        for (const auto& chunk : chunks)
            EXPECT_TRUE (chunk.lossless);

        // At 90 bpm and 48 kHz a beat is 48000 x 60 / 90 = 32000 samples, a whole number, so
        // source and decoded samples can be compared index by index.
        const int spb48 = 32000;
        const auto placed = rig.decodePlaced (spb48 * 7);
        const int from = static_cast<int> (std::ceil (chunks.front ().key.tickStart / 960.0 * spb48));
        // The host stops at beat 6.6, sample 211200; ending ten samples earlier keeps the
        // comparison off the very edge of the take.
        const int to = static_cast<int> (6.6 * spb48) - 10;
        double worst = 0.0;
        for (int i = from; i < to; ++i)
            worst = std::max (
                worst, std::abs (placed.getSample (0, i) - static_cast<double> (rig.signal (i / double (spb48), 0))));
        EXPECT_LT (worst, 1e-6) << chunkBeats;
    }
}

/** The lag (in 48 kHz samples, with sub-sample refinement) that best aligns `placed` with the source. */
double bestLag (const juce::AudioBuffer<float>& placed, const CaptureRig::Signal& source, int from, int to, int minLag,
                int maxLag, double samplesPerBeat48 = 24000.0)
{
    // Each lag is scored by multiplying the shifted audio with the source and summing, so the best
    // match has the largest score. A positive lag means the decoded audio is late. There is no
    // bounds check: the caller must keep from + minLag and to + maxLag inside the buffer.
    std::vector<double> score;
    for (int lag = minLag; lag <= maxLag; ++lag)
    {
        double s = 0.0;
        for (int i = from; i < to; ++i)
            s += placed.getSample (0, i + lag) * source (i / samplesPerBeat48, 0);
        score.push_back (s);
    }
    const auto best = static_cast<int> (std::max_element (score.begin (), score.end ()) - score.begin ());
    // A peak at either end has only one neighbour, so no curve can be fitted and the whole lag is
    // returned.
    if (best == 0 || best + 1 == static_cast<int> (score.size ()))
        return minLag + best;
    const double a = score[static_cast<std::size_t> (best - 1)], b = score[static_cast<std::size_t> (best)],
                 c = score[static_cast<std::size_t> (best + 1)];
    // The vertex of the parabola through the three scores. With 8, 10 and 9 the shift is 0.5 x (8
    // - 9) / (8 - 20 + 9), about 0.17 towards the larger neighbour.
    return minLag + best + 0.5 * (a - c) / (a - 2.0 * b + c);
}

// The Opus encoder looks 312 samples ahead at 48 kHz: decoded audio comes out that much later.
constexpr int opusDelay = 312;

TEST (ChunkEncoder, ThirtySecondsAt44k1BecomeSixtyAlignedChunks)
{
    CaptureRig rig (44100.0, 1.0);
    rig.signal = sine ();
    rig.play (60.0);
    rig.stop ();
    rig.encoder.processPass (true);

    const auto chunks = rig.audioChunks ();
    ASSERT_EQ (chunks.size (), 60u); // the host's last block reaches 8 frames into beat 60: less than a frame
    for (int i = 0; i < 60; ++i)
    {
        EXPECT_EQ (chunks[static_cast<std::size_t> (i)].key.tickStart, i * 960);
        EXPECT_EQ (chunks[static_cast<std::size_t> (i)].key.tickEnd, (i + 1) * 960);
        EXPECT_EQ (chunks[static_cast<std::size_t> (i)].frames, 25);
    }
    // Each stored chunk must also have passed verification; checking for zero failures alone would
    // miss chunks that were never verified.
    EXPECT_EQ (rig.status.verifyOk.load (), rig.status.chunksStored.load ());
    EXPECT_EQ (rig.status.verifyFailed.load (), 0u);

    const auto placed = rig.decodePlaced (61 * 24000 + 2000);
    // The search spans 81 lags, less than the 109 samples of one 440 Hz period at 48 kHz, so it
    // cannot hold two equal peaks. Leaving out the first and last beats keeps the shifted window
    // within captured audio.
    const double lag = bestLag (placed, rig.signal, 24000, 59 * 24000, opusDelay - 40, opusDelay + 40);
    EXPECT_NEAR (lag, opusDelay, 1.0);
}

TEST (ChunkEncoder, HostLoopPlayedThreeTimesStaysAligned)
{
    LogWatch log;
    CaptureRig rig (44100.0, 1.0);
    rig.signal = sine ();
    // Sixteen beats are 352800 host frames, which is 689 blocks and 32 frames, so the first wrap
    // falls inside a block and splits it.
    rig.setLoop (0.0, 16.0); // 4 bars of 4/4
    rig.play (48.0);
    // The loop is removed before stopping, so the stopped block reports a plain transport.
    rig.loop.reset ();
    rig.stop ();
    rig.encoder.processPass (true);

    const auto chunks = rig.audioChunks ();
    // All three passes share the same keys, so the store ends up with one current chunk per beat
    // and not 48.
    ASSERT_EQ (chunks.size (), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ (chunks[static_cast<std::size_t> (i)].key.tickStart, i * 960);
    // Later passes repeat the audio of the first bit for bit, apart from chunk 0 of the second pass (which now
    // has the loop end before it as context): 15 + 16 duplicates.
    EXPECT_EQ (rig.status.dedupSkipped.load (), 31u);
    // Two wraps between the passes, and the host's last block crosses the loop end once more.
    EXPECT_EQ (log.countOccurrences ("FENCE-RESUME: wrap to beat "), 3) << log.text ();
    EXPECT_EQ (log.countOccurrences ("future support 194/194"), 3);
    EXPECT_EQ (rig.status.verifyFailed.load (), 0u);

    const auto placed = rig.decodePlaced (16 * 24000 + 2000);
    const double lag = bestLag (placed, rig.signal, 2000, 15 * 24000, opusDelay - 40, opusDelay + 40);
    EXPECT_NEAR (lag, opusDelay, 1.0);
}

TEST (ChunkEncoder, FractionalLoopAt44k1ResumesOnTheLoopStartGrid)
{
    // A loop start that is no whole 48 kHz sample: the resampler restarts at a fractional input centre.
    LogWatch log;
    CaptureRig rig (44100.0, 1.0, 113.0);
    rig.signal = sine (440.0, 0.5f, 113.0);
    // Beat 1 lies at 48000 x 60 / 113, about 25486.73 samples, so every wrap returns to a point
    // between two output samples.
    rig.setLoop (1.0, 5.0);
    rig.locate (1.0);
    rig.play (12.0);
    rig.loop.reset ();
    rig.stop ();
    rig.encoder.processPass (true);

    const auto chunks = rig.audioChunks ();
    ASSERT_EQ (chunks.size (), 4u);
    EXPECT_EQ (ticksOf (chunks).front (), std::make_pair (960, 1920));
    // Twelve beats are three passes of four. Two wraps lie between them, and rounding up to 549
    // blocks carries the host about 97 frames past the last loop end for the third.
    EXPECT_EQ (log.countOccurrences ("FENCE-RESUME: wrap to beat "), 3);
    EXPECT_EQ (rig.status.verifyFailed.load (), 0u);

    // The takes of the last pass, placed at their ticks, line up with what the host played.
    const double spb48 = 48000.0 * 60.0 / 113.0;
    // The tempo is not 120 bpm, so the real samples per beat must be handed to bestLag as well.
    // The window stays a tenth of a beat inside the loop, roughly 2549 samples, which leaves ample
    // room for a shift of up to 352.
    const auto placed = rig.decodePlaced (static_cast<int> (6 * spb48));
    const double lag = bestLag (placed, rig.signal, static_cast<int> (1.1 * spb48), static_cast<int> (4.9 * spb48),
                                opusDelay - 40, opusDelay + 40, spb48);
    EXPECT_NEAR (lag, opusDelay, 1.0);
}

} // namespace
} // namespace kestrove::rewrite::testing
