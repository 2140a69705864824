/*
 * Keeps, for each ownership file bound so far, the capture records known to be in it and those
 * still waiting to be written. A record moves from queued to inFlight to confirmed: recordCapture
 * queues it, flush freezes the queue into a job, writeJob merges it with the file on disk, and
 * mergeConfirmed publishes the result. File work runs without the state mutex, so bind and runJob
 * look their entry up again afterwards and compare the path and bind generation before touching
 * what the user sees. Entries outlive a change of binding, which lets records of an earlier
 * account still reach their own file.
 */
#include "cloud/CaptureSourceInventory.h"

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/TimedMutex.h"

#include <chrono>
#include <cmath>

#include <sys/stat.h>

namespace kestrove::rewrite
{
namespace
{
/** The row fields, named once: a name given as text is looked up in JUCE's shared string pool, under its lock,
    at every use, which for the five fields of some ten thousand rows cost about as much as parsing the file. */
struct RowNames
{
    const juce::Identifier streamId { "streamId" }, streamType { "streamType" }, tickStart { "tickStart" },
        tickEnd { "tickEnd" }, hash { "hash" };
};

const RowNames& rowNames()
{
    // Built on first use and shared afterwards; C++ makes the initialisation of a local static
    // thread-safe, so loaders on several threads need no lock here.
    static const RowNames names;
    return names;
}

/** The property by ordinary conversion ("3" reads 3); -1 when absent or not a finite number in range. */
std::int64_t lenientInteger (const juce::NamedValueSet& row, const juce::Identifier& name)
{
    const auto* found = row.getVarPointer (name);
    if (found == nullptr)
        return -1;
    const auto& value = *found;
    if (value.isString())
    {
        // Digits only, so a sign or a decimal point gives -1, and the limit of 12 digits keeps the
        // value far inside 64 bits.
        const auto text = value.toString().trim();
        return text.containsOnly ("0123456789") && text.isNotEmpty() && text.length() <= 12 ? text.getLargeIntValue()
                                                                                            : -1;
    }
    if (value.isInt() || value.isInt64() || value.isBool())
        return (juce::int64) value;
    if (value.isDouble())
    {
        const auto number = (double) value;
        // The range test comes before the cast because converting an out-of-range double to an
        // integer is undefined. Fractions are cut off: 3.7 reads as 3.
        return std::isfinite (number) && number > -1.0e12 && number < 1.0e12 ? (std::int64_t) number : -1;
    }
    return -1;
}

/** One mutex for every ownership write of every instance in this process: the inter-process lock below does
    not exclude two instances of the same process from each other. */
engine::TimedMutex& processOwnershipMutex()
{
    static engine::TimedMutex mutex;
    return mutex;
}

// Turns a path of any length into 64 hex digits, which can be part of a lock name without carrying
// path separators into it.
juce::String sha256Hex (const juce::String& text)
{
    const auto utf8 = text.toStdString();
    return juce::SHA256 (utf8.data(), utf8.size()).toHexString();
}

/** The single-line file text: {"accountId", "captures":[{streamId, streamType, tickStart, tickEnd, hash}]}. */
juce::String serialise (const juce::String& accountId, const CaptureSourceInventory::RecordSet& records)
{
    juce::String text;
    // A reserve to avoid repeated growth, not a limit: 10,000 records reserve 960,128 bytes.
    text.preallocateBytes ((size_t) records.size() * 96 + 128);
    text << "{\"accountId\":" << juce::JSON::toString (accountId) << ",\"captures\":[";
    bool first = true;
    // The set is walked in its sort order, which is what makes the loader's end hint fit. The peer
    // is not written, and loaded rows get peer 0.
    for (const auto& record : records)
    {
        if (! first)
            text << ",";
        first = false;
        text << "{\"streamId\":" << (int) record.key.streamId << ",\"streamType\":" << (int) record.key.streamType
             << ",\"tickStart\":" << record.key.tickStart << ",\"tickEnd\":" << record.key.tickEnd << ",\"hash\":\""
             << engine::toHex64 (record.hash) << "\"}";
    }
    text << "]}";
    return text;
}

// A null set counts as empty; inFlight is null whenever no write is pending.
bool insertsNothingNew (const CaptureSourceInventory::RecordSet* set, const engine::CaptureRecord& record)
{
    return set != nullptr && set->count (record) != 0;
}
} // namespace

bool CaptureSourceInventory::readOwnershipFile (const OwnershipFile& source, std::set<engine::CaptureRecord>& records,
                                                juce::String& message)
{
    using namespace engine::ownership_files;
    records.clear();
    message.clear();

    struct stat info
    {
    };
    // lstat does not follow a symbolic link, so a link is treated like a missing file: success
    // with an empty set.
    if (::lstat (source.file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return true;
    if ((std::int64_t) info.st_size > source.readCap)
    {
        message = tooLargeText;
        return false;
    }

    // A file that grew past the cap after the size was taken is refused the same way.
    juce::MemoryBlock bytes;
    if (! source.file.loadFileAsData (bytes))
    {
        message = unreadableText;
        return false;
    }
    if ((std::int64_t) bytes.getSize() > source.readCap)
    {
        message = tooLargeText;
        return false;
    }
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize());
    // The nesting depth is checked on the raw text before parsing, because the JSON parser
    // recurses once per level and deep input could exhaust the stack.
    if ((std::int64_t) text.getNumBytesAsUTF8() > source.readCap || ! engine::jsonDepthWithin (text, maxJsonDepth))
    {
        message = unsupportedText;
        return false;
    }

    const auto content = juce::JSON::parse (text);
    const auto* captures = content["captures"].getArray();
    // The account named inside the file must match as well as the file name, so a file renamed
    // from another account's is refused rather than loaded as this one's.
    if (! content["accountId"].isString() || content["accountId"].toString() != source.accountId || captures == nullptr)
    {
        message = unreadableText;
        return false;
    }

    const auto& names = rowNames();
    for (const auto& element : *captures)
    {
        auto* object = element.getDynamicObject();
        if (object == nullptr)
            continue;
        const auto& row = object->getProperties();
        const auto streamId = lenientInteger (row, names.streamId);
        const auto streamType = lenientInteger (row, names.streamType);
        const auto tickStart = lenientInteger (row, names.tickStart);
        const auto tickEnd = lenientInteger (row, names.tickEnd);
        // Absent or malformed fields arrive as -1 and fail here too. A row needs a positive
        // length: 480 to 481 is kept, 480 to 480 is skipped. The narrowing casts below rely on
        // these bounds.
        if (streamId < 0 || streamId > maxStreamId || streamType < 0 || streamType > 1 || tickStart < 0 ||
            tickStart >= tickEnd || tickEnd > maxTick) // beyond the tick range a key cannot hold the row
            continue;
        const auto hash = engine::parseHex64 (row[names.hash].toString());
        if (hash == 0)
            continue;
        // Files written here list their rows in order, so the hint makes each insertion constant time.
        records.insert (records.end(), { { 0, (std::int32_t) tickStart, (std::int32_t) tickEnd,
                                           (std::uint16_t) streamId, (std::uint8_t) streamType },
                                         hash });
    }
    return true;
}

CaptureSourceInventory::CaptureSourceInventory (std::int64_t writeCapBytes, std::int64_t readCapBytes)
    : writeCap (writeCapBytes), readCap (readCapBytes)
{
}

// Leaves flagBase out; callers OR the result into an entry's flags, which already start with that
// bit.
std::uint32_t CaptureSourceInventory::provenanceFlags (const engine::CaptureProvenance& provenance)
{
    std::uint32_t flags = 0;
    if (provenance.attributionEvidence)
        flags |= flagAttributionEvidence;
    if (provenance.copiedSource)
        flags |= flagCopiedSource;
    if (provenance.evidenceCorrupt)
        flags |= flagEvidenceCorrupt;
    return flags;
}

CaptureSourceInventory::InventoryStamp CaptureSourceInventory::stampInventory (const juce::File& folder)
{
    InventoryStamp stamp;
    struct stat info
    {
    };
    const auto file = folder.getChildFile (engine::ownership_files::inventoryName);
    if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0)
    {
        // A missing inventory is stamped 0, which differs from the -1 of an entry never stamped,
        // so the first comparison after a default stamp still counts as a change.
        stamp.modifiedMs = 0;
        return stamp;
    }
    // Whole milliseconds: 5 s and 250,000,000 ns give 5250. The size is compared too, which
    // catches a rewrite within the same millisecond if the length changed.
    stamp.modifiedMs = (std::int64_t) info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000;
    stamp.size = (std::int64_t) info.st_size;
    return stamp;
}

// Call with the state mutex held. The sets are shared by pointer, not copied, and since published
// sets are never modified the job can read them after the lock is released. Queued records are not
// part of a job; they must be moved to inFlight first.
CaptureSourceInventory::WriteJob CaptureSourceInventory::makeJob (const juce::String& path, const Entry& entry) const
{
    WriteJob job;
    job.file = entry.file;
    job.accountId = entry.accountId;
    job.path = path;
    job.confirmed = entry.confirmed;
    job.inFlight = entry.inFlight;
    job.historyFull = entry.historyFull;
    job.inventoryStamp = entry.inventoryStamp;
    job.bindCount = entry.bindCount;
    return job;
}

// The caller holds the state mutex. Entries are never erased, but the fields behind the pointer
// may be used only while that lock is held.
CaptureSourceInventory::Entry* CaptureSourceInventory::currentEntryLocked()
{
    if (currentPath.isEmpty())
        return nullptr;
    const auto found = entries.find (currentPath);
    return found == entries.end() ? nullptr : &found->second;
}

const CaptureSourceInventory::Entry* CaptureSourceInventory::currentEntryLocked() const
{
    if (currentPath.isEmpty())
        return nullptr;
    const auto found = entries.find (currentPath);
    return found == entries.end() ? nullptr : &found->second;
}

// Runs with the state mutex already held in several callers, so the order is state mutex first,
// then message mutex. Taking the state mutex while holding the message mutex could deadlock.
void CaptureSourceInventory::setMessage (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (messageMutex);
    statusMessage = text;
}

juce::String CaptureSourceInventory::message() const
{
    const std::lock_guard<std::mutex> lock (messageMutex);
    return statusMessage;
}

bool CaptureSourceInventory::isOwnershipKnown() const
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    const auto* entry = currentEntryLocked();
    return entry != nullptr && ! entry->loadFailed;
}

