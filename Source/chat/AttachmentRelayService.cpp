/*
 * Cuts files the user sends into hashed parts in the own chunk store, and rebuilds files from that
 * store, a peer's or the Hub's. Sending has two halves: sendFileAttachment checks the request and
 * queues cutFileIntoStore as a file job, then finishSend turns the outcome into a ledger entry and
 * an announcement. Staging and saving share runRebuildJob, which writes through
 * reassembleAttachment and records the result in the staging row. That row's busy flag, set under
 * stagingMutex before a job is queued, keeps each id to one rebuild at a time.
 */
#include "chat/AttachmentRelayService.h"

#include "chat/AttachmentTexts.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/foundation/FileNameSanitiser.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace kestrove::rewrite
{

namespace ft = engine::filetransfer;

namespace
{

// The largest value a 16-bit stream id can hold.
constexpr std::uint32_t highestStreamId = 65535;
constexpr int longestExtension = 8;
constexpr const char* defaultExtension = "bin";

// Letters outside a to z, such as accented ones, do not pass, so the extension of a staged copy
// stays plain ASCII.
bool isAsciiAlphanumeric (juce::juce_wchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Takes what follows the last dot: "report.pdf" gives "pdf" and "a.tar.gz" gives "gz". A name
// without a dot, "notes." with nothing after it, and "x.backup123" with nine characters all give
// "bin".
juce::String extensionOf (const juce::String& name)
{
    const auto dot = name.lastIndexOfChar ('.');

    if (dot < 0)
        return defaultExtension;

    const auto extension = name.substring (dot + 1);

    if (extension.isEmpty() || extension.length() > longestExtension)
        return defaultExtension;

    for (auto p = extension.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isAsciiAlphanumeric (*p))
            return defaultExtension;

    return extension;
}

} // namespace

AttachmentRelayService::AttachmentRelayService (engine::ChunkStore& store, engine::FileAttachmentLedger& ledgerToUse,
                                                Hooks hooksToUse)
    : ownStore (store), ledger (ledgerToUse), hooks (std::move (hooksToUse))
{
}

// relayPass measures with this clock how long the Hub has been out of reach, so a hook can replace
// the system time.
std::int64_t AttachmentRelayService::now() const
{
    return hooks.nowMs ? hooks.nowMs() : juce::Time::currentTimeMillis();
}

// Without the hook the call is dropped, and with it the finishing step or callback it carries.
void AttachmentRelayService::post (std::function<void()> call) const
{
    if (hooks.postToMessageThread)
        hooks.postToMessageThread (std::move (call));
}

bool AttachmentRelayService::isHubRole() const
{
    return hooks.isHub && hooks.isHub();
}

// The empty visit is the test itself: a Hub counts as present when visitHub gets through to it.
// The answer also refreshes hubReachable, which relayPass sets too.
bool AttachmentRelayService::canShareFiles()
{
    const auto visited =
        hooks.visitHub && hooks.visitHub ([] (engine::SharedSessionRegistry::HubEndpoint&, std::uint64_t) {});
    hubReachable = visited;
    return visited;
}

// Goes one past the largest id known to the store, the ledger or the counter. With 7 in the store,
// 9 in the ledger and the counter at 4, it returns 10 and moves the counter to 11. A result of 0
// means that no id is left.
std::uint16_t AttachmentRelayService::nextFileStreamId()
{
    const std::lock_guard<std::mutex> lock (streamIdMutex);
    std::uint32_t largest = 0;
    const auto stored = ownStore.fileStreamIds();

    if (! stored.empty())
        largest = *stored.rbegin();

    // Ledger entries count as well, because an id stays in use even when the store holds no parts
    // for it. Slots of peers and of the Hub number their streams separately.
    for (const auto& entry : ledger.snapshot().first)
        if (entry.slot == 0 && ! entry.viaHub)
            largest = std::max<std::uint32_t> (largest, entry.manifest.streamId);

    const auto candidate = std::max (largest + 1, streamIdCounter);

    // Two live files must never share a stream id, so ids do not wrap around.
    if (candidate > highestStreamId)
        return 0;

    // The counter covers ids already handed out to jobs that have not stored a part yet.
    streamIdCounter = candidate + 1;
    return static_cast<std::uint16_t> (candidate);
}

// Checks what it can before queuing, so the user hears of a problem at once. A true result means
// the job was queued; whether the file was really added comes later through onSendFinished.
bool AttachmentRelayService::sendFileAttachment (const juce::File& file, juce::String& error)
{
    if (! canShareFiles())
    {
        error = attachmenttext::noHub;
        return false;
    }

    if (! file.existsAsFile())
    {
        error = attachmenttext::fileNotFound;
        return false;
    }

    const auto size = file.getSize();

    if (size < 1)
    {
        error = attachmenttext::fileEmpty;
        return false;
    }

    if (size > ft::maxFileBytes)
    {
        error = attachmenttext::fileTooLarge;
        return false;
    }

    // The ledger can still fill up while the job runs, and finishSend handles that case.
    if (ledger.entryCount() >= engine::FileAttachmentLedger::maxEntries)
    {
        error = attachmenttext::ledgerFull;
        return false;
    }

    const auto streamId = nextFileStreamId();

    if (streamId == 0)
    {
        error = attachmenttext::noStreamIdLeft;
        return false;
    }

    if (! hooks.runFileJob)
        return false;

    // The job and the call it posts hold a plain this pointer, so the service has to outlive both.
    hooks.runFileJob (
        [this, file, streamId]
        {
            auto outcome = cutFileIntoStore (ownStore, file, streamId);
            post ([this, outcome] { finishSend (outcome); });

            if (hooks.wakeLinkThread)
                hooks.wakeLinkThread();
        });
    return true;
}

// Checks existence and size again, because the file may have changed since sendFileAttachment
// looked at it. It reads one part at a time, so the whole file is never in memory here at once.
AttachmentRelayService::CutOutcome
AttachmentRelayService::cutFileIntoStore (engine::ChunkStore& store, const juce::File& file, std::uint16_t streamId)
{
    CutOutcome outcome;
    const auto fail = [&outcome] (const char* text)
    {
        outcome.error = text;
        return outcome;
    };

    if (streamId == 0)
        return fail (attachmenttext::streamIdZero);

    if (! file.existsAsFile())
        return fail (attachmenttext::fileNotFound);

    const auto size = file.getSize();

    if (size <= 0)
        return fail (attachmenttext::fileEmpty);

    if (size > ft::maxFileBytes)
        return fail (attachmenttext::grewPastCap);

    juce::FileInputStream in (file);

    if (! in.openedOk())
        return fail (attachmenttext::cannotRead);

    Manifest manifest;
    manifest.streamId = streamId;
    manifest.size = size;
    manifest.parts = ft::partCountForSize (size);
    manifest.hash = engine::contentHashBasis;

    for (std::int32_t index = 0; index < manifest.parts; ++index)
    {
        // The size of each part is worked out from the manifest, so a rebuild can find the same
        // cuts without further data.
        const auto bytes = ft::expectedPartBytes (manifest, index);
        engine::Chunk part;
        part.key = ft::filePartKey (0, streamId, index);
        part.payload.setSize (static_cast<std::size_t> (bytes));

        // A short read ends the job. Parts stored before it have no ledger entry, so the
        // file-stream prune takes them.
        if (in.read (part.payload.getData(), static_cast<int> (bytes)) != static_cast<int> (bytes))
            return fail (attachmenttext::cannotRead);

        part.contentHash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize());
        // Each call goes on from the previous value, so after the last part this is the hash of
        // the whole file. contentHash covers a single part and lets uploadOne skip parts the Hub
        // already has.
        manifest.hash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize(), manifest.hash);
        // The part is moved away here, so both hashes have to be computed before this line.
        store.put (std::move (part), false);
    }

    manifest.name = engine::sanitiseFileName (file.getFileName());
    outcome.ok = true;
    outcome.manifest = manifest;
    return outcome;
}

