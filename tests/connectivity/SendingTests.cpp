// Sending to peers: one message to every link, annotation strokes with their limits and lane references
// written per recipient, and the spans requested from a peer and not received yet.

#include "connectivity/ConnectivityRig.h"

#include "engine/wire/WireProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

namespace kestrove::rewrite::testing
{
namespace
{

namespace wire = engine::WireProtocol;
// Drives the service's sending side through fake links and reads back what each link was handed.
// The annotation tests build messages with stroke(), send them and pick the raw bytes apart with
// annotationsOf(), moving the rig's clock by hand to stay within or run into the rate limit. The
// last test works the other way round: it feeds index offers in through a link and asks the
// service which spans it still waits for.
constexpr std::uint8_t annotationType = 12;

wire::AnnotationMsg stroke (int points, std::int32_t owner = 0, float y = 0.5f)
{
    wire::AnnotationMsg message;
    message.kind = wire::annotationStroke;
    message.id = 7;
    for (int i = 0; i < points; ++i)
        message.points.push_back ({ (float) i, owner, 0, 0, y });
    return message;
}

/** One ANNOTATION as it went out, read from its bytes: the kind and each point's lane-owner code and y (the
    decoder would refuse a code 2, which is what this test looks for). */
struct RawAnnotation
{
    std::uint8_t kind = 0;
    // As the tests expect them: 0 for the sender's own lane, 1 when the lane is the recipient's, 2
    // when it is another peer's.
    std::vector<std::uint8_t> owners;
    std::vector<float> ys;
};

// Goes through everything the link has sent so far on each call, in sending order, so callers
// compare counts before and after or index by send.
std::vector<RawAnnotation> annotationsOf (FakeLink& link)
{
    std::vector<RawAnnotation> found;
    for (const auto& message : link.sent())
    {
        const auto* bytes = static_cast<const std::uint8_t*> (message.getData());
        if (message.getSize() < 7 || bytes[0] != annotationType)
            continue;
        RawAnnotation a;
        a.kind = bytes[2];
        if (a.kind == wire::annotationStroke)
        {
            // The count is little-endian: bytes 0x00 0x02 give 0 | (2 << 8) = 512 points.
            const int count = bytes[7] | (bytes[8] << 8);
            for (int i = 0; i < count; ++i)
            {
                // Points take 12 bytes each from byte 9 on, so point 3 starts at 45, with its
                // owner at 49 and its y at 53.
                const auto* point = bytes + 9 + i * 12;
                a.owners.push_back (point[4]);
                float y = 0.0f;
                // Copied rather than cast, because y of the first point sits at byte 17, which is
                // not aligned for a float.
                std::memcpy (&y, point + 8, sizeof (y));
                a.ys.push_back (y);
            }
        }
        found.push_back (a);
    }
    return found;
}

TEST (SendingToPeers, BroadcastReachesEveryLinkAndNeedsNone)
{
    ConnectivityRig rig;
    // The second escape ends at h, which is no hex digit, so the length is 2 + 5 = 7 bytes.
    const juce::MemoryBlock message ("\x08\x02hello", 7);
    rig.service().broadcastToPeers (message);
    EXPECT_EQ (rig.linksMade(), 0);

    // Slot 1 is only seated and not counted as connected, yet the broadcast must reach it too.
    auto* one = rig.seat (1);
    auto* three = rig.connect (3);
    rig.service().broadcastToPeers (message);
    for (auto* link : { one, three })
    {
        const auto sent = link->sent();
        EXPECT_EQ (std::count (sent.begin(), sent.end(), message), 1);
    }
}

TEST (SendingToPeers, AtMostFourStrokesASecondAndControlKindsAreNeverLimited)
{
    ConnectivityRig rig;
    auto* link = rig.connect (2);
    auto& service = rig.service();
    const auto t0 = ConnectivityRig::startMs;

    struct Send
    {
        std::int64_t at;
        std::uint8_t kind;
        bool arrives;
    };
    // Four strokes by +300 use up the second, so the one at +900 is dropped. The one at +1001
    // comes more than a second after the first and passes, which also shows that the dropped
    // stroke, the erase and the clear took no place in the limit.
    for (const auto& s :
         { Send { t0, wire::annotationStroke, true }, Send { t0 + 100, wire::annotationStroke, true },
           Send { t0 + 200, wire::annotationStroke, true }, Send { t0 + 300, wire::annotationStroke, true },
           Send { t0 + 400, wire::annotationErase, true }, Send { t0 + 900, wire::annotationStroke, false },
           Send { t0 + 950, wire::annotationClear, true }, Send { t0 + 1001, wire::annotationStroke, true } })
    {
        const auto before = annotationsOf (*link).size();
        rig.clockMs = s.at;
        auto message = stroke (3);
        message.kind = s.kind;
        if (s.kind != wire::annotationStroke)
            message.points.clear();
        service.sendAnnotation (message);
        EXPECT_EQ (annotationsOf (*link).size() - before, s.arrives ? 1u : 0u) << "at +" << (s.at - t0);
    }

    // Eight sends less the one dropped leave 7, and this stroke must not add to them.
    service.sendAnnotation (stroke (0));
    EXPECT_EQ (annotationsOf (*link).size(), 7u) << "a stroke without points goes to nobody";
}

TEST (SendingToPeers, StrokesAreCutAndClampedAndLaneOwnersWrittenPerRecipient)
{
    ConnectivityRig rig;
    std::map<unsigned, FakeLink*> links;
    for (const unsigned slot : { 2u, 3u, 4u })
        links[slot] = rig.connect (slot);
    auto& service = rig.service();

    service.sendAnnotation (stroke (600));
    auto mixed = stroke (3);
    mixed.points[0].y = -0.2f;
    mixed.points[1].y = 1.7f;
    // NaN compares false with everything, so a plain range check could let it through; it has to
    // go out as 0.
    mixed.points[2].y = std::numeric_limits<float>::quiet_NaN();
    // The three strokes lie within 2 ms, below the limit of four, so all of them go out.
    rig.clockMs += 1;
    service.sendAnnotation (mixed);
    rig.clockMs += 1;
    service.sendAnnotation (stroke (2, 3)); // drawn on slot 3's lane

    for (const auto& [slot, link] : links)
    {
        const auto got = annotationsOf (*link);
        ASSERT_EQ (got.size(), 3u);
        EXPECT_EQ (got[0].owners.size(), 512u);
        EXPECT_EQ (got[1].ys, (std::vector<float> { 0.0f, 1.0f, 0.0f }));
        EXPECT_EQ (got[0].owners[0], 0) << "the sender's own lane";
        // The same message is written differently per link: slot 3 reads its own lane as 1, while
        // slots 2 and 4 read 2.
        const std::uint8_t expected = slot == 3 ? 1 : 2;
        EXPECT_EQ (got[2].owners, (std::vector<std::uint8_t> { expected, expected })) << "slot " << slot;
    }
}

TEST (SendingToPeers, OutstandingRequestsAreReportedAsSpansPerStream)
{
    ConnectivityRig rig;
    auto* link = rig.connect (2);
    rig.processor.getChunkSender().stop();

    // Delivers an index offer as if the peer had sent it. The fake link never answers the request
    // that follows, so the chunk stays outstanding.
    const auto offer = [&] (std::uint16_t stream, std::uint8_t type, int tickStart, int tickEnd)
    {
        engine::ChunkStore::IndexEntry entry;
        entry.key = { 0, tickStart, tickEnd, stream, type };
        entry.contentHash = 0x1234 + (std::uint64_t) tickStart;
        link->receive (wire::encodeIndexOffer (&entry, 1));
    };
    offer (2, 0, 0, 960);
    offer (2, 0, 960, 1920);
    offer (5, 2, 0, 1); // a file stream's part

    std::vector<ConnectivityService::OutstandingRow> rows;
    rig.service().getOutstandingByStream (2, rows);
    ASSERT_EQ (rows.size(), 1u) << "file streams are not reported";
    EXPECT_EQ (rows[0].streamId, 2);
    // 960 ticks make 1.0, and the touching chunks 0 to 960 and 960 to 1920 join into one span.
    EXPECT_EQ (rows[0].spans, (std::vector<std::pair<float, float>> { { 0.0f, 2.0f } }));

    offer (2, 0, 2880, 3840);
    rig.service().getOutstandingByStream (2, rows);
    ASSERT_EQ (rows.size(), 1u);
    // Nothing was offered from 1920 to 2880, so 2880 to 3840 stays a span of its own, 3.0 to 4.0.
    EXPECT_EQ (rows[0].spans, (std::vector<std::pair<float, float>> { { 0.0f, 2.0f }, { 3.0f, 4.0f } }));

    // The vector still holds the row for slot 2, so the query has to clear it even when it finds
    // nothing.
    rig.service().getOutstandingByStream (4, rows);
    EXPECT_TRUE (rows.empty());
}

} // namespace
} // namespace kestrove::rewrite::testing
