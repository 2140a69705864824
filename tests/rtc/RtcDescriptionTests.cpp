#include "rtc/RtcLab.h"

#include "engine/rtc/RtcTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

// A real transport gathers on every interface it can see, so these tests run their body in a copy of this
// executable started inside a network namespace of their own (lo and one veth, nothing else).

namespace kestrove::rewrite::testing
{
namespace
{
constexpr const char* insideNamespaceVariable = "TAVORINE_RTC_DESCRIPTION_INSIDE";
constexpr int descriptionWaitMs = RtcLab::lineWaitMs;
constexpr int childWaitMs = descriptionWaitMs / 2; // the child gives up well before its parent does

bool insideNamespace()
{
    return std::getenv (insideNamespaceVariable) != nullptr;
}

/** Runs the current test again inside namespace "a" and expects it to pass there. */
void runInsideNamespace()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    NetNamespaces lab ({ "a" });
    ASSERT_TRUE (lab.ready());

    const auto exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    juce::StringPairArray environment;
    environment.set (insideNamespaceVariable, "1");
    auto child = lab.start (
        "a", { exe, juce::String ("--gtest_filter=") + info->test_suite_name() + "." + info->name() }, environment);
    ASSERT_TRUE (child->started());

    const auto exitCode = child->waitForExit (descriptionWaitMs);
    child->collect (100);
    EXPECT_EQ (exitCode, 0) << child->seenLines().joinIntoString ("\n");
    EXPECT_TRUE (child->seenLines().joinIntoString ("\n").contains ("[  PASSED  ] 1 test"))
        << child->seenLines().joinIntoString ("\n");
}

/** An offerer with no STUN server: it gathers host candidates of the namespace only. */
struct Offerer
{
    std::mutex mutex;
    std::condition_variable deliveredChanged;
    int delivered = 0;
    std::string sdp, type;
    std::unique_ptr<engine::RtcTransport> transport;

    explicit Offerer (bool relayFirst)
    {
        engine::IceConfig ice;
        ice.stunUrls.clear();
        ice.relayFirst = relayFirst;
        transport = std::make_unique<engine::RtcTransport> (true, ice);
        transport->onGatheredDescription = [this] (const std::string& s, const std::string& t)
        {
            std::lock_guard<std::mutex> lock (mutex);
            ++delivered;
            sdp = s;
            type = t;
            deliveredChanged.notify_all();
        };
    }

    int deliveredCount()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return delivered;
    }

    /** Waits (bounded) until the description was delivered; how many times it was. */
    int waitForDelivery()
    {
        std::unique_lock<std::mutex> lock (mutex);
        deliveredChanged.wait_for (lock, std::chrono::milliseconds (childWaitMs), [this] { return delivered > 0; });
        return delivered;
    }
};

struct LibraryLifetime
{
    LibraryLifetime() { engine::rtcInstanceAcquire(); }
    ~LibraryLifetime() { engine::rtcInstanceRelease(); }
};

TEST (RtcDescription, CallersRacingGatheringDeliverTheDescriptionExactlyOnce)
{
    if (! insideNamespace())
    {
        SKIP_WITHOUT_NETWORK_NAMESPACES();
        runInsideNamespace();
        return;
    }

    LibraryLifetime library;
    Offerer offerer (false);
    auto& t = *offerer.transport;
    t.openDataChannel();

    // Rounds of eight callers released together, against the stack's own gathering-complete emit, until the
    // description has gone out; before it exists every call fails and may be repeated.
    constexpr int callers = 8;
    int successes = 0;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) childWaitMs;
    while (! t.descriptionEmitted.load() && juce::Time::getMillisecondCounter() < deadline)
    {
        std::atomic<bool> go { false };
        std::atomic<int> won { 0 };
        std::vector<std::thread> threads;
        for (int i = 0; i < callers; ++i)
            threads.emplace_back (
                [&]
                {
                    while (! go.load())
                        std::this_thread::yield();
                    if (t.emitLocalDescription())
                        ++won;
                });
        go = true;
        for (auto& thread : threads)
            thread.join();
        successes += won.load();
    }

    ASSERT_TRUE (t.descriptionEmitted.load());
    EXPECT_LE (successes, 1);
    // The winner marks the description emitted before it delivers: when the stack's own emit won, its
    // delivery may still be on the way.
    EXPECT_EQ (offerer.waitForDelivery(), 1);
    EXPECT_FALSE (t.emitLocalDescription());
    EXPECT_EQ (offerer.deliveredCount(), 1);
    std::lock_guard<std::mutex> lock (offerer.mutex);
    EXPECT_EQ (offerer.type, "offer");
}

TEST (RtcDescription, HandsOverTheLocalDescriptionAndRelayFirstWithoutARelayCandidatePublishesEveryCandidate)
{
    if (! insideNamespace())
    {
        SKIP_WITHOUT_NETWORK_NAMESPACES();
        runInsideNamespace();
        return;
    }

    LibraryLifetime library;
    std::atomic<int> hostCandidates { 0 };
    std::promise<std::string> localType;
    std::atomic<bool> localSeen { false };
    Offerer offerer (true); // after what its callbacks use, so that it goes first
    offerer.transport->onLocalCandidate = [&] (const std::string& candidate, const std::string&)
    {
        if (candidate.find (" typ host") != std::string::npos)
            ++hostCandidates;
    };
    offerer.transport->onLocalDescription = [&] (const std::string& sdp, const std::string& type)
    {
        if (! localSeen.exchange (true))
            localType.set_value (sdp.rfind ("v=0", 0) == 0 ? type : "not an SDP: " + sdp);
    };
    offerer.transport->openDataChannel();

    auto local = localType.get_future();
    ASSERT_EQ (local.wait_for (std::chrono::milliseconds (childWaitMs)), std::future_status::ready);
    EXPECT_EQ (local.get(), "offer");

    // Published by gathering completion, with all it gathered.
    ASSERT_EQ (offerer.waitForDelivery(), 1);

    EXPECT_FALSE (offerer.transport->relayCandidateSeen.load());
    ASSERT_GT (hostCandidates.load(), 0);
    const auto candidates = candidateLines (offerer.sdp);
    EXPECT_EQ (candidates.size(), hostCandidates.load()) << offerer.sdp;
    for (const auto& candidate : candidates)
        EXPECT_TRUE (candidate.contains (" typ host")) << candidate;
}

} // namespace
} // namespace kestrove::rewrite::testing
