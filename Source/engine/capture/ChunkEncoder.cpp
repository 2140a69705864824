/*
 * Turns captured host-rate audio into 48 kHz samples on a worker thread and tracks the beat at
 * which they start. Audio goes from the ring into pending, through the resampler into converted,
 * and on to the accumulator, from which frame works. A pass repeats its iteration only after a
 * resolved loop wrap, because one iteration reads no further than the next wrap. The index
 * consumed always names the ring frame at the front of pending; together with an anchor it yields
 * beat positions, so code that removes pending audio must advance it. Seeks, gaps and wraps either
 * split, end or discard the running take.
 */
#include "engine/capture/ChunkEncoder.h"

#include "engine/chunks/ChunkStore.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/WorkerStop.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrove::rewrite::engine
{

namespace
{
constexpr double encoderMinBpm = 20.0;
constexpr double encoderMaxBpm = 300.0;
constexpr double encoderDefaultBpm = 120.0;
constexpr int encoderChannels = 2;

constexpr std::uint32_t gateLinesFirst = 32;
constexpr std::uint32_t gateLinesEvery = 64;
constexpr std::uint32_t seekLinesMax = 64;
constexpr std::uint32_t resumeLinesMax = 24;
constexpr std::uint32_t fenceLinesFirst = 16;
constexpr std::uint32_t fenceLinesEvery = 100;

// A stopped transport with audio still buffered ends its take after about 2 s of passes.
constexpr std::uint32_t idlePassesBeforeFlush = 98;
// One above the flush threshold because decideFlush tests the counter before runIteration raises
// it: the 100th idle iteration finds 99 there and flushes, and that flush ends the take.
constexpr std::uint32_t idlePassesBeforeEnd = 99;
// A stopped position must move back by more than this to end the take, so rounding noise in the
// host's ppq does not.
constexpr double stoppedMoveBackBeats = 1e-6;
constexpr double centreQuantum = 65536.0;
constexpr int fallbackSupport = 2;
constexpr std::int64_t maxFlushSamples = Resampler::maxOutputSamplesPerCall / encoderChannels;

// Keeps the tempo usable as a divisor. Zero is finite and becomes 20; NaN and infinities become
// 120.
double clampedBpm (double bpm) noexcept
{
    return std::isfinite (bpm) ? std::clamp (bpm, encoderMinBpm, encoderMaxBpm) : encoderDefaultBpm;
}

juce::String fixed (double value, int decimals)
{
    return juce::String (value, decimals);
}

juce::String number (std::int64_t value)
{
    return juce::String (static_cast<juce::int64> (value));
}
} // namespace

ChunkEncoder::ChunkEncoder (CaptureRing& captureRing, ChunkStore& ownStore, CaptureStatus& captureStatus,
                            std::unique_ptr<ChunkPayload> losslessCodec)
    : juce::Thread ("Kestrove Encoder"), ring (captureRing), store (ownStore), status (captureStatus),
      flac (std::move (losslessCodec))
{
}

// The thread must have stopped before the members go, since run works on them until its last pass.
ChunkEncoder::~ChunkEncoder ()
{
    stopWorkerThread (*this, "ChunkEncoder");
}

void ChunkEncoder::setChunkBeats (double beats) noexcept
{
    // A length that is not finite becomes the minimum. beginIteration copies the value once, so a
    // change from another thread does not shift the thresholds in the middle of an iteration.
    chunkBeats.store (std::isfinite (beats) ? std::clamp (beats, minChunkBeats, maxChunkBeats) : minChunkBeats,
                      std::memory_order_relaxed);
}

bool ChunkEncoder::codecReady () const noexcept
{
    return opus.hasCodec ();
}

ChunkEncoder::Outcomes ChunkEncoder::outcomes () const noexcept
{
    return { partialFlushes, silentPartialTotal, gridChanges, seeksHandled, stallReports };
}

// Starts from a clean state at the ring's current position. It rewrites the state that a pass uses
// without a lock, so it must not overlap one. A missing codec is reported but is not final,
// because runIteration tries again later.
bool ChunkEncoder::prepare (double hostSampleRate, double chunkLengthBeats)
{
    hostRate = (std::isfinite (hostSampleRate) && hostSampleRate > 0.0) ? hostSampleRate : sampleRate48;
    // Host frames per 48 kHz sample: 2 at 96 kHz, 0.91875 at 44.1 kHz.
    ratio = hostRate / sampleRate48;

    clearBuffers ();
    lastTakes.clear ();
    frameHashes.clear ();
    inSilence = true;
    quietCount = 0;
    needsAnchor = true;
    postSeek = false;
    leadIn = -1;
    haveLast = false;
    gridBeats = 0.0;
    slotSamples48 = 0.0;
    idlePasses = 0;
    codecRetryCountdown = 0;
    // The current counts become the baseline, so losses from before this call are not taken for a
    // new discontinuity.
    lastOverruns = ring.overrunFrames ();
    lastRelocations = ring.forwardRelocations ();
    fenceEventsSeen = ring.fenceEvents ();
    // Index of the oldest unread frame: 10000 written with 600 waiting gives 9400.
    consumed = ring.writeTotal () - ring.readyFrames ();
    resetStallWindow ();
    nextReportSeconds = 5.0;

    const bool ready = opus.codecPair ().open ();
    status.encoderCodecReady.store (ready);
    if (!ready)
    {
        status.codecPrepareFailures.fetch_add (1);
        logToDiagnostics (
            "ENCODER: prepare FAILED (no Opus codec) - capture will produce no chunks until a retry succeeds");
    }
    setChunkBeats (chunkLengthBeats);
    return ready;
}

void ChunkEncoder::clearBuffers ()
{
    pendingFrames = 0;
    accumulatorOffset = 0;
    accumulatorSamples = 0;
    emptyChunk ();
    framesPerChunk = 0;
    pendingHeadPad = 0;
    resampler.reset (0.0);
}

void ChunkEncoder::run ()
{
    while (!threadShouldExit ())
    {
        try
        {
            processPass (false);
        }
        catch (const std::exception& e)
        {
            logToDiagnostics ("ENCODER: pass threw " + juce::String (e.what ()) +
                              " (suppressed to avoid std::terminate)");
        }
        catch (...)
        {
            logToDiagnostics ("ENCODER: pass threw an unknown exception (suppressed to avoid std::terminate)");
        }
        // A notify from another thread ends the wait early, so a full ring need not sit out the
        // interval. A pass that threw comes through here too and is followed by the next one.
        wait (passIntervalMs);
    }
}

//==============================================================================================================

void ChunkEncoder::processPass (bool final)
{
    logGateChange ();

    // Both values are taken before the iterations drain the ring, so reportStall sees the
    // situation the pass started with.
    const bool wasPlaying = readHostSnapshot (status).isPlaying;
    const int readyAtStart = ring.readyFrames ();

    bool previousResolvedWrap = false;
    // Several wraps can wait when the loop is short; the limit bounds the work of one pass.
    for (int i = 0; i < maxIterationsPerPass; ++i)
    {
        if (runIteration (final, previousResolvedWrap) != IterationEnd::wrapResolved)
            break;
        previousResolvedWrap = true;
    }

    reportFence ();
    reportStall (wasPlaying, readyAtStart);
}

// Writes on changes of the gate only. A closed gate is logged only while the transport plays, and
// the open line needs such a closed phase before it.
void ChunkEncoder::logGateChange ()
{
    const std::uint32_t gate = status.captureGate.load (std::memory_order_relaxed);
    if (gate == gateLast)
        return;
    gateLast = gate;

    const auto bit = [gate] (std::uint32_t mask) { return (gate & mask) != 0 ? "1" : "0"; };
    const bool open = (gate & CaptureGate::captureOpen) != 0;
    if (!open && (gate & CaptureGate::playing) != 0)
    {
        if (gateClosedLines < gateLinesFirst || gateClosedLines % gateLinesEvery == 0)
            logToDiagnostics (
                juce::String ("CAPTURE-GATE: transport playing but capture is CLOSED -") +
                " admission=" + bit (CaptureGate::admitted) + " session=" + bit (CaptureGate::sessionOpen) +
                " importPrompt=" + ((gate & CaptureGate::noImportPrompt) != 0 ? "0" : "1") +
                " role=" + bit (CaptureGate::rolePermits) + " (blocks never reach the capture ring while this stands)");
        ++gateClosedLines;
        gateClosedLogged = true;
    }
    else if (open && gateClosedLogged)
    {
        gateClosedLogged = false;
        logToDiagnostics ("CAPTURE-GATE: capture OPEN again - blocks reach the capture ring");
    }
}

// Runs one iteration up to the next wrap at most. The order matters: audio is drained and flushed
// before its start beat is computed, the jump test needs the previous position, and a wrap is
// resolved last, when what came before it has been dealt with.
ChunkEncoder::IterationEnd ChunkEncoder::runIteration (bool final, bool previousResolvedWrap)
{
    Iteration& it = current;
    it = Iteration {};
    if (!beginIteration (it, previousResolvedWrap, final))
        return IterationEnd::endPass;

    // Without a codec nothing is drained and the audio waits in the ring. A wrap can still be
    // resolved here if the retry succeeded and reading has already reached it.
    if (!codecReady ())
    {
        retryCodec ();
        if (!wrapResolvable (it))
            return IterationEnd::endPass;
        resolveWrap (it);
        return IterationEnd::wrapResolved;
    }

    if (it.take >= 1)
        drainAndConvert (it);

    decideFlush (it, final);

    // Tested after draining, so audio that was just read is discarded as well when a counter has
    // moved.
    if (checkDiscontinuity ())
    {
        if (!wrapResolvable (it))
            return IterationEnd::endPass;
        resolveWrap (it);
        return IterationEnd::wrapResolved;
    }

    accumulatorBeat = accumulatorStartBeat ();
    // Compares with the position of the last iteration, so lastPpq and lastWriteTotal may be
    // replaced only afterwards.
    checkTransportJump (it);
    lastPpq = it.ppqRef;
    lastWriteTotal = it.writeTotal;
    haveLast = true;

    frame ();

    bool takeEnds = it.flushed;
    if (!it.flushed)
    {
        if (it.taken > 0 || it.live)
            idlePasses = 0;
        else if (anythingBuffered () && ++idlePasses > idlePassesBeforeEnd)
            takeEnds = true;
    }

    // Decided before endTake, which must keep the resampler's history if resolveWrap is to restart
    // from it.
    const bool resolving = wrapResolvable (it);
    if (takeEnds)
        endTake (resolving);

    if (!resolving)
        return IterationEnd::endPass;
    resolveWrap (it);
    return IterationEnd::wrapResolved;
}

// Collects what the iteration works from and returns false when the pass should end. With a wrap
// waiting, position, tempo and anchor all describe the audio before the wrap, even if the host has
// moved on.
bool ChunkEncoder::beginIteration (Iteration& it, bool previousResolvedWrap, bool final)
{
    it.snapshot = readHostSnapshot (status);
    const CaptureAnchor ringAnchor = ring.readRingAnchor ();
    it.anchor = ringAnchor.frame >= 0 ? ringAnchor : status.blockAnchor.read ();
    it.ready = ring.readyFrames ();
    it.writeTotal = ring.writeTotal ();
    if (it.ready == 0 && previousResolvedWrap)
        return false;

    it.ppqRef = (ringAnchor.frame >= 0 && previousResolvedWrap) ? it.anchor.ppq : it.snapshot.ppqPosition;

    it.hasWrap = ring.frontWrapRecord (it.wrap);
    bool wrapReady = false;
    std::int64_t untilWrap = 0;
    if (it.hasWrap)
    {
        // Frames still to be read before the wrap. With the wrap at 10240, 10000 read and 512
        // ready, take is 240 and up to 272 frames remain as context behind it.
        untilWrap = it.wrap.wrapFrame - ring.readTotal ();
        it.take = untilWrap < 0 ? 0 : static_cast<int> (std::min<std::int64_t> (it.ready, untilWrap));
        wrapReady = untilWrap <= it.ready;
    }
    else
    {
        it.take = it.ready;
    }

    if (!Resampler::isValidRatio (ratio))
        it.support = fallbackSupport;
    else
        it.support = Resampler::halfWidth (ratio) + 2;

    // The wrap is resolved once enough audio behind it is there for the resampler. A final pass or
    // a stopped transport does not wait for more; while playing, the audio before the wrap may
    // still be drained first.
    if (it.hasWrap && wrapReady)
    {
        it.available =
            static_cast<int> (std::min<std::int64_t> (it.support, it.ready - std::max<std::int64_t> (untilWrap, 0)));
        it.resolveNow = it.available >= it.support || final;
        if (!it.resolveNow)
        {
            if (!it.snapshot.isPlaying)
                it.resolveNow = true;
            else if (it.take == 0)
                return false; // wait for the post-wrap audio the conversion needs as context
        }
    }

    if (it.hasWrap)
        it.ppqRef = it.wrap.ppqBeforeWrap;
    it.bpm = clampedBpm (it.hasWrap ? it.wrap.bpm : it.snapshot.bpm);
    // At 120 bpm a beat lasts 0.5 s, which is 24000 samples at 48 kHz and 22050 at a host rate of
    // 44.1 kHz.
    const double secondsPerBeat = 60.0 / it.bpm;
    it.spb48 = secondsPerBeat * sampleRate48;
    it.hostSpb = secondsPerBeat * hostRate;
    it.chunkBeats = getChunkBeats ();
    it.slotSamples = it.spb48 * it.chunkBeats;

    if (it.hasWrap)
        it.anchor = CaptureAnchor { it.wrap.wrapFrame, it.wrap.ppqBeforeWrap };
    it.anchorUsable = it.anchor.frame >= 0 && it.hostSpb > 0.0;
    // A waiting wrap counts as live even after the host has stopped, so its audio takes the path
    // for a running transport.
    it.live = it.hasWrap || it.snapshot.isPlaying;
    return true;
}

void ChunkEncoder::retryCodec ()
{
    // Opens the codec once in codecRetryPasses calls. On success the take is discarded, so that
    // the audio that follows is anchored afresh.
    if (++codecRetryCountdown < static_cast<std::uint32_t> (codecRetryPasses))
        return;
    codecRetryCountdown = 0;
    if (opus.codecPair ().open ())
    {
        status.encoderCodecReady.store (true);
        logToDiagnostics ("ENCODER: codec prepare retry SUCCEEDED - capture resumed");
        discardTake ();
    }
    else
    {
        status.encoderCodecReady.store (false);
    }
}

//==============================================================================================================
// Buffers

void ChunkEncoder::ensurePendingRoom (int frames)
{
    // At least doubles the size, so repeated small growth does not reallocate each time. The
    // existing samples are kept.
    if (pending.getNumSamples () < frames)
        pending.setSize (encoderChannels, std::max (frames, pending.getNumSamples () * 2), true, false, true);
}

void ChunkEncoder::dropPendingFront (int frames)
{
    // Leaves consumed alone; the caller adds the dropped frames, or later beat positions would be
    // off by that many.
    frames = std::clamp (frames, 0, pendingFrames);
    if (frames == 0)
        return;
    const int rest = pendingFrames - frames;
    for (int ch = 0; ch < encoderChannels; ++ch)
    {
        float* data = pending.getWritePointer (ch);
        std::memmove (data, data + frames, sizeof (float) * static_cast<std::size_t> (rest));
    }
    pendingFrames = rest;
}

// Feeds the first frames of pending to the resampler, then drops just what it used and adds the
// same number to consumed. Frames it did not use stay at the front for the next call.
int ChunkEncoder::convert (int frames, bool flush, int lookAhead)
{
    int used = 0;
    resampler.process (pending, frames, converted, used, flush, ratio, lookAhead);
    consumed += used;
    appendConverted ();
    dropPendingFront (used);
    return used;
}

const float* ChunkEncoder::accumulatorData (int channel) const noexcept
{
    return accumulator.getReadPointer (channel) + accumulatorOffset;
}

void ChunkEncoder::appendConverted ()
{
    const int n = converted.getNumSamples ();
    if (n <= 0 || converted.getNumChannels () < 1)
        return;

    // Moves the samples to the front before growing, so the buffer grows only when the space given
    // up by dropAccumulatorFront is not enough.
    if (accumulatorOffset + accumulatorSamples + n > accumulator.getNumSamples ())
    {
        if (accumulatorOffset > 0)
        {
            for (int ch = 0; ch < encoderChannels; ++ch)
            {
                float* data = accumulator.getWritePointer (ch);
                std::memmove (data, data + accumulatorOffset,
                              sizeof (float) * static_cast<std::size_t> (accumulatorSamples));
            }
            accumulatorOffset = 0;
        }
        if (accumulatorSamples + n > accumulator.getNumSamples ())
            accumulator.setSize (encoderChannels, std::max (accumulatorSamples + n, accumulator.getNumSamples () * 2),
                                 true, false, true);
    }
    for (int ch = 0; ch < encoderChannels; ++ch)
        std::memcpy (accumulator.getWritePointer (ch) + accumulatorOffset + accumulatorSamples,
                     converted.getReadPointer (std::min (ch, converted.getNumChannels () - 1)),
                     sizeof (float) * static_cast<std::size_t> (n));
    accumulatorSamples += n;
}

// Only moves the offset, so dropping costs no copy. An emptied accumulator starts again at 0 and
// has its whole room back.
void ChunkEncoder::dropAccumulatorFront (int samples) noexcept
{
    samples = std::clamp (samples, 0, accumulatorSamples);
    accumulatorOffset += samples;
    accumulatorSamples -= samples;
    if (accumulatorSamples == 0)
        accumulatorOffset = 0;
}

// Puts samples in front of the accumulator, or silence when source is null. If the free room in
// front is too small, the content is shifted first: with offset 100 and 480 samples it moves to
// 480, and the new start is 0.
void ChunkEncoder::prependToAccumulator (const juce::AudioBuffer<float>* source, int sourceStart, int samples)
{
    if (samples <= 0)
        return;
    if (accumulatorOffset < samples)
    {
        const int needed = accumulatorSamples + samples;
        if (accumulator.getNumSamples () < needed)
            accumulator.setSize (encoderChannels, std::max (needed, accumulator.getNumSamples () * 2), true, false,
                                 true);
        for (int ch = 0; ch < encoderChannels; ++ch)
        {
            float* data = accumulator.getWritePointer (ch);
            std::memmove (data + samples, data + accumulatorOffset,
                          sizeof (float) * static_cast<std::size_t> (accumulatorSamples));
        }
        accumulatorOffset = samples;
    }
    accumulatorOffset -= samples;
    accumulatorSamples += samples;
    for (int ch = 0; ch < encoderChannels; ++ch)
    {
        float* to = accumulator.getWritePointer (ch) + accumulatorOffset;
        if (source == nullptr)
            std::fill (to, to + samples, 0.0f);
        else
            std::memcpy (to, source->getReadPointer (ch) + sourceStart,
                         sizeof (float) * static_cast<std::size_t> (samples));
    }
}

bool ChunkEncoder::anythingBuffered () const noexcept
{
    return inFlightFrames > 0 || accumulatorSamples > 0 || pendingFrames > 0;
}

// Distance in host frames from the first frame the resampler has not consumed to its next output
// sample. At ratio 2 and start position 0, 100 produced and 190 consumed give 10.
double ChunkEncoder::resamplerHead () const noexcept
{
    return static_cast<double> (resampler.produced ()) * resampler.streamRatio () + resampler.startPosition () -
           static_cast<double> (resampler.consumed ());
}

// Beat of the first accumulator sample, counted back from the next output sample. At 48 kHz and
// 120 bpm, with frame 10000 at beat 4, consumed 34000, head 0 and 12000 samples held, it is 4 + 1
// - 0.5 = 4.5. Without an anchor ppqRef is taken as the end of pending. Needs current as filled by
// beginIteration.
double ChunkEncoder::accumulatorStartBeat () const noexcept
{
    const Iteration& it = current;
    const double head = resamplerHead ();
    const double inAccumulator = accumulatorSamples / it.spb48;
    if (it.anchorUsable)
        return (static_cast<double> (consumed - it.anchor.frame) + head) / it.hostSpb + it.anchor.ppq - inAccumulator;
    return it.ppqRef - (pendingFrames - head) / it.hostSpb - inAccumulator;
}

//==============================================================================================================
// Draining, flushing and the transport

void ChunkEncoder::drainAndConvert (Iteration& it)
{
    ensurePendingRoom (pendingFrames + it.take);
    const int got = ring.read (pending.getArrayOfWritePointers (), encoderChannels, pendingFrames,
                               pending.getNumSamples () - pendingFrames, it.take, true);
    drainedFrames += got;
    it.taken = got;
    pendingFrames += got;

    // Looks for a backward jump that has no wrap record, such as the user moving the playhead.
    if (!it.hasWrap && it.live && haveLast && it.anchorUsable)
    {
        const double cb = it.chunkBeats;
        const double capturedAdvance = static_cast<double> (it.writeTotal - lastWriteTotal) / it.hostSpb;
        // Between an eighth of a chunk and a whole one: with 4-beat chunks and 0.1 beats captured
        // it is 0.5.
        const double tolerance = std::min (std::max (2.0 * capturedAdvance, cb / 8.0), cb);
        const double jump = it.ppqRef - lastPpq;
        const bool backward =
            jump < -tolerance && std::abs (jump - capturedAdvance) > cb && it.anchor.ppq < lastPpq - tolerance;
        // The anchor marks the first frame of the newest stored piece. If that frame lies in
        // pending, the stream is cut there, so the filter does not blend audio from both sides of
        // the jump.
        if (backward && it.anchor.frame >= consumed && it.anchor.frame <= consumed + pendingFrames)
        {
            // The audio before the jump ends its resampler stream at the jump.
            convert (static_cast<int> (it.anchor.frame - consumed), true, 0);
            resampler.reset (0.0);
        }
    }

    convert (pendingFrames, false, 0);
}

bool ChunkEncoder::flushPending ()
{
    // False also tells runIteration that no take has to end.
    if (!anythingBuffered ())
        return false;
    convert (pendingFrames, true, 0);
    consumed += pendingFrames;
    pendingFrames = 0;
    return true;
}

bool ChunkEncoder::wrapFlush (Iteration& it)
{
    if (!anythingBuffered ())
        return false;

    const int look = std::max (0, std::min (Resampler::halfWidth (ratio) + 2, it.available));
    // More than one resampler call can deliver, or an unusable ratio: the pending audio is skipped
    // but still counted, which keeps consumed in step with the ring.
    if (!Resampler::isValidRatio (ratio) || static_cast<std::int64_t> (pendingFrames) + look > maxFlushSamples)
    {
        consumed += pendingFrames;
        pendingFrames = 0;
        return true;
    }

    // The pre-wrap audio is converted completely, with the audio after the wrap as right-hand context.
    ensurePendingRoom (pendingFrames + look);
    // Read without commit, so the frames after the wrap stay in the ring and are drained again as
    // audio of their own.
    const int got = ring.read (pending.getArrayOfWritePointers (), encoderChannels, pendingFrames,
                               pending.getNumSamples () - pendingFrames, look, false);
    int used = 0;
    resampler.process (pending, pendingFrames + got, converted, used, true, ratio, got);
    consumed += used;
    appendConverted ();
    // With the addition above this makes exactly pendingFrames, so the borrowed context is not
    // counted.
    consumed += pendingFrames - used;
    pendingFrames = 0;
    return true;
}

void ChunkEncoder::decideFlush (Iteration& it, bool final)
{
    // While stopped, the take is flushed if the position moved back, on the final pass, or after
    // the idle limit.
    if (!it.live)
    {
        if (haveLast && it.ppqRef < lastPpq - stoppedMoveBackBeats)
            it.flushed = flushPending ();
        else if (final)
            it.flushed = flushPending ();
        else if (it.taken == 0 && idlePasses > idlePassesBeforeFlush)
            it.flushed = flushPending ();
        return;
    }

    const double cb = it.chunkBeats;
    // The host is already more than a chunk back, but the audio read so far still comes from
    // before the jump, so what is buffered can be flushed as a whole.
    const bool jumpAhead =
        haveLast && it.ppqRef < lastPpq - cb && (it.taken == 0 || (it.anchorUsable && it.anchor.ppq >= lastPpq - cb));
    const bool wrapNow = it.resolveNow && it.hasWrap;
    if (jumpAhead)
        it.flushed = wrapNow ? wrapFlush (it) : flushPending ();
    else if (wrapNow)
        it.flushed = wrapFlush (it);
    else if (final && !it.hasWrap)
        it.flushed = flushPending ();
}

// Any change in either counter means that frames are missing somewhere in the stream. Since the
// place is unknown to the encoder, the buffered take goes; the new counts are stored so that one
// gap is handled once.
bool ChunkEncoder::checkDiscontinuity ()
{
    const std::int64_t overruns = ring.overrunFrames ();
    const std::int64_t relocations = ring.forwardRelocations ();
    if (overruns == lastOverruns && relocations == lastRelocations)
        return false;

    logToDiagnostics ("ENCODER: capture discontinuity - uncommitted buffered state discarded (overruns " +
                      number (lastOverruns) + " -> " + number (overruns) + ", forward relocations " +
                      number (lastRelocations) + " -> " + number (relocations) + ")");
    const bool relocated = relocations != lastRelocations;
    lastOverruns = overruns;
    lastRelocations = relocations;
    discardTake ();
    if (relocated)
        status.encoderCodecReady.store (opus.codecPair ().open ());
    return true;
}

// Drops the take without handing anything to flushPartialChunk, unlike endTake. Clearing haveLast
// switches off the jump tests until an iteration has recorded a new position.
void ChunkEncoder::discardTake ()
{
    consumed += pendingFrames;
    pendingFrames = 0;
    accumulatorOffset = 0;
    accumulatorSamples = 0;
    emptyChunk ();
    quietCount = 0;
    resampler.reset (0.0);
    haveLast = false;
    needsAnchor = true;
    postSeek = false;
    leadIn = -1;
}

void ChunkEncoder::checkTransportJump (Iteration& it)
{
    if (it.flushed || it.hasWrap || !haveLast)
        return;

    const double cb = it.chunkBeats;
    const double capturedAdvance =
        it.hostSpb > 0.0 ? static_cast<double> (it.writeTotal - lastWriteTotal) / it.hostSpb : 0.0;
    const double jump = it.ppqRef - lastPpq;
    // Playback moves on by about the captured audio: 512 frames at 24000 per beat are 0.021 beats.
    // A difference of up to one chunk is accepted; a jump of 16 beats with 4-beat chunks is a
    // seek.
    if (std::abs (jump - capturedAdvance) <= cb)
        return;

    needsAnchor = true;
    const double tolerance = std::min (std::max (2.0 * capturedAdvance, cb / 8.0), cb);
    // Counted in whole frames, so a remainder shorter than one frame needs no splitting.
    const int buffered = accumulatorSamples / frameSamples + inFlightFrames;
    if (buffered <= 0)
        return;

    if (jump >= -tolerance)
    {
        // A chunk in flight is completed with the audio that follows; the next chunk start anchors afresh.
        ++seeksHandled;
        if (seekLines < seekLinesMax)
        {
            ++seekLines;
            logToDiagnostics ("ENCODER: MISANCHOR-RISK - seek re-anchored " + juce::String (buffered) +
                              " buffered frame(s) across a transport jump: ppq " + fixed (lastPpq, 3) + " -> " +
                              fixed (it.ppqRef, 3) + " (captured-advance " + fixed (capturedAdvance, 3) +
                              " beats, bpm " + fixed (it.bpm, 2) + ")");
        }
        return;
    }

    splitAtBackwardJump (it, capturedAdvance, buffered, resamplerHead ());
}

// Separates the audio before a backward jump from the audio after it. The older part goes to
// flushPartialChunk, and the newer part stays in the accumulator as the start of what follows.
void ChunkEncoder::splitAtBackwardJump (Iteration& it, double capturedAdvance, double buffered, double head)
{
    ++seeksHandled;
    int kept = 0;
    if (it.anchorUsable)
    {
        if (it.anchor.frame > consumed)
        {
            // The jump is still in pending: what lies before it was never converted and goes.
            const auto drop = static_cast<int> (std::min<std::int64_t> (it.anchor.frame - consumed, pendingFrames));
            dropPendingFront (drop);
            consumed += drop;
            resampler.reset (0.0);
        }
        else
        {
            // Number of 48 kHz samples made from audio after the jump: at ratio 2, 960 host frames
            // past the anchor with head 0 keep 480. The clamp covers a result beyond what the
            // accumulator holds.
            const auto afterJump = std::llround ((head + static_cast<double> (consumed - it.anchor.frame)) / ratio);
            kept = static_cast<int> (std::clamp<std::int64_t> (afterJump, 0, accumulatorSamples));
        }
    }

    // The count must be handed over before the samples are dropped, and the start beat below is
    // computed last because both the accumulator and consumed may have changed.
    flushPartialChunk (accumulatorSamples - kept);
    dropAccumulatorFront (accumulatorSamples - kept);
    emptyChunk ();
    quietCount = 0;
    leadIn = -1;
    postSeek = true;
    accumulatorBeat = accumulatorStartBeat ();

    if (seekLines < seekLinesMax)
    {
        ++seekLines;
        logToDiagnostics ("ENCODER: wrap seam - resolved " + juce::String (static_cast<int> (buffered)) +
                          " buffered frame(s) after flushing the pre-wrap partial, kept " + juce::String (kept) +
                          " post-seek sample(s): ppq " + fixed (lastPpq, 3) + " -> " + fixed (it.ppqRef, 3) +
                          " (captured-advance " + fixed (capturedAdvance, 3) + " beats, bpm " + fixed (it.bpm, 2) +
                          ")");
    }
}

void ChunkEncoder::endTake (bool resolvingWrap)
{
    idlePasses = 0;
    flushPartialChunk (accumulatorSamples);
    consumed += pendingFrames;
    pendingFrames = 0;
    // Before a wrap the history is left in place, since resolveWrap restarts the stream from it.
    if (!resolvingWrap)
        resampler.reset (0.0);
    accumulatorOffset = 0;
    accumulatorSamples = 0;
    emptyChunk ();
    quietCount = 0;
    needsAnchor = true;
    postSeek = false;
    leadIn = -1;
}

bool ChunkEncoder::wrapResolvable (const Iteration& it) const
{
    // Reading must have reached the wrap frame; otherwise audio from before the wrap would be
    // converted after the restart.
    return it.hasWrap && it.resolveNow && it.wrap.wrapFrame <= ring.readTotal () && status.encoderCodecReady.load ();
}

void ChunkEncoder::resolveWrap (Iteration& it)
{
    // it.wrap is the copy made in beginIteration, so it stays valid although the producer may now
    // reuse the slot.
    ring.popWrapRecord ();
    const LoopWrapRecord& r = it.wrap;

    // The host-rate offset from the first post-wrap frame to the 48 kHz sample of the loop start, so the
    // first converted sample after the wrap lands on the same 48 kHz grid as the loop's first pass.
    const double samplesPerBeat48 = 60.0 * sampleRate48 / r.bpm;
    // At 48 kHz, with the loop start on sample 96000 and the first frame half a sample behind it,
    // the centre is -0.5. A negative centre reaches back before the wrap, which is why history is
    // kept below. The division relies on pushBlock recording wraps at 20 to 300 bpm only.
    const double centre = (std::round (r.loopStartPpq * samplesPerBeat48) - r.ppqAfterWrap * samplesPerBeat48) * ratio;
    // Rounds to 1/65536 of a frame, so tiny rounding errors in the beat arithmetic do not shift
    // the restart.
    const double quantised = std::round (centre * centreQuantum) / centreQuantum;

    if (resumeLines < resumeLinesMax)
    {
        ++resumeLines;
        logToDiagnostics ("FENCE-RESUME: wrap to beat " + fixed (r.ppqAfterWrap, 12) + " (loop start " +
                          fixed (r.loopStartPpq, 6) + "), SRC restarts at input centre " + fixed (quantised, 12) +
                          " (raw " + fixed (centre, 12) + ")" + ", future support " + juce::String (it.available) +
                          "/" + juce::String (it.support) + ", converted index " + number (consumed));
    }

    // With no audio behind the wrap yet the stream starts empty. A centre that is not finite or
    // lies outside the resampler's range is replaced by 0.
    if (it.available < 1)
        resampler.reset (0.0);
    else
        resampler.restartKeepingHistory (
            std::isfinite (quantised) && std::abs (quantised) <= Resampler::maxStartPosition ? quantised : 0.0);
    // Otherwise the step back to the loop start would look like a transport jump in the next
    // iteration.
    haveLast = false;
}

void ChunkEncoder::reportFence ()
{
    const std::uint32_t events = ring.fenceEvents ();
    if (events == fenceEventsSeen)
        return;
    fenceEventsSeen = events;
    // After the first 16 lines one is written only when the total seen here is a multiple of 100.
    // Events that arrived since the last pass share one line.
    if (fenceLines >= fenceLinesFirst && events % fenceLinesEvery != 0)
        return;
    ++fenceLines;
    logToDiagnostics ("CAPTURE-FENCE: host clock after a loop wrap disagrees with the sample-counted position by " +
                      fixed (ring.fenceLastSamples (), 2) + " sample(s) (worst " +
                      fixed (ring.fenceWorstSamples (), 2) + ", " + juce::String (events) +
                      " event(s)); a quantised host ppq shifts loop-wrap placement by this much");
}

} // namespace kestrove::rewrite::engine
