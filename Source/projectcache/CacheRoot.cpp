/*
 * Turns the cache setting into a root folder, finds a project's folder beneath the current or the
 * legacy root, and counts and moves the files inside. Paths cross between JUCE and std::filesystem
 * as UTF-8 text, and the directory walks use error codes, so a folder that cannot be read ends the
 * walk. Moves try a rename first; a folder that cannot be renamed whole is moved entry by entry,
 * recursing into its sub-folders. Apart from the legacy root, which is worked out once, no state
 * is kept between calls.
 */
#include "projectcache/CacheRoot.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/FileHelpers.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrove::rewrite
{

namespace
{

namespace fs = std::filesystem;

// A leading "~" counts as absolute because juce::File expands it to the home folder; "cache" or
// "./cache" does not pass, so the caller falls back to the default.
bool namesAnAbsolutePath (const juce::String& text)
{
    return text.startsWithChar ('/') || text.startsWithChar ('~');
}

fs::path pathOf (const juce::File& file)
{
    return fs::path (file.getFullPathName ().toStdString ());
}

juce::File fileOf (const fs::path& path)
{
    return juce::File (juce::String::fromUTF8 (path.string ().c_str ()));
}

} // namespace

juce::File cacheRootForSetting (const juce::String& settingValue)
{
    const auto trimmed = settingValue.trim ();
    return namesAnAbsolutePath (trimmed) ? juce::File (trimmed) : engine::defaultCacheFolder ();
}

juce::File legacyCacheFolder ()
{
    static const juce::File legacy = []
    {
        // The empty file tells resolveProjectFolder that there is no legacy root to search.
        if (engine::settingsOverrideFolder () != juce::File ())
            return juce::File ();

        return engine::defaultCacheFolder ().getSiblingFile (cache_layout::legacyRootName);
    }();

    return legacy;
}

juce::File retiredDefaultCacheFolder ()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Orbanvale")
        .getChildFile ("Tavorine Cache");
}

bool isCacheIdText (const juce::String& text)
{
    if (text.length () != 36)
        return false;

    // The 36 places are 32 digits and 4 dashes. Upper-case digits fail, so "A" in any place
    // rejects the text.
    for (int i = 0; i < 36; ++i)
    {
        const auto c = text[i];
        const bool dashPlace = i == 8 || i == 13 || i == 18 || i == 23;

        if (dashPlace ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }

    return true;
}

juce::File resolveProjectFolder (const juce::File& root, const juce::File& legacyRoot, const juce::String& id)
{
    const auto current = root.getChildFile (id);

    // The current root wins even when both roots hold a folder for this id.
    if (current.isDirectory () || legacyRoot == juce::File ())
        return current;

    const auto legacy = legacyRoot.getChildFile (id);
    return legacy.isDirectory () ? legacy : current;
}

juce::String cacheFolderPathProblem (const juce::File& folder)
{
    const auto bytes = folder.getFullPathName ().getNumBytesAsUTF8 ();
    // Bytes count, not characters: "é" takes two. A path of 3961 bytes passes, one of 3962 is
    // refused.
    return bytes > (size_t)cache_layout::maxRootPathBytes ? juce::String (cache_layout::rootPathTooLong)
                                                          : juce::String ();
}

int countMatchingFiles (const juce::File& folder, const juce::String& wildcard)
{
    std::error_code error;
    int count = 0;

    // An error ends the loop, and the count reached so far is returned.
    for (fs::directory_iterator it (pathOf (folder), error), end; !error && it != end; it.increment (error))
    {
        std::error_code statusError;

        if (fs::is_regular_file (it->status (statusError)) &&
            juce::String::fromUTF8 (it->path ().filename ().string ().c_str ()).matchesWildcard (wildcard, false))
            ++count;
    }

    return count;
}

int countChunkFiles (const juce::File& folder, std::int64_t& bytes)
{
    // Starts from zero, so a total the caller already holds in bytes is overwritten.
    bytes = 0;

    if (!folder.isDirectory ())
        return 0;

    std::error_code error;
    int current = 0;

    for (fs::recursive_directory_iterator it (pathOf (folder), error), end; !error && it != end; it.increment (error))
    {
        std::error_code statusError;
        const auto name = juce::String::fromUTF8 (it->path ().filename ().string ().c_str ());

        if (!fs::is_regular_file (it->status (statusError)) || !name.endsWith (engine::ChunkFile::extension))
            continue;

        std::error_code sizeError;
        const auto size = fs::file_size (it->path (), sizeError);
        // Size is added before the current-take test: chunk files of 100 and 50 bytes, only the
        // first current, give bytes 150 and a result of 1.
        bytes += sizeError ? 0 : static_cast<std::int64_t> (size);

        if (engine::isCurrentTakeFile (fileOf (it->path ())))
            ++current;
    }

    return current;
}

bool moveFileAcrossDevices (const juce::File& source, const juce::File& target)
{
    bool crossDevice = false;

    if (engine::renameFile (source, target, crossDevice))
        return true;

    // A rename that failed for any reason other than crossing devices is final; no copy is tried.
    return crossDevice && engine::replaceFileAcrossDevices (source, target);
}

bool moveDirectoryWithFallback (const juce::File& source, const juce::File& target)
{
    if (!source.isDirectory ())
        return true;

    bool crossDevice = false;

    if (engine::renameFile (source, target, crossDevice))
        return true;

    // Reached after any failed rename, not only across devices. The target may already exist, as
    // when a half-finished move is rolled back, and the entries are then merged into it.
    if (!engine::createDirectoryTree (target))
        return false;

    bool allMoved = true;
    std::error_code error;

    for (fs::directory_iterator it (pathOf (source), error), end; !error && it != end; it.increment (error))
    {
        std::error_code statusError;
        const auto status = it->symlink_status (statusError);
        const auto entry = fileOf (it->path ());
        const auto destination = target.getChildFile (entry.getFileName ());

        // A link is moved as the link itself; a folder behind a link is never walked into.
        const bool moved = statusError                 ? false
                           : fs::is_directory (status) ? moveDirectoryWithFallback (entry, destination)
                                                       : moveFileAcrossDevices (entry, destination);
        // One failed entry does not stop the rest from being moved.
        allMoved = allMoved && moved;
    }

    // An iteration error counts as failure too, since entries not yet visited would be lost with
    // the source.
    if (error || !allMoved)
        return false;

    source.deleteRecursively (false);
    return true;
}

bool writeProbeSucceeds (const juce::File& folder)
{
    const auto probe = folder.getChildFile (cache_layout::writeProbePrefix + juce::Uuid ().toString ());
    // O_EXCL makes the open fail if the name exists, so no existing file is opened and then
    // unlinked.
    const auto fd = ::open (probe.getFullPathName ().toRawUTF8 (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);

    if (fd < 0)
        return false;

    ::close (fd);
    ::unlink (probe.getFullPathName ().toRawUTF8 ());
    return true;
}

} // namespace kestrove::rewrite
