#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace kestrove::rewrite::sessionpeer
{

/** When each one-beat chunk of a session became what it is for the capture-to-playable figure: on the capturing
    side, when the block holding the chunk's last sample was processed; on the receiving side, when a peer lane's
    mixer first published a window baked with the chunk. Between the two, the stages the chunk passes through
    on the way (Stage). Chunk k covers beats k..k+1. Times are steady-clock microseconds, which every process of
    the machine shares. Stamped on the driver's audio thread, the links' threads and the encoder's; read by the
    command thread. The first stamp of a chunk at a stage stays. */
class ChunkTimes
{
public:
    static constexpr int maxChunks = 1024;
    static constexpr int slots = 5;

    /** The stages of the way from capture to playable, in order, with the side that stamps them. The link
        stages are stamped for whichever peer's link comes first (one peer in the latency runs). */
    enum class Stage
    {
        /** Capturing side: the encoder pass that cut the chunk put it in the own store. */
        cut,
        /** Capturing side: an index offer naming the chunk was handed to the link. */
        offered,
        /** Receiving side: the offer arrived. */
        offerReceived,
        /** Receiving side: a request for the chunk was handed to the link. */
        requested,
        /** Capturing side: the request arrived. */
        requestReceived,
        /** Capturing side: the chunk itself was handed to the link. */
        sent,
        /** Receiving side: the chunk arrived. */
        received,
        /** Receiving side: the receive path that stores it in the peer's lane returned. */
        stored,
        /** Receiving side: the lane mixer's thread woke for the cycle that baked the first window with it. */
        woken,
        /** Receiving side: that window was published. */
        baked,
        count
    };

    static std::int64_t nowMicros() noexcept;
    static const char* nameOf (Stage stage) noexcept;

    /** A capturing block over frames [firstFrame, firstFrame + count) of a transport with samplesPerBeat. */
    void noteCaptured (std::int64_t firstFrame, int count, double samplesPerBeat, std::int64_t now) noexcept;
    /** The peer lane of the slot (1..5) holds the chunk starting at the tick. */
    void noteHeld (int slot, std::int64_t tickStart, std::int64_t now) noexcept;
    /** The chunk starting at the tick reached the stage at that time. */
    void noteStage (Stage stage, std::int64_t tickStart, std::int64_t at) noexcept;

    /** "captured=K:US,... held1=K:US,... held2=... cut=... offered=..." with the stamped chunks only. */
    juce::String describe() const;

private:
    using Row = std::array<std::atomic<std::int64_t>, maxChunks>;
    static void stamp (Row& row, std::int64_t chunk, std::int64_t now) noexcept;
    static juce::String describeRow (const Row& row);

    Row captured {};
    std::array<Row, slots> held {};
    std::array<Row, (std::size_t) Stage::count> stages {};
};

} // namespace kestrove::rewrite::sessionpeer
