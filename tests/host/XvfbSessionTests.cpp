// The private X servers of window tests that start side by side: each test draws on a display of its own.

#include "support/XvfbSession.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace kestrove::rewrite::testing
{
namespace
{
TEST (XvfbSession, ServersStartedAtOnceEachGetADisplayOfTheirOwn)
{
    // Sessions of one process start from the same display number, as two processes whose ids fall close do.
    constexpr int count = 4;
    std::vector<std::unique_ptr<XvfbSession>> sessions (count);
    std::vector<std::thread> starters;
    for (int i = 0; i < count; ++i)
        starters.emplace_back ([&sessions, i] { sessions[(std::size_t) i] = std::make_unique<XvfbSession> (64, 64); });
    for (auto& starter : starters)
        starter.join();

    if (! sessions.front()->usable() && ! sessions.front()->whyNot().startsWith ("no Xvfb display"))
        GTEST_SKIP() << sessions.front()->whyNot();
    std::set<juce::String> displays;
    for (const auto& session : sessions)
    {
        EXPECT_TRUE (session->usable()) << session->whyNot();
        displays.insert (session->display());
    }
    EXPECT_EQ ((int) displays.size(), count);
}
} // namespace
} // namespace kestrove::rewrite::testing
