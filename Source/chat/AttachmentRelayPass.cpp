// The relay pass through the Hub of the DAW project, and the Hub's side of it.

#include "chat/AttachmentRelayService.h"

#include "engine/chunks/ChunkStore.h"

#include <algorithm>
#include <set>

namespace kestrove::rewrite
{

namespace ft = engine::filetransfer;
using FileIdentity = engine::FileAttachmentLedger::FileIdentity;

namespace
{

// The stream id is left out because the Hub assigns its own: a file can be stream 4 at its sender
// and stream 9 at the Hub and must still compare equal.
FileIdentity identityOf (const ft::Manifest& manifest)
{
    return { manifest.hash, manifest.size, manifest.name };
}

constexpr std::uint8_t fileType = engine::streamTypeByte (engine::StreamType::file);

} // namespace

// Answers an offer on the Hub's side. Offering a held file again yields the manifest it is held
// under, so a repeated offer goes on with the same stream instead of making a second copy. On a
// refusal, uploadOne marks the file stalled and waits.
bool AttachmentRelayService::acceptHubFile (std::uint64_t originHandle, const juce::String& sender,
                                            const Manifest& offered, Manifest& assigned)
{
    if (const auto held = ledger.findHeldFile (identityOf (offered)))
    {
        assigned = *held;
        return true;
    }

    auto manifest = offered;
    // The offered id is unique only in the sender's store. A fresh one keeps files from several
    // senders apart here; 0 means no id is left.
    manifest.streamId = nextFileStreamId();

    if (manifest.streamId == 0 || ! manifest.isValid())
        return false;

    switch (ledger.addHeldFile (manifest, sender, originHandle))
    {
        case engine::FileAttachmentLedger::HeldFile::alreadyHeld:
            assigned = manifest;
            return true;
        case engine::FileAttachmentLedger::HeldFile::added:
            assigned = manifest;

            if (hooks.announceManifest)
                hooks.announceManifest (manifest);

            return true;
        // A withdrawn file was discarded on this Hub and is turned away until
        // restoreDiscardedAttachments clears the record.
        case engine::FileAttachmentLedger::HeldFile::withdrawn:
        case engine::FileAttachmentLedger::HeldFile::refused:
            break;
    }

    return false;
}

void AttachmentRelayService::listHubAttachments (std::vector<HubAttachmentRow>& out)
{
    out.clear();
    const auto entries = ledger.snapshot().first;
    const auto ownName = hooks.displayName ? hooks.displayName() : juce::String();

    for (const auto& entry : entries)
    {
        // Rows mirrored from a Hub are left out, since this list offers only what the instance
        // holds or shares itself.
        if (entry.viaHub)
            continue;

        HubAttachmentRow row;
        row.slot = entry.slot;
        row.manifest = entry.manifest;
        row.sender = entry.sender.isEmpty() ? ownName : entry.sender;
        // syncHubList compares this origin with its own handle to skip the files it sent itself.
        row.origin = entry.originHandle;
        out.push_back (std::move (row));
    }
}

// Doubles the wait each time up to longestWaitPasses; a first wait of 2 passes would be followed
// by 4 and then 8. uploadOne counts skipPasses down, while waitPasses keeps the length for the
// next doubling until progress resets both.
void AttachmentRelayService::sitOut (OwnRelayState& state)
{
    state.waitPasses = state.waitPasses == 0 ? firstWaitPasses : std::min (state.waitPasses * 2, longestWaitPasses);
    state.skipPasses = state.waitPasses;
}

void AttachmentRelayService::servicePass()
{
    // Runs first because it can remove ledger entries, whose staged copies the second step can
    // then delete in the same round.
    relayPass();
    dropForgottenCopies();
}

void AttachmentRelayService::dropForgottenCopies()
{
    // Flag and revision are read before the snapshot, so a job that ends or a ledger change that
    // comes later leads to another check on a later pass.
    const bool jobEnded = stagingJobEnded.exchange (false);
    const auto revision = ledger.getRevision();
    if (! jobEnded && copiesCheckedAtRevision.exchange (revision) == revision)
        return;

    const auto entries = ledger.snapshot().first;
    std::set<int> listed;
    for (const auto& entry : entries)
        listed.insert (entry.id);

    std::vector<juce::File> copies;
    {
        const std::lock_guard<std::mutex> lock (stagingMutex);
        for (auto it = staging.begin(); it != staging.end();)
        {
            // A busy row stays because its job will still write to it. The end of the job sets
            // stagingJobEnded, which brings this check back.
            if (listed.count (it->first) > 0 || it->second.busy)
            {
                ++it;
                continue;
            }
            // Paths are only collected here and deleted after the lock is released, so slow file
            // access does not hold up stagingMutex.
            if (it->second.path != juce::File())
                copies.push_back (it->second.path);
            it = staging.erase (it);
        }
    }
    if (copies.empty())
        return;

    // A removed entry and a listed one can share a path, since it is built from slot, stream id
    // and content, not from the entry's id. A file that came back under a new id keeps its copy
    // this way.
    std::set<juce::String> named;
    for (const auto& entry : entries)
        named.insert (attachmentDir (entry.slot, entry.manifest.streamId, entry.viaHub)
                          .getChildFile (stagedFileName (entry))
                          .getFullPathName());
    for (const auto& copy : copies)
    {
        if (named.count (copy.getFullPathName()) > 0)
            continue;
        copy.deleteFile();
        // Removes the folder only when nothing else is in it.
        copy.getParentDirectory().deleteFile();
    }
}

// One round with the Hub, which ends in one of three ways. With no Hub in reach, own files turn
// stalled after a while. If this instance is the Hub, it drops its mirrored rows. Otherwise it
// reads the Hub's list when that has changed and uploads own files. Callbacks are posted while
// neither passMutex nor stateMutex is held.
void AttachmentRelayService::relayPass()
{
    if (isHubRole())
    {
        wasHub = true;
    }
    else if (wasHub.exchange (false))
    {
        // The copies held for track instances were reachable only through this instance as the Hub.
        if (const auto held = ledger.prune(); held > 0 && hooks.onHeldCopiesCleared)
            post ([callback = hooks.onHeldCopiesCleared, held] { callback (held); });
    }

    std::unique_lock<std::mutex> passLock (passMutex, std::try_to_lock);

    // Another thread's pass is under way. Waking the link thread asks for a later pass, so this
    // request is not lost and the caller does not block.
    if (! passLock.owns_lock())
    {
        if (hooks.wakeLinkThread)
            hooks.wakeLinkThread();
        return;
    }

    const auto deferUpload =
        hooks.onMessageThread && hooks.onMessageThread() && hooks.linkThreadRunning && hooks.linkThreadRunning();
    const auto myHandle = hooks.registryHandle ? hooks.registryHandle() : 0;
    const auto at = now();
    std::uint64_t hub = 0;
    std::uint64_t revision = 0;
    const auto visited =
        hooks.visitHub && hooks.visitHub (
                              [&] (engine::SharedSessionRegistry::HubEndpoint& endpoint, std::uint64_t handle)
                              {
                                  hub = handle;
                                  // Taken before the list itself is read. If the list changes in
                                  // between, the older number gets recorded and the next pass
                                  // reads the list again.
                                  revision = endpoint.attachmentRevision();
                              });
    hubReachable = visited;

    if (! visited)
    {
        const auto own = ledger.ownEntries();
        const std::lock_guard<std::mutex> lock (stateMutex);
        isHubNow = false;

        // The first failed visit only starts the clock, and any successful one resets it, so a gap
        // shorter than stalledAfterMs leaves the files unmarked.
        if (! unreachableSinceMs)
            unreachableSinceMs = at;
        else if (at - *unreachableSinceMs >= stalledAfterMs)
            for (const auto& entry : own)
                if (auto& state = relayStates[entry.id]; ! state.delivered)
                    state.stalled = true;

        return;
    }

    // A handle of 0 stands for having none and must not match.
    if (myHandle != 0 && hub == myHandle)
    {
        // The Hub mirrors nobody: what it listed as viaHub it now holds or shares itself.
        const auto cleared = ledger.retainHubEntries ({});

        {
            const std::lock_guard<std::mutex> lock (stateMutex);
            relayStates.clear();
            // Recording its own handle makes a different Hub found later count as new, which
            // clears the relay states.
            lastHubHandle = hub;
            lastHubRevision = revision;
            listSynced = true;
            isHubNow = true;
            unreachableSinceMs.reset();
        }

        // Unlocked first, so a callback that starts another pass does not find this one still
        // holding passMutex.
        passLock.unlock();

        if (cleared > 0 && hooks.onHubCopiesCleared)
            post ([callback = hooks.onHubCopiesCleared, cleared] { callback (cleared); });

        return;
    }

    bool listCurrent = false;

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        isHubNow = false;
        unreachableSinceMs.reset();
        listCurrent = hub == lastHubHandle && listSynced && revision == lastHubRevision;

        // A new Hub starts from nothing.
        if (hub != lastHubHandle)
            relayStates.clear();
    }

