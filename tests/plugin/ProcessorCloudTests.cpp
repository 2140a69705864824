#include "plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr const char* libraryStopLine =
    "SHUTDOWN: worker 'CloudLibraryService' still running after 2000 ms - waiting for it rather than force-killing it";

/** Holds the library thread while three more jobs wait behind it; counts the ones that ran. */
struct QueuedWork
{
    std::atomic<bool> entered { false };
    std::atomic<bool> released { false };
    std::atomic<bool> finished { false };
    std::atomic<int> ran { 0 };

    void queueOn (CloudLibraryService& service)
    {
        ASSERT_TRUE (service.enqueue (
            [this] (const engine::CloudHttpTransport::WorkerTransport&)
            {
                entered = true;
                waitUntil ([this] { return released.load(); }, 20000);
                finished = true;
            }));
        ASSERT_TRUE (waitUntil ([this] { return entered.load(); }));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE (service.enqueue ([this] (const engine::CloudHttpTransport::WorkerTransport&) { ++ran; }));
    }

    /** Lets the held job end; waits until it ended and nothing waits behind it. */
    void drain (CloudLibraryService& service)
    {
        released = true;
        ASSERT_TRUE (waitUntil ([&] { return finished.load() && service.queuedJobCount() == 0; }));
    }
};

TEST (ProcessorCloud, TheLibraryJobsAndTheAccountProviderAreBuiltInTheirPlaces)
{
    // Members are built in declaration order: after the imported reference lanes come the library jobs, then
    // the cloud state and the account credential provider, and only then the peer slots and the project cache.
    PluginProcessor processor (false);
    const auto at = [] (const auto& member) { return reinterpret_cast<std::uintptr_t> (&member); };
    EXPECT_LT (at (processor.getImportedReferenceLanes()), at (processor.getCloudLibraryService()));
    EXPECT_LT (at (processor.getCloudLibraryService()), at (processor.getAccountCredentials()));
    EXPECT_LT (at (processor.getAccountCredentials()), at (processor.getPeerSlots()));
    EXPECT_LT (at (processor.getPeerSlots()), at (processor.getProjectCache()));

    // Its notifications are in place from construction: the account arrives through them.
    EXPECT_TRUE (processor.getAccountCredentials().onBearerChanged != nullptr);
}

TEST (ProcessorCloud, AnAccountChangeDropsTheQueuedLibraryJobs)
{
    PluginProcessor processor (false);
    auto& library = processor.getCloudLibraryService();
    auto& account = processor.getAccountCredentials();

    const struct
    {
        const char* name;
        AccountCredentialProvider::Account next;
        bool dropsTheQueue;
    } steps[] = {
        { "sign-in", { "tok-1", "ann", true }, true },
        { "a refreshed bearer of the same account", { "tok-2", "ann", true }, false },
        { "another account", { "tok-3", "bob", true }, true },
        { "sign-out", { "", "", false }, true },
    };
    for (const auto& step : steps)
    {
        QueuedWork work;
        work.queueOn (library);
        account.setAccount (step.next);
        EXPECT_EQ (library.queuedJobCount(), step.dropsTheQueue ? 0 : 3) << step.name;
        // Only an account whose projects answer arrived counts as the same account when its bearer is refreshed.
        if (step.next.bearer.isNotEmpty())
            processor.applyCloudProjectsAnswer (juce::JSON::parse (R"({"selfAccountId":"1001"})"));
        work.drain (library);
        const int expected = step.dropsTheQueue ? 0 : 3;
        ASSERT_TRUE (waitUntil ([&] { return work.ran.load() == expected; })) << step.name;
    }
}

TEST (ProcessorCloud, TeardownStopsTheLibraryBetweenTheCloudStepAndTheWorkersLine)
{
    const LogWatch log;
    PluginProcessor processor (false);
    const auto tag = "PROC[" + processor.instanceLogTag() + "] ";
    std::atomic<int> queuedRan { 0 };
    std::atomic<bool> firstStarted { false };

    // A job that outlives the bounded stop: it ends only once the stop has logged that it is still waiting.
    ASSERT_TRUE (processor.getCloudLibraryService().enqueue (
        [&log, &firstStarted] (const engine::CloudHttpTransport::WorkerTransport&)
        {
            firstStarted = true;
            log.waitForLine (libraryStopLine, std::chrono::milliseconds (20000));
        }));
    ASSERT_TRUE (processor.getCloudLibraryService().enqueue (
        [&queuedRan] (const engine::CloudHttpTransport::WorkerTransport&) { ++queuedRan; }));
    // A job still queued when the teardown starts is dropped with the rest, and nothing would be left to wait for.
    ASSERT_TRUE (waitUntil ([&] { return firstStarted.load(); }));

    processor.teardownEngine();

    const auto text = log.text();
    const auto cloudStep = text.indexOf (tag + "teardown: cloudSync.stop begin");
    const auto libraryStop = text.indexOf (libraryStopLine);
    const auto workersStopped = text.indexOf (tag + "teardown: workers stopped; detaching disk stores");
    EXPECT_GE (cloudStep, 0);
    EXPECT_GT (libraryStop, cloudStep);
    EXPECT_GT (workersStopped, libraryStop);
    EXPECT_EQ (queuedRan.load(), 0);
    EXPECT_FALSE (processor.getCloudLibraryService().isThreadRunning());
}

TEST (ProcessorCloud, TheSnapshotShowsTheLibraryStatusWhenNothingElseIsSaid)
{
    PluginProcessor processor (false);
    EXPECT_TRUE (processor.getCloudSnapshot()->statusText.isEmpty());
    processor.getCloudLibraryService().setStatusText ("The audio library is busy. Retry shortly.");
    EXPECT_EQ (processor.getCloudSnapshot()->statusText, "The audio library is busy. Retry shortly.");
}

} // namespace
