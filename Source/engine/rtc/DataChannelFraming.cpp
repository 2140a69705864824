/*
 * Splits outgoing messages into frames and joins incoming frames back into messages. Sending keeps
 * no state: forEachFrame passes each header and payload slice to the caller's emit. Receiving
 * keeps its state in FrameReassembler, where feed sorts a frame by its first two bytes, passes
 * fragments to takeFragment and leaves a finished message in completed. Fragments must be fed in
 * sending order, because each offset has to equal the bytes received so far.
 */
#include "engine/rtc/DataChannelFraming.h"

#include <limits>

namespace kestrove::rewrite::engine
{
namespace
{
void putU32 (std::uint8_t* out, std::uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i)
        out[i] = (std::uint8_t) (value >> (8 * i));
}

std::uint32_t getU32 (const std::uint8_t* in) noexcept
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= (std::uint32_t)in[i] << (8 * i);
    return value;
}

constexpr std::uint8_t framingHeartbeat[DataChannelFraming::heartbeatBytes] = { DataChannelFraming::marker,
                                                                         DataChannelFraming::heartbeatKind };
} // namespace

namespace DataChannelFraming
{
bool travelsWhole (const std::uint8_t* data, std::size_t size, std::size_t frameLimit) noexcept
{
    // The size test comes first, so data[0] is not read for an empty message.
    return size >= 1 && size <= frameLimitFor (frameLimit) && data[0] != marker;
}

bool forEachFrame (const std::uint8_t* data, std::size_t size, std::size_t frameLimit,
                   const std::function<bool (const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t)>& emit)
{
    if (travelsWhole (data, size, frameLimit))
        return emit (nullptr, 0, data, size);

    frameLimit = frameLimitFor (frameLimit);
    if (frameLimit < minFrameBytes || size > std::numeric_limits<std::uint32_t>::max())
        return false;

    // With a limit of 65536 the payload limit is 65526, so a 70000-byte message goes out as 65526
    // bytes at offset 0 and 4474 bytes at offset 65526.
    const auto payloadLimit = frameLimit - fragmentHeaderBytes;
    std::uint8_t header[fragmentHeaderBytes] = { marker, fragmentKind };
    putU32 (header + 2, (std::uint32_t)size);
    std::size_t offset = 0;

    // The body runs once even for size 0, so an empty message still sends one header-only
    // fragment.
    do
    {
        const auto n = std::min (payloadLimit, size - offset);
        putU32 (header + 6, (std::uint32_t)offset);
        if (!emit (header, fragmentHeaderBytes, data + offset, n))
            return false;
        offset += n;
    } while (offset < size);

    return true;
}

const std::uint8_t* heartbeatFrame() noexcept
{
    return framingHeartbeat;
}
} // namespace DataChannelFraming

FrameReassembler::FrameReassembler (std::size_t maxMessageBytes) : limit (maxMessageBytes) {}

FrameReassembler::Result FrameReassembler::feed (const std::uint8_t* frame, std::size_t size)
{
    using namespace DataChannelFraming;

    if (size == 0 || frame[0] != marker)
    {
        // A whole message. A partial one cannot be pending from a sound peer: its fragments come back to back.
        if (inProgress)
            abandonPartial();
        completed.assign (frame, frame + size);
        return Result::message;
    }

    if (size >= 2 && frame[1] == heartbeatKind && size == heartbeatBytes)
        return Result::heartbeat;

    if (size >= fragmentHeaderBytes && frame[1] == fragmentKind)
        return takeFragment (frame, size);

    return refuse();
}

FrameReassembler::Result FrameReassembler::takeFragment (const std::uint8_t* frame, std::size_t size)
{
    using namespace DataChannelFraming;

    const auto total = getU32 (frame + 2);
    const auto offset = getU32 (frame + 6);
    const auto payload = frame + fragmentHeaderBytes;
    const auto payloadBytes = size - fragmentHeaderBytes;

    if (offset == 0)
    {
        if (inProgress)
            abandonPartial();
        // Only an empty message may start without payload.
        if (payloadBytes > total || (payloadBytes == 0 && total != 0))
            return refuse();

        inProgress = true;
        expectedTotal = total;
        received = 0;
        skipping = total > limit;
        partial.clear();

        if (skipping)
            lastOversize = total;
        else
            partial.reserve (total);
    }
    else if (!inProgress || total != expectedTotal || offset != received || payloadBytes == 0 ||
             payloadBytes > total - offset)
    {
        if (inProgress)
            abandonPartial();
        return refuse();
    }

    // The checks above keep received plus payloadBytes within expectedTotal, so the 32-bit sum
    // cannot wrap.
    received += (std::uint32_t)payloadBytes;
    if (!skipping)
        partial.insert (partial.end(), payload, payload + payloadBytes);

    if (received < expectedTotal)
        return (skipping && offset == 0) ? Result::oversize : Result::nothing;

    const bool wasSkipping = skipping;
    inProgress = false;
    skipping = false;

    // An oversize message whose first fragment is also its last ends here, so this is where it
    // gets reported.
    if (wasSkipping)
        return offset == 0 ? Result::oversize : Result::nothing;

    // Swapping hands over the joined bytes without copying them; the next whole message overwrites
    // completed, so the caller must take it before then.
    completed.swap (partial);
    partial.clear();
    return Result::message;
}

void FrameReassembler::abandonPartial() noexcept
{
    // expectedTotal and received may stay stale, since they are not consulted until a fragment at
    // offset 0 sets them again.
    inProgress = false;
    skipping = false;
    partial.clear();
    ++messagesAbandoned;
}

FrameReassembler::Result FrameReassembler::refuse() noexcept
{
    ++framesDropped;
    return Result::dropped;
}

} // namespace kestrove::rewrite::engine
