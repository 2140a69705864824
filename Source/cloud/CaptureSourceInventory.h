#pragma once

#include "engine/cloud/CaptureOwnershipFiles.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace kestrove::rewrite
{

/** The recording-ownership store: which of this computer's recordings were captured under which cloud account.
    The capture pipeline queues a record for every own chunk it finishes; a flush merges the queue into the
    bound ownership file under an inter-process lock, and only records that reached the file are confirmed.
    The session cloud worker uploads an own chunk as the account's contribution only when it is confirmed, so
    recordings a copied folder brought from another account never leave this computer as this account's.

    Threads: the encoder and MIDI capture (recordCapture, isRecordedHere), the session cloud worker (isConfirmed,
    flush), and whichever thread binds. The state mutex guards the maps and sets only, never file work; the
    confirmed and in-flight sets are immutable once published. The flush mutex is only ever tried. */
class CaptureSourceInventory
{
public:
    using RecordSet = std::set<engine::CaptureRecord>;

    /** Flags word bits: bit 0 always (alone: unbound), then the provenance of the bound folder. */
    static constexpr std::uint32_t flagBase = 1u << 0;
    static constexpr std::uint32_t flagAttributionEvidence = 1u << 1;
    static constexpr std::uint32_t flagCopiedSource = 1u << 2;
    static constexpr std::uint32_t flagEvidenceCorrupt = 1u << 3;

    static constexpr const char* historyFullText = "Recording ownership history is full. Existing attribution is "
                                                   "preserved; new recordings stay local until this history can be "
                                                   "saved.";
    static constexpr const char* lockBusyText = "Another instance is saving recording ownership. Cloud uploads will "
                                                "retry.";
    static constexpr const char* writeFailedText = "Cannot save recording ownership. Local audio is preserved; cloud "
                                                   "uploads will retry.";
    static constexpr int lockWaitMs = 100;

    /** Why an ownership file could not be loaded. */
    static constexpr const char* tooLargeText =
        "Recording ownership index is too large. Cloud uploads are paused for uncertified audio.";
    static constexpr const char* unsupportedText =
        "Recording ownership has an unsupported structure. Local recordings are preserved.";
    static constexpr const char* unreadableText =
        "Cannot read recording ownership. Local audio is preserved; cloud uploads need recovery.";

    /** One ownership file to load: where it is, the account it must name and the read cap. */
    struct OwnershipFile
    {
        juce::File file;
        juce::String accountId;
        std::int64_t readCap = engine::ownership_files::ownershipReadCapBytes;
    };

    /** The lenient loader: no regular file is an empty set; a file over the cap, too deep, not naming the
        account or without a "captures" array fails with its sentence. Rows are read by ordinary conversion
        ("3" is 3) and kept when in range with a non-zero hash; the rest are skipped silently. Any thread. */
    static bool readOwnershipFile (const OwnershipFile& source, std::set<engine::CaptureRecord>& records,
                                   juce::String& message);

    explicit CaptureSourceInventory (std::int64_t writeCap = engine::ownership_files::ownershipWriteCapBytes,
                                     std::int64_t readCap = engine::ownership_files::ownershipReadCapBytes);

    /** Makes the folder's ownership file of accountId current and loads it; an empty account unbinds. Reads the
        folder's provenance too. Never on the audio thread (file input). */
    void bind (const juce::File& folder, const juce::String& accountId);

    /** Queues the record of an own chunk just finished (silence markers and file chunks are ignored). Nothing
        is written here; does nothing while unbound. */
    void recordCapture (const engine::Chunk& chunk);

    /** The record is confirmed, queued or in flight under the current ownership file. */
    bool isRecordedHere (const engine::Chunk::Key& key, std::uint64_t hash) const;
    /** The record reached the current ownership file. */
    bool isConfirmed (const engine::Chunk::Key& key, std::uint64_t hash) const;
    /** As isConfirmed, and the current ownership file belongs to accountId. */
    bool isConfirmedFor (const engine::Chunk& chunk, const juce::String& accountId) const;

    /** Writes queued records into their ownership files; returns at once when another flush runs. */
    void flush();

    std::uint32_t ownershipFlags() const noexcept { return flagsWord.load(); }
    /** Moves on every bind, every saved flush and every merge that grew a confirmed set. */
    std::uint64_t ownershipGeneration() const noexcept { return generation.load(); }
    /** The ownership status text for the user; empty when there is nothing to report. */
    juce::String message() const;
    /** Bound to an account whose ownership file loaded (or did not exist yet). */
    bool isOwnershipKnown() const;
    juce::String boundAccountId() const;

private:
    struct InventoryStamp
    {
        std::int64_t modifiedMs = -1;
        std::int64_t size = 0;
        bool operator== (const InventoryStamp& other) const noexcept
        {
            return modifiedMs == other.modifiedMs && size == other.size;
        }
    };

    struct Entry
    {
        juce::File file;
        juce::String accountId;
        std::shared_ptr<const RecordSet> confirmed = std::make_shared<const RecordSet>();
        RecordSet queued;
        std::shared_ptr<const RecordSet> inFlight;
        bool historyFull = false;
        bool loadFailed = false;
        InventoryStamp inventoryStamp;
        std::uint32_t flags = flagBase;
        std::uint64_t bindCount = 0;
    };

    struct WriteJob
    {
        juce::File file;
        juce::String accountId;
        juce::String path;
        std::shared_ptr<const RecordSet> confirmed;
        std::shared_ptr<const RecordSet> inFlight;
        bool historyFull = false;
        InventoryStamp inventoryStamp;
        std::uint64_t bindCount = 0;
    };

    enum class Outcome
    {
        saved,
        full,
        failed
    };

    WriteJob makeJob (const juce::String& path, const Entry& entry) const;
    Entry* currentEntryLocked();
    const Entry* currentEntryLocked() const;
    void mergeConfirmed (const juce::String& path, RecordSet records);
    Outcome writeJob (const WriteJob& job, RecordSet& merged, juce::String& jobMessage) const;
    bool runJob (WriteJob& job, std::uint64_t bindGenerationAtStart, bool firstPass);
    void recheckInventory (const WriteJob& job, std::uint64_t bindGenerationAtStart);
    void setMessage (const juce::String& text);
    static InventoryStamp stampInventory (const juce::File& folder);
    static std::uint32_t provenanceFlags (const engine::CaptureProvenance& provenance);

    const std::int64_t writeCap;
    const std::int64_t readCap;

    mutable std::mutex stateMutex;
    std::map<juce::String, Entry> entries;
    juce::String currentPath;
    std::uint64_t bindGeneration = 0;

    mutable std::mutex messageMutex;
    juce::String statusMessage;

    std::mutex flushMutex;
    std::atomic<std::uint64_t> generation { 0 };
    std::atomic<std::uint32_t> flagsWord { flagBase };
};

} // namespace kestrove::rewrite
