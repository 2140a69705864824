/*
 * Gathers the settings dialog's content into one value, reading the settings store and the
 * processor and writing to neither. Cache usage arrives row by row through a visitor; each row
 * adds to the total and then passes a filter that names it, colours it or drops it. The editor
 * calls this on each refresh and fills in the cloud sync status afterwards.
 */
#include "editor/SettingsSnapshotSource.h"

#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"
#include "tokens/Tokens.h"

#include <cmath>

namespace kestrove::rewrite::editor
{
int cacheRowLaneColour (int slot)
{
    // Peer slots count from 1 and colours from 0, so slot 1 takes colour 0, and slot
    // numLaneColours + 1 wraps round to 0 again.
    return slot <= 0 ? -1 : (slot - 1) % tokens::Tokens::numLaneColours;
}

std::optional<shell::SettingsSnapshot::CacheRow> cacheRowFor (std::int32_t slot, const juce::String& name,
                                                              std::int64_t entryCount, std::int64_t totalBytes,
                                                              std::int64_t audioBytes, std::int64_t midiBytes,
                                                              std::int64_t fileBytes, bool live)
{
    // An empty peer slot is listed only while live; one that is no longer live stays listed as
    // long as it holds entries. The own store is kept even when empty.
    if (slot > 0 && ! live && entryCount == 0)
        return std::nullopt;
    const auto peerName = name.trim();
    // A blank name in slot 3 shows as "Peer 3"; the own store ignores the name passed in.
    const auto shown =
        slot <= 0 ? juce::String ("You") : (peerName.isNotEmpty() ? peerName : "Peer " + juce::String (slot));
    // The count is clamped before it narrows to int, so 3,000,000,000 entries show as
    // 2,147,483,647 rather than a wrapped number.
    return shell::SettingsSnapshot::CacheRow { shown,
                                               cacheRowLaneColour (slot),
                                               (int) juce::jlimit<std::int64_t> (0, INT32_MAX, entryCount),
                                               totalBytes,
                                               audioBytes,
                                               midiBytes,
                                               fileBytes };
}

shell::SettingsSnapshot buildSettingsSnapshot (PluginProcessor& processor, engine::SettingsFile& settings)
{
    namespace bools = engine::bool_settings;
    shell::SettingsSnapshot s;
    s.crossfadeMs = (float) engine::readCrossfadeMs (settings);
    s.silenceGateEnabled = engine::readSetting (settings, bools::silenceGateEnabled);
    s.losslessEnabled = engine::readSetting (settings, bools::losslessEnabled);

    processor.visitCacheUsage (
        [&s] (const PluginProcessor::CacheUsageRow& row)
        {
            // Added before the filter, so the total also covers rows that are not listed.
            s.cacheUsageBytes += row.totalBytes;
            if (auto shown = cacheRowFor (row.slot, row.name, row.entryCount, row.totalBytes, row.audioBytes,
                                          row.midiBytes, row.fileBytes, row.live))
                s.cacheRows.push_back (std::move (*shown));
        });
    s.cacheMaxBytes = engine::cacheBudgetBytesForMb (engine::readCacheMaxMb (settings));

    s.displayName = engine::readDisplayName (settings);
    s.cloudOriginConfigured = engine::resolveCloudApiBase (settings).isNotEmpty();
    s.cloudSyncOn = engine::readSetting (settings, bools::cloudSyncEnabled);
    s.uploadLimitKBps = engine::readUploadThrottleKBps (settings);

    s.reduceMotion = engine::readSetting (settings, bools::reduceMotion);
    s.streamerMode = engine::readSetting (settings, bools::streamerMode);
    s.lanDiscovery = engine::readSetting (settings, bools::lanAutoConnectEnabled);
    s.midiDragWholeStream = engine::readSetting (settings, bools::midiDragWholeStream);
    // Streamer mode forces approval on without touching the stored switch, so the user's own
    // choice returns when the mode ends. It relies on streamerMode having been read above.
    s.requireJoinApproval = s.streamerMode || engine::readSetting (settings, bools::requireJoinApproval);
    s.approvalForced = s.streamerMode;
    // Rounded because a scale such as 1.15 times 100 can land just below 115, which a plain cast
    // would turn into 114.
    s.uiScalePercent = (int) std::lround (engine::readUiScale (settings) * 100.0);

    s.themeId = engine::readThemeId (settings);
    s.sendCrashReports = engine::readSetting (settings, bools::crashReportUploadConsent);
    s.shareBandwidthStats = engine::readSetting (settings, bools::usageMetricsConsent);
    s.instanceRole = juce::jlimit (0, 2, (int) processor.getInstanceRole());
    s.updateCheck = processor.getLastUpdateCheck();

    s.settingsSaved = settings.isPersisted();
    s.settingsSaveError = settings.getStatusText();
    return s;
}
} // namespace kestrove::rewrite::editor
