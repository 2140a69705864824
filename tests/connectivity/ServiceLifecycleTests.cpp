// The service as a whole: nothing runs at construction, the process-wide WebRTC library reference, the ordered
// engine teardown and what happens after it.

#include "connectivity/ConnectivityRig.h"

#include "engine/rtc/RtcTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestrove::rewrite::testing
{
namespace
{

// Checks the service's life from outside: threads and sockets through /proc, the library reference
// and the teardown order through counts and log lines, and late callbacks through copies taken
// from fake links. The reference count belongs to the whole process, so the test that follows it
// needs it to be 0 at the start. Log watches are created before the processors they observe, so
// that construction is covered as well.
juce::StringArray threadNames()
{
    juce::StringArray names;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        names.add (task.getChildFile ("comm").loadFileAsString().trim());
    return names;
}

// Each entry in the fd folder is a symbolic link, and a socket's target has a name like
// socket:[123], so the count rests on that prefix.
int socketCount()
{
    int sockets = 0;
    for (const auto& fd : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFiles, false))
        sockets += fd.getLinkedTarget().getFileName().startsWith ("socket:") ? 1 : 0;
    return sockets;
}

/** The lines of the log that carry the prefix and then the text, from after the prefix on. */
juce::StringArray linesWith (const LogWatch& log, const juce::String& prefix, const juce::String& text)
{
    juce::StringArray found;
    // Prefix and text must be adjacent: a line that names the text only later on is left out.
    for (const auto& line : log.lines())
        if (line.contains (prefix + text))
            found.add (line.fromFirstOccurrenceOf (prefix, false, false));
    return found;
}

TEST (ConnectivityLifecycle, ConstructionStartsNoThreadAndOpensNoSocket)
{
    const LogWatch log;
    const auto socketsBefore = socketCount();
    {
        PluginProcessor processor (false);
        const auto names = threadNames();
        // Linux keeps 15 characters of a thread name, so the second name is given as it reads
        // after the cut.
        for (const auto* name : { "Kestrove Sender", "Kestrove RTC Wr" })
            EXPECT_FALSE (names.contains (name)) << name;
        EXPECT_EQ (socketCount(), socketsBefore);
        EXPECT_FALSE (processor.getConnectivity().holdsRtcReference());
        EXPECT_EQ (processor.getConnectivity().getBrokerBase(), "");
    }
    // Looked at after the processor is gone, so its destruction must not have touched the library
    // either.
    EXPECT_FALSE (log.contains ("RTC-LIFECYCLE:"));
}

TEST (ConnectivityLifecycle, TwoInstancesShareOneLibraryReference)
{
    const LogWatch log;
    const auto countBefore = engine::rtcInstanceCount();
    ASSERT_EQ (countBefore, 0);
    {
        auto first = std::make_unique<PluginProcessor> (false);
        PluginProcessor second (false);
        // Never acquires, so its destruction must not release: the log has to show two releases
        // for three processors.
        PluginProcessor never (false);

        first->getConnectivity().acquireRtcLifecycleOnce();
        first->getConnectivity().acquireRtcLifecycleOnce();
        EXPECT_EQ (engine::rtcInstanceCount(), 1) << "a second acquire of one instance takes no second reference";
        second.getConnectivity().acquireRtcLifecycleOnce();
        EXPECT_EQ (engine::rtcInstanceCount(), 2);

        // Drops the count from 2 to 1; cleanup has to wait for the last holder.
        first.reset();
        EXPECT_EQ (engine::rtcInstanceCount(), 1);
        EXPECT_FALSE (log.contains ("rtc::Cleanup() begin"));
    }
    EXPECT_EQ (engine::rtcInstanceCount(), 0);

    EXPECT_EQ (log.countLinesContaining ("RTC-LIFECYCLE: refcount 0->1, rtc::Preload() begin"), 1);
    EXPECT_EQ (log.countLinesContaining ("RTC-LIFECYCLE: refcount 0->1, rtc::Preload() done"), 1);
    EXPECT_EQ (log.countLinesContaining ("RTC-LIFECYCLE: refcount 1->0, rtc::Cleanup() begin (joining global threads)"),
               1);
    EXPECT_EQ (log.countLinesContaining ("acquireRtcLifecycleOnce: rtcInstanceAcquire()"), 2);
    EXPECT_EQ (log.countLinesContaining ("~ConnectivityService: rtcInstanceRelease()"), 2);
}

TEST (ConnectivityLifecycle, TeardownStopsInOrderAndResetsOnlyTheLinksThatExist)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();

    // A relay credential request that only ends when teardown tells it to.
    std::atomic<bool> requestEnded { false };
    service.seams.cloudOrigin = [] { return juce::String ("https://relay.test.invalid"); };
    service.seams.cloudAccess = [] { return true; };
    service.seams.relayRequest = [&requestEnded] (const engine::HttpRequest&, const std::function<bool()>& aborted)
    {
        // Holds the request open until the service reports the abort. The 60 s bound is far above
        // the 4000 ms drain, so without that signal the pool could not finish in time.
        waitUntil (aborted, 60000);
        requestEnded = true;
        engine::HttpResponse stopped;
        stopped.failed = true;
        stopped.failure = engine::HttpFailure::stopped;
        return stopped;
    };
    bool parkedRan = false;
    // Parks a step behind the held request; teardown must drop it without running it.
    service.withTransportIce ([&parkedRan] (const engine::IceConfig&) { parkedRan = true; }, {});

    auto* two = rig.connect (2);
    rig.seat (4);
    // Copies, because teardown destroys the link along with its own callbacks, and these are
    // called afterwards.
    const auto twoMessage = two->onMessage;
    const auto twoOpen = two->onOpen;
    // Read while the link exists, so the late call below carries a generation that was once
    // current.
    const auto twoGeneration = service.getLinkGeneration (2);
    service.schedulePairingDeadline (4, 60000);
    ASSERT_EQ (rig.processor.getConnectedPeerCount(), 1);

    const juce::String tag = "CONN[" + rig.processor.instanceLogTag() + "] ";
    service.teardownEngine();

    EXPECT_TRUE (requestEnded.load());
    EXPECT_FALSE (log.contains ("SHUTDOWN: thread pool")) << "a pool outlived its 4000 ms drain";
    // Whatever feeds the links stops before the links themselves go. Slots 2 and 4 are the only
    // ones with a reset line of their own, and since the whole list is compared, an extra or
    // swapped line fails.
    const juce::StringArray expected { "teardownEngine ENTER (plugin unload / releaseResources)",
                                       "teardownEngine: chunkSender.stop begin",
                                       "teardownEngine: peer mixers.stop begin",
                                       "teardownEngine: playbackMixer.stop + encoder.stop begin",
                                       "teardownEngine: links.reset() x5 begin (callback drain)",
                                       "teardownEngine: link 2 reset begin",
                                       "teardownEngine: link 4 reset begin",
                                       "teardownEngine: all links reset",
                                       "teardownEngine EXIT" };
    const auto lines = linesWith (log, tag, "teardownEngine");
    EXPECT_EQ (lines, expected) << lines.joinIntoString ("\n");
    EXPECT_FALSE (service.hasLink (2) || service.hasLink (4));
    EXPECT_FALSE (rig.processor.getChunkSender().isThreadRunning());

    // Late callbacks, results and timers change nothing.
    const auto countAfter = rig.processor.getConnectedPeerCount();
    twoOpen();
    twoMessage (juce::MemoryBlock (4, true));
    service.handlePeerConnected (2, twoGeneration);
    // The 1 shows that the pairing deadline was still pending and did fire; the missing log line
    // further down then proves that it had no effect.
    EXPECT_EQ (rig.timers.fire (60000), 1);
    pumpMessages();
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), countAfter);
    EXPECT_FALSE (parkedRan);
    // The one line is from the connect before teardown; neither the late open nor the direct call
    // may add another.
    EXPECT_EQ (log.countLinesContaining ("handlePeerConnected 2"), 1);
    EXPECT_FALSE (log.contains ("pairing connect budget expired"));

    // prepareToPlay re-arms.
    rig.processor.setRateAndBufferSizeDetails (48000.0, 512);
    rig.processor.prepareToPlay (48000.0, 512);
    EXPECT_FALSE (service.isShuttingDown());
    rig.connect (3);
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), countAfter + 1);
    service.seams.cloudOrigin = [] { return juce::String(); };
    // The step parked before teardown was dropped, so this one shows that the service takes and
    // runs steps again.
    bool ranAfterRearm = false;
    service.withTransportIce ([&ranAfterRearm] (const engine::IceConfig&) { ranAfterRearm = true; }, {});
    EXPECT_TRUE (pumpUntil ([&] { return ranAfterRearm; }));
}

