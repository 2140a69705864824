#pragma once

#include "engine/chunks/Chunk.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

struct stat;

namespace kestrove::rewrite::engine
{

/** What the chunk files this process wrote, or read whole and verified, hold: the take of each, by the file's
    identity on disk. A file asked about again is known to still hold that take, without reading it, while it is
    the same file (device and inode) of the same size and change times; a file replaced, rewritten, truncated or
    touched since differs in one of them and is read again. Only writes through a temporary file and a rename
    ever replace a take here, and a rename makes a new inode.

    The one blind spot of any such check is a writer that overwrites the file in place with bytes of the same
    length within the file system's timestamp resolution of the recorded change: nothing of this system writes
    chunk files in place.

    Shared by the whole process, as the project cache's files are shared by its instances; at most
    `capacity` files are known at a time (a file forgotten is only read again). Any thread. */
class VerifiedChunkFiles final
{
public:
    static constexpr std::size_t capacity = 16384;

    /** A file's identity and state as one status query saw it. */
    struct FileStamp
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;

        static FileStamp of (const struct stat& status) noexcept;
        bool operator== (const FileStamp& other) const noexcept;
    };

    /** The status of a regular file (not a symbolic link) at the path; false for anything else. */
    static bool stampOf (const juce::File& file, FileStamp& out);

    /** The file seen as `file` holds `take`, as its whole content was verified to (written or read back). */
    static void record (const FileStamp& file, const TakeStamp& take);

    /** The file at the path is still a recorded file, unchanged, and holds `take`. */
    static bool holds (const juce::File& file, const TakeStamp& take);
};

} // namespace kestrove::rewrite::engine
