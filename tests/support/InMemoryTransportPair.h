#pragma once

// Two engine::Transport ends joined in memory, standing in for one reliable, ordered data channel.
//
// What goes in with send waits in the sender's outbound queue (its buffered amount) until step() carries it
// to the other end's onMessage, at most bytesPerStep per direction and step. When a step takes an end's
// buffered amount from above lowThreshold to at or below it, that end's onWritable runs (like the channel's
// buffered-amount-low callback driving the writer thread). Like the real channel, a message over 262144
// bytes is refused: it is counted and dropped, never delivered.
//
// For soaks the link can lose writable callbacks and stall a direction for a few steps at random, from a
// fixed seed. Nothing here runs by itself: callers drive step(); callbacks run on the stepping thread with
// no lock held, so they may send freely.

#include "engine/wire/Transport.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>

namespace kestrove::rewrite::testing
{

class InMemoryTransportPair
{
public:
    static constexpr std::uint64_t maxMessageBytes = 262144;

    struct Options
    {
        /** Bytes each direction carries per step (a message is never split; one always goes). */
        std::uint64_t bytesPerStep = 4u << 20;
        std::uint64_t lowThreshold = 262144;
        /** Chance that a due writable callback is silently lost. */
        double writableLossChance = 0.0;
        /** Chance per step and direction that the link stalls, for 1..maxStallSteps steps. */
        double stallChance = 0.0;
        int maxStallSteps = 0;
        unsigned seed = 1;
    };

    class End : public engine::Transport
    {
    public:
        void send (const juce::MemoryBlock& message) override;
        std::uint64_t bufferedAmount () override;

        /** The buffer drained below the low threshold. */
        std::function<void ()> onWritable;

        /** Bytes reported as buffered on top of the queue, to hold the channel congested. */
        void setExtraBuffered (std::uint64_t bytes);

        std::uint64_t messagesSent () const;
        std::uint64_t bytesSent () const;
        /** Messages refused for being over 262144 bytes. */
        std::uint64_t oversizeRefused () const;
        std::uint64_t largestMessageSent () const;
        /** How many messages of this type byte went out. */
        std::uint64_t sentOfType (std::uint8_t type) const;

    private:
        friend class InMemoryTransportPair;

        explicit End (InMemoryTransportPair& owner) : pair (owner) {}

        InMemoryTransportPair& pair;
        std::deque<juce::MemoryBlock> outbound;
        std::uint64_t queuedBytes = 0;
        std::uint64_t extraBuffered = 0;
        std::uint64_t sentCount = 0;
        std::uint64_t sentBytes = 0;
        std::uint64_t refused = 0;
        std::uint64_t largest = 0;
        std::uint64_t perType[256] {};
        int stalledSteps = 0;
    };

    InMemoryTransportPair ();
    explicit InMemoryTransportPair (Options options);

    End& a () noexcept { return endA; }
    End& b () noexcept { return endB; }

    /** Carries one step's worth each way, then runs the due writable callbacks. Returns messages delivered. */
    std::size_t step ();

    /** Steps until both queues are empty or maxSteps passed; true when empty. */
    bool drain (int maxSteps);

    bool isIdle () const;

    std::uint64_t writableCallbacksLost () const;

private:
    std::size_t carry (End& from, End& to, bool& writableDue);

    Options options;
    mutable std::mutex mutex;
    std::mt19937 random;
    std::uint64_t lostCallbacks = 0;
    End endA { *this };
    End endB { *this };
};

} // namespace kestrove::rewrite::testing
