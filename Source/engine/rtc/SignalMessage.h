#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrove::rewrite::engine
{

/** One message of LAN signalling, carried as a frame on the TCP stream (integers little-endian):

        0 "KSS"   3 version 1   4 kind 1..5   5 u32 L1   9 text (L1 bytes)   9+L1 u32 L2   13+L1 extra (L2 bytes)

    so a frame is 13 to 65805 bytes. */
struct SignalMessage
{
    enum Kind : std::uint8_t
    {
        introduction = 1, ///< dialler: its display name
        offer = 2,        ///< dialler: the offer's SDP
        answer = 3,       ///< accepting side: the answer's SDP
        candidate = 4,    ///< both: one ICE candidate line, `extra` its mid
        refusal = 5       ///< accepting side: declined, or dropped to make room
    };

    static constexpr std::uint8_t version = 1;
    static constexpr std::size_t headBytes = 9;
    static constexpr std::size_t minFrameBytes = 13;
    static constexpr std::size_t maxTextBytes = 65536;
    static constexpr std::size_t maxIntroductionBytes = 1024;
    static constexpr std::size_t maxExtraBytes = 256;
    static constexpr std::size_t maxFrameBytes = minFrameBytes + maxTextBytes + maxExtraBytes;

    std::uint8_t kind = 0;
    juce::String text;
    juce::String extra;

    /** The most text bytes a frame of this kind may carry. */
    static std::size_t maxTextBytesOf (std::uint8_t kind) noexcept;

    /** The frame of this message. Text and extra are cut to their limits, only ever at a character boundary,
        so the receiver never sees a split UTF-8 sequence. */
    std::vector<std::uint8_t> encode() const;
};

/** Decodes the frames of one TCP stream, fed in reads of any size.

    Only a frame that is itself invalid fails the stream: a wrong magic, version or kind, a length above its
    limit, or text that is not valid UTF-8. The undecoded bytes are bounded by the largest frame plus one read:
    after decoding, what stays is at most one incomplete frame, so a valid stream never reaches the bound
    however TCP splits it. Once failed, the framer stays failed. */
class SignalFramer
{
public:
    static constexpr std::size_t maxReadBytes = 4096;
    static constexpr std::size_t maxBufferedBytes = SignalMessage::maxFrameBytes + maxReadBytes;

    /** Appends one read (at most maxReadBytes) and decodes every complete frame into `out`, in order. False
        when the stream failed; the messages of that read are then discarded. */
    bool feed (const std::uint8_t* data, std::size_t numBytes, std::vector<SignalMessage>& out);

    bool hasFailed() const noexcept { return failed; }
    std::size_t bufferedBytes() const noexcept { return inbound.size(); }

private:
    bool fail();

    std::vector<std::uint8_t> inbound;
    bool failed = false;
};

} // namespace kestrove::rewrite::engine
