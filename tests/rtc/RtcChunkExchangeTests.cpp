#include "rtc/RtcLab.h"

// Two members in their own network namespaces, paired by pasted links only, exchange their chunks over the
// real WebRTC link with the session's own engines (sender, gossip and their serving pump).

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int chunksEach = 1000;
constexpr int fillWaitMs = 180000;     // encoding a thousand real Opus and FLAC chunks, in the sanitizer build too
constexpr int convergeWaitMs = 180000; // a bound, not an expectation: on a quiet machine it takes seconds

std::map<juce::String, juce::String> answerFields (LabProcess& peer, const juce::String& command,
                                                   const juce::String& prefix)
{
    peer.writeLine (command);
    return fieldsOf (peer.waitForLine (prefix, RtcLab::lineWaitMs));
}

/** The exchange's counters once nothing is in flight any more (bounded wait): no request outstanding, no
    serve queued, no part assembly open. A request retried while its chunk was on the way brings that chunk
    a second time, possibly after the lane is complete already. */
std::map<juce::String, juce::String> settledExchange (LabProcess& peer)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) RtcLab::lineWaitMs;
    for (;;)
    {
        auto fields = answerFields (peer, "exchange", "exchange ");
        const bool settled = ! fields.empty() && fields.at ("outstanding") == "0" && fields.at ("serveQueue") == "0" &&
                             fields.at ("assemblies") == "0";
        if (settled || fields.empty() || juce::Time::getMillisecondCounter() >= deadline)
            return fields;
        peer.collect (100);
    }
}

TEST (RtcChunkExchange, TwoThousandChunksConvergeByteIdenticalOverTheLinkIncludingAResyncedDirection)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());
    auto a = lab.peer ("a");
    auto b = lab.peer ("b");

    a->writeLine ("chunks " + juce::String (chunksEach) + " 11");
    b->writeLine ("chunks " + juce::String (chunksEach) + " 22");
    const auto heldByA = fieldsOf (a->waitForLine ("chunks ", fillWaitMs));
    const auto heldByB = fieldsOf (b->waitForLine ("chunks ", fillWaitMs));
    ASSERT_FALSE (heldByA.empty());
    ASSERT_FALSE (heldByB.empty());
    for (const auto* held : { &heldByA, &heldByB })
    {
        EXPECT_EQ (held->at ("count"), juce::String (chunksEach));
        EXPECT_GT (held->at ("flacInParts").getIntValue(), 0) << "some chunks must travel in parts";
        EXPECT_GT (held->at ("midi").getIntValue(), 0);
        EXPECT_GT (held->at ("opus").getIntValue(), 0);
    }
    EXPECT_NE (heldByA.at ("digest"), heldByB.at ("digest"));

    // b ignores what a offers at first, so a's one offer of its index goes unanswered; b gets a's chunks
    // only by asking for the whole index again once it takes them.
    b->writeLine ("receive off");
    ASSERT_TRUE (RtcLab::exchangeLinks (*a, *b).answer.isNotEmpty());
    ASSERT_TRUE (RtcLab::bothOpen (*a, *b));
    a->writeLine ("expect " + juce::String (chunksEach));
    b->writeLine ("expect " + juce::String (chunksEach));

    const auto atA = fieldsOf (a->waitForLine ("converged ", convergeWaitMs));
    ASSERT_FALSE (atA.empty()) << a->seenLines().joinIntoString ("\n");
    EXPECT_EQ (atA.at ("count"), juce::String (chunksEach));
    EXPECT_EQ (atA.at ("digest"), heldByB.at ("digest"));

    b->writeLine ("receive on");
    const auto atB = fieldsOf (b->waitForLine ("converged ", convergeWaitMs));
    ASSERT_FALSE (atB.empty()) << b->seenLines().joinIntoString ("\n");
    EXPECT_EQ (atB.at ("count"), juce::String (chunksEach));
    EXPECT_EQ (atB.at ("digest"), heldByA.at ("digest"));
    RecordProperty ("payloadBytesFromA", heldByA.at ("bytes").toStdString());
    RecordProperty ("payloadBytesFromB", heldByB.at ("bytes").toStdString());
    RecordProperty ("msToConvergeAtA", atA.at ("ms").toStdString());
    RecordProperty ("msToConvergeAtB", atB.at ("ms").toStdString());

    const auto exchangeA = settledExchange (*a);
    const auto exchangeB = settledExchange (*b);
    ASSERT_FALSE (exchangeA.empty());
    ASSERT_FALSE (exchangeB.empty());
    for (const auto* counters : { &exchangeA, &exchangeB })
        for (const auto* name : { "floodDrops", "requestsDroppedQueueFull", "requestsGivenUp", "chunksUnsendable",
                                  "filePartHashMismatch", "outstanding", "serveQueue", "assemblies" })
            EXPECT_EQ (counters->at (name), "0") << name;
    // Opus and MIDI chunks come as CHUNK messages (FLAC and silences have their own types).
    EXPECT_GE (exchangeA.at ("chunkMessages").getIntValue(),
               heldByB.at ("opus").getIntValue() + heldByB.at ("midi").getIntValue());
    EXPECT_GE (exchangeB.at ("chunkMessages").getIntValue(),
               heldByA.at ("opus").getIntValue() + heldByA.at ("midi").getIntValue());
    EXPECT_GE (exchangeB.at ("resyncsSent").getIntValue(), 1);
    EXPECT_GE (exchangeA.at ("resyncsServed").getIntValue(), 1);

    for (auto* peer : { a.get(), b.get() })
    {
        const auto link = answerFields (*peer, "stats", "stats ");
        ASSERT_FALSE (link.empty());
        EXPECT_EQ (link.at ("open"), "1");
        EXPECT_EQ (link.at ("oversize"), "0");
        EXPECT_EQ (link.at ("droppedPending"), "0");
        EXPECT_EQ (link.at ("failed"), "0");
    }

    RtcLab::quitCleanly (*a);
    RtcLab::quitCleanly (*b);
}

} // namespace
} // namespace kestrove::rewrite::testing
