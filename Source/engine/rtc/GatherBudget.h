#pragma once

#include "engine/foundation/DiagnosticsLog.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kestrove::rewrite::engine
{
class RtcTransport;

/** How long a pairing waits for ICE gathering before its description is published: at once when a relay
    candidate shows up within the first 2500 ms (checked every 100 ms), at the latest after 8000 ms with
    whatever was gathered. It only publishes (through emitLocalDescription); it never fails a pairing. */
namespace GatherBudget
{
constexpr int pollEveryMs = 100;
constexpr int pollForMs = 2500;
constexpr int capMs = 8000;
constexpr std::uint32_t firstPeerSlot = 1;
constexpr std::uint32_t lastPeerSlot = 5;

/** A one-shot message-thread timer (juce::Timer::callAfterDelay in the product). */
using CallAfterDelay = std::function<void (int delayMs, std::function<void()> call)>;

void logEarly (std::uint32_t slot);
void logAtCap (std::uint32_t slot, bool relayLegMissing);
} // namespace GatherBudget

/** Arms the budget for the transport of peer slot `slot`: a poller started at once and the cap timer.
    `target` gives the transport a step may still publish, or null once the step is void (the invite was
    withdrawn, the slot torn down or given another transport, the description already published); it is
    asked afresh at every step, on the message thread. Any type with emitLocalDescription(),
    relayCandidateSeen and relayFirst serves as the transport. */
template<typename TransportType>
void scheduleGatherBudget (std::function<TransportType*()> target, std::uint32_t slot,
                           GatherBudget::CallAfterDelay callAfterDelay)
{
    using Poller = std::function<void (int elapsedMs)>;

    // The poller is shared by its pending timer calls and refers to itself only weakly: when the last
    // pending call has run, the chain and the poller are gone.
    auto poller = std::make_shared<Poller>();
    std::weak_ptr<Poller> weakPoller = poller;

    *poller = [target, slot, callAfterDelay, weakPoller] (int elapsedMs)
    {
        auto* transport = target();
        if (transport == nullptr)
            return;

        if (transport->relayCandidateSeen)
        {
            if (transport->emitLocalDescription())
                GatherBudget::logEarly (slot);
            return;
        }

        if (elapsedMs > GatherBudget::pollForMs - 1)
            return;

        if (auto self = weakPoller.lock())
            callAfterDelay (GatherBudget::pollEveryMs,
                            [self, elapsedMs] { (*self) (elapsedMs + GatherBudget::pollEveryMs); });
    };

    (*poller) (0);

    callAfterDelay (GatherBudget::capMs,
                    [target, slot]
                    {
                        auto* transport = target();
                        if (transport != nullptr && transport->emitLocalDescription())
                            GatherBudget::logAtCap (slot, transport->relayFirst && ! transport->relayCandidateSeen);
                    });
}

/** The budget's target for transport `transport` armed on peer slot `slot`: the transport while every
    timer step may still touch it, otherwise null. Valid while the owner still stands for the pairing (it
    exists and its invite generation is the one noted when the budget was armed: `inviteStands`), the slot
    is 1..5 and still holds the transport (`slotTransport`, asked under the owner's transports lock), and the
    description has not been published yet. A slot torn down meanwhile, with its transport destroyed, is
    never dereferenced: the slot no longer holds it. */
template<typename TransportType>
std::function<TransportType*()> gatherBudgetTarget (TransportType* transport, std::uint32_t slot,
                                                    std::function<bool()> inviteStands,
                                                    std::function<TransportType*(std::uint32_t)> slotTransport)
{
    return [transport, slot, inviteStands, slotTransport]() -> TransportType*
    {
        if (transport == nullptr || slot < GatherBudget::firstPeerSlot || slot > GatherBudget::lastPeerSlot ||
            ! inviteStands())
            return nullptr;
        if (slotTransport (slot) != transport || transport->descriptionEmitted)
            return nullptr;
        return transport;
    };
}

/** The product's form, for the transports of the peer slots. */
void scheduleGatherBudget (std::function<RtcTransport*()> target, std::uint32_t slot,
                           GatherBudget::CallAfterDelay callAfterDelay);

} // namespace kestrove::rewrite::engine
