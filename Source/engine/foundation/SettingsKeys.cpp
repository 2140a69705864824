/*
 * Gives typed, range-checked access to settings that the store keeps under text keys. For a value
 * with a range or a format, the reader and the writer pass through the same normalising function,
 * so an out-of-range value is corrected whether it comes from a caller or from a file changed
 * elsewhere. Switches, window sizes, the update time and the cache paths have no such range check.
 * Writers only record a change in the SettingsFile passed in; creating the device tag is the one
 * step here that also saves.
 */
#include "engine/foundation/SettingsKeys.h"

#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsFile.h"

#include <cmath>
#include <mutex>

namespace kestrove::rewrite::engine
{
namespace
{
// Compared with the whole trimmed name, so "Guest" is replaced but "Guest 2" is kept.
constexpr const char* reservedDisplayNames[] = { "host user",     "host",  "user",    "default",
                                                 "administrator", "guest", "unknown", "unnamed" };
// The comma must stay out of this set, because it separates the ids in the stored list.
constexpr const char* cloudProjectIdCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~-";
// The four characters of "prj-" and at least one more.
constexpr int minCloudProjectIdLength = 5;
constexpr int maxCloudProjectIdLength = 64;

constexpr int maxThemeId = 8;
constexpr int maxSelfColorIndex = 11;
constexpr double minUiScale = 0.75;
constexpr double maxUiScale = 1.75;
constexpr double uiScaleStepsPerUnit = 20.0; // multiples of 0.05
constexpr double defaultUiScale = 1.0;
constexpr int minCacheMaxMb = 50;
constexpr int maxCacheMaxMb = 2000;
constexpr juce::int64 bytesPerMegabyte = 1048576;
constexpr double maxCrossfadeMs = 20.0;
} // namespace

bool readSetting (const SettingsFile& settings, BoolSetting setting)
{
    return settings.getBool (setting.key, setting.defaultValue);
}

void writeSetting (SettingsFile& settings, BoolSetting setting, bool value)
{
    settings.setValue (setting.key, value);
}

// Applying this twice gives the same result as once, so a written name reads back unchanged.
juce::String normaliseDisplayName (const juce::String& name)
{
    const auto trimmed = name.trim();
    if (trimmed.isEmpty())
        return defaultDisplayName;
    for (const char* reserved : reservedDisplayNames)
        if (trimmed.equalsIgnoreCase (reserved))
            return defaultDisplayName;
    return trimmed;
}

juce::String readDisplayName (const SettingsFile& settings)
{
    return normaliseDisplayName (settings.getString (settings_keys::displayName, defaultDisplayName));
}

void writeDisplayName (SettingsFile& settings, const juce::String& name)
{
    settings.setValue (settings_keys::displayName, normaliseDisplayName (name));
}

bool isValidCloudProjectId (const juce::String& id)
{
    // substring (4) skips the prefix. The minimum length matters here: containsOnly accepts empty
    // text, so a bare "prj-" is turned away by its length of 4.
    const int length = id.length();
    return id.startsWith ("prj-") && length >= minCloudProjectIdLength && length <= maxCloudProjectIdLength &&
           id.substring (4).containsOnly (cloudProjectIdCharacters);
}

juce::StringArray parseCloudProjectsNotSyncedHere (const juce::String& list)
{
    juce::StringArray items, ids;
    items.addTokens (list, ",", {});
    for (const auto& item : items)
    {
        // The limit counts accepted ids, not items, so blank or malformed items use up none of it.
        // Duplicates are kept and do count.
        if (ids.size() >= maxCloudProjectsNotSyncedHere)
            break;
        const auto id = item.trim();
        if (isValidCloudProjectId (id))
            ids.add (id);
    }
    return ids;
}

juce::String joinCloudProjectsNotSyncedHere (const juce::StringArray& ids)
{
    juce::StringArray kept;
    // An id that contains a comma fails the check and is left out, so it can't come back as two
    // items when the list is parsed.
    for (const auto& id : ids)
        if (kept.size() < maxCloudProjectsNotSyncedHere && isValidCloudProjectId (id.trim()))
            kept.add (id.trim());
    return kept.joinIntoString (",");
}

juce::StringArray readCloudProjectsNotSyncedHere (const SettingsFile& settings)
{
    return parseCloudProjectsNotSyncedHere (settings.getString (settings_keys::cloudProjectsNotSyncedHere, {}));
}

void writeCloudProjectsNotSyncedHere (SettingsFile& settings, const juce::StringArray& ids)
{
    settings.setValue (settings_keys::cloudProjectsNotSyncedHere, joinCloudProjectsNotSyncedHere (ids));
}

int clampThemeId (int themeId)
{
    return juce::jlimit (0, maxThemeId, themeId);
}

int readThemeId (const SettingsFile& settings)
{
    // The default applies only when the key is absent. Text that is not a number comes back from
    // getInt as 0 and so selects theme 0.
    return clampThemeId (settings.getInt (settings_keys::themeId, defaultThemeId));
}

void writeThemeId (SettingsFile& settings, int themeId)
{
    settings.setValue (settings_keys::themeId, clampThemeId (themeId));
}

int normaliseSelfColorIndex (int index)
{
    // Any negative index means no choice, so -7 becomes -1, while 15 is cut to 11.
    return index < 0 ? -1 : juce::jmin (index, maxSelfColorIndex);
}

int readSelfColorIndex (const SettingsFile& settings)
{
    return normaliseSelfColorIndex (settings.getInt (settings_keys::selfColorIndex, -1));
}

void writeSelfColorIndex (SettingsFile& settings, int index)
{
    settings.setValue (settings_keys::selfColorIndex, normaliseSelfColorIndex (index));
}

UiWindowSize readUiWindowSize (const SettingsFile& settings)
{
    return { settings.getInt (settings_keys::uiWindowW, 0), settings.getInt (settings_keys::uiWindowH, 0) };
}

void writeUiWindowSize (SettingsFile& settings, UiWindowSize size)
{
    settings.setValue (settings_keys::uiWindowW, size.width);
    settings.setValue (settings_keys::uiWindowH, size.height);
}

double normaliseUiScale (double scale)
{
    // Must come before the comparisons: NaN is neither below the minimum nor above the maximum and
    // would reach the rounding. Infinity also gives 1.0 here, not the maximum.
    if (!std::isfinite (scale))
        return defaultUiScale;
    if (scale < minUiScale)
        return minUiScale;
    if (scale > maxUiScale)
        return maxUiScale;
    // For example 1.13 * 20 = 22.6, which rounds to 23, and 23 / 20 = 1.15.
    return juce::jlimit (minUiScale, maxUiScale, std::round (scale * uiScaleStepsPerUnit) / uiScaleStepsPerUnit);
}

double readUiScale (const SettingsFile& settings)
{
    return normaliseUiScale (settings.getDouble (settings_keys::uiScale, defaultUiScale));
}

void writeUiScale (SettingsFile& settings, double scale)
{
    settings.setValue (settings_keys::uiScale, normaliseUiScale (scale));
}

int clampCacheMaxMb (int megabytes)
{
    return juce::jlimit (minCacheMaxMb, maxCacheMaxMb, megabytes);
}

juce::int64 cacheBudgetBytesForMb (int megabytes)
{
    // Clamping first bounds the result to 52428800..2097152000 bytes, whatever the caller passes.
    return (juce::int64)clampCacheMaxMb (megabytes) * bytesPerMegabyte;
}

int cacheMaxMbFromBytes (juce::int64 bytes)
{
    // The division drops a part megabyte, so one byte less than 300 MB gives 299. The clamp works
    // on 64 bits, so the cast to int can't cut off a large count.
    return (int)juce::jlimit<juce::int64> (minCacheMaxMb, maxCacheMaxMb, bytes / bytesPerMegabyte);
}

int readCacheMaxMb (const SettingsFile& settings)
{
    return clampCacheMaxMb (settings.getInt (settings_keys::cacheMaxMB, defaultCacheMaxMb));
}

void writeCacheMaxMb (SettingsFile& settings, int megabytes)
{
    settings.setValue (settings_keys::cacheMaxMB, clampCacheMaxMb (megabytes));
}

double clampCrossfadeMs (double milliseconds)
{
    // An infinite value gives the default of 5 ms, not the 20 ms limit.
    if (!std::isfinite (milliseconds))
        return defaultCrossfadeMs;
    return juce::jlimit (0.0, maxCrossfadeMs, milliseconds);
}

double readCrossfadeMs (const SettingsFile& settings)
{
    return clampCrossfadeMs (settings.getDouble (settings_keys::crossfadeMs, defaultCrossfadeMs));
}

void writeCrossfadeMs (SettingsFile& settings, double milliseconds)
{
    settings.setValue (settings_keys::crossfadeMs, clampCrossfadeMs (milliseconds));
}

int normaliseUploadThrottleKBps (int kilobytesPerSecond)
{
    // There is no upper limit.
    return juce::jmax (0, kilobytesPerSecond);
}

int readUploadThrottleKBps (const SettingsFile& settings)
{
    return normaliseUploadThrottleKBps (settings.getInt (settings_keys::uploadThrottleKBps, 0));
}

void writeUploadThrottleKBps (SettingsFile& settings, int kilobytesPerSecond)
{
    settings.setValue (settings_keys::uploadThrottleKBps, normaliseUploadThrottleKBps (kilobytesPerSecond));
}

juce::String readOrCreateCloudDeviceTag (SettingsFile& settings)
{
    // Two instances reading at once must not each create a different tag.
    static std::mutex creationMutex;
    // Held from the lookup through the save, so a second caller waits and then finds the recorded
    // tag.
    const std::lock_guard<std::mutex> lock (creationMutex);

    // Stored text of blanks alone counts as no tag and is replaced.
    const auto stored = settings.getString (settings_keys::cloudDeviceTag, {}).trim();
    if (stored.isNotEmpty())
        return stored;

    const auto tag = juce::Uuid().toString().toLowerCase();
    settings.setValue (settings_keys::cloudDeviceTag, tag);
    // Saved at once because the tag must outlive this run. If the write fails, the tag is still
    // returned and its change stays pending for a later save.
    settings.save();
    return tag;
}

juce::int64 readUpdateLastCheckMs (const SettingsFile& settings)
{
    // Read as text because getInt saturates at 2147483647, which as milliseconds is under 25 days.
    return leadingDecimalInteger (settings.getString (settings_keys::updateLastCheckMs, "0"));
}

void writeUpdateLastCheckMs (SettingsFile& settings, juce::int64 milliseconds)
{
    settings.setValue (settings_keys::updateLastCheckMs, juce::String (milliseconds));
}

juce::String readCacheFolderSetting (const SettingsFile& settings)
{
    // A path of blanks alone reads as empty and so means the default folder.
    return settings.getString (settings_keys::cacheFolder, {}).trim();
}

juce::String readCacheRootMarkedPath (const SettingsFile& settings)
{
    return settings.getString (settings_keys::cacheRootMarkedPath, {}).trim();
}

} // namespace kestrove::rewrite::engine
