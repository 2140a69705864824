/*
 * Checks how the host's transport reaches other threads through the shared capture status. The
 * first tests publish positions and read the snapshot back on one thread, covering defaults, a
 * missing play head, and which tempo, position, meter and loop values are accepted. The last runs
 * one writer against three readers to show that a snapshot is always read whole. The sequence word
 * advances by two per publication, which lets tests count publications exactly.
 */
#include "engine/timeline/CaptureStatus.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace kestrove::rewrite
{
namespace
{

using Position = juce::AudioPlayHead::PositionInfo;

// The 3/4 meter differs from the 4/4 default, so a test can tell a published meter from an
// untouched one. No loop is set; tests add one when they need it.
Position playingAt (double ppq, double bpm)
{
    Position p;
    p.setIsPlaying (true);
    p.setPpqPosition (ppq);
    p.setBpm (bpm);
    p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
    return p;
}

TEST (HostTransportSnapshot, StartsAtTheConstructionDefaults)
{
    CaptureStatus status;
    const auto s = readHostSnapshot (status);
    EXPECT_EQ (s.bpm, 120.0);
    EXPECT_EQ (s.ppqPosition, 0.0);
    EXPECT_FALSE (s.isPlaying);
    EXPECT_FALSE (s.isLooping);
    EXPECT_EQ (s.timeSigNumerator, 4);
    EXPECT_EQ (s.timeSigDenominator, 4);
    // Nothing has been published yet: the sequence word is 0 and the block anchor has no frame,
    // shown by -1.
    EXPECT_EQ (status.snapshot.sequenceWord (), 0u);
    EXPECT_EQ (status.blockAnchor.read ().frame, -1);
}

TEST (HostTransportSnapshot, WithoutPositionKeepsTempoPositionAndMeterButStops)
{
    CaptureStatus status;
    auto p = playingAt (12.5, 97.0);
    p.setIsLooping (true);
    p.setLoopPoints (juce::AudioPlayHead::LoopPoints { 8.0, 16.0 });
    publishHostSnapshot (status, p);
    ASSERT_TRUE (readHostSnapshot (status).isLooping);

    // The cast selects the play head overload, as a bare nullptr does not name that type. No play
    // head means stopped and not looping, with the loop points back at 0, while the last tempo,
    // position and meter remain.
    publishHostSnapshot (status, static_cast<const juce::AudioPlayHead*> (nullptr));
    const auto s = readHostSnapshot (status);
    EXPECT_EQ (s.bpm, 97.0);
    EXPECT_EQ (s.ppqPosition, 12.5);
    EXPECT_EQ (s.timeSigNumerator, 3);
    EXPECT_FALSE (s.isPlaying);
    EXPECT_FALSE (s.isLooping);
    EXPECT_EQ (s.loopStartPpq, 0.0);
    EXPECT_EQ (s.loopEndPpq, 0.0);
    // Two publications at two steps each; the one without a play head counts as well.
    EXPECT_EQ (status.snapshot.sequenceWord (), 4u);
}

TEST (HostTransportSnapshot, TempoIsPublishedUnclampedAndNonFinitePositionIsIgnored)
{
    CaptureStatus status;
    publishHostSnapshot (status, playingAt (4.0, 400.0));
    EXPECT_EQ (readHostSnapshot (status).bpm, 400.0);
    EXPECT_TRUE (status.tempoSeen.load ());

    // Fields are judged one by one: the NaN position is dropped and 4.0 stays, yet the tempo of 10
    // from the same call is taken.
    publishHostSnapshot (status, playingAt (std::nan (""), 10.0));
    const auto s = readHostSnapshot (status);
    EXPECT_EQ (s.bpm, 10.0);
    EXPECT_EQ (s.ppqPosition, 4.0);
}

TEST (HostTransportSnapshot, OnlyPlausibleTimeSignaturesArePublished)
{
    struct Case
    {
        int numerator, denominator;
        bool published;
    };
    // 7/6 fails because 6 is not a power of two. Numerators 0 and 65 and denominator 128 are out
    // of range, while 64/64 is still accepted.
    for (const auto c : { Case { 7, 6, false }, Case { 0, 4, false }, Case { 65, 4, false }, Case { 6, 8, true },
                          Case { 64, 64, true }, Case { 5, 128, false } })
    {
        // A fresh status per case, so a refused meter must leave 4/4 in place and the seen flag
        // false. Numerator and denominator are taken or refused together.
        CaptureStatus status;
        Position p;
        p.setTimeSignature (juce::AudioPlayHead::TimeSignature { c.numerator, c.denominator });
        publishHostSnapshot (status, p);
        const auto s = readHostSnapshot (status);
        EXPECT_EQ (s.timeSigNumerator, c.published ? c.numerator : 4) << c.numerator << "/" << c.denominator;
        EXPECT_EQ (s.timeSigDenominator, c.published ? c.denominator : 4) << c.numerator << "/" << c.denominator;
        EXPECT_EQ (status.timeSigSeen.load (), c.published);
    }
}

TEST (HostTransportSnapshot, LoopNeedsPointsWithEndAfterStart)
{
    struct Case
    {
        bool looping;
        bool points;
        double start, end;
        bool published;
    };
    // Besides one valid loop, the cases are an empty range, a reversed one, looping without
    // points, points without looping, and an infinite end. A refused loop publishes 0 for both
    // points, so readers never meet a leftover range.
    for (const auto c : { Case { true, true, 4.0, 8.0, true }, Case { true, true, 8.0, 8.0, false },
                          Case { true, true, 8.0, 4.0, false }, Case { true, false, 0.0, 4.0, false },
                          Case { false, true, 0.0, 4.0, false }, Case { true, true, 0.0, HUGE_VAL, false } })
    {
        CaptureStatus status;
        auto p = playingAt (4.0, 120.0);
        p.setIsLooping (c.looping);
        if (c.points)
            p.setLoopPoints (juce::AudioPlayHead::LoopPoints { c.start, c.end });
        publishHostSnapshot (status, p);
        const auto s = readHostSnapshot (status);
        EXPECT_EQ (s.isLooping, c.published) << c.start << ".." << c.end;
        EXPECT_EQ (s.loopStartPpq, c.published ? c.start : 0.0);
        EXPECT_EQ (s.loopEndPpq, c.published ? c.end : 0.0);
    }
}

// Every field of a published value is derived from one counter; a torn read would mix two counters. The writer
// starts only once every reader is reading and goes on until each has read a minimum of its values while it
// was still writing, so the run can neither pass without overlap nor end before the readers had their turn.
TEST (HostTransportSnapshot, ReadersNeverSeeATornSnapshot)
{
    constexpr int readerCount = 3;
    constexpr std::int64_t minimumWrites = 200000;
    constexpr std::int64_t minimumOverlappingReads = 20000;
    constexpr auto bound = std::chrono::seconds (60);

    CaptureStatus status;
    std::atomic<bool> stop { false };
    std::atomic<int> readersReading { 0 };
    std::atomic<std::int64_t> torn { 0 };
    std::array<std::atomic<std::int64_t>, readerCount> overlapping {};
    std::int64_t written = 0;
    bool readersStarted = false;

    // True once each reader has counted enough comparable reads. The counters are atomic because
    // the writer polls them while the readers add to them.
    const auto everyReaderOverlapped = [&]
    {
        for (const auto& count : overlapping)
            if (count.load() < minimumOverlappingReads)
                return false;
        return true;
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < readerCount; ++r)
        readers.emplace_back (
            [&, r]
            {
                // One full read before reporting in, so the writer's wait ends only when each
                // reader has really started.
                readHostSnapshot (status);
                ++readersReading;
                while (!stop.load ())
                {
                    const auto s = readHostSnapshot (status);
                    // The tempo carries the writer's counter. Whole numbers of this size are exact
                    // in a double, so the cast recovers it and the products below can be compared
                    // with ==.
                    const auto i = static_cast<std::int64_t> (s.bpm);
                    if (i == 120)
                        continue; // the construction default (or the writer's own 120th value): nothing to compare
                    ++overlapping[(std::size_t) r];
                    // For counter 7 a whole snapshot holds position 14, loop 21 to 28, playing,
                    // not looping, and meter 7 over -7. A mix of two publications breaks at least
                    // one of these relations.
                    const bool consistent = s.ppqPosition == s.bpm * 2.0 && s.loopStartPpq == s.bpm * 3.0 &&
                                            s.loopEndPpq == s.bpm * 4.0 && s.isPlaying == ((i & 1) != 0) &&
                                            s.isLooping == ((i & 1) == 0) &&
                                            s.timeSigNumerator == static_cast<std::int32_t> (i) &&
                                            s.timeSigDenominator == static_cast<std::int32_t> (-i);
                    if (!consistent)
                        ++torn;
                }
            });

    std::thread writer (
        [&]
        {
            // Gives up waiting after 60 seconds but carries on writing, so the stop flag is still
            // set at the end and the joins can finish.
            readersStarted = testing::waitUntil ([&] { return readersReading.load() == readerCount; }, 60000);
            const auto deadline = std::chrono::steady_clock::now() + bound;
            for (std::int64_t i = 1;; ++i)
            {
                HostTransportSnapshot s;
                const auto v = static_cast<double> (i);
                s.bpm = v;
                s.ppqPosition = v * 2.0;
                s.isPlaying = (i & 1) != 0;
                s.isLooping = (i & 1) == 0;
                s.loopStartPpq = v * 3.0;
                s.loopEndPpq = v * 4.0;
                s.timeSigNumerator = static_cast<std::int32_t> (i);
                s.timeSigDenominator = static_cast<std::int32_t> (-i);
                // Publishes to the snapshot directly, since publishHostSnapshot would refuse
                // meters such as 7 over -7.
                status.snapshot.publish (s);
                written = i;
                // The clock and the readers' counters are looked at only once per 1024 writes,
                // which keeps the writer busy publishing. The earliest exit is therefore the first
                // multiple of 1024 past the minimum, 200704. The deadline ends the run if a reader
                // falls behind, and the overlap check below then fails.
                if (i % 1024 == 0 && i >= minimumWrites &&
                    (everyReaderOverlapped() || std::chrono::steady_clock::now() > deadline))
                    break;
            }
            stop = true;
        });

    // The readers loop until the writer sets the stop flag. After the joins the plain variables
    // `written` and `readersStarted` can be read without a race.
    writer.join ();
    for (auto& t : readers)
        t.join ();

    EXPECT_TRUE (readersStarted) << "the readers never started";
    EXPECT_EQ (torn.load (), 0);
    for (int r = 0; r < readerCount; ++r)
        EXPECT_GE (overlapping[(std::size_t) r].load(), minimumOverlappingReads) << "reader " << r;
    // Two steps per publication and none lost: 200704 writes would leave 401408. The cast to 32
    // bits wraps the expected value just as the word itself wraps.
    EXPECT_EQ (status.snapshot.sequenceWord(), static_cast<std::uint32_t> (2 * written));
}

} // namespace
} // namespace kestrove::rewrite
