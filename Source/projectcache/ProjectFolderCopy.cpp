#include "projectcache/ProjectFolderCopy.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/TimedMutex.h"
#include "projectcache/CacheRoot.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace kestrove::rewrite
{

namespace
{

namespace fs = std::filesystem;

constexpr const char* inventoryFileName = "capture-source-inventory.json";
constexpr int inventoryLockTimeoutMs = 100;

/** Serialises the inventory writes of every instance of the process. */
engine::TimedMutex& inventoryMutex()
{
    static engine::TimedMutex mutex;
    return mutex;
}

juce::String nameOf (const fs::path& path)
{
    return juce::String::fromUTF8 (path.filename ().string ().c_str ());
}

juce::File fileOf (const fs::path& path)
{
    return juce::File (juce::String::fromUTF8 (path.string ().c_str ()));
}

/** Files a fork leaves behind: they state the source project's cloud provenance and permissions. */
bool isCloudSideFile (const juce::String& name)
{
    const auto lower = name.toLowerCase ();
    return lower == "cloud-provenance.json" || lower == "cloud-upload-permissions.json" ||
           lower == "capture-context.lock" || lower.startsWith ("cloud-selection-intents.json") ||
           (lower.startsWith ("cloud-capture-") && lower.endsWith (".json"));
}

/** In a fork only a peer's chunk files of streams other than its main stream 0 go along. */
bool isForkablePeerChunkFile (const juce::String& name)
{
    if (!name.toLowerCase ().endsWith (engine::ChunkFile::extension))
        return false;

    juce::StringArray parts;
    parts.addTokens (name.upToLastOccurrenceOf (".", false, false), "_", {});
    return parts.size () >= 5 && parts[1] != "0";
}

/** Copies a file unless the target exists. The bytes go to a temporary sibling first and are renamed into place
    without replacing anything, so a failed copy never leaves a partial file under the target's name (which a
    later call would then keep). */
bool copyFileIfMissing (const fs::path& source, const fs::path& target)
{
    std::error_code error;

    if (fs::is_regular_file (fs::symlink_status (target, error)))
        return true;

    auto temp = target;
    temp += (".copy-" + juce::Uuid ().toString ()).toStdString ();

    if (!fs::copy_file (source, temp, fs::copy_options::none, error))
    {
        fs::remove (temp, error);
        return false;
    }

    const bool placed = ::renameat2 (AT_FDCWD, temp.c_str (), AT_FDCWD, target.c_str (), RENAME_NOREPLACE) == 0;
    const bool existed = !placed && errno == EEXIST && fs::is_regular_file (fs::symlink_status (target, error));
    fs::remove (temp, error);
    return placed || existed;
}

/** The fresh inventory of a forked folder, under the process mutex and the inter-process lock of its path. */
bool writeSourceInventory (const juce::File& source, const juce::File& target,
                           const CaptureProvenanceReader& provenance)
{
    // Without a reader nothing is known about the evidence: it counts as incomplete.
    const auto read = [&provenance] (const juce::File& folder) {
        return provenance ? provenance (folder) : engine::CaptureProvenance { true, false, false, false };
    };
    const auto src = read (source);

    std::unique_lock<engine::TimedMutex> processLock (inventoryMutex(), std::defer_lock);

    if (!processLock.try_lock_for (std::chrono::milliseconds (inventoryLockTimeoutMs)))
        return false;

    const auto inventory = target.getChildFile (inventoryFileName);
    juce::InterProcessLock lock (sourceInventoryLockName (inventory));

    if (!lock.enter (inventoryLockTimeoutMs))
        return false;

    bool written = false;
    std::error_code error;

    if (!fs::is_symlink (fs::symlink_status (inventory.getFullPathName ().toStdString (), error)))
    {
        const auto dst = read (target);
        const engine::JsonPair members[] = {
            { "version", 1 },
            { "copiedSource", true },
            { "knownAttribution", src.attributionEvidence || dst.attributionEvidence },
            { "inventoryComplete", false },
            { "sourceEvidenceIncomplete", src.read || dst.read || src.evidenceCorrupt || dst.evidenceCorrupt },
            { "sourceEvidenceCorrupt", src.evidenceCorrupt || dst.evidenceCorrupt },
        };
        const auto text = juce::JSON::toString (engine::makeJsonObject (members, 6), true);
        written = engine::writeFileAtomically (inventory, text.toRawUTF8 (), text.getNumBytesAsUTF8 ());
    }

    lock.exit ();
    return written;
}

bool copyForkedPeerFolder (const fs::path& source, const juce::File& target)
{
    bool ok = engine::createDirectoryTree (target);
    std::error_code error;

    for (fs::directory_iterator it (source, error), end; !error && it != end; it.increment (error))
    {
        std::error_code statusError;
        const auto status = it->symlink_status (statusError);
        const auto name = nameOf (it->path ());

        if (statusError || !fs::is_regular_file (status) || isCloudSideFile (name) || !isForkablePeerChunkFile (name))
            continue;

        ok = copyFileIfMissing (it->path (), fs::path (target.getChildFile (name).getFullPathName ().toStdString ())) &&
             ok;
    }

    return ok && !error;
}

/** The stream id of a chunk file's name ("peer_stream_type_t0_t1" with the extension, or a take of it); -1 for
    any other file. */
int chunkFileStreamId (const juce::String& name)
{
    if (! name.endsWith (engine::ChunkFile::extension))
        return -1;

    juce::StringArray parts;
    parts.addTokens (name.upToFirstOccurrenceOf (".", false, false), "_", {});
    if (parts.size() < 5 || ! parts[1].containsOnly ("0123456789") || parts[1].isEmpty() || parts[1].length() > 5)
        return -1;
    return parts[1].getIntValue();
}

/** Where copyEntries is: the project folder itself, its own folder, or any folder below. */
enum class CopyLevel
{
    project,
    ownFolder,
    below
};

bool copyEntries (const juce::File& source, const juce::File& target, bool sameProject,
                  const std::set<std::uint16_t>& leftOutOwnStreams, CopyLevel level)
{
    if (!engine::createDirectoryTree (target))
        return false;

    bool result = true;
    std::error_code error;

    for (fs::directory_iterator it (source.getFullPathName ().toStdString (), error), end; !error && it != end;
         it.increment (error))
    {
        std::error_code statusError;
        const auto status = it->symlink_status (statusError);
        const auto name = nameOf (it->path ());
        const auto lower = name.toLowerCase ();
        const auto destination = target.getChildFile (name);

        if (statusError)
        {
            result = false;
            continue;
        }

        if (fs::is_symlink (status))
            continue;

        const bool isFolder = fs::is_directory (status);

        if (level == CopyLevel::ownFolder && ! isFolder)
        {
            const auto streamId = chunkFileStreamId (name);
            if (streamId >= 0 && leftOutOwnStreams.count ((std::uint16_t) streamId) != 0)
                continue;
        }

        if (!sameProject)
        {
            if (isFolder && lower.startsWith (cache_layout::peerFolderPrefix))
            {
                result = copyForkedPeerFolder (it->path (), destination) && result;
                continue;
            }

            if ((isFolder && lower == cache_layout::trashFolderName) || (!isFolder && isCloudSideFile (name)))
                continue;
        }

        const auto below = level == CopyLevel::project && name == cache_layout::ownFolderName ? CopyLevel::ownFolder
                                                                                              : CopyLevel::below;
        result = (isFolder ? copyEntries (fileOf (it->path()), destination, sameProject, leftOutOwnStreams, below)
                           : copyFileIfMissing (it->path(), fs::path (destination.getFullPathName().toStdString()))) &&
                 result;
    }

    return result && !error;
}

} // namespace

juce::String sourceInventoryLockName (const juce::File& inventoryFile)
{
    const auto path = inventoryFile.getFullPathName ().toStdString ();
    return "TavorineSourceInventory-" + juce::SHA256 (path.data (), path.size ()).toHexString ();
}

bool cloneProjectCacheFolder (const juce::File& source, const juce::File& target, bool sameProject,
                              const CaptureProvenanceReader& provenance,
                              const std::set<std::uint16_t>& leftOutOwnStreams)
{
    if (!source.isDirectory () || !engine::createDirectoryTree (target))
        return false;

    // The marking comes first: a forked copy never exists without it.
    if (!sameProject && !writeSourceInventory (source, target, provenance))
        return false;

    // Sub-folders follow the same entry rules; the inventory belongs to the project folder alone.
    return copyEntries (source, target, sameProject, leftOutOwnStreams, CopyLevel::project);
}

} // namespace kestrove::rewrite