juce::String CaptureSourceInventory::boundAccountId() const
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    const auto* entry = currentEntryLocked();
    return entry != nullptr ? entry->accountId : juce::String();
}

// Works in three steps: make the entry current under the lock, read the files without it, then
// lock again to store the results. Another bind may run during the middle step, so the results go
// to the entry for this path, and the published flags and message are updated only if they still
// apply.
void CaptureSourceInventory::bind (const juce::File& folder, const juce::String& accountId)
{
    std::uint64_t bindGenerationAtStart = 0;
    juce::String path;
    WriteJob job;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        bindGenerationAtStart = ++bindGeneration;
        generation.fetch_add (1);
        if (accountId.isEmpty() || folder == juce::File())
        {
            // Unbinding clears the current path but keeps the entries, so records already queued
            // are still written by later flushes.
            currentPath.clear();
            flagsWord.store (flagBase);
            const std::lock_guard<std::mutex> messageLock (messageMutex);
            statusMessage.clear();
            return;
        }
        const auto file = folder.getChildFile (engine::ownership_files::ownershipFileName (accountId));
        path = file.getFullPathName();
        currentPath = path;
        auto& entry = entries[path];
        entry.file = file;
        entry.accountId = accountId;
        ++entry.bindCount;
        // Each bind gives a full history another try; until then writeJob refuses it without
        // touching the file.
        entry.historyFull = false;
        flagsWord.store (entry.flags);
        job = makeJob (path, entry);
    }

    // The stamp is taken before the provenance is read. If the inventory changes in between, the
    // older stamp no longer matches and recheckInventory reads the provenance again.
    const auto stamp = stampInventory (folder);
    const auto provenance = provenanceFlags (engine::readCaptureProvenance (folder));

    RecordSet loaded;
    juce::String loadMessage;
    const bool ok = readOwnershipFile ({ job.file, accountId, readCap }, loaded, loadMessage);
    if (ok)
        mergeConfirmed (path, std::move (loaded));

    const std::lock_guard<std::mutex> lock (stateMutex);
    auto& entry = entries[path];
    // Bits are only added, so evidence once seen for this entry stays for as long as the object
    // lives.
    entry.flags |= provenance;
    entry.inventoryStamp = stamp;
    entry.loadFailed = ! ok;
    if (currentPath == path)
    {
        flagsWord.store (entry.flags);
        // The path alone is not enough: the same folder and account may have been bound again
        // meanwhile, and the newer bind then reports its own result.
        if (bindGeneration == bindGenerationAtStart)
            setMessage (loadMessage);
    }
}

