// From the host's Admit to both sides connected, for two whole instances (tools/sessionpeer) in network
// namespaces paired by share code through the stand-in broker (tools/broker, one process per namespace on one
// state file). Each round starts both instances afresh: A invites, B joins with the code, A's approval question
// comes up and A admits; the round ends when both have had the other's first HELLO (the moment either window
// names the peer). A person types the code and answers the question at no particular point of the instances'
// polls: B joins after a delay drawn evenly from one of A's 1000 ms rounds, and A admits after one drawn from one
// of B's 3000 ms rounds.
//
// Every stage is stamped on the machine's monotonic clock, which every process shares: the instances' log lines
// (each placed by its own "+N ms" since its log began, set on the clock by a watcher here that reads the logs as
// they grow) and the requests as the broker received them. The stages, in order:
//
//   decision     Admit until the broker has the host's decision
//   joiner_poll  until B holds the host's offer (B asks every 3000 ms while the host decides)
//   answer       until the broker has B's answer (seating, gathering the answer, sending it)
//   host_poll    until A has applied the answer (A polls every 1000 ms)
//   ice          until both links are open (ICE, DTLS, the data channel)
//   hello        until both have the other's first HELLO
//
// Each stage's p50 and its share of the mean total are reported, with the total's p50 and p95 (admit_to_hello_*)
// against the target of 5000 ms at p50. Beside them, measured in the same rounds, the part of each round that the
// two polls account for (the waits their fixed periods impose); `outside_polls_p50_ms` is what is left. Needs root
// (network namespaces); skipped otherwise.

#include "BenchRuns.h"

#include "support/BrokerStandIn.h"
#include "support/SessionLab.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

using namespace kestrove::rewrite::testing;

namespace
{
const int rounds = kestrove::rewrite::bench::workload (16, 1);
constexpr double targetP50Ms = 5000.0;
constexpr int lookEveryMs = 1;
constexpr int joinerRoundMs = 3000;
constexpr int hostRoundMs = 1000;
constexpr unsigned admitSeed = 74;

double steadyMs()
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** Reads the new lines of some log files as they are written and stamps each with when it was read. */
class LogWatch
{
public:
    explicit LogWatch (std::vector<juce::File> watched) : files (std::move (watched)), offsets (files.size(), 0)
    {
        partial.resize (files.size());
        lines.resize (files.size());
        thread = std::thread ([this] { run(); });
    }

    ~LogWatch()
    {
        stop = true;
        thread.join();
    }

    /** When the file's first line containing the text was written; negative when none was read. A line read late
        (this thread waits its turn on a busy machine) is placed by its own "+N ms" since the log began, set on
        the clock by the line read soonest after it was written. */
    double firstStamp (std::size_t file, const juce::String& text)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        double offset = std::numeric_limits<double>::max();
        for (const auto& [at, line] : lines[file])
            if (const auto logged = loggedMs (line); logged >= 0.0)
                offset = std::min (offset, at - logged);
        for (const auto& [at, line] : lines[file])
            if (line.contains (text))
                return loggedMs (line) >= 0.0 ? loggedMs (line) + offset : at;
        return -1.0;
    }

