/*
 * Carries messages to one peer over a single WebRTC data channel and holds the process-wide
 * reference count that loads and cleans up the library. The constructor hooks the peer
 * connection's callbacks, and the one channel that bind accepts gets its own hooks there. Outgoing
 * messages wait in a queue guarded by channelMutex until the channel opens, then the open handler
 * sends them in batches before later sends go straight through. Buffer-low events only set a flag
 * under writerMutex, and a separate thread turns it into onWritable. The closing flag, set first
 * in the destructor, makes most handlers return early during teardown.
 */
#include "engine/rtc/RtcTransport.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/WorkerStop.h"
#include "engine/rtc/GstDataChannel.h"

#include <chrono>
#include <string_view>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr int cleanupWaitMs = 5000;
constexpr const char* writerThreadName = "Kestrove RTC Writer";
constexpr const char* refusedSendLogKey = "rtc-refused-send";
constexpr const char* droppedFramesLogKey = "rtc-dropped-frames";

GstPeerConnection::Configuration configurationFrom (const IceConfig& ice)
{
    GstPeerConnection::Configuration configuration;
    configuration.stunUrls = ice.stunUrls;
    // An entry that cannot be split into a host and a usable port is left out without an error, so
    // one bad relay does not stop the connection from being built with the others.
    for (const auto& entry : ice.turnServers)
        if (auto server = turnServerFromEntry (entry))
            configuration.turnServers.push_back (std::move (*server));
    configuration.relayOnly = ice.relayOnly;
    configuration.checksIdleTimeoutMs = ice.checksIdleTimeoutMs;
    // The same limit that handleChannelMessage checks, so both layers agree on the largest
    // message.
    configuration.maxMessageSize = RtcTransport::maxMessageBytes;
    return configuration;
}

// Guards the count with two locks, always taken in the order mutex, then countMutex. Keeping that
// order in new code is what rules out a deadlock between them.
struct Lifecycle
{
    std::mutex mutex;      // serialises every acquire and release, the load and the clean-up wait included
    std::mutex countMutex; // taken only while mutex is held
    std::int64_t count = 0;
};

Lifecycle& lifecycle()
{
    static Lifecycle instance;
    return instance;
}
} // namespace

std::optional<GstPeerConnection::TurnServer> turnServerFromEntry (const IceConfig::TurnServer& entry)
{
    // Splitting at the last colon keeps an IPv6 host whole: "[::1]:3478" gives the host "[::1]"
    // and the port "3478".
    const auto colon = entry.hostPort.rfind (':');
    if (colon == std::string::npos)
        return std::nullopt;

    GstPeerConnection::TurnServer server;
    server.host = entry.hostPort.substr (0, colon);
    server.port = entry.hostPort.substr (colon + 1);
    // A port such as "0" or "000" has no character other than '0' and is refused. Whether the text
    // is a number at all is not checked here.
    if (server.host.empty() || server.port.empty() || server.port.find_first_not_of ('0') == std::string::npos)
        return std::nullopt;

    server.username = entry.username;
    server.credential = entry.credential;
    server.transport = entry.transport;
    return server;
}

//==============================================================================
class RtcTransport::WriterThread final : public juce::Thread
{
public:
    explicit WriterThread (RtcTransport& t) : juce::Thread (writerThreadName), transport (t) {}
    void run() override { transport.writerLoop(); }

private:
    RtcTransport& transport;
};

//==============================================================================
RtcTransport::RtcTransport (bool isOfferer, IceConfig ice) : offerer (isOfferer), relayFirst (ice.relayFirst)
{
    peerConnection = std::make_shared<GstPeerConnection> (configurationFrom (ice));

    peerConnection->onLocalDescription ([this] (const auto& d) { handleLocalDescription (d); });
    peerConnection->onLocalCandidate ([this] (const auto& c) { handleLocalCandidate (c); });
    peerConnection->onStateChange ([this] (auto s) { handleStateChange (s); });
    peerConnection->onGatheringStateChange ([this] (auto s) { handleGatheringStateChange (s); });
    // Only the answerer listens for a channel from the peer; the offerer creates its own in
    // openDataChannel, and both ways end in bind.
    if (!offerer)
        peerConnection->onDataChannel ([this] (std::shared_ptr<GstDataChannel> c) { bind (std::move (c)); });
}

