// The chat's file list and the user's actions on it.

#include "chat/AttachmentRelayService.h"

#include "chat/AttachmentTexts.h"
#include "engine/chunks/ChunkStore.h"

#include <algorithm>
#include <climits>

namespace kestrove::rewrite
{

namespace ft = engine::filetransfer;

namespace
{

constexpr std::uint8_t fileStreamType = engine::streamTypeByte (engine::StreamType::file);
constexpr int highestPeerSlot = 5;

// Slot 0 is this instance's own store and peers use slots 1 to 5. A viaHub entry numbers its slot
// in the Hub's store, so slot 3 means a peer file only when viaHub is false.
bool isPeerFile (const engine::FileAttachmentLedger::Entry& entry)
{
    return ! entry.viaHub && entry.slot >= 1 && entry.slot <= highestPeerSlot;
}

} // namespace

std::vector<AttachmentRelayService::FileAttachmentInfo>
AttachmentRelayService::getFileAttachments (std::uint64_t* reloadGeneration)
{
    // Entries and generation come from one call, so the generation handed to the caller belongs to
    // exactly these rows. Everything below works on this copy; later ledger changes show up at the
    // next call.
    const auto snapshot = ledger.snapshot();
    const auto& entries = snapshot.first;

    if (reloadGeneration != nullptr)
        *reloadGeneration = snapshot.second;

    bool hubNow = false;

    {
        // The flag is copied out so that the store and hook calls below run without stateMutex.
        const std::lock_guard<std::mutex> lock (stateMutex);
        hubNow = isHubNow;
    }

    // isHubNow is what the last relay pass found, while isHubRole asks the hook now. Either is
    // enough, which covers the time between a role change and the next pass.
    const auto isHubHere = hubNow || isHubRole();
    std::vector<FileAttachmentInfo> rows;
    rows.reserve (entries.size());

    for (const auto& entry : entries)
    {
        FileAttachmentInfo row;
        row.id = entry.id;
        row.slot = entry.slot;
        row.name = entry.manifest.name;
        row.size = entry.manifest.size;
        row.parts = entry.manifest.parts;
        row.sender = entry.sender;
        row.mine = entry.mine;
        row.viaHub = entry.viaHub;
        // Slot numbers in the Hub's store overlap with the local ones, so a viaHub row without an
        // origin handle is moved up by hubSlotSenderKeyBase to keep its key apart.
        row.senderKey = entry.originHandle != 0 ? entry.originHandle
                        : entry.viaHub          ? entry.slot + hubSlotSenderKeyBase
                                                : 0;
        row.hubSide = isHubHere && ! entry.viaHub;

        if (isPeerFile (entry) && hooks.withPeerStore)
            hooks.withPeerStore (
                static_cast<int> (entry.slot), [&] (engine::ChunkStore& store)
                { row.partsHere = store.countOfStream (entry.slot, entry.manifest.streamId, fileStreamType); });
        else if (entry.slot == 0 && ! entry.viaHub)
            row.partsHere = ownStore.countOfStream (0, entry.manifest.streamId, fileStreamType);

        rows.push_back (std::move (row));
    }

    const auto anyViaHub = std::any_of (entries.begin(), entries.end(), [] (const auto& e) { return e.viaHub; });

    // One Hub visit counts the parts for all viaHub rows. rows[i] belongs to entries[i] because
    // the loop above pushes exactly one row per entry.
    if (anyViaHub && hooks.visitHub)
        hooks.visitHub (
            [&] (engine::SharedSessionRegistry::HubEndpoint& hub, std::uint64_t)
            {
                for (std::size_t i = 0; i < entries.size(); ++i)
                    if (entries[i].viaHub)
                        hub.withStore (static_cast<int> (entries[i].slot),
                                       [&] (engine::ChunkStore& store) {
                                           rows[i].partsHere = store.countOfStream (
                                               entries[i].slot, entries[i].manifest.streamId, fileStreamType);
                                       });
            });

    {
        const std::lock_guard<std::mutex> lock (stateMutex);

        for (auto& row : rows)
        {
            if (! row.mine)
                continue;

            row.relayParts = row.parts;

            // The Hub does not upload to itself, so its own parts stand in for the relayed ones: 7
            // of 10 parts here gives state 1, 10 of 10 gives state 2.
            if (isHubNow)
            {
                row.hubParts = row.partsHere;
                row.relayState = row.partsHere < row.parts ? 1 : 2;
            }
            else if (const auto found = relayStates.find (row.id); found != relayStates.end())
            {
                const auto& state = found->second;
                row.hubParts = state.hubParts;
                // The order of the tests matters because flags can be set together: a file the Hub
                // dropped and then refused has both hubLost and stalled, and shows 4 instead of 3.
                row.relayState = state.hubLost ? 4 : state.delivered ? 2 : state.stalled ? 3 : 1;
            }
        }
    }

    // stateMutex is free again by now, so this method never holds both mutexes at once.
    const std::lock_guard<std::mutex> lock (stagingMutex);

    for (auto& row : rows)
    {
        row.complete = row.partsHere >= row.parts;

        if (const auto found = staging.find (row.id); found != staging.end())
        {
            row.failed = found->second.failed;
            row.busy = found->second.busy;
            row.stagedPath = found->second.path == juce::File() ? juce::String() : found->second.path.getFullPathName();
        }
    }

    return rows;
}

// Works on the store kept for the sending peer's slot, not on ownStore, which is why callers test
// isPeerFile first.
void AttachmentRelayService::eraseFromPeerStore (const Entry& entry)
{
    if (hooks.withPeerStore)
        hooks.withPeerStore (static_cast<int> (entry.slot), [&entry] (engine::ChunkStore& store)
                             { store.eraseFileStreamParts ({ entry.manifest.streamId }, INT_MAX); });
}

AttachmentRelayService::Notice AttachmentRelayService::fileFetchPausedNotice (const juce::String& peerName,
                                                                              std::int64_t budgetBytes)
{
    const auto name = peerName.isNotEmpty() ? peerName : juce::String ("a peer");
    // Integer division drops the fraction: a budget of 5767168 bytes is shown as 5.
    return { noticeInfo, attachmenttext::fetchPausedTitle + name,
             attachmenttext::fetchPausedBodyHead + juce::String (budgetBytes / 1048576) +
                 attachmenttext::fetchPausedBodyTail };
}

// Clears what earlier attempts left behind, then either asks a connected peer for the parts again
// or rebuilds the copy from the parts at hand. Asking again needs an earlier failure: without one
// the parts may still be arriving, and erasing them would throw that progress away.
AttachmentRelayService::Notice AttachmentRelayService::retryFileAttachment (int id)
{
    const auto entry = ledger.findById (id);

    if (! entry)
        return { noticeInfo, attachmenttext::alreadyGone, attachmenttext::alreadyGoneBody };

    bool wasFailed = false;
    juce::File staged;

    {
        const std::lock_guard<std::mutex> lock (stagingMutex);
        auto& state = staging[id];

        // The running job will still write its result into this row, so nothing may be reset under
        // it.
        if (state.busy)
            return { noticeInfo, attachmenttext::stillWorking, attachmenttext::actionStillWorking };

        // Has to be read before the resets below, because the choice between fetching again and
        // rebuilding depends on it.
        wasFailed = state.failed || state.result == ft::rebuildInvalid;
        state.failed = false;
        state.result = 0;
        staged = state.path;
        // With the path cleared, stageFileAttachment does not stop at the old copy, even if
        // deleting that copy fails.
        state.path = juce::File();
    }

    if (staged != juce::File())
        staged.deleteFile();

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        // This also forgets delivered and any waiting passes, so the next upload pass starts
        // afresh with an own file.
        relayStates.erase (id);
    }