void AttachmentRelayService::finishSend (const CutOutcome& outcome)
{
    if (! outcome.ok)
    {
        if (hooks.onSendFinished)
            hooks.onSendFinished (false, outcome.error);
        return;
    }

    std::int32_t id = 0;

    {
        // The scope ends right after the add, so the ledger's mutex is free again before the store
        // and the hooks are called.
        const std::lock_guard<std::mutex> lock (ledger.getMutex());
        id = ledger.add (0, outcome.manifest, {}, true, false, 0);
    }

    // A file without an entry keeps no parts (the file-stream prune takes them) and could never be fetched, so
    // it is not announced and its parts go now.
    if (id == 0)
    {
        ownStore.eraseFileStreamParts ({ outcome.manifest.streamId }, outcome.manifest.parts);

        if (hooks.onSendFinished)
            hooks.onSendFinished (false, attachmenttext::ledgerFull);
        return;
    }

    if (hooks.announceManifest)
        hooks.announceManifest (outcome.manifest);

    if (hooks.onSendFinished)
        hooks.onSendFinished (true, {});
}

// Slot 3 with stream 12 gives files/3_12, or files/hub3_12 for a Hub row. The prefix keeps the two
// apart, since both number their slots on their own.
juce::File AttachmentRelayService::attachmentDir (std::uint32_t slot, std::uint16_t streamId, bool viaHub) const
{
    const auto folder = hooks.projectFolder ? hooks.projectFolder() : juce::File();
    return folder.getChildFile ("files").getChildFile ((viaHub ? "hub" : "") + juce::String (slot) + "_" +
                                                       juce::String (streamId));
}