RtcTransport::~RtcTransport()
{
    // Set before anything is taken down, so that handlers which test it do nothing from here on
    // and the closing of our own connection is not reported as a failure.
    closing = true;
    // Detached before the writer is looked at, because bind is what creates the writer.
    peerConnection->onDataChannel (nullptr);

    {
        // The flag changes under the mutex the writer waits with, so the change cannot slip in
        // between the writer's test of the flag and its going to sleep, where the notification
        // would be lost.
        std::lock_guard<std::mutex> lock (writerMutex);
        stopWriter = true;
    }
    writerWake.notify_all();
    if (writer != nullptr)
        stopWorkerThread (*writer, "RtcWriter");

    std::shared_ptr<GstDataChannel> channel;
    {
        // Only the pointer is copied under the lock. The channel is detached and closed without
        // it, since handleChannelOpen takes the same mutex.
        std::lock_guard<std::mutex> lock (channelMutex);
        channel = dataChannel;
    }
    if (channel != nullptr)
    {
        channel->onMessage (nullptr);
        channel->onOpen (nullptr);
        channel->onClosed (nullptr);
        channel->onBufferedAmountLow (nullptr);
        channel->onOversizeMessage (nullptr);
        channel->onDroppedFrames (nullptr);
        channel->close();
    }

    peerConnection->onLocalDescription (nullptr);
    peerConnection->onLocalCandidate (nullptr);
    peerConnection->onGatheringStateChange (nullptr);
    peerConnection->onStateChange (nullptr);
    peerConnection->close(); // waits for a callback still running, so none outlives the members below

    {
        std::lock_guard<std::mutex> lock (channelMutex);
        pending.clear();
        dataChannel.reset();
    }
    channel.reset();
    peerConnection.reset();
}

void RtcTransport::openDataChannel()
{
    if (!offerer)
        return;
    bind (peerConnection->createDataChannel (channelLabel));
}

void RtcTransport::bind (std::shared_ptr<GstDataChannel> channel)
{
    if (channel == nullptr)
        return;

    if (closing.load())
    {
        channel->close();
        return;
    }

    bool expected = false;
    // The exchange succeeds for one caller only, even if two channels arrive at once. The flag is
    // never reset, so a channel that closes is not replaced by a later one.
    if (!channelBound.compare_exchange_strong (expected, true))
    {
        ++extraChannels;
        channel->close();
        return;
    }

    {
        // The channel is stored before its callbacks are installed, because handleChannelOpen
        // takes it from dataChannel to send the queue.
        std::lock_guard<std::mutex> lock (channelMutex);
        dataChannel = channel;
    }

    // Started before the buffer-low callback is installed. A wake that comes before the thread
    // reaches its wait is kept in wakePending.
    startWriter();
    channel->setBufferedAmountLowThreshold (bufferedAmountLowThreshold);
    channel->onBufferedAmountLow ([this] { handleBufferedAmountLow(); });
    channel->onOpen ([this] { handleChannelOpen(); });
    channel->onClosed ([this] { handleChannelClosed(); });
    channel->onMessage ([this] (const std::vector<std::uint8_t>& m) { handleChannelMessage (m.data(), m.size()); });
    channel->onOversizeMessage ([this] (std::uint64_t) { handleOversizeMessage(); });
    channel->onDroppedFrames ([this] (std::uint64_t count) { handleDroppedFrames (count); });
}

bool RtcTransport::setRemoteDescription (const std::string& sdp, const std::string& type)
{
    // Exceptions of any type end here and become a plain false for the caller.
    try
    {
        peerConnection->setRemoteDescription ({ sdp, type });
        return true;
    }
    catch (...)
    {
        return false;
    }
}

void RtcTransport::addRemoteCandidate (const std::string& candidate, const std::string& mid)
{
    try
    {
        peerConnection->addRemoteCandidate ({ candidate, mid });
    }
    catch (...)
    {
    }
}

