// Relay credentials and the warm host offer: the one relay-credential exchange, the relay-first offer gathered
// ahead of the Invite click, and the keeper timer that keeps it fresh or lets it go. Message thread, except the
// fetch itself.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/rtc/SignalBlob.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{

namespace
{
constexpr std::int64_t credentialsFreshForMs = 240000;
constexpr int warmPollMs = 150;
constexpr int warmGiveUpExtraMs = 3000;

// Fresh means an age from 0 to 239999 ms: credentials fetched at 1000 pass at 240999 and fail at
// 241000. A zero timestamp fails, and so does one later than now, as after a clock step backwards.
bool isFreshAt (std::int64_t fetchedAtMs, std::int64_t nowMs)
{
    const auto age = nowMs - fetchedAtMs;
    return fetchedAtMs > 0 && age >= 0 && age < credentialsFreshForMs;
}
} // namespace

ConnectivityService::RelayFetchResult
ConnectivityService::fetchRelayCredentials (const juce::String& cloudOrigin, const juce::String& bearer,
                                            bool cloudAccess, const engine::HttpTransport& transport)
{
    return engine::fetchRelayCredentials (cloudOrigin, bearer, cloudAccess, transport);
}

void ConnectivityService::maybePrewarmHostOffer()
{
    if (shuttingDown.load())
        return;
    // Each call restarts the idle countdown that timerCallback checks, even when the timer is
    // already running.
    lastPairingIntentMs = now();
    if (! isTimerRunning())
        startTimer (keeperPeriodMs);
    buildWarmHostOffer();
}

void ConnectivityService::timerCallback()
{
    if (shuttingDown.load())
    {
        stopTimer();
        return;
    }
    // An open invite suspends the idle release, however old the last intent is.
    if (! inviteOpen && now() - lastPairingIntentMs > warmIdleReleaseMs)
    {
        engine::logToDiagnostics ("PAIR: no pairing intent for a while - releasing the warm relay offer");
        releaseWarmOffer();
        return;
    }
    // With stale or empty credentials this tick only starts a fetch; a later tick builds the offer
    // once the cache is fresh.
    if (! relayCache->cachedServers().empty() && isFreshAt (relayCache->fetchedAtMs(), now()))
        buildWarmHostOffer();
    else
        relayCache->startRelayCredsFetch();
}

void ConnectivityService::releaseWarmOffer()
{
    discardWarmOffer();
    stopTimer();
}

void ConnectivityService::buildWarmHostOffer()
{
    if (shuttingDown.load() || inviteOpen || warmGathering)
        return;
    // Judged by the credentials the offer was gathered with, not the cache's current ones, so a
    // newer fetch alone does not replace a usable offer.
    if (warmTransport != nullptr && warmOffer.isNotEmpty() && isFreshAt (warmCredentialsAtMs, now()))
        return;
    if (relayCache->cachedServers().empty() || ! isFreshAt (relayCache->fetchedAtMs(), now()))
    {
        relayCache->startRelayCredsFetch();
        return;
    }

    discardWarmOffer();
    // Callbacks and polls carry the generation they were started with. If 4 is still pending when
    // this becomes 5, its late results fail the comparison and cannot overwrite the new offer.
    const auto generation = ++warmGeneration;
    acquireRtcLifecycleOnce();

    auto ice = relayCache->iceFromCache();
    ice.relayOnly = false;
    ice.relayFirst = ! ice.turnServers.empty();
    try
    {
        warmTransport = seams.makeLink (true, ice);
    }
    catch (const std::exception& e)
    {
        engine::logToDiagnostics (juce::String ("PAIR: the warm offer's transport could not be built - ") + e.what());
        // warmGathering is still false here, so a later tick can try again.
        return;
    }
    warmGathering = true;
    warmStartedMs = now();
    warmOffer.clear();
    // Takes the fetch time, not the gather time: with credentials already 200 s old, the offer
    // counts as fresh for only 40 s more.
    warmCredentialsAtMs = relayCache->fetchedAtMs();

    auto& processor = owner;
    // Set before openDataChannel starts the gathering, so the description cannot arrive without a
    // handler. The SDP is encoded at once, and the shared state changes only inside the delivered
    // event.
    warmTransport->onGatheredDescription =
        [this, &processor, generation] (const std::string& sdp, const std::string& type)
    {
        auto blob = engine::encodeSignalBlob (type, sdp.data(), sdp.size());
        processor.deliverMessageThreadEvent (
            [this, generation, blob]
            {
                if (warmGeneration.load() != generation || shuttingDown.load())
                    return;
                // Cleared even for an empty blob, otherwise the guard in buildWarmHostOffer would
                // block every later attempt.
                warmGathering = false;
                if (blob.isEmpty())
                    return;
                warmOffer = blob;
                engine::logToDiagnostics (
                    "PAIR: warm relay-first offer READY - the next Invite publishes with no gather wait");
            });
    };

    engine::logToDiagnostics ("PAIR: pre-warming a relay-first host offer (gathering ICE ahead of the click)");
    warmTransport->openDataChannel();
    checkWarmGather (generation);
}

void ConnectivityService::checkWarmGather (std::uint64_t generation)
{
    if (warmGeneration.load() != generation || shuttingDown.load() || warmTransport == nullptr ||
        warmTransport->descriptionEmitted.load())
        return;
    if (warmTransport->relayCandidateSeen.load())
    {
        warmTransport->emitLocalDescription();
        return;
    }
    const auto elapsed = now() - warmStartedMs;
    if (elapsed < warmGatherWindowMs)
    {
        pollWarmGather (generation);
        return;
    }
    // The window has passed without a relay candidate, so the offer goes out with what was
    // gathered. If nothing can be emitted yet, polling goes on every 150 ms for up to 3000 ms
    // more, about 20 tries, before the gather is given up.
    if (warmTransport->emitLocalDescription())
    {
        if (! warmTransport->relayCandidateSeen.load())
            engine::logToDiagnostics (
                "PAIR: warm offer built WITHOUT its relay leg (the TURN allocation did not answer inside the warm "
                "gather cap) - it carries the direct candidates only, so an invite published from it connects "
                "everywhere except the networks that need the relay");
        return;
    }
    if (elapsed < warmGatherWindowMs + warmGiveUpExtraMs)
        pollWarmGather (generation);
    else
        warmGathering = false;
}

void ConnectivityService::pollWarmGather (std::uint64_t generation)
{
    // The delayed call can outlive the plugin, so the owner is checked before this is touched.
    juce::WeakReference<PluginProcessor> weak (&owner);
    seams.callAfterDelay (warmPollMs,
                          [this, weak, generation]
                          {
                              if (weak != nullptr)
                                  checkWarmGather (generation);
                          });
}

} // namespace kestrove::rewrite
