#include "plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

/** The ids of this process's threads right now. */
std::set<juce::String> threadIds()
{
    std::set<juce::String> ids;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        ids.insert (task.getFileName());
    return ids;
}

/** The threads alive once the process-wide services run. The diagnostics log's writer (and JUCE's timer
    thread, when a timer ran) start with the first instance that needs them and live until the process exits,
    so one instance is built, prepared and destroyed first. */
std::set<juce::String> threadsOfAWarmProcess()
{
    {
        PluginProcessor warmUp (false);
        warmUp.setRateAndBufferSizeDetails (48000.0, 512);
        warmUp.prepareToPlay (48000.0, 512);
    }
    return threadIds();
}

/** Waits (bounded) until no thread is alive that was not alive in the given set: a joined thread leaves the
    task list only once it has fully exited, a little after the join returned. Thread ids are not reused while
    the process runs this briefly, so a thread left behind keeps an id of its own and never passes. */
bool onlyThreadsOf (const std::set<juce::String>& before, juce::String& extra)
{
    return waitUntil (
        [&]
        {
            extra.clear();
            for (const auto& id : threadIds())
                if (before.count (id) == 0)
                    extra << id << " ";
            return extra.isEmpty();
        });
}

/** The lines of the log that contain the tag, from the first one on. */
juce::StringArray linesTagged (const LogWatch& log, const juce::String& tag)
{
    juce::StringArray lines;
    for (const auto& line : juce::StringArray::fromLines (log.text()))
        if (line.contains (tag))
            lines.add (line.fromFirstOccurrenceOf (tag, false, false));
    return lines;
}

/** True when every expected text appears in a line of its own, in this order. */
bool inOrder (const juce::StringArray& lines, const juce::StringArray& expected, juce::String& missing)
{
    int at = 0;
    for (const auto& text : expected)
    {
        while (at < lines.size() && ! lines[at].startsWith (text))
            ++at;
        if (at == lines.size())
        {
            missing = text;
            return false;
        }
        ++at;
    }
    return true;
}

void playNoise (PluginProcessor& processor, FixedPlayHead& playHead, std::int64_t& position, int samples,
                std::mt19937& random)
{
    constexpr int block = 512;
    juce::AudioBuffer<float> io (2, block);
    juce::MidiBuffer midi;
    for (int done = 0; done < samples; done += block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
                io.setSample (ch, i, noiseSample (random));
        playHead.position = FixedPlayHead::playingAt ((double) position / 24000.0);
        processor.processBlock (io, midi);
        position += block;
    }
}

} // namespace

TEST (ProcessorTeardown, DestructionFollowsTheFixedOrderAndASecondTeardownDoesNothing)
{
    const LogWatch log;
    juce::String tag;
    {
        PluginProcessor processor (false);
        tag = "[" + processor.instanceLogTag() + "] ";
        processor.teardownEngine();
        EXPECT_TRUE (processor.isTornDown());
    }

    const auto proc = linesTagged (log, "PROC" + tag);
    juce::String missing;
    EXPECT_TRUE (inOrder (
        proc,
        { "teardownEngine ENTER", "teardown: cloudSync.stop begin", "teardown: workers stopped; detaching disk stores",
          "teardown: generalPool drain begin", "teardown: filePool drain begin", "teardown: friends pool drain begin",
          "teardown: connectivity.teardownEngine begin (transport/LAN drain)", "teardownEngine EXIT",
          "~PluginProcessor ENTER", "~dtor: sessionRegistration.reset() begin (blocks on in-flight sibling visit)",
          "~dtor: sessionRegistration.reset() done", "teardownEngine ENTER", "teardownEngine: already torn down, no-op",
          "~PluginProcessor EXIT" },
        missing))
        << missing << "\n"
        << proc.joinIntoString ("\n");
    int stops = 0;
    for (const auto& line : proc)
        stops += line.startsWith ("teardown: cloudSync.stop begin") ? 1 : 0;
    EXPECT_EQ (stops, 1);

    const auto conn = linesTagged (log, "CONN" + tag);
    EXPECT_TRUE (
        inOrder (conn,
                 { "teardownEngine ENTER (plugin unload / releaseResources)", "teardownEngine: peer mixers.stop begin",
                   "teardownEngine: playbackMixer.stop + encoder.stop begin", "teardownEngine EXIT" },
                 missing))
        << missing << "\n"
        << conn.joinIntoString ("\n");
}

