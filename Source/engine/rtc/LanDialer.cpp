/*
 * Runs each outgoing connect on its own thread and hands the result to the caller's callback
 * there. The list of dials and the stopping flag tie the methods together: dial adds an entry,
 * joinFinished reaps those that have ended, and stopAll raises the flag and takes the rest. Joins
 * happen outside the mutex, so a callback may still use it while another thread waits.
 */
#include "engine/rtc/LanDialer.h"

#include "engine/foundation/DiagnosticsLog.h"

namespace kestrove::rewrite::engine
{

LanDialer::~LanDialer()
{
    stopAll();
}

bool LanDialer::dial (const juce::String& host, int port, Done done)
{
    // Called before the lock is taken, because it locks the same non-recursive mutex.
    joinFinished();
    const std::lock_guard<std::mutex> lock (mutex);
    // Checked under the mutex that stopAll holds to set the flag, so a dial is either refused or
    // already listed when stopAll takes the list.
    if (stopping.load())
        return false;
    auto entry = std::make_unique<Dial>();
    auto* raw = entry.get();
    raw->thread = std::thread (
        [this, raw, host, port, done = std::move (done)]
        {
            auto session = SignalSession::dial (host, port, connectTimeoutMs, [this] { return stopping.load(); });
            // The connect may succeed just as the stop arrives; the callback then gets null, as
            // for a failed one.
            if (session != nullptr && stopping.load())
            {
                session->close();
                session.reset();
            }
            try
            {
                done (std::move (session));
            }
            catch (const std::exception& e)
            {
                logToDiagnostics (juce::String ("LAN dial: caught exception in dial thread - ") + e.what() +
                                  " (suppressed to avoid std::terminate)");
            }
            raw->finished.store (true);
        });
    dials.push_back (std::move (entry));
    return true;
}

void LanDialer::joinFinished()
{
    std::list<std::unique_ptr<Dial>> ended;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (auto it = dials.begin(); it != dials.end();)
        {
            // The iterator steps on before splice moves its node to the other list.
            if ((*it)->finished.load())
                ended.splice (ended.end(), dials, it++);
            else
                ++it;
        }
    }
    for (auto& dial : ended)
        dial->thread.join();
}

void LanDialer::stopAll()
{
    std::list<std::unique_ptr<Dial>> all;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping.store (true);
        all.swap (dials);
    }
    for (auto& dial : all)
        dial->thread.join();
}

void LanDialer::rearm()
{
    stopping.store (false);
}

std::size_t LanDialer::threadCount()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return dials.size();
}

} // namespace kestrove::rewrite::engine
