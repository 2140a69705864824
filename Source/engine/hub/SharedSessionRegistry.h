#pragma once

#include "engine/chunks/FileTransferManifest.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace kestrove::rewrite::engine
{

class ChunkStore;

/** The one table through which the plug-in instances of a host process find each other: every instance
    registers here, and a track instance reaches the Hub instance of its DAW project through the Hub's endpoint,
    without any network.

    Lock order: the registry mutex first, then whatever the visited Hub locks inside an endpoint call. An
    endpoint operation never calls the registry (the mutex is not recursive), so a visitor must not publish,
    withdraw or visit either. */
class SharedSessionRegistry
{
public:
    static constexpr int roleHub = 0;
    static constexpr int roleSend = 1;
    static constexpr int roleReceive = 2;

    /** One chat line relayed through a Hub. */
    struct RelayRecord
    {
        std::uint64_t sequence = 0;
        /** Registry handle of the appending instance; 0 for a line from a network peer. */
        std::uint64_t origin = 0;
        /** 0 for a line written in this process, 1..5 the Hub's peer slot it came from. */
        std::int32_t peerSlot = 0;
        juce::String author;
        juce::String text;
        std::int32_t bar = -1;
    };

    /** One file of a Hub's attachment list. */
    struct AttachmentRow
    {
        /** The Hub's store that holds the parts: 0 its own, 1..5 a peer slot's. */
        std::uint32_t slot = 0;
        /** With the Hub's stream id. */
        filetransfer::Manifest manifest;
        juce::String sender;
        /** Registry handle of the track instance that handed the file to the Hub; 0 for the Hub's own. */
        std::uint64_t origin = 0;
    };

    /** What a Hub offers the other instances of the process. Every call is made with the registry mutex held. */
    class HubEndpoint
    {
    public:
        virtual ~HubEndpoint() = default;

        /** Index 0 the Hub's own store, 1..5 a peer slot's store (under the peer slot table's mutex). False,
            without calling back, for any other index or a slot without a store. */
        virtual bool withStore (int index, const std::function<void (ChunkStore&)>& fn) = 0;
        /** A send stream id no stream of the Hub uses; 0 when none is left. */
        virtual std::uint16_t allocateSendStreamId() = 0;
        virtual bool acceptsStream (std::uint16_t streamId) = 0;
        virtual bool isHubInSession() = 0;
        virtual void setStreamLabel (std::uint16_t streamId, std::uint8_t streamType, const juce::String& name) = 0;
        virtual std::uint64_t appendRelayRecord (std::uint64_t origin, int peerSlot, const juce::String& author,
                                                 const juce::String& text, int bar, bool fromPeer) = 0;
        virtual void readRelayRecords (std::uint64_t& cursor, std::uint64_t excludeOrigin,
                                       std::vector<RelayRecord>& out) = 0;
        virtual std::uint64_t attachmentRevision() = 0;
        virtual bool acceptHubFile (std::uint64_t origin, const juce::String& senderName,
                                    const filetransfer::Manifest& offered, filetransfer::Manifest& assigned) = 0;
        /** The files the Hub shares, in its ledger order; out is emptied first. */
        virtual void listAttachments (std::vector<AttachmentRow>& out) = 0;
        virtual juce::String sessionHandle() = 0;
        /** The name the Hub shows its users by; empty when it has none. */
        virtual juce::String displayName() { return {}; }
        virtual juce::String peerName (int slot) = 0;
        virtual juce::String streamLabel (int slot, std::uint16_t streamId, std::uint8_t streamType) = 0;
        virtual std::uint64_t relaySession() = 0;
        /** The preferred id (0: a fresh one) leased to the owner; 0 when refused. */
        virtual std::uint16_t leaseStreamId (std::uint16_t preferred, const juce::String& ownerToken) = 0;
    };

    struct Entry
    {
        /** The instance's project cache id; the registry does not require it to be unique. */
        juce::String identity;
        int role = roleHub;
        /** Set only on a Hub's entry. */
        HubEndpoint* endpoint = nullptr;
    };

    /** An instance's own registration: which registry holds its entry, under which handle (0: none). */
    struct Registration
    {
        SharedSessionRegistry* registry = nullptr;
        std::uint64_t handle = 0;
    };

    using Entries = std::map<std::uint64_t, Entry>;
    /** Called with each entry in ascending handle order, the registry mutex held. */
    using EntryVisitor = std::function<void (std::uint64_t handle, const Entry& entry)>;

    /** The process's registry, created on first use and never destroyed (instances may be torn down during
        static destruction); at exit its entries are dropped, never touching an endpoint. */
    static SharedSessionRegistry& instance();

    SharedSessionRegistry() = default;
    SharedSessionRegistry (const SharedSessionRegistry&) = delete;
    SharedSessionRegistry& operator= (const SharedSessionRegistry&) = delete;

    /** Inserts or replaces the instance's entry; an endpoint is kept only for role 0. A registration naming
        another registry is withdrawn there first. */
    void publish (Registration& registration, const juce::String& identity, int role, HubEndpoint* endpoint);
    /** Gives the instance's entry the identity unless another entry carries it, checked and renamed in one
        locked step so that two instances can never both take one id. An instance without an entry gets one with
        roleWhenNew and no endpoint. False, changing nothing, when the identity is held by another entry. */
    bool claimIdentity (Registration& registration, const juce::String& identity, int roleWhenNew);
    /** An absent handle is not an error. */
    void withdraw (std::uint64_t handle);
    void forEachEntry (const EntryVisitor& visitor);
    /** Runs fn on the whole table with the registry mutex held: a lookup that counts the Hubs and visits one of
        them in the same locked walk. */
    void withEntries (const std::function<void (const Entries&)>& fn);

    /** A number unique in the process, counted from 1; taken without the registry mutex. */
    std::uint64_t nextRelaySequence() noexcept { return relaySequence.fetch_add (1) + 1; }

    void clear();

private:
    std::mutex mutex;
    Entries entries;
    std::uint64_t nextHandle = 1;
    std::atomic<std::uint64_t> relaySequence { 0 };
};

} // namespace kestrove::rewrite::engine
