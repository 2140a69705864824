/*
 * Drives one end of a test connection from text commands and answers in lines on standard output.
 * handle builds a transport for offer or answer, its callbacks print the description as a link,
 * and the other end takes that link through answer or accept. Command handling, transport
 * callbacks and a single worker thread for ping and throughput share atomics, and waitFor sleeps
 * on changed until a callback has moved them. Once a ChunkExchange exists, incoming messages go to
 * it instead of the ping and count protocol. The worker uses the transport by reference, so
 * closing joins it first.
 */
#include "rtcpeer/PeerSession.h"

#include "rtcpeer/PeerMessages.h"

#include "engine/rtc/GatherBudget.h"
#include "engine/rtc/SignalBlob.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

namespace kestrove::rewrite::rtcpeer
{
namespace
{
constexpr int pongWaitMs = 30000; // a bound for a lost pong: loaded cores delay one by seconds
constexpr int countReplyWaitMs = 30000;
constexpr std::uint32_t budgetSlot = 1;

std::mutex& outputMutex()
{
    static std::mutex m;
    return m;
}

std::int64_t nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds> (steady_clock::now().time_since_epoch()).count();
}

juce::String blobOf (const std::string& sdp, const std::string& type)
{
    return engine::encodeSignalBlob (type, sdp.data(), sdp.size());
}
} // namespace

// One lock for a whole line keeps threads from mixing their output, and endl flushes, so a reader
// at the other end of a pipe sees the line at once.
void say (const juce::String& line)
{
    std::lock_guard<std::mutex> lock (outputMutex());
    std::cout << line.toStdString() << std::endl;
}

PeerSession::PeerSession (engine::IceConfig i, bool relayFirst) : ice (std::move (i))
{
    ice.relayFirst = relayFirst;
}

// The order matters: the flag ends a throughput run's pumping, the join waits for the worker that
// uses the transport, and the exchange goes last because the transport's callbacks use it. A ping
// run is not cut short but waited out.
PeerSession::~PeerSession()
{
    pumpUntilStopped = false;
    if (worker.joinable())
        worker.join();
    dropTransport();
    exchange.reset();
}

// The exchange hears of the loss while the transport still exists. A second call finds no
// transport and does nothing.
void PeerSession::dropTransport()
{
    if (exchange != nullptr && transport != nullptr)
        exchange->disconnected (*transport);
    transport.reset();
}

// Callers open the channel or set the remote description only after this returns, so the callbacks
// are in place by then. A transport from an earlier command is replaced.
void PeerSession::makeTransport (bool offerer)
{
    // Paired by pasted links: the answerer waits for its reply to be pasted back as the module's joiner does.
    auto config = ice;
    if (! offerer)
        config.checksIdleTimeoutMs = 60000;
    transport = std::make_unique<engine::RtcTransport> (offerer, config);
    auto* t = transport.get();

    // The callbacks use the transport they belong to: it outlives every callback it runs.
    t->onMessage = [this, t] (const juce::MemoryBlock& m) { onMessage (*t, m); };
    t->onGatheredDescription = [this] (const std::string& sdp, const std::string& type) { publish (sdp, type); };
    t->onChannelOpen = [this, t]
    {
        if (exchange != nullptr)
            exchange->connected (*t);
        // Written when the queue has gone out: what was queued before the channel opened is counted as sent.
        say ("open bytesSent=" + juce::String ((juce::int64) t->bytesSent.load()) +
             " pendingBytes=" + juce::String ((juce::int64) t->pendingBytes.load()));
    };
    t->onChannelClosed = [this, t]
    {
        if (exchange != nullptr)
            exchange->disconnected (*t);
        ++closedCalls;
        say ("closed");
    };
    t->onConnectionFailed = [this, t]
    {
        if (exchange != nullptr)
            exchange->disconnected (*t);
        ++failedCalls;
        say ("failed");
    };
    t->onWritable = [this, t] { onWritable (*t); };

    // When the first relay candidate arrived, counted from the transport's creation: a test of the gather
    // budget can only expect an early publication when the relay answered inside the budget's poll window.
    const auto createdUs = nowMicros();
    t->onLocalCandidate = [createdUs, said = false] (const std::string& candidate, const std::string&) mutable
    {
        if (said || candidate.find ("typ relay") == std::string::npos)
            return;
        said = true;
        say ("relay-candidate ms=" + juce::String ((nowMicros() - createdUs) / 1000));
    };
}

engine::GatherBudget::CallAfterDelay PeerSession::sessionTimer()
{
    // Owned by the session, so that timers still pending when it ends are stopped and freed with it.
    return [this] (int ms, std::function<void()> call)
    {
        timers.push_back (std::make_unique<OneShot> (std::move (call)));
        timers.back()->startTimer (ms);
    };
}

