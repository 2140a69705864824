// Ending the whole session by the user's hand: the links' part of "End session". Message thread.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/rtc/SignalSession.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{

void ConnectivityService::abortSessionLinks()
{
    const auto t = tag();
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        dialAttempts.clear();
    }
    // Stopped first, joined last: a reader that wakes now finds its session closed and seats nothing while the
    // slots are torn down.
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        for (auto* list : { &seatedLanPairings, &pendingLanRequests })
            for (auto& pairing : *list)
            {
                pairing->stop.store (true);
                if (pairing->session != nullptr)
                    pairing->session->close();
            }
    }

    engine::logToDiagnostics (t + "rtcAbort: chunkSender.setTransport(nullptr) begin");
    owner.getChunkSender().setTransport (nullptr);
    engine::logToDiagnostics (t + "rtcAbort: chunkSender detached; tearing down slots");

    for (unsigned slot = (unsigned) slotCount; slot >= 1; --slot)
        teardownSlot (slot, ! isLaneKept (slot));
    engine::logToDiagnostics (t + "rtcAbort: all slots torn down");

    quiesceLanPairings();
}

} // namespace kestrove::rewrite