bool RtcTransport::emitLocalDescription()
{
    // The exchange claims the single delivery, so gathering completion and a direct call cannot
    // both deliver. Closing is tested first, which leaves the claim untouched during teardown.
    if (closing.load() || descriptionEmitted.exchange (true))
        return false;

    const auto description = peerConnection != nullptr ? peerConnection->localDescription() : std::nullopt;
    if (!description)
    {
        // Gives the claim back, so that a later call can deliver once a description exists.
        descriptionEmitted = false;
        return false;
    }

    auto sdp = description->sdp;
    // Without a relay candidate the filter returns nothing and the full description goes out, so
    // the peer still receives whatever candidates were gathered.
    if (relayFirst)
        if (auto relayOnly = keepRelayCandidatesOnly (sdp))
            sdp = std::move (*relayOnly);

    if (onGatheredDescription)
        onGatheredDescription (sdp, description->type);
    return true;
}

void RtcTransport::send (const juce::MemoryBlock& message)
{
    std::shared_ptr<GstDataChannel> channel;
    {
        std::lock_guard<std::mutex> lock (channelMutex);
        // An empty queue alone is not enough to send directly: while the open handler is sending a
        // batch it has already emptied the queue, and only flushing shows that older messages are
        // still on their way.
        if (dataChannel != nullptr && dataChannel->isOpen() && !flushing && pending.empty())
        {
            channel = dataChannel;
        }
        else
        {
            pending.push_back (message);
            pendingBytes += message.getSize();
            // Drops the oldest messages first but always keeps the newest, even if it exceeds the
            // limit by itself. With 17 queued messages of 262144 bytes the total is 4456448, so
            // one is dropped; the remaining 4194304 equals the limit and the loop stops.
            while (pendingBytes.load() > maxPendingBytes && pending.size() >= 2)
            {
                pendingBytes -= pending.front().getSize();
                pending.pop_front();
                ++droppedPending;
            }
        }
    }

    // Sent after the lock is released, so a slow send does not hold up other users of the queue.
    if (channel != nullptr)
        sendNow (*channel, message);
}

void RtcTransport::sendNow (GstDataChannel& channel, const juce::MemoryBlock& message)
{
    try
    {
        channel.send (static_cast<const std::uint8_t*> (message.getData()), message.getSize());
        bytesSent += message.getSize();
    }
    catch (const std::exception& e)
    {
        // Refused (closed meanwhile, too large for the peer): the message is lost, as it would be on a
        // link that dropped. Nothing is counted as sent.
        ++refusedSends;
        logRateLimited (refusedSendLogKey, "PAIR: the data channel refused a message of " +
                                               juce::String ((juce::int64) message.getSize()) + " bytes - " + e.what());
    }
}

std::uint64_t RtcTransport::bufferedAmount()
{
    std::shared_ptr<GstDataChannel> channel;
    std::uint64_t amount;
    {
        // The queued size and the channel pointer are read together under the lock; the channel
        // itself is asked afterwards without it. If that query throws, the result is the queued
        // bytes alone.
        std::lock_guard<std::mutex> lock (channelMutex);
        amount = pendingBytes.load();
        if (dataChannel != nullptr && dataChannel->isOpen())
            channel = dataChannel;
    }

    if (channel != nullptr)
    {
        try
        {
            amount += channel->bufferedAmount();
        }
        catch (const std::exception&)
        {
        }
    }
    return amount;
}

std::int64_t RtcTransport::quietMs()
{
    std::shared_ptr<GstDataChannel> channel;
    {
        std::lock_guard<std::mutex> lock (channelMutex);
        channel = dataChannel;
    }
    return channel != nullptr ? channel->quietMs() : 0;
}

int RtcTransport::selectedCandidateType() const
{
    return peerConnection != nullptr ? (int)peerConnection->selectedLocalCandidateType() : 0;
}

//==============================================================================
void RtcTransport::handleLocalDescription (const GstPeerConnection::Description& description)
{
    if (onLocalDescription)
        onLocalDescription (description.sdp, description.type);
}

void RtcTransport::handleLocalCandidate (const GstPeerConnection::Candidate& candidate)
{
    // Noted whether or not a candidate callback is set, and never cleared once true.
    if (candidate.candidate.find ("typ relay") != std::string::npos)
        relayCandidateSeen = true;
    if (onLocalCandidate)
        onLocalCandidate (candidate.candidate, candidate.mid);
}

