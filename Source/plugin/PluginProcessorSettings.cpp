// Settings changed while the instance runs. The mirror is replaced under its lock first, so that every thread
// that copies it afterwards sees the new values; then the service that owns each changed setting is told. The
// audio callback never reads the mirror: what it uses arrives through the services' atomics.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/CrashReporter.h"
#include "engine/foundation/SettingsKeys.h"

#include <cmath>

namespace kestrove::rewrite
{
namespace
{
PluginProcessor::SettingsMirror clampedSettings (PluginProcessor::SettingsMirror s)
{
    s.crossfadeMs = std::isfinite (s.crossfadeMs) ? (float) engine::clampCrossfadeMs (s.crossfadeMs) : 0.0f;
    s.appliedCrossfadeMs = s.crossfadeMs;
    s.uploadThrottleKBps = engine::normaliseUploadThrottleKBps (s.uploadThrottleKBps);
    s.cacheMaxMb = engine::clampCacheMaxMb (s.cacheMaxMb);
    s.themeId = engine::clampThemeId (s.themeId);
    s.uiScale = engine::normaliseUiScale (s.uiScale);
    return s;
}
} // namespace

void PluginProcessor::applySettings (const SettingsMirror& requested)
{
    const auto next = clampedSettings (requested);
    SettingsMirror old;
    {
        const std::lock_guard<std::mutex> lock (settingsMutex);
        old = settings;
        settings = next;
    }

    // Consent first: a report must not start between the opt-out and the rest of the changes.
    if (next.usageMetricsConsent != old.usageMetricsConsent)
        applyUsageConsent (next.usageMetricsConsent);
    if (next.crashReportUploadConsent != old.crashReportUploadConsent)
    {
        crashReportUploadConsent = next.crashReportUploadConsent;
        engine::setCrashReportConsent (next.crashReportUploadConsent);
    }

    if (next.silenceGateEnabled != old.silenceGateEnabled)
        encoder.setSilenceGateEnabled (next.silenceGateEnabled);
    if (next.losslessEnabled != old.losslessEnabled)
        refreshSessionCodec();
    if (next.crossfadeMs != old.crossfadeMs)
        applyCrossfadeToMixers (next.crossfadeMs);
    if (next.cacheMaxMb != old.cacheMaxMb)
        applyCacheBudget (next.cacheMaxMb);
    if (next.uploadThrottleKBps != old.uploadThrottleKBps)
        chunkSender.setUploadThrottle (next.uploadThrottleKBps);
    // Streamer mode and join approval are read by admission from a fresh copy of the mirror; the theme, scale
    // and motion by the next window from the same copy.
}

void PluginProcessor::applyUsageConsent (bool on)
{
    const bool was = usageMetricsConsent.exchange (on);
    if (was == on)
        return;
    if (on)
        armUsageReporting();
    else
        usageReporter.disarm();
}

void PluginProcessor::applyCrossfadeToMixers (float ms)
{
    ownLaneMixer.crossfadeMs.store (ms);
    referenceLibrary.setCrossfadeMs (ms);
    hubLink.receiveMixer.crossfadeMs.store (ms);

    std::vector<engine::PeerSlot*> slots;
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
            if (auto* peer = peerSlots.slotLocked (slot))
                for (auto* mixer : mixersOfSlot (*peer))
                    mixer->crossfadeMs.store (ms);
    }

    const std::lock_guard<std::mutex> lock (importedLanes.mutex);
    importedLanes.crossfadeMs = ms;
    for (auto& mixer : importedLanes.mixers)
        if (mixer != nullptr)
            mixer->crossfadeMs.store (ms);
}

void PluginProcessor::applyCacheBudget (std::int32_t megabytes)
{
    const auto budget = engine::cacheBudgetBytesForMb (megabytes);
    projectCache.appliedCacheMaxMb.store (megabytes);
    projectCache.cacheBudgetBytes.store (budget);
    ownStore.setByteBudget (budget);

    const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        if (auto* peer = peerSlots.slotLocked (slot))
            if (peer->store != nullptr)
                peer->store->setByteBudget (
                    std::max<std::int64_t> (budget / PeerSlotTable::slotCount, minPeerStoreBudgetBytes));
}
} // namespace kestrove::rewrite
