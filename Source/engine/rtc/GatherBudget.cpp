/*
 * Writes the diagnostics lines for a pairing published early or at the cap, and binds the header's
 * budget template to RtcTransport, so the timing and publishing steps stay in that template.
 */
#include "engine/rtc/GatherBudget.h"

#include "engine/rtc/RtcTransport.h"

namespace kestrove::rewrite::engine
{

void GatherBudget::logEarly (std::uint32_t slot)
{
    logToDiagnostics ("PAIR: slot " + juce::String (slot) +
                      " publishing early - the relay candidate is in hand, so the candidates still outstanding "
                      "are alternatives, not requirements");
}

void GatherBudget::logAtCap (std::uint32_t slot, bool relayLegMissing)
{
    logToDiagnostics ("PAIR: slot " + juce::String (slot) +
                      " publishing at the gather budget cap - gathering had not finished; shipping the candidates "
                      "we have rather than making the user wait on an interface that may never answer");
    // Set when the transport is relay-first and no relay candidate was seen by the cap.
    if (relayLegMissing)
        logToDiagnostics ("PAIR: slot " + juce::String (slot) +
                          " relay leg NEVER GATHERED (the TURN allocation did not answer inside the budget) - this "
                          "offer went out with the direct candidates only, so it connects everywhere except the "
                          "networks that need the relay");
}

void scheduleGatherBudget (std::function<RtcTransport*()> target, std::uint32_t slot,
                           GatherBudget::CallAfterDelay callAfterDelay)
{
    // The explicit template argument is needed: a plain call would prefer this non-template
    // overload and recurse without end.
    scheduleGatherBudget<RtcTransport> (std::move (target), slot, std::move (callAfterDelay));
}

} // namespace kestrove::rewrite::engine