void CaptureSourceInventory::recordCapture (const engine::Chunk& chunk)
{
    if (chunk.contentHash == engine::silenceMarkerHash ||
        chunk.key.streamType == engine::streamTypeByte (engine::StreamType::file))
        return;

    engine::CaptureRecord record { chunk.key, chunk.contentHash };
    // Records are stored and looked up with peer 0, as loaded rows are; a key with another peer
    // value would not match them.
    record.key.peer = 0;
    const std::lock_guard<std::mutex> lock (stateMutex);
    auto* entry = currentEntryLocked();
    if (entry == nullptr)
        return;
    // Records already confirmed or being written are dropped here, and the queued set itself
    // absorbs repeats, so capturing the same chunk twice costs no extra write.
    if (insertsNothingNew (entry->confirmed.get(), record) || insertsNothingNew (entry->inFlight.get(), record))
        return;
    entry->queued.insert (record);
}

bool CaptureSourceInventory::isRecordedHere (const engine::Chunk::Key& key, std::uint64_t hash) const
{
    engine::CaptureRecord record { key, hash };
    record.key.peer = 0;
    const std::lock_guard<std::mutex> lock (stateMutex);
    const auto* entry = currentEntryLocked();
    if (entry == nullptr)
        return false;
    return insertsNothingNew (entry->confirmed.get(), record) || insertsNothingNew (entry->inFlight.get(), record) ||
           entry->queued.count (record) != 0;
}