// The same hash, size and name give the same file name each time, which dropForgottenCopies relies
// on to find the copies still wanted. The digest becomes 43 characters, so "report.pdf" is staged
// as 43 characters plus ".pdf".
juce::String AttachmentRelayService::stagedFileName (const Entry& entry)
{
    // Holds up to 16 hex digits and the terminating zero.
    char hex[17] = {};
    std::snprintf (hex, sizeof (hex), "%" PRIx64, entry.manifest.hash);
    const auto text = juce::String (hex) + "\n" + juce::String (entry.manifest.size) + "\n" + entry.manifest.name;
    const auto digest = juce::SHA256 (text.toUTF8()).getRawData();
    // Standard Base64 can contain a slash, which would split the path, so both special characters
    // are replaced and the padding is dropped.
    const auto stem = juce::Base64::toBase64 (digest.getData(), digest.getSize())
                          .replaceCharacter ('+', '-')
                          .replaceCharacter ('/', '_')
                          .removeCharacters ("=");
    return stem + "." + extensionOf (entry.manifest.name);
}

// Does nothing if a job is running or the staged copy still exists. A copy that was deleted from
// disk is built again.
void AttachmentRelayService::stageFileAttachment (int id)
{
    const auto entry = ledger.findById (id);

    if (! entry || ! hooks.runFileJob)
        return;

    {
        const std::lock_guard<std::mutex> lock (stagingMutex);
        auto& state = staging[id];

        if (state.busy || (state.path != juce::File() && state.path.existsAsFile()))
            return;

        // Set under the same lock as the test above, so two callers cannot both queue a job for
        // this id.
        state.busy = true;
        state.failed = false;
    }

    const auto target =
        attachmentDir (entry->slot, entry->manifest.streamId, entry->viaHub).getChildFile (stagedFileName (*entry));
    // The job gets its own copy of the entry, since the row may leave the ledger before the job
    // ends.
    hooks.runFileJob ([this, copy = *entry, target, id] { runRebuildJob (copy, target, id, true); });
}

// True when the store counts all parts of an own file. If the rebuild still could not get one,
// waiting will not help, so runRebuildJob turns this into a failure.
bool AttachmentRelayService::missingHere (const Entry& entry) const
{
    return entry.mine && ! entry.viaHub && entry.slot == 0 &&
           ownStore.countOfStream (0, entry.manifest.streamId, engine::streamTypeByte (engine::StreamType::file)) >=
               entry.manifest.parts;
}

void AttachmentRelayService::runRebuildJob (const Entry& entry, const juce::File& target, int id, bool stagingJob)
{
    const auto result = reassembleAttachment (entry, target);
    const auto missing = result == ft::rebuildPartMissing && missingHere (entry);
    // A missing part alone is no failure, because parts from a peer or the Hub may still be
    // arriving.
    const auto failedNow = result == ft::rebuildInvalid || result == ft::rebuildWriteFailed || missing;

    {
        const std::lock_guard<std::mutex> lock (stagingMutex);
        auto& state = staging[id];
        state.busy = false;
        state.result = result;

        // A save never clears failed and never names the staged copy.
        if (stagingJob)
        {
            state.failed = failedNow;

            if (result == ft::rebuildWritten)
                state.path = target;
        }
        else if (failedNow)
        {
            state.failed = true;
        }
    }

    // The row may have left the list while the job ran: the next pass looks at the copy it made.
    stagingJobEnded = true;

    const auto ok = result == ft::rebuildWritten;
    const auto text = ok ? juce::String() : resultText (result, missing);
    const auto& callback = stagingJob ? hooks.onStageFinished : hooks.onSaveFinished;

    // The lambda captures the hook by value, so the posted call does not depend on the reference
    // above.
    if (callback)
        post ([callback, id, ok, text] { callback (id, ok, text); });
}

