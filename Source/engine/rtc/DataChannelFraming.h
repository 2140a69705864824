#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrove::rewrite::engine
{

/** How the RTC adapter carries messages over a data channel whose SCTP layer takes at most 65536 bytes per
    message (and the peer's stack perhaps fewer: the frame limit is the smaller of the two), and how it keeps
    a quiet link observably alive.

    A message of 1 byte up to the frame limit whose first byte is not 0 travels unchanged as one frame, so a
    peer that sends plain messages is understood. Every other message (larger, empty, or starting with 0)
    travels as fragments of at most the frame limit. Wire messages start with their type 1..26, never 0, so
    a frame that starts with 0 is always adapter framing:

        fragment:   [0x00][0x01][u32 total size LE][u32 offset LE][bytes offset .. offset + n)
        heartbeat:  [0x00][0x02]

    The fragments of one message are sent back to back and the channel is reliable and ordered, so a
    receiver joins them in sequence; anything out of sequence is a broken peer and is dropped. */
namespace DataChannelFraming
{
constexpr std::size_t maxFrameBytes = 65536;
constexpr std::uint8_t marker = 0x00;
constexpr std::uint8_t fragmentKind = 0x01;
constexpr std::uint8_t heartbeatKind = 0x02;
constexpr std::size_t fragmentHeaderBytes = 10;
constexpr std::size_t heartbeatBytes = 2;
/** The smallest frame limit that still carries a fragment (a header and one byte). */
constexpr std::size_t minFrameBytes = fragmentHeaderBytes + 1;

/** The frame limit towards a peer whose stack announced the given largest message. */
constexpr std::size_t frameLimitFor (std::size_t announced) noexcept
{
    return announced < maxFrameBytes ? announced : maxFrameBytes;
}

/** True when the message goes out as one unchanged frame under the frame limit. */
bool travelsWhole (const std::uint8_t* data, std::size_t size, std::size_t frameLimit) noexcept;

/** Calls emit once per frame, in sending order, with the frame's header (empty for a whole frame) and the
    slice of the message it carries; no frame is larger than frameLimit. Stops and returns false as soon as
    emit returns false. A message that would need fragments under a limit below minFrameBytes, or one above
    4 GiB, cannot be framed and emits nothing (false). */
bool forEachFrame (const std::uint8_t* data, std::size_t size, std::size_t frameLimit,
                   const std::function<bool (const std::uint8_t* header, std::size_t headerBytes,
                                             const std::uint8_t* payload, std::size_t payloadBytes)>& emit);

/** The two bytes of a heartbeat frame. */
const std::uint8_t* heartbeatFrame() noexcept;
} // namespace DataChannelFraming

/** Joins received frames back into messages. Holds at most one partial message, never more than the limit:
    a message announced larger than the limit is skipped fragment by fragment without being buffered, and
    reported once as oversize. One receiving thread at a time. */
class FrameReassembler
{
public:
    enum class Result
    {
        nothing,   // a fragment was taken, the message is not complete yet
        message,   // a whole message is ready in message()
        oversize,  // a message above the limit started; oversizeBytes() tells its size; it is skipped
        heartbeat, // the peer's heartbeat
        dropped    // a malformed or out-of-sequence frame (counted)
    };

    explicit FrameReassembler (std::size_t maxMessageBytes);

    Result feed (const std::uint8_t* frame, std::size_t size);

    /** The completed message after Result::message; the caller may move it away. */
    std::vector<std::uint8_t>& message() noexcept { return completed; }
    std::uint64_t oversizeBytes() const noexcept { return lastOversize; }

    /** Frames refused as malformed or out of sequence, and partial messages abandoned because of them. */
    std::uint64_t droppedFrames() const noexcept { return framesDropped; }
    std::uint64_t abandonedMessages() const noexcept { return messagesAbandoned; }

private:
    Result takeFragment (const std::uint8_t* frame, std::size_t size);
    void abandonPartial() noexcept;
    Result refuse() noexcept;

    std::size_t limit;
    bool inProgress = false;
    bool skipping = false; // the message in progress is oversize and not buffered
    std::uint32_t expectedTotal = 0;
    std::uint32_t received = 0;
    std::vector<std::uint8_t> partial;
    std::vector<std::uint8_t> completed;
    std::uint64_t lastOversize = 0;
    std::uint64_t framesDropped = 0;
    std::uint64_t messagesAbandoned = 0;
};

} // namespace kestrove::rewrite::engine
