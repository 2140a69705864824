// Reference audio files: one chunk file per recording beside the index, written only after its content was
// checked against the index row, and trusted only after it was read back and checked again (a fast path keeps
// the size, time and hash of every file that passed, so the worker's per-row question reads no file).

#include "reference/CloudReferenceLibrary.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "engine/foundation/FileHelpers.h"

#include <cstring>
#include <optional>

#include <juce_cryptography/juce_cryptography.h>

namespace kestrove::rewrite
{

namespace
{

constexpr int digestChars = 64;
constexpr std::uint8_t losslessMessageType = 22;

juce::String base64Url (const void* data, std::size_t size)
{
    return juce::Base64::toBase64 (data, size)
        .replaceCharacter ('+', '-')
        .replaceCharacter ('/', '_')
        .removeCharacters ("=");
}

// Whole seconds only, so 1234567 becomes 1234000, and a time of zero or below becomes 0. Times are
// compared for equality, so both sides have to come from this function.
std::int64_t modifiedMsOf (const juce::File& file)
{
    const auto ms = file.getLastModificationTime().toMilliseconds();
    return ms > 0 ? (ms / 1000) * 1000 : 0;
}

// The token holds true while the work is still wanted and false once it is cancelled; a null token
// never cancels.
bool isCancelled (const std::shared_ptr<std::atomic<bool>>& token)
{
    return token != nullptr && ! token->load();
}

} // namespace

// The name is the SHA-256 of project, account and placement, joined by newlines, in base64url. The
// 32 bytes encode to 44 characters, the last one padding, so 43 remain. Replacing "/" keeps the
// name a single path component.
juce::File CloudReferenceLibrary::referenceFileIn (const juce::File& folder, const engine::CloudChunkEntry& row)
{
    const auto text = row.projectId + "\n" + row.accountId + "\n" + row.placementId;
    const auto utf8 = text.toUTF8();
    // sizeInBytes counts the terminating zero, which must stay out of the hash.
    const auto digest = juce::SHA256 (utf8.getAddress(), utf8.sizeInBytes() - 1).getRawData();
    return folder.getChildFile (base64Url (digest.getData(), digest.getSize()) + engine::ChunkFile::extension);
}

juce::File CloudReferenceLibrary::referenceFileFor (const engine::CloudChunkEntry& row) const
{
    return referenceFileIn (referenceFolder, row);
}

// Builds a name of the same form as referenceFileIn from a hash already given as hex. Text that is
// not exactly 64 hex digits yields an empty File, which callers have to check for.
juce::File CloudReferenceLibrary::referenceFileForDigest (const juce::String& digest) const
{
    if (digest.length() != digestChars || ! digest.containsOnly ("0123456789abcdefABCDEF"))
        return {};
    juce::MemoryBlock bytes;
    bytes.loadFromHexString (digest);
    return referenceFolder.getChildFile (base64Url (bytes.getData(), bytes.getSize()) + engine::ChunkFile::extension);
}

// Answers 0 when the audio was stored, 1 when the recording is suppressed and 2 when the result
// was refused, cancelled or could not be saved. The mutex is held throughout, including the file
// write.
int CloudReferenceLibrary::receiveResult (engine::Chunk&& chunk, const juce::String& scope,
                                          const engine::CloudChunkEntry& row,
                                          const std::shared_ptr<std::atomic<bool>>& cancelToken)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (isCancelled (cancelToken) || scope != scopeId || ! row.isValidPlacement())
        return 2;

    const auto digest = recordingDigest (row);
    if (suppressedKeys.count (digest) != 0)
        return 1;

    // The chunk's own contentHash field is only a claim, so the hash is also computed from the
    // content before anything is merged or written.
    if (chunk.key.streamType != row.key.streamType || chunk.contentHash != row.contentHash ||
        engine::computeChunkContentHash (chunk) != row.contentHash)
    {
        statusText = Texts::integrityFailed;
        return 2;
    }

    // mergeEntry changes the index in memory, so the earlier row is kept for putting back if the
    // save fails before writeStep runs.
    std::optional<engine::CloudChunkEntry> before;
    if (const auto found = entries.find (digest); found != entries.end())
        before = found->second;
    mergeEntry (row, true);

    int answer = 2;
    bool stepRan = false;
    // Handed to saveIndex, which decides whether it runs; stepRan records that it did. The answer
    // stays 2 unless the step reaches one of its two successful ends.
    const auto writeStep = [&]
    {
        stepRan = true;
        if (suppressedKeys.count (digest) != 0)
        {
            answer = 1;
            return true;
        }
        if (isCancelled (cancelToken))
            return false;

        // The chunk is encoded under the row's key with peer 0, whatever key it arrived with.
        chunk.key = row.key;
        chunk.key.peer = 0;
        const auto bytes = engine::chunkFileBytes (engine::encodeChunkMessage (chunk));
        const auto file = referenceFileFor (row);
        if (! engine::writeFileAtomically (file, bytes.getData(), bytes.getSize()))
        {
            statusText = Texts::audioWriteFailed;
            return false;
        }
        // Size and time are read from the file just written, so hasVerifiedAudio can match them
        // later without opening it.
        verifiedFiles[digest] = { row.contentHash, file.getSize(), modifiedMsOf (file) };
        evictedKeys.erase (digest);
        restoredKeys.erase (digest);
        if (isCancelled (cancelToken))
            return false;
        statusText.clear();
        lanesChanged = true;
        answer = 0;
        return true;
    };