    /** Waits until every file has a line containing the text (bounded); whether they do. */
    bool waitForAll (const juce::String& text, int timeoutMs)
    {
        const auto until = steadyMs() + timeoutMs;
        while (steadyMs() < until)
        {
            bool all = true;
            for (std::size_t i = 0; i < files.size(); ++i)
                all = all && firstStamp (i, text) >= 0.0;
            if (all)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return false;
    }

private:
    /** The "+N ms" of a log line: milliseconds since its process's log began; negative when it has none. */
    static double loggedMs (const juce::String& line)
    {
        const auto at = line.indexOf ("  +");
        if (at < 0)
            return -1.0;
        const auto field = line.substring (at + 3).upToFirstOccurrenceOf ("ms", false, false);
        return field.containsOnly ("0123456789") && field.isNotEmpty() ? field.getDoubleValue() : -1.0;
    }

    void run()
    {
        while (! stop)
        {
            for (std::size_t i = 0; i < files.size(); ++i)
                readNew (i);
            std::this_thread::sleep_for (std::chrono::milliseconds (lookEveryMs));
        }
    }

    void readNew (std::size_t i)
    {
        const auto size = files[i].getSize();
        if (size <= offsets[i])
            return;
        juce::FileInputStream in (files[i]);
        if (! in.openedOk() || ! in.setPosition (offsets[i]))
            return;
        juce::MemoryBlock block;
        in.readIntoMemoryBlock (block, (ssize_t) (size - offsets[i]));
        offsets[i] += (juce::int64) block.getSize();
        const auto at = steadyMs();
        partial[i] += block.toString();
        const std::lock_guard<std::mutex> lock (mutex);
        while (partial[i].containsChar ('\n'))
        {
            lines[i].emplace_back (at, partial[i].upToFirstOccurrenceOf ("\n", false, false));
            partial[i] = partial[i].fromFirstOccurrenceOf ("\n", false, false);
        }
    }

    const std::vector<juce::File> files;
    std::vector<juce::int64> offsets;
    std::vector<juce::String> partial;
    std::mutex mutex;
    std::vector<std::vector<std::pair<double, juce::String>>> lines;
    std::atomic<bool> stop { false };
    std::thread thread;
};

struct Stage
{
    const char* name;
    std::vector<double> ms;
};

double percentile (std::vector<double> values, double p)
{
    std::sort (values.begin(), values.end());
    const auto at = (std::size_t) std::min ((double) values.size() - 1.0, p * (double) (values.size() - 1) + 0.5);
    return values[at];
}

double mean (const std::vector<double>& values)
{
    return std::accumulate (values.begin(), values.end(), 0.0) / (double) values.size();
}

/** When the broker first received a request of the operation whose body holds the field, at or after `from`. */
double brokerStamp (BrokerStandIn& broker, const juce::String& op, const juce::String& field, double from)
{
    for (const auto& request : broker.requests())
        if (request.op == op && request.atMs >= from &&
            (field.isEmpty() || request.body.getDynamicObject()->hasProperty (field)))
            return request.atMs;
    return -1.0;
}

void BM_AdmitToConnectedByCode (benchmark::State& state)
{
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
    {
        state.SkipWithError (why.toRawUTF8());
        return;
    }

    for (auto _ : state)
    {
        SessionLab lab (TAVORINE_SESSIONPEER_EXE, { "a", "b" });
        TempDir folder ("tavorine-join-bench");
        BrokerStandIn broker (folder / "broker.sqlite");
        std::map<juce::String, juce::String> origins;
        for (const auto* host : { "a", "b" })
            origins[host] = broker.ready() ? broker.startIn (lab.network(), host) : juce::String();
        if (! lab.ready() || origins["a"].isEmpty() || origins["b"].isEmpty())
        {
            state.SkipWithError ("the namespaces or the stand-in brokers did not come up");
            return;
        }

        std::vector<Stage> stages { { "decision", {} },  { "joiner_poll", {} }, { "answer", {} },
                                    { "host_poll", {} }, { "ice", {} },         { "hello", {} } };
        std::vector<double> totals, outsidePolls;
        std::mt19937 random (admitSeed);
        std::uniform_int_distribution<int> admitDelay (0, joinerRoundMs - 1);
        std::uniform_int_distribution<int> typeDelay (0, hostRoundMs - 1);
        for (int round = 0; round < rounds; ++round)
        {
            for (const auto* host : { "a", "b" })
                lab.fileOf (host, "diagnostics.log").deleteFile();
            LogWatch watch ({ lab.fileOf ("a", "diagnostics.log"), lab.fileOf ("b", "diagnostics.log") });
            auto environment = [&] (const char* host)
            {
                juce::StringPairArray values;
                values.set ("TAVORINE_BROKER_BASE", origins[host]);
                return values;
            };
            auto& a = lab.start ("a", { "--stop", "0" }, environment ("a"));
            auto& b = lab.start ("b", { "--stop", "0" }, environment ("b"));
            if (! lab.started ("a") || ! lab.started ("b"))
            {
                state.SkipWithError ("a session driver did not start");
                return;
            }

            a.writeLine ("invite");
            const auto code = fieldsOf (a.waitForLine ("code=", SessionLab::lineWaitMs))["code"];
            // B types the code in at no particular point of A's 1000 ms round.
            std::this_thread::sleep_for (std::chrono::milliseconds (typeDelay (random)));
            b.writeLine ("join " + code);
            const bool held =
                code.isNotEmpty() && a.waitForLine ("hook=joinApprovalNeeded", SessionLab::lineWaitMs).isNotEmpty();
            // A person answers the question some time after it came up, at no particular point of the
            // joiner's 3000 ms round: the admit comes that long after it, spread evenly over one round.
            if (held)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (admitDelay (random)));
                a.writeLine ("admit");
            }
            if (! held || ! watch.waitForAll ("first HELLO received from slot 1", SessionLab::lineWaitMs))
            {
                state.SkipWithError (("round " + juce::String (round) + " did not connect; A said:\n" + outputTail (a) +
                                      "\nB said:\n" + outputTail (b) + "\nA's log:\n" +
                                      lab.logOf ("a").getLastCharacters (3000) + "\nB's log:\n" +
                                      lab.logOf ("b").getLastCharacters (3000))
                                         .toRawUTF8());
                return;
            }

            const auto admitted = watch.firstStamp (0, "PAIR: the host ADMITTED the held join");
            const auto later = [&] (const juce::String& text)
            { return std::max (watch.firstStamp (0, text), watch.firstStamp (1, text)); };
            const double ends[] = {
                brokerStamp (broker, "decision", {}, admitted),
                watch.firstStamp (1, "PAIR: finishBrokerRedeem OK"),
                brokerStamp (broker, "join", "answerSDP", admitted),
                watch.firstStamp (0, "PAIR: host answer -> APPLY"),
                later ("PAIR: peer connected on slot 1"),
                later ("first HELLO received from slot 1"),
            };
            auto from = admitted;
            bool stamped = admitted >= 0.0;
            for (std::size_t i = 0; i < stages.size(); ++i)
            {
                stamped = stamped && ends[i] >= from;
                stages[i].ms.push_back (ends[i] - from);
                from = ends[i];
            }
            if (! stamped)
            {
                juce::String shown;
                for (const auto end : ends)
                    shown << " " << juce::String (end - admitted, 1);
                state.SkipWithError (("a stage of round " + juce::String (round) +
                                      " was not stamped in order; its ends after the admit:" + shown)
                                         .toRawUTF8());
                return;
            }
            totals.push_back (from - admitted);
            outsidePolls.push_back (totals.back() - stages[1].ms.back() - stages[3].ms.back());

            for (auto* driver : { &a, &b })
            {
                driver->writeLine ("quit");
                driver->waitForExit (SessionLab::lineWaitMs);
            }
            broker.reset();
        }

        const auto p50 = percentile (totals, 0.5);
        state.SetIterationTime (p50 / 1000.0);
        state.counters["admit_to_hello_p50_ms"] = p50;
        state.counters["admit_to_hello_p95_ms"] = percentile (totals, 0.95);
        state.counters["p50_vs_target"] = p50 / targetP50Ms;
        state.counters["outside_polls_p50_ms"] = percentile (outsidePolls, 0.5);
        const auto meanTotal = mean (totals);
        for (const auto& stage : stages)
        {
            state.counters[std::string (stage.name) + "_p50_ms"] = percentile (stage.ms, 0.5);
            state.counters[std::string (stage.name) + "_share"] = mean (stage.ms) / meanTotal;
        }
    }
}
} // namespace

BENCHMARK (BM_AdmitToConnectedByCode)
    ->Iterations (kestrove::rewrite::bench::runs (1))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