void PeerSession::publish (const std::string& sdp, const std::string& type)
{
    say ("link " + blobOf (sdp, type));
}

// Returns false for quit alone; a mistyped command prints an error and the session goes on. JUCE
// gives an empty string for an index past the end, so a missing number reads as 0 and a missing on
// as off.
bool PeerSession::handle (const juce::String& line)
{
    const auto words = juce::StringArray::fromTokens (line, " ", "");
    if (words.isEmpty())
        return true;
    const auto& command = words[0];

    if (command == "quit")
        return false;

    if (command == "offer")
    {
        makeTransport (true);
        transport->openDataChannel();
        if (words[1] == "budget")
        {
            auto* t = transport.get();
            // The lambda looks the transport up at the time of the call. The pointer is compared
            // before it is used, so a transport dropped or replaced meanwhile yields null, and so
            // does one whose description is already out.
            engine::scheduleGatherBudget ([this, t]
                                          { return transport.get() == t && ! t->descriptionEmitted ? t : nullptr; },
                                          budgetSlot, sessionTimer());
        }
        return true;
    }

    if (command == "answer")
    {
        const auto decoded = engine::decodeSignalBlob (words[1]);
        // Checked before makeTransport, so a bad link leaves an existing transport alone.
        if (decoded.sdp.isEmpty())
        {
            say ("error undecodable");
            return true;
        }
        makeTransport (false);
        auto* t = transport.get();
        if (! t->setRemoteDescription (decoded.sdp.toStdString(), decoded.type.toStdString()))
            say ("error refused");
        engine::scheduleGatherBudget ([this, t]
                                      { return transport.get() == t && ! t->descriptionEmitted ? t : nullptr; },
                                      budgetSlot, sessionTimer());
        return true;
    }

    if (command == "accept")
    {
        const auto decoded = engine::decodeSignalBlob (words[1]);
        // 0 covers three cases: no transport, a link that does not decode, and a description the
        // transport refuses.
        const bool ok = transport != nullptr && decoded.sdp.isNotEmpty() &&
                        transport->setRemoteDescription (decoded.sdp.toStdString(), decoded.type.toStdString());
        say ("accepted " + juce::String (ok ? 1 : 0));
        return true;
    }

    if (command == "send")
    {
        const auto size = (std::size_t) words[1].getLargeIntValue();
        // The count is at least 1. In "send 100 zero" the word zero reads as 0 and so gives one
        // message; "send 100 5 zero" sends five.
        const auto count = std::max (1, words.size() > 2 ? words[2].getIntValue() : 1);
        const bool zero = words.contains ("zero");
        for (int i = 0; i < count && transport != nullptr; ++i)
        {
            const auto message =
                zero ? PeerMessages::makeLeadingZero (size, ++sequence) : PeerMessages::makeData (size, ++sequence);
            transport->send (message);
            say ("sent size=" + juce::String ((juce::int64) message.getSize()) +
                 " hash=" + PeerMessages::hashOf (message));
        }
        return true;
    }

    if (command == "pump")
    {
        pumpMessage = PeerMessages::makeData ((std::size_t) words[2].getIntValue(), ++sequence);
        writableCalls = 0;
        pumpRemaining = words[1].getIntValue();
        // Set last: the writer thread looks at this flag before it touches the message and the
        // count. Without a transport the pump stays armed until a later one turns writable.
        pumping = true;
        if (transport != nullptr)
            pumpWhileRoom (*transport);
        return true;
    }

    if (command == "echo")
    {
        echo = words[1] == "on";
        return true;
    }

    if (command == "ping" || command == "throughput")
    {
        // One worker at a time, since runs share the pong and count fields. A new command
        // therefore blocks until the previous run has ended.
        if (worker.joinable())
            worker.join();
        if (transport == nullptr)
            return true;
        auto* t = transport.get();
        // Numbers are parsed here and captured by value, because words may be gone by the time the
        // thread runs.
        const auto size = words[2].getIntValue();
        if (command == "ping")
            worker = std::thread ([this, t, n = words[1].getIntValue(), size] { runPing (*t, n, size); });
        else
            worker = std::thread ([this, t, s = words[1].getDoubleValue(), size] { runThroughput (*t, s, size); });
        return true;
    }

    if (command == "stats")
    {
        printStats();
        return true;
    }

    if (command == "path")
    {
        say ("path " + juce::String (transport != nullptr ? transport->selectedCandidateType() : 0));
        return true;
    }

    if (command == "close")
    {
        // Same order as in the destructor, but the exchange and its chunks stay for a later offer
        // or answer.
        pumpUntilStopped = false;
        if (worker.joinable())
            worker.join();
        dropTransport();
        say ("closed-local");
        return true;
    }

    if (handleExchange (words))
        return true;

    say ("error unknown command " + command);
    return true;
}

