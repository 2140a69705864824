#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace kestrove::rewrite
{

/** One conversation with the pairing broker on the broker pool. Its body gets the job's wait function: it sleeps
    in slices of at most 50 ms, returns false as soon as the pool asks the job to stop (or the extra stop
    predicate holds), and true after a full wait. The body never lets an exception out. */
class BrokerExchangeJob final : public juce::ThreadPoolJob
{
public:
    static constexpr const char* jobName = "kestrove broker";
    static constexpr int sliceMs = 50;

    using Body = std::function<void (const std::function<bool (int)>& wait)>;

    explicit BrokerExchangeJob (Body body);

    JobStatus runJob() override;

private:
    bool waitFor (int delayMs);

    Body body;
};

} // namespace kestrove::rewrite
