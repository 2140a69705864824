/*
 * Drives one WebRTC peer connection from text commands and measures round trips and throughput
 * over its data channel. handle sets up the connection and starts each measurement on a worker
 * thread, while the channel's callbacks bring in the peer's messages. onMessage stores what a
 * reply says in atomics and wakes the worker, which sits in waitFor. The measurements send on the
 * channel that adopt sets, so an offer or answer has to come before them.
 */
#include "rtcpeer/AdapterSession.h"

#include "rtcpeer/PeerMessages.h"
#include "rtcpeer/PeerSession.h"

#include "engine/rtc/SignalBlob.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace kestrove::rewrite::rtcpeer
{
namespace
{
constexpr int pongWaitMs = 30000; // a bound for a lost pong: loaded cores delay one by seconds
constexpr int countReplyWaitMs = 30000;
// pump fills the channel's buffer up to highWater (1048576 bytes), and the low-buffer callback
// refills it from this mark, so the gap between the two sets how much a refill sends.
constexpr std::uint64_t lowThreshold = 262144;

// Steady clock, so a change of the system time cannot distort a measured interval.
std::int64_t nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds> (steady_clock::now().time_since_epoch()).count();
}
} // namespace

AdapterSession::AdapterSession (const engine::GstPeerConnection::Configuration& c) : configuration (c) {}

AdapterSession::~AdapterSession()
{
    // Ends the refilling first, then joins the worker: it sends on the channel, so it has to be
    // gone before the connection is torn down.
    pumping = false;
    if (worker.joinable())
        worker.join();
    extraChannels.clear();
    connection.reset();
}

void AdapterSession::make()
{
    connection = std::make_unique<engine::GstPeerConnection> (configuration);
    auto* pc = connection.get();
    pc->onGatheringStateChange (
        [pc] (engine::GstPeerConnection::GatheringState state)
        {
            // The link line waits for gathering to complete, so that its description already holds
            // the ICE candidates and one blob each way is enough.
            if (state != engine::GstPeerConnection::GatheringState::Complete)
                return;
            if (const auto description = pc->localDescription())
                say ("link " +
                     engine::encodeSignalBlob (description->type, description->sdp.data(), description->sdp.size()));
        });
    // The answering side creates no channel of its own for the measurements; it takes the
    // offerer's here.
    pc->onDataChannel ([this] (std::shared_ptr<engine::GstDataChannel> c) { adopt (std::move (c)); });
}

void AdapterSession::adopt (std::shared_ptr<engine::GstDataChannel> c)
{
    channel = c;
    c->setBufferedAmountLowThreshold (lowThreshold);
    c->onOpen ([] { say ("open"); });
    c->onMessage ([this] (const std::vector<std::uint8_t>& m) { onMessage (m); });
    c->onBufferedAmountLow ([this] { pump(); });
}

bool AdapterSession::handle (const juce::String& line)
{
    const auto words = juce::StringArray::fromTokens (line, " ", "");
    const auto& command = words[0];

    if (command == "quit")
        return false;

    if (command == "offer")
    {
        make();
        adopt (connection->createDataChannel ("kestrove"));
    }
    else if (command == "answer" || command == "accept")
    {
        const auto decoded = engine::decodeSignalBlob (words[1]);
        // An answering peer has no connection yet, whereas accept applies the answer to the one
        // that offer made.
        if (command == "answer")
            make();
        try
        {
            connection->setRemoteDescription ({ decoded.sdp.toStdString(), decoded.type.toStdString() });
            if (command == "accept")
                say ("accepted 1");
        }
        catch (const std::exception& e)
        {
            say ("accepted 0 " + juce::String (e.what()));
        }
    }
    else if (command == "channel" && connection != nullptr)
    {
        // A further channel on the open association, as a peer that opens more than one would.
        extraChannels.push_back (connection->createDataChannel (words[1].toStdString()));
        say ("channel-created");
    }
    else if (command == "echo")
        echo = words[1] == "on";
    else if (command == "ping" || command == "throughput")
    {
        // Assigning to a std::thread that is still joinable terminates the process, so a previous
        // run is waited for here and the command blocks until it ends.
        if (worker.joinable())
            worker.join();
        const auto size = words[2].getIntValue();
        if (command == "ping")
            worker = std::thread ([this, n = words[1].getIntValue(), size] { runPing (n, size); });
        else
            worker = std::thread ([this, s = words[1].getDoubleValue(), size] { runThroughput (s, size); });
    }
    else
        say ("error unknown command " + command);
    return true;
}

