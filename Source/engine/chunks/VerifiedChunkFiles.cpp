/*
 * Remembers in one process-wide map which take a chunk file held. record stores the take with the
 * file's stamp; holds stamps the path afresh and agrees only if both stamp and take match. File
 * content is never read here, so the caller of record vouches for it.
 */
#include "engine/chunks/VerifiedChunkFiles.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace kestrove::rewrite::engine
{
namespace
{
using FileId = std::pair<std::uint64_t, std::uint64_t>;

struct Known
{
    VerifiedChunkFiles::FileStamp file;
    TakeStamp take;
};

struct Registry
{
    std::mutex mutex;
    std::map<FileId, Known> files;
};

Registry& registry()
{
    // Built on the first call; C++ makes that initialisation safe when several threads arrive at
    // once.
    static Registry shared;
    return shared;
}

std::int64_t nanoseconds (const timespec& time) noexcept
{
    // For example, 2 s and 5 ns give 2000000005.
    return (std::int64_t) time.tv_sec * 1000000000LL + (std::int64_t) time.tv_nsec;
}
} // namespace

VerifiedChunkFiles::FileStamp VerifiedChunkFiles::FileStamp::of (const struct stat& status) noexcept
{
    FileStamp stamp;
    stamp.device = (std::uint64_t) status.st_dev;
    stamp.inode = (std::uint64_t) status.st_ino;
    stamp.size = (std::int64_t) status.st_size;
    stamp.modifiedNs = nanoseconds (status.st_mtim);
    // The change time also moves when a file's modification time is set back by hand, so such a
    // file no longer matches.
    stamp.changedNs = nanoseconds (status.st_ctim);
    return stamp;
}

bool VerifiedChunkFiles::FileStamp::operator== (const FileStamp& other) const noexcept
{
    return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs &&
           changedNs == other.changedNs;
}

bool VerifiedChunkFiles::stampOf (const juce::File& file, FileStamp& out)
{
    struct stat status
    {
    };
    // lstat describes a symbolic link itself, so a link fails the regular-file test. On failure
    // out keeps its old value.
    if (::lstat (file.getFullPathName().toRawUTF8(), &status) != 0 || ! S_ISREG (status.st_mode))
        return false;
    out = FileStamp::of (status);
    return true;
}

void VerifiedChunkFiles::record (const FileStamp& file, const TakeStamp& take)
{
    auto& shared = registry();
    const std::lock_guard<std::mutex> lock (shared.mutex);
    const FileId id { file.device, file.inode };
    // Full: one file is forgotten to make room; it is only read again if it is asked about.
    if (shared.files.size() >= capacity && shared.files.count (id) == 0)
        shared.files.erase (shared.files.begin());
    // Recording a known file again replaces its stamp and take.
    shared.files[id] = { file, take };
}

bool VerifiedChunkFiles::holds (const juce::File& file, const TakeStamp& take)
{
    // Stamped before the lock is taken, so other threads don't wait on this file system call.
    FileStamp now;
    if (! stampOf (file, now))
        return false;
    auto& shared = registry();
    const std::lock_guard<std::mutex> lock (shared.mutex);
    const auto known = shared.files.find ({ now.device, now.inode });
    return known != shared.files.end() && known->second.file == now && known->second.take == take;
}

} // namespace kestrove::rewrite::engine
