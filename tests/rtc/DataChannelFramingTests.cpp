/*
 * Splits messages into frames, feeds them to a FrameReassembler and checks that each message comes
 * back once and byte for byte. A message that fits the frame limit and does not begin with zero
 * travels as it is. Others are cut into fragments behind a header whose first byte is zero, which
 * is how the receiver tells the two apart. The round-trip tests take their frames from
 * DataChannelFraming, while the sequence tests build fragments by hand to get orders and offsets a
 * sender would not produce. A reassembler keeps state between frames, so each scenario starts with
 * a new one.
 */
#include "engine/rtc/DataChannelFraming.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrove::rewrite::engine
{
namespace
{
using Frames = std::vector<std::vector<std::uint8_t>>;

// Fills the message with a pattern that repeats only every 256 bytes, so lost or shifted bytes
// show up in a comparison; byte 40 is 283 modulo 256, or 27. The first byte is set apart because
// it decides whether a message can travel whole. An empty message has no first byte, and the
// argument is then ignored.
std::vector<std::uint8_t> messageOf (std::size_t size, std::uint8_t first)
{
    std::vector<std::uint8_t> m (size);
    for (std::size_t i = 0; i < size; ++i)
        m[i] = (std::uint8_t) (i * 7 + 3);
    if (size > 0)
        m[0] = first;
    return m;
}

// Copies header and payload of each frame into one owned buffer, as they would arrive at the other
// end. Returning true asks for the next frame. For a message that travels whole the buffer equals
// the message, with no header added.
Frames framesOf (const std::vector<std::uint8_t>& message, std::size_t frameLimit = DataChannelFraming::maxFrameBytes)
{
    Frames frames;
    DataChannelFraming::forEachFrame (message.data(), message.size(), frameLimit,
                                      [&] (const std::uint8_t* h, std::size_t hn, const std::uint8_t* p, std::size_t pn)
                                      {
                                          std::vector<std::uint8_t> frame (h, h + hn);
                                          frame.insert (frame.end(), p, p + pn);
                                          frames.push_back (std::move (frame));
                                          return true;
                                      });
    return frames;
}

// Builds a fragment with a 10-byte header: the zero marker, kind 1, then total and offset as
// 32-bit values with the lowest byte first. A total of 100000 is written as A0 86 01 00. Nothing
// is checked, so a test can ask for offsets and lengths that don't fit together.
std::vector<std::uint8_t> fragment (std::uint32_t total, std::uint32_t offset, std::size_t payload)
{
    std::vector<std::uint8_t> frame { 0, 1 };
    for (int i = 0; i < 4; ++i)
        frame.push_back ((std::uint8_t) (total >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        frame.push_back ((std::uint8_t) (offset >> (8 * i)));
    frame.resize (frame.size() + payload, 0x55);
    return frame;
}

FrameReassembler::Result framingFeed (FrameReassembler& r, const std::vector<std::uint8_t>& frame)
{
    return r.feed (frame.data(), frame.size());
}

TEST (DataChannelFraming, EveryMessageUpToTheLimitArrivesWholeAndOnlyAdapterFramesStartWithZero)
{
    // Equal to the largest size tested below, so a message exactly at the limit has to be
    // accepted.
    constexpr std::size_t limit = 262144;
    // The stack's own largest frame, what most peers announce, a small announcement, the smallest usable one,
    // and an announcement above what the stack carries (frames stay at 65536).
    for (std::size_t frameLimit : { 65536, 16384, 11, 262144 })
    {
        const auto largestFrame = std::min (frameLimit, DataChannelFraming::maxFrameBytes);
        // The sizes sit on both sides of each boundary. With frames of 65536 bytes a fragment
        // carries 65526 bytes after its header, so 65527 bytes starting with zero need two
        // fragments. A message of 65537 bytes is split whatever its first byte, into payloads of
        // 65526 and 11.
        for (std::size_t size :
             { 0, 1, 2, 9, 10, 11, 12, 16384, 16385, 65526, 65527, 65535, 65536, 65537, 200000, 262144 })
        {
            if (frameLimit < 1000 && size > 20000)
                continue; // tens of thousands of frames add nothing here
            for (std::uint8_t first : { 0, 1, 26, 255 })
            {
                SCOPED_TRACE ("frame limit " + std::to_string (frameLimit) + " size " + std::to_string (size) +
                              " first byte " + std::to_string (first));
                const auto message = messageOf (size, first);
                const auto frames = framesOf (message, frameLimit);

                // An empty message does not count as whole. It is sent as a single framed piece,
                // so that it too is delivered exactly once.
                const bool whole = size >= 1 && size <= largestFrame && first != 0;
                EXPECT_EQ (DataChannelFraming::travelsWhole (message.data(), message.size(), frameLimit), whole);
                if (whole)
                {
                    ASSERT_EQ (frames.size(), 1u);
                    EXPECT_EQ (frames[0], message);
                }

                FrameReassembler reassembler (limit);
                int delivered = 0;
                for (const auto& frame : frames)
                {
                    EXPECT_LE (frame.size(), largestFrame);
                    EXPECT_EQ (frame[0] == 0, ! whole);
                    const auto result = framingFeed (reassembler, frame);
                    if (result == FrameReassembler::Result::message)
                    {
                        ++delivered;
                        EXPECT_EQ (reassembler.message(), message);
                    }
                    else
                        EXPECT_EQ (result, FrameReassembler::Result::nothing);
                }
                // Catches a message that never completes as well as one delivered twice.
                EXPECT_EQ (delivered, 1);
                EXPECT_EQ (reassembler.droppedFrames(), 0u);
            }
        }
    }
}

TEST (DataChannelFraming, AFrameLimitTooSmallForAFragmentCarriesOnlyWholeMessages)
{
    // One byte less than the smallest limit that leaves room for payload behind the fragment
    // header.
    constexpr std::size_t frameLimit = DataChannelFraming::minFrameBytes - 1;
    const auto fits = messageOf (frameLimit, 1);
    EXPECT_EQ (framesOf (fits, frameLimit), Frames { fits });

    // Each of these would need a fragment: the first is too long, the second begins with zero, and
    // the third is empty.
    for (const auto& refused : { messageOf (frameLimit + 1, 1), messageOf (5, 0), messageOf (0, 0) })
    {
        int emitted = 0;
        // The callback counts its calls and returns true, so the false result can't come from the
        // callback, and the zero count shows that the refusal precedes any output.
        EXPECT_FALSE (DataChannelFraming::forEachFrame (refused.data(), refused.size(), frameLimit,
                                                        [&] (auto, auto, auto, auto) { return ++emitted, true; }));
        EXPECT_EQ (emitted, 0);
    }
}

TEST (DataChannelFraming, AMessageAboveTheLimitIsReportedOnceAndNeverBuffered)
{
    FrameReassembler reassembler (262144);
    const auto frames = framesOf (messageOf (262145, 1));
    // Four fragments of 65526 bytes carry 262104, and the remaining 41 bytes need a fifth.
    ASSERT_EQ (frames.size(), 5u);

    std::vector<FrameReassembler::Result> results;
    for (const auto& frame : frames)
        results.push_back (framingFeed (reassembler, frame));

    // The first fragment already states the total, so the message is refused before the rest
    // arrives. The later fragments give nothing and are not counted as dropped, so one oversized
    // message is reported just once.
    EXPECT_EQ (results.front(), FrameReassembler::Result::oversize);
    EXPECT_EQ (reassembler.oversizeBytes(), 262145u);
    for (std::size_t i = 1; i < results.size(); ++i)
        EXPECT_EQ (results[i], FrameReassembler::Result::nothing);

    // The link goes on: the next message is whole again.
    const auto next = messageOf (300, 2);
    ASSERT_EQ (framingFeed (reassembler, next), FrameReassembler::Result::message);
    EXPECT_EQ (reassembler.message(), next);
    EXPECT_EQ (reassembler.droppedFrames(), 0u);
}

TEST (DataChannelFraming, FramesOutOfSequenceAreDroppedAndCounted)
{
    using R = FrameReassembler::Result;
    struct Case
    {
        const char* name;
        std::vector<std::vector<std::uint8_t>> frames;
        std::vector<R> expected;
        // The first counts frames refused, the second counts messages begun but never completed. A
        // gap raises both: after 65526 bytes the next offset must be 65526, so a fragment at 65527
        // is dropped and the open message is given up.
        std::uint64_t dropped, abandoned;
    };

    // A fragment refused with no message open, such as 11 bytes for a total of 10, abandons
    // nothing. A whole message or a new start is delivered normally and only costs the unfinished
    // one. A heartbeat leaves the open message alone, so the last 4474 of its 70000 bytes still
    // complete it.
    const std::vector<Case> cases {
        { "continuation without a start", { fragment (100000, 65526, 100) }, { R::dropped }, 1, 0 },
        { "gap in the offsets",
          { fragment (100000, 0, 65526), fragment (100000, 65527, 100) },
          { R::nothing, R::dropped },
          1,
          1 },
        { "total changes midway",
          { fragment (100000, 0, 65526), fragment (100001, 65526, 100) },
          { R::nothing, R::dropped },
          1,
          1 },
        { "payload beyond the total", { fragment (10, 0, 11) }, { R::dropped }, 1, 0 },
        { "lone marker byte", { { 0 } }, { R::dropped }, 1, 0 },
        { "unknown kind", { { 0, 3, 1, 2 } }, { R::dropped }, 1, 0 },
        { "a whole message interrupts", { fragment (100000, 0, 65526), { 7, 7 } }, { R::nothing, R::message }, 0, 1 },
        { "a heartbeat between fragments is harmless",
          { fragment (70000, 0, 65526), { 0, 2 }, fragment (70000, 65526, 70000 - 65526) },
          { R::nothing, R::heartbeat, R::message },
          0,
          0 },
        { "a new start abandons the old one",
          { fragment (70000, 0, 65526), fragment (20, 0, 20) },
          { R::nothing, R::message },
          0,
          1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // New for each case, so the counters start at zero and no half-received message carries
        // over.
        FrameReassembler reassembler (262144);
        std::vector<R> results;
        for (const auto& frame : c.frames)
            results.push_back (framingFeed (reassembler, frame));
        EXPECT_EQ (results, c.expected);
        EXPECT_EQ (reassembler.droppedFrames(), c.dropped);
        EXPECT_EQ (reassembler.abandonedMessages(), c.abandoned);
    }
}

} // namespace
} // namespace kestrove::rewrite::engine
