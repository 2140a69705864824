/*
 * Runs a connection's callbacks on one worker thread and supplies the waits, SDP helpers and
 * process-wide count that connection code relies on. GstPeerCore::post hands work to
 * GstCallbackQueue, whose thread runs tasks in posting order and a periodic tick between them.
 * GstPromiseWait turns an asynchronous webrtcbin answer into a bounded wait that gives up once the
 * core is closing. Each started connection must be matched by one finished call, because
 * gstRtcCleanup's futures complete when that count reaches zero. User code, meaning tasks, ticks
 * and late handlers, runs with no lock of this code held.
 */
#include "engine/rtc/GstRtcCore.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <pthread.h>

#include <limits>
#include <sstream>

namespace kestrove::rewrite::engine
{
namespace
{
// Upper bound on how late a wait notices a plain atomic flag (abandon, closing): setting one need
// not notify the condition variable, so the waits wake and look again.
constexpr int roomCheckMs = 50;
// Linux limits thread names to 15 characters plus the terminator; a longer name makes
// pthread_setname_np fail and leaves the thread unnamed.
constexpr const char* callbackThreadName = "rtc callbacks";

// Process-wide count of live connections and the promises to fulfil when it drops to zero. Waiters
// are stored only while live is not 0, and the mutex guards both together.
struct Lifetimes
{
    std::mutex mutex;
    int live = 0;
    std::vector<std::promise<void>> waiters;
};

Lifetimes& lifetimes()
{
    static Lifetimes instance;
    return instance;
}
} // namespace

//==============================================================================
GstCallbackQueue::GstCallbackQueue (std::function<void()> tick, int tickMs) : state (std::make_shared<State>())
{
    // The tick and its interval must be set before the thread starts, since run reads them without
    // taking the mutex.
    state->tick = std::move (tick);
    state->tickInterval = std::chrono::milliseconds (tickMs);
    thread = std::thread (run, state);
    std::lock_guard<std::mutex> lock (state->mutex);
    state->threadId = thread.get_id();
}

GstCallbackQueue::~GstCallbackQueue()
{
    stop();
}

// Returns false, dropping the task, once the queue is stopped. The bytes count towards the backlog
// until the task has finished, not merely until it is taken off the queue.
bool GstCallbackQueue::post (std::function<void()> task, std::size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock (state->mutex);
        if (state->stopped)
            return false;
        state->tasks.emplace_back (std::move (task), bytes);
        state->backlogBytes += bytes;
    }
    state->wake.notify_one();
    return true;
}

// Blocks while more than maxBytes are queued or running, until the queue stops or abandon is set.
// Calling it from a task can stall: that task's own bytes are released only after it returns.
void GstCallbackQueue::waitForRoom (std::size_t maxBytes, const std::atomic<bool>& abandon)
{
    std::unique_lock<std::mutex> lock (state->mutex);
    while (state->backlogBytes > maxBytes && !state->stopped && !abandon.load())
        state->room.wait_for (lock, std::chrono::milliseconds (roomCheckMs));
}

// Discards tasks that have not begun and waits for the running one, unless called from the queue's
// own thread. A second call finds no joinable thread and returns.
void GstCallbackQueue::stop()
{
    {
        std::lock_guard<std::mutex> lock (state->mutex);
        state->stopped = true;
        state->tasks.clear();
        state->backlogBytes = 0;
    }
    state->wake.notify_all();
    state->room.notify_all();

    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // the task running now is the caller; the thread ends when it returns
    else
        thread.join();
}

bool GstCallbackQueue::onQueueThread() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->threadId == std::this_thread::get_id();
}

