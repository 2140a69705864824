/*
 * Rebuilds a shared file on disk from its separately held parts. reassembleFile checks the
 * manifest, then writeParts fetches the parts by key, checks their lengths, extends a running hash
 * and appends the bytes to a partial file. Only when the final hash equals the manifest's does the
 * partial take the target's place, by rename or, if that reports a device boundary, by a
 * cross-device replacement.
 */
#include "engine/chunks/FileReassembly.h"

#include "engine/chunks/ChunkStore.h"
#include "engine/foundation/FileHelpers.h"

namespace kestrove::rewrite::engine::filetransfer
{

namespace
{

constexpr std::size_t writeBufferBytes = 16384;

/** Writes every part in order; returns the rebuild result of the first failure, or rebuildWritten. */
int writeParts (const PartProvider& provider, std::uint32_t peer, const Manifest& manifest, juce::FileOutputStream& out,
                std::uint64_t& hash)
{
    for (std::int32_t index = 0; index < manifest.parts; ++index)
    {
        Chunk part;

        // An empty provider counts as a missing part, because calling an empty std::function would
        // throw.
        if (! provider || ! provider (filePartKey (peer, manifest.streamId, index), part))
            return rebuildPartMissing;

        const auto bytes = part.payload.getSize();

        if (part.silenceMarker || static_cast<std::int64_t> (bytes) != expectedPartBytes (manifest, index))
            return rebuildInvalid;

        // Feeding the previous hash back in as the start value gives the same result as one FNV-1a
        // pass over the whole file.
        hash = fnv1a64 (part.payload.getData(), bytes, hash);

        if (! out.write (part.payload.getData(), bytes) || out.getStatus().failed())
            return rebuildWriteFailed;
    }

    return rebuildWritten;
}

} // namespace

Chunk::Key filePartKey (std::uint32_t peer, std::uint16_t streamId, std::int32_t index) noexcept
{
    Chunk::Key key;
    key.peer = peer;
    key.streamId = streamId;
    key.streamType = streamTypeByte (StreamType::file);
    key.tickStart = index;
    key.tickEnd = index + 1;
    return key;
}

std::int64_t expectedPartBytes (const Manifest& manifest, std::int32_t index) noexcept
{
    if (index + 1 < manifest.parts)
        return partBytes;

    // For 300000 bytes in 3 parts the last one holds 300000 - 2 * 131072 = 37856 bytes; for an
    // exact multiple such as 262144 it is a full 131072.
    return manifest.size - static_cast<std::int64_t> (manifest.parts - 1) * partBytes;
}

int reassembleFile (const PartProvider& provider, std::uint32_t peer, const Manifest& manifest,
                    const juce::File& target)
{
    if (manifest.streamId == 0 || partCountForSize (manifest.size) == 0 ||
        manifest.parts != partCountForSize (manifest.size) || manifest.name.isEmpty() ||
        manifest.name.getNumBytesAsUTF8() > maxNameBytes)
        return rebuildInvalid;

    const auto partial = target.getSiblingFile (target.getFileName() + partialSuffix);

    if (! createDirectoryTree (target.getParentDirectory()))
        return rebuildWriteFailed;

    // juce::FileOutputStream appends to an existing file, so a leftover partial would end up in
    // front of the new bytes.
    partial.deleteFile();
    std::uint64_t hash = contentHashBasis;
    int result = rebuildWritten;

    {
        // The inner scope closes the stream before the partial is renamed or deleted, which can
        // fail on Windows while the file is open.
        juce::FileOutputStream out (partial, writeBufferBytes);

        if (! out.openedOk())
        {
            partial.deleteFile();
            return rebuildWriteFailed;
        }

        result = writeParts (provider, peer, manifest, out, hash);

        if (result == rebuildWritten)
        {
            // Up to a buffer of bytes may still be waiting here, so a full disk may show in the
            // status only after the flush.
            out.flush();

            if (out.getStatus().failed())
                result = rebuildWriteFailed;
        }
    }

    if (result == rebuildWritten && hash != manifest.hash)
        result = rebuildInvalid;

    if (result != rebuildWritten)
    {
        partial.deleteFile();
        return result;
    }

    bool crossDevice = false;

    if (renameFile (partial, target, crossDevice))
        return rebuildWritten;

    if (crossDevice && replaceFileAcrossDevices (partial, target))
        return rebuildWritten;

    partial.deleteFile();
    return rebuildWriteFailed;
}

int reassembleFileFromStore (ChunkStore& store, std::uint32_t peer, const Manifest& manifest, const juce::File& target)
{
    return reassembleFile ([&store] (const Chunk::Key& key, Chunk& out) { return store.get (key, out); }, peer,
                           manifest, target);
}

} // namespace kestrove::rewrite::engine::filetransfer
