/*
 * Moves messages between two in-memory ends that share one mutex, so that a test decides when each
 * message arrives. send() checks, counts and queues a message on its own end. step() runs carry()
 * from a to b, then from b to a, and each carry takes its batch out under the lock and delivers it
 * after letting go. Writable callbacks that fell due wait until both directions have been carried.
 */
#include "support/InMemoryTransportPair.h"

#include <algorithm>
#include <vector>

namespace kestrove::rewrite::testing
{

void InMemoryTransportPair::End::send (const juce::MemoryBlock& message)
{
    const std::lock_guard<std::mutex> lock (pair.mutex);
    const auto size = static_cast<std::uint64_t> (message.getSize ());
    // Recorded before the size check, so largestMessageSent() also reflects messages that were
    // refused.
    largest = std::max (largest, size);

    if (size > maxMessageBytes)
    {
        ++refused;
        return;
    }

    // An empty message has no type byte to read, yet it is still counted in sentCount and
    // delivered.
    if (size > 0)
        ++perType[static_cast<const std::uint8_t*> (message.getData ())[0]];

    ++sentCount;
    sentBytes += size;
    queuedBytes += size;
    outbound.push_back (message);
}

std::uint64_t InMemoryTransportPair::End::bufferedAmount ()
{
    const std::lock_guard<std::mutex> lock (pair.mutex);
    return queuedBytes + extraBuffered;
}

void InMemoryTransportPair::End::setExtraBuffered (std::uint64_t bytes)
{
    const std::lock_guard<std::mutex> lock (pair.mutex);
    extraBuffered = bytes;
}

std::uint64_t InMemoryTransportPair::End::messagesSent () const
{
    const std::lock_guard<std::mutex> lock (pair.mutex);
    return sentCount;
}

std::uint64_t InMemoryTransportPair::End::bytesSent () const
{
    const std::lock_guard<std::mutex> lock (pair.mutex);
    return sentBytes;
}

std::uint64_t InMemoryTransportPair::End::oversizeRefused () const
{
    const std::lock_guard<std::mutex> lock (pair.mutex);
    return refused;
}

std::uint64_t InMemoryTransportPair::End::largestMessageSent () const
{
    const std::lock_guard<std::mutex> lock (pair.mutex);
    return largest;
}

std::uint64_t InMemoryTransportPair::End::sentOfType (std::uint8_t type) const
{
    const std::lock_guard<std::mutex> lock (pair.mutex);
    return perType[type];
}

//==============================================================================
InMemoryTransportPair::InMemoryTransportPair () : InMemoryTransportPair (Options {}) {}

InMemoryTransportPair::InMemoryTransportPair (Options opts) : options (opts), random (opts.seed) {}

std::size_t InMemoryTransportPair::carry (End& from, End& to, bool& writableDue)
{
    std::vector<juce::MemoryBlock> batch;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        std::uniform_real_distribution<double> chance (0.0, 1.0);

        if (from.stalledSteps > 0)
        {
            --from.stalledSteps;
            return 0;
        }

        if (options.maxStallSteps > 0 && chance (random) < options.stallChance)
        {
            // The current step is already lost to the stall, so the draw is one lower: with
            // maxStallSteps 3 it gives 0 to 2 further steps, a stall of 1 to 3 in all.
            from.stalledSteps = std::uniform_int_distribution<int> (0, options.maxStallSteps - 1) (random);
            return 0;
        }

        const auto before = from.queuedBytes + from.extraBuffered;
        std::uint64_t carried = 0;

        while (!from.outbound.empty ())
        {
            const auto size = static_cast<std::uint64_t> (from.outbound.front ().getSize ());

            // Nothing has been carried before the first message, so one larger than bytesPerStep
            // still goes and cannot block the queue. With bytesPerStep 100 and queued sizes 60 and
            // 50, the first goes and the second waits, because 110 exceeds 100.
            if (carried > 0 && carried + size > options.bytesPerStep)
                break;

            carried += size;
            from.queuedBytes -= size;
            batch.push_back (std::move (from.outbound.front ()));
            from.outbound.pop_front ();
        }

        const auto after = from.queuedBytes + from.extraBuffered;

        // Both amounts are taken within this carry, so lowering the extra amount between steps
        // does not by itself make a callback due.
        if (before > options.lowThreshold && after <= options.lowThreshold)
        {
            if (chance (random) < options.writableLossChance)
                ++lostCallbacks;
            else
                writableDue = true;
        }
    }

    for (const auto& message : batch)
        if (to.onMessage)
            to.onMessage (message);

    return batch.size ();
}

std::size_t InMemoryTransportPair::step ()
{
    bool writableA = false, writableB = false;
    auto delivered = carry (endA, endB, writableA);
    // Runs after b's handlers, so a reply b sent from onMessage can travel back within this same
    // step, while a's answer to that waits for the next one.
    delivered += carry (endB, endA, writableB);

    if (writableA && endA.onWritable)
        endA.onWritable ();

    if (writableB && endB.onWritable)
        endB.onWritable ();

    return delivered;
}

bool InMemoryTransportPair::isIdle () const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return endA.outbound.empty () && endB.outbound.empty ();
}

bool InMemoryTransportPair::drain (int maxSteps)
{
    for (int i = 0; i < maxSteps && !isIdle (); ++i)
        step ();

    return isIdle ();
}

std::uint64_t InMemoryTransportPair::writableCallbacksLost () const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return lostCallbacks;
}

} // namespace kestrove::rewrite::testing
