/*
 * Drives a relay-credential cache through replaceable hooks for its clock, timers, job runner,
 * message-thread posting and HTTP transport, so a test decides when time passes and when a fetch
 * completes. A step given to the cache runs at once or parks; running the queued job then makes
 * the transport use up a scripted reply, and the result is applied inside that same call.
 * Advancing the clock fires the timers that fall due, which is how park time-outs are reached.
 * Replies must be queued before the job that needs them runs, since an empty queue answers as a
 * failed request. Three tests use the cache's own thread pool instead and synchronise through
 * promises.
 */
#include "support/LogWatch.h"

#include "engine/rtc/RelayCredentialCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <thread>

namespace kestrove::rewrite::engine
{
namespace
{
// Holds one TURN URL, so a step released with these credentials records a count of 1.
const juce::String cacheTurnReply =
    "{\"iceServers\":[{\"urls\":[\"turn:10.0.0.3:3478\"],\"username\":\"u\",\"credential\":\"c\"}]}";
// Well-formed and sent with status 200, but without a TURN URL: it makes a fetch bring no relay
// without any transport error.
const juce::String stunOnlyReply = "{\"iceServers\":[{\"urls\":[\"stun:10.0.0.3:3478\"]}]}";

/** Drives the cache by hand: a settable clock, message-thread timers fired by advancing it, fetch jobs run
    when the test says, results applied at once. */
struct Driver
{
    // Far from 0, the value fetchedAtMs() has once the cache is emptied, so a real fetch time
    // cannot be mistaken for it.
    std::int64_t now = 1'000'000;
    // Keyed by absolute due time. Two timers may fall due at the same millisecond, and a multimap
    // keeps those in the order they were armed.
    std::multimap<std::int64_t, std::function<void()>> timers;
    // Jobs handed over but not yet run, so the size shows whether a step started a fetch of its
    // own or joined an earlier one.
    std::deque<std::function<void()>> jobs;
    std::deque<std::pair<int, juce::String>> replies; // what each request gets, in order
    int requests = 0;
    std::vector<std::string> ran; // "run:<step>:<turn count>" / "cancel:<step>"

    // The hooks capture this Driver by pointer, so it has to outlive the calls made through them;
    // the tests declare it before the cache, which is therefore destroyed first.
    RelayCredentialCache::Hooks hooks()
    {
        RelayCredentialCache::Hooks h;
        h.wallClockMs = [this] { return now; };
        h.callAfterDelay = [this] (int ms, std::function<void()> f) { timers.emplace (now + ms, std::move (f)); };
        h.runJob = [this] (std::function<void()> job) { jobs.push_back (std::move (job)); };
        // Runs on the caller's stack, so the outcome of a fetch can be checked as soon as runJob()
        // returns.
        h.postToMessageThread = [] (std::function<void()> f) { f(); };
        h.cloudOrigin = [] { return juce::String ("https://cloud.example.com"); };
        h.bearerCredential = [] { return juce::String ("token"); };
        h.transport = [this] (const HttpRequest&)
        {
            // Counted before the reply is looked up, so a request that fails is counted too.
            ++requests;
            HttpResponse response;
            if (replies.empty())
            {
                response.failed = true;
                return response;
            }
            response.status = replies.front().first;
            response.body = replies.front().second;
            replies.pop_front();
            return response;
        };
        return h;
    }

    // Moves the clock to each due time in turn, so a callback sees the moment it was armed for,
    // and a timer it arms still fires in this call if due by the target. A timer set for 6000 ms
    // at 1000000 is due at 1006000: advance (5999) leaves it, a further advance (1) fires it.
    void advance (std::int64_t ms)
    {
        const auto until = now + ms;
        while (! timers.empty() && timers.begin()->first <= until)
        {
            now = timers.begin()->first;
            auto f = std::move (timers.begin()->second);
            // Removed before the call, so the map holds only timers still to come while the
            // callback arms others.
            timers.erase (timers.begin());
            f();
        }
        // Reaches the target even when the last timer was due earlier or there was none.
        now = until;
    }

    void runJob()
    {
        // A fatal assertion leaves only this helper; the calling test records the failure and
        // carries on.
        ASSERT_FALSE (jobs.empty());
        auto job = std::move (jobs.front());
        jobs.pop_front();
        job();
    }

