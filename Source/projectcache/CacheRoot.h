#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite
{

/** What lies in a cache root and in its project folders. Names in a root that are not project cache ids, and
    files this code does not know, are never touched. */
namespace cache_layout
{
/** Marks a folder as a cache root; written by the root probe and carried along by a root change. */
constexpr const char* markerFileName = ".tavorine-cache";
constexpr const char* markerText = "Tavorine cache root";
/** Prefix of the empty file a write probe creates and deletes at once. */
constexpr const char* writeProbePrefix = ".kswrite_";
/** The root earlier versions used, beside the default root. */
constexpr const char* legacyRootName = "Kestrove Cache";

constexpr const char* ownFolderName = "self";
constexpr const char* peerFolderPrefix = "peer-";
constexpr const char* trashFolderName = "trash";

/** A root's full path may hold at most this many UTF-8 bytes (inclusive). */
constexpr int maxRootPathBytes = 3961;
constexpr const char* rootPathTooLong =
    "Choose a shorter cache folder path. This location leaves too little room for recording and reference files.";
} // namespace cache_layout

/** The root a "cacheFolder" setting names: the trimmed value when it begins with "/" or "~", else (relative
    paths included) the default cache folder. */
juce::File cacheRootForSetting (const juce::String& settingValue);

/** The root earlier versions used ("Kestrove Cache" beside the default root), or the empty file when the
    settings folder is overridden. Worked out once per process. */
juce::File legacyCacheFolder ();

/** The default layout that an early version stored in "cacheFolder" and that no longer exists. */
juce::File retiredDefaultCacheFolder ();

/** 36 characters: lower-case hexadecimal digits with "-" at 8, 13, 18 and 23. */
bool isCacheIdText (const juce::String& text);

/** root/id when that folder exists; otherwise legacyRoot/id when there is a legacy root and that folder exists
    there; otherwise root/id. New project folders are therefore always created under the current root. */
juce::File resolveProjectFolder (const juce::File& root, const juce::File& legacyRoot, const juce::String& id);

/** The refusal text for a root whose path is too long, else the empty text. */
juce::String cacheFolderPathProblem (const juce::File& folder);

/** Files directly in the folder whose names match the wildcard (symbolic links followed, folders not counted). */
int countMatchingFiles (const juce::File& folder, const juce::String& wildcard);

/** The ".kschunk" files of the folder and all its sub-folders: adds every file's size to bytes (0 when it cannot
    be read) and returns how many are current takes. 0 and bytes 0 when the folder does not exist. */
int countChunkFiles (const juce::File& folder, std::int64_t& bytes);

/** Moves a folder: one rename when it can, else entry by entry (across devices), deleting the source only
    once everything moved. On failure each side keeps what it has. True also when there is nothing to move. */
bool moveDirectoryWithFallback (const juce::File& source, const juce::File& target);

/** Moves one file without copying it when it can; across devices it is copied and then removed. */
bool moveFileAcrossDevices (const juce::File& source, const juce::File& target);

/** Creates and at once deletes an empty write-probe file in the folder. */
bool writeProbeSucceeds (const juce::File& folder);

} // namespace kestrove::rewrite