    int gone = 0;
    std::vector<int> dropped;

    if (! listCurrent)
        syncHubList (hub, revision, myHandle, gone, dropped);

    if (deferUpload)
    {
        // Copying parts never blocks the message thread while the link thread can do it.
        if (hooks.wakeLinkThread)
            hooks.wakeLinkThread();
    }
    else if (uploadOwnFiles (myHandle) >= uploadPartsPerPass && hooks.wakeLinkThread)
    {
        // A total this high suggests that more parts are waiting, so another pass is asked for at
        // once. The limit applies to each file and the total to all of them, so the total can
        // exceed it.
        hooks.wakeLinkThread();
    }

    // uploadOwnFiles may have had a dropped file accepted again in this same pass, which clears
    // hubLost. With 3 dropped and 2 taken back, the callback gets 1.
    int stillLost = 0;

    {
        const std::lock_guard<std::mutex> lock (stateMutex);

        for (const auto id : dropped)
            if (const auto found = relayStates.find (id); found != relayStates.end() && found->second.hubLost)
                ++stillLost;
    }

    passLock.unlock();

    if (! dropped.empty() && hooks.onOwnFilesDropped)
        post ([callback = hooks.onOwnFilesDropped, stillLost] { callback (stillLost); });

    if (gone > 0 && hooks.onHubFilesGone)
        post ([callback = hooks.onHubFilesGone, gone] { callback (gone); });
}