bool PeerSession::handleExchange (const juce::StringArray& words)
{
    const auto& command = words[0];
    if (command == "chunks")
    {
        // The link's callbacks read the exchange without a lock: it must exist before the link does.
        if (transport != nullptr || exchange != nullptr)
        {
            say ("error chunks must come once, before offer or answer");
            return true;
        }
        exchange = std::make_unique<ChunkExchange> ([] (const juce::String& line) { say (line); });
        exchange->fill (words[1].getIntValue(), (std::uint32_t) words[2].getLargeIntValue());
        return true;
    }

    if (command != "expect" && command != "receive" && command != "exchange")
        return false;
    if (exchange == nullptr)
    {
        say ("error no exchange");
        return true;
    }
    if (command == "expect")
        exchange->expect (words[1].getIntValue());
    else if (command == "receive")
        exchange->setReceiving (words[1] == "on");
    else
        say (exchange->statsLine());
    return true;
}

void PeerSession::onMessage (engine::RtcTransport& t, const juce::MemoryBlock& message)
{
    if (exchange != nullptr)
    {
        exchange->received (message);
        return;
    }

    // An empty message gets 0xff, which matches no kind, and is counted or printed like data.
    const auto kind = message.getSize() > 0 ? static_cast<const std::uint8_t*> (message.getData())[0] : 0xff;

    if (kind == PeerMessages::ping && echo.load())
    {
        juce::MemoryBlock pong (message);
        static_cast<std::uint8_t*> (pong.getData())[0] = PeerMessages::pong;
        t.send (pong);
        return;
    }
    if (kind == PeerMessages::pong)
    {
        // Offset 9 skips the kind byte and the 8-byte timestamp; runPing puts its round number
        // there.
        lastPongSequence = PeerMessages::readU64 (message, 9);
        changed.notify_all();
        return;
    }
    // From here until a count request, data is added up and not printed, so hashing and output do
    // not slow a measured run.
    if (kind == PeerMessages::resetCount)
    {
        countedBytes = 0;
        counting = true;
        return;
    }
    if (kind == PeerMessages::countRequest)
    {
        counting = false;
        t.send (PeerMessages::makeWithU64 (PeerMessages::countReply, countedBytes.load()));
        return;
    }
    if (kind == PeerMessages::countReply)
    {
        // The value goes in before the counter rises: runThroughput waits for the counter and then
        // reads the value.
        lastCountReply = PeerMessages::readU64 (message);
        ++countReplies;
        changed.notify_all();
        return;
    }

    if (counting.load())
    {
        countedBytes += message.getSize();
        return;
    }
    say ("message size=" + juce::String ((juce::int64) message.getSize()) + " hash=" + PeerMessages::hashOf (message));
}

void PeerSession::onWritable (engine::RtcTransport& t)
{
    ++writableCalls;
    if (exchange != nullptr)
        exchange->writable();
    pumpWhileRoom (t);
}

// Fills the send buffer up to highWater and returns; the next onWritable takes up from there. A
// timed run goes ahead of a counted one.
void PeerSession::pumpWhileRoom (engine::RtcTransport& t)
{
    if (pumpUntilStopped.load())
    {
        while (pumpUntilStopped.load() && t.bufferedAmount() < highWater)
            t.send (pumpMessage);
        return;
    }

    if (! pumping.load())
        return;

    // The "pump" command and the writer thread (onWritable) both pump: each message is claimed before it is
    // sent, so that together they send exactly the count asked for.
    auto claimOne = [this]
    {
        auto left = pumpRemaining.load();
        // A failed swap reloads left, so the loop retries with the fresh value and the count does
        // not drop below zero. With 1 left and two threads, one claims it and the other sees 0.
        while (left > 0 && ! pumpRemaining.compare_exchange_weak (left, left - 1))
        {
        }
        return left > 0;
    };
    // Room is tested first because a claim cannot be handed back: claiming and then finding the
    // buffer full would lose a message.
    while (t.bufferedAmount() < highWater && claimOne())
        t.send (pumpMessage);

    // The atomic swap lets just one of the pumping threads print the line.
    if (pumpRemaining.load() == 0 && pumping.exchange (false))
        say ("pumped writable=" + juce::String (writableCalls.load()));
}

