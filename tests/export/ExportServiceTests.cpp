// The export frame: single flight (also while an outcome is still queued), one outcome per request, the
// captured-length question, and the shutdown wait with its one log line and the wait for worker threads.

#include "export/ExportTestSupport.h"

#include "export/SessionMixRequest.h"
#include "support/LogWatch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

// Runs the export service of a real processor from the message thread and checks single flight,
// captured length, shutdown and the caller's rules. The threading tests install a hook that holds
// the worker, wait until workerCalls shows it is inside, act, and then release it. A worker's
// outcome travels through the message queue, so the worker being gone and the outcome being
// delivered are separate states, and the tests look at both. The hook is shared with the lambda
// stored in the exporter, so it lives as long as that lambda can be called.
constexpr const char* shutdownLine = "EXPORT: shutdown still waiting after 10000 ms with 1 worker(s) live - waiting "
                                     "for them rather than tearing down the stores underneath them";

/** A reference hook that blocks the worker inside it until released: a worker that cannot see the cancel
    flag. The first call (on the message thread) reports pending references so that a worker waits for them;
    once released the worker's calls report them still pending, or gone (no signature any more). */
struct BlockingReferences
{
    explicit BlockingReferences (bool stillPending) : pendingAfterRelease (stillPending) {}

    const bool pendingAfterRelease;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex and never reset: once it is true, later worker calls pass straight through.
    bool released = false;
    // Atomic because the test thread polls it without taking the mutex.
    std::atomic<int> workerCalls { 0 };

    // The calling thread selects the answer: the message thread gets the pending reply at once,
    // while a worker blocks until release() and then gets the reply chosen in the constructor.
    ExportService::MixdownSources operator() (double, const ExportService::MixdownSources&)
    {
        ExportService::MixdownSources answer;
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        {
            answer.referenceSignature = "sig";
            answer.error = "Reference audio is being updated. Wait for it to finish, then retry export.";
            answer.referencesPending = true;
            return answer;
        }

        // Counted before blocking, so a nonzero count tells the test that the worker has reached
        // the hook.
        ++workerCalls;
        std::unique_lock<std::mutex> lock (mutex);
        // The predicate covers both spurious wake-ups and a release() that came before the wait.
        wake.wait (lock, [this] { return released; });
        // The signature stays empty here. With pendingAfterRelease false, the first test then
        // expects the "Reference access changed" error.
        answer.referencesPending = pendingAfterRelease;
        return answer;
    }

    void release()
    {
        {
            // Setting the flag under the lock keeps it from changing between a waiter's check and
            // its sleep, which would lose the notification.
            const std::lock_guard<std::mutex> lock (mutex);
            released = true;
        }
        wake.notify_all();
    }
};