    // Only a save that failed before the step is undone; once the step has run, the merged row
    // stays. A row that was new is erased, an older one returns, and a suppressed one is left as
    // it is.
    if (! saveIndex (writeStep) && ! stepRan)
    {
        if (suppressedKeys.count (digest) == 0)
        {
            if (before.has_value())
                entries[digest] = *before;
            else
                entries.erase (digest);
        }
        rebuildCloudSelections();
    }
    return answer;
}

// Fills out from the file and reports whether it can be trusted; on false, out may already hold
// decoded data and must not be used. Takes no lock itself, though receiveResult changes
// verifiedFiles and statusText under the mutex.
bool CloudReferenceLibrary::verifySavedAudio (const engine::CloudChunkEntry& row, engine::Chunk& out)
{
    const auto digest = recordingDigest (row);
    const auto file = referenceFileFor (row);
    const auto size = file.getSize();
    const auto modified = modifiedMsOf (file);

    const auto verified = [&]
    {
        if (! file.existsAsFile() || size < 1 || size > maxReferenceFileBytes)
            return false;
        juce::MemoryBlock bytes;
        if (! file.loadFileAsData (bytes) || (std::int64_t) bytes.getSize() != size)
            return false;
        const auto* data = static_cast<const std::uint8_t*> (bytes.getData());
        const auto header = engine::ChunkFile::headerBytes;
        // The fields read below end at data[12]: four bytes of magic, one of version and eight of
        // checksum, so at least 13 bytes are needed.
        if (bytes.getSize() <= 12 || std::memcmp (data, engine::ChunkFile::magic, 4) != 0)
            return false;
        const auto version = data[4];
        if (version < engine::ChunkFile::oldestReadableVersion || version > engine::ChunkFile::losslessVersion)
            return false;
        std::uint64_t stored = 0;
        // The checksum is stored lowest byte first, so the loop starts at the highest: bytes 01 02
        // followed by six zeros give 0x0201, or 513.
        for (int i = 7; i >= 0; --i)
            stored = (stored << 8) | data[5 + i];
        // The length test comes first because the unsigned subtraction would wrap around for a
        // shorter file.
        if (bytes.getSize() < header || stored != engine::fnv1a64 (data + header, bytes.getSize() - header))
            return false;
        if (! engine::decodeChunkMessage (data + header, bytes.getSize() - header, out))
            return false;
        // Size and time are read again, so a file replaced while it was being loaded does not pass
        // under the older values.
        return out.contentHash == row.contentHash && engine::computeChunkContentHash (out) == row.contentHash &&
               file.getSize() == size && modifiedMsOf (file) == modified;
    }();

    if (verified)
    {
        verifiedFiles[digest] = { row.contentHash, size, modified };
        return true;
    }
    verifiedFiles.erase (digest);
    statusText = Texts::verifyFailed;
    return false;
}

// A match of hash, size and time with the remembered values answers at once; anything else drops
// the record and reads the whole file again. A missing or empty file gives false without a status
// text, while a failed check also sets lanesChanged.
bool CloudReferenceLibrary::hasVerifiedAudio (const engine::CloudChunkEntry& row)
{
    const auto digest = recordingDigest (row);
    if (entries.count (digest) == 0 || deletedKeys.count (digest) != 0)
        return false;

    const auto file = referenceFileFor (row);
    const bool exists = file.existsAsFile();
    const auto size = exists ? file.getSize() : 0;
    const auto modified = exists ? modifiedMsOf (file) : 0;
    if (const auto found = verifiedFiles.find (digest);
        found != verifiedFiles.end() && found->second.contentHash == row.contentHash &&
        found->second.sizeBytes == size && found->second.modifiedMs == modified)
        return true;

    verifiedFiles.erase (digest);
    if (size == 0)
        return false;
    engine::Chunk chunk;
    if (verifySavedAudio (row, chunk))
        return true;
    lanesChanged = true;
    return false;
}

// A file that is already gone counts as removed. An entry whose file cannot be deleted, or whose
// digest is malformed, stays for the next call.
void CloudReferenceLibrary::processPendingRemovals()
{
    for (auto it = pendingRemovals.begin(); it != pendingRemovals.end();)
    {
        const auto file = referenceFileForDigest (*it);
        if (file != juce::File() && (! file.exists() || file.deleteFile()))
        {
            it = pendingRemovals.erase (it);
            continue;
        }
        statusText = Texts::removalPending;
        ++it;
    }
    // Clears only the message set by this method, so a problem reported elsewhere stays visible.
    if (pendingRemovals.empty() && statusText == Texts::removalPending)
        statusText.clear();
}

} // namespace kestrove::rewrite
