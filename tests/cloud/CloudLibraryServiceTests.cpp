#include "cloud/CloudLibraryService.h"
#include "support/LogWatch.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <vector>

namespace kestrove::rewrite
{
namespace
{
using testing::waitUntil;

/** A job that holds the library thread until released (or, bounded, gives up). */
struct Gate
{
    std::atomic<bool> entered { false };
    std::atomic<bool> released { false };

    CloudLibraryJob job()
    {
        return [this] (const engine::CloudHttpTransport::WorkerTransport&)
        {
            entered = true;
            waitUntil ([this] { return released.load(); }, 20000);
        };
    }
};

/** The order in which jobs ran. */
struct RunLog
{
    std::mutex mutex;
    std::vector<int> order;

    CloudLibraryJob job (int id)
    {
        return [this, id] (const engine::CloudHttpTransport::WorkerTransport&)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            order.push_back (id);
        };
    }

    std::vector<int> ran()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return order;
    }
};

TEST (CloudLibraryService, ThirtyTwoWaitAtMostAndJobsRunInArrivalOrder)
{
    Gate first, second;
    RunLog log;
    CloudLibraryService service; // destroyed first: it waits for the job it runs
    EXPECT_FALSE (service.isThreadRunning()) << "the thread starts with the first job";
    EXPECT_EQ (service.getThreadName(), "Tavorine audio library");

    ASSERT_TRUE (service.enqueue (first.job()));
    EXPECT_TRUE (service.isThreadRunning());
    ASSERT_TRUE (waitUntil ([&] { return first.entered.load(); }));

    ASSERT_TRUE (service.enqueue (second.job()));
    for (int id = 1; id < CloudLibraryService::maxQueuedJobs; ++id)
        ASSERT_TRUE (service.enqueue (log.job (id))) << id;
    EXPECT_EQ (service.queuedJobCount(), 32);
    EXPECT_FALSE (service.enqueue (log.job (99))) << "a 33rd waiting job is refused";
    EXPECT_EQ (service.queuedJobCount(), 32);

    first.released = true;
    ASSERT_TRUE (waitUntil ([&] { return second.entered.load(); }));
    EXPECT_TRUE (service.enqueue (log.job (32))) << "one started, so there is room again";

    second.released = true;
    ASSERT_TRUE (waitUntil ([&] { return log.ran().size() == 32; }));
    std::vector<int> expected (32);
    std::iota (expected.begin(), expected.end(), 1);
    EXPECT_EQ (log.ran(), expected);
}

TEST (CloudLibraryService, AnEnqueueWakesTheIdleThreadAtOnce)
{
    // With idle waits far longer than the bound below, a job can only start in time when the enqueue itself
    // wakes the thread: the first enqueue (which starts it) and every later one into its idle wait.
    RunLog log;
    CloudLibraryService service (600000);
    for (int id = 0; id < 3; ++id)
    {
        ASSERT_TRUE (service.enqueue (log.job (id)));
        ASSERT_TRUE (waitUntil ([&] { return log.ran().size() == (size_t) id + 1; }, 20000)) << id;
        // The thread goes back to its idle wait before the next enqueue (or right after it: the wake is kept).
        ASSERT_TRUE (waitUntil ([&] { return service.queuedJobCount() == 0; }));
    }
}

TEST (CloudLibraryService, QueuedJobsNeverRunOnceClearedOrDestroyed)
{
    RunLog log;
    {
        Gate gate; // outlives the service: its destructor waits for the running job
        CloudLibraryService service;
        ASSERT_TRUE (service.enqueue (gate.job()));
        ASSERT_TRUE (waitUntil ([&] { return gate.entered.load(); }));
        for (int id = 0; id < 5; ++id)
            service.enqueue (log.job (id));

        service.clearQueuedJobs();
        EXPECT_EQ (service.queuedJobCount(), 0);
        gate.released = true;
        ASSERT_TRUE (service.enqueue (log.job (100)));
        ASSERT_TRUE (waitUntil ([&] { return ! log.ran().empty(); }));
        EXPECT_EQ (log.ran(), std::vector<int> { 100 });

        // The running job ends only once the destructor has asked the thread to stop: released earlier, the
        // thread could take the next queued job before the destructor began.
        std::atomic<bool> lastEntered { false };
        ASSERT_TRUE (service.enqueue ([&lastEntered] (const engine::CloudHttpTransport::WorkerTransport&)
        {
            lastEntered = true;
            waitUntil ([] { return juce::Thread::currentThreadShouldExit(); }, 20000);
        }));
        ASSERT_TRUE (waitUntil ([&] { return lastEntered.load(); }));
        for (int id = 200; id < 205; ++id)
            service.enqueue (log.job (id));
    }
    EXPECT_EQ (log.ran(), std::vector<int> { 100 });
}

TEST (CloudLibraryService, StoppingEndsATrickledReplyWithReadTimeout)
{
    // A reply that announces 64 MiB and trickles it: without the stop it would take over a minute.
    std::atomic<juce::int64> sent { 0 };
    testing::LoopbackHttpServer server (
        [&sent] (const testing::LoopbackHttpRequest&, testing::LoopbackHttpResponder& out)
        {
            if (! out.sendHead (200, { { "Content-Length", "67108864" } }))
                return;
            const std::string piece (4096, 'x');
            while (! out.stopping() && out.sendBody (piece.data(), piece.size()))
            {
                sent += (juce::int64) piece.size();
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        });
    ASSERT_TRUE (server.start());

    const testing::LogWatch watch;
    RunLog log;
    std::atomic<bool> done { false };
    engine::TransportResult result;
    auto service = std::make_unique<CloudLibraryService>();
    ASSERT_TRUE (service->enqueue (
        [&] (const engine::CloudHttpTransport::WorkerTransport& transport)
        {
            result = transport ("GET", server.baseUrl() + "/trickle", "", "", "");
            done = true;
        }));
    service->enqueue (log.job (1));
    ASSERT_TRUE (waitUntil ([&] { return sent.load() > 131072; }));

    service.reset();
    EXPECT_TRUE (done.load());
    EXPECT_EQ (result.error, engine::TransportResult::readTimeout);
    EXPECT_EQ (result.bodyBytes.getSize(), 0u);
    EXPECT_TRUE (log.ran().empty());
    EXPECT_FALSE (watch.contains ("SHUTDOWN: worker 'CloudLibraryService'"))
        << "the stop waited for more than the read in progress";
}

} // namespace
} // namespace kestrove::rewrite
