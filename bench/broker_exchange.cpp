// The pairing broker client against its bare transport, measured in the same run (wall-clock time, since the
// stand-in's own work is part of both):
//
// - one "host-token" exchange as a host job runs it (request building, exchangeWithRetry, the version-2 reply
//   check and the code and token shape checks) against the same POST sent through the same HTTP transport and
//   nothing else (ratio = exchange / bare POST, expected at most 1.2).
//
// Both mint a code at the stand-in broker (tools/broker) on loopback. Ratios compare the fastest run of each path;
// path and baseline alternate so that drift hits both.

#include "AlternatingCompare.h"
#include "BenchRuns.h"

#include "engine/foundation/HttpRequest.h"
#include "engine/foundation/SessionCodes.h"
#include "engine/rtc/BrokerClient.h"
#include "support/BrokerStandIn.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
using namespace kestrove::rewrite;
using bench::compare;

constexpr int requestTimeoutMs = 10000;
constexpr int codeLifetimeSeconds = 900;

double wallSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

juce::var hostTokenBody()
{
    auto* body = new juce::DynamicObject();
    body->setProperty ("inviteVersion", 1);
    body->setProperty ("ttlSeconds", codeLifetimeSeconds);
    return juce::var (body);
}

void BM_BrokerExchangeAgainstABarePost (benchmark::State& state)
{
    testing::TempDir folder;
    testing::BrokerStandIn broker (folder / "broker.sqlite");
    if (! broker.ready())
    {
        state.SkipWithError ("the stand-in broker did not start");
        return;
    }
    const auto origin = broker.origin();
    const auto transport = engine::makeJuceUrlTransport (
        requestTimeoutMs, [] { return false; }, engine::LoopbackHttp::allowed);
    const auto neverStop = [] (int) { return true; };
    const auto noJitter = [] { return 0.0; };
    bool allMinted = true;

    compare (
        state,
        [&]
        {
            const auto start = wallSeconds();
            const auto request = engine::makeBrokerRequest (origin, "host-token", hostTokenBody());
            const auto result = engine::exchangeWithRetry (request, transport, {}, neverStop, noJitter);
            juce::var reply;
            allMinted = allMinted && result.readV2Reply (reply) &&
                        engine::isPlausibleShareCode (engine::jsonProperty (reply, "code")) &&
                        engine::isHexToken64 (engine::jsonProperty (reply, "hostToken"));
            return wallSeconds() - start;
        },
        [&]
        {
            const auto start = wallSeconds();
            const auto response = transport (engine::makeBrokerRequest (origin, "host-token", hostTokenBody()));
            allMinted = allMinted && response.status == 200;
            return wallSeconds() - start;
        });
    if (! allMinted)
        state.SkipWithError ("an exchange did not mint a code");
}
} // namespace

BENCHMARK (BM_BrokerExchangeAgainstABarePost)
    ->Iterations (kestrove::rewrite::bench::runs (200))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