TEST (ProcessorTeardown, PreparedInstanceLeavesNoThreadBehind)
{
    const auto before = threadsOfAWarmProcess();
    {
        PluginProcessor processor (false);
        processor.setRateAndBufferSizeDetails (48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
        EXPECT_TRUE (processor.getChunkEncoder().isThreadRunning());
        EXPECT_GT (threadIds().size(), before.size());
    }
    juce::String extra;
    EXPECT_TRUE (onlyThreadsOf (before, extra)) << "threads left: " << extra;
}

TEST (ProcessorTeardown, StuckFileJobIsWaitedForWithItsShutdownLine)
{
    const LogWatch log;
    std::atomic<bool> started { false }, finished { false };
    {
        PluginProcessor processor (false);
        ASSERT_TRUE (waitUntil ([&] { return processor.isProjectCacheLoaded(); }));
        // A job that ignores every request to stop and needs longer than the pool's bound. Teardown waits for a
        // running job; one still queued is removed, so the instance goes only once the job runs.
        processor.getProjectCache().runInBackground (
            [&started, &finished]
            {
                started = true;
                juce::Thread::sleep (10500);
                finished = true;
            });
        ASSERT_TRUE (waitUntil ([&] { return started.load(); }));
    }
    EXPECT_TRUE (finished.load()) << "the destructor returned before the job ended";
    EXPECT_TRUE (log.contains ("SHUTDOWN: thread pool 'filePool' still has jobs after 10000 ms - waiting for them "
                               "rather than letting ~ThreadPool force-kill them (a slow teardown is diagnosable; a "
                               "use-after-free is not)"));
}

TEST (ProcessorTeardown, QuiescedJobSeesTheTakeStoredWithItsPartialChunkPadded)
{
    PluginProcessor processor (false);
    FixedPlayHead playHead;
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (48000.0, 512);
    processor.setNonRealtime (true);
    processor.prepareToPlay (48000.0, 512);
    processor.openCaptureGate ("test");

    // A quarter-beat chunk is 6000 samples at 120 bpm: one whole chunk and half of the next.
    std::mt19937 random (3);
    std::int64_t position = 0;
    playNoise (processor, playHead, position, 9216, random);

    auto& store = processor.getOwnStore();
    const auto audio = engine::streamTypeByte (engine::StreamType::audio);
    bool ran = false;
    processor.runWithEncoderQuiesced (
        [&]
        {
            ran = true;
            EXPECT_FALSE (processor.getChunkEncoder().isThreadRunning());
            std::vector<engine::Chunk> chunks;
            store.chunksOfStream (0, 0, audio, chunks);
            ASSERT_EQ (chunks.size(), 2u);
            EXPECT_EQ (chunks[1].key.tickStart, 240);
            EXPECT_EQ (chunks[1].key.tickEnd, 480);

            // Blocks arriving now are not admitted to capture.
            playNoise (processor, playHead, position, 512, random);
            EXPECT_EQ (processor.getCaptureStatus().captureGate.load() & CaptureGate::admitted, 0u);
        });

    EXPECT_TRUE (ran);
    EXPECT_TRUE (processor.getChunkEncoder().isThreadRunning());
    playNoise (processor, playHead, position, 512, random);
    EXPECT_NE (processor.getCaptureStatus().captureGate.load() & CaptureGate::admitted, 0u);
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

TEST (ProcessorTeardown, QuiescedJobRunsOnAnInstanceNeverPrepared)
{
    PluginProcessor processor (false);
    bool ran = false;
    processor.runWithEncoderQuiesced ([&ran] { ran = true; });
    EXPECT_TRUE (ran);
    EXPECT_FALSE (processor.getChunkEncoder().isThreadRunning());
}

TEST (ProcessorLoad, FiftyLifecyclesAndEightInstancesAtOnce)
{
    const auto before = threadsOfAWarmProcess();
    std::mt19937 random (5);
    juce::MemoryBlock state;

    for (int cycle = 0; cycle < 50; ++cycle)
    {
        PluginProcessor processor (false);
        FixedPlayHead playHead;
        processor.setPlayHead (&playHead);
        processor.setRateAndBufferSizeDetails (48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
        if (! state.isEmpty())
            processor.setStateInformation (state.getData(), (int) state.getSize());
        std::int64_t position = 0;
        playNoise (processor, playHead, position, 4096, random);
        processor.getStateInformation (state);
        ASSERT_GT (state.getSize(), 9u);
        processor.setPlayHead (nullptr);
    }

    {
        std::vector<std::unique_ptr<PluginProcessor>> instances;
        for (int i = 0; i < 8; ++i)
        {
            instances.push_back (std::make_unique<PluginProcessor> (false));
            instances.back()->setRateAndBufferSizeDetails (48000.0, 512);
            instances.back()->prepareToPlay (48000.0, 512);
        }

        // All eight restore the same project: one takes its identity, the others hold it back.
        for (auto& instance : instances)
            instance->setStateInformation (state.getData(), (int) state.getSize());
        int pending = 0;
        for (auto& instance : instances)
            pending += instance->pendingIdentityReclaim().pending ? 1 : 0;
        EXPECT_EQ (pending, 7);
    }

    juce::String extra;
    EXPECT_TRUE (onlyThreadsOf (before, extra)) << "threads left: " << extra;
}