    if (hooks.wakeLinkThread)
        hooks.wakeLinkThread();

    const auto connected = hooks.peerConnected && hooks.peerConnected (static_cast<int> (entry->slot));

    if (isPeerFile (*entry) && wasFailed && connected)
    {
        // The chunk exchange fetches a stream again only once its broken parts are gone, and only when the peer
        // lists them again: it offered them once already and does not offer them unasked.
        eraseFromPeerStore (*entry);

        if (hooks.requestPeerResync)
            hooks.requestPeerResync (static_cast<int> (entry->slot));

        return { noticeInfo, attachmenttext::askingAgain, attachmenttext::askingAgainBody };
    }

    stageFileAttachment (id);

    if ((isPeerFile (*entry) || entry->viaHub) && wasFailed)
        return { noticeInfo, attachmenttext::checkingAgain, attachmenttext::checkingAgainBody };

    return { noticeInfo, attachmenttext::retrying,
             canShareFiles() ? attachmenttext::retryingWithHub : attachmenttext::retryingNoHub };
}

// Takes away the row, its relay state, its staged folder and, for a peer file, the peer's parts.
// Parts in ownStore are not erased here.
AttachmentRelayService::Notice AttachmentRelayService::discardFileAttachment (int id)
{
    const auto entry = ledger.findById (id);

    if (! entry)
        return { noticeInfo, attachmenttext::alreadyGone, attachmenttext::alreadyGoneBody };

    bool hubNow = false;

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        hubNow = isHubNow;
    }

    const auto hubDiscard = (hubNow || isHubRole()) && ! entry->viaHub;
    // Slot 0 but not mine marks a file taken in for another instance, as acceptHubFile does on the
    // Hub.
    const auto heldForTrack = entry->slot == 0 && ! entry->viaHub && ! entry->mine;

    {
        const std::lock_guard<std::mutex> lock (stagingMutex);

        if (const auto found = staging.find (id); found != staging.end())
        {
            // Tested before any ledger change, so a refused discard leaves the row as it was.
            if (found->second.busy)
                return { noticeInfo, attachmenttext::stillWorking, attachmenttext::actionStillWorking };

            staging.erase (found);
        }
    }

    // The lists keep the Hub's list from bringing the file back (discarded) and the Hub from taking it again
    // (withdrawn).
    if (entry->viaHub)
        ledger.recordDiscarded (*entry);
    else if (heldForTrack)
        ledger.recordWithdrawn (*entry);

    // Removal follows the recording above. The other way round, a Hub sync in between could mirror
    // the row again.
    ledger.removeById (id);

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        relayStates.erase (id);
    }

    attachmentDir (entry->slot, entry->manifest.streamId, entry->viaHub).deleteRecursively();

    if (isPeerFile (*entry))
        eraseFromPeerStore (*entry);

    if (hubDiscard)
        return { noticeSuccess, attachmenttext::stoppedSharing,
                 heldForTrack ? attachmenttext::stoppedSharingHeld : attachmenttext::stoppedSharingFinal };

    // Asked after the recording above, so the file just discarded counts too if it was recorded.
    return { noticeSuccess, attachmenttext::discardedTitle,
             restorableCount() > 0 ? attachmenttext::discardedRestorableBody : attachmenttext::discardedBody };
}

// Lifts the blocks that discarding set. The files themselves come back through later relay passes,
// not through this call.
std::optional<AttachmentRelayService::Notice> AttachmentRelayService::restoreDiscardedAttachments()
{
    // Counted before the lists are cleared, since the notice names the number.
    const auto count = restorableCount();

    if (count == 0)
        return std::nullopt;

    ledger.clearDiscardedAndWithdrawn();

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        // While the Hub's handle and revision stay the same, relayPass does not read its list.
        // Without this reset the restored rows could stay away until that list changed.
        listSynced = false;
    }

    if (hooks.wakeLinkThread)
        hooks.wakeLinkThread();

    return Notice { noticeSuccess, attachmenttext::restoring,
                    juce::String (count) + (count == 1 ? attachmenttext::restoringOne : attachmenttext::restoringMany) +
                        attachmenttext::restoringTail };
}

int AttachmentRelayService::restorableCount()
{
    return static_cast<int> (ledger.discardedCount() + ledger.withdrawnCount());
}

} // namespace kestrove::rewrite
