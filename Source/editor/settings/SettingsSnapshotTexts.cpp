/*
 * Words the settings dialog's lines on the reset trash, the cache folder and the session tempo
 * from plain numbers and states. The functions keep no state between calls; beyond their
 * arguments, the folder note reads environment variables and the trash date follows the local time
 * zone. cacheFolderNote returns the first problem that applies, while tempoTexts builds its
 * summary, step list and chip line from the same points, with bpmText giving a tempo the same form
 * in each.
 */
#include "editor/settings/SettingsSnapshotTexts.h"

#include "projectcache/ProjectCacheStore.h"

#include <cmath>

namespace kestrove::rewrite::editor
{
namespace
{
// Must match the unit of TempoPoint::tick, since it converts the playhead to ticks and ticks back
// to beats.
constexpr std::int64_t snapshotTicksPerBeat = 960;
constexpr int stepsListed = 6;
// fromUTF8 is needed because juce::String's plain char constructor expects ASCII. The spaces are
// included, so callers add none.
const juce::String middleDot = juce::String::fromUTF8 (" \xc2\xb7 ");

juce::String plural (int count, const char* word)
{
    // Only adds an "s", so it suits regular nouns; 0 gives "0 takes".
    return juce::String (count) + " " + word + (count == 1 ? "" : "s");
}

// Cloud-synced folders move or delete files behind the cache's back; the note names one provider for all.
bool isInCloudSyncedFolder (const juce::File& root)
{
    const auto path = root.getFullPathName();
    for (const char* variable : { "OneDrive", "OneDriveConsumer", "OneDriveCommercial" })
    {
        const auto named = juce::SystemStats::getEnvironmentVariable (variable, {});
        // An unset variable comes back empty, and every path starts with an empty string, so
        // without this check every folder would count as synced.
        if (named.isNotEmpty() && path.startsWithIgnoreCase (named))
            return true;
    }
    // Catches folders the variables do not cover, by a provider's name anywhere in the path, such
    // as D:/Dropbox/cache.
    for (const char* provider : { "OneDrive", "Dropbox", "Google Drive", "GoogleDrive", "iCloud Drive", "iCloudDrive" })
        if (path.containsIgnoreCase (provider))
            return true;
    return false;
}

// Empty text means there is nothing to report, and the caller relies on that. A state without its
// own case also ends up there.
juce::String rootHealthText (const juce::File& root, int rootState)
{
    const auto path = root.getFullPathName();
    switch (rootState)
    {
        case ProjectCacheStore::notWritable:
            return "Nothing can be written to this folder (" + path +
                   "). New audio is being kept in memory and is NOT being saved. Pick a folder you can write to, or "
                   "use the default one.";
        case ProjectCacheStore::markerMissing:
            return "This folder no longer holds this computer's cache (" + path +
                   ") - the drive it is on may have changed. Earlier audio is not here, but new audio IS being saved "
                   "here.";
        case ProjectCacheStore::unavailable:
            return "This folder is not available right now (" + path +
                   "). New audio is being kept in memory and is NOT being saved. Pick a folder that exists, or use "
                   "the default one, and it will be written there.";
        default:
            return {};
    }
}
} // namespace

juce::String trashSizeText (std::int64_t bytes)
{
    // Integer division rounds down: 1536 bytes give "1 KB" and 1048575 give "1023 KB". Only GB
    // keeps a fraction, so 1610612736 gives "1.5 GB".
    if (bytes < 1024)
        return juce::String (bytes) + " B";
    if (bytes < 1048576)
        return juce::String (bytes / 1024) + " KB";
    if (bytes < 1073741824)
        return juce::String (bytes / 1048576) + " MB";
    return juce::String ((double) bytes / 1073741824.0, 1) + " GB";
}

juce::String trashLineText (int takes, std::int64_t bytes, std::int64_t resetTimeMs)
{
    if (takes <= 0)
        return "Nothing to restore.";
    auto text = plural (takes, "take");
    // Size and date are each left out when they are zero or less, and the sentence still reads
    // without them.
    if (bytes > 0)
        text << " (" << trashSizeText (bytes) << ")";
    text << " from the last reset";
    if (resetTimeMs > 0)
        text << " on " << juce::Time (resetTimeMs).toString (true, false);
    return text + " are still in the trash folder, and still using that space. Emptying it deletes them for good.";
}

CacheFolderNote cacheFolderNote (const juce::String& folderChangeMessage, const juce::String& pathProblem,
                                 const juce::File& root, int rootState)
{
    if (folderChangeMessage.isNotEmpty())
        return { folderChangeMessage, true };
    if (pathProblem.isNotEmpty())
        return { pathProblem, true };
    const auto health = rootHealthText (root, rootState);
    // In a synced folder a health problem still supplies the text, because it concerns audio that
    // is missing or unsaved now; the sync text appears only when the root has no problem.
    if (isInCloudSyncedFolder (root))
        return { health.isNotEmpty() ? health
                                     : juce::String ("This folder is in OneDrive. Cloud sync can move or delete cached "
                                                     "audio, so sessions may not reload. Pick a local folder."),
                 true };
    if (health.isNotEmpty())
        return { health, true };
    // The only result that is not a warning.
    return { "Cached chunks persist here across sessions.", false };
}

juce::String bpmText (double bpm)
{
    // Values within 0.05 of a whole number lose the decimal: 119.97 gives "120", while 128.5 stays
    // "128.5".
    const double whole = std::round (bpm);
    if (std::abs (bpm - whole) <= 0.05)
        return juce::String ((juce::int64) whole);
    return juce::String (bpm, 1);
}

TempoTexts tempoTexts (const std::vector<TempoPoint>& points, double ppq, int numerator, int denominator,
                       bool timeSignatureFromHost)
{
    TempoTexts texts;
    const int count = (int) points.size();
    if (count == 0)
        texts.summary = "No session tempo captured yet.";
    else
    {
        // A position that is not finite becomes tick 0, and 2.5 beats become tick 2400. The clamp
        // comes before the cast because converting an out-of-range double to an integer is
        // undefined; a negative pre-roll position becomes 0.
        const double rawTick = std::isfinite (ppq) ? std::round (ppq * (double) snapshotTicksPerBeat) : 0.0;
        const auto tick = (std::int64_t) juce::jlimit (0.0, (double) engine::TempoMap::maxTick, rawTick);
        texts.summary = bpmText (engine::bpmAtTick (points, tick)) + " BPM at the playhead";
        if (count >= 2)
            texts.summary << middleDot << count << " tempo steps in the session map";
    }

    // Beats are shown from 1, and the division drops any part of a beat: tick 0 is "Beat 1", and
    // ticks 3840 and 4000 are both "Beat 5".
    for (int i = 0; i < juce::jmin (count, stepsListed); ++i)
        texts.steps.add ("Beat " + juce::String (points[(size_t) i].tick / snapshotTicksPerBeat + 1) + middleDot +
                         bpmText (points[(size_t) i].bpm) + " BPM");
    // Nine points give six lines and then "+3 more".
    if (count > stepsListed)
        texts.steps.add ("+" + juce::String (count - stepsListed) + " more");

    // The first point is the starting tempo, not a change, so three points read as "2 changes"
    // here but as "3 tempo steps" in the summary.
    const auto changes = count == 0   ? juce::String ("nothing captured yet")
                         : count == 1 ? juce::String ("steady")
                                      : plural (count - 1, "change");
    texts.mapLine = "Tempo map" + middleDot + changes + middleDot + juce::String (numerator) + "/" +
                    juce::String (denominator) + (timeSignatureFromHost ? "" : " (assumed)");
    return texts;
}
} // namespace kestrove::rewrite::editor
