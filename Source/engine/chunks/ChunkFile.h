#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/chunks/VerifiedChunkFiles.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace kestrove::rewrite::engine
{

/** One chunk per ".kschunk" file, little-endian:

        [magic "KSCK"][version u8][FNV-1a 64 of the body, u64][body: one chunk message]

    The version is 4 when the body is a lossless chunk message (wire type 22) and 3 otherwise; readers accept
    2, 3 and 4 and let the body's own type byte decide how it decodes. The hash covers the body only. */
namespace ChunkFile
{
constexpr char magic[4] = { 'K', 'S', 'C', 'K' };
constexpr std::size_t headerBytes = 13;
constexpr std::uint8_t plainVersion = 3;
constexpr std::uint8_t losslessVersion = 4;
constexpr std::uint8_t oldestReadableVersion = 2;

/** The one size limit of a chunk file, shared by the writer and every reader: the largest valid chunk
    message (a lossless chunk with the largest FLAC payload) behind the file header. A smaller limit on the
    reading side would let the writer store takes that the next start could not read back. */
constexpr std::size_t maxFileBytes =
    headerBytes + ChunkMessage::payloadHeaderBytes + FlacAudioChunkPayload::maxPayloadBytes;

constexpr const char* extension = ".kschunk";
constexpr const char* tempExtension = ".kschunk.tmp";
} // namespace ChunkFile

/** "peer_streamId_streamType_tickStart_tickEnd", each field as a signed 32-bit decimal. */
juce::String chunkFileName (const Chunk::Key& key);

/** The file name of take k of a key: the current take for 0, else the retained older take number k. */
juce::String chunkTakeFileName (const Chunk::Key& key, int takeNumber);

/** The name of the temporary file a take is written through before it is renamed over its target. */
juce::String chunkTempFileName (const juce::String& targetFileName);

/** The whole file for one encoded chunk message: header, version, body hash and the message itself. */
juce::MemoryBlock chunkFileBytes (const juce::MemoryBlock& message);

/** The take number read back from a file name: the digits after ".v" in the last dotted part before the
    extension; 0 (a current take) for every other name. */
int chunkTakeNumberOf (const juce::String& fileName);

/** The name ends with ".kschunk" (case-sensitive) and carries take number 0. */
bool isCurrentTakeFile (const juce::File& file);

/** How reading one chunk file ended. */
enum class ChunkFileRead
{
    ok,
    /** The file could not be opened or read whole (missing, permission, I/O error): nothing is known about its
        content, so it must not be treated as damaged. */
    unreadable,
    /** Larger than ChunkFile::maxFileBytes: not read. */
    oversized,
    /** Read completely, but the magic, version, body hash or chunk message is wrong. */
    corrupt,
    /** The right magic with a version byte other than 0 and 2..4: written by another format generation, left
        alone and not read past its first five bytes. */
    legacyVersion
};

/** A chunk file's bytes as read, before any check of their content. One of these can be read into file after
    file: its buffer only ever grows. */
struct RawChunkFile
{
    juce::MemoryBlock buffer;
    std::size_t size = 0;
    /** The status of the file as it was opened, before its bytes were read; set when stamped. */
    VerifiedChunkFiles::FileStamp stamp;
    bool stamped = false;

    const std::uint8_t* bytes() const noexcept { return static_cast<const std::uint8_t*> (buffer.getData()); }
    const std::uint8_t* body() const noexcept { return bytes() + ChunkFile::headerBytes; }
    std::size_t bodySize() const noexcept { return size - ChunkFile::headerBytes; }
};

/** The first half of readChunkFileChecked: opens the file (`path` relative to the folder open as `folderFd`, or
    AT_FDCWD for a whole path), takes its status, peeks at its version and reads it whole. ok means all of its
    bytes, at least a header's worth, are in `into`, unchecked; every other result is final. */
ChunkFileRead readChunkFileBytes (int folderFd, const char* path, RawChunkFile& into);

/** The second half: checks the header against the body hash (the FNV-1a 64 of `file.body ()`, computed by the
    caller so that a scan may hash several files at once) and decodes the chunk into out. */
ChunkFileRead decodeChunkFileBytes (const RawChunkFile& file, std::uint64_t bodyHash, Chunk& out);

/** Reads and verifies one chunk file and decodes its chunk into out. out may be partly written when the
    result is not ok. Deletes and logs nothing. `stamp`, when given, receives the status of the file as it was
    opened, before its bytes were read. */
ChunkFileRead readChunkFileChecked (const juce::File& file, Chunk& out, VerifiedChunkFiles::FileStamp* stamp = nullptr);

/** readChunkFileChecked reduced to whether it succeeded. */
bool readChunkFile (const juce::File& file, Chunk& out);

} // namespace kestrove::rewrite::engine
