#include "engine/rtc/GstPeerConnection.h"
#include "engine/rtc/GstRtcCore.h"

#include <gtest/gtest.h>

#include <future>

// The waits of a negotiation step, on promises no webrtcbin ever sees: the test is the only producer.

namespace kestrove::rewrite::engine
{
namespace
{
/** Far beyond any wait below: a wait still running by then is blocked on the promise itself. */
constexpr int stuckAfterMs = 20000;

TEST (GstPromiseWait, EndsAtOnceWhenClosingOrOutOfTimeAndKeepsAReplyThatCame)
{
    ASSERT_EQ (gstRtcPreload(), "");

    struct Case
    {
        const char* name;
        bool repliedFirst;
        bool closing;
        int timeoutMs;
        bool answered;
        std::string error;
    };
    const Case cases[] = {
        { "replied before the wait", true, false, stuckAfterMs, true, "" },
        { "unanswered, the connection closing", false, true, stuckAfterMs, false, "closed" },
        { "unanswered, out of time", false, false, 100, false, "no reply in time" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GstPeerCore core;
        core.closing = c.closing;
        GstPromiseWait wait;
        if (c.repliedFirst)
            gst_promise_reply (wait.promise(), gst_structure_new ("answer", "n", G_TYPE_INT, 7, nullptr));

        std::string error;
        const GstStructure* reply = nullptr;
        auto waited = std::async (std::launch::async,
                                  [&] { return wait.wait (core, c.timeoutMs, reply, error); });
        const bool ended = waited.wait_for (std::chrono::milliseconds (stuckAfterMs)) == std::future_status::ready;
        // A wait blocked on the pending promise is let go by answering it, so the case fails instead of hanging.
        if (! ended)
            gst_promise_reply (wait.promise(), nullptr);
        const bool answered = waited.get();
        ASSERT_TRUE (ended) << "the wait outlived its bound";

        EXPECT_EQ (answered, c.answered);
        EXPECT_EQ (error, c.error);
        int n = 0;
        EXPECT_EQ (reply != nullptr && gst_structure_get_int (reply, "n", &n) && n == 7, c.answered);
    }
}
} // namespace
} // namespace kestrove::rewrite::engine
