#include "rtcpeer/LeakCheckpoint.h"
#include "rtcpeer/PeerMessages.h"
#include "rtcpeer/PeerSession.h"

#include "engine/rtc/GstPeerConnection.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <thread>
#include <vector>

namespace kestrove::rewrite::rtcpeer
{
namespace
{
// Bounds for a pair that never opens or answers: five pairs at once on loaded cores take seconds each.
constexpr int openWaitMs = 60000;
constexpr int exchangeWaitMs = 60000;
constexpr int steadyWaitMs = 8000;
constexpr int steadyMs = 2500;
// With no idle threads kept (see runCycles) a pooled thread ends half a second after its last task; a
// loaded machine stretches that, but a thread still there after this was never going to end.
constexpr int backToBaselineWaitMs = 60000;
constexpr int pollMs = 50;
// DTLS retransmission backs off to at most a minute.
constexpr int dtlsTimerWaitMs = 70000;
constexpr int leakPollMs = 500;
constexpr std::size_t exchangedSizes[] = { 1, 65536, 262144 };

int countEntries (const char* folder)
{
    int n = 0;
    if (DIR* dir = opendir (folder))
    {
        while (auto* entry = readdir (dir))
            if (entry->d_name[0] != '.')
                ++n;
        closedir (dir);
    }
    return n;
}

long residentKb()
{
    std::ifstream status ("/proc/self/status");
    std::string key;
    while (status >> key)
    {
        if (key == "VmRSS:")
        {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore (1 << 16, '\n');
    }
    return 0;
}

/** Two transports of this process joined by handing each other's description over directly. */
struct Pair
{
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<engine::RtcTransport> offerer;
    std::unique_ptr<engine::RtcTransport> answerer;
    std::string offer, answer;
    int opened = 0;
    std::vector<std::string> receivedByOfferer, receivedByAnswerer;

    template<typename Fn>
    bool waitFor (Fn&& condition, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, std::chrono::milliseconds (timeoutMs), condition);
    }

    void wire (engine::RtcTransport& t, std::string& description, std::vector<std::string>& received)
    {
        t.onGatheredDescription = [this, &description] (const std::string& sdp, const std::string&)
        {
            {
                std::lock_guard<std::mutex> lock (mutex);
                description = sdp;
            }
            changed.notify_all();
        };
        t.onChannelOpen = [this]
        {
            {
                std::lock_guard<std::mutex> lock (mutex);
                ++opened;
            }
            changed.notify_all();
        };
        t.onMessage = [this, &received] (const juce::MemoryBlock& m)
        {
            {
                std::lock_guard<std::mutex> lock (mutex);
                received.push_back (PeerMessages::hashOf (m).toStdString());
            }
            changed.notify_all();
        };
    }

    bool connect (const engine::IceConfig& ice, juce::String& failure)
    {
        offerer = std::make_unique<engine::RtcTransport> (true, ice);
        answerer = std::make_unique<engine::RtcTransport> (false, ice);
        wire (*offerer, offer, receivedByOfferer);
        wire (*answerer, answer, receivedByAnswerer);

        offerer->openDataChannel();
        if (! waitFor ([this] { return ! offer.empty(); }, openWaitMs))
            return (failure = "no offer"), false;
        if (! answerer->setRemoteDescription (offer, "offer"))
            return (failure = "offer refused"), false;
        if (! waitFor ([this] { return ! answer.empty(); }, openWaitMs))
            return (failure = "no answer"), false;
        if (! offerer->setRemoteDescription (answer, "answer"))
            return (failure = "answer refused"), false;
        if (! waitFor ([this] { return opened == 2; }, openWaitMs))
            return (failure = "not open"), false;
        return true;
    }

    bool exchange (juce::String& failure)
    {
        std::vector<std::string> expected;
        std::uint32_t sequence = 0;
        for (auto size : exchangedSizes)
        {
            const auto message = PeerMessages::makeData (size, ++sequence);
            expected.push_back (PeerMessages::hashOf (message).toStdString());
            offerer->send (message);
            answerer->send (message);
        }

        if (! waitFor (
                [&]
                { return receivedByOfferer.size() >= expected.size() && receivedByAnswerer.size() >= expected.size(); },
                exchangeWaitMs))
            return (failure = "messages missing"), false;
        if (receivedByOfferer != expected || receivedByAnswerer != expected)
            return (failure = "messages differ"), false;
        return true;
    }
};

bool runRound (int pairs, const engine::IceConfig& ice, juce::String& failure)
{
    std::vector<std::unique_ptr<Pair>> live;
    for (int i = 0; i < pairs; ++i)
    {
        live.push_back (std::make_unique<Pair>());
        if (! live.back()->connect (ice, failure))
            return false;
    }
    for (auto& pair : live)
        if (! pair->exchange (failure))
            return false;
    return true; // every transport is destroyed here, all open at once
}
} // namespace

int countThreads()
{
    return countEntries ("/proc/self/task");
}

int countDescriptors()
{
    return countEntries ("/proc/self/fd");
}

int runCycles (const std::vector<CyclePhase>& phases, const engine::IceConfig& ice)
{
    juce::String failure;

    // GLib would keep up to two idle pooled threads (GStreamer's streaming threads among them) for 15 s after
    // their last use, so the count would only come back to the baseline that much after the rounds. Without
    // that cache every pooled thread ends as soon as its pool has no work for it.
    g_thread_pool_set_max_unused_threads (0);

    // The first connection of a process starts GStreamer's own shared threads and caches the DTLS
    // certificate; the baseline is what remains after one round.
    if (! runRound (1, ice, failure))
    {
        say ("cycles error warm-up " + failure);
        return 1;
    }

    // GStreamer's pooled threads end a while after their last use. The baseline is taken once the count has
    // held still for a while (within a bound: a baseline taken early only counts a pooled thread that ends
    // later, which can never fail the comparison below).
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (steadyWaitMs);
        auto last = countThreads();
        auto steadySince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline &&
               std::chrono::steady_clock::now() - steadySince < std::chrono::milliseconds (steadyMs))
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
            if (const auto now = countThreads(); now != last)
                last = now, steadySince = std::chrono::steady_clock::now();
        }
    }
    startLeakTracking();
    const auto baseThreads = countThreads();
    const auto baseDescriptors = countDescriptors();
    say ("baseline threads=" + juce::String (baseThreads) + " fds=" + juce::String (baseDescriptors) +
         " rssKb=" + juce::String (residentKb()));

    // The phases share one baseline and one final count: what lingers after the last connection (the DTLS
    // timer's minute below) is waited out once, not after every phase.
    int peakThreads = 0;
    for (const auto& phase : phases)
    {
        const juce::String pairsText (" pairs=" + juce::String (phase.pairs));
        for (int round = 1; round <= phase.rounds; ++round)
        {
            const auto start = std::chrono::steady_clock::now();
            if (! runRound (phase.pairs, ice, failure))
            {
                say ("cycles error round " + juce::String (round) + pairsText + " " + failure);
                return 1;
            }
            peakThreads = std::max (peakThreads, countThreads());
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);
            if (round == 1 || round == phase.rounds)
                say ("round " + juce::String (round) + pairsText + " ms=" + juce::String ((int) ms.count()));
        }
    }

    // After the rounds the count goes back to the baseline once the pooled threads have ended: wait for
    // exactly that. Only a thread that never ends outlasts the bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (backToBaselineWaitMs);
    while (countThreads() > baseThreads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
    say ("threads-settled threads=" + juce::String (countThreads()));

    // A DTLS connection lives on until its pending retransmission timer fires, and the last buffer it was
    // handed goes with it. Wait (within that timer's bound) until nothing but DTLS connections is left, so
    // what is reported is what would never go.
    int leaked = 0;
    auto leakedTypes = leakedSinceStart (leaked);
    const auto onlyDtls = [] (const juce::String& types)
    {
        for (const auto& entry : juce::StringArray::fromTokens (types, ",", ""))
            if (entry != "none" && entry != "untracked" && ! entry.startsWith ("GstDtlsConnection:"))
                return false;
        return true;
    };
    const auto leakDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (dtlsTimerWaitMs);
    while (! onlyDtls (leakedTypes) && std::chrono::steady_clock::now() < leakDeadline)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (leakPollMs));
        leakedTypes = leakedSinceStart (leaked);
    }
    say ("after threads=" + juce::String (countThreads()) + " fds=" + juce::String (countDescriptors()) +
         " gstLeaked=" + juce::String (leaked) + " gstLeakedTypes=" + leakedTypes +
         " rssKb=" + juce::String (residentKb()) + " live=" + juce::String (engine::gstRtcLiveConnections()) +
         " peakThreads=" + juce::String (peakThreads));
    return 0;
}

} // namespace kestrove::rewrite::rtcpeer