TEST (ConnectivityLifecycle, TeardownClosesEveryLinkSideBySide)
{
    // Each close here ends only once every other link has begun closing too: one after another, the first
    // waits out its bound alone (as a real close does on a starved machine), and so does each after it.
    constexpr int closeBoundMs = 30000;
    ConnectivityRig rig;
    auto& service = rig.service();
    // Guards the counter and the list, since the closes are expected to run on different threads.
    std::mutex mutex;
    std::condition_variable allClosing;
    int closing = 0;
    std::vector<int> closingSeen;
    for (unsigned slot = 1; slot <= 5; ++slot)
        rig.connect (slot)->onDestroy = [&]
        {
            std::unique_lock<std::mutex> lock (mutex);
            ++closing;
            allClosing.notify_all();
            // Waiting gives up the mutex, which is what lets the other closes get in and count
            // themselves.
            allClosing.wait_for (lock, std::chrono::milliseconds (closeBoundMs), [&] { return closing == 5; });
            closingSeen.push_back (closing);
        };
    ASSERT_EQ (rig.processor.getConnectedPeerCount(), 5);

    service.teardownEngine();

    // Side by side, every close sees 5. One after another they would record 1, 2, 3, 4, 5, with
    // the first four each waiting out the full 30 s.
    EXPECT_EQ (closingSeen, std::vector<int> (5, 5)) << "links closing at once, as each close saw them";
    for (unsigned slot = 1; slot <= 5; ++slot)
        EXPECT_FALSE (service.hasLink (slot)) << slot;
}

} // namespace
} // namespace kestrove::rewrite::testing