/** Threads of this process that carry the export worker's name. */
int exportThreadsAlive()
{
    // Linux lists each thread as a folder under /proc/self/task. Its comm file ends in a newline,
    // hence the trim, and holds at most 15 characters, which is exactly the length of the name
    // compared.
    int count = 0;
    for (const auto& task :
         juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
        if (task.getFile().getChildFile ("comm").loadFileAsString().trim() == "Tavorine Export")
            ++count;
    return count;
}

TEST (ExportService, ASecondRequestIsRefusedAtOnceWhileOneRunsOrItsOutcomeIsQueued)
{
    TempDir dir;
    SessionRig rig;
    putAll (rig.own(), takeAt (peakSine (24000, 0.5f), 0, 1, true, 0));
    auto blocking = std::make_shared<BlockingReferences> (false);
    rig.exporter().prepareReferenceMixdown = [blocking] (double rate, const ExportService::MixdownSources& base)
    { return (*blocking) (rate, base); };

    ExportRun first;
    rig.exporter().exportSessionMix (dir / "a.wav", {}, first.done(), ExportService::MixScope::withAudibleReferences,
                                     {});
    // From here the worker is held in the hook, so the second request is certain to meet a running
    // export.
    ASSERT_TRUE (waitUntil ([&] { return blocking->workerCalls.load() > 0; }));

    ExportRun second;
    rig.exporter().exportSessionMix (dir / "b.wav", {}, second.done(), ExportService::MixScope::sessionOnly, {});
    // No messages were pumped since the request, so the refusal must have arrived inside the call
    // itself.
    ASSERT_EQ (second.outcomes, 1) << "refused synchronously";
    EXPECT_EQ (second.outcome->error, "An export is already running");
    EXPECT_FALSE (second.outcome->cancelled);

    // The worker ends (the released hook reports the references gone); its outcome is posted, not yet run.
    blocking->release();
    // This condition does not pump messages, unlike ExportRun::finish, so the first outcome stays
    // queued and the export still counts as running.
    ASSERT_TRUE (waitUntil ([&] { return rig.exporter().getLiveWorkers() == 0; }));
    EXPECT_TRUE (rig.exporter().isExportRunning());

    ExportRun third;
    rig.exporter().exportSessionMix (dir / "c.wav", {}, third.done(), ExportService::MixScope::sessionOnly, {});
    ASSERT_EQ (third.outcomes, 1);
    EXPECT_EQ (third.outcome->error, "An export is already running");

    ASSERT_TRUE (first.finish());
    EXPECT_EQ (first.outcomes, 1);
    EXPECT_EQ (first.outcome->error, "Reference access changed while preparing. Retry after restoring access.");
    EXPECT_FALSE (rig.exporter().isExportRunning());
    // One more pump gives a stray duplicate outcome the chance to arrive before the sum is
    // checked: 1 + 1 + 1 = 3.
    pumpMessages();
    EXPECT_EQ (second.outcomes + third.outcomes + first.outcomes, 3) << "exactly one outcome per request";
}

TEST (ExportService, MeasuresCapturedBeatsOverOwnAndPeerStores)
{
    SessionRig rig;
    EXPECT_EQ (rig.exporter().measureCapturedBeats(), std::make_pair (0.0, 0.0));

    engine::Chunk take;
    // At 960 ticks per beat this chunk runs from beat 1 to beat 4.
    take.key = audioKey (960, 3840);
    take.contentHash = 5;
    rig.own().put (std::move (take), false);
    // A file part never counts.
    engine::Chunk part;
    part.key = audioKey (0, 100000, 0, 3);
    part.key.streamType = engine::streamTypeByte (engine::StreamType::file);
    part.contentHash = 6;
    rig.own().put (std::move (part), false);
    // The pair is the summed chunk length and the latest end, both in beats: (3840 - 960) / 960 =
    // 3 and 3840 / 960 = 4. Counting the file part would push the end past beat 104.
    EXPECT_EQ (rig.exporter().measureCapturedBeats(), std::make_pair (3.0, 4.0));

    // Overlaps are summed, and a peer's chunks count under its slot number.
    engine::Chunk overlap;
    overlap.key = audioKey (1920, 4800, 1);
    overlap.contentHash = 7;
    rig.peer1->put (std::move (overlap), false);
    // The overlap adds (4800 - 1920) / 960 = 3 beats and moves the end to 4800 / 960 = 5. A merged
    // span would have given a length of 4 instead of 6.
    EXPECT_EQ (rig.exporter().measureCapturedBeats(), std::make_pair (6.0, 5.0));
}

TEST (ExportService, ShutdownWithoutWorkersReturnsAtOnceAndSilently)
{
    SessionRig rig;
    LogWatch log;
    rig.exporter().shutdownAndWait();
    EXPECT_FALSE (log.contains ("EXPORT: shutdown"));
}

TEST (ExportService, ShutdownLogsOnceForAStuckWorkerAndWaitsForItsThread)
{
    TempDir dir;
    SessionRig rig;
    putAll (rig.own(), takeAt (peakSine (24000, 0.5f), 0, 1, true, 0));
    auto blocking = std::make_shared<BlockingReferences> (true);
    rig.exporter().prepareReferenceMixdown = [blocking] (double rate, const ExportService::MixdownSources& base)
    { return (*blocking) (rate, base); };

    ExportRun run;
    rig.exporter().exportSessionMix (dir / "a.wav", {}, run.done(), ExportService::MixScope::withAudibleReferences, {});
    ASSERT_TRUE (waitUntil ([&] { return blocking->workerCalls.load() > 0; }));

    // A clock that runs 20 s per reading: the deadline passes at once, many times over.
    std::atomic<std::int64_t> fakeNow { 0 };
    // The addition returns the new value, so readings go 20000, 40000 and so on, each step longer
    // than the 10000 ms in the log line.
    rig.exporter().setClock ([&fakeNow] { return fakeNow += 20000; });

    LogWatch log;
    std::atomic<bool> returned { false };
    // shutdownAndWait blocks while the worker is held, so it needs its own thread; this one stays
    // free to release the hook.
    std::thread teardown (
        [&]
        {
            rig.exporter().shutdownAndWait();
            returned = true;
        });

    ASSERT_TRUE (log.waitForLine ("EXPORT: shutdown still waiting", std::chrono::seconds (10)));
    EXPECT_FALSE (returned.load()) << "it never gives up";
    EXPECT_EQ (exportThreadsAlive(), 1);
    blocking->release();
    teardown.join();

    EXPECT_EQ (exportThreadsAlive(), 0) << "no worker thread may outlive the wait (the module may unload next)";
    // The clock passed the deadline on every reading, so a count of one shows that the line is not
    // repeated.
    EXPECT_EQ (log.countOccurrences ("EXPORT: shutdown still waiting"), 1);
    EXPECT_TRUE (log.contains (shutdownLine));
    EXPECT_EQ (rig.exporter().getLiveWorkers(), 0);

    // The outcome is still delivered after the shutdown, once messages are pumped, and it reports
    // a cancel rather than an error.
    ASSERT_TRUE (run.finish());
    EXPECT_TRUE (run.outcome->cancelled);
}

TEST (ExportService, CallerRulesChooseTheFormatAndRefuseWhileFrozen)
{
    // Only wav and flac, in any letter case, are kept as typed; another or absent extension
    // becomes .wav.
    EXPECT_EQ (sessionMixTargetFor (juce::File ("/m/x.mp3")), juce::File ("/m/x.wav"));
    EXPECT_EQ (sessionMixTargetFor (juce::File ("/m/x")), juce::File ("/m/x.wav"));
    EXPECT_EQ (sessionMixTargetFor (juce::File ("/m/x.FLAC")), juce::File ("/m/x.FLAC"));
    EXPECT_EQ (sessionMixTargetFor (juce::File ("/m/x.Wav")), juce::File ("/m/x.Wav"));

    SessionRig rig;
    ExportRun frozen;
    requestSessionMixExport (rig.exporter(), true, juce::File ("/m/x.wav"), {}, frozen.done(),
                             ExportService::MixScope::sessionOnly, {});
    ASSERT_EQ (frozen.outcomes, 1);
    EXPECT_EQ (frozen.outcome->error, "Turn Freeze off before exporting the mix so newly cached audio is included.");
    EXPECT_FALSE (rig.exporter().isExportRunning()) << "the service was never asked";

    ExportRun cancelledChooser;
    requestSessionMixExport (rig.exporter(), false, juce::File(), {}, cancelledChooser.done(),
                             ExportService::MixScope::sessionOnly, {});
    // An empty file means the chooser was dismissed, which yields no outcome at all, not even a
    // cancelled one.
    EXPECT_EQ (cancelledChooser.outcomes, 0);
}

} // namespace