    // Records which of its two callbacks the cache calls. The name is captured by value because a
    // parked step can run long after this call has returned.
    void step (RelayCredentialCache& cache, const std::string& name)
    {
        cache.withTransportIce ([this, name] (const IceConfig& ice)
                                { ran.push_back ("run:" + name + ":" + std::to_string (ice.turnServers.size())); },
                                [this, name] { ran.push_back ("cancel:" + name); });
    }
};

// The fresh period excludes its upper end. The reply is stored at 1000000, so a step at 1239999 is
// served from the cache and one at 1240000 parks behind a new fetch.
TEST (RelayCredentialCache, ReusesCredentialsFor240000MsThenParksBehindOneFetch)
{
    Driver d;
    RelayCredentialCache cache (d.hooks());
    testing::LogWatch log;

    d.replies.push_back ({ 200, cacheTurnReply });
    d.step (cache, "first");
    EXPECT_TRUE (d.ran.empty());
    EXPECT_EQ (log.countOccurrences (
                   "PAIR: relay credentials not cached - parking this attempt behind a TURN credential fetch "
                   "(waiters now 1)"),
               1);
    d.runJob();
    EXPECT_EQ (d.ran, std::vector<std::string> { "run:first:1" });
    EXPECT_EQ (log.countOccurrences ("PAIR: relay credentials READY - releasing 1 parked attempt(s)"), 1);

    // This jump also passes the first step's 6000 ms time-out, which finds nothing parked and
    // releases nothing.
    d.advance (239999);
    d.step (cache, "fresh");
    EXPECT_EQ (d.ran.back(), "run:fresh:1");
    EXPECT_EQ (d.requests, 1);

    d.advance (1); // 240000 ms old: stale
    d.step (cache, "stale");
    // Still the previous entry: the stale step has parked and not run.
    EXPECT_EQ (d.ran.back(), "run:fresh:1");
    EXPECT_EQ (d.jobs.size(), 1u);
}

// With the clock one millisecond behind the fetch time the age is -1, which is below 240000. A
// check of the upper bound alone would take that for fresh, so a negative age has to be ruled out
// as well.
TEST (RelayCredentialCache, ACacheTimeInTheFutureCountsAsStale)
{
    Driver d;
    RelayCredentialCache cache (d.hooks());
    d.replies.push_back ({ 200, cacheTurnReply });
    d.step (cache, "a");
    d.runJob();
    ASSERT_TRUE (cache.isFresh());

    d.now -= 1; // the clock went back
    EXPECT_FALSE (cache.isFresh());
    d.step (cache, "b");
    EXPECT_EQ (cache.parkedCount(), 1u);
}

TEST (RelayCredentialCache, StepsParkedWhileAFetchRunsShareItAndRunOldestFirst)
{
    Driver d;
    RelayCredentialCache cache (d.hooks());
    d.replies.push_back ({ 200, cacheTurnReply });

    d.step (cache, "a");
    // Short of the 6000 ms park time-out, so "a" is still waiting when "b" joins it.
    d.advance (5000);
    d.step (cache, "b");
    EXPECT_EQ (d.jobs.size(), 1u); // no second request
    cache.startRelayCredsFetch();  // nor from anywhere else while it is under 30000 ms old
    EXPECT_EQ (d.jobs.size(), 1u);

    d.runJob();
    EXPECT_EQ (d.ran, (std::vector<std::string> { "run:a:1", "run:b:1" }));
}

// At 30000 ms a fetch no longer holds off another, so two jobs exist at once. Replies are taken
// when a job runs, not when it is queued, so the older job gets the STUN-only one.
TEST (RelayCredentialCache, AFetchInFlightFor30000MsIsReplacedAndItsLateReplyIgnored)
{
    Driver d;
    RelayCredentialCache cache (d.hooks());
    d.replies.push_back ({ 200, stunOnlyReply }); // the stale fetch's reply, would empty the cache
    d.replies.push_back ({ 200, cacheTurnReply });

    d.step (cache, "a");
    d.advance (30000);
    cache.startRelayCredsFetch();
    ASSERT_EQ (d.jobs.size(), 2u);

    d.runJob(); // the old one: ignored
    // The old result must not clear the in-flight mark, which by now belongs to the replacement.
    EXPECT_TRUE (cache.fetchInFlight());
    d.runJob();
    EXPECT_FALSE (cache.fetchInFlight());
    EXPECT_EQ (cache.cachedServers().size(), 1u);
}

TEST (RelayCredentialCache, AFailedFetchReleasesEveryStepWithoutARelayAndEmptiesTheCache)
{
    Driver d;
    RelayCredentialCache cache (d.hooks());
    testing::LogWatch log;

    d.replies.push_back ({ 200, cacheTurnReply });
    d.step (cache, "a");
    d.runJob();
    // Brings the first credentials to exactly the age at which they are stale, so the next steps
    // park and do not reuse them.
    d.advance (RelayCredentialCache::freshForMs);

    d.replies.push_back ({ 200, stunOnlyReply });
    d.step (cache, "b");
    d.step (cache, "c");
    d.runJob();
    // "b" and "c" run with no relays and are not cancelled: a failed fetch costs them the relay,
    // not the attempt. They do not fall back on the stale server from the first fetch either.
    EXPECT_EQ (d.ran, (std::vector<std::string> { "run:a:1", "run:b:0", "run:c:0" }));
    EXPECT_TRUE (cache.cachedServers().empty());
    // The fetch time is reset together with the servers.
    EXPECT_EQ (cache.fetchedAtMs(), 0);
    EXPECT_EQ (log.countOccurrences (
                   "PAIR: proceeding WITHOUT a relay - releasing 2 parked attempt(s); pairing continues P2P-only"),
               1);
}

TEST (RelayCredentialCache, AParkedStepWaits6000MsThenGoesOnWithoutARelay)
{
    Driver d;
    RelayCredentialCache cache (d.hooks());
    testing::LogWatch log;
    d.replies.push_back ({ 200, cacheTurnReply });

    d.step (cache, "a");
    d.advance (5999);
    EXPECT_TRUE (d.ran.empty());
    d.advance (1);
    EXPECT_EQ (d.ran, std::vector<std::string> { "run:a:0" });
    EXPECT_EQ (log.countOccurrences (
                   "PAIR: TURN credential fetch did not resolve within 6000 ms - releasing 1 parked attempt(s) "
                   "P2P-only rather than waiting forever"),
               1);
    // The time-out lets the step go but does not abandon the fetch, so the reply is still
    // accepted.
    EXPECT_TRUE (cache.fetchInFlight());

    // The late reply still fills the cache; the next step uses it at once.
    d.runJob();
    d.step (cache, "b");
    EXPECT_EQ (d.ran.back(), "run:b:1");
    EXPECT_EQ (d.requests, 1);
}

TEST (RelayCredentialCache, DuringShutdownReleasedStepsAreCancelledAndResultsDropped)
{
    Driver d;
    RelayCredentialCache cache (d.hooks());
    d.replies.push_back ({ 200, cacheTurnReply });

    d.step (cache, "a");
    cache.beginShutdown();
    d.runJob(); // arrives during shutdown: releases nothing
    EXPECT_TRUE (d.ran.empty());
    EXPECT_TRUE (cache.cachedServers().empty());
    // The in-flight mark is cleared even though the result itself is dropped.
    EXPECT_FALSE (cache.fetchInFlight());

    d.advance (RelayCredentialCache::parkWaitMs); // the park time-out releases it, as a cancel
    EXPECT_EQ (d.ran, std::vector<std::string> { "cancel:a" });
    EXPECT_EQ (cache.parkedCount(), 0u);
}

// In milliseconds from the start: "a" parks at 0 and "b" at 3000, arming time-outs for 6000 and
// 9000. The one at 6000 releases both. "c" parks at 7000 and is released at 9000 by the time-out
// of "b", after waiting only 2000; its own, at 13000, finds nothing parked.
TEST (RelayCredentialCache, EachParkArmsItsOwnTimeOutAndTheFirstReleasesEveryStepParkedByThen)
{
    Driver d;
    RelayCredentialCache cache (d.hooks());
    testing::LogWatch log;

    d.step (cache, "a");
    d.advance (3000);
    d.step (cache, "b");
    d.advance (3000); // a's time-out
    EXPECT_EQ (d.ran, (std::vector<std::string> { "run:a:0", "run:b:0" }));

    d.advance (1000);
    d.step (cache, "c");
    d.advance (2000); // b's time-out finds c, parked after it fired
    EXPECT_EQ (d.ran.back(), "run:c:0");
    d.advance (4000); // c's own finds none
    EXPECT_EQ (d.ran.size(), 3u);
    // Two lines for three time-outs: one that finds nothing parked logs nothing. The text stops
    // before the count, so it matches whatever number was released.
    EXPECT_EQ (log.countOccurrences ("PAIR: TURN credential fetch did not resolve within 6000 ms"), 2);
    EXPECT_EQ (d.jobs.size(), 1u); // all three shared the one fetch still in flight
}

// The Driver outlives the cache and still holds its timer and its job. Both are called after the
// cache is destroyed and must notice that, calling neither the step's run callback nor its cancel
// callback.
TEST (RelayCredentialCache, AParkTimeOutAfterTheCacheIsGoneDoesNothing)
{
    Driver d;
    {
        RelayCredentialCache cache (d.hooks());
        d.step (cache, "a");
    }
    d.advance (RelayCredentialCache::parkWaitMs);
    d.runJob(); // the fetch's result finds no cache either
    EXPECT_TRUE (d.ran.empty());
}

TEST (RelayCredentialCache, AFetchRemovedBeforeItStartsIsNoLongerInFlightAndTheNextStepFetchesAgain)
{
    Driver d;
    auto hooks = d.hooks();
    std::vector<int> removals;
    // Emptying the queue plays a pool that withdraws jobs before they start.
    hooks.removeJobs = [&d, &removals] (int timeoutMs)
    {
        removals.push_back (timeoutMs);
        d.jobs.clear();
    };
    RelayCredentialCache cache (hooks);
    d.replies.push_back ({ 200, cacheTurnReply });

    d.step (cache, "withdrawn");
    cache.cancelParked();
    cache.removeFetchJobs (200);
    EXPECT_EQ (removals, std::vector<int> { 200 });
    EXPECT_FALSE (cache.fetchInFlight());

    // Well inside the 30000 ms a fetch in flight holds off others: the next step has a fetch of its own.
    d.advance (1000);
    d.step (cache, "next");
    ASSERT_EQ (d.jobs.size(), 1u);
    d.runJob();
    EXPECT_EQ (d.ran, (std::vector<std::string> { "cancel:withdrawn", "run:next:1" }));
}

// The transport signals that it has begun and then blocks, so the removal is sure to meet a
// running fetch. Unlike a withdrawn job, this one will still deliver a result and so has to stay
// marked as in flight.
TEST (RelayCredentialCache, AFetchRunningWhenJobsAreRemovedStaysInFlightAndFillsTheCache)
{
    Driver d;
    auto hooks = d.hooks();
    hooks.runJob = nullptr; // the cache's own pool
    std::promise<void> began, answer;
    // A shared future can be copied, which the lambda needs because std::function stores only
    // copyable callables.
    auto answered = answer.get_future().share();
    hooks.transport = [&d, &began, answered] (const HttpRequest& request)
    {
        began.set_value();
        // Bounded, so a test that ends early does not leave the worker blocked for good.
        answered.wait_for (std::chrono::seconds (10));
        return d.hooks().transport (request);
    };
    std::promise<void> applied;
    hooks.postToMessageThread = [&applied] (std::function<void()> f)
    {
        f();
        // Set after the result is applied, so the checks that follow the wait see the finished
        // state. A promise can be set only once, which fits the single fetch made here.
        applied.set_value();
    };
    d.replies.push_back ({ 200, cacheTurnReply });

    // Declared after the promises its hooks refer to, so it is destroyed before them.
    RelayCredentialCache cache (hooks);
    cache.startRelayCredsFetch();
    ASSERT_EQ (began.get_future().wait_for (std::chrono::seconds (10)), std::future_status::ready);
    cache.removeFetchJobs (10);
    EXPECT_TRUE (cache.fetchInFlight());

    answer.set_value();
    ASSERT_EQ (applied.get_future().wait_for (std::chrono::seconds (10)), std::future_status::ready);
    EXPECT_FALSE (cache.fetchInFlight());
    EXPECT_EQ (cache.cachedServers().size(), 1u);
}

// A waiting step learns of the credentials by being released, so the owner is told only when the
// fetch had nobody to release. The cache is filled in both cases.
TEST (RelayCredentialCache, TellsTheOwnerOnlyOfAFetchThatNoStepWaitedFor)
{
    struct Case
    {
        const char* name;
        bool parkStep;
        int told;
    };
    const Case cases[] = {
        { "nobody waiting", false, 1 },
        { "a step waiting", true, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Driver d;
        int told = 0;
        auto hooks = d.hooks();
        hooks.onReadyWithoutWaiters = [&told] { ++told; };
        RelayCredentialCache cache (hooks);
        d.replies.push_back ({ 200, cacheTurnReply });
        if (c.parkStep)
            d.step (cache, "a");
        else
            cache.startRelayCredsFetch();
        d.runJob();
        EXPECT_EQ (told, c.told);
        EXPECT_EQ (cache.cachedServers().size(), 1u);
    }
}

TEST (RelayCredentialCache, FetchesOnItsOwnPoolAndDrainsItOnceAtShutdown)
{
    Driver d;
    auto hooks = d.hooks();
    hooks.runJob = nullptr; // the cache's own pool
    std::promise<juce::String> jobName;
    hooks.transport = [&jobName, &d] (const HttpRequest& request)
    {
        // Null when the calling thread is not running a pool job, so the name also shows where the
        // fetch ran.
        auto* job = juce::ThreadPoolJob::getCurrentThreadPoolJob();
        jobName.set_value (job != nullptr ? job->getJobName() : juce::String ("(not a pool job)"));
        return d.hooks().transport (request);
    };
    std::vector<int> drains;
    // Takes the place of the default drain, so besides noting the bound it has to empty the pool
    // itself.
    hooks.drainPool = [&drains] (juce::ThreadPool& pool, int timeoutMs)
    {
        drains.push_back (timeoutMs);
        pool.removeAllJobs (true, timeoutMs);
    };
    d.replies.push_back ({ 200, cacheTurnReply });

    std::promise<std::size_t> relays;
    {
        RelayCredentialCache cache (hooks);
        cache.withTransportIce ([&relays] (const IceConfig& ice) { relays.set_value (ice.turnServers.size()); }, {});
        auto ran = relays.get_future();
        ASSERT_EQ (ran.wait_for (std::chrono::seconds (10)), std::future_status::ready);
        EXPECT_EQ (ran.get(), 1u);
        EXPECT_EQ (jobName.get_future().get(), "kestrove broker");

        cache.shutDown();
        // The second call must not drain again; the check after the scope shows the same for the
        // destructor.
        cache.shutDown();
        EXPECT_EQ (drains, std::vector<int> { RelayCredentialCache::drainPoolMs });
    }
    EXPECT_EQ (drains.size(), 1u); // not again when the cache goes
}

// The pool goes right after the drain, and ~ThreadPool kills a worker that is still running: the default drain
// must wait on past its bound rather than leave the fetch to it.
TEST (RelayCredentialCache, ShutdownWaitsOnForAFetchThatOutlivesTheDrainBound)
{
    Driver d;
    auto hooks = d.hooks();
    hooks.runJob = nullptr; // the cache's own pool, with the default drain
    // Results are discarded: this test is only about when the worker ends.
    hooks.postToMessageThread = [] (std::function<void()>) {};
    std::promise<void> began, answer;
    auto answered = answer.get_future().share();
    std::atomic<bool> fetchEnded { false };
    hooks.transport = [&began, answered, &fetchEnded] (const HttpRequest&)
    {
        began.set_value();
        answered.wait_for (std::chrono::seconds (60));
        // Set just before the transport returns, so finding it false after shutDown() would mean
        // the wait was cut short.
        fetchEnded.store (true);
        HttpResponse response;
        response.failed = true;
        return response;
    };
    const testing::LogWatch log;
    // Built from the cache's own constants, so the expected text follows a change of pool name or
    // bound.
    const auto line = juce::String ("SHUTDOWN: thread pool '") + RelayCredentialCache::poolName +
                      "' still has jobs after " + juce::String (RelayCredentialCache::drainPoolMs) + " ms";

    RelayCredentialCache cache (hooks);
    cache.startRelayCredsFetch();
    ASSERT_EQ (began.get_future().wait_for (std::chrono::seconds (10)), std::future_status::ready);

    std::atomic<bool> shutDownReturned { false };
    bool fetchEndedFirst = false;
    // shutDown() blocks until the fetch ends, so it runs on a thread of its own while this one
    // watches the log and then answers the fetch. The plain bool is enough because it is read only
    // after the join.
    std::thread closer (
        [&]
        {
            cache.shutDown();
            fetchEndedFirst = fetchEnded.load();
            shutDownReturned.store (true);
        });
    // Polls for about 30 s at most (3000 times 10 ms). The fetch is answered only after the line
    // appears, which puts the drain past its bound with the job still running; an early return of
    // shutDown() ends the loop too.
    for (int i = 0; i < 3000 && ! shutDownReturned.load() && ! log.contains (line); ++i)
        juce::Thread::sleep (10);
    // Has to come before the join, which would otherwise last until the transport's own 60 s
    // limit.
    answer.set_value();
    closer.join();

    EXPECT_TRUE (fetchEndedFirst) << "shutDown returned while the fetch was still running";
    EXPECT_TRUE (log.contains (line));
}

} // namespace
} // namespace kestrove::rewrite::engine
