#pragma once

// Internal to the RTC adapter (GstPeerConnection.cpp, GstDataChannel.cpp, GstRtcCore.cpp): the only header
// that includes GStreamer.

#include "engine/rtc/DataChannelFraming.h"
#include "engine/rtc/GstDataChannel.h"
#include "engine/rtc/GstPeerConnection.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrove::rewrite::engine
{

/** The serial callback thread of one peer connection. GStreamer threads post events here and return at
    once; the owner's callbacks run here, one at a time, in posting order. It also ticks a periodic task
    (the heartbeat). Its state is shared with the thread, so that stopping it from its own thread (the
    thread is then left to end by itself) never frees what the thread still uses. */
class GstCallbackQueue
{
public:
    GstCallbackQueue (std::function<void()> tick, int tickMs);
    ~GstCallbackQueue();

    /** False once stopped. bytes counts towards the backlog that waitForRoom bounds. */
    bool post (std::function<void()> task, std::size_t bytes = 0);

    /** Holds a GStreamer receiving thread while more than maxBytes of posted messages are waiting, so that
        a slow owner slows the peer down through SCTP instead of growing memory. Returns when there is room,
        when the queue stops or when abandon is set (checked at least every 50 ms). */
    void waitForRoom (std::size_t maxBytes, const std::atomic<bool>& abandon);

    /** No task starts after this returns; a task already running is waited for, unless this is called from
        the queue's own thread. Pending tasks are dropped. */
    void stop();

    bool onQueueThread() const;

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable room;
        std::deque<std::pair<std::function<void()>, std::size_t>> tasks;
        std::size_t backlogBytes = 0;
        bool stopped = false;
        std::thread::id threadId;
        std::function<void()> tick;
        std::chrono::milliseconds tickInterval;
    };

    static void run (std::shared_ptr<State> state);

    std::shared_ptr<State> state;
    std::thread thread;
};

/** GLib hands some of our objects from one thread to another under its own locks and reference counts:
    a handler's data from the thread that connects it to the thread that emits the signal, and back to the
    thread that drops the closure. ThreadSanitizer cannot see those (GLib is not instrumented), so each such
    hand-over is told to it: what a thread did before handingOver (object) happens before what another does
    after handedOver (object), as GLib guarantees for the calls below. Nothing in other builds. */
inline void handingOver ([[maybe_unused]] const void* object) noexcept
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release (const_cast<void*> (object));
#endif
}

inline void handedOver ([[maybe_unused]] const void* object) noexcept
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire (const_cast<void*> (object));
#endif
}

/** A GObject signal connection whose handler reaches its core through a weak reference that lives as long
    as the closure, so a handler still running on a GStreamer thread while the core is torn down never
    touches freed memory. */
struct GstSignalHandle
{
    gpointer instance = nullptr;
    gulong id = 0;
};

/** The weak reference is complete before g_signal_connect_data publishes the handler under GLib's signal
    lock, which every emission takes before calling it; GLib holds the closure until a running handler has
    returned, however it is disconnected meanwhile, and frees the reference only then. */
template<typename Core>
GstSignalHandle connectWeak (gpointer instance, const char* signal, GCallback callback,
                             const std::shared_ptr<Core>& core)
{
    auto* data = new std::weak_ptr<Core> (core);
    handingOver (data);
    const auto id = g_signal_connect_data (
        instance, signal, callback, data,
        [] (gpointer d, GClosure*)
        {
            handedOver (d);
            delete static_cast<std::weak_ptr<Core>*> (d);
        },
        GConnectFlags (0));
    return { instance, id };
}

/** The core a handler connected by connectWeak belongs to, or null once it is gone. Runs on a GStreamer
    thread, between the connection and the release of the closure (see connectWeak). */
template<typename Core>
std::shared_ptr<Core> lockCore (gpointer userData)
{
    handedOver (userData);
    auto core = static_cast<std::weak_ptr<Core>*> (userData)->lock();
    handingOver (userData);
    return core;
}

void disconnectAll (std::vector<GstSignalHandle>& handles);

inline std::atomic<int> debugPeerCores { 0 };
inline std::atomic<int> debugChannelCores { 0 };
struct GstChannelCore
{
    std::weak_ptr<GstPeerCore> peer;
    GstWebRTCDataChannel* channel = nullptr; // our reference, dropped with the core

    mutable std::mutex callbackMutex;
    std::function<void()> onOpen;
    std::function<void()> onClosed;
    std::function<void (const std::vector<std::uint8_t>&)> onMessage;
    std::function<void()> onBufferedAmountLow;
    std::function<void (std::uint64_t)> onOversizeMessage;
    std::function<void (std::uint64_t)> onDroppedFrames;

    std::mutex sendMutex; // keeps the frames of one message (and heartbeats) together
    std::mutex receiveMutex;
    FrameReassembler reassembler;

