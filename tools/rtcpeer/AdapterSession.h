#pragma once

#include "engine/rtc/GstDataChannel.h"
#include "engine/rtc/GstPeerConnection.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrove::rewrite::rtcpeer
{

/** The same peer one layer down, for the benchmarks' baseline: the WebRTC adapter used directly, as the
    evaluated prototype used webrtcbin (no transport queue, no writer thread; its callback thread pumps).
    Commands: offer, answer <blob>, accept <blob>, channel <label> (open one more channel), echo on|off,
    ping <n> <size>, throughput <s> <size>, quit. */
class AdapterSession
{
public:
    explicit AdapterSession (const engine::GstPeerConnection::Configuration& configuration);
    ~AdapterSession();

    /** Message thread. Returns false for "quit". */
    bool handle (const juce::String& line);

private:
    void make();
    void adopt (std::shared_ptr<engine::GstDataChannel> channel);
    void onMessage (const std::vector<std::uint8_t>& message);
    void pump();
    bool send (const juce::MemoryBlock& message);
    void runPing (int count, int size);
    void runThroughput (double seconds, int size);
    template<typename Condition>
    bool waitFor (Condition condition, int timeoutMs);

    engine::GstPeerConnection::Configuration configuration;
    std::unique_ptr<engine::GstPeerConnection> connection;
    std::shared_ptr<engine::GstDataChannel> channel;
    std::vector<std::shared_ptr<engine::GstDataChannel>> extraChannels;
    std::thread worker;

    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> echo { false };
    std::atomic<bool> counting { false };
    std::atomic<bool> pumping { false };
    std::atomic<std::uint64_t> countedBytes { 0 };
    std::atomic<std::uint64_t> countReply { 0 };
    std::atomic<std::uint64_t> countReplies { 0 };
    std::atomic<std::uint64_t> lastPong { 0 };
    std::atomic<std::uint32_t> sequence { 0 };
    int pumpSize = 0;
    std::uint64_t highWater = 1048576;
};

} // namespace kestrove::rewrite::rtcpeer