void RtcTransport::handleStateChange (GstPeerConnection::State state)
{
    if (state != GstPeerConnection::State::Failed && state != GstPeerConnection::State::Closed)
        return;
    if (closing.load())
        return;

    open = false;
    // Failed is often followed by Closed; the exchange lets only the first of them reach the
    // owner.
    if (!failureReported.exchange (true) && onConnectionFailed)
        onConnectionFailed();
}

void RtcTransport::handleGatheringStateChange (GstPeerConnection::GatheringState state)
{
    if (state == GstPeerConnection::GatheringState::Complete && !closing.load())
        emitLocalDescription();
}

void RtcTransport::handleChannelOpen()
{
    if (closing.load())
        return;
    open = true;

    // Sends made while the queue is going out line up behind it, so nothing overtakes a queued message.
    for (;;)
    {
        std::deque<juce::MemoryBlock> batch;
        std::shared_ptr<GstDataChannel> channel;
        {
            // Each pass takes the whole queue under the lock and sends it without the lock. If A
            // and B are queued and C is sent meanwhile, the first pass sends A and B, the second
            // sends C and the third finds nothing. Clearing flushing under the same lock that saw
            // the empty queue leaves no gap in which a new message could overtake an old one.
            std::lock_guard<std::mutex> lock (channelMutex);
            if (closing.load() || pending.empty())
            {
                flushing = false;
                if (closing.load())
                    return;
                break;
            }
            flushing = true;
            batch.swap (pending);
            pendingBytes = 0;
            channel = dataChannel;
        }

        for (const auto& message : batch)
            sendNow (*channel, message);
    }

    // Reached only after the queue has gone out, so anything the owner sends from this callback
    // follows the earlier messages.
    if (onChannelOpen)
        onChannelOpen();
}

void RtcTransport::handleChannelClosed()
{
    if (closing.load())
        return;
    open = false;
    if (onChannelClosed)
        onChannelClosed();
}

void RtcTransport::handleChannelMessage (const std::uint8_t* data, std::size_t size)
{
    if (closing.load())
        return;

    // A message of exactly 262144 bytes is still delivered; one byte more is dropped and counted.
    if (size > maxMessageBytes)
    {
        ++oversizeReceived;
        return;
    }

    bytesReceived += size;
    // The MemoryBlock makes its own copy, so the receiver may keep the message after the library's
    // buffer is gone.
    if (onMessage)
        onMessage (juce::MemoryBlock (data, size));
}

void RtcTransport::handleOversizeMessage()
{
    // Counts messages the channel itself reported as too large; they share a counter with those
    // refused in handleChannelMessage.
    if (!closing.load())
        ++oversizeReceived;
}

void RtcTransport::handleDroppedFrames (std::uint64_t count)
{
    if (closing.load())
        return;
    droppedFragments += count;
    logRateLimited (droppedFramesLogKey, "PAIR: dropped " + juce::String ((juce::int64) count) +
                                             " data channel frame(s) that could not be joined into a message");
}

void RtcTransport::handleBufferedAmountLow()
{
    if (closing.load())
        return;
    {
        // Only a flag is set here, so the owner's onWritable never runs on the library's callback
        // thread.
        std::lock_guard<std::mutex> lock (writerMutex);
        wakePending = true;
    }
    writerWake.notify_one();
}

//==============================================================================
void RtcTransport::startWriter()
{
    if (writer != nullptr)
        return;
    writer = std::make_unique<WriterThread> (*this);
    writer->startThread();
}

void RtcTransport::writerLoop()
{
    // The handlers stand outside the loop, so an exception from onWritable ends the loop;
    // onWritable must not throw if later wakes are to be served.
    try
    {
        for (;;)
        {
            {
                std::unique_lock<std::mutex> lock (writerMutex);
                writerWake.wait (lock, [this] { return wakePending || stopWriter; });
                // Tested before the wake is used, so a stop wins over a wake that is still
                // pending.
                if (stopWriter)
                    return;
                wakePending = false; // wakes that arrive while onWritable runs fold into one more call
            }

            if (!closing.load() && onWritable)
                onWritable();
        }
    }
    catch (const std::exception& e)
    {
        logToDiagnostics (juce::String ("PAIR: RTC writer thread threw: ") + e.what() +
                          " (suppressed to avoid std::terminate)");
    }
    catch (...)
    {
        logToDiagnostics ("PAIR: RTC writer thread threw (suppressed to avoid std::terminate)");
    }
}

