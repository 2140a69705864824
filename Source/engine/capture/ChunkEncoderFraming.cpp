// Grid anchoring and framing: cutting the 48 kHz accumulator into 960-sample frames, one chunk per slot of
// the beat grid, the first chunk of every take starting on a slot boundary.

#include "engine/capture/ChunkEncoder.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrove::rewrite::engine
{

namespace
{
constexpr double maxSamplePosition = 172800000000.0; // 1e6 beats at 20 bpm, in 48 kHz samples
// The loop-end test allows this much rounding, because accumulatorBeat is built up by repeated
// additions and can land just short of the loop end.
constexpr double loopEndTolerance = 1e-9;
constexpr std::int64_t onBoundarySamples = 2;
constexpr std::int64_t maxHeadPadSamples = 4800; // 100 ms
constexpr int slotSearchSteps = 4;
constexpr std::uint32_t gridLinesMax = 64;
constexpr int maxChunkBeatsInFrames = 8;

std::int64_t samplePosition (double beat, double samplesPerBeat) noexcept
{
    const double product = beat * samplesPerBeat;
    if (!std::isfinite (product))
        return 0;
    return std::llround (std::clamp (product, -maxSamplePosition, maxSamplePosition));
}
} // namespace

// Runs until less than a frame is left or the anchor or the loop wrap has to wait; what remains
// stays in the accumulator for the next call.
void ChunkEncoder::frame ()
{
    const Iteration& it = current;
    while (accumulatorSamples >= frameSamples)
    {
        // No chunk starts at or after the loop end before the wrap is resolved.
        if (it.hasWrap && inFlightFrames == 0 && accumulatorBeat >= it.wrap.loopEndPpq - loopEndTolerance)
            return;

        if (inFlightFrames == 0)
        {
            if (needsAnchor)
            {
                if (!anchorAtChunkStart () || accumulatorSamples < frameSamples)
                    return;
            }
            else
            {
                gridBeats = it.chunkBeats;
                slotSamples48 = it.slotSamples;
            }
            startChunk ();
        }

        copyFrameIntoChunk ();
        if (inFlightFrames >= framesPerChunk)
            finishFramedChunk ();
    }
}

// Returns true once the accumulator's first sample may start a chunk. leadIn carries the state
// between calls: above 0 it is the number of samples still to drop, 0 means the front can be taken
// as it is, and -1 means the distance must be worked out.
bool ChunkEncoder::anchorAtChunkStart ()
{
    const Iteration& it = current;
    if (leadIn > 0)
    {
        // The remaining count is only valid for the grid it was measured on; a new grid discards
        // it and measures again below.
        if (it.chunkBeats == gridBeats && it.slotSamples == slotSamples48)
            return trimLeadIn ();
        ++gridChanges;
        leadIn = -1;
    }

    gridBeats = it.chunkBeats;
    slotSamples48 = it.slotSamples;
    // trimLeadIn leaves 0 behind when it reached the boundary with less than a frame left, so the
    // next call can anchor at once.
    if (leadIn == 0)
    {
        markAnchored ();
        return true;
    }

    const std::int64_t pos = samplePosition (accumulatorBeat, it.spb48);
    const double slot = slotSamples48 > 1.0 ? slotSamples48 : 1.0;
    auto boundary = [slot] (std::int64_t k) { return std::llround (static_cast<double> (k) * slot); };

    // Boundaries are rounded one by one, so the floor can be one too low: with a slot of 1000.4
    // and pos 1000 it gives 0, yet boundary (1) is 1000, and the second loop moves k to 1.
    auto k = static_cast<std::int64_t> (std::floor (static_cast<double> (pos) / slot));
    for (int s = 0; s < slotSearchSteps && boundary (k) > pos; ++s)
        --k;
    for (int s = 0; s < slotSearchSteps && boundary (k + 1) <= pos; ++s)
        ++k;
    const std::int64_t distPrev = pos - boundary (k);
    const std::int64_t distNext = boundary (k + 1) - pos;

    if (it.anchorUsable)
    {
        if (distPrev <= onBoundarySamples || distNext <= onBoundarySamples)
        {
            markAnchored ();
            return true;
        }
        // With a slot of 24000 samples the limit is 4800: after a seek to 24100 the distPrev of
        // 100 is padded, while at 30000 the 6000 is too much and 18000 samples are dropped to
        // reach 48000.
        const std::int64_t half = std::min<std::int64_t> (std::llround (slot) / 2, maxHeadPadSamples);
        if (distPrev <= half && postSeek)
        {
            // Right after a backward seek: pad back to the boundary just passed instead of losing a slot.
            prependToAccumulator (nullptr, 0, static_cast<int> (distPrev));
            pendingHeadPad = static_cast<int> (distPrev);
            accumulatorBeat = accumulatorStartBeat ();
            markAnchored ();
            return true;
        }
        leadIn = distNext;
        return trimLeadIn ();
    }

    // Without a usable anchor the end of the accumulator is tested as well: if that lies on a
    // boundary, the front is accepted as it is.
    const std::int64_t end = pos + accumulatorSamples;
    const std::int64_t nearest = boundary (std::llround (static_cast<double> (end) / slot));
    leadIn = (std::abs (end - nearest) <= onBoundarySamples || distPrev == 0) ? 0 : distNext;
    if (isOffline () || leadIn <= 0)
    {
        markAnchored ();
        return true;
    }
    return trimLeadIn ();
}

bool ChunkEncoder::trimLeadIn ()
{
    const auto dropped = static_cast<int> (std::min<std::int64_t> (leadIn, accumulatorSamples));
    dropAccumulatorFront (dropped);
    leadIn -= dropped;
    accumulatorBeat = accumulatorStartBeat ();
    if (leadIn > 0 || accumulatorSamples < frameSamples)
        return false;
    markAnchored ();
    return true;
}

void ChunkEncoder::markAnchored ()
{
    needsAnchor = false;
    postSeek = false;
    leadIn = -1;
    // Past gridLinesMax only the log line is left out; the anchor state above is still updated.
    if (gridLines >= gridLinesMax)
        return;
    ++gridLines;
    logToDiagnostics ("GRID: anchored at beat " + juce::String (accumulatorBeat, 4) + " (grid " +
                      juce::String (gridBeats, 3) + " beats, slot " + juce::String (slotSamples48, 1) + " samples48)" +
                      " - capture starts ON a true slot boundary from here");
}

void ChunkEncoder::startChunk ()
{
    const Iteration& it = current;
    chunkStartBeat = accumulatorBeat;
    headPad = pendingHeadPad;
    pendingHeadPad = 0;

    chunkStart48 = std::max<std::int64_t> (0, samplePosition (accumulatorBeat, it.spb48));
    // Rounding to the nearest slot tolerates a start a sample or two early: 23999 with a slot of
    // 24000 gives slot 1, so the chunk ends at 48000 and not at 24000.
    const std::int64_t slotIndex =
        slotSamples48 > 1.0 ? std::llround (static_cast<double> (chunkStart48) / slotSamples48) : chunkStart48;
    const std::int64_t slotStart =
        std::max<std::int64_t> (0, std::llround (static_cast<double> (slotIndex) * slotSamples48));
    chunkEnd48 = std::max<std::int64_t> (0, std::llround (static_cast<double> (slotIndex + 1) * slotSamples48));

    const double framesOfEightBeats = std::trunc (it.spb48 * maxChunkBeatsInFrames / frameSamples);
    // At 24000 samples per beat, eight beats are 200 frames and the cap is 202. A slot of 24500
    // samples rounds up to 26 frames, 460 samples more than it needs; finishFramedChunk gives
    // those back.
    const std::int64_t cap = framesOfEightBeats < 1.0 ? 3 : static_cast<std::int64_t> (framesOfEightBeats) + 2;
    const std::int64_t length = chunkEnd48 - slotStart;
    framesPerChunk =
        length < 1 ? 1 : static_cast<int> (std::min<std::int64_t> ((length + frameSamples - 1) / frameSamples, cap));
}

void ChunkEncoder::copyFrameIntoChunk ()
{
    if (chunkBuffer.getNumSamples () < chunkFill + frameSamples)
        chunkBuffer.setSize (2, std::max (chunkFill + frameSamples, chunkBuffer.getNumSamples () * 2), true, false,
                             true);
    for (int ch = 0; ch < 2; ++ch)
        std::memcpy (chunkBuffer.getWritePointer (ch) + chunkFill, accumulatorData (ch), sizeof (float) * frameSamples);
    chunkFill += frameSamples;
    ++framedFrames;
    dropAccumulatorFront (frameSamples);
    ++inFlightFrames;
    accumulatorBeat += frameSamples / current.spb48;
}

void ChunkEncoder::finishFramedChunk ()
{
    // The samples of the last frame that lie past the slot's end start the next chunk.
    const auto overshoot = static_cast<int> (std::clamp<std::int64_t> (
        static_cast<std::int64_t> (inFlightFrames) * frameSamples + chunkStart48 - chunkEnd48, 0, frameSamples - 1));
    // Saved before finalizeChunk; the tail is read from chunkBuffer afterwards, so finalizeChunk
    // has to leave those samples in place.
    const int fill = chunkFill;
    finalizeChunk ();
    if (overshoot >= 1 && overshoot <= fill)
    {
        prependToAccumulator (&chunkBuffer, fill - overshoot, overshoot);
        // The beat moves back with the samples, so the next chunk starts at the slot's end: 460
        // samples at 24000 per beat are about 0.019 beats.
        accumulatorBeat -= overshoot / current.spb48;
    }
}

} // namespace kestrove::rewrite::engine