bool CaptureSourceInventory::isConfirmed (const engine::Chunk::Key& key, std::uint64_t hash) const
{
    engine::CaptureRecord record { key, hash };
    record.key.peer = 0;
    const std::lock_guard<std::mutex> lock (stateMutex);
    const auto* entry = currentEntryLocked();
    return entry != nullptr && insertsNothingNew (entry->confirmed.get(), record);
}

// The account and the record are checked under one lock, so a bind to another account cannot slip
// between the two answers.
bool CaptureSourceInventory::isConfirmedFor (const engine::Chunk& chunk, const juce::String& accountId) const
{
    engine::CaptureRecord record { chunk.key, chunk.contentHash };
    record.key.peer = 0;
    const std::lock_guard<std::mutex> lock (stateMutex);
    const auto* entry = currentEntryLocked();
    return entry != nullptr && accountId.isNotEmpty() && entry->accountId == accountId &&
           insertsNothingNew (entry->confirmed.get(), record);
}

// Replaces the published set without holding the lock during the copy: take the current pointer,
// build a larger set, and swap it in only if the pointer is still the same, else start over.
// Readers therefore see either the old set or the complete new one.
void CaptureSourceInventory::mergeConfirmed (const juce::String& path, RecordSet records)
{
    for (;;)
    {
        std::shared_ptr<const RecordSet> taken;
        {
            const std::lock_guard<std::mutex> lock (stateMutex);
            taken = entries[path].confirmed;
        }
        // A first load takes the loaded set as it is: copying a history of many thousand rows would cost as
        // much again as reading it.
        std::shared_ptr<RecordSet> grown;
        if (taken->empty())
        {
            grown = std::make_shared<RecordSet> (std::move (records));
        }
        else
        {
            grown = std::make_shared<RecordSet> (*taken);
            grown->insert (records.begin(), records.end());
        }
        const std::lock_guard<std::mutex> lock (stateMutex);
        auto& entry = entries[path];
        // Comparing pointers is enough because published sets never change, and taken keeps the
        // old set alive, so its address cannot be reused for a new one.
        if (entry.confirmed != taken)
        {
            // The empty case moved the records into grown, so they are copied back before the next
            // round; otherwise the retry would merge nothing.
            if (taken->empty())
                records = *grown;
            continue;
        }
        // The new set contains all of the old one, so a greater size means new records. Growing
        // from 1000 to 1003 moves the generation; merging the same 1003 again does not.
        const bool larger = grown->size() > taken->size();
        entry.confirmed = std::move (grown);
        if (larger)
            generation.fetch_add (1);
        return;
    }
}

