#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace kestrove::rewrite::sessionpeer
{

/** When each one-beat chunk of a session became what it is for the capture-to-playable figure: on the capturing
    side, when the block holding the chunk's last sample was processed; on the receiving side, when a peer lane's
    mixer first published a window baked with the chunk. Chunk k covers beats k..k+1. Times are steady-clock
    microseconds, which every process of the machine shares. Stamped on the driver's audio thread, read by the
    command thread. */
class ChunkTimes
{
public:
    static constexpr int maxChunks = 1024;
    static constexpr int slots = 5;

    static std::int64_t nowMicros() noexcept;

    /** A capturing block over frames [firstFrame, firstFrame + count) of a transport with samplesPerBeat. */
    void noteCaptured (std::int64_t firstFrame, int count, double samplesPerBeat, std::int64_t now) noexcept;
    /** The peer lane of the slot (1..5) holds the chunk starting at the tick. */
    void noteHeld (int slot, std::int64_t tickStart, std::int64_t now) noexcept;

    /** "captured=K:US,... held1=K:US,... held2=..." with the stamped chunks only. */
    juce::String describe() const;

private:
    using Row = std::array<std::atomic<std::int64_t>, maxChunks>;
    static void stamp (Row& row, std::int64_t chunk, std::int64_t now) noexcept;
    static juce::String describeRow (const Row& row);

    Row captured {};
    std::array<Row, slots> held {};
};

} // namespace kestrove::rewrite::sessionpeer
