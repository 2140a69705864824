#pragma once

#include "engine/rtc/SignalSession.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrove::rewrite::engine
{

/** The TCP dials of LAN pairing, one short-lived thread each. Every thread stays joinable and is joined:
    finished ones when the next dial starts, the rest by `stopAll`, which makes a pending connect give up
    within 50 ms (and never waits longer than the connect time-out). So no dial outlives its owner, and none
    runs code of a module the host has unloaded meanwhile. */
class LanDialer
{
public:
    static constexpr int connectTimeoutMs = 4000;

    using Done = std::function<void (std::shared_ptr<SignalSession> session)>;

    LanDialer() = default;
    /** Stops every dial. */
    ~LanDialer();

    LanDialer (const LanDialer&) = delete;
    LanDialer& operator= (const LanDialer&) = delete;

    /** Dials host:port on a new thread; `done` runs on that thread with the session, or none when the connect
        failed, timed out or was stopped. Refused (false, `done` never runs) after `stopAll` until `rearm`. */
    bool dial (const juce::String& host, int port, Done done);

    /** Stops the pending connects and joins every dial thread. Never call it from inside `done`. */
    void stopAll();
    /** Accepts dials again after `stopAll`. */
    void rearm();

    /** Dial threads not joined yet. */
    std::size_t threadCount();

private:
    struct Dial
    {
        std::thread thread;
        std::atomic<bool> finished { false };
    };

    void joinFinished();

    std::mutex mutex;
    std::list<std::unique_ptr<Dial>> dials;
    std::atomic<bool> stopping { false };
};

} // namespace kestrove::rewrite::engine