//==============================================================================
std::optional<std::string> keepRelayCandidatesOnly (const std::string& sdp)
{
    static const std::string candidatePrefix = "a=candidate:";
    std::string kept;
    kept.reserve (sdp.size());
    bool relayLineKept = false;
    std::size_t start = 0;

    while (start < sdp.size())
    {
        const auto newline = sdp.find ('\n', start);
        // The end lies just past the newline, so "\r\n" stays part of its line, and a last line
        // without a newline is still read.
        const auto end = newline == std::string::npos ? sdp.size() : newline + 1;
        const auto line = std::string_view (sdp).substr (start, end - start);
        start = end;

        // Only lines that begin with the prefix are filtered; others, such as
        // "a=end-of-candidates", are kept.
        if (line.compare (0, candidatePrefix.size(), candidatePrefix) != 0)
        {
            kept.append (line);
        }
        else if (line.find (" typ relay") != std::string_view::npos)
        {
            kept.append (line);
            relayLineKept = true;
        }
    }

    if (!relayLineKept)
        return std::nullopt;
    return kept;
}

//==============================================================================
void rtcInstanceAcquire()
{
    auto& l = lifecycle();
    // Held through the whole load, so a second caller arriving meanwhile returns only once the
    // library is ready or has failed to load.
    std::lock_guard<std::mutex> lock (l.mutex);

    std::int64_t before;
    {
        std::lock_guard<std::mutex> countLock (l.countMutex);
        before = l.count++;
    }

    if (before != 0)
        return;

    logToDiagnostics ("RTC-LIFECYCLE: refcount 0->1, rtc::Preload() begin");
    const auto error = gstRtcPreload();
    // A failed load is logged but the count stays raised, so the caller still owes one release.
    // Warm-up runs only after a successful load.
    if (!error.empty())
        logToDiagnostics ("RTC-LIFECYCLE: WebRTC is unavailable - " + juce::String (error));
    else
        gstRtcWarmUp();
    logToDiagnostics ("RTC-LIFECYCLE: refcount 0->1, rtc::Preload() done");
}

void rtcInstanceRelease()
{
    auto& l = lifecycle();
    std::lock_guard<std::mutex> lock (l.mutex);

    std::int64_t before;
    {
        std::lock_guard<std::mutex> countLock (l.countMutex);
        // A release without a matching acquire is ignored, which keeps the count from going below
        // zero.
        if (l.count == 0)
            return;
        before = l.count--;
    }

    // With two holders the first release sees 2 and returns; the second sees 1 and goes on to
    // clean up.
    if (before != 1)
        return;

    logToDiagnostics ("RTC-LIFECYCLE: refcount 1->0, rtc::Cleanup() begin (joining global threads)");
    // Waits at most 5000 ms with the mutex held, so an acquire that arrives during clean-up starts
    // its load only after this wait ends.
    if (gstRtcCleanup().wait_for (std::chrono::milliseconds (cleanupWaitMs)) == std::future_status::ready)
        logToDiagnostics ("RTC-LIFECYCLE: refcount 1->0, rtc::Cleanup() done (global threads joined)");
    else
        logToDiagnostics ("RTC-LIFECYCLE: rtc::Cleanup() did not join within " + juce::String (cleanupWaitMs) +
                          " ms - proceeding; libdatachannel threads leak for the remaining process lifetime");
}

std::int64_t rtcInstanceCount()
{
    auto& l = lifecycle();
    // Taking the outer mutex too means this call waits for a load or clean-up in progress instead
    // of returning a count in the middle of one.
    std::lock_guard<std::mutex> lock (l.mutex);
    std::lock_guard<std::mutex> countLock (l.countMutex);
    return l.count;
}

} // namespace kestrove::rewrite::engine
