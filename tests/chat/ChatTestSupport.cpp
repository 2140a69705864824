/*
 * Wires real chat relay and attachment services into fake instances that share one process.
 * Constructing an Instance gives its two services hooks that read the instance's fields, record
 * what was reported in its vectors and counters, or queue work. A visit to the Hub takes the
 * process mutex and reaches the Hub instance's endpoint, which passes calls on to that instance's
 * own services and stores. Queued calls and file jobs stay idle until a test calls drain, so the
 * test decides when deferred work happens.
 */
#include "chat/ChatTestSupport.h"

namespace kestrove::rewrite::testing
{

namespace
{

// One template serves both services, whose HubVisitor types are separate. The returned function
// keeps a reference to the process, so the process must outlive the services holding it.
template<typename Visitor>
std::function<bool (const Visitor&)> visitorOf (Process& process)
{
    return [&process] (const Visitor& visitor)
    {
        // The lock is held while the visitor runs. std::mutex is not recursive, so a visitor must
        // not start another Hub visit on the same thread.
        const std::lock_guard<std::mutex> lock (process.registryMutex);
        // Counted before the Hub check, so a visit that finds no Hub and returns false is
        // included.
        ++process.hubVisits;

        if (process.hub == nullptr)
            return false;

        visitor (process.hub->endpoint, process.hub->handle);
        return true;
    };
}

} // namespace

bool InstanceEndpoint::withStore (int index, const std::function<void (engine::ChunkStore&)>& fn)
{
    // Index 0 stands for the Hub's own store and 1 to 5 for the peer slots. Anything else returns
    // false without calling fn, which also keeps the index inside the six-element array.
    if (index < 0 || index > 5)
        return false;

    fn (index == 0 ? instance.ownStore : instance.peerStores[index]);
    return true;
}

std::uint64_t InstanceEndpoint::appendRelayRecord (std::uint64_t origin, int peerSlot, const juce::String& author,
                                                   const juce::String& text, int bar, bool fromPeer)
{
    return instance.chat->appendRelayRecord (origin, peerSlot, author, text, bar, fromPeer);
}

void InstanceEndpoint::readRelayRecords (std::uint64_t& cursor, std::uint64_t excludeOrigin,
                                         std::vector<engine::SharedSessionRegistry::RelayRecord>& out)
{
    instance.chat->readRelayRecords (cursor, excludeOrigin, out);
}

std::uint64_t InstanceEndpoint::relaySession()
{
    return instance.chat->relayGeneration();
}

std::uint64_t InstanceEndpoint::attachmentRevision()
{
    return instance.files->attachmentRevision();
}

bool InstanceEndpoint::acceptHubFile (std::uint64_t origin, const juce::String& senderName,
                                      const engine::filetransfer::Manifest& offered,
                                      engine::filetransfer::Manifest& assigned)
{
    // Counted before forwarding, so offers the service refuses are included.
    ++acceptCalls;
    return instance.files->acceptHubFile (origin, senderName, offered, assigned);
}

void InstanceEndpoint::listAttachments (std::vector<engine::SharedSessionRegistry::AttachmentRow>& out)
{
    instance.files->listHubAttachments (out);
}

Instance::Instance (Process& p, std::uint64_t h, juce::String n, juce::File projectFolder)
    : process (p), handle (h), name (std::move (n)), folder (std::move (projectFolder))
{
    // Both services get a copy of this function, so their posts land in one queue, in the order
    // they were made.
    const auto post = [this] (std::function<void()> call) { posted.push_back (std::move (call)); };

    ChatRelayService::Hooks chatHooks;
    chatHooks.visitHub = visitorOf<ChatRelayService::HubVisitor> (process);
    chatHooks.registryHandle = [this] { return handle; };
    chatHooks.displayName = [this] { return name; };
    chatHooks.postToMessageThread = post;
    chatHooks.broadcastChat = [this] (const juce::String& text, int bar) { broadcastLines.emplace_back (text, bar); };
    chatHooks.onRelayHubChanged = [this] { ++hubChanges; };
    chatHooks.nowMs = [this] { return process.clockMs; };
    chat = std::make_unique<ChatRelayService> (chatHooks, process.registry);

    AttachmentRelayService::Hooks fileHooks;
    fileHooks.visitHub = visitorOf<AttachmentRelayService::HubVisitor> (process);
    fileHooks.registryHandle = [this] { return handle; };
    fileHooks.displayName = [this] { return name; };
    fileHooks.isHub = [this] { return isHub(); };
    fileHooks.wakeLinkThread = [this] { ++wakes; };
    fileHooks.postToMessageThread = post;
    fileHooks.runFileJob = [this] (std::function<void()> job) { fileJobs.push_back (std::move (job)); };
    fileHooks.projectFolder = [this] { return folder; };
    fileHooks.announceManifest = [this] (const engine::filetransfer::Manifest& m) { announced.push_back (m); };
    // Unlike withStore on the endpoint, slot 0 is refused here: the service receives the own store
    // through its constructor instead.
    fileHooks.withPeerStore = [this] (int slot, const AttachmentRelayService::StoreVisitor& fn)
    {
        if (slot < 1 || slot > 5)
            return false;

        fn (peerStores[slot]);
        return true;
    };
    // The range test comes first, so an out-of-range slot reads as not connected without touching
    // the array.
    fileHooks.peerConnected = [this] (int slot) { return slot >= 1 && slot <= 5 && peerConnected[slot]; };
    fileHooks.onHubCopiesCleared = [this] (int n) { notices.emplace_back ("hub copies cleared", n); };
    fileHooks.onHeldCopiesCleared = [this] (int n) { notices.emplace_back ("held copies cleared", n); };
    fileHooks.onHubFilesGone = [this] (int n) { notices.emplace_back ("hub files gone", n); };
    fileHooks.onOwnFilesDropped = [this] (int n) { notices.emplace_back ("own files dropped", n); };
    fileHooks.onSendFinished = [this] (bool ok, const juce::String& error) { sendResults.emplace_back (ok, error); };
    fileHooks.onStageFinished = [this] (int id, bool ok, const juce::String& error)
    { stageResults.emplace_back (id, ok, error); };
    fileHooks.onSaveFinished = [this] (int id, bool ok, const juce::String& error)
    { saveResults.emplace_back (id, ok, error); };
    fileHooks.nowMs = [this] { return process.clockMs; };
    files = std::make_unique<AttachmentRelayService> (ownStore, ledger, fileHooks);
}

void Instance::drain()
{
    while (! posted.empty() || ! fileJobs.empty())
    {
        // Posted calls go first. A file job starts only once they are used up, so whatever one job
        // posts runs before the next job does.
        auto& queue = posted.empty() ? fileJobs : posted;
        // The call leaves its queue before it runs, so a nested drain would not run it twice. The
        // call may add more work to either queue; the loop then carries on, and ends only if the
        // calls stop producing new ones.
        auto call = std::move (queue.front());
        queue.pop_front();
        call();
    }
}

} // namespace kestrove::rewrite::testing
