#pragma once

#include "engine/foundation/SeqLock.h"
#include "engine/timeline/HostTransportSnapshot.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kestrove::rewrite
{

/** Where a block the audio callback pushes sits on the host's timeline. */
struct BlockPosition
{
    double ppq = 0.0;
    bool ppqValid = false;
    std::int64_t hostSamplePosition = 0;
    bool hostSamplePositionValid = false;
    double bpm = 0.0; // 0 when the host gave none
    double sampleRate = 0.0;
    bool looping = false;
    double loopStartPpq = 0.0;
    double loopEndPpq = 0.0;
};

/** A host loop wrap found inside a pushed block. */
struct LoopWrapRecord
{
    std::int64_t wrapFrame = 0; // write total at the first frame after the loop end
    double ppqBeforeWrap = 0.0;
    double ppqAfterWrap = 0.0;
    double bpm = 0.0;
    double loopStartPpq = 0.0;
    double loopEndPpq = 0.0;
};

/** Single-producer single-consumer ring of captured frames with its loop-wrap records and capture anchor.
    The producer is the audio callback (or the export-pass caller), the consumer the chunk encoder.
    Nothing on the producer side allocates, locks or waits. */
class CaptureRing
{
public:
    static constexpr int wrapFifoCapacity = 257; // one slot stays free: 256 records can wait
    static constexpr int minimumCapacityFrames = 4096;
    static constexpr double secondsOfCapacity = 8.0;

    CaptureRing () = default;
    CaptureRing (const CaptureRing&) = delete;
    CaptureRing& operator= (const CaptureRing&) = delete;

    /** max(4096, trunc(8 x rate)) frames; a rate that is not positive counts as 48000. */
    static int capacityForRate (double sampleRate) noexcept;

    /** Sizes the sample storage and resets. Allocates: only while neither side runs. */
    void prepare (int capacityFrames, int numChannels);

    /** Only while neither side runs. */
    void reset () noexcept;

    // Producer -------------------------------------------------------------------------------------------
    void pushBlock (const float* const* hostChannels, int numHostChannels, int numFrames,
                    const BlockPosition& position) noexcept;
    void pushBlock (const juce::AudioBuffer<float>& host, int numFrames, const BlockPosition& position) noexcept;

    // Consumer -------------------------------------------------------------------------------------------
    /** Copies up to min(ready, room, maxFrames) frames into dest starting at destOffset; with commit the frames
        leave the ring, without they stay (a look-ahead read). */
    int read (float* const* dest, int destChannels, int destOffset, int destRoom, int maxFrames, bool commit) noexcept;
    int read (juce::AudioBuffer<float>& dest, int maxFrames, bool commit) noexcept;

    int readyFrames () const noexcept;
    int freeFrames () const noexcept;
    int readyWrapRecords () const noexcept;
    bool frontWrapRecord (LoopWrapRecord& out) const noexcept;
    void popWrapRecord () noexcept;
    std::int64_t readTotal () const noexcept { return readTotalFrames; }

    // Any thread -----------------------------------------------------------------------------------------
    CaptureAnchor readRingAnchor () const noexcept { return ringAnchor.read (); }
    std::int64_t writeTotal () const noexcept { return writeTotalFrames.load (std::memory_order_acquire); }
    std::int64_t overrunFrames () const noexcept { return overruns.load (std::memory_order_acquire); }
    std::int64_t forwardRelocations () const noexcept { return relocations.load (std::memory_order_acquire); }
    std::uint32_t fenceEvents () const noexcept { return fenceEventCount.load (std::memory_order_acquire); }
    double fenceWorstSamples () const noexcept { return fenceWorst.load (std::memory_order_relaxed); }
    double fenceLastSamples () const noexcept { return fenceLast.load (std::memory_order_relaxed); }
    int capacity () const noexcept { return capacityFrames; }
    int numChannels () const noexcept { return channels; }

private:
    struct PreviousBlock
    {
        bool valid = false;
        double ppq = 0.0;
        std::int64_t hostSamplePosition = 0;
        double bpm = 0.0;
        double sampleRate = 0.0;
        std::int64_t writeTotal = 0;
    };

    struct WrapFence
    {
        bool pending = false;
        double expectedPpq = 0.0;
        double samplesPerBeat = 0.0;
        double bpm = 0.0;
        double sampleRate = 0.0;
    };

    struct Source
    {
        const float* const* channels;
        int numChannels;
    };

    void checkWrapFence (const BlockPosition& position) noexcept;
    void armWrapFence (const BlockPosition& copy, int framesAfterWrap, double samplesPerBeat) noexcept;
    void writeSegment (const Source& source, int start, int count, const BlockPosition& position) noexcept;
    void checkHostClock (const BlockPosition& position, std::int64_t total) noexcept;
    void addOverrun (std::int64_t frames) noexcept;
    int wrapFreeRecords () const noexcept;

    // Wrap FIFO.
    std::array<LoopWrapRecord, wrapFifoCapacity> wrapRecords {};
    std::atomic<std::uint32_t> wrapRead { 0 };
    std::atomic<std::uint32_t> wrapWrite { 0 };

    std::int64_t readTotalFrames = 0;

    // Audio FIFO.
    int capacityFrames = 0;
    std::atomic<std::uint32_t> audioRead { 0 };
    std::atomic<std::uint32_t> audioWrite { 0 };
    std::vector<float> samples; // channels x capacityFrames, one channel after the other
    std::atomic<bool> knownSilent { true };
    int channels = 0;

    std::atomic<std::int64_t> writeTotalFrames { 0 };
    std::atomic<std::int64_t> overruns { 0 };
    std::atomic<std::int64_t> relocations { 0 };

    // Producer-only host clock memory.
    PreviousBlock previous;
    WrapFence fence;
    std::atomic<std::uint32_t> fenceEventCount { 0 };
    std::atomic<double> fenceWorst { 0.0 };
    std::atomic<double> fenceLast { 0.0 };

    engine::SeqLocked<CaptureAnchor, std::uint64_t> ringAnchor { CaptureAnchor {} };
};

} // namespace kestrove::rewrite