bool AdapterSession::send (const juce::MemoryBlock& message)
{
    try
    {
        channel->send (static_cast<const std::uint8_t*> (message.getData()), message.getSize());
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void AdapterSession::onMessage (const std::vector<std::uint8_t>& bytes)
{
    // An empty message has no kind byte to read, so 0xff stands in for it.
    const auto kind = bytes.empty() ? 0xff : bytes[0];
    juce::MemoryBlock message (bytes.data(), bytes.size());

    if (kind == PeerMessages::ping && echo.load())
    {
        // Only the kind byte changes, so the pong returns the ping's number at its full size.
        static_cast<std::uint8_t*> (message.getData())[0] = PeerMessages::pong;
        send (message);
    }
    else if (kind == PeerMessages::pong)
    {
        lastPong = PeerMessages::readU64 (message, 9);
        changed.notify_all();
    }
    else if (kind == PeerMessages::resetCount)
    {
        countedBytes = 0;
        counting = true;
    }
    else if (kind == PeerMessages::countRequest)
    {
        counting = false;
        send (PeerMessages::makeWithU64 (PeerMessages::countReply, countedBytes.load()));
    }
    else if (kind == PeerMessages::countReply)
    {
        countReply = PeerMessages::readU64 (message);
        // Raised after the value is stored, so a worker that sees the higher counter also reads
        // the new count.
        ++countReplies;
        changed.notify_all();
    }
    else if (counting.load())
        countedBytes += bytes.size();
    else
        say ("message size=" + juce::String ((juce::int64) bytes.size()) + " hash=" + PeerMessages::hashOf (message));
}

// Runs on the worker for the first fill and then in the low-buffer callback. The level is checked
// before each message, so the last one may take the buffer past highWater. A failed send ends the
// pass.
void AdapterSession::pump()
{
    while (pumping.load() && channel->bufferedAmount() < highWater)
        if (! send (PeerMessages::makeData ((std::size_t) pumpSize, ++sequence)))
            return;
}

// Returns the condition's value at the end, so false means the time ran out with it still unmet.
template<typename Condition>
bool AdapterSession::waitFor (Condition condition, int timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);
    return changed.wait_for (lock, std::chrono::milliseconds (timeoutMs), condition);
}

void AdapterSession::runPing (int count, int size)
{
    std::vector<std::int64_t> rtts;
    for (int i = 1; i <= count; ++i)
    {
        auto message = PeerMessages::makeWithU64 (PeerMessages::ping, (std::uint64_t) nowMicros(), (std::size_t) size);
        // The ping's number goes in bytes 9 to 16, lowest byte first, where onMessage looks for it
        // in the pong: ping 258 puts 2 in byte 9 and 1 in byte 10.
        for (int b = 0; b < 8; ++b)
            static_cast<std::uint8_t*> (message.getData())[9 + b] = (std::uint8_t) ((std::uint64_t) i >> (8 * b));

        const auto start = nowMicros();
        send (message);
        if (! waitFor ([this, i] { return lastPong.load() == (std::uint64_t) i; }, pongWaitMs))
        {
            say ("rtt error timeout");
            return;
        }
        rtts.push_back (nowMicros() - start);
    }

    std::sort (rtts.begin(), rtts.end());
    double mean = 0;
    for (auto r : rtts)
        mean += (double) r;
    mean /= (double) std::max<std::size_t> (1, rtts.size());
    // The percentiles are picked by index from the sorted times: of 200, p50 is the one at index
    // 100 and p99 the one at index 198.
    say ("rtt count=" + juce::String ((int) rtts.size()) + " p50us=" + juce::String (rtts[rtts.size() / 2]) +
         " p99us=" + juce::String (rtts[std::min (rtts.size() - 1, rtts.size() * 99 / 100)]) +
         " meanus=" + juce::String (mean, 1));
}

void AdapterSession::runThroughput (double seconds, int size)
{
    // A raised reply counter shows that an answer came; the byte count alone could not, as two
    // runs may report the same number.
    const auto repliesBefore = countReplies.load();
    send (PeerMessages::makeWithU64 (PeerMessages::resetCount, 0));
    pumpSize = size;
    pumping = true;

    const auto start = nowMicros();
    pump();
    // This wait is the length of the run; meanwhile the low-buffer callback keeps the channel
    // filled.
    waitFor ([this] { return ! pumping.load(); }, (int) (seconds * 1000));
    pumping = false;

    send (PeerMessages::makeWithU64 (PeerMessages::countRequest, 0));
    if (! waitFor ([&] { return countReplies.load() > repliesBefore; }, countReplyWaitMs))
    {
        say ("throughput error no count");
        return;
    }
    // The time runs until the reply is in, so it includes draining the buffer. Bytes per
    // microsecond equal megabytes per second: 50000000 bytes in 500000 us print as 100.00.
    const auto elapsedUs = nowMicros() - start;
    say ("throughput bytes=" + juce::String ((juce::int64) countReply.load()) +
         " ms=" + juce::String (elapsedUs / 1000) +
         " MBps=" + juce::String ((double) countReply.load() / (double) elapsedUs, 2));
}

} // namespace kestrove::rewrite::rtcpeer