void PeerSession::runPing (engine::RtcTransport& t, int count, int size)
{
    std::vector<std::int64_t> rtts;
    for (int i = 1; i <= count; ++i)
    {
        auto message = PeerMessages::makeWithU64 (PeerMessages::ping, (std::uint64_t) nowMicros(), (std::size_t) size);
        for (int b = 0; b < 8; ++b)
            static_cast<std::uint8_t*> (message.getData())[9 + b] = (std::uint8_t) ((std::uint64_t) i >> (8 * b));

        const auto start = nowMicros();
        t.send (message);
        // One ping is in flight at a time, so none queues behind another. A timeout ends the run
        // without a summary.
        if (! waitFor ([this, i] { return lastPongSequence.load() == (std::uint64_t) i; }, pongWaitMs))
        {
            say ("rtt error timeout");
            return;
        }
        rtts.push_back (nowMicros() - start);
    }

    std::sort (rtts.begin(), rtts.end());
    // For 100 sorted values p50 takes index 50 and p99 index 99; the min keeps p = 1 inside the
    // list.
    auto percentile = [&rtts] (double p) { return rtts[std::min (rtts.size() - 1, (std::size_t) (p * rtts.size()))]; };
    double mean = 0;
    for (auto r : rtts)
        mean += (double) r;
    mean /= std::max<std::size_t> (1, rtts.size());
    say ("rtt count=" + juce::String ((int) rtts.size()) + " p50us=" + juce::String (percentile (0.5)) +
         " p99us=" + juce::String (percentile (0.99)) + " meanus=" + juce::String (mean, 1));
}

void PeerSession::runThroughput (engine::RtcTransport& t, double seconds, int size)
{
    const auto repliesBefore = countReplies.load();
    t.send (PeerMessages::makeWithU64 (PeerMessages::resetCount, 0));
    writableCalls = 0;
    // Message before flag: once the flag is up, the writer thread may send it.
    pumpMessage = PeerMessages::makeData ((std::size_t) size, ++sequence);
    pumpUntilStopped = true;

    const auto start = nowMicros();
    pumpWhileRoom (t);
    waitFor ([&] { return ! pumpUntilStopped.load(); }, (int) (seconds * 1000));
    pumpUntilStopped = false;

    t.send (PeerMessages::makeWithU64 (PeerMessages::countRequest, 0));
    if (! waitFor ([&] { return countReplies.load() > repliesBefore; }, countReplyWaitMs))
    {
        say ("throughput error no count");
        return;
    }

    // Covers the time for the buffered data to drain and the count to return, not just the seconds
    // of sending.
    const auto elapsedUs = nowMicros() - start;
    const auto bytes = lastCountReply.load();
    // Bytes per microsecond are millions of bytes per second: 50000000 bytes in 1000000 us print
    // as 50.00.
    say ("throughput bytes=" + juce::String ((juce::int64) bytes) + " ms=" + juce::String (elapsedUs / 1000) +
         " MBps=" + juce::String ((double) bytes / (double) elapsedUs, 2) +
         " writable=" + juce::String (writableCalls.load()));
}

// The condition is tested before the first sleep, so one that already holds returns at once; false
// means the time ran out.
bool PeerSession::waitFor (std::function<bool()> condition, int timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);
    return changed.wait_for (lock, std::chrono::milliseconds (timeoutMs), condition);
}

void PeerSession::printStats()
{
    auto* t = transport.get();
    if (t == nullptr)
    {
        say ("stats none");
        return;
    }
    // The values are read one after another while callbacks may change them, so they are no single
    // snapshot. failed and closed add up over the session's transports; the byte counts belong to
    // the current one.
    say ("stats open=" + juce::String (t->open.load() ? 1 : 0) +
         " bytesSent=" + juce::String ((juce::int64) t->bytesSent.load()) +
         " bytesReceived=" + juce::String ((juce::int64) t->bytesReceived.load()) +
         " oversize=" + juce::String ((juce::int64) t->oversizeReceived.load()) +
         " droppedPending=" + juce::String ((juce::int64) t->droppedPending.load()) +
         " pendingBytes=" + juce::String ((juce::int64) t->pendingBytes.load()) +
         " extraChannels=" + juce::String ((juce::int64) t->extraChannels.load()) +
         " refused=" + juce::String ((juce::int64) t->refusedSends.load()) +
         " droppedFragments=" + juce::String ((juce::int64) t->droppedFragments.load()) +
         " relaySeen=" + juce::String (t->relayCandidateSeen.load() ? 1 : 0) +
         " failed=" + juce::String (failedCalls.load()) + " closed=" + juce::String (closedCalls.load()) +
         " writable=" + juce::String (writableCalls.load()) + " quiet=" + juce::String ((juce::int64) t->quietMs()));
}

} // namespace kestrove::rewrite::rtcpeer
