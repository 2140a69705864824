/*
 * Builds the byte image and the names of chunk files, and turns such files back into chunks. The
 * image is only assembled in memory here; putting it on disk is left to the caller. Reading runs
 * in two steps joined by a RawChunkFile: the bytes are fetched whole, then the caller hashes the
 * body and hands that hash to the decoding step. The second step may run only after the first
 * returned ok. Failures come back as result values, so the caller decides what happens to the
 * file.
 */
#include "engine/chunks/ChunkFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove::rewrite::engine
{

namespace
{

void putU64LittleEndian (std::uint8_t* out, std::uint64_t value) noexcept
{
    // Shifting instead of copying memory fixes the byte order whatever the host's is: 0x0102 is
    // stored as 02 01 followed by six zeros.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t> (value >> (8 * i));
}

std::uint64_t getU64LittleEndian (const std::uint8_t* in) noexcept
{
    std::uint64_t value = 0;

    for (int i = 7; i >= 0; --i)
        value = (value << 8) | in[i];

    return value;
}

bool hasMagic (const std::uint8_t* bytes) noexcept
{
    return std::memcmp (bytes, ChunkFile::magic, sizeof (ChunkFile::magic)) == 0;
}

bool isReadableVersion (std::uint8_t version) noexcept
{
    return version >= ChunkFile::oldestReadableVersion && version <= ChunkFile::losslessVersion;
}

/** Closes the descriptor on every path out of the reader. */
struct ScopedFd
{
    // Takes ownership of the descriptor. A negative one, from a failed open, may be held too and
    // is not closed.
    explicit ScopedFd (int descriptor) noexcept : fd (descriptor) {}
    ~ScopedFd ()
    {
        if (fd >= 0)
            ::close (fd);
    }
    // A copy would close the same descriptor a second time, by then perhaps reused for another
    // file.
    ScopedFd (const ScopedFd&) = delete;
    ScopedFd& operator= (const ScopedFd&) = delete;

    int fd;
};

/** Reads exactly count bytes; false on an error or an early end of file. */
bool readFully (int fd, std::uint8_t* into, std::size_t count) noexcept
{
    std::size_t done = 0;

    while (done < count)
    {
        const auto got = ::read (fd, into + done, count - done);

        // A signal interrupted the read before any byte arrived, so it is simply tried again.
        if (got < 0 && errno == EINTR)
            continue;

        // Zero means the file ended early, for instance because it shrank after its size was
        // taken.
        if (got <= 0)
            return false;

        done += static_cast<std::size_t> (got);
    }

    return true;
}

} // namespace

juce::String chunkFileName (const Chunk::Key& key)
{
    // Each field as a signed 32-bit decimal, in key order (not the order of the key record's fields).
    juce::String name;
    name << static_cast<std::int32_t> (key.peer) << "_" << static_cast<std::int32_t> (key.streamId) << "_"
         << static_cast<std::int32_t> (key.streamType) << "_" << key.tickStart << "_" << key.tickEnd;
    return name;
}

juce::String chunkTakeFileName (const Chunk::Key& key, int takeNumber)
{
    if (takeNumber == 0)
        return chunkFileName (key) + ChunkFile::extension;

    return chunkFileName (key) + ".v" + juce::String (takeNumber) + ChunkFile::extension;
}

juce::String chunkTempFileName (const juce::String& targetFileName)
{
    // The old extension is cut first, so "a.v2.kschunk" becomes "a.v2.kschunk.tmp". The take
    // number stays in the name, which keeps the temporary files of a key's takes apart.
    return targetFileName.upToLastOccurrenceOf (".", false, false) + ChunkFile::tempExtension;
}

juce::MemoryBlock chunkFileBytes (const juce::MemoryBlock& message)
{
    const auto* body = static_cast<const std::uint8_t*> (message.getData ());
    const auto bodySize = message.getSize ();

    // The block starts uninitialised; magic (0 to 3), version (4), hash (5 to 12) and body (from
    // 13) together overwrite all of it.
    juce::MemoryBlock file (ChunkFile::headerBytes + bodySize, false);
    auto* out = static_cast<std::uint8_t*> (file.getData ());
    std::memcpy (out, ChunkFile::magic, sizeof (ChunkFile::magic));
    // The size test comes first because an empty message has no type byte to look at; it gets the
    // plain version.
    out[4] = bodySize > 0 && body[0] == ChunkMessage::losslessChunkType ? ChunkFile::losslessVersion
                                                                        : ChunkFile::plainVersion;
    putU64LittleEndian (out + 5, fnv1a64 (body, bodySize));

    if (bodySize > 0)
        std::memcpy (out + ChunkFile::headerBytes, body, bodySize);

    return file;
}

int chunkTakeNumberOf (const juce::String& fileName)
{
    // "a.v2.kschunk" gives the stem "a.v2", the last part "v2" and so take 2.
    const auto stem = fileName.upToLastOccurrenceOf (".", false, false);

    if (!stem.containsChar ('.'))
        return 0;

    const auto last = stem.fromLastOccurrenceOf (".", false, false);

    // The length test rejects a bare "v", whose empty digit part would pass containsOnly.
    if (last.length () < 2 || last[0] != 'v' || !last.substring (1).containsOnly ("0123456789"))
        return 0;

    // Absurdly long digit runs saturate instead of wrapping into a negative or current take.
    const auto digits = last.substring (1);
    // Nine digits reach at most 999999999, which fits an int.
    return digits.length () > 9 ? std::numeric_limits<int>::max () : digits.getIntValue ();
}

bool isCurrentTakeFile (const juce::File& file)
{
    const auto name = file.getFileName ();
    // The extension test is needed besides the number: a temporary name such as "a.v2.kschunk.tmp"
    // also yields 0.
    return name.endsWith (ChunkFile::extension) && chunkTakeNumberOf (name) == 0;
}

ChunkFileRead readChunkFileBytes (int folderFd, const char* path, RawChunkFile& into)
{
    // The object may still describe the previous file, so its size and stamp are reset before any
    // early return.
    into.size = 0;
    into.stamped = false;
    const ScopedFd handle (::openat (folderFd, path, O_RDONLY | O_CLOEXEC));

    if (handle.fd < 0)
        return ChunkFileRead::unreadable;

    struct stat status
    {
    };

    // The status comes from the open descriptor, not the path, so it belongs to the file being
    // read even if another is renamed over it meanwhile.
    if (::fstat (handle.fd, &status) != 0 || !S_ISREG (status.st_mode))
        return ChunkFileRead::unreadable;

    into.stamp = VerifiedChunkFiles::FileStamp::of (status);
    into.stamped = true;
    const auto size = static_cast<std::size_t> (status.st_size);

    // A file of another format generation is recognised from its first five bytes and never read further.
    std::uint8_t peek[5] {};
    // An empty or very short file peeks at what it has and is judged corrupt by the header size
    // check below.
    const auto peekBytes = std::min (sizeof (peek), size);

    if (!readFully (handle.fd, peek, peekBytes))
        return ChunkFileRead::unreadable;

    // Tested before the size limits, so version 5 is reported as legacy even in an oversized file.
    // Version 0 passes on and fails later as corrupt.
    if (peekBytes == sizeof (peek) && hasMagic (peek) && peek[4] != 0 && !isReadableVersion (peek[4]))
        return ChunkFileRead::legacyVersion;

    // Checked before the buffer grows, which bounds the memory one file can claim.
    if (size > ChunkFile::maxFileBytes)
        return ChunkFileRead::oversized;

    if (size < ChunkFile::headerBytes)
        return ChunkFileRead::corrupt; // truncated: read whole, too short for the header

    // The rest in one read, straight behind the peeked bytes.
    into.buffer.ensureSize (size, false);
    // Fetched only after ensureSize, which may move the buffer.
    auto* bytes = static_cast<std::uint8_t*> (into.buffer.getData());
    std::memcpy (bytes, peek, peekBytes);

    if (! readFully (handle.fd, bytes + peekBytes, size - peekBytes))
        return ChunkFileRead::unreadable;

    // Set only once everything has been read. After any other result it stays 0, and bodySize ()
    // would wrap around.
    into.size = size;
    return ChunkFileRead::ok;
}

ChunkFileRead decodeChunkFileBytes (const RawChunkFile& file, std::uint64_t bodyHash, Chunk& out)
{
    const auto* header = file.bytes();

    if (!hasMagic (header) || !isReadableVersion (header[4]))
        return ChunkFileRead::corrupt;

    // The hash is compared before decoding, so a damaged body never reaches the message decoder.
    if (bodyHash != getU64LittleEndian (header + 5))
        return ChunkFileRead::corrupt;

    return decodeChunkMessage (file.body(), file.bodySize(), out) ? ChunkFileRead::ok : ChunkFileRead::corrupt;
}

ChunkFileRead readChunkFileChecked (const juce::File& file, Chunk& out, VerifiedChunkFiles::FileStamp* stamp)
{
    RawChunkFile raw;
    const auto read = readChunkFileBytes (AT_FDCWD, file.getFullPathName().toRawUTF8(), raw);

    // Handed over before the result is examined, so oversized or legacy files deliver their stamp
    // too; if the open failed, the caller's value stays untouched.
    if (stamp != nullptr && raw.stamped)
        *stamp = raw.stamp;

    if (read != ChunkFileRead::ok)
        return read;

    return decodeChunkFileBytes (raw, fnv1a64 (raw.body(), raw.bodySize()), out);
}

bool readChunkFile (const juce::File& file, Chunk& out)
{
    return readChunkFileChecked (file, out) == ChunkFileRead::ok;
}

} // namespace kestrove::rewrite::engine
