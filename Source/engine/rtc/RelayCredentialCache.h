#pragma once

#include "engine/foundation/HttpRequest.h"
#include "engine/rtc/IceConfig.h"
#include "engine/rtc/RelayCredentials.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kestrove::rewrite::engine
{

/** Relay credentials for the pairing steps of one plug-in instance: fetched from the cloud service on a
    worker pool, cached for 240000 ms, and handed to each step that is about to build a transport. A step
    that finds no fresh credentials is parked behind a fetch and released when it resolves, or after
    6000 ms without a relay: a pairing never fails for want of a relay.

    Everything except the fetch itself runs on the message thread (or, where no message manager exists,
    on the thread that delivers the result). The clock, the timer, the pool and the HTTP transport can be
    replaced, so that tests drive minutes of behaviour without waiting. */
class RelayCredentialCache
{
public:
    static constexpr std::int64_t freshForMs = 240000;
    static constexpr std::int64_t staleFetchMs = 30000;
    static constexpr int parkWaitMs = 6000;
    static constexpr int poolThreads = 2;
    static constexpr int drainPoolMs = 4000;
    static constexpr const char* jobName = "kestrove broker";
    /** The fetch pool's name in the teardown log. */
    static constexpr const char* poolName = "relayCredsPool";

    using Run = std::function<void (const IceConfig&)>;
    using Cancel = std::function<void()>;
    using Fetch = std::function<RelayFetchResult (const juce::String& origin, const juce::String& bearer,
                                                  bool cloudAccess, const HttpTransport& transport)>;

    struct Hooks
    {
        /** Wall-clock milliseconds. Default: the system clock. */
        std::function<std::int64_t()> wallClockMs;
        /** A one-shot message-thread timer. Default: juce::Timer::callAfterDelay. */
        std::function<void (int delayMs, std::function<void()> call)> callAfterDelay;
        /** Runs one fetch job off the message thread. Default: a 2-thread pool made on first use whose jobs
            are named "kestrove broker". */
        std::function<void (std::function<void()> job)> runJob;
        /** Hands a result to the message thread. Default: juce::MessageManager::callAsync, or at once on the
            calling thread when no message manager exists. */
        std::function<void (std::function<void()> call)> postToMessageThread;
        /** The cloud service origin and the account's bearer credential (empty when signed out), read when
            a fetch is queued. */
        std::function<juce::String()> cloudOrigin;
        std::function<juce::String()> bearerCredential;
        /** Whether the account has cloud access. Default: whenever an origin is set. */
        std::function<bool()> cloudAccess;
        /** The exchange itself, on the job's thread. Default: fetchRelayCredentials. Status 0 with a TURN
            server is a relay; anything else proceeds without one. */
        Fetch fetch;
        /** The HTTP transport of the fetch. Default, made on first use: 10000 ms, ended early by shutdown. */
        HttpTransport transport;
        /** Called with a fetch the cloud refused because the account's relays are all in use (status 7), after
            the steps waiting for it went on without a relay. */
        std::function<void (const RelayFetchResult& fetched)> onRelayLimit;
        /** Called when a fetch succeeded and no step was waiting for it (the owner may prepare an offer). */
        std::function<void()> onReadyWithoutWaiters;
        /** Empties the fetch pool at shutdown, waiting up to timeoutMs for a running job (the owner's shared
            teardown drain, which reports a job that outlives the bound). Default: drainThreadPool, which then
            waits on: the pool goes right after, and ~ThreadPool would kill a worker still running. */
        std::function<void (juce::ThreadPool& pool, int timeoutMs)> drainPool;
        /** Takes the fetch jobs that have not started out of the runner and waits up to timeoutMs for a
            running one, whose result still arrives. Default: the pool's bounded removal, when the pool exists. */
        std::function<void (int timeoutMs)> removeJobs;
    };

    explicit RelayCredentialCache (Hooks hooks);

    /** Shuts down (see shutDown). */
    ~RelayCredentialCache();

    RelayCredentialCache (const RelayCredentialCache&) = delete;
    RelayCredentialCache& operator= (const RelayCredentialCache&) = delete;

    /** Runs the step at once with fresh credentials, else parks it behind a fetch. An empty run does
        nothing. A parked step is later run exactly once, or cancelled (an empty cancel is skipped) when it
        is released while shutting down. */
    void withTransportIce (Run run, Cancel cancel);

    /** Takes every parked step out without running it and runs its cancel (an empty cancel is skipped). The
        fetch they waited for goes on and still fills the cache. */
    void cancelParked();

    /** Removes the fetch jobs (see Hooks::removeJobs). A fetch taken out before it started no longer counts as
        in flight: nothing would ever answer for it, and the steps of the next 30000 ms would go without a relay. */
    void removeFetchJobs (int timeoutMs);

    /** Starts a fetch unless one started less than 30000 ms ago is still in flight or shutdown began. */
    void startRelayCredsFetch();

    /** From now on results are dropped, released steps are cancelled and a running request ends early. */
    void beginShutdown();

    /** Begins the shutdown and drains the fetch pool (up to 4000 ms) through the drain hook; once only, later
        calls do nothing. */
    void shutDown();

    /** Fresh: fetched less than 240000 ms ago (a time in the future counts as stale). */
    bool isFresh() const;

    /** The configuration a step gets with the cached servers, and without any relay. */
    IceConfig iceFromCache() const;
    static IceConfig iceWithoutRelay();

    const std::vector<IceConfig::TurnServer>& cachedServers() const noexcept { return relayIceCache; }
    std::int64_t fetchedAtMs() const noexcept { return relayCredsFetchedAtMs; }
    bool fetchInFlight() const noexcept { return relayCredsInFlight; }
    std::size_t parkedCount() const noexcept { return parkedIceAttempts.size(); }

private:
    void onRelayCredsReady (const RelayFetchResult& result);
    void proceedWithoutRelay();
    void parkTimedOut();
    void releaseParked (const IceConfig& ice);
    void ensureDefaults();

    Hooks hooks;
    std::vector<IceConfig::TurnServer> relayIceCache;
    std::int64_t relayCredsFetchedAtMs = 0;
    bool relayCredsInFlight = false;
    std::int64_t relayCredsStartedAtMs = 0;
    std::atomic<std::uint64_t> relayCredsGeneration { 0 };
    /** Set by the latest fetch's job as it starts; read after a removal to tell a fetch taken out of the
        runner from one that runs. */
    std::shared_ptr<std::atomic<bool>> latestFetchBegan = std::make_shared<std::atomic<bool>> (false);
    std::vector<std::pair<Run, Cancel>> parkedIceAttempts;
    std::shared_ptr<std::atomic<bool>> shuttingDown = std::make_shared<std::atomic<bool>> (false);
    std::unique_ptr<juce::ThreadPool> relayCredsPool;
    bool poolDrained = false;

    /** Timers and posted results find the cache through this; it is cleared when the cache goes. */
    std::shared_ptr<RelayCredentialCache*> self = std::make_shared<RelayCredentialCache*> (this);
};

} // namespace kestrove::rewrite::engine
