/*
 * Runs one broker conversation as a pool job and hands its body a wait that a stop request can cut
 * short.
 */
#include "connectivity/BrokerExchangeJob.h"

#include "engine/foundation/DiagnosticsLog.h"

namespace kestrove::rewrite
{

BrokerExchangeJob::BrokerExchangeJob (Body jobBody) : juce::ThreadPoolJob (jobName), body (std::move (jobBody)) {}

bool BrokerExchangeJob::waitFor (int delayMs)
{
    auto left = std::max (0, delayMs);
    while (left > 0)
    {
        if (shouldExit())
            return false;
        // The stop request is checked before each slice: 120 ms sleeps as 50, 50 and 20. A zero or
        // negative delay only reports the stop state.
        const int slice = std::min (left, sliceMs);
        juce::Thread::sleep (slice);
        left -= slice;
    }
    return ! shouldExit();
}

juce::ThreadPoolJob::JobStatus BrokerExchangeJob::runJob()
{
    try
    {
        body ([this] (int delayMs) { return waitFor (delayMs); });
    }
    catch (const std::exception& e)
    {
        engine::logToDiagnostics (juce::String ("PAIR: broker job threw: ") + e.what() +
                                  " (suppressed to avoid std::terminate)");
    }
    return jobHasFinished;
}

} // namespace kestrove::rewrite