CaptureSourceInventory::Outcome CaptureSourceInventory::writeJob (const WriteJob& job, RecordSet& merged,
                                                                  juce::String& jobMessage) const
{
    if (job.historyFull)
    {
        jobMessage = historyFullText;
        return Outcome::full;
    }

    // The process mutex is taken before the inter-process lock, each with its own wait of up to
    // lockWaitMs, so a busy file can hold a flush for about 200 ms. Running out of time counts as
    // failed, and the records stay in flight for the next flush.
    auto& processMutex = processOwnershipMutex();
    std::unique_lock<engine::TimedMutex> processLock (processMutex, std::defer_lock);
    if (! processLock.try_lock_for (std::chrono::milliseconds (lockWaitMs)))
    {
        jobMessage = lockBusyText;
        return Outcome::failed;
    }
    juce::InterProcessLock fileLock ("TavorineCaptureOwner-" + sha256Hex (job.path));
    if (! fileLock.enter (lockWaitMs))
    {
        jobMessage = lockBusyText;
        return Outcome::failed;
    }

    RecordSet onDisk;
    // A file that cannot be loaded is left as it is; writing over it would lose rows this process
    // has never seen.
    if (! readOwnershipFile ({ job.file, job.accountId, readCap }, onDisk, jobMessage))
    {
        fileLock.exit();
        return Outcome::failed;
    }
    // The file is read again under the lock so that rows saved by other instances survive. With A
    // and B on disk, A confirmed and C in flight, the file written holds A, B and C. Adding the
    // confirmed set also restores rows if the file has disappeared since it was loaded.
    merged = std::move (onDisk);
    if (job.confirmed != nullptr)
        merged.insert (job.confirmed->begin(), job.confirmed->end());
    if (job.inFlight != nullptr)
        merged.insert (job.inFlight->begin(), job.inFlight->end());

    const auto text = serialise (job.accountId, merged);
    Outcome outcome = Outcome::saved;
    // Over the cap nothing is written, so the previous file keeps its rows.
    if ((std::int64_t) text.getNumBytesAsUTF8() > writeCap)
    {
        jobMessage = historyFullText;
        outcome = Outcome::full;
    }
    else if (! engine::writeFileAtomically (job.file, text.toRawUTF8(), text.getNumBytesAsUTF8()))
    {
        jobMessage = writeFailedText;
        outcome = Outcome::failed;
    }
    fileLock.exit();
    return outcome;
}

