#pragma once

#include "rtcpeer/ChunkExchange.h"

#include "engine/rtc/GatherBudget.h"
#include "engine/rtc/IceConfig.h"
#include "engine/rtc/RtcTransport.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrove::rewrite::rtcpeer
{

/** Prints one line on stdout (whole lines, from any thread) for the driving test to read. */
void say (const juce::String& line);

/** One peer driven by text commands, one per line; it answers with lines of its own. Commands run on the
    message thread, as the product's pairing steps do; long measurements run on a worker thread.

        offer [budget]       make the offer; "link <blob>" when it is published (budget: arm the gather budget)
        answer <blob>        answer a pasted offer; "link <blob>" when published
        accept <blob>        apply a pasted answer; "accepted 1|0"
        send <size> [n] [zero]  n data messages of size bytes (zero: first byte 0); one "sent" line each
        pump <n> <size>      n data messages fed from onWritable; "pumped ..." when all are handed over
        echo on|off          send pings back as pongs
        ping <n> <size>      round trips; "rtt ..."
        throughput <s> <size> stream for s seconds; "throughput ..."
        stats                counters; "stats ..."
        path                 "path <type of the local candidate in use>"
        close                destroy the transport; "closed-local"
        chunks <n> <seed>    before offer/answer: hold n chunks of a session-like mix and exchange chunks with
                             the peer over the link (instead of test messages); "chunks ... digest=.."
        expect <n>           "converged count=.. digest=.. ms=.." once n chunks of the peer arrived
        receive on|off       the exchange takes (or ignores) what the peer offers and sends
        exchange             the exchange's counters; "exchange ..."
        quit                 end the process

    Events: "open ...", "message size=.. hash=..", "closed", "failed", "oversize". */
class PeerSession
{
public:
    PeerSession (engine::IceConfig ice, bool relayFirst);
    ~PeerSession();

    /** Message thread. Returns false for "quit". */
    bool handle (const juce::String& line);

private:
    class OneShot final : public juce::Timer
    {
    public:
        explicit OneShot (std::function<void()> f) : call (std::move (f)) {}
        void timerCallback() override
        {
            stopTimer();
            if (auto f = std::move (call))
                f();
        }

    private:
        std::function<void()> call;
    };

    engine::GatherBudget::CallAfterDelay sessionTimer();
    void makeTransport (bool offerer);
    void onMessage (engine::RtcTransport& t, const juce::MemoryBlock& message);
    void onWritable (engine::RtcTransport& t);
    void publish (const std::string& sdp, const std::string& type);
    void runPing (engine::RtcTransport& t, int count, int size);
    void runThroughput (engine::RtcTransport& t, double seconds, int size);
    void pumpWhileRoom (engine::RtcTransport& t);
    void printStats();
    bool handleExchange (const juce::StringArray& words);
    void dropTransport();
    bool waitFor (std::function<bool()> condition, int timeoutMs);

    engine::IceConfig ice;
    std::vector<std::unique_ptr<OneShot>> timers; // message thread only
    std::unique_ptr<ChunkExchange> exchange;      // set before the transport exists, kept until the session ends
    std::unique_ptr<engine::RtcTransport> transport;
    std::thread worker;

    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> echo { false };
    std::atomic<bool> counting { false };
    std::atomic<std::uint64_t> countedBytes { 0 };
    std::atomic<std::uint64_t> lastCountReply { 0 };
    std::atomic<std::uint64_t> countReplies { 0 };
    std::atomic<std::uint64_t> lastPongSequence { 0 };
    std::atomic<int> writableCalls { 0 };
    std::atomic<int> failedCalls { 0 };
    std::atomic<int> closedCalls { 0 };

    // The writer-thread pump.
    std::atomic<bool> pumping { false };
    std::atomic<int> pumpRemaining { 0 };
    std::atomic<bool> pumpUntilStopped { false };
    // One message, made before pumping starts and sent over and over: making each afresh would be slower
    // than the link drains on a slow (sanitised) build, and the buffer would then never fill. Written only
    // while neither pump runs, before the flag that starts one.
    juce::MemoryBlock pumpMessage;
    std::atomic<std::uint32_t> sequence { 0 };
    std::uint64_t highWater = 1048576;
};

/** `rounds` times, `pairs` connected pairs open at once. */
struct CyclePhase
{
    int rounds = 0;
    int pairs = 1;
};

/** In one process, phase after phase: each round makes its phase's connected pairs at once, exchanges messages
    of 1, 65536 and 262144 bytes both ways and destroys them. Prints the thread and descriptor counts before the
    first phase and after the last. */
int runCycles (const std::vector<CyclePhase>& phases, const engine::IceConfig& ice);

/** Threads and open descriptors of this process. */
int countThreads();
int countDescriptors();

} // namespace kestrove::rewrite::rtcpeer