// Takes its own reference to the state, so a thread detached by stop can still finish its loop
// after the queue object is gone.
void GstCallbackQueue::run (std::shared_ptr<State> state)
{
    pthread_setname_np (pthread_self(), callbackThreadName);
    auto nextTick = std::chrono::steady_clock::now() + state->tickInterval;
    std::unique_lock<std::mutex> lock (state->mutex);

    while (!state->stopped)
    {
        if (state->tasks.empty())
        {
            if (state->wake.wait_until (lock, nextTick) == std::cv_status::timeout && !state->stopped)
            {
                // Counted from now rather than from the missed deadline, so a long delay causes
                // one tick and not a burst of catch-up ticks.
                nextTick = std::chrono::steady_clock::now() + state->tickInterval;
                lock.unlock();
                if (state->tick)
                    state->tick();
                lock.lock();
            }
            continue;
        }

        // The task is moved out and popped before unlocking, so it can post further tasks or call
        // stop, which clears the deque, without touching itself.
        auto [task, bytes] = std::move (state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();

        try
        {
            task();
        }
        catch (const std::exception& e)
        {
            logToDiagnostics (juce::String ("PAIR: webrtc callback threw: ") + e.what() +
                              " (suppressed to avoid std::terminate)");
        }
        catch (...)
        {
            logToDiagnostics ("PAIR: webrtc callback threw (suppressed to avoid std::terminate)");
        }

        task = nullptr; // whatever the task captured goes before the lock is taken again
        lock.lock();
        // stop may have zeroed the backlog while the task ran. With bytes 100 and a backlog of 0
        // this subtracts 0 instead of wrapping the unsigned count.
        state->backlogBytes -= std::min (bytes, state->backlogBytes);
        state->room.notify_all();

        // A queue that never empties never reaches the timed wait above, so the tick is also
        // checked here. With a 1000 ms interval and back-to-back 300 ms tasks, it runs after the
        // fourth, at about 1200 ms.
        if (std::chrono::steady_clock::now() >= nextTick && !state->stopped)
        {
            nextTick = std::chrono::steady_clock::now() + state->tickInterval;
            lock.unlock();
            if (state->tick)
                state->tick();
            lock.lock();
        }
    }
}

//==============================================================================
void disconnectAll (std::vector<GstSignalHandle>& handles)
{
    // A handler may already be gone, and GLib warns when asked to disconnect an unknown id, hence
    // the check.
    for (const auto& h : handles)
        if (h.instance != nullptr && g_signal_handler_is_connected (h.instance, h.id))
            g_signal_handler_disconnect (h.instance, h.id);
    handles.clear();
}

// Returns a new reference that the caller must release with gst_object_unref, or null when there
// is no element. Taking it under the mutex keeps the element alive after the lock is released.
GstElement* GstPeerCore::webrtcRef() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return webrtc != nullptr ? GST_ELEMENT (gst_object_ref (webrtc)) : nullptr;
}

void GstPeerCore::post (std::function<void (GstPeerCore&)> fn, std::size_t bytes)
{
    if (queue == nullptr || closing.load())
        return;

    // The task keeps the core alive until it has run, even when the connection is destroyed meanwhile.
    queue->post (
        [self = shared_from_this(), fn = std::move (fn)]
        {
            // Checked again because closing may begin between posting and running; a task queued
            // earlier then does nothing.
            if (!self->closing.load())
                fn (*self);
        },
        bytes);
}

//==============================================================================
GstPromiseWait::GstPromiseWait() : signal (std::make_shared<Signal>())
{
    // The waiter's reference goes to the thread that answers through the promise: webrtcbin takes the
    // promise with the operation, which it queues under its own lock for its thread. GLib frees the reference
    // once the last holder of the promise lets go, after the answer has been delivered (see promiseChanged).
    auto* data = new std::shared_ptr<Signal> (signal);
    handingOver (data);
    handle = gst_promise_new_with_change_func (promiseChanged, data,
                                               [] (gpointer d)
                                               {
                                                   handedOver (d);
                                                   delete static_cast<std::shared_ptr<Signal>*> (d);
                                               });
}