bool CaptureSourceInventory::runJob (WriteJob& job, std::uint64_t bindGenerationAtStart, bool firstPass)
{
    RecordSet merged;
    juce::String jobMessage;
    const auto outcome = writeJob (job, merged, jobMessage);
    const bool saved = outcome == Outcome::saved;
    // The merge comes before inFlight is cleared below. In the other order a record would briefly
    // be in no set, and isRecordedHere would answer false for it.
    if (saved)
        mergeConfirmed (job.path, std::move (merged));

    bool secondPass = false;
    const std::lock_guard<std::mutex> lock (stateMutex);
    auto& entry = entries[job.path];
    const bool current = currentPath == job.path;
    if (saved)
    {
        if (entry.inFlight == job.inFlight)
            entry.inFlight.reset();
        entry.flags |= flagAttributionEvidence;
        generation.fetch_add (1);
        if (current)
            flagsWord.store (entry.flags);
        // Records queued while the first write was running get one more pass in the same flush.
        // The second pass never asks for another, so steady capturing cannot keep a flush going
        // for ever.
        if (firstPass && entry.inFlight == nullptr && ! entry.queued.empty())
        {
            entry.inFlight = std::make_shared<const RecordSet> (std::move (entry.queued));
            entry.queued.clear();
            job = makeJob (job.path, entry);
            secondPass = true;
        }
    }
    else if (outcome == Outcome::full && entry.bindCount == job.bindCount)
    {
        // Set only if the path was not bound again during the write; a newer bind has cleared the
        // mark to allow a fresh try. The in-flight set is kept, so that try includes its records.
        entry.historyFull = true;
    }
    if (current && bindGeneration == bindGenerationAtStart)
        setMessage (saved ? juce::String() : jobMessage);
    return secondPass;
}

// Notices changes to the inventory made since the last stamp. The provenance files are read again
// only when the time or size differs, which keeps the usual flush down to one file status call
// here.
void CaptureSourceInventory::recheckInventory (const WriteJob& job, std::uint64_t bindGenerationAtStart)
{
    const auto folder = job.file.getParentDirectory();
    const auto stamp = stampInventory (folder);
    std::uint32_t bits = 0;
    if (! (stamp == job.inventoryStamp))
        bits = provenanceFlags (engine::readCaptureProvenance (folder));

    const std::lock_guard<std::mutex> lock (stateMutex);
    auto& entry = entries[job.path];
    entry.flags |= bits;
    entry.inventoryStamp = stamp;
    if (currentPath != job.path)
        return;
    flagsWord.store (entry.flags);
    if (bindGeneration == bindGenerationAtStart && entry.historyFull)
        setMessage (historyFullText);
}

void CaptureSourceInventory::flush()
{
    // Two flushes must not run together, since both would handle the same in-flight sets. The
    // loser returns without waiting, and whatever it would have written stays queued for a later
    // flush.
    std::unique_lock<std::mutex> flushLock (flushMutex, std::try_to_lock);
    if (! flushLock.owns_lock())
        return;

    std::vector<WriteJob> jobs;
    WriteJob currentJob;
    bool haveCurrent = false;
    std::uint64_t bindGenerationAtStart = 0;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        bindGenerationAtStart = bindGeneration;
        // Covers every entry, not just the current one, so records captured before an account
        // change go to the file of the account they were captured under.
        for (auto& [path, entry] : entries)
        {
            if (entry.inFlight == nullptr && entry.queued.empty())
                continue;
            // A set left over from a failed write is retried unchanged, and newer records wait in
            // the queue until it is saved; runJob then picks them up in its second pass.
            if (entry.inFlight == nullptr)
            {
                entry.inFlight = std::make_shared<const RecordSet> (std::move (entry.queued));
                entry.queued.clear();
            }
            jobs.push_back (makeJob (path, entry));
        }
        // Copied under the same lock as the bind generation, so the recheck after the writes can
        // tell whether the binding has changed since.
        if (const auto* entry = currentEntryLocked())
        {
            currentJob = makeJob (currentPath, *entry);
            haveCurrent = true;
        }
    }

    for (auto& job : jobs)
        if (runJob (job, bindGenerationAtStart, true))
            runJob (job, bindGenerationAtStart, false);

    if (haveCurrent)
        recheckInventory (currentJob, bindGenerationAtStart);
}

} // namespace kestrove::rewrite
