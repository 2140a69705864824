#pragma once

// A DAW process without a DAW: instances that each hold a chat relay and an attachment service, one of which
// is linked as the Hub. Hub visits take one process mutex, as the registry does; hooks that post to the
// message thread queue the call until the test drains it, and file jobs wait in a queue the same way.

#include "chat/AttachmentRelayService.h"
#include "chat/ChatRelayService.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/hub/SharedSessionRegistry.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrove::rewrite::testing
{

struct Instance;

/** The process the instances live in: which one is the Hub, and the fake clock. */
struct Process
{
    engine::SharedSessionRegistry registry;
    std::mutex registryMutex;
    Instance* hub = nullptr;
    std::int64_t clockMs = 1000000;
    int hubVisits = 0;
};

/** What the Hub instance offers through the registry, forwarding to its services. */
class InstanceEndpoint final : public engine::SharedSessionRegistry::HubEndpoint
{
public:
    explicit InstanceEndpoint (Instance& owner) : instance (owner) {}

    bool withStore (int index, const std::function<void (engine::ChunkStore&)>& fn) override;
    std::uint16_t allocateSendStreamId() override { return 0; }
    bool acceptsStream (std::uint16_t) override { return false; }
    bool isHubInSession() override { return true; }
    void setStreamLabel (std::uint16_t, std::uint8_t, const juce::String&) override {}
    std::uint64_t appendRelayRecord (std::uint64_t origin, int peerSlot, const juce::String& author,
                                     const juce::String& text, int bar, bool fromPeer) override;
    void readRelayRecords (std::uint64_t& cursor, std::uint64_t excludeOrigin,
                           std::vector<engine::SharedSessionRegistry::RelayRecord>& out) override;
    std::uint64_t attachmentRevision() override;
    bool acceptHubFile (std::uint64_t origin, const juce::String& senderName,
                        const engine::filetransfer::Manifest& offered,
                        engine::filetransfer::Manifest& assigned) override;
    void listAttachments (std::vector<engine::SharedSessionRegistry::AttachmentRow>& out) override;
    juce::String sessionHandle() override { return {}; }
    juce::String peerName (int) override { return {}; }
    juce::String streamLabel (int, std::uint16_t, std::uint8_t) override { return {}; }
    std::uint64_t relaySession() override;
    std::uint16_t leaseStreamId (std::uint16_t, const juce::String&) override { return 0; }

    int acceptCalls = 0;

private:
    Instance& instance;
};

struct Instance
{
    Instance (Process& process, std::uint64_t handle, juce::String name, juce::File projectFolder = {});

    Process& process;
    const std::uint64_t handle;
    const juce::String name;
    const juce::File folder;

    engine::ChunkStore ownStore;
    /** Peer slot stores 1..5 (index 0 unused). */
    engine::ChunkStore peerStores[6];
    bool peerConnected[6] = {};
    engine::FileAttachmentLedger ledger;
    InstanceEndpoint endpoint { *this };

    std::deque<std::function<void()>> posted;
    std::deque<std::function<void()>> fileJobs;
    int wakes = 0;

    // What the hooks reported.
    std::vector<std::pair<juce::String, int>> broadcastLines;
    std::vector<engine::filetransfer::Manifest> announced;
    std::vector<std::pair<bool, juce::String>> sendResults;
    std::vector<std::tuple<int, bool, juce::String>> stageResults;
    std::vector<std::tuple<int, bool, juce::String>> saveResults;
    std::vector<std::pair<juce::String, int>> notices;
    int hubChanges = 0;

    std::unique_ptr<ChatRelayService> chat;
    std::unique_ptr<AttachmentRelayService> files;

    bool isHub() const { return process.hub == this; }
    /** Runs the posted calls, and the file jobs with what they post, until none is left. */
    void drain();
};

} // namespace kestrove::rewrite::testing