void GstPromiseWait::promiseChanged (GstPromise*, gpointer data)
{
    // Runs once, on whichever thread answers the promise (webrtcbin's, or the waiter's own when it
    // interrupts). Whoever answers holds a reference to the promise until this returns, so `data` is alive.
    // The waiter, though, may see the flag, return and drop its own reference to the Signal before
    // notify_all below has returned: this copy keeps the Signal alive until the notification is done.
    handedOver (data);
    const auto s = *static_cast<std::shared_ptr<Signal>*> (data);
    handingOver (data);
    {
        std::lock_guard<std::mutex> lock (s->mutex);
        s->changed = true;
    }
    s->done.notify_all();
}

GstPromiseWait::~GstPromiseWait()
{
    // Drops only the waiter's reference. An operation still in progress holds its own, so a late
    // answer still finds a valid promise and Signal.
    gst_promise_unref (handle);
}

// Returns true when the promise was answered without an error; reply may still be null if the
// answer carried no structure. On false, error holds the reason and reply is null.
bool GstPromiseWait::wait (const GstPeerCore& core, int timeoutMs, const GstStructure*& reply, std::string& error)
{
    reply = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    {
        std::unique_lock<std::mutex> lock (signal->mutex);
        while (!signal->changed && !core.closing.load() && std::chrono::steady_clock::now() < deadline)
            signal->done.wait_for (lock, std::chrono::milliseconds (roomCheckMs));
    }

    // Interrupting a replied promise keeps its reply; a pending one ends here, so the wait below returns at
    // once. Waiting on a pending promise instead would block until webrtcbin answers, which a closing
    // connection's first negotiation on a loaded machine makes seconds, and nothing bounds.
    gst_promise_interrupt (handle);

    bool changed;
    {
        // The answering thread may be setting the flag right now (the promise is answered before it is told).
        std::lock_guard<std::mutex> lock (signal->mutex);
        changed = signal->changed;
    }

    // The flag is tested first, so gst_promise_wait is reached only for a promise that has already
    // been settled and cannot block.
    if (! changed || gst_promise_wait (handle) != GST_PROMISE_RESULT_REPLIED)
    {
        error = core.closing.load() ? "closed" : "no reply in time";
        return false;
    }

    // The promise owns the reply, so the caller may use it only while this GstPromiseWait exists.
    reply = gst_promise_get_reply (handle);
    if (reply != nullptr && gst_structure_has_field (reply, "error"))
    {
        GError* e = nullptr;
        // Yields a copy of the error, which is why it is freed here once its message has been
        // copied into the string.
        gst_structure_get (reply, "error", G_TYPE_ERROR, &e, nullptr);
        error = e != nullptr ? e->message : "refused";
        if (e != nullptr)
            g_error_free (e);
        reply = nullptr;
        return false;
    }

    return true;
}

//==============================================================================
std::int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

// Inserts the size line right after the first sctp-port line, using that line's ending. An SDP
// that already announces a size, or has no sctp-port line, comes back unchanged.
std::string announceMaxMessageSize (const std::string& sdp, std::size_t maxMessageSize)
{
    if (sdp.find ("a=max-message-size:") != std::string::npos)
        return sdp;

    const auto port = sdp.find ("a=sctp-port:");
    if (port == std::string::npos)
        return sdp;

    const auto lineEnd = sdp.find ('\n', port);
    const auto insertAt = lineEnd == std::string::npos ? sdp.size() : lineEnd + 1;
    const bool crlf = lineEnd != std::string::npos && lineEnd > 0 && sdp[lineEnd - 1] == '\r';
    auto line = "a=max-message-size:" + std::to_string (maxMessageSize) + (crlf ? "\r\n" : "\n");
    // The port line ends the text without a newline, so one goes in front: "a=sctp-port:5000"
    // becomes "a=sctp-port:5000\na=max-message-size:65536\n" for 65536.
    if (lineEnd == std::string::npos)
        line = (crlf ? "\r\n" : "\n") + line;

    return sdp.substr (0, insertAt) + line + sdp.substr (insertAt);
}

