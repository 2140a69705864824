// The service's one-shot timers: a call runs once on the message thread, may schedule the next one from inside
// itself, and a call still pending when its owner goes is dropped with it (the leak checker sees what a
// forgotten timer would keep).

#include "connectivity/ConnectivityRig.h"
#include "connectivity/DelayedCalls.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

TEST (DelayedCalls, CallsRunOnceAndThosePendingGoWithTheirOwner)
{
    auto dropped = std::make_shared<int> (0);
    std::vector<int> ran;
    {
        DelayedCalls calls;
        calls.callAfterDelay (1,
                              [&]
                              {
                                  ran.push_back (1);
                                  calls.callAfterDelay (1, [&] { ran.push_back (2); });
                              });
        calls.callAfterDelay (600000, [&ran, dropped] { ran.push_back (3); });
        EXPECT_EQ (calls.pendingCount(), 2u);
        EXPECT_TRUE (pumpUntil ([&] { return ran.size() == 2; }));
        EXPECT_EQ (calls.pendingCount(), 1u);
        EXPECT_EQ (dropped.use_count(), 2);
    }
    EXPECT_EQ (dropped.use_count(), 1) << "the pending call and what it held went with its owner";
    pumpMessages();
    EXPECT_EQ (ran, (std::vector<int> { 1, 2 }));
}

} // namespace
} // namespace kestrove::rewrite::testing
