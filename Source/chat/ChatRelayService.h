#pragma once

#include "engine/hub/SharedSessionRegistry.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace kestrove::rewrite
{

/** The session chat of one instance. Inside a DAW process every instance appends its lines to the Hub's relay
    store and polls the lines of the others from it; the Hub sends its process's lines to its peers as CHAT and
    appends the peers' lines to its store.

    Threads: sendChat on the message thread, pollRelay on the link thread, the Hub-side calls inside Hub visits
    (registry mutex held, which is what guards the relay store). The poll mutex is held for a whole poll and
    the messages mutex only inside it; posted hook calls never run under a service lock. */
class ChatRelayService
{
public:
    static constexpr std::size_t maxRelayRecords = 256;
    static constexpr std::size_t maxMessages = 256;
    static constexpr std::size_t maxRememberedGenerations = 32;
    static constexpr int maxLinesPerWindow = 10;
    static constexpr std::int64_t rateWindowMs = 2000;
    /** Slot of a received line relayed through a Hub. */
    static constexpr int relayedSlot = 6;

    enum class SendResult : int
    {
        handedToHub = 1,
        noHub = 2,
        rateLimited = 3
    };

    using HubVisitor = std::function<void (engine::SharedSessionRegistry::HubEndpoint& hub, std::uint64_t hubHandle)>;

    /** Every hook may be left unset: an unset visitHub counts as no Hub, an unset nowMs reads the wall clock. */
    struct Hooks
    {
        std::function<bool (const HubVisitor&)> visitHub;
        std::function<std::uint64_t()> registryHandle;
        std::function<juce::String()> displayName;
        std::function<void (std::function<void()>)> postToMessageThread;
        std::function<void (const juce::String& text, int bar)> broadcastChat;
        std::function<void (int slot, const juce::String& author, const juce::String& text, int bar)> onChatMessage;
        std::function<void()> onRelayHubChanged;
        std::function<std::int64_t()> nowMs;
    };

    /** One line of the Hub's relay store. */
    struct RelayRecord
    {
        std::uint64_t seq = 0;
        /** 0 for a line from a peer. */
        std::uint64_t posterHandle = 0;
        /** 0 for a line written in this process, else the Hub's peer slot it came from. */
        int slot = 0;
        juce::String author;
        juce::String text;
        int bar = -1;
    };

    /** One line of this instance's list. */
    struct Message
    {
        std::int64_t id = 0;
        bool mine = false;
        int slot = 0;
        juce::String author;
        juce::String text;
        int bar = -1;
        std::uint64_t hubHandle = 0;
        std::uint64_t seq = 0;
        std::uint64_t posterHandle = 0;
        int originSlot = 0;
        SendResult status = SendResult::handedToHub;
    };

    /** The relay generation and every record's seq come from the registry's process-wide counter. */
    ChatRelayService (Hooks hooks, engine::SharedSessionRegistry& registry);

    void sendChat (const juce::String& text, int bar);
    void pollRelay();
    std::vector<Message> messagesAfter (std::int64_t id);
    void markSeen (std::int64_t id);
    std::int64_t lastSeenId();
    std::int64_t newestMessageId();
    bool hubReachable() const noexcept { return reachable.load(); }
    bool hasPolled() const noexcept { return polled.load(); }

    // The Hub's side of the endpoint's relay operations; called inside a Hub visit.
    std::uint64_t appendRelayRecord (std::uint64_t posterHandle, int slot, const juce::String& author,
                                     const juce::String& text, int bar, bool fromPeer);
    void readRelayRecords (std::uint64_t& afterSeq, std::uint64_t excluded,
                           std::vector<engine::SharedSessionRegistry::RelayRecord>& out) const;
    std::uint64_t relayGeneration() const noexcept { return generation; }

private:
    void appendMessage (Message message);
    std::int64_t now() const;

    Hooks hooks;
    engine::SharedSessionRegistry& registry;

    std::deque<RelayRecord> relayStore;
    const std::uint64_t generation;

    std::mutex pollMutex;
    std::map<std::uint64_t, std::uint64_t> readPositions;
    std::deque<std::uint64_t> generationOrder;
    std::uint64_t lastGeneration = 0;

    std::int64_t rateWindowStart = 0;
    int rateCount = 0;
    bool rateWindowOpen = false;

    std::atomic<bool> reachable { false };
    std::atomic<bool> polled { false };

    std::mutex messagesMutex;
    std::deque<Message> messages;
    std::int64_t nextMessageId = 0;
    std::int64_t seenId = 0;
};

} // namespace kestrove::rewrite
