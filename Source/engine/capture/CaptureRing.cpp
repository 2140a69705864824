/*
 * Stores audio blocks from one producer thread and hands them to one consumer thread through two
 * index-based FIFOs, one for samples and one for loop-wrap records. pushBlock first compares the
 * block with the position predicted after the last wrap, then cuts it at the loop end and passes
 * the pieces to writeSegment. There the samples are copied, the host clock is checked, the anchor
 * is published and then the write index moves, so a reader that sees the frames also finds what
 * describes them. Audio that does not fit is dropped and counted, not waited for.
 */
#include "engine/capture/CaptureRing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrove::rewrite
{

namespace
{
constexpr double ringDefaultSampleRate = 48000.0;
constexpr double minLoopBpm = 20.0;
constexpr double maxLoopBpm = 300.0;
constexpr double minLoopRate = 8000.0;
constexpr double maxLoopRate = 192000.0;
constexpr double maxLoopPointMagnitude = 1000000.0;
// Absorbs rounding when the distance to the loop end is really a whole number of frames:
// 240.0000000001 would otherwise round up to 241 and put the wrap one frame late.
constexpr double wrapFrameEpsilon = 1e-9;
constexpr double ringTicksPerBeat = 960.0;
constexpr std::int64_t hostClockSlackFrames = 2;

// When a test here fails, the loop is ignored and the block is stored as one piece. The loop must
// last at least one frame because pushBlock can overshoot its end by a fraction of a frame, and
// the position after the wrap must still lie inside the loop.
bool isLoopUsable (const BlockPosition& p, double samplesPerBeat) noexcept
{
    if (!p.looping || !p.ppqValid || !std::isfinite (p.ppq))
        return false;
    if (!std::isfinite (p.bpm) || p.bpm < minLoopBpm || p.bpm > maxLoopBpm)
        return false;
    if (!std::isfinite (p.sampleRate) || p.sampleRate < minLoopRate || p.sampleRate > maxLoopRate)
        return false;
    if (!std::isfinite (samplesPerBeat) || samplesPerBeat <= 0.0)
        return false;
    if (!std::isfinite (p.loopStartPpq) || !std::isfinite (p.loopEndPpq) || p.loopStartPpq >= p.loopEndPpq)
        return false;
    if (p.ppq < p.loopStartPpq || p.ppq >= p.loopEndPpq)
        return false;
    if ((p.loopEndPpq - p.loopStartPpq) * samplesPerBeat < 1.0)
        return false;
    return std::abs (p.loopStartPpq) < maxLoopPointMagnitude && std::abs (p.loopEndPpq) < maxLoopPointMagnitude;
}
} // namespace

int CaptureRing::capacityForRate (double sampleRate) noexcept
{
    const double rate = (std::isfinite (sampleRate) && sampleRate > 0.0) ? sampleRate : ringDefaultSampleRate;
    return std::max (minimumCapacityFrames, static_cast<int> (secondsOfCapacity * rate));
}

void CaptureRing::prepare (int newCapacityFrames, int numChannels)
{
    capacityFrames = std::max (0, newCapacityFrames);
    channels = std::max (1, numChannels);
    samples.assign (static_cast<std::size_t> (capacityFrames) * static_cast<std::size_t> (channels), 0.0f);
    // The flag may be set because the storage has just been zeroed. reset touches neither the
    // samples nor the flag.
    knownSilent.store (true, std::memory_order_relaxed);
    reset ();
}

void CaptureRing::reset () noexcept
{
    wrapRead.store (0, std::memory_order_relaxed);
    wrapWrite.store (0, std::memory_order_relaxed);
    audioRead.store (0, std::memory_order_relaxed);
    audioWrite.store (0, std::memory_order_relaxed);
    readTotalFrames = 0;
    writeTotalFrames.store (0, std::memory_order_relaxed);
    overruns.store (0, std::memory_order_relaxed);
    relocations.store (0, std::memory_order_relaxed);
    previous = PreviousBlock {};
    fence = WrapFence {};
    fenceEventCount.store (0, std::memory_order_relaxed);
    fenceWorst.store (0.0, std::memory_order_relaxed);
    fenceLast.store (0.0, std::memory_order_relaxed);
    ringAnchor.resetTo (CaptureAnchor {}, 0);
}

int CaptureRing::readyFrames () const noexcept
{
    if (capacityFrames == 0)
        return 0;
    const auto w = audioWrite.load (std::memory_order_acquire);
    const auto r = audioRead.load (std::memory_order_acquire);
    // Adding the capacity first keeps the unsigned difference from going below zero once the write
    // index has wrapped: with capacity 4096, write 10 and read 4000 this gives 106.
    return static_cast<int> ((w + static_cast<std::uint32_t> (capacityFrames) - r) %
                             static_cast<std::uint32_t> (capacityFrames));
}

int CaptureRing::freeFrames () const noexcept
{
    // One slot stays empty, since equal indices already mean an empty ring; a capacity of 4096
    // holds at most 4095 frames.
    return capacityFrames == 0 ? 0 : capacityFrames - 1 - readyFrames ();
}

int CaptureRing::readyWrapRecords () const noexcept
{
    const auto w = wrapWrite.load (std::memory_order_acquire);
    const auto r = wrapRead.load (std::memory_order_acquire);
    return static_cast<int> ((w + wrapFifoCapacity - r) % wrapFifoCapacity);
}

int CaptureRing::wrapFreeRecords () const noexcept
{
    return wrapFifoCapacity - 1 - readyWrapRecords ();
}

// Copies the oldest record without removing it and leaves out untouched when there is none. The
// acquire load in readyWrapRecords makes the record's fields visible before they are copied.
bool CaptureRing::frontWrapRecord (LoopWrapRecord& out) const noexcept
{
    if (readyWrapRecords () < 1)
        return false;
    out = wrapRecords[wrapRead.load (std::memory_order_relaxed)];
    return true;
}

void CaptureRing::popWrapRecord () noexcept
{
    if (readyWrapRecords () < 1)
        return;
    const auto r = wrapRead.load (std::memory_order_relaxed);
    wrapRead.store ((r + 1) % wrapFifoCapacity, std::memory_order_release);
}

void CaptureRing::addOverrun (std::int64_t frames) noexcept
{
    if (frames > 0)
        overruns.fetch_add (frames, std::memory_order_acq_rel);
}

void CaptureRing::pushBlock (const juce::AudioBuffer<float>& host, int numFrames,
                             const BlockPosition& position) noexcept
{
    pushBlock (host.getArrayOfReadPointers (), host.getNumChannels (), std::min (numFrames, host.getNumSamples ()),
               position);
}

// Splits the block at loop ends so that within one stored piece the beat position runs on without
// a break. Work is done on a copy of the position, whose ppq moves to the loop start at a wrap.
void CaptureRing::pushBlock (const float* const* hostChannels, int numHostChannels, int n,
                             const BlockPosition& p) noexcept
{
    if (n < 1 || numHostChannels < 1 || hostChannels == nullptr || capacityFrames == 0)
        return;

    // Must come before the loop below, which may arm the fence again for the next block.
    checkWrapFence (p);

    const double s = p.bpm > 0.0 ? p.sampleRate * 60.0 / p.bpm : 0.0;
    const Source source { hostChannels, numHostChannels };

    if (!isLoopUsable (p, s))
    {
        writeSegment (source, 0, n, p);
        return;
    }

    BlockPosition copy = p;
    int pos = 0;
    while (pos < n)
    {
        const int rest = n - pos;
        // Frames left before the loop end. At 48 kHz and 120 bpm s is 24000, so ppq 7.99 with the
        // end at 8 leaves about 240 frames: a 512-frame block is cut into 240 and 272, and with
        // the loop start at 4 the fence then expects the next block at 4 + 272 / 24000.
        const double untilEnd = s * (copy.loopEndPpq - copy.ppq);
        if (untilEnd > rest)
        {
            if (pos > 0)
                armWrapFence (copy, rest, s);
            writeSegment (source, pos, rest, copy);
            return;
        }

        // The lower bound of 1 guarantees progress even when rounding brings the distance down to
        // nothing.
        const int k = std::clamp (static_cast<int> (std::ceil (untilEnd - wrapFrameEpsilon)), 1, rest);

        // writeSegment stores what fits and counts the loss within this piece, so only the frames
        // after the piece are added here. With 100 free, k 240 and rest 512 that is 140 + 272 =
        // 412. No record is written, because the wrap frame was not reached.
        if (freeFrames () < k)
        {
            writeSegment (source, pos, k, copy);
            addOverrun (rest - k);
            return;
        }
        // Without a slot for the record the consumer could not learn of the wrap, so the remaining
        // audio is dropped rather than stored at a wrong beat.
        if (wrapFreeRecords () < 1)
        {
            addOverrun (rest);
            return;
        }

        const auto w = wrapWrite.load (std::memory_order_relaxed);
        LoopWrapRecord& record = wrapRecords[w];
        record.wrapFrame = writeTotalFrames.load (std::memory_order_relaxed) + k;
        record.ppqBeforeWrap = k / s + copy.ppq;
        // The fraction of a frame by which k passes the loop end is carried into the next round: a
        // distance of 240.25 gives k 241 and starts 0.75 frames after the loop start.
        record.ppqAfterWrap = (k - untilEnd) / s + copy.loopStartPpq;
        record.bpm = copy.bpm;
        record.loopStartPpq = copy.loopStartPpq;
        record.loopEndPpq = copy.loopEndPpq;
        // Published ahead of the samples, so a consumer that sees frames beyond the wrap can also
        // see its record.
        wrapWrite.store ((w + 1) % wrapFifoCapacity, std::memory_order_release);

        writeSegment (source, pos, k, copy);

        pos += k;
        copy.ppq = record.ppqAfterWrap;
        copy.ppqValid = true;
        // The host's sample position belongs to the start of the block. Marking it invalid also
        // makes checkHostClock forget its last position, so the wrap is not measured as a jump.
        copy.hostSamplePositionValid = false;
    }

    // Reached when the wrap falls exactly on the end of the block, so the next block should start
    // at the position after the wrap.
    armWrapFence (copy, 0, s);
}

// Tests one prediction once. A changed tempo, changed rate or ended loop voids it, and a deviation
// counts only above one sample and up to one beat. At 24000 samples per beat, 4.0001 instead of
// 4.0 is 2.4 samples and counts.
void CaptureRing::checkWrapFence (const BlockPosition& p) noexcept
{
    if (!fence.pending)
        return;
    fence.pending = false;

    if (!p.ppqValid || !std::isfinite (p.ppq) || !p.looping || p.bpm != fence.bpm || p.sampleRate != fence.sampleRate)
        return;

    const double delta = (p.ppq - fence.expectedPpq) * fence.samplesPerBeat;
    const double magnitude = std::abs (delta);
    if (!std::isfinite (delta) || magnitude <= 1.0 || magnitude > fence.samplesPerBeat)
        return;

    fenceLast.store (delta, std::memory_order_relaxed);
    // A plain load and store is enough for the maximum because the producer alone writes it while
    // the ring runs.
    fenceWorst.store (std::max (fenceWorst.load (std::memory_order_relaxed), magnitude), std::memory_order_relaxed);
    fenceEventCount.fetch_add (1, std::memory_order_acq_rel);
}

void CaptureRing::armWrapFence (const BlockPosition& copy, int framesAfterWrap, double samplesPerBeat) noexcept
{
    fence.pending = true;
    fence.expectedPpq = copy.ppq + framesAfterWrap / samplesPerBeat;
    fence.samplesPerBeat = samplesPerBeat;
    fence.bpm = copy.bpm;
    fence.sampleRate = copy.sampleRate;
}

void CaptureRing::writeSegment (const Source& source, int start, int count, const BlockPosition& q) noexcept
{
    if (count < 1 || source.numChannels < 1 || capacityFrames == 0)
        return;

    const int room = freeFrames ();
    if (count > room)
    {
        addOverrun (count - room);
        count = room;
        if (count < 1)
            return;
    }

    const auto w = audioWrite.load (std::memory_order_relaxed);
    // Copies in two parts when the range passes the end of the storage: capacity 4096, index 4000
    // and 200 frames give 96 and then 104 at the front.
    const int first = std::min (count, capacityFrames - static_cast<int> (w));
    const int second = count - first;
    for (int ch = 0; ch < channels; ++ch)
    {
        // A host with fewer channels than the ring has its last channel repeated.
        const float* from = source.channels[std::min (ch, source.numChannels - 1)] + start;
        float* to = samples.data () + static_cast<std::size_t> (ch) * static_cast<std::size_t> (capacityFrames);
        std::memcpy (to + w, from, sizeof (float) * static_cast<std::size_t> (first));
        if (second > 0)
            std::memcpy (to, from + first, sizeof (float) * static_cast<std::size_t> (second));
    }
    knownSilent.store (false, std::memory_order_relaxed);

    const std::int64_t total = writeTotalFrames.load (std::memory_order_relaxed);
    checkHostClock (q, total);

    const bool anchored = q.ppqValid && std::isfinite (q.ppq);
    // Ties the first frame of this piece to its beat. Without a valid ppq the default anchor
    // replaces the old one, which would no longer fit.
    ringAnchor.publish (anchored ? CaptureAnchor { total, q.ppq } : CaptureAnchor {});

    audioWrite.store ((w + static_cast<std::uint32_t> (count)) % static_cast<std::uint32_t> (capacityFrames),
                      std::memory_order_release);
    writeTotalFrames.store (total + count, std::memory_order_release);
}

// Counts forward jumps. Both clocks must outrun the stored frames: after 512 frames at 48 kHz and
// 120 bpm the host must have moved more than 514 samples and more than about 0.0224 beats.
void CaptureRing::checkHostClock (const BlockPosition& q, std::int64_t total) noexcept
{
    const bool usable = q.ppqValid && q.hostSamplePositionValid && std::isfinite (q.ppq) && std::isfinite (q.bpm) &&
                        std::isfinite (q.sampleRate) && q.bpm > 0.0 && q.sampleRate > 0.0;
    if (!usable)
    {
        previous = PreviousBlock {};
        return;
    }

    if (previous.valid && previous.bpm == q.bpm && previous.sampleRate == q.sampleRate)
    {
        // The remembered block is kept, so frames pushed while the position stands still add up in
        // pushed until the host moves again.
        if (previous.ppq == q.ppq && previous.hostSamplePosition == q.hostSamplePosition)
            return; // the block repeats a position

        const std::int64_t hostAdvance = q.hostSamplePosition - previous.hostSamplePosition;
        const std::int64_t pushed = total - previous.writeTotal;
        const double expectedBeats =
            q.bpm * static_cast<double> (pushed) / (q.sampleRate * 60.0) + 1.0 / ringTicksPerBeat;
        if (hostAdvance > hostClockSlackFrames + pushed && q.ppq - previous.ppq > expectedBeats)
            relocations.fetch_add (1, std::memory_order_acq_rel);
    }

    previous = PreviousBlock { true, q.ppq, q.hostSamplePosition, q.bpm, q.sampleRate, total };
}

int CaptureRing::read (float* const* dest, int destChannels, int destOffset, int destRoom, int maxFrames,
                       bool commit) noexcept
{
    const int k = std::min ({ readyFrames (), destRoom, maxFrames });
    if (k <= 0 || destChannels < 1 || channels < 1)
        return 0;

    const auto r = audioRead.load (std::memory_order_relaxed);
    const int first = std::min (k, capacityFrames - static_cast<int> (r));
    const int second = k - first;
    const bool silent = knownSilent.load (std::memory_order_relaxed);

    for (int ch = 0; ch < destChannels; ++ch)
    {
        float* to = dest[ch] + destOffset;
        if (silent)
        {
            std::fill (to, to + k, 0.0f);
            continue;
        }
        const float* from = samples.data () + static_cast<std::size_t> (std::min (ch, channels - 1)) *
                                                  static_cast<std::size_t> (capacityFrames);
        std::memcpy (to, from + r, sizeof (float) * static_cast<std::size_t> (first));
        if (second > 0)
            std::memcpy (to + first, from, sizeof (float) * static_cast<std::size_t> (second));
    }

    if (commit)
    {
        // Moved only after the copy, since from here on the producer may overwrite these slots.
        // Without commit the same frames are returned again by the next read.
        audioRead.store ((r + static_cast<std::uint32_t> (k)) % static_cast<std::uint32_t> (capacityFrames),
                         std::memory_order_release);
        readTotalFrames += k;
    }
    return k;
}

int CaptureRing::read (juce::AudioBuffer<float>& dest, int maxFrames, bool commit) noexcept
{
    return read (dest.getArrayOfWritePointers (), dest.getNumChannels (), 0, dest.getNumSamples (), maxFrames, commit);
}

} // namespace kestrove::rewrite
