// The re-dial schedule of named lanes reached on the local network.

#include "editor/pairing/OfflineRetries.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using RetriesLane = editor::OfflineRetries::Lane;

// Runs one pass a second from `start` for `seconds`; the seconds (from start) at which re-dials were asked for,
// and at which the notice fell due.
struct RetriesRun
{
    std::vector<int> attempts, notices;
};

RetriesRun runFor (editor::OfflineRetries& retries, juce::uint32 start, int seconds,
                   const std::function<RetriesLane (int)>& lane, bool started, bool session = true)
{
    RetriesRun run;
    for (int s = 0; s <= seconds; ++s)
    {
        const auto due = retries.step (start + (juce::uint32) s * 1000, session, { lane (s) },
                                       [&] (int)
                                       {
                                           run.attempts.push_back (s);
                                           return started;
                                       });
        for (auto slot : due)
        {
            EXPECT_EQ (slot, 2);
            run.notices.push_back (s);
        }
    }
    return run;
}

TEST (OfflineRetries, FiveFailedRedialsThenOneNotice)
{
    editor::OfflineRetries retries;
    // Across the counter's wrap.
    const juce::uint32 start = 0xFFFFF000u;
    const auto run = runFor (
        retries, start, 200,
        [] (int) {
            return RetriesLane { 2, false, true };
        },
        false);
    EXPECT_EQ (run.attempts, (std::vector<int> { 2, 7, 22, 52, 112 }));
    EXPECT_EQ (run.notices, (std::vector<int> { 112 }));
    EXPECT_TRUE (retries.isAnnounced (2));
}

TEST (OfflineRetries, ARedialThatStartsCountsForTenSecondsAndALiveLaneStartsOver)
{
    editor::OfflineRetries retries;
    auto run = runFor (
        retries, 1000, 45,
        [] (int) {
            return RetriesLane { 2, false, true };
        },
        true);
    // Each started dial runs 10 s; the next waits the delay for the attempts made after that.
    EXPECT_EQ (run.attempts, (std::vector<int> { 2, 17, 42 }));

    // Back live: the count starts from zero.
    runFor (
        retries, 60000, 0,
        [] (int) {
            return RetriesLane { 2, true, false };
        },
        true);
    EXPECT_EQ (retries.find (2)->attempts, 0);
    run = runFor (
        retries, 70000, 3,
        [] (int) {
            return RetriesLane { 2, false, true };
        },
        false);
    EXPECT_EQ (run.attempts, (std::vector<int> { 2 }));
}

TEST (OfflineRetries, NothingWhileNoSessionRunsAndTheStateIsForgotten)
{
    editor::OfflineRetries retries;
    runFor (
        retries, 1000, 120,
        [] (int) {
            return RetriesLane { 2, false, true };
        },
        false);
    ASSERT_TRUE (retries.isAnnounced (2));
    const auto idle = runFor (
        retries, 200000, 10,
        [] (int) {
            return RetriesLane { 2, false, true };
        },
        false, false);
    EXPECT_TRUE (idle.attempts.empty());
    EXPECT_FALSE (retries.isAnnounced (2));
    EXPECT_EQ (retries.find (2), nullptr);

    // A lane that cannot be re-dialled here is never asked for.
    const auto other = runFor (
        retries, 300000, 30,
        [] (int) {
            return RetriesLane { 2, false, false };
        },
        false);
    EXPECT_TRUE (other.attempts.empty());
}
} // namespace
} // namespace kestrove::rewrite::testing
