// Sharing a file between two session drivers (tools/sessionpeer) in network namespaces, paired by pasted link,
// against the same bytes sent over the same link as plain 262144-byte messages, in the same run.
//
// BM_ShareFetchSave: B shares a 64 MB file; A fetches its parts into B's lane and saves the rebuilt, verified
//   file. Timed from the share command to A's saved outcome. Baseline: B sends 256 messages of 262144 bytes of a
//   type A ignores, timed until A's link has received them all. Both are read by asking the drivers every
//   20 ms, which weighs little against seconds. Counters: MB/s of each and ratio = baseline time / share time
//   (a throughput ratio: the target is at least 0.5). Needs root (network namespaces); skipped otherwise.

#include "BenchRuns.h"
#include "support/SessionLab.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

using namespace kestrove::rewrite::testing;

namespace
{
using Clock = std::chrono::steady_clock;

const int fileMegabytes = kestrove::rewrite::bench::workload (64, 4);
constexpr int messageBytes = 262144;
const int messages = fileMegabytes * 1048576 / messageBytes;
constexpr int lineWaitMs = SessionLab::lineWaitMs;
constexpr int transferWaitMs = 300000;
constexpr int lookMs = 20;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

bool sawLine (LabProcess& driver, const juce::String& text, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        for (const auto& line : driver.seenLines())
            if (line.contains (text))
                return true;
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        driver.collect (lookMs);
    }
}

/** The id of the named file once it is whole on the driver; 0 when it is not in time. */
int wholeFileId (LabProcess& driver, const juce::String& name)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) transferWaitMs;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        driver.writeLine ("files");
        if (driver.waitForLine ("files=", lineWaitMs).isEmpty())
            return 0;
        const auto& lines = driver.seenLines();
        for (int i = lines.size() - 2; i >= 0 && ! lines[i].startsWith ("files="); --i)
            if (lines[i].startsWith ("file id=") && lines[i].endsWith (" name=" + name))
            {
                auto fields = fieldsOf (lines[i]);
                if (fields["complete"] == "1")
                    return fields["id"].getIntValue();
            }
        driver.collect (lookMs);
    }
    return 0;
}

std::int64_t receivedOf (LabProcess& driver)
{
    return SessionLab::state (driver)["received1"].getLargeIntValue();
}

void BM_ShareFetchSave (benchmark::State& state)
{
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
    {
        state.SkipWithError (("skipped: " + why).toRawUTF8());
        return;
    }
    SessionLab lab (TAVORINE_SESSIONPEER_EXE, { "a", "b" });
    TempDir folder { "tavorine-bench-share" };
    if (! lab.ready())
    {
        state.SkipWithError ("no network namespaces");
        return;
    }
    auto& a = lab.start ("a");
    auto& b = lab.start ("b");
    if (! SessionLab::pair (a, b) || ! SessionLab::waitForState (
                                         a, [] (auto& s) { return s["connected"] == "1"; }, lineWaitMs))
    {
        state.SkipWithError ("the drivers did not pair");
        return;
    }

    double bestShare = 1.0e30, bestBaseline = 1.0e30;
    bool allSaved = true;
    int round = 0;
    for (auto _ : state)
    {
        // A fresh file each round: the Hub dedupes a file it already holds.
        const auto name = "share" + juce::String (round) + ".bin";
        juce::MemoryBlock bytes ((size_t) fileMegabytes * 1048576);
        std::mt19937 random ((unsigned) round + 1);
        auto* words = static_cast<std::uint32_t*> (bytes.getData());
        for (std::size_t i = 0; i < bytes.getSize() / 4; ++i)
            words[i] = random();
        const auto source = folder.path().getChildFile (name);
        source.replaceWithData (bytes.getData(), bytes.getSize());
        const auto target = folder.path().getChildFile ("saved-" + name);

        const auto baseline = [&]
        {
            const auto before = receivedOf (a);
            const auto start = Clock::now();
            b.writeLine ("blast " + juce::String (messages) + " " + juce::String (messageBytes));
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) transferWaitMs;
            while (receivedOf (a) - before < (std::int64_t) messages * messageBytes &&
                   juce::Time::getMillisecondCounter() < deadline)
                a.collect (lookMs);
            return secondsSince (start);
        };
        const auto share = [&]
        {
            const auto start = Clock::now();
            b.writeLine ("share " + source.getFullPathName());
            const auto id = wholeFileId (a, name);
            a.writeLine ("save " + juce::String (id) + " " + target.getFullPathName());
            allSaved = allSaved && id > 0 &&
                       sawLine (a, "hook=attachmentSaved id=" + juce::String (id) + " ok=1", transferWaitMs);
            return secondsSince (start);
        };

        double shareTime = 0.0, baselineTime = 0.0;
        if (round % 2 == 0)
        {
            shareTime = share();
            baselineTime = baseline();
        }
        else
        {
            baselineTime = baseline();
            shareTime = share();
        }
        ++round;
        allSaved = allSaved && target.getSize() == (std::int64_t) bytes.getSize();
        bestShare = std::min (bestShare, shareTime);
        bestBaseline = std::min (bestBaseline, baselineTime);
        state.SetIterationTime (shareTime);
        source.deleteFile();
        target.deleteFile();
    }

    state.counters["ratio"] = bestBaseline / bestShare;
    state.counters["share_MBps"] = fileMegabytes / bestShare;
    state.counters["messages_MBps"] = fileMegabytes / bestBaseline;
    state.counters["saved"] = allSaved ? 1 : 0;
    for (auto* driver : { &a, &b })
    {
        driver->writeLine ("quit");
        driver->waitForExit (lineWaitMs);
    }
}

} // namespace

BENCHMARK (BM_ShareFetchSave)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (3));
