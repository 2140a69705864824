#pragma once

#include "engine/rtc/SignalSession.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrove::rewrite::engine
{

/** The accept budget of the signal listener: one fixed window of 5000 ms, started at the listener's start and
    then by the first connection after the previous window ran out, takes 8 connections; the rest are dropped,
    and only the first drop of a window is worth a log line. */
class AcceptRateLimiter
{
public:
    static constexpr int maxPerWindow = 8;
    static constexpr std::int64_t windowMs = 5000;

    enum class Verdict
    {
        take,
        dropAndLog,
        drop
    };

    explicit AcceptRateLimiter (std::int64_t startMs) : windowStartMs (startMs) {}

    Verdict admit (std::int64_t nowMs);

private:
    std::int64_t windowStartMs;
    int taken = 0;
    bool logged = false;
};

/** The TCP listener of LAN signalling: a thread ("LanSignalListener") accepting on an ephemeral port of every
    address, each taken connection handed to `onAccept` as a new SignalSession on the listener thread. */
class SignalListener : private juce::Thread
{
public:
    static constexpr const char* rateLimitLine =
        "LAN-SIGNAL: accept rate limit hit (> 8 in 5000 ms) - dropping inbound connection";

    /** A null clock means the monotonic millisecond counter. */
    explicit SignalListener (std::function<std::int64_t()> clock = {});
    /** Stops the thread and closes the listening socket. */
    ~SignalListener() override;

    /** Set before `start`; called on the listener thread. Without it, connections are closed. */
    std::function<void (std::shared_ptr<SignalSession>)> onAccept;

    /** Listens on a free port (address reuse on) and starts the thread; false (port 0) when the socket cannot
        be made, bound or put to listening. A running listener is stopped first. */
    bool start();
    /** Stops the thread and closes the socket; the port goes back to 0. */
    void stop();

    int getPort() const noexcept { return port.load(); }
    bool isListening() const { return isThreadRunning(); }

private:
    void run() override;

    std::function<std::int64_t()> clock;
    int listenSocket = -1;
    std::atomic<int> port { 0 };
};

} // namespace kestrove::rewrite::engine
