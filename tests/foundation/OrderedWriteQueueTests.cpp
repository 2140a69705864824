// The queue that lets an export decode the next piece while the last one is written: writes keep their order,
// and the first failure ends the queue as a write in line would have ended the export.

#include "engine/foundation/OrderedWriteQueue.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrove::rewrite::testing
{
namespace
{

TEST (OrderedWriteQueue, RunsWritesInOrderAndDropsEveryWriteAfterTheFirstFailure)
{
    struct Case
    {
        const char* name;
        int failAt; // -1: none fails
    };
    for (const auto& c :
         { Case { "all succeed", -1 }, Case { "the first fails", 0 }, Case { "a middle one fails", 50 } })
    {
        SCOPED_TRACE (c.name);
        std::vector<int> ran; // touched only by the queue's thread until finish returns
        engine::OrderedWriteQueue queue ("test writer", 2);
        int accepted = 0;
        for (int i = 0; i < 200; ++i)
        {
            if (! queue.push (
                    [&ran, i, c]
                    {
                        ran.push_back (i);
                        return i != c.failAt;
                    }))
                break;
            ++accepted;
        }
        EXPECT_EQ (queue.finish(), c.failAt < 0);
        EXPECT_FALSE (queue.push ([] { return true; }) && c.failAt >= 0) << "a failed queue takes nothing more";

        const int expectedRuns = c.failAt < 0 ? 200 : c.failAt + 1;
        ASSERT_EQ ((int) ran.size(), expectedRuns);
        for (int i = 0; i < expectedRuns; ++i)
            EXPECT_EQ (ran[(std::size_t) i], i);
        EXPECT_LE (accepted - expectedRuns, 2) << "at most the queue's depth was accepted past the failure";
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
