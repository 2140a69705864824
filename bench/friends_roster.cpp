// One roster poll of 1000 friends applied by the friends service (the size and depth guards, the parse, the
// records' readers, the swap under the roster mutex and the rewrite of the account's cache file), against
// juce::JSON::parse of the same reply text (ratio = apply / parse, expected at most 2).
//
// Ratios compare the fastest run of each path; path and baseline alternate so that drift hits both.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ThreadClock.h"

#include "friends/FriendsService.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>

namespace kestrove::rewrite
{
/** Reaches the roster reply handler, as the message thread runs it when the GET comes back. */
class FriendsServiceProbe
{
public:
    static void applyRosterReply (FriendsService& service, const juce::String& body)
    {
        FriendsService::HttpReply reply;
        reply.ok = true;
        reply.status = 200;
        reply.body = body;
        service.handleRosterReply (service.principal, reply);
    }
    static std::size_t rosterSize (const FriendsService& service) { return service.snapshot().friends.size(); }
};
} // namespace kestrove::rewrite

namespace
{
using namespace kestrove::rewrite;
using bench::compare;
using bench::threadSeconds;

constexpr int rosterFriends = 1000;

juce::String rosterReply()
{
    juce::String text = "{\"friends\":[";
    for (int i = 0; i < rosterFriends; ++i)
        text << (i == 0 ? "" : ",") << "{\"id\":\"" << (100000 + i) << "\",\"displayName\":\"Friend number " << i
             << "\",\"sinceMs\":1700000000000,\"avatarSeed\":\"seed-" << i << "\",\"nickname\":\"Nick " << i << "\"}";
    text << "],\"blocked\":[],\"rosterRev\":\"r42\",\"self\":{\"id\":\"7\",\"displayName\":\"Me\","
            "\"avatarSeed\":\"seed-me\"}}";
    return text;
}

void BM_RosterPollOf1000FriendsApplied (benchmark::State& state)
{
    testing::TempDir dir;
    FriendsService service;
    service.configure ("https://localhost:1", [] { return juce::String ("bench-bearer"); });
    service.setRosterCacheFile (dir / FriendsService::rosterCacheFileName);
    const auto body = rosterReply();

    compare (
        state,
        [&]
        {
            const auto start = threadSeconds();
            FriendsServiceProbe::applyRosterReply (service, body);
            return threadSeconds() - start;
        },
        [&]
        {
            const auto start = threadSeconds();
            benchmark::DoNotOptimize (juce::JSON::parse (body));
            return threadSeconds() - start;
        });
    if (FriendsServiceProbe::rosterSize (service) != (std::size_t) FriendsService::maxRosterEntries)
        state.SkipWithError ("the roster was not applied");
}
} // namespace

BENCHMARK (BM_RosterPollOf1000FriendsApplied)
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond)
    ->Iterations (kestrove::rewrite::bench::runs (200));
