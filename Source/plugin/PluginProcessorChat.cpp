// The session chat and the shared files: the hooks of the chat relay and the attachment service, the Hub port
// operations that reach them from sibling instances, and the peer messages that feed them.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/wire/WireProtocol.h"

namespace kestrove::rewrite
{

namespace
{
/** Calls an editor hook, read when the call runs, only while the editor has set it. */
template<typename Hook, typename... Args>
void raise (const Hook& hook, Args&&... args)
{
    if (hook)
        hook (std::forward<Args> (args)...);
}
} // namespace

ChatRelayService::Hooks PluginProcessor::makeChatHooks()
{
    ChatRelayService::Hooks hooks;
    hooks.visitHub = [this] (const ChatRelayService::HubVisitor& visitor) { return hubLink.visitLinkedHub (visitor); };
    hooks.registryHandle = [this] { return hubLink.registrationKey(); };
    hooks.displayName = [this] { return getDisplayName(); };
    hooks.postToMessageThread = [this] (std::function<void()> call) { deliverMessageThreadEvent (std::move (call)); };
    // The encoder cuts the line to what a receiver accepts and clamps the bar.
    hooks.broadcastChat = [this] (const juce::String& text, int bar)
    { connectivity.broadcastToPeers (engine::WireProtocol::encodeChat (bar, text)); };
    hooks.onChatMessage = [this] (int slot, const juce::String& author, const juce::String& text, int bar)
    { raise (onChatLine, (std::uint32_t) slot, author, text, bar); };
    hooks.onRelayHubChanged = [this] { raise (onChatHubChanged); };
    return hooks;
}

AttachmentRelayService::Hooks PluginProcessor::makeAttachmentHooks()
{
    AttachmentRelayService::Hooks hooks;
    hooks.visitHub = [this] (const AttachmentRelayService::HubVisitor& visitor)
    { return hubLink.visitLinkedHub (visitor); };
    hooks.registryHandle = [this] { return hubLink.registrationKey(); };
    hooks.displayName = [this] { return getDisplayName(); };
    hooks.isHub = [this] { return instanceRole.load() == roleHub; };
    hooks.wakeLinkThread = [this] { hubLink.wakeTrackLink(); };
    hooks.linkThreadRunning = [this] { return hubLink.isTrackLinkRunning(); };
    hooks.postToMessageThread = [this] (std::function<void()> call) { deliverMessageThreadEvent (std::move (call)); };
    hooks.runFileJob = [this] (std::function<void()> job) { runFileJob (std::move (job)); };
    hooks.projectFolder = [this] { return projectCache.projectFolder(); };
    // The encoder sanitises the name and cuts it to the 255 bytes a receiver accepts.
    hooks.announceManifest = [this] (const engine::filetransfer::Manifest& manifest)
    {
        if (! connectivity.isShuttingDown())
            connectivity.broadcastToPeers (engine::WireProtocol::encodeFileOffer (manifest));
    };
    hooks.withPeerStore = [this] (int slot, const AttachmentRelayService::StoreVisitor& visit)
    {
        bool found = false;
        peerSlots.withSlot (slot,
                            [&] (engine::PeerSlot& peer)
                            {
                                if (peer.store == nullptr)
                                    return;
                                found = true;
                                visit (*peer.store);
                            });
        return found;
    };
    hooks.peerConnected = [this] (int slot) { return slot >= 1 && connectivity.isLinkOpen ((unsigned) slot); };
    hooks.requestPeerResync = [this] (int slot)
    { connectivity.requestPeerResync ((unsigned) slot, connectivity.seams.wallClockMs()); };
    hooks.onHubCopiesCleared = [this] (int count) { raise (onSharedFilesClearedAsHub, count); };
    hooks.onHeldCopiesCleared = [this] (int count) { raise (onCarriedFilesCleared, count); };
    hooks.onHubFilesGone = [this] (int count) { raise (onSharedFilesWithdrawn, count); };
    hooks.onOwnFilesDropped = [this] (int count) { raise (onOwnFilesWithdrawn, count); };
    hooks.onSendFinished = [this] (bool ok, const juce::String& error) { raise (onFileShareResult, ok, error); };
    hooks.onStageFinished = [this] (int id, bool ok, const juce::String& text)
    { raise (onAttachmentStaged, id, ok, text); };
    hooks.onSaveFinished = [this] (int id, bool ok, const juce::String& text)
    { raise (onAttachmentSaved, id, ok, text); };
    hooks.onMessageThread = [] { return juce::MessageManager::existsAndIsCurrentThread(); };
    return hooks;
}

void PluginProcessor::installChatHubLinkHooks()
{
    auto& hooks = hubLink.hooks;
    hooks.pollChatRelay = [this] { chatRelay.pollRelay(); };
    hooks.serviceAttachments = [this] { attachments.servicePass(); };

    // The Hub port's side: sibling instances reach this instance's stores and lists through these, inside a Hub
    // visit (the registry mutex held).
    hooks.appendRelayRecord = [this] (std::uint64_t origin, int peerSlot, const juce::String& author,
                                      const juce::String& text, int bar, bool fromPeer)
    { return chatRelay.appendRelayRecord (origin, peerSlot, author, text, bar, fromPeer); };
    hooks.readRelayRecords = [this] (std::uint64_t& cursor, std::uint64_t excludeOrigin,
                                     std::vector<engine::SharedSessionRegistry::RelayRecord>& out)
    { chatRelay.readRelayRecords (cursor, excludeOrigin, out); };
    hooks.relaySession = [this] { return chatRelay.relayGeneration(); };
    hooks.attachmentRevision = [this] { return attachments.attachmentRevision(); };
    hooks.acceptHubFile = [this] (std::uint64_t origin, const juce::String& sender,
                                  const engine::filetransfer::Manifest& offered,
                                  engine::filetransfer::Manifest& assigned)
    { return attachments.acceptHubFile (origin, sender, offered, assigned); };
    hooks.listAttachments = [this] (std::vector<engine::SharedSessionRegistry::AttachmentRow>& out)
    { attachments.listHubAttachments (out); };

    connectivity.peerSessionHooks.peerFileOffered = [this] (std::uint32_t)
    { spareListedFileStreams (attachmentLedger.streamsInUse()); };
    installFileFetchBudget();

    // A peer's line joins the linked Hub's store (normally this instance's own), whose readers then show it; the
    // Hub never sends a peer's line on.
    connectivity.peerSessionHooks.relayPeerChat =
        [this] (std::uint32_t slot, const juce::String& author, const juce::String& text, std::int32_t bar)
    {
        hubLink.visitLinkedHub ([&] (engine::SharedSessionRegistry::HubEndpoint& hub, std::uint64_t)
                                { hub.appendRelayRecord (0, (int) slot, author, text, bar, true); });
    };
}

void PluginProcessor::installFileFetchBudget()
{
    // Read from the setting at every decision, so raising the cache size resumes paused fetches at once.
    const auto budgetBytes = []
    { return (std::int64_t) engine::cacheBudgetBytesForMb (engine::readCacheMaxMb (engine::settingsFile())); };
    auto& hooks = connectivity.fileFetchBudget.hooks;
    hooks.budgetBytes = budgetBytes;
    hooks.partsHeld = [this]
    {
        std::int64_t parts = 0;
        for (const auto& slot : peerSlots.snapshot())
            if (slot.store != nullptr)
                parts += slot.store->filePartCount();
        return parts;
    };
    // Raised on the slot's receive thread: the peer's name is read on the message thread.
    hooks.onPaused = [this, budgetBytes] (std::uint32_t slot)
    {
        deliverMessageThreadEvent (
            [this, slot, budget = budgetBytes()] {
                raise (onFileFetchPaused,
                       AttachmentRelayService::fileFetchPausedNotice (getPeerDisplayName (slot), budget));
            });
    };
}

void PluginProcessor::spareListedFileStreams (const std::map<int, std::set<std::uint16_t>>& inUse)
{
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        const auto found = inUse.find (slot);
        auto streams = found != inUse.end() ? found->second : std::set<std::uint16_t>();
        peerSlots.withSlot (slot,
                            [&streams] (engine::PeerSlot& peer)
                            {
                                if (peer.store != nullptr)
                                    peer.store->setSparedFileStreams (std::move (streams));
                            });
    }
}

} // namespace kestrove::rewrite
