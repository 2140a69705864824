/*
 * Records when chunks of one audio stream pass each step between two peers, keyed by the chunk's
 * start tick, in a shared ChunkTimes. The constructor replaces the connectivity service's link
 * maker with one that wraps each new link in a TappedLink, and registers as a listener on the own
 * store. From then on outgoing messages are stamped in send, incoming ones in the wrapped link's
 * onMessage, and landed chunks in chunkLanded. Messages pass through unchanged. Links made before
 * the constructor ran stay unwrapped and leave no stamps.
 */
#include "sessionpeer/StageStamps.h"

#include "connectivity/PeerLink.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/wire/WireFields.h"
#include "engine/wire/WireProtocol.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite::sessionpeer
{

namespace
{
using Stage = ChunkTimes::Stage;
using engine::WireProtocol::MessageType;

// Both parts must match: stream id 0 with another type is rejected, and so is audio under any
// other id.
bool isMasterAudio (const engine::Chunk::Key& key) noexcept
{
    return key.streamId == 0 && key.streamType == engine::streamTypeByte (engine::StreamType::audio);
}

std::uint8_t typeOf (MessageType type) noexcept
{
    return static_cast<std::uint8_t> (type);
}

/** Stamps the master audio chunks a wire message names: an offer's entries, a request's keys, a chunk's key. */
void stampMessage (ChunkTimes& times, const juce::MemoryBlock& message, bool outgoing)
{
    // The type is read from byte 0, so an empty message has to leave before that read.
    if (message.getSize() == 0)
        return;
    const auto* data = message.getData();
    const auto size = message.getSize();
    const auto type = static_cast<const std::uint8_t*> (data)[0];
    // Read once, before decoding, so the decoding time stays out of the stamp and all entries of
    // one message share it. An offer listing master audio at ticks 0 and 960 plus an entry of
    // stream 3 gives two stamps with the same time.
    const auto now = ChunkTimes::nowMicros();

    if (type == typeOf (MessageType::indexOffer))
    {
        std::vector<engine::ChunkStore::IndexEntry> entries;
        // A message that fails to decode leaves no stamp, but the caller still passes it on.
        if (engine::WireProtocol::decodeIndexOffer (data, size, entries))
            for (const auto& entry : entries)
                if (isMasterAudio (entry.key))
                    times.noteStage (outgoing ? Stage::offered : Stage::offerReceived, entry.key.tickStart, now);
    }
    else if (type == typeOf (MessageType::chunkRequest))
    {
        std::vector<engine::Chunk::Key> keys;
        if (engine::WireProtocol::decodeChunkRequest (data, size, keys))
            for (const auto& key : keys)
                if (isMasterAudio (key))
                    times.noteStage (outgoing ? Stage::requested : Stage::requestReceived, key.tickStart, now);
    }
    else if (type == typeOf (MessageType::chunk) || type == typeOf (MessageType::silence) ||
             type == typeOf (MessageType::chunkLossless))
    {
        engine::Chunk chunk;
        if (engine::decodeChunkMessage (data, size, chunk) && isMasterAudio (chunk.key))
            times.noteStage (outgoing ? Stage::sent : Stage::received, chunk.key.tickStart, now);
    }
}

/** The key of a received chunk message, for the stamp once it was stored; false for any other message. */
bool chunkKeyOf (const juce::MemoryBlock& message, engine::Chunk::Key& key)
{
    if (message.getSize() == 0)
        return false;
    const auto type = static_cast<const std::uint8_t*> (message.getData())[0];
    if (type != typeOf (MessageType::chunk) && type != typeOf (MessageType::silence) &&
        type != typeOf (MessageType::chunkLossless))
        return false;
    engine::Chunk chunk;
    if (! engine::decodeChunkMessage (message.getData(), message.getSize(), chunk) || ! isMasterAudio (chunk.key))
        return false;
    // Written only on success, so a false result leaves the caller's key untouched.
    key = chunk.key;
    return true;
}
} // namespace

/** The product's link with the wire messages stamped on their way in and out. Its callbacks are those the
    owner fills in; the inner link calls them through this one. Destroying it destroys the inner link first,
    which returns once its threads and callbacks have finished. */
class StageStamps::TappedLink final : public PeerLink
{
public:
    // The base class is initialised before the members, so the three settings are read from link
    // while it still owns the object; the move into inner comes last.
    TappedLink (std::unique_ptr<PeerLink> link, std::shared_ptr<ChunkTimes> t)
        : PeerLink (link->relayCandidateSeen, link->descriptionEmitted, link->relayFirst), record (std::move (t)),
          times (*record), inner (std::move (link))
    {
        // The received stamp is taken before the owner's handler runs and the stored stamp after
        // it, so the gap between them is the time spent in the handler.
        inner->onMessage = [this] (const juce::MemoryBlock& message)
        {
            stampMessage (times, message, false);
            if (onMessage)
                onMessage (message);
            // The receive path stores a chunk before it returns.
            if (engine::Chunk::Key key; chunkKeyOf (message, key))
                times.noteStage (Stage::stored, key.tickStart, ChunkTimes::nowMicros());
        };
        // This and the forwarders below look up the owner's callback at each call, so the owner
        // can set or replace it after construction, and an unset one is skipped.
        inner->onOpen = [this]
        {
            if (onOpen)
                onOpen();
        };
        inner->onClosed = [this]
        {
            if (onClosed)
                onClosed();
        };
        inner->onFailed = [this]
        {
            if (onFailed)
                onFailed();
        };
        inner->onWritable = [this]
        {
            if (onWritable)
                onWritable();
        };
        inner->onGatheredDescription = [this] (const std::string& sdp, const std::string& type)
        {
            if (onGatheredDescription)
                onGatheredDescription (sdp, type);
        };
        inner->onLocalDescription = [this] (const std::string& sdp, const std::string& type)
        {
            if (onLocalDescription)
                onLocalDescription (sdp, type);
        };
        inner->onLocalCandidate = [this] (const std::string& candidate, const std::string& mid)
        {
            if (onLocalCandidate)
                onLocalCandidate (candidate, mid);
        };
    }

    // Reset here, while the stamp record and the owner's callbacks still exist, because the inner
    // link may call them until its destructor returns.
    ~TappedLink() override { inner.reset(); }

    void send (const juce::MemoryBlock& message) override
    {
        // Stamped before the hand-over, so the time spent inside the inner link's send is not part
        // of the stamp.
        stampMessage (times, message, true);
        inner->send (message);
    }
    std::uint64_t bufferedAmount() override { return inner->bufferedAmount(); }
    void openDataChannel() override { inner->openDataChannel(); }
    bool setRemoteDescription (const std::string& sdp, const std::string& type) override
    {
        return inner->setRemoteDescription (sdp, type);
    }
    void addRemoteCandidate (const std::string& candidate, const std::string& mid) override
    {
        inner->addRemoteCandidate (candidate, mid);
    }
    bool emitLocalDescription() override { return inner->emitLocalDescription(); }
    bool isOpen() const override { return inner->isOpen(); }
    int selectedCandidateType() const override { return inner->selectedCandidateType(); }
    std::int64_t quietMs() const override { return inner->quietMs(); }
    std::uint64_t bytesSent() const override { return inner->bytesSent(); }
    std::uint64_t bytesReceived() const override { return inner->bytesReceived(); }

private:
    // Declaration order matters: times refers to the object record owns, so record must be
    // initialised first.
    const std::shared_ptr<ChunkTimes> record;
    ChunkTimes& times;
    std::unique_ptr<PeerLink> inner;
};

StageStamps::StageStamps (PluginProcessor& p, std::shared_ptr<ChunkTimes> t) : processor (p), times (std::move (t))
{
    auto& seams = processor.getConnectivity().seams;
    // Keeps a copy of the previous maker and calls it for the real link. The lambda holds the
    // shared record and not this, so it does not depend on the lifetime of the StageStamps object.
    seams.makeLink = [make = seams.makeLink, record = times] (bool offerer, const engine::IceConfig& ice)
    { return std::unique_ptr<PeerLink> (std::make_unique<TappedLink> (make (offerer, ice), record)); };
    processor.getOwnStore().addListener (this);
}

StageStamps::~StageStamps()
{
    processor.getOwnStore().removeListener (this);
}

void StageStamps::chunkLanded (const engine::Chunk::Key& key)
{
    // A master audio key with peer 0 and tickStart 960 is stamped as cut at 960; the same key with
    // peer 2 is ignored.
    if (key.peer == 0 && isMasterAudio (key))
        times->noteStage (Stage::cut, key.tickStart, ChunkTimes::nowMicros());
}

} // namespace kestrove::rewrite::sessionpeer