// Picks the source of the parts. viaHub is tested first because its slot belongs to the Hub's
// store, where slot 0 does not mean ownStore.
int AttachmentRelayService::reassembleAttachment (const Entry& entry, const juce::File& target)
{
    const auto& manifest = entry.manifest;

    if (entry.viaHub)
    {
        // One Hub visit brings a batch of parts, so the registry mutex is never held for the whole file.
        auto batch = std::make_shared<std::map<int, engine::Chunk>>();
        const auto slot = entry.slot;
        // Moves a part out of the batch and erases it there, so each loaded part is handed over
        // once. The shared pointer lets copies of the provider use the same map.
        const auto takeFromBatch = [batch] (int index, engine::Chunk& out)
        {
            const auto found = batch->find (index);

            if (found == batch->end())
                return false;

            out = std::move (found->second);
            batch->erase (found);
            return true;
        };

        const ft::PartProvider provider =
            [this, batch, slot, manifest, takeFromBatch] (const engine::Chunk::Key& key, engine::Chunk& out)
        {
            // In the key of a file part, tickStart carries the part index.
            if (takeFromBatch (key.tickStart, out))
                return true;

            // A miss drops any leftovers and loads a new batch from the wanted part on, so no more
            // than one batch is in memory. When parts are asked for in order, the next visit comes
            // only at part hubBatchParts.
            batch->clear();

            if (hooks.visitHub)
                hooks.visitHub (
                    [&] (engine::SharedSessionRegistry::HubEndpoint& hub, std::uint64_t)
                    {
                        hub.withStore (
                            static_cast<int> (slot), [&] (engine::ChunkStore& store)
                            { loadPartBatch (store, key.tickStart, manifest.parts, slot, manifest.streamId, *batch); });
                    });

            // Still nothing after loading means that the Hub lacks the part or could not be
            // visited.
            return takeFromBatch (key.tickStart, out);
        };

        return ft::reassembleFile (provider, slot, manifest, target);
    }

    if (entry.slot != 0)
    {
        const auto slot = static_cast<int> (entry.slot);
        // Peer parts are not batched: each one is a separate call of withPeerStore.
        const ft::PartProvider provider = [this, slot] (const engine::Chunk::Key& key, engine::Chunk& out)
        {
            bool found = false;

            if (hooks.withPeerStore)
                hooks.withPeerStore (slot, [&] (engine::ChunkStore& store) { found = store.get (key, out); });

            return found;
        };

        return ft::reassembleFile (provider, entry.slot, manifest, target);
    }

    return ft::reassembleFileFromStore (ownStore, 0, manifest, target);
}

// Fills the batch under the part indexes, bounded by both hubBatchParts and the end of the file:
// with 10 parts and a start at 8, it reads parts 8 and 9 at most.
void AttachmentRelayService::loadPartBatch (engine::ChunkStore& hubStore, int first, int partCount, std::uint32_t peer,
                                            std::uint16_t streamId, std::map<int, engine::Chunk>& batch)
{
    // The store reads a part whose payload left memory back from its disk backend; a gap ends the batch.
    for (int index = first; index < first + hubBatchParts && index < partCount; ++index)
    {
        engine::Chunk part;

        if (! hubStore.get (ft::filePartKey (peer, streamId, index), part))
            return;

        batch[index] = std::move (part);
    }
}

// Returns nothing when the save was queued or no target was chosen. A queued save reports through
// onSaveFinished, while a notice means that no job was started.
std::optional<AttachmentRelayService::Notice> AttachmentRelayService::saveFileAttachmentAs (int id,
                                                                                            const juce::File& target)
{
    if (target == juce::File())
        return std::nullopt;

    if (const auto entry = ledger.findById (id); entry && hooks.runFileJob)
    {
        bool queued = false;

        {
            const std::lock_guard<std::mutex> lock (stagingMutex);
            auto& state = staging[id];

            if (! state.busy)
                state.busy = queued = true;
        }

        // Queued outside the lock, because runRebuildJob takes stagingMutex itself.
        if (queued)
        {
            hooks.runFileJob ([this, copy = *entry, target, id] { runRebuildJob (copy, target, id, false); });
            return std::nullopt;
        }
    }

    // getFileAttachments locks stagingMutex too, so the scope above has to be closed by now. A row
    // still listed gets the busy notice, a vanished one the error.
    const auto rows = getFileAttachments();
    const auto listed = std::any_of (rows.begin(), rows.end(), [id] (const auto& row) { return row.id == id; });

    if (listed)
        return Notice { noticeInfo, attachmenttext::stillWorking, attachmenttext::saveStillWorking };

    return Notice { noticeError, attachmenttext::nothingSaved, attachmenttext::nothingSavedBody };
}

juce::String AttachmentRelayService::resultText (int result, bool missing)
{
    switch (result)
    {
        case ft::rebuildWritten:
            return {};
        case ft::rebuildPartMissing:
            // One result code has two meanings here: parts that are all counted but cannot be
            // read, or parts that have not arrived yet.
            return missing ? attachmenttext::missingHere : attachmenttext::stillReceiving;
        case ft::rebuildInvalid:
            return attachmenttext::failedVerification;
        case ft::rebuildWriteFailed:
            return attachmenttext::writeFailed;
        default:
            return attachmenttext::exportFailed;
    }
}

} // namespace kestrove::rewrite