// Brings the viaHub rows of the ledger in line with the Hub's list and finds own files the Hub no
// longer has. gone counts mirrored rows that vanished, and dropped collects the ids of own files.
// If the visit fails, nothing is recorded, so a later pass reads the list again.
void AttachmentRelayService::syncHubList (std::uint64_t hub, std::uint64_t revision, std::uint64_t myHandle, int& gone,
                                          std::vector<int>& dropped)
{
    std::vector<HubAttachmentRow> rows;

    // The hook is called without a test because relayPass gets here only after a successful visit
    // through it.
    if (! hooks.visitHub ([&rows] (engine::SharedSessionRegistry::HubEndpoint& endpoint, std::uint64_t)
                          { endpoint.listAttachments (rows); }))
        return;

    if (! isHubRole())
        ledger.prune();

    std::set<FileIdentity> allKeys;

    for (const auto& row : rows)
        allKeys.insert (identityOf (row.manifest));

    // Vanished rows count as gone only if the Hub is the same as last time, since a new Hub may
    // not have received the files yet. The count has to come before retainHubEntries removes those
    // rows.
    std::uint64_t previousHub = 0;

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        previousHub = lastHubHandle;
    }

    // Rows the user discarded are not in the ledger, so they never count as gone.
    if (hub == previousHub)
        for (const auto& entry : ledger.snapshot().first)
            if (entry.viaHub && allKeys.count (identityOf (entry.manifest)) == 0)
                ++gone;

    const auto own = ledger.ownEntries();
    std::set<FileIdentity> ownKeys;

    for (const auto& entry : own)
        ownKeys.insert (identityOf (entry.manifest));

    std::set<FileIdentity> keptKeys;

    for (const auto& row : rows)
    {
        const auto identity = identityOf (row.manifest);

        // Own files come back in the Hub's list. The origin handle catches them, and the identity
        // catches the same file listed under another origin. Without this test they would show up
        // twice.
        if ((myHandle != 0 && row.origin == myHandle) || ownKeys.count (identity) != 0)
            continue;

        ledger.mirrorHubRow (row.slot, row.manifest, row.sender, row.origin);
        keptKeys.insert (identity);
    }

    ledger.retainHubEntries (keptKeys);

    const std::lock_guard<std::mutex> lock (stateMutex);

    for (const auto& entry : own)
    {
        const auto found = relayStates.find (entry.id);

        // A file never accepted cannot have been dropped, and one already marked hubLost must not
        // be reported twice.
        if (found == relayStates.end() || ! found->second.accepted || found->second.hubLost ||
            allKeys.count (identityOf (entry.manifest)) != 0)
            continue;

        // The fresh state has accepted cleared, so uploadOne offers the file again and starts from
        // its first part.
        found->second = OwnRelayState();
        found->second.hubLost = true;
        dropped.push_back (entry.id);
    }

    listSynced = true;
    lastHubHandle = hub;
    lastHubRevision = revision;
}

int AttachmentRelayService::uploadOwnFiles (std::uint64_t myHandle)
{
    int total = 0;

    // uploadOne returns false when the Hub cannot be visited, so the remaining files wait for a
    // later pass.
    for (const auto& entry : ledger.ownEntries())
        if (! uploadOne (entry, myHandle, total))
            break;

    return total;
}

