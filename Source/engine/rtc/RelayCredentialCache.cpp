/*
 * Serves relay configuration to pairing steps, at once from a fresh cache or later from a parked
 * list. A step that parks joins or starts a fetch and sets a timer; whichever answers first
 * releases it. The job runs on copies and posts its result back, where the weak self pointer, the
 * shutdown flag and the generation number decide whether it still counts. The cached servers, the
 * parked list and the in-flight flag carry no lock, so the calls that touch them belong on one
 * thread.
 */
#include "engine/rtc/RelayCredentialCache.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/ThreadPoolDrain.h"

#include <juce_events/juce_events.h>

namespace kestrove::rewrite::engine
{
namespace
{
class FetchJob final : public juce::ThreadPoolJob
{
public:
    explicit FetchJob (std::function<void()> b)
        : juce::ThreadPoolJob (RelayCredentialCache::jobName), body (std::move (b))
    {
    }

    JobStatus runJob() override
    {
        body();
        return jobHasFinished;
    }

private:
    std::function<void()> body;
};
} // namespace

RelayCredentialCache::RelayCredentialCache (Hooks h) : hooks (std::move (h))
{
    ensureDefaults();
}

// The pool is drained while the members still exist; dropping self afterwards makes late timers
// and posted results find nothing and return.
RelayCredentialCache::~RelayCredentialCache()
{
    shutDown();
    self.reset();
}

void RelayCredentialCache::shutDown()
{
    beginShutdown();
    if (poolDrained)
        return;
    poolDrained = true;
    if (relayCredsPool != nullptr)
        hooks.drainPool (*relayCredsPool, drainPoolMs);
    relayCredsPool.reset(); // its workers have ended
}

// Fills only the hooks left empty, so they can be called without a check. cloudAccess, fetch and
// transport stay empty here and are settled in startRelayCredsFetch.
void RelayCredentialCache::ensureDefaults()
{
    if (! hooks.wallClockMs)
        hooks.wallClockMs = [] { return juce::Time::currentTimeMillis(); };

    if (! hooks.callAfterDelay)
        hooks.callAfterDelay = [] (int ms, std::function<void()> call)
        { juce::Timer::callAfterDelay (ms, std::move (call)); };

    if (! hooks.postToMessageThread)
        hooks.postToMessageThread = [] (std::function<void()> call)
        {
            if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
                juce::MessageManager::callAsync (std::move (call));
            else
                call();
        };

    if (! hooks.runJob)
        hooks.runJob = [this] (std::function<void()> job)
        {
            if (relayCredsPool == nullptr)
                relayCredsPool = std::make_unique<juce::ThreadPool> (poolThreads);
            relayCredsPool->addJob (new FetchJob (std::move (job)), true);
        };

    if (! hooks.removeJobs)
        hooks.removeJobs = [this] (int timeoutMs)
        {
            if (relayCredsPool != nullptr)
                relayCredsPool->removeAllJobs (true, timeoutMs);
        };

    if (! hooks.drainPool)
        hooks.drainPool = [] (juce::ThreadPool& pool, int timeoutMs) { drainThreadPool (pool, timeoutMs, poolName); };

    if (! hooks.cloudOrigin)
        hooks.cloudOrigin = [] { return juce::String(); };
    if (! hooks.bearerCredential)
        hooks.bearerCredential = [] { return juce::String(); };
}

// A fetch time of 0 means nothing is cached. Fetched at 1000000, the credentials are fresh through
// 1239999 and stale from 1240000; a clock set back to 999999 also makes them stale, since their
// age is no longer known.
bool RelayCredentialCache::isFresh() const
{
    const auto now = hooks.wallClockMs();
    return relayCredsFetchedAtMs > 0 && now >= relayCredsFetchedAtMs && now - relayCredsFetchedAtMs < freshForMs;
}

IceConfig RelayCredentialCache::iceFromCache() const
{
    IceConfig ice;
    ice.turnServers = relayIceCache;
    return ice;
}

IceConfig RelayCredentialCache::iceWithoutRelay()
{
    return IceConfig {};
}

void RelayCredentialCache::withTransportIce (Run run, Cancel cancel)
{
    if (! run)
        return;

    if (! relayIceCache.empty() && isFresh())
    {
        run (iceFromCache());
        return;
    }

    // Parked before the fetch starts, because hooks that run the job and post at once deliver the
    // result inside startRelayCredsFetch, and the step must already be in the list then.
    parkedIceAttempts.emplace_back (std::move (run), std::move (cancel));
    logToDiagnostics ("PAIR: relay credentials not cached - parking this attempt behind a TURN credential fetch "
                      "(waiters now " +
                      juce::String ((int) parkedIceAttempts.size()) + ")");
    startRelayCredsFetch();

    std::weak_ptr<RelayCredentialCache*> weak = self;
    hooks.callAfterDelay (parkWaitMs,
                          [weak]
                          {
                              if (auto cache = weak.lock())
                                  (*cache)->parkTimedOut();
                          });
}

void RelayCredentialCache::cancelParked()
{
    if (parkedIceAttempts.empty())
        return;
    // Taken out first: a cancel that parks a new step leaves it parked.
    auto cancelled = std::move (parkedIceAttempts);
    parkedIceAttempts.clear();
    logToDiagnostics ("PAIR: cancelling " + juce::String ((int) cancelled.size()) +
                      " attempt(s) parked behind the TURN credential fetch");
    for (auto& parked : cancelled)
        if (parked.second)
            parked.second();
}

void RelayCredentialCache::removeFetchJobs (int timeoutMs)
{
    hooks.removeJobs (timeoutMs);
    // A fetch that began still posts its result, so it stays in flight. One that never began is
    // written off here, and the new generation makes sure no result can be taken for it.
    if (! relayCredsInFlight || latestFetchBegan->load())
        return;
    relayCredsInFlight = false;
    ++relayCredsGeneration;
}

void RelayCredentialCache::startRelayCredsFetch()
{
    const auto now = hooks.wallClockMs();
    // A fetch started at 100000 blocks another through 129999. From 130000 a new one may start
    // beside it, and the higher generation then voids whatever the old one still delivers.
    if ((relayCredsInFlight && now - relayCredsStartedAtMs < staleFetchMs) || shuttingDown->load())
        return;

    if (! hooks.transport)
    {
        // The transport holds the flag weakly and not the cache, so a request that outlives the
        // cache reads the missing flag as an order to abort.
        std::weak_ptr<std::atomic<bool>> abort = shuttingDown;
        hooks.transport = makeJuceUrlTransport (
            RelayCredentials::requestTimeoutMs,
            [abort]
            {
                auto flag = abort.lock();
                return flag == nullptr || flag->load();
            },
            LoopbackHttp::refused);
    }

    relayCredsInFlight = true;
    relayCredsStartedAtMs = now;
    const auto generation = ++relayCredsGeneration;
    // Each fetch gets its own flag: an older job that starts late sets its own and cannot make
    // this one look begun.
    latestFetchBegan = std::make_shared<std::atomic<bool>> (false);

    // The job works on copies only; the result goes back to the message thread and is applied there only
    // while this fetch is still the latest one.
    const auto origin = hooks.cloudOrigin();
    const auto bearer = hooks.bearerCredential ? hooks.bearerCredential() : juce::String();
    const bool access = hooks.cloudAccess ? hooks.cloudAccess() : origin.isNotEmpty();
    const auto fetch = hooks.fetch ? hooks.fetch : Fetch (fetchRelayCredentials);
    const auto transport = hooks.transport;
    const auto post = hooks.postToMessageThread;
    std::weak_ptr<RelayCredentialCache*> weak = self;

    hooks.runJob (
        [origin, bearer, access, fetch, transport, post, weak, generation, began = latestFetchBegan]
        {
            began->store (true);
            RelayFetchResult result;
            // A standard exception leaves the result as constructed, which is also what
            // fetchRelayCredentials returns when a request fails. It is still posted, so the
            // parked steps need not wait for their timer.
            try
            {
                result = fetch (origin, bearer, access, transport);
            }
            catch (const std::exception& e)
            {
                logToDiagnostics (juce::String ("PAIR: relay credential fetch threw: ") + e.what() +
                                  " (suppressed to avoid std::terminate)");
            }

            post (
                [weak, generation, result]
                {
                    auto cache = weak.lock();
                    if (cache == nullptr)
                        return;
                    auto& c = **cache;
                    if (c.shuttingDown->load())
                    {
                        c.relayCredsInFlight = false;
                        return;
                    }
                    // A replaced or removed fetch carries a lower generation and is dropped
                    // without touching the in-flight flag, which may belong to its successor.
                    if (generation == c.relayCredsGeneration.load())
                        c.onRelayCredsReady (result);
                });
        });
}

void RelayCredentialCache::beginShutdown()
{
    shuttingDown->store (true);
}

void RelayCredentialCache::onRelayCredsReady (const RelayFetchResult& result)
{
    // Cleared before steps are released, so a step that parks again from its run can start a new
    // fetch.
    relayCredsInFlight = false;

    if (! result.succeeded())
    {
        // A failed fetch also drops credentials that were still fresh, so later steps fetch again
        // instead of using them.
        relayIceCache.clear();
        relayCredsFetchedAtMs = 0;
        proceedWithoutRelay();
        if (result.status == RelayCredentials::relayLimit && ! shuttingDown->load() && hooks.onRelayLimit)
            hooks.onRelayLimit (result);
        return;
    }

    relayIceCache = result.ice.turnServers;
    relayCredsFetchedAtMs = hooks.wallClockMs();
    logToDiagnostics ("PAIR: relay credentials READY - releasing " + juce::String ((int) parkedIceAttempts.size()) +
                      " parked attempt(s)");

    const bool anyWaiting = ! parkedIceAttempts.empty();
    releaseParked (iceFromCache());

    if (! anyWaiting && ! shuttingDown->load() && hooks.onReadyWithoutWaiters)
        hooks.onReadyWithoutWaiters();
}

void RelayCredentialCache::proceedWithoutRelay()
{
    logToDiagnostics ("PAIR: proceeding WITHOUT a relay - releasing " + juce::String ((int) parkedIceAttempts.size()) +
                      " parked attempt(s); pairing continues P2P-only");
    releaseParked (iceWithoutRelay());
}

void RelayCredentialCache::parkTimedOut()
{
    if (parkedIceAttempts.empty())
        return;

    // The fetch stays in flight: when it finishes it still fills the cache for later steps.
    logToDiagnostics ("PAIR: TURN credential fetch did not resolve within " + juce::String (parkWaitMs) +
                      " ms - releasing " + juce::String ((int) parkedIceAttempts.size()) +
                      " parked attempt(s) P2P-only rather than waiting forever");
    proceedWithoutRelay();
}

void RelayCredentialCache::releaseParked (const IceConfig& ice)
{
    // Taken out first: a step that parks again while these run lands in the new, empty list.
    auto released = std::move (parkedIceAttempts);
    parkedIceAttempts.clear();

    for (auto& [run, cancel] : released)
    {
        // Checked for each step, since running one may begin the shutdown; those after it are then
        // cancelled instead.
        if (! shuttingDown->load())
            run (ice);
        else if (cancel)
            cancel();
    }
}

} // namespace kestrove::rewrite::engine
