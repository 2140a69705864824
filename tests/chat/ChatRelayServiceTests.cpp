/*
 * Checks how chat lines travel through the Hub's store: an instance hands a line to the Hub, which
 * keeps it for the others and broadcasts it to its peers, and each instance fetches what is new by
 * polling. Every instance also keeps its own list with its own ids from 1, which messagesAfter()
 * reads, refused lines included. The tests set the process clock by hand because the rate limit
 * depends on it, and switch process.hub to replace or remove the Hub.
 */
#include "chat/ChatTestSupport.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using SendResult = ChatRelayService::SendResult;

namespace
{

std::vector<juce::String> textsOf (const std::vector<ChatRelayService::Message>& messages)
{
    std::vector<juce::String> texts;

    for (const auto& message : messages)
        texts.push_back (message.text);

    return texts;
}

} // namespace

TEST (ChatRelay, RateLimitAndLinesThatReachNoHubAreKept)
{
    Process process;
    Instance hub (process, 1, "Hub");
    process.hub = &hub;
    const auto start = process.clockMs;

    for (int i = 0; i < 11; ++i)
    {
        process.clockMs = start + i * 90;
        hub.chat->sendChat ("line " + juce::String (i), 4);
    }

    process.clockMs = start + 2100;
    hub.chat->sendChat ("after the window", 4);
    hub.chat->sendChat ({}, 4);

    process.hub = nullptr;
    // Five seconds on, the rate limit cannot be the cause of a refusal, so the status shows the
    // absent Hub.
    process.clockMs += 5000;
    hub.chat->sendChat ("into the void", -1);

    const auto messages = hub.chat->messagesAfter (0);
    ASSERT_EQ (messages.size(), 13u) << "the empty line is neither sent nor listed";

    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (messages[(size_t) i].status, SendResult::handedToHub) << i;

    EXPECT_EQ (messages[10].status, SendResult::rateLimited);
    EXPECT_EQ (messages[11].status, SendResult::handedToHub);
    EXPECT_EQ (messages[12].status, SendResult::noHub);
    EXPECT_EQ (messages[12].text, "into the void");
    EXPECT_TRUE (messages[12].mine);
    EXPECT_EQ (hub.broadcastLines.size(), 11u) << "refused lines never reach the peers";
}

TEST (ChatRelay, AClockSetBackOpensAFreshWindowRatherThanRefusingLinesForHours)
{
    // The wall clock is set back an hour (corrected after a wake-up) just after a line; lines typed a minute
    // apart afterwards are not too many at once.
    Process process;
    Instance hub (process, 1, "Hub");
    process.hub = &hub;
    hub.chat->sendChat ("before the correction", -1);
    // Measured from the earlier line, the elapsed time is now negative, minus 59 minutes at the
    // first new line. A plain check for less than the window would count all twelve lines into it
    // and refuse those beyond the tenth.
    process.clockMs -= 3600 * 1000;

    for (int i = 0; i < 12; ++i)
    {
        process.clockMs += 60 * 1000;
        hub.chat->sendChat ("minute " + juce::String (i), -1);
    }

    const auto messages = hub.chat->messagesAfter (0);
    const auto refused = std::count_if (messages.begin(), messages.end(),
                                        [] (const auto& m) { return m.status == SendResult::rateLimited; });
    EXPECT_EQ (refused, 0);
    EXPECT_EQ (hub.broadcastLines.size(), 13u);
}