// Moves one file a step forward: offers it if the Hub has not accepted it yet, copies up to
// uploadPartsPerPass parts, then judges progress by the Hub's own part count. It works on a copy
// of the state, so stateMutex is not held during Hub visits and store reads.
bool AttachmentRelayService::uploadOne (const Entry& entry, std::uint64_t myHandle, int& total)
{
    OwnRelayState state;

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        auto& held = relayStates[entry.id];

        if (held.delivered)
            return true;

        // With skipPasses at 4, four passes do nothing for this file and the fifth tries again.
        if (held.skipPasses > 0)
        {
            --held.skipPasses;
            return true;
        }

        state = held;
    }

    // A retry or discard can erase the state while the copy is in use. Writing back only to a row
    // that still exists keeps an erased state erased.
    const auto storeBack = [this, &entry, &state]
    {
        const std::lock_guard<std::mutex> lock (stateMutex);

        if (const auto found = relayStates.find (entry.id); found != relayStates.end())
            found->second = state;
    };

    const auto& manifest = entry.manifest;

    if (! state.accepted)
    {
        const auto name = hooks.displayName ? hooks.displayName() : juce::String();
        Manifest assigned;
        bool accepted = false;

        if (! hooks.visitHub ([&] (engine::SharedSessionRegistry::HubEndpoint& hub, std::uint64_t)
                              { accepted = hub.acceptHubFile (myHandle, name, manifest, assigned); }))
            return false;

        if (! accepted)
        {
            state.stalled = true;
            sitOut (state);
            storeBack();
            // A refusal concerns this file alone, so true lets the loop go on to the next one.
            return true;
        }

        state.accepted = true;
        state.stalled = false;
        state.hubLost = false;
        state.hubStreamId = assigned.streamId;
        state.nextPart = 0;
    }

    std::vector<engine::Chunk> batch;
    int index = state.nextPart;

    // Parts absent from ownStore are passed over without using up the batch. With part 3 absent
    // and room for 4, a start at 0 takes parts 0, 1, 2 and 4 and leaves index at 5.
    for (; index < manifest.parts && static_cast<int> (batch.size()) < uploadPartsPerPass; ++index)
    {
        engine::Chunk part;

        if (! ownStore.get (ft::filePartKey (0, manifest.streamId, index), part))
            continue;

        // The Hub keeps the part under the stream id it assigned; the rest of the key stays the
        // same.
        part.key.streamId = state.hubStreamId;
        batch.push_back (std::move (part));
    }

    int put = 0;
    int hubParts = 0;

    if (! hooks.visitHub (
            [&] (engine::SharedSessionRegistry::HubEndpoint& hub, std::uint64_t)
            {
                hub.withStore (0,
                               [&] (engine::ChunkStore& store)
                               {
                                   for (auto& part : batch)
                                   {
                                       std::uint64_t heldHash = 0;

                                       // A part the Hub already has with the same content is
                                       // neither stored again nor counted in total.
                                       if (store.contentHashOf (part.key, heldHash) && heldHash == part.contentHash)
                                           continue;

                                       const auto result = store.put (std::move (part), false);
                                       put += (result == engine::ChunkStore::putStored ||
                                               result == engine::ChunkStore::putReplaced)
                                                  ? 1
                                                  : 0;
                                   }

                                   hubParts = store.countOfStream (0, state.hubStreamId, fileType);
                               });
            }))
    {
        // Keeps an offer accepted earlier in this pass, so the next one goes on with the parts
        // instead of offering again.
        storeBack();
        return false;
    }

    total += put;
    state.hubParts = hubParts;
    state.nextPart = index;

    if (hubParts >= manifest.parts)
    {
        state.delivered = true;
        state.stalled = false;
    }
    else if (hubParts > state.bestHubParts)
    {
        state.bestHubParts = hubParts;
        state.stalePasses = state.skipPasses = state.fullCycles = state.waitPasses = 0;
        state.stalled = false;

        // Start over to fill the gaps the Hub still has.
        if (index >= manifest.parts)
            state.nextPart = 0;
    }
    else
    {
        // One pass without gain is let through; from the second on the file waits, longer each
        // time. It turns stalled only after two full runs over its parts brought no new best
        // count. A file that fits in one batch gets there in its third such pass.
        if (++state.stalePasses > 1)
        {
            sitOut (state);

            if (state.fullCycles > 1)
                state.stalled = true;
        }

        if (index >= manifest.parts)
        {
            ++state.fullCycles;
            state.nextPart = 0;
        }
    }

    storeBack();
    return true;
}

} // namespace kestrove::rewrite