std::size_t announcedMaxMessageSize (const std::string& sdp)
{
    const std::string key = "a=max-message-size:";
    const auto at = sdp.find (key);
    if (at == std::string::npos)
        return DataChannelFraming::maxFrameBytes;

    std::size_t value = 0;
    bool digits = false;
    for (auto i = at + key.size(); i < sdp.size() && sdp[i] >= '0' && sdp[i] <= '9'; ++i)
    {
        digits = true;
        const auto digit = (std::size_t) (sdp[i] - '0');
        // Tests before multiplying, so the value cannot wrap. With a 64-bit size_t,
        // 1844674407370955161 followed by 5 still fits exactly, while a following 6 returns the
        // maximum.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10)
            return std::numeric_limits<std::size_t>::max();
        value = value * 10 + digit;
    }

    if (!digits)
        return DataChannelFraming::maxFrameBytes;
    // In SDP a max-message-size of 0 means no limit, so it maps to the largest size_t. A missing
    // or non-numeric value falls back to the frame size instead.
    return value == 0 ? std::numeric_limits<std::size_t>::max() : value;
}

// Lists mids in the order they appear, duplicates included. The trailing CR is stripped first, so
// "a=mid:0\r" yields "0".
std::vector<std::string> midsOf (const std::string& sdp)
{
    std::vector<std::string> mids;
    std::istringstream lines (sdp);
    std::string line;
    while (std::getline (lines, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind ("a=mid:", 0) == 0)
            mids.push_back (line.substr (6));
    }
    return mids;
}

//==============================================================================
void noteConnectionStarted()
{
    auto& l = lifetimes();
    std::lock_guard<std::mutex> lock (l.mutex);
    ++l.live;
}

void noteConnectionFinished()
{
    auto& l = lifetimes();
    std::vector<std::promise<void>> ready;
    {
        std::lock_guard<std::mutex> lock (l.mutex);
        if (--l.live > 0)
            return;
        // Promises are taken out under the lock and fulfilled after it, so threads they wake can
        // call back into these functions without contending for it.
        ready.swap (l.waiters);
    }
    for (auto& waiter : ready)
        waiter.set_value();
}

// Returns true if work ended within boundMs. Otherwise the helper is detached and later calls
// whenLate on its own thread, so whatever both functions capture must outlive the caller's wait.
bool runWithinBound (std::function<void()> work, int boundMs, std::function<void()> whenLate)
{
    struct Run
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool leftRunning = false;
    };
    auto run = std::make_shared<Run>();

    std::thread helper (
        [run, work = std::move (work), whenLate = std::move (whenLate)]
        {
            work();
            bool late;
            {
                const std::lock_guard<std::mutex> lock (run->mutex);
                // Finishing and giving up are both recorded under this mutex, so exactly one side
                // wins: either the caller sees finished and joins, or the helper sees leftRunning
                // and calls whenLate.
                run->finished = true;
                late = run->leftRunning;
            }
            run->done.notify_all();
            if (late && whenLate)
                whenLate();
        });

    {
        std::unique_lock<std::mutex> lock (run->mutex);
        if (run->done.wait_for (lock, std::chrono::milliseconds (boundMs), [&run] { return run->finished; }))
        {
            lock.unlock();
            helper.join();
            return true;
        }
        run->leftRunning = true;
    }
    helper.detach();
    return false;
}

std::shared_future<void> gstRtcCleanup()
{
    auto& l = lifetimes();
    // Held across the test and the push, so the last connection cannot finish in between and leave
    // this waiter unfulfilled.
    std::lock_guard<std::mutex> lock (l.mutex);
    std::promise<void> waiter;
    auto future = waiter.get_future().share();
    if (l.live == 0)
        waiter.set_value();
    else
        l.waiters.push_back (std::move (waiter));
    return future;
}

int gstRtcLiveConnections()
{
    auto& l = lifetimes();
    std::lock_guard<std::mutex> lock (l.mutex);
    return l.live;
}

} // namespace kestrove::rewrite::engine