TEST (ChatRelay, LinesReachEveryInstanceOnceAndNeverEchoBack)
{
    Process process;
    Instance hub (process, 1, "Hub");
    Instance track (process, 2, "Track");
    Instance other (process, 3, "Other");
    process.hub = &hub;

    track.chat->sendChat ("from the track", 9);
    track.chat->pollRelay();
    EXPECT_TRUE (track.chat->messagesAfter (1).empty()) << "an own line is not returned to its writer";

    hub.chat->sendChat ("from the hub", 10);
    // A peer's CHAT arrives at the Hub; it is stored but not sent on.
    hub.endpoint.appendRelayRecord (0, 3, "Pat", "from a peer", 11, true);

    track.chat->pollRelay();
    hub.chat->pollRelay();
    other.chat->pollRelay();
    // The second poll must add nothing, since the read position already stands past the last
    // record; the count of three below would otherwise rise.
    other.chat->pollRelay();

    EXPECT_EQ (textsOf (track.chat->messagesAfter (1)), (std::vector<juce::String> { "from the hub", "from a peer" }))
        << "the own line advanced the read position without coming back";

    const auto onOther = other.chat->messagesAfter (0);
    ASSERT_EQ (onOther.size(), 3u);
    for (const auto& message : onOther)
        EXPECT_EQ (message.slot, ChatRelayService::relayedSlot) << message.text;

    // Id 1 is the Hub's own line, which it sent before polling.
    const auto onHub = hub.chat->messagesAfter (1);
    ASSERT_EQ (onHub.size(), 2u);
    EXPECT_EQ (onHub[0].text, "from the track");
    EXPECT_EQ (onHub[0].slot, ChatRelayService::relayedSlot);
    EXPECT_EQ (onHub[1].slot, 3) << "the Hub tells its peers apart";
    EXPECT_EQ (onHub[1].author, "Pat");

    EXPECT_EQ (hub.broadcastLines,
               (std::vector<std::pair<juce::String, int>> { { "from the track", 9 }, { "from the hub", 10 } }));
}

TEST (ChatRelay, StoreAndListsKeepTheLast256)
{
    Process process;
    Instance hub (process, 1, "Hub");
    Instance track (process, 2, "Track");
    process.hub = &hub;

    for (int i = 0; i < 300; ++i)
    {
        process.clockMs += ChatRelayService::rateWindowMs + 1;
        hub.chat->sendChat ("line " + juce::String (i), i);
    }

    track.chat->pollRelay();
    const auto received = track.chat->messagesAfter (0);
    ASSERT_EQ (received.size(), 256u);
    EXPECT_EQ (received.front().text, "line 44");
    EXPECT_EQ (received.back().text, "line 299");

    const auto own = hub.chat->messagesAfter (0);
    ASSERT_EQ (own.size(), 256u);
    EXPECT_EQ (own.front().id, 45);
}

TEST (ChatRelay, ARecreatedHubIsNoticedAndEachHubKeepsItsReadPosition)
{
    Process process;
    Instance track (process, 2, "Track");
    auto first = std::make_unique<Instance> (process, 1, "Hub");
    process.hub = first.get();

    first->chat->sendChat ("old hub", 1);
    track.chat->pollRelay();
    EXPECT_EQ (track.hubChanges, 0);

    Instance second (process, 5, "New hub");
    process.hub = &second;
    second.chat->sendChat ("new hub", 2);
    track.chat->pollRelay();
    track.drain();
    EXPECT_EQ (track.hubChanges, 1);

    // The first Hub still exists and still stores "old hub". That line does not come back a second
    // time because the track keeps a read position per Hub, yet the return counts as another
    // change.
    process.hub = first.get();
    first->chat->sendChat ("old hub again", 3);
    track.chat->pollRelay();
    track.drain();
    EXPECT_EQ (track.hubChanges, 2);

    EXPECT_EQ (textsOf (track.chat->messagesAfter (0)),
               (std::vector<juce::String> { "old hub", "new hub", "old hub again" }));
    EXPECT_TRUE (track.chat->hubReachable());

    // hasPolled() stays true without a Hub, which tells a Hub that went missing from a relay not
    // yet polled.
    process.hub = nullptr;
    track.chat->pollRelay();
    EXPECT_FALSE (track.chat->hubReachable());
    EXPECT_TRUE (track.chat->hasPolled());
}
