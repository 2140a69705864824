/*
 * Carries out identity changes as ordered sequences of calls on Services, with the saved identity
 * taken from the codec. Where the project folder changes or receives copied takes, the attach pass
 * is waited for, the disk stores are detached, and they are attached again only after the copy or
 * the new id is in place. Reclaiming builds on adoption, and both adoption and resuming a session
 * set the handle through setProjectHandle, which ignores invalid or unchanged handles.
 */
#include "hoststate/InstanceIdentity.h"

#include "engine/foundation/SessionCodes.h"
#include "projectcache/CacheRoot.h"
#include "projectcache/ProjectFolderCopy.h"

namespace kestrove::rewrite
{

namespace
{

constexpr int maxHandleChars = 64;
constexpr int maxLabelChars = 64;

} // namespace

bool isValidProjectHandle (const juce::String& handle)
{
    const auto length = handle.length();

    // "blue-fox" passes; "Blue", "-fox" and "blue2" fail. The length test comes first, so
    // handle[0] is read only from text that is not empty.
    if (length < 1 || length > maxHandleChars || ! juce::CharacterFunctions::isLowerCase (handle[0]) ||
        ! handle.containsOnly ("abcdefghijklmnopqrstuvwxyz-"))
        return false;

    return ! handle.endsWithChar ('-') && ! handle.contains ("--");
}

juce::String makeProjectCacheId()
{
    return juce::Uuid().toDashedString().toLowerCase();
}

InstanceIdentity::InstanceIdentity (Services& servicesToUse, ProjectStateCodec& codecToUse)
    : services (servicesToUse), codec (codecToUse)
{
}

bool InstanceIdentity::setProjectHandle (const juce::String& handle)
{
    if (! isValidProjectHandle (handle) || handle == services.getProjectHandle())
        return false;

    services.storeProjectHandle (handle);
    services.configureCloudSync();
    return true;
}

void InstanceIdentity::adoptProjectCacheIdentity (const juce::String& cacheId, const juce::String& handle)
{
    const auto current = services.getProjectCacheId();

    // Adopting the id already in use skips the folder work and only commits the identity and
    // applies the handle.
    if (cacheId != current)
    {
        services.waitForAttachPass();
        // Both folders are worked out while the old id is still stored; after storeProjectCacheId
        // the old one could no longer be derived from it.
        const auto oldFolder = services.cacheRoot().getChildFile (current);
        const auto newFolder = resolveProjectFolder (services.cacheRoot(), services.legacyCacheRoot(), cacheId);
        services.detachDiskStores();
        // Needs the own store already detached, and must run before the copy, which leaves the
        // returned stream ids out.
        const auto handedOut = services.endFreshStreamIds();

        // What this instance captured before the adoption joins the adopted cache (nothing there is replaced).
        // The streams track instances contributed under ids this Hub chose against the old cache stay behind:
        // in the adopted cache those ids may be other tracks' streams, and the tracks contribute again under the
        // ids they get now.
        if (current.isNotEmpty() && oldFolder.isDirectory())
            cloneProjectCacheFolder (oldFolder, newFolder, true, {}, handedOut);

        services.storeProjectCacheId (cacheId);
        services.attachDiskStores();
    }

    services.setIdentityCommitted (true);
    services.setLinkHubProjectId (cacheId, false);
    setProjectHandle (handle);
}

bool InstanceIdentity::forkDuplicatedHubIdentityIfNeeded()
{
    if (! services.isIdUsedByAnotherHub (services.getProjectCacheId()))
        return false;

    // The old stores are detached before the session is emptied, and nothing is copied to the new
    // id, so the other Hub keeps its cache and this one starts with none of it. Attaching comes
    // last, once the fresh id is stored.
    services.waitForAttachPass();
    services.detachDiskStores();
    services.resetSessionForFork();
    // A saved identity still waiting belongs to the project being left, so a later reclaim finds
    // nothing pending.
    codec.clearPendingRestore();

    const auto freshId = makeProjectCacheId();
    services.storeProjectCacheId (freshId);
    services.setIdentityCommitted (false);
    services.storeProjectHandle (engine::makeWordId());
    services.configureCloudSync();
    services.setLinkHubProjectId (freshId, true);
    services.attachDiskStores();
    return true;
}

PendingIdentityReclaim InstanceIdentity::pendingIdentityReclaim()
{
    const auto pending = codec.getPendingIdentity();

    if (! pending.pending)
        return {};

    // An empty saved id counts as free without a registry lookup. The answer can go stale, so
    // reclaimSavedIdentity decides again by claiming the id.
    const auto free = pending.cacheId.isEmpty() || ! services.isIdHeldByAnotherInstance (pending.cacheId);
    return { true, pending.cacheId, free };
}

int InstanceIdentity::reclaimSavedIdentity()
{
    const auto pending = codec.getPendingIdentity();

    if (! pending.pending)
        return reclaim_outcome::nothingPending;

    // Tested before the claim, so a refusal for connected peers leaves the registry entry where it
    // was. Each early return also keeps the pending identity for another try.
    if (services.connectedPeerCount() > 0)
        return reclaim_outcome::peerConnected;

    // The claim precedes any folder work: once it succeeds, no other instance can claim the id
    // while its cache is being adopted.
    if (! services.claimRegistryId (pending.cacheId))
        return reclaim_outcome::stillHeld;

    adoptProjectCacheIdentity (pending.cacheId, pending.handle);

    for (const auto& lane : pending.lanes)
        services.restoreKeptLane (lane.slot, lane.name, lane.lastSeen);

    for (const auto& map : pending.peerTempoMaps)
        services.setPeerTempoMap (map.slot, map.points);

    codec.clearPendingRestore();
    // Called here as well because adoption reconfigures cloud sync only when the handle really
    // changed.
    services.configureCloudSync();
    services.republishHubLink();
    return reclaim_outcome::restored;
}

bool InstanceIdentity::applySessionIdentity (const engine::RecentSessionEntry& row)
{
    auto result = true;

    if (row.projectId.isNotEmpty() && row.projectId != services.getProjectCacheId())
    {
        // Stays false when the row's id is not shaped like a cache id, as no copy is tried then.
        result = false;

        if (isCacheIdText (row.projectId))
        {
            services.waitForAttachPass();
            services.detachDiskStores();
            const auto source = resolveProjectFolder (services.cacheRoot(), services.legacyCacheRoot(), row.projectId);
            result = cloneProjectCacheFolder (source, services.projectFolder(), false, engine::readCaptureProvenance);
            services.attachDiskStores();
        }
    }

    // Handle, label and the recent entry are updated even when the copy failed; the result reports
    // only the copy. The label is cut first and trimmed after, so it may end up shorter than 64
    // characters.
    setProjectHandle (row.sessionId);
    services.storeSessionLabel (row.label.substring (0, maxLabelChars).trim());
    services.recordRecentSession();
    return result;
}

} // namespace kestrove::rewrite
