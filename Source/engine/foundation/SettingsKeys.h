#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::engine
{
class SettingsFile;

/** Every key of the settings file. Names are exact and case-sensitive. */
namespace settings_keys
{
constexpr const char* displayName = "displayName";
constexpr const char* reduceMotion = "reduceMotion";
constexpr const char* midiDragWholeStream = "midiDragWholeStream";
constexpr const char* cloudSyncEnabled = "cloudSyncEnabled";
constexpr const char* cloudProjectsNotSyncedHere = "cloudProjectsNotSyncedHere";
constexpr const char* streamerMode = "streamerMode";
constexpr const char* requireJoinApproval = "requireJoinApproval";
constexpr const char* themeId = "themeId";
constexpr const char* selfColorIndex = "selfColorIndex";
constexpr const char* uiWindowW = "uiWindowW";
constexpr const char* uiWindowH = "uiWindowH";
constexpr const char* uiScale = "uiScale";
constexpr const char* cacheMaxMB = "cacheMaxMB";
constexpr const char* crossfadeMs = "crossfadeMs";
constexpr const char* silenceGateEnabled = "silenceGateEnabled";
constexpr const char* losslessEnabled = "losslessEnabled";
constexpr const char* lanAutoConnectEnabled = "lanAutoConnectEnabled";
constexpr const char* peerMixLive = "peerMixLive";
constexpr const char* crashReportUploadConsent = "crashReportUploadConsent";
constexpr const char* usageMetricsConsent = "usageMetricsConsent";
constexpr const char* usageMetricsSalt = "usageMetricsSalt";
constexpr const char* uploadThrottleKBps = "uploadThrottleKBps";
constexpr const char* brokerBase = "brokerBase";
constexpr const char* cloudApiBase = "cloudApiBase";
constexpr const char* cloudDeviceTag = "cloudDeviceTag";
constexpr const char* updateLastCheckMs = "updateLastCheckMs";
/** The version of the newest signed update manifest accepted on this computer: an older one is a replay. */
constexpr const char* updateNewestVersionSeen = "updateNewestVersionSeen";
constexpr const char* cacheFolder = "cacheFolder";
constexpr const char* cacheRootMarkedPath = "cacheRootMarkedPath";
/** The root a move of the cache started from, while the move runs: a start that finds it finishes the move. */
constexpr const char* cacheFolderMovingFrom = "cacheFolderMovingFrom";
constexpr const char* ipExposureDisclosed = "ipExposureDisclosed";
constexpr const char* firstRunTourSeen = "firstRunTourSeen";
} // namespace settings_keys

/** A switch of the settings file: its key and the value it has when the file holds none. */
struct BoolSetting
{
    const char* key;
    bool defaultValue;
};

/** The switches, each with its default. Read with readSetting, written with writeSetting. */
namespace bool_settings
{
constexpr BoolSetting reduceMotion { settings_keys::reduceMotion, false };
constexpr BoolSetting midiDragWholeStream { settings_keys::midiDragWholeStream, false };
constexpr BoolSetting cloudSyncEnabled { settings_keys::cloudSyncEnabled, true };
constexpr BoolSetting streamerMode { settings_keys::streamerMode, false };
constexpr BoolSetting requireJoinApproval { settings_keys::requireJoinApproval, true };
constexpr BoolSetting silenceGateEnabled { settings_keys::silenceGateEnabled, true };
constexpr BoolSetting losslessEnabled { settings_keys::losslessEnabled, false };
constexpr BoolSetting lanAutoConnectEnabled { settings_keys::lanAutoConnectEnabled, true };
constexpr BoolSetting peerMixLive { settings_keys::peerMixLive, true };
constexpr BoolSetting crashReportUploadConsent { settings_keys::crashReportUploadConsent, false };
constexpr BoolSetting usageMetricsConsent { settings_keys::usageMetricsConsent, false };
constexpr BoolSetting ipExposureDisclosed { settings_keys::ipExposureDisclosed, false };
constexpr BoolSetting firstRunTourSeen { settings_keys::firstRunTourSeen, false };
} // namespace bool_settings

bool readSetting (const SettingsFile& settings, BoolSetting setting);
/** Records the change; the caller saves (save or saveIfDirty) when it sees fit. */
void writeSetting (SettingsFile& settings, BoolSetting setting, bool value);

// Every reader below passes the key's default and normalises what comes back; every writer normalises the same
// way before it records the change. Writers never save: callers follow them with save or saveIfDirty.

constexpr const char* defaultDisplayName = "Producer";
/** Trimmed; empty or a reserved name (host user, host, user, default, administrator, guest, unknown, unnamed,
    ignoring case) becomes "Producer". */
juce::String normaliseDisplayName (const juce::String& name);
juce::String readDisplayName (const SettingsFile& settings);
void writeDisplayName (SettingsFile& settings, const juce::String& name);

constexpr int maxCloudProjectsNotSyncedHere = 512;
/** "prj-" followed by characters of A-Z a-z 0-9 . _ ~ -, 5 to 64 characters in all. */
bool isValidCloudProjectId (const juce::String& id);
/** The valid ids of a comma-separated list (items trimmed), at most 512, in list order. */
juce::StringArray parseCloudProjectsNotSyncedHere (const juce::String& list);
/** At most 512 valid ids joined with commas. */
juce::String joinCloudProjectsNotSyncedHere (const juce::StringArray& ids);
juce::StringArray readCloudProjectsNotSyncedHere (const SettingsFile& settings);
void writeCloudProjectsNotSyncedHere (SettingsFile& settings, const juce::StringArray& ids);

constexpr int defaultThemeId = 8;
int clampThemeId (int themeId);
int readThemeId (const SettingsFile& settings);
void writeThemeId (SettingsFile& settings, int themeId);

/** -1 when no lane colour is chosen, else 0..11. */
int normaliseSelfColorIndex (int index);
int readSelfColorIndex (const SettingsFile& settings);
void writeSelfColorIndex (SettingsFile& settings, int index);

/** The editor window's last size in pixels; 0 means no size remembered. */
struct UiWindowSize
{
    int width = 0;
    int height = 0;
};
UiWindowSize readUiWindowSize (const SettingsFile& settings);
void writeUiWindowSize (SettingsFile& settings, UiWindowSize size);

/** 0.75..1.75, snapped to the nearest multiple of 0.05; a value that is not finite reads as 1.0. */
double normaliseUiScale (double scale);
double readUiScale (const SettingsFile& settings);
void writeUiScale (SettingsFile& settings, double scale);

constexpr int defaultCacheMaxMb = 250;
int clampCacheMaxMb (int megabytes);
/** The own chunk store's budget: the clamped value times 1048576. */
juce::int64 cacheBudgetBytesForMb (int megabytes);
/** The value the cache handler stores for a byte count: bytes / 1048576, clamped. */
int cacheMaxMbFromBytes (juce::int64 bytes);
int readCacheMaxMb (const SettingsFile& settings);
void writeCacheMaxMb (SettingsFile& settings, int megabytes);

constexpr double defaultCrossfadeMs = 5.0;
/** 0..20 ms; a value that is not finite reads as the default. */
double clampCrossfadeMs (double milliseconds);
double readCrossfadeMs (const SettingsFile& settings);
void writeCrossfadeMs (SettingsFile& settings, double milliseconds);

/** The upload limit in KB/s, 0 meaning none; negative values become 0. */
int normaliseUploadThrottleKBps (int kilobytesPerSecond);
int readUploadThrottleKBps (const SettingsFile& settings);
void writeUploadThrottleKBps (SettingsFile& settings, int kilobytesPerSecond);

/** The per-computer tag: created once (32 lower-case hex digits of a random UUID), stored and saved, then the
    same for every instance and restart. */
juce::String readOrCreateCloudDeviceTag (SettingsFile& settings);

/** The time of the last update check in ms: the stored text as a signed 64-bit decimal number, 0 when absent. */
juce::int64 readUpdateLastCheckMs (const SettingsFile& settings);
void writeUpdateLastCheckMs (SettingsFile& settings, juce::int64 milliseconds);

/** The stored cache root, trimmed; empty means the default cache folder. */
juce::String readCacheFolderSetting (const SettingsFile& settings);
/** The cache root known to carry the marker file, trimmed. */
juce::String readCacheRootMarkedPath (const SettingsFile& settings);

} // namespace kestrove::rewrite::engine