    std::atomic<bool> open { false };
    std::atomic<bool> openPosted { false };
    std::atomic<bool> closePosted { false };
    std::atomic<bool> closeRequested { false };
    std::atomic<bool> closedByStack { false };
    std::atomic<bool> receiveStalled { false }; // a receiving thread waits for the owner to catch up
    std::atomic<std::int64_t> lastHeardMs { 0 };
    std::atomic<bool> heartbeatHeard { false }; // the peer sends heartbeats, so its silence means it is gone
    std::int64_t lastHeartbeatSentMs = 0; // callback thread only
    std::atomic<std::uint64_t> bytesQueued { 0 }; // every frame handed to the channel
    std::uint64_t lastHandedOn = 0;               // callback thread only: the most bytes seen passed on to SCTP
    std::uint64_t lastBuffered = 0; // callback thread only: the channel's buffered amount at the last tick

    std::vector<GstSignalHandle> handlers;

    explicit GstChannelCore (std::size_t maxMessageSize) : reassembler (maxMessageSize) { ++debugChannelCores; }
    ~GstChannelCore();

    GstChannelCore (const GstChannelCore&) = delete;
    GstChannelCore& operator= (const GstChannelCore&) = delete;

    /** Sends one frame; false when the stack refuses it (the error text in error). */
    bool sendFrame (const std::uint8_t* header, std::size_t headerBytes, const std::uint8_t* payload,
                    std::size_t payloadBytes, std::string& error);
};

struct GstPeerCore : std::enable_shared_from_this<GstPeerCore>
{
    GstPeerCore() { ++debugPeerCores; }
    ~GstPeerCore() { --debugPeerCores; }
    GstPeerConnection::Configuration configuration;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::unique_ptr<GstCallbackQueue> queue;

    std::atomic<bool> closing { false };
    std::atomic<bool> tornDown { false };
    std::atomic<int> state { (int)GstPeerConnection::State::New };
    std::atomic<int> reportedState { (int)GstPeerConnection::State::New };
    std::atomic<int> gathering { (int)GstPeerConnection::GatheringState::New };
    std::atomic<std::size_t> remoteMaxMessageSize { DataChannelFraming::maxFrameBytes };
    std::int64_t lastTickMs = 0; // callback thread only

    mutable std::mutex mutex; // the callbacks, channels, mids and the negotiation flag
    std::condition_variable changed;
    std::function<void (const GstPeerConnection::Description&)> onLocalDescription;
    std::function<void (const GstPeerConnection::Candidate&)> onLocalCandidate;
    std::function<void (GstPeerConnection::State)> onStateChange;
    std::function<void (GstPeerConnection::GatheringState)> onGatheringStateChange;
    std::function<void (std::shared_ptr<GstDataChannel>)> onDataChannel;
    std::vector<std::shared_ptr<GstChannelCore>> channels;
    std::vector<std::string> localMids;
    std::vector<std::string> remoteMids;
    bool negotiationStarted = false;

    std::vector<GstSignalHandle> handlers;

    /** A reference to webrtcbin for one operation, or null once the connection is torn down. */
    GstElement* webrtcRef() const;

    /** Runs fn on the callback thread unless the connection is closing by then. */
    void post (std::function<void (GstPeerCore&)> fn, std::size_t bytes = 0);
};

/** Waits for a promise of webrtcbin with a bound, giving up at once when the connection starts closing.
    True when the promise was answered without an error; reply is then the answer (owned by the promise,
    possibly null). Otherwise the reason is in error. */
class GstPromiseWait
{
public:
    GstPromiseWait();
    ~GstPromiseWait();

    GstPromise* promise() const noexcept { return handle; }
    bool wait (const GstPeerCore& core, int timeoutMs, const GstStructure*& reply, std::string& error);

private:
    struct Signal
    {
        std::mutex mutex;
        std::condition_variable done;
        bool changed = false;
    };

    static void promiseChanged (GstPromise* promise, gpointer data);

    GstPromise* handle = nullptr;
    std::shared_ptr<Signal> signal;
};

std::int64_t steadyMs();

/** The description's text with this end's message limit announced, as the application section wants it. */
std::string announceMaxMessageSize (const std::string& sdp, std::size_t maxMessageSize);

/** The limit a description announces; 65536 when it announces none, no limit for 0. */
std::size_t announcedMaxMessageSize (const std::string& sdp);

/** The "a=mid:" values in m-line order. */
std::vector<std::string> midsOf (const std::string& sdp);

void noteConnectionStarted();
void noteConnectionFinished();

/** Runs work on a helper thread and waits for it at most boundMs; true when it ended in time. A longer run is left
    to finish on its own, and whenLate runs on the helper thread once it has (never when it ended in time). */
bool runWithinBound (std::function<void()> work, int boundMs, std::function<void()> whenLate);

} // namespace kestrove::rewrite::engine
