#pragma once

#include "engine/chunks/RecentSessionList.h"
#include "hoststate/ProjectStateCodec.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <set>

namespace kestrove::rewrite
{

/** 1..64 characters: words of a..z joined by single "-" (no leading, trailing or doubled "-"). */
bool isValidProjectHandle (const juce::String& handle);

/** A fresh project cache id: a random UUID in lower-case dashed form. */
juce::String makeProjectCacheId();

/** Whether a restored identity waits, and whether the instance holding it has gone. */
struct PendingIdentityReclaim
{
    bool pending = false;
    juce::String savedId;
    bool free = false;
};

/** The results of InstanceIdentity::reclaimSavedIdentity. */
namespace reclaim_outcome
{
constexpr int restored = 0;
constexpr int nothingPending = 1;
constexpr int stillHeld = 2;
constexpr int peerConnected = 3;
} // namespace reclaim_outcome

/** How an instance's identity (project cache id, project handle, session label and the identity-committed
    flag) changes: adopting a saved project's cache, forking away from another Hub of the same DAW process,
    reclaiming a saved identity once the instance that held it has gone, and resuming a recent session.

    The identity fields and the services these steps drive belong to the processor, which implements
    Services; the steps run on the message thread. */
class InstanceIdentity
{
public:
    class Services
    {
    public:
        virtual ~Services() = default;

        // The identity fields (the cache id under the cache-id mutex, the handle on the message thread).
        virtual juce::String getProjectCacheId() = 0;
        virtual void storeProjectCacheId (const juce::String& cacheId) = 0;
        virtual juce::String getProjectHandle() = 0;
        virtual void storeProjectHandle (const juce::String& handle) = 0;
        virtual void storeSessionLabel (const juce::String& label) = 0;
        virtual void setIdentityCommitted (bool committed) = 0;

        // Which instance of this process holds which id.
        /** Moves this instance's registry entry to the id; false when another entry carries it. */
        virtual bool claimRegistryId (const juce::String& cacheId) = 0;
        /** Another registry entry, of any role, carries the id. */
        virtual bool isIdHeldByAnotherInstance (const juce::String& cacheId) = 0;
        /** Another Hub of this process uses the id. */
        virtual bool isIdUsedByAnotherHub (const juce::String& cacheId) = 0;
        virtual int connectedPeerCount() = 0;

        // The project cache.
        virtual void waitForAttachPass() = 0;
        virtual void detachDiskStores() = 0;
        virtual void attachDiskStores() = 0;
        virtual juce::File cacheRoot() = 0;
        virtual juce::File legacyCacheRoot() = 0;
        virtual juce::File projectFolder() = 0;
        /** The own store, detached, is about to hold another project: ends the stream ids this instance, as a Hub,
            handed out fresh against the old one (their holders get new ones), forgets the store's streams under
            them and returns them. */
        virtual std::set<std::uint16_t> endFreshStreamIds() = 0;

        // The session around the identity.
        virtual void configureCloudSync() = 0;
        /** Under the hub link's mutex: the hub project id; with clearChosenHub the chosen hub id empties too. */
        virtual void setLinkHubProjectId (const juce::String& cacheId, bool clearChosenHub) = 0;
        /** Empties the peer lanes, the own and hub-port stores, the hub-link state, the session authority and
            tempo authority records and the per-slot live state of a forked instance. */
        virtual void resetSessionForFork() = 0;
        virtual void restoreKeptLane (std::int32_t slot, const juce::String& name, std::int64_t lastSeen) = 0;
        virtual void setPeerTempoMap (std::int32_t slot, const std::vector<TempoPoint>& points) = 0;
        /** Republishes the registration for the current id, runs one link pass and wakes the link thread. */
        virtual void republishHubLink() = 0;
        virtual void recordRecentSession() = 0;
    };

    InstanceIdentity (Services& services, ProjectStateCodec& codec);

    /** Stores a valid handle that differs from the current one and reconfigures cloud sync; true when it did. */
    bool setProjectHandle (const juce::String& handle);

    /** Moves the instance onto a saved project's cache id, carrying what it captured so far into that folder,
        then applies the handle (an empty handle keeps the current one). */
    void adoptProjectCacheIdentity (const juce::String& cacheId, const juce::String& handle);

    /** Before this instance becomes the Hub: when another Hub of the process uses its cache id, starts a fresh
        identity with an empty project folder. True when it forked. */
    bool forkDuplicatedHubIdentityIfNeeded();

    PendingIdentityReclaim pendingIdentityReclaim();

    /** Takes the pending saved identity once the instance holding it is gone; a reclaim_outcome value. */
    int reclaimSavedIdentity();

    /** Resumes a recent session in this project: copies its cached takes into the current folder (the cache id
        stays) and takes its handle and label. True when nothing had to be copied or the copy succeeded. */
    bool applySessionIdentity (const engine::RecentSessionEntry& row);

private:
    Services& services;
    ProjectStateCodec& codec;
};

} // namespace kestrove::rewrite
