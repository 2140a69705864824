// Pairing on the local network: the LAN pairings' lifetime.

#include "connectivity/ConnectivityService.h"

#include "engine/rtc/SignalSession.h"

namespace kestrove::rewrite
{

ConnectivityService::LanPairing::~LanPairing()
{
    quiesce();
    const std::lock_guard<std::mutex> lock (readerJoinMutex);
    if (reader.joinable())
        reader.detach();
}

void ConnectivityService::LanPairing::quiesce()
{
    stop.store (true);
    if (auto current = std::atomic_load (&session))
        current->close();
    // The thread is taken out under the lock and joined outside it: the reader may quiesce its own pairing
    // while the owner does, and must not wait for a lock its joiner holds.
    std::thread ending;
    {
        const std::lock_guard<std::mutex> lock (readerJoinMutex);
        if (reader.joinable() && reader.get_id() != std::this_thread::get_id())
            ending = std::move (reader);
    }
    if (ending.joinable())
        ending.join();
    std::atomic_store (&session, std::shared_ptr<engine::SignalSession>());
}

void ConnectivityService::quiesceLanPairings()
{
    std::vector<std::unique_ptr<LanPairing>> ending;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        for (auto* list : { &lanDials, &pendingLanRequests })
        {
            for (auto& pairing : *list)
                ending.push_back (std::move (pairing));
            list->clear();
        }
    }
    // Outside the lock: a reader's last message handler may take it before it sees `stop`.
    for (auto& pairing : ending)
        pairing->quiesce();
}

} // namespace kestrove::rewrite
